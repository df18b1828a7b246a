// Removal of every user's data folder. Each profile is handled by a child that
// has dropped to the profile owner's uid, opens every folder without following
// links, and never removes anything above the user's data home (~/.local/share).
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "InstalixModule.h"

namespace {

// The data home of a profile, then the product's folders below it.
const char* const kDataHome[] = {".local", "share"};
const char* const kProductParents[] = {"HALVANE", "tovra"};
const char* const kDataFolders[] = {"tovra-access", "tovra-access KT"};
// A profile whose removal takes longer than this is left as it is.
constexpr auto kProfileTimeout = std::chrono::minutes(5);

struct Profile {
    std::string name;
    uid_t uid;
    gid_t gid;
    std::string home;
};

struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0) close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    void Reset(int f)
    {
        if (fd >= 0) close(fd);
        fd = f;
    }
};

std::string ErrorText(int e) { return FormatErrorText(HResultFromErrno(e)); }

// The warning for an entry that stays: its path (escaped; a folder's ends in "/"),
// then the error's text.
void RemoveFailed(const std::string& path, int error, bool folder)
{
    const std::string text = ErrorText(error);
    LogAndShow(LOG_WARNING, "remove failed - %s%s %s", EscapeText(path).c_str(), folder ? "/" : "", text.c_str());
}

// Folder name of dir, opened for listing without following a link and without
// entering another mount (a bind mount of the same device included): -1 with errno
// ELOOP or ENOTDIR for a link or a file, EXDEV for a mount point. A folder of ours
// that lacks its owner's rights gets them first, so that it can be emptied.
int OpenFolder(int dir, const char* name, struct stat* st)
{
    open_how how{};
    how.flags = O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH;
    Fd path(static_cast<int>(syscall(SYS_openat2, dir, name, &how, sizeof how)));
    if (path.fd < 0 && errno == ENOSYS) path.fd = openat(dir, name, O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
    if (path.fd < 0) return -1;
    struct statx sx {};
    if (statx(path.fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx) == 0 &&
        (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT)) {
        errno = EXDEV;
        return -1;
    }
    if (fstat(path.fd, st) != 0) return -1;
    if (st->st_uid == geteuid() && (st->st_mode & 0700) != 0700) {
        // The descriptor's own inode: no name is looked up again.
        char self[40];
        snprintf(self, sizeof self, "/proc/self/fd/%d", path.fd);
        if (chmod(self, (st->st_mode & 07777) | 0700) == 0) st->st_mode |= 0700;
    }
    return openat(path.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// The folder name of parent that path names, opened without following a link.
int OpenDirNoFollow(int parent, const char* name)
{
    return openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

class CDirectoryRemover {
public:
    explicit CDirectoryRemover(const char* pattern) : pattern_(pattern) {}

    // Deletes the entries of parent/name that match the pattern, then the folder.
    // A link is removed itself; nothing is ever followed through one, and nothing
    // on another mount is entered. The walk holds one folder open at a time and
    // climbs back through "..", checked against the folder it came from.
    void DeleteTree(int parent, const char* name, const std::string& path)
    {
        struct stat st {};
        Fd dir(OpenFolder(parent, name, &st));
        if (dir.fd < 0) {
            RemoveUnopened(parent, name, path, errno);
            return;
        }
        const dev_t device = st.st_dev;
        std::vector<Level> levels;
        levels.push_back(Level{name, st.st_ino, {}, false});
        std::string where = path;
        while (!levels.empty()) {
            Level& level = levels.back();
            if (!level.listed) {
                level.listed = true;
                if (!List(dir.fd, where, &level.folders)) level.folders.clear();
            }
            if (!level.folders.empty()) {
                const std::string child = std::move(level.folders.back());
                level.folders.pop_back();
                const size_t parentLength = where.size();
                where += "/" + child;
                Fd sub(OpenFolder(dir.fd, child.c_str(), &st));
                if (sub.fd >= 0 && st.st_dev != device) {
                    sub.Reset(-1);
                    errno = EXDEV;
                }
                if (sub.fd < 0) {
                    RemoveUnopened(dir.fd, child.c_str(), where, errno);
                    where.resize(parentLength);
                    continue;
                }
                std::swap(dir.fd, sub.fd);
                levels.push_back(Level{child, st.st_ino, {}, false});
                continue;
            }
            // Emptied as far as it goes: remove it from its parent.
            const std::string done = std::move(level.name);
            levels.pop_back();
            int up = parent;
            if (!levels.empty()) {
                up = openat(dir.fd, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                struct stat us {};
                if (up < 0 || fstat(up, &us) != 0 || us.st_dev != device || us.st_ino != levels.back().ino) {
                    // Moved away while we were inside: where it went is not ours to follow.
                    if (up >= 0) close(up);
                    RemoveFailed(where, ENOENT, true);
                    return;
                }
            }
            if (unlinkat(up, done.c_str(), AT_REMOVEDIR) != 0) RemoveFailed(where, errno, true);
            if (levels.empty()) break;
            where.resize(where.size() - done.size() - 1);
            dir.Reset(up);
        }
    }

private:
    struct Level {
        std::string name;  // in its parent
        ino_t ino;         // on the device of the whole walk
        std::vector<std::string> folders;  // still to walk into
        bool listed;
    };

    // Deletes the matching files of the open folder dir and names its matching
    // folders in *folders; false when it cannot be listed.
    bool List(int dir, const std::string& path, std::vector<std::string>* folders)
    {
        int listFd = dup(dir);
        DIR* list = listFd >= 0 ? fdopendir(listFd) : nullptr;
        if (!list) {
            int e = errno;
            if (listFd >= 0) close(listFd);
            RemoveFailed(path, e, true);
            return false;
        }
        std::vector<std::string> files;
        while (dirent* e = readdir(list)) {
            if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
            if (fnmatch(pattern_, e->d_name, 0) != 0) continue;
            bool isDir = e->d_type == DT_DIR;
            if (e->d_type == DT_UNKNOWN) {
                struct stat es {};
                isDir = fstatat(dir, e->d_name, &es, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(es.st_mode);
            }
            (isDir ? folders : &files)->push_back(e->d_name);
        }
        closedir(list);
        for (const std::string& file : files) {
            if (unlinkat(dir, file.c_str(), 0) == 0) continue;
            int e = errno;
            RemoveFailed(path + "/" + file, e, false);
        }
        return true;
    }

    // An entry that could not be opened as a folder: a link or a file (no longer a
    // folder) is removed itself; a mount point or an unreadable folder is left.
    static void RemoveUnopened(int parent, const char* name, const std::string& path, int error)
    {
        if (error == ELOOP || error == ENOTDIR) {
            if (unlinkat(parent, name, 0) != 0) RemoveFailed(path, errno, false);
            return;
        }
        RemoveFailed(path, error, true);
    }

    const char* pattern_;
};

// Removes an emptied folder; false when it stays (not empty: quietly).
bool RemoveIfEmpty(int parent, const char* name, const std::string& path)
{
    if (unlinkat(parent, name, AT_REMOVEDIR) == 0) return true;
    if (errno != ENOTEMPTY && errno != EEXIST) RemoveFailed(path, errno, true);
    return false;
}

// _pde: the work for one profile, in the child that runs as its owner.
int RemoveProfileData(const Profile& p)
{
    std::vector<int> fds;
    struct Closer {
        std::vector<int>& v;
        ~Closer()
        {
            for (int f : v) close(f);
        }
    } closer{fds};
    // The home folder is the password database's; below it nothing is followed.
    int home = open(p.home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (home < 0) {
        if (errno == ENOENT) return 0;
        int e = errno;
        LogAndShow(LOG_WARNING, "%s: %s %s", EscapeText(p.name).c_str(), EscapeText(p.home).c_str(), ErrorText(e).c_str());
        return 1;
    }
    fds.push_back(home);
    std::string path = p.home;
    std::vector<const char*> chain(std::begin(kDataHome), std::end(kDataHome));
    chain.insert(chain.end(), std::begin(kProductParents), std::end(kProductParents));
    for (const char* part : chain) {
        int fd = OpenDirNoFollow(fds.back(), part);
        path += std::string("/") + part;
        if (fd < 0) {
            if (errno == ENOENT) return 0;  // no data folder in this profile
            int e = errno;
            LogAndShow(LOG_WARNING, "%s: skipped, %s %s", EscapeText(p.name).c_str(), EscapeText(path).c_str(), ErrorText(e).c_str());
            return 1;
        }
        fds.push_back(fd);
    }
    struct stat st {};
    if (fstatat(fds.back(), kDataFolders[0], &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
    // Every folder on the way is the user's: a profile reaching into another user's
    // folders is not this user's to clean.
    for (int fd : fds) {
        struct stat ds {};
        if (fstat(fd, &ds) != 0 || ds.st_uid != p.uid) {
            LogAndShow(LOG_WARNING, "%s: skipped, %s is not owned by the user", EscapeText(p.name).c_str(), EscapeText(path).c_str());
            return 1;
        }
    }
    CDirectoryRemover remover("*");
    for (const char* folder : kDataFolders) {
        std::string folderPath = path + "/" + folder;
        if (fstatat(fds.back(), folder, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(st.st_mode) && st.st_uid != p.uid) {
            LogAndShow(LOG_WARNING, "%s: skipped, %s is not owned by the user", EscapeText(p.name).c_str(), EscapeText(folderPath).c_str());
            continue;
        }
        remover.DeleteTree(fds.back(), folder, folderPath);
    }
    // Climb through the product's own emptied folders, never into the data home.
    size_t parents = std::size(kProductParents);
    for (size_t i = 0; i < parents; ++i) {
        size_t level = fds.size() - 1 - i;  // the folder to remove is fds[level], named chain[level - 1]
        std::string own = path.substr(0, path.rfind('/'));
        if (!RemoveIfEmpty(fds[level - 1], chain[level - 1], path)) break;
        path = own;
    }
    return 0;
}

bool ReadProfiles(std::vector<Profile>* profiles)
{
    const std::string file = InstalixPaths_Passwd();
    FILE* in = nullptr;
    if (!file.empty()) {
        in = fopen(file.c_str(), "re");
        if (!in) return false;
    } else {
        setpwent();
    }
    while (passwd* pw = in ? fgetpwent(in) : getpwent()) {
        if (!pw->pw_dir || pw->pw_dir[0] != '/') continue;
        profiles->push_back(Profile{pw->pw_name, pw->pw_uid, pw->pw_gid, pw->pw_dir});
    }
    if (in) fclose(in);
    else endpwent();
    return true;
}

void RunAsOwner(const Profile& p)
{
    pid_t pid = fork();
    if (pid < 0) {
        int e = errno;
        LogAndShow(LOG_WARNING, "%s: %s", EscapeText(p.name).c_str(), ErrorText(e).c_str());
        return;
    }
    if (pid == 0) {
        if (geteuid() == 0 && p.uid != 0) {
            if (setgroups(1, &p.gid) != 0 || setgid(p.gid) != 0 || setuid(p.uid) != 0 || setuid(0) == 0) {
                LogAndShow(LOG_WARNING, "%s: cannot run as uid %u", EscapeText(p.name).c_str(), static_cast<unsigned>(p.uid));
                _exit(1);
            }
        } else if (geteuid() != p.uid) {
            _exit(0);  // not root: only our own profile is ours to clean
        }
        _exit(RemoveProfileData(p));
    }
    const auto deadline = std::chrono::steady_clock::now() + kProfileTimeout;
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0) return;
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            LogAndShow(LOG_WARNING, "%s: removal took too long, stopped", EscapeText(p.name).c_str());
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 1)
        LogAndShow(LOG_WARNING, "%s: remover ended with status %d", EscapeText(p.name).c_str(), status);
}

// Remove-and-climb of the program folder (root's, named by the package).
void RemoveProgramMarkers(std::string folder)
{
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    size_t slash = folder.rfind('/');
    std::string parentPath = slash == std::string::npos ? "." : (slash == 0 ? "/" : folder.substr(0, slash));
    std::string name = slash == std::string::npos ? folder : folder.substr(slash + 1);
    Fd parent(open(parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.fd < 0) {
        RemoveFailed(folder, errno, true);
        return;
    }
    CDirectoryRemover("_installed_??").DeleteTree(parent.fd, name.c_str(), folder);
    for (;;) {
        size_t cut = folder.rfind('/');
        if (cut == std::string::npos || cut == 0) return;
        folder.resize(cut);
        if (rmdir(folder.c_str()) == 0) continue;
        if (errno != ENOTEMPTY && errno != EEXIST) RemoveFailed(folder, errno, true);
        return;
    }
}

}  // namespace

HRESULT CInstalixModule::RemoveRakAll(void*, const ActionDataMap& data)
{
    CLogScope scope("CInstalixModule::RemoveRakAll");
    {
        CLogScope walk("CProfileDirectoryEnumerator::Enumerate");
        std::vector<Profile> profiles;
        if (!ReadProfiles(&profiles)) {
            LogAndShow(LOG_ERROR, "%s", ErrorText(errno).c_str());
            return S_OK;
        }
        // One profile's trouble is logged in its child and never stops the others.
        for (const Profile& p : profiles) RunAsOwner(p);
    }
    std::string bin = Narrow(ActionData_Get(data, "bin"));
    if (!bin.empty()) RemoveProgramMarkers(bin);
    return S_OK;
}
