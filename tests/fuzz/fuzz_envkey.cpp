// The PC environment key file ("req.dat"). Input: its plain text, stored encrypted
// under the machine key. An input that starts with "VALUE\n" is the key's value
// alone: the file then carries it with the signature that fits.
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "QelEnvKey.h"
#include "QelEnvKeyv2.h"
#include "SystemInfo_linux.h"

namespace {

const uint8_t* MachineKey()
{
    static uint8_t key[32];
    // A machine without firmware tables: the key comes from a machine id of the scratch folder.
    static bool made = [] {
        const std::string tables = fuzz::ScratchPath("tables");
        const std::string image = fuzz::ScratchPath("rsmb");
        const std::string machine_id = fuzz::ScratchPath("machine-id");
        if (mkdir(tables.c_str(), 0700) != 0) return false;
        if (!SystemInfo_PublishFirmwareImage(tables.c_str(), image.c_str())) return false;
        fuzz::WriteFile(machine_id, "0123456789abcdef0123456789abcdef\n");
        setenv("TOVRA_FIRMWARE_IMAGE", image.c_str(), 1);
        setenv("TOVRA_MACHINE_ID", machine_id.c_str(), 1);
        return SystemInfo_GetUniqueId(key);
    }();
    if (!made) std::abort();
    return key;
}

// Lower-case hex SHA-256 over the machine key and the value.
std::string Sign(const std::string& value)
{
    std::string data(reinterpret_cast<const char*>(MachineKey()), 32);
    data += value;
    uint8_t digest[32];
    unsigned n = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr) != 1) std::abort();
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned i = 0; i < n; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 15];
    }
    return hex;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 64 * 1024) return 0;
    static const std::string path = fuzz::ScratchPath("req.dat");
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string plain;
    if (input.substr(0, 6) == "VALUE\n") {
        std::string value(input.substr(6));
        plain = "[Key]\r\nValue=" + value + "\r\nSign=" + Sign(value) + "\r\n";
    } else {
        plain = input;
    }
    fuzz::WriteFile(path, fuzz::AesEncrypt(plain, MachineKey()));
    QelEnvKey* key = QelEnvKey_New(path.c_str(), "");
    if (!key) std::abort();
    key->Free = _QelEnvKeyv2_Free;
    _QelEnvKeyv2_Load(key);
    QelEnvKey_Destroy(key);
    return 0;
}
