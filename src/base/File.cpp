#include "File.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "QelError_linux.h"

namespace {

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

constexpr size_t kChunk = 2048;

}  // namespace

bool File_Copy(const char* source, const char* destination)
{
    FilePtr in(std::fopen(source, "rbe"));
    if (!in) return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "fopen failed :%s", source);

    // Opening the destination truncates it: when it is the source itself the
    // content would be lost before a byte was read.
    struct stat src_st, dst_st;
    if (fstat(fileno(in.get()), &src_st) == 0 && stat(destination, &dst_st) == 0 &&
        src_st.st_dev == dst_st.st_dev && src_st.st_ino == dst_st.st_ino) {
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, EINVAL, "fopen failed :%s", destination);
    }

    FilePtr out(std::fopen(destination, "wbe"));
    if (!out) return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "fopen failed :%s", destination);

    char chunk[kChunk];
    for (;;) {
        size_t got = std::fread(chunk, 1, sizeof chunk, in.get());
        if (got > 0 && std::fwrite(chunk, 1, got, out.get()) != got) {
            return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "fwrite failed :%s", destination);
        }
        if (got < sizeof chunk) {
            if (std::ferror(in.get())) return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "fread failed :%s", source);
            break;
        }
    }
    // The last bytes reach the file only when it is closed.
    if (std::fclose(out.release()) != 0) {
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "fwrite failed :%s", destination);
    }
    return true;
}
