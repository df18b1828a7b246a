/*
 * Creates owner-only folders and walks the regular files of a folder with opendir, readdir and
 * fstatat. DirCloser closes the DIR handle on every return, including an early failure partway
 * through the walk.
 */
#include "Directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <memory>

#include "QelError_linux.h"

namespace {

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};

}  // namespace

bool Directory_Make(const char* path)
{
    if (mkdir(path, 0700) != 0) return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "mkdir failed :%s", path);
    return true;
}

bool Directory_FindFiles(const char* folder, DirectoryFileCallback callback, void* user_data)
{
    std::unique_ptr<DIR, DirCloser> dir(opendir(folder));
    if (!dir) return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "FindFirstFile failed");

    char path[PATH_MAX];
    while (const dirent* entry = readdir(dir.get())) {
        // Not following links: a link to a file elsewhere is not a file of this folder.
        struct stat st;
        // Names resolve against the open folder's descriptor; an entry that cannot be examined is
        // skipped, not counted as a failure.
        if (fstatat(dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode)) continue;
        int len = std::snprintf(path, sizeof path, "%s/%s", folder, entry->d_name);
        // A cut path would name another file.
        if (len < 0 || static_cast<size_t>(len) >= sizeof path) {
            return QEL_SET_ERROR(QEL_ERR_SYSTEM, ENAMETOOLONG, "buffer size is too small");
        }
        // path is one buffer reused for each entry, so the callback must copy whatever it keeps.
        callback(entry->d_name, path, user_data);
    }
    return true;
}
