// Reader of INI-structured texts.
//
// Lines end only at CR LF pairs; a lone CR or LF belongs to its line, so a value
// may hold line feeds. Section and key names compare case-insensitively (ASCII).
#pragma once

#include <cstddef>
#include <cstdint>

// One key line of a section: offsets into the text.
struct IniReaderEntry {
    uint32_t section;  // the section's name, between the brackets
    uint32_t sectionLength;
    uint32_t key;  // trimmed
    uint32_t keyLength;
    uint32_t value;  // trimmed, enclosing quotes removed
    uint32_t valueLength;
};

struct IniReader {
    const char* text;  // not owned; must outlive the reader and stay unchanged
    size_t length;     // bytes to scan; the scan also ends at a zero byte
    // The key lines of every section, made once by IniReader_New in the reader's own
    // block, ordered by section, key (case folded) and text position: a lookup never
    // rescans the text, so lists of numbered keys read in linear time.
    size_t entryCount;
    const IniReaderEntry* entries;
};

// Allocated with malloc as one block: the owner may release it with free() or
// IniReader_Free. Texts of 4 GiB or more are refused.
IniReader* IniReader_New(const char* text, size_t length);
void IniReader_Free(IniReader* reader);
// *value receives a malloc'ed copy of the first matching value, or null when the
// key is not in the section (the error record then says so). False only when
// memory runs out.
bool IniReader_Read(IniReader* reader, const char* section, const char* key, char** value);

// Internal: matches one trimmed line against key; true with *value set (heap
// copy) on a match, true with *value null otherwise, false when memory runs out.
bool _IniReader_Key(const char* line, const char* key, char** value);
