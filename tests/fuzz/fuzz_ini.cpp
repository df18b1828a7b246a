// The INI reader over outside text, and the settings file read through the file system.
// Input: the text, then optionally a part "section\nkey" naming one more lookup.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ConfigFile.h"
#include "FuzzSupport.h"
#include "IniReader.h"

namespace {

// Lookups the project makes, plus names that reach edge cases of the matching.
const char* const kLookups[][2] = {
    {"Customer", "CompanyName"}, {"AAA", "Address"}, {"AAA", "Port2"}, {"Message", "Paragraph"},
    {"Message", "Paragraph2"},   {"Key", "Value"},    {"tovra-access", "StoreKey"}, {"", ""},
    {"Summary0", "BoxID"},       {"VPN", "Option"},
};

void Lookup(IniReader* reader, const std::string& text, const char* section, const char* key)
{
    char* value = nullptr;
    if (!IniReader_Read(reader, section, key, &value)) std::abort();
    if (value) {
        // A value is a piece of the text, never bytes from elsewhere.
        if (!memmem(text.data(), text.size(), value, std::strlen(value))) {
            std::abort();
        }
        std::free(value);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 128 * 1024) return 0;
    std::vector<std::string> parts = fuzz::Split(data, size, 2);
    const std::string& text = parts[0];
    std::string section = "Message";
    std::string key = "Paragraph3";
    if (parts.size() > 1) {
        size_t nl = parts[1].find('\n');
        section = parts[1].substr(0, nl);
        key = nl == std::string::npos ? "" : parts[1].substr(nl + 1);
    }

    // Exactly the text's bytes on the heap: a read past its end shows.
    char* copy = static_cast<char*>(std::malloc(text.size() ? text.size() : 1));
    if (!copy) return 0;
    std::memcpy(copy, text.data(), text.size());
    IniReader* reader = IniReader_New(copy, text.size());
    if (!reader) std::abort();
    for (const auto& lookup : kLookups) Lookup(reader, text, lookup[0], lookup[1]);
    Lookup(reader, text, section.c_str(), key.c_str());
    IniReader_Free(reader);
    std::free(copy);

    // The settings file: the same text as the file's content.
    fuzz::ScratchDir();
    fuzz::WriteFile(getenv("TOVRA_CONFIG"), text);
    for (const char* name : {"StoreKey", "BoxHostName", key.c_str()}) {
        char* value = nullptr;
        if (ConfigFile_Read(name, &value)) std::free(value);
    }
    return 0;
}
