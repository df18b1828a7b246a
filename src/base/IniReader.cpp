/*
 * Parses an INI text once into a sorted index of section, key and value offsets and answers
 * lookups by binary search. IniReader_New runs CollectEntries, which splits CR LF lines, tracks
 * the current section header and turns key lines into entries with SplitKeyLine, then sorts the
 * entries case-insensitively and copies them behind the reader in one malloc block. IniReader_Read
 * finds the first entry for a section and key with lower_bound and CompareEntry and returns a heap
 * copy of its value.
 */
#include "IniReader.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "QelError_linux.h"
#include "QelUtil.h"

namespace {

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// Narrows [*begin, *end) to its part without leading and trailing blanks and tabs.
void Trim(const char** begin, const char** end)
{
    while (*begin < *end && IsBlank(**begin)) ++*begin;
    while (*end > *begin && IsBlank((*end)[-1])) --*end;
}

unsigned char AsciiLower(char c)
{
    return static_cast<unsigned char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
}

// Orders two texts by their bytes with ASCII letters folded; a prefix comes first.
int CompareNoCase(const char* a, size_t a_len, const char* b, size_t b_len)
{
    const size_t n = std::min(a_len, b_len);
    for (size_t i = 0; i < n; ++i) {
        const unsigned char x = AsciiLower(a[i]);
        const unsigned char y = AsciiLower(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    // When the texts are equal up to the shorter length, the shorter sorts first, so "Key" against
    // "keys" gives -1.
    return a_len == b_len ? 0 : (a_len < b_len ? -1 : 1);
}

const char* OrNull(const char* text)
{
    return text ? text : "(null)";
}

struct KeyLine {
    const char* key;
    const char* key_end;
    const char* value;
    const char* value_end;
};

// Splits a trimmed line of a section into key and value; false when the line
// holds no key (no "=", an empty key, or a comment).
bool SplitKeyLine(const char* line, const char* end, KeyLine* out)
{
    // Only the first "=" splits the line, so a value may itself contain "=".
    const char* equal = static_cast<const char*>(std::memchr(line, '=', static_cast<size_t>(end - line)));
    if (!equal) return false;
    const char* name = line;
    const char* name_end = equal;
    Trim(&name, &name_end);
    // A key starting with ";" marks the line as a comment, e.g. "; a = b".
    if (name == name_end || *name == ';') return false;

    const char* val = equal + 1;
    const char* val_end = end;
    Trim(&val, &val_end);
    // Quotes are removed once; inner quotes and other characters stay.
    if (val_end - val >= 2 && (*val == '"' || *val == '\'') && val_end[-1] == *val) {
        ++val;
        --val_end;
    }
    *out = KeyLine{name, name_end, val, val_end};
    return true;
}

// Lists the key lines of every section in text order; lines before the first
// header belong to no section and are never found.
bool CollectEntries(const char* text, const char* end, std::vector<IniReaderEntry>* entries)
{
    auto offset = [text](const char* p) { return static_cast<uint32_t>(p - text); };
    bool in_section = false;
    uint32_t section = 0;
    uint32_t section_length = 0;
    for (const char* line = text; line < end;) {
        // Only a CR LF pair ends a line.
        const char* line_end = line;
        for (;;) {
            line_end = static_cast<const char*>(std::memchr(line_end, '\r', static_cast<size_t>(end - line_end)));
            if (!line_end) {
                line_end = end;
                break;
            }
            // A CR not followed by LF stays in the line, and the search goes on past it.
            if (line_end + 1 < end && line_end[1] == '\n') break;
            ++line_end;
        }
        const char* begin = line;
        const char* stop = line_end;
        // Skips the two bytes of CR LF; the last line may end without them.
        line = line_end < end ? line_end + 2 : end;
        Trim(&begin, &stop);
        if (begin == stop) continue;

        // Blanks inside the brackets are kept in the name, so "[ a ]" names the section " a ", and
        // "[]" names an empty one.
        if (*begin == '[' && stop[-1] == ']' && stop - begin >= 2) {
            in_section = true;
            section = offset(begin + 1);
            section_length = static_cast<uint32_t>(stop - begin - 2);
            continue;
        }
        KeyLine parts;
        // A header repeated later in the text adds to the same name, since entries are ordered by
        // name, not by block.
        if (!in_section || !SplitKeyLine(begin, stop, &parts)) continue;
        entries->push_back(IniReaderEntry{section, section_length, offset(parts.key),
                                          static_cast<uint32_t>(parts.key_end - parts.key), offset(parts.value),
                                          static_cast<uint32_t>(parts.value_end - parts.value)});
    }
    return true;
}

// Orders an entry against a section and key; texts of the reader's text.
int CompareEntry(const char* text, const IniReaderEntry& e, const char* section, size_t section_len, const char* key,
                 size_t key_len)
{
    const int by_section = CompareNoCase(text + e.section, e.sectionLength, section, section_len);
    if (by_section != 0) return by_section;
    return CompareNoCase(text + e.key, e.keyLength, key, key_len);
}

}  // namespace

IniReader* IniReader_New(const char* text, size_t length)
{
    // strnlen ends the scan at a zero byte before length; a null text gives an empty reader.
    const size_t scanned = text ? strnlen(text, length) : 0;
    if (scanned > UINT32_MAX) {
        QEL_SET_ERROR(QEL_ERR_SYSTEM, EFBIG, "INI text too large: %zu bytes", scanned);
        return nullptr;
    }
    std::vector<IniReaderEntry> entries;
    try {
        if (text) CollectEntries(text, text + scanned, &entries);
        std::sort(entries.begin(), entries.end(), [text](const IniReaderEntry& a, const IniReaderEntry& b) {
            int order = CompareNoCase(text + a.section, a.sectionLength, text + b.section, b.sectionLength);
            if (order == 0) order = CompareNoCase(text + a.key, a.keyLength, text + b.key, b.keyLength);
            // The first match in text order wins.
            return order != 0 ? order < 0 : a.key < b.key;
        });
    } catch (const std::bad_alloc&) {
        QEL_SET_ERROR(QEL_ERR_SYSTEM, ENOMEM, "malloc failed");
        return nullptr;
    }

    // One block, so that the plain heap free releases the index too.
    constexpr size_t kHead = (sizeof(IniReader) + alignof(IniReaderEntry) - 1) / alignof(IniReaderEntry) *
                             alignof(IniReaderEntry);
    // kHead rounds the header size up to a multiple of the entry alignment, e.g. a 30-byte header
    // with 4-byte alignment becomes 32, so the index starts aligned.
    const size_t bytes = kHead + entries.size() * sizeof(IniReaderEntry);
    auto* block = static_cast<unsigned char*>(std::malloc(bytes));
    if (!block) {
        QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "malloc failed");
        return nullptr;
    }
    auto* index = reinterpret_cast<IniReaderEntry*>(block + kHead);
    // memcpy is skipped for an empty list, whose data pointer may be null.
    if (!entries.empty()) std::memcpy(index, entries.data(), entries.size() * sizeof(IniReaderEntry));
    auto* reader = reinterpret_cast<IniReader*>(block);
    reader->text = text;
    reader->length = text ? length : 0;
    reader->entryCount = entries.size();
    reader->entries = index;
    return reader;
}

void IniReader_Free(IniReader* reader)
{
    std::free(reader);
}

bool _IniReader_Key(const char* line, const char* key, char** value)
{
    *value = nullptr;
    KeyLine parts;
    // A null key or a line without a key is no match, and no error is recorded.
    if (!key || !SplitKeyLine(line, line + std::strlen(line), &parts)) return true;
    if (CompareNoCase(parts.key, static_cast<size_t>(parts.key_end - parts.key), key, std::strlen(key)) != 0) {
        return true;
    }
    *value = strncpy_alloc(parts.value, static_cast<size_t>(parts.value_end - parts.value));
    return *value != nullptr;
}

bool IniReader_Read(IniReader* reader, const char* section, const char* key, char** value)
{
    *value = nullptr;
    // A null section or key never matches.
    if (section && key && reader->entryCount) {
        const char* text = reader->text;
        const size_t section_len = std::strlen(section);
        const size_t key_len = std::strlen(key);
        const IniReaderEntry* first = reader->entries;
        const IniReaderEntry* last = first + reader->entryCount;
        const IniReaderEntry* hit =
            std::lower_bound(first, last, 0, [&](const IniReaderEntry& e, int) {
                return CompareEntry(text, e, section, section_len, key, key_len) < 0;
            });
        // lower_bound only gives the first entry not ordered before the target, so an exact
        // comparison still decides the match.
        if (hit != last && CompareEntry(text, *hit, section, section_len, key, key_len) == 0) {
            *value = strncpy_alloc(text + hit->value, hit->valueLength);
            return *value != nullptr;
        }
    }
    // Not found also covers null names and an empty index; the error record is filled in while the
    // call still returns true.
    QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "secion:%s key:%s is not found", OrNull(section), OrNull(key));
    return true;
}
