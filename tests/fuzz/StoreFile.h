// Stored files of the engine are encrypted under the store key; the targets write
// their plain text the same way.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "SystemInfo_linux.h"

namespace fuzz {

inline void WriteStoreFile(const std::string& path, const std::string& plain)
{
    static const std::string key = [] {
        ScratchDir();  // no settings file: the default store key
        uint8_t bytes[32];
        if (!SystemInfo_GetStoreKey(bytes)) std::abort();
        return std::string(reinterpret_cast<const char*>(bytes), 32);
    }();
    WriteFile(path, AesEncrypt(plain, reinterpret_cast<const uint8_t*>(key.data())));
}

}  // namespace fuzz
