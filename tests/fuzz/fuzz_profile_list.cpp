// The stored summary of the definitions ("summary.dat"). Input: its plain text,
// stored encrypted as the store writes it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "QelProfileList.h"
#include "StoreFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 96 * 1024) return 0;
    // Made once per process: a failing mkdir, as when the folder is left from an earlier run, is
    // ignored and the same folder reused.
    static const std::string dir = [] {
        std::string made = fuzz::ScratchPath("store");
        mkdir(made.c_str(), 0700);
        return made;
    }();
    fuzz::WriteStoreFile(dir + "/summary.dat", std::string(reinterpret_cast<const char*>(data), size));
    QelProfileList list;
    if (QelProfileList_Init(&list, dir.c_str(), nullptr)) {
        if (QelProfileList_Load(&list)) {
            // Every loaded entry's own boxId is looked up again, then the list is sorted, so both
            // run only over what the load accepted.
            for (uint32_t i = 0; i < list.count; ++i) QelProfileList_GetIndexWithBodId(&list, list.entries[i].boxId);
            QelProfileList_Sort(&list, QEL_SORT_TIME_DESC);
        }
        QelProfileList_Release(&list);
    }
    // Any summary.dat.damaged left beside the input is removed, so each run starts from the same
    // folder.
    unlink((dir + "/summary.dat.damaged").c_str());
    return 0;
}
