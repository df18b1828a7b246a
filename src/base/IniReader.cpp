#include "IniReader.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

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

char AsciiLower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Compares [begin, end) with a zero-terminated name, ignoring ASCII case.
bool EqualsNoCase(const char* begin, const char* end, const char* name)
{
    for (; begin < end; ++begin, ++name) {
        if (*name == '\0' || AsciiLower(*begin) != AsciiLower(*name)) return false;
    }
    return *name == '\0';
}

const char* OrNull(const char* text)
{
    return text ? text : "(null)";
}

}  // namespace

IniReader* IniReader_New(const char* text, size_t length)
{
    auto* reader = static_cast<IniReader*>(std::malloc(sizeof(IniReader)));
    if (!reader) {
        QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "malloc failed");
        return nullptr;
    }
    reader->text = text;
    reader->length = text ? length : 0;
    return reader;
}

void IniReader_Free(IniReader* reader)
{
    std::free(reader);
}

bool _IniReader_Key(const char* line, const char* key, char** value)
{
    *value = nullptr;
    const char* equal = std::strchr(line, '=');
    if (!equal || !key) return true;

    const char* name = line;
    const char* name_end = equal;
    Trim(&name, &name_end);
    if (name == name_end || *name == ';') return true;
    if (!EqualsNoCase(name, name_end, key)) return true;

    const char* val = equal + 1;
    const char* val_end = val + std::strlen(val);
    Trim(&val, &val_end);
    // Quotes are removed once; inner quotes and other characters stay.
    if (val_end - val >= 2 && (*val == '"' || *val == '\'') && val_end[-1] == *val) {
        ++val;
        --val_end;
    }
    *value = strncpy_alloc(val, static_cast<size_t>(val_end - val));
    return *value != nullptr;
}

bool IniReader_Read(IniReader* reader, const char* section, const char* key, char** value)
{
    *value = nullptr;
    const char* text = reader->text;
    const char* end = text ? text + strnlen(text, reader->length) : nullptr;

    char* scratch = nullptr;
    size_t scratch_size = 0;
    bool in_section = false;
    bool ok = true;

    for (const char* line = text; line && line < end && !*value;) {
        // Only a CR LF pair ends a line.
        const char* line_end = line;
        while (line_end < end && !(line_end[0] == '\r' && line_end + 1 < end && line_end[1] == '\n')) ++line_end;
        const char* next = line_end < end ? line_end + 2 : end;

        const char* begin = line;
        const char* stop = line_end;
        line = next;
        Trim(&begin, &stop);
        if (begin == stop) continue;

        if (*begin == '[' && stop[-1] == ']' && stop - begin >= 2) {
            in_section = section && EqualsNoCase(begin + 1, stop - 1, section);
            continue;
        }
        if (!in_section) continue;

        size_t len = static_cast<size_t>(stop - begin);
        if (len + 1 > scratch_size) {
            auto* grown = static_cast<char*>(std::realloc(scratch, len + 1));
            if (!grown) {
                ok = QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "realloc failed");
                break;
            }
            scratch = grown;
            scratch_size = len + 1;
        }
        std::memcpy(scratch, begin, len);
        scratch[len] = '\0';
        if (!_IniReader_Key(scratch, key, value)) {
            ok = false;
            break;
        }
    }
    std::free(scratch);

    if (ok && !*value) {
        QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "secion:%s key:%s is not found", OrNull(section), OrNull(key));
    }
    return ok;
}
