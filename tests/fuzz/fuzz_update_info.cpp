// A definition's stored update information. Input: its plain text, stored encrypted
// as the store writes it.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "QelProfileUpdateInfo.h"
#include "StoreFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 96 * 1024) return 0;
    static const std::string path = fuzz::ScratchPath("update_info.dat");
    fuzz::WriteStoreFile(path, std::string(reinterpret_cast<const char*>(data), size));
    QelProfileUpdateInfo info;
    QelProfileUpdateInfo_Init(&info);
    QelProfileUpdateInfo_Load(&info, path.c_str());
    QelProfileUpdateInfo_Free(&info);
    return 0;
}
