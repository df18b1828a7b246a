// Reader of INI-structured texts.
//
// Lines end only at CR LF pairs; a lone CR or LF belongs to its line, so a value
// may hold line feeds. Section and key names compare case-insensitively (ASCII).
#pragma once

#include <cstddef>

struct IniReader {
    const char* text;  // not owned; must outlive the reader
    size_t length;     // bytes to scan; the scan also ends at a zero byte
};

// Allocated with malloc: the owner may release it with free() or IniReader_Free.
IniReader* IniReader_New(const char* text, size_t length);
void IniReader_Free(IniReader* reader);
// *value receives a malloc'ed copy of the first matching value, or null when the
// key is not in the section (the error record then says so). False only when
// memory runs out.
bool IniReader_Read(IniReader* reader, const char* section, const char* key, char** value);

// Internal: matches one trimmed line against key; true with *value set (heap
// copy) on a match, true with *value null otherwise, false when memory runs out.
bool _IniReader_Key(const char* line, const char* key, char** value);
