/*
 * Copies files with stdio, reads a regular file whole into a Buffer, and writes chunk lists either
 * in place with fsync or as a whole replacement. File_WriteReplace puts the chunks in a temporary
 * file through WriteChunksToFd or File_WriteSynced, renames it over the target, then syncs the
 * folder with File_SyncFolderOf. Each failure is recorded through QEL_SET_ERROR and returns false.
 */
#include "File.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "AutoFree.h"
#include "Buffer.h"
#include "QelError_linux.h"

namespace {

constexpr size_t kChunk = 2048;

}  // namespace

bool File_Copy(const char* source, const char* destination)
{
    // The "e" mode opens the stream close-on-exec.
    FilePtr in(std::fopen(source, "rbe"));
    if (!in) return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "fopen failed :%s", source);

    // Opening the destination truncates it: when it is the source itself the
    // content would be lost before a byte was read.
    struct stat src_st, dst_st;
    // Device and inode compare the files themselves, so another name or a hard link for the source
    // is caught too; a destination that does not exist yet skips the check.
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
        // A short read means end of file or an error; ferror tells them apart.
        if (got < sizeof chunk) {
            if (std::ferror(in.get())) return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "fread failed :%s", source);
            break;
        }
    }
    // The last bytes reach the file only when it is closed.
    if (std::fclose(out.release()) != 0) {
        // fclose received the stream through release, so FilePtr no longer closes it a second
        // time.
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "fwrite failed :%s", destination);
    }
    return true;
}

bool File_ReadAll(const char* path, Buffer* out)
{
    // O_NONBLOCK keeps the open from waiting for a writer on a FIFO, which the S_ISREG check then
    // refuses.
    UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "fopen failed :%s", path);
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "fopen failed :%s", path);
    if (!S_ISREG(st.st_mode)) {
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, S_ISDIR(st.st_mode) ? EISDIR : EINVAL, "fopen failed :%s", path);
    }
    uint8_t chunk[8192];
    for (;;) {
        ssize_t n = read(fd.get(), chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "fread failed :%s", path);
        }
        if (n == 0) return true;
        // On failure out keeps the bytes already appended.
        if (!Buffer_Append(out, chunk, static_cast<uint32_t>(n))) return false;
    }
}

namespace {

// write may take fewer bytes than asked; the loop resumes after them and retries calls cut short
// by a signal.
bool WriteAll(int fd, const uint8_t* data, size_t size)
{
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool WriteChunksToFd(int fd, const char* path, const FileChunk* chunks, size_t count, mode_t mode)
{
    // O_TRUNC keeps an old file's mode; the content may be a secret, so set it.
    bool ok = fchmod(fd, mode) == 0;
    for (size_t i = 0; ok && i < count; ++i) {
        ok = WriteAll(fd, static_cast<const uint8_t*>(chunks[i].data), chunks[i].size);
    }
    ok = ok && fsync(fd) == 0;
    // errno is saved before close, which may change it, so the first failure is the one reported.
    int err = errno;
    // The descriptor is closed in every case; callers never close it themselves.
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) return QEL_SET_ERROR(QEL_ERR_SYSTEM, err, "fwrite failed :%s", path);
    return true;
}

}  // namespace

bool File_WriteSynced(const char* path, const FileChunk* chunks, size_t count, mode_t mode)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "fopen failed :%s", path);
    if (!WriteChunksToFd(fd, path, chunks, count, mode)) {
        // A half-written file must not be taken for a whole one later.
        unlink(path);
        return false;
    }
    return true;
}

void File_SyncFolderOf(const char* path)
{
    std::string folder(path);
    size_t slash = folder.rfind('/');
    // For example "a/b.conf" gives "a", "/b.conf" gives "/" and "b.conf" gives ".".
    folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : folder.substr(0, slash));
    UniqueFd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) fsync(fd.get());
}

bool File_WriteReplace(const char* path, const char* tmp_path, const FileChunk* chunks, size_t count,
                       mode_t mode)
{
    std::string tmp;
    if (tmp_path) {
        tmp = tmp_path;
        if (!File_WriteSynced(tmp.c_str(), chunks, count, mode)) return false;
    } else {
        tmp = std::string(path) + ".XXXXXX";
        // mkostemp turns the XXXXXX into a unique name and creates the file; WriteChunksToFd then
        // applies mode with fchmod.
        int fd = mkostemp(tmp.data(), O_CLOEXEC);
        if (fd < 0) return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "fopen failed :%s", path);
        // The private name means nothing to the user: failures name the target.
        if (!WriteChunksToFd(fd, path, chunks, count, mode)) {
            unlink(tmp.c_str());
            return false;
        }
    }
    // The temporary file sits in the target's folder, so the rename stays on one file system and
    // replaces path in one step.
    if (rename(tmp.c_str(), path) != 0) {
        int err = errno;
        unlink(tmp.c_str());
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, err, "rename failed :%s", path);
    }
    File_SyncFolderOf(path);
    return true;
}
