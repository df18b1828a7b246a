#include "QelProfileLoader.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Buffer.h"
#include "QelError_linux.h"
#include "QelProfileBody.h"
#include "QelProfileLoaderv2.h"
#include "QelUtil.h"

namespace {

struct FileClose {
    void operator()(FILE* file) const { std::fclose(file); }
};
struct BufferFree {
    void operator()(Buffer* buf) const { Buffer_Free(buf); }
};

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
    std::unique_ptr<FILE, FileClose> file(std::fopen(path, "rbe"));
    if (!file) return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "fopen failed :%s", path);

    char line[512] = {};
    if (!std::fgets(line, sizeof line, file.get())) {
        if (std::ferror(file.get())) return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "fread failed :%s", path);
        line[0] = '\0';
    }
    str_cut_crlf(line);

    int32_t major = 0;
    int32_t minor = 0;
    if (!_LoadVersion(line, &major, &minor)) return false;

    std::unique_ptr<Buffer, BufferFree> text(Buffer_New());
    if (!text) return false;
    // Everything after the first line, line ends included; read as bytes so nothing is lost.
    char chunk[510];
    for (;;) {
        size_t n = std::fread(chunk, 1, sizeof chunk, file.get());
        if (n > 0 && !Buffer_Append(text.get(), chunk, static_cast<uint32_t>(n))) return false;
        if (n < sizeof chunk) {
            if (std::ferror(file.get())) return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "fread failed :%s", path);
            break;
        }
    }
    file.reset();

    if (major == 2 && minor == 1 && key->version == 1) {
        return QelProfileLoaderv2_Load(body, key, text.get(), update_info);
    }
    return QEL_SET_ERROR(QEL_ERR_PROFILE_VERSION, 0, "%d.%d", major, minor);
}
