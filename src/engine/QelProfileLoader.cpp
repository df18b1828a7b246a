#include "QelProfileLoader.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "AutoFree.h"
#include "Buffer.h"
#include "File.h"
#include "QelError_linux.h"
#include "QelProfileBody.h"
#include "QelProfileLoaderv2.h"
#include "QelUtil.h"

namespace {

// fgets' limit: a longer first line is read in pieces.
constexpr uint32_t kVersionLineMax = 511;

// The leading decimal number of a text, 0 when there is none; saturates instead of overflowing.
int32_t _LeadingNumber(const char* text)
{
    long value = std::strtol(text, nullptr, 10);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

}  // namespace

bool _LoadVersion(const char* line, int32_t* major, int32_t* minor)
{
    // First-architecture files.
    if (std::strstr(line, "TRK 1")) {
        *major = 1;
        *minor = 0;
        return true;
    }
    if (std::strncmp(line, "TRK", 3) != 0) return QEL_SET_ERROR(QEL_ERR_NOT_PROFILE, 0, "%s", "");
    const char* blank = std::strchr(line + 3, ' ');
    if (!blank) return QEL_SET_ERROR(QEL_ERR_NOT_PROFILE, 0, "%s", "");
    *major = _LeadingNumber(line + 3);
    *minor = _LeadingNumber(blank + 1);
    return true;
}

bool _LoadProfileBodyAndToReg(QelProfileBody* body, QelEnvKey* key, const char* path,
                              const QelProfileUpdateInfo* update_info)
{
    BufferPtr text(Buffer_New());
    if (!text) return false;
    if (!File_ReadAll(path, text.get())) return false;

    // The first line up to and with its LF, at most kVersionLineMax bytes.
    uint32_t line_length = std::min(text->length, kVersionLineMax);
    if (const void* lf = line_length ? std::memchr(text->data, '\n', line_length) : nullptr) {
        line_length = static_cast<uint32_t>(static_cast<const uint8_t*>(lf) - text->data) + 1;
    }
    char line[kVersionLineMax + 1] = {};
    if (line_length) std::memcpy(line, text->data, line_length);
    str_cut_crlf(line);

    int32_t major = 0;
    int32_t minor = 0;
    if (!_LoadVersion(line, &major, &minor)) return false;

    // Everything after the first line, line ends included.
    if (line_length) std::memmove(text->data, text->data + line_length, text->length - line_length);
    text->length -= line_length;

    if (major == 2 && minor == 1 && key->version == 1) {
        return QelProfileLoaderv2_Load(body, key, text.get(), update_info);
    }
    return QEL_SET_ERROR(QEL_ERR_PROFILE_VERSION, 0, "%d.%d", major, minor);
}
