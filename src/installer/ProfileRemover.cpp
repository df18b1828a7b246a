// Removal of every user's data folder. Each profile is handled by a child that
// has dropped to the profile owner's uid, opens every folder without following
// links, and never removes anything above the user's data home (~/.local/share).
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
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
};

std::string ErrorText(int e) { return FormatErrorText(HResultFromErrno(e)); }

// The folder name of parent that path names, opened without following a link.
int OpenDirNoFollow(int parent, const char* name)
{
    return openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

class CDirectoryRemover {
public:
    explicit CDirectoryRemover(const char* pattern) : pattern_(pattern) {}

    // Deletes the entries of parent/name that match the pattern, then the folder.
    // A link is removed itself; nothing is ever followed through one.
    void DeleteTree(int parent, const char* name, const std::string& path)
    {
        Fd dir(OpenDirNoFollow(parent, name));
        if (dir.fd < 0) {
            int e = errno;
            if (e == ELOOP || e == ENOTDIR) {
                if (unlinkat(parent, name, 0) != 0) g_logger.Log(LOG_WARNING, "remove failed - %s %s", path.c_str(), ErrorText(errno).c_str());
                return;
            }
            g_logger.Log(LOG_WARNING, "remove failed - %s/ %s", path.c_str(), ErrorText(e).c_str());
            return;
        }
        struct stat st {};
        // A folder without write access for its owner keeps its entries: make it writable, as
        // a read-only file is made normal before its deletion.
        if (fstat(dir.fd, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 0700) != 0700)
            fchmod(dir.fd, (st.st_mode & 07777) | 0700);
        int listFd = dup(dir.fd);
        DIR* list = listFd >= 0 ? fdopendir(listFd) : nullptr;
        if (!list) {
            if (listFd >= 0) close(listFd);
            g_logger.Log(LOG_WARNING, "remove failed - %s/ %s", path.c_str(), ErrorText(errno).c_str());
            return;
        }
        std::vector<std::pair<std::string, bool>> entries;
        while (dirent* e = readdir(list)) {
            if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
            if (fnmatch(pattern_, e->d_name, 0) != 0) continue;
            bool isDir = e->d_type == DT_DIR;
            if (e->d_type == DT_UNKNOWN) {
                struct stat es {};
                isDir = fstatat(dir.fd, e->d_name, &es, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(es.st_mode);
            }
            entries.emplace_back(e->d_name, isDir);
        }
        closedir(list);
        for (const auto& [entry, isDir] : entries) {
            std::string entryPath = path + "/" + entry;
            if (isDir) {
                DeleteTree(dir.fd, entry.c_str(), entryPath);
            } else if (unlinkat(dir.fd, entry.c_str(), 0) != 0) {
                g_logger.Log(LOG_WARNING, "remove failed - %s %s", entryPath.c_str(), ErrorText(errno).c_str());
            }
        }
        if (unlinkat(parent, name, AT_REMOVEDIR) != 0)
            g_logger.Log(LOG_WARNING, "remove failed - %s/ %s", path.c_str(), ErrorText(errno).c_str());
    }

private:
    const char* pattern_;
};

// Removes an emptied folder; false when it stays (not empty: quietly).
bool RemoveIfEmpty(int parent, const char* name, const std::string& path)
{
    if (unlinkat(parent, name, AT_REMOVEDIR) == 0) return true;
    if (errno != ENOTEMPTY && errno != EEXIST)
        g_logger.Log(LOG_WARNING, "remove failed - %s/ %s", path.c_str(), ErrorText(errno).c_str());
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
    if (home < 0) return errno == ENOENT ? 0 : (g_logger.Log(LOG_WARNING, "%s: %s %s", p.name.c_str(), p.home.c_str(), ErrorText(errno).c_str()), 1);
    fds.push_back(home);
    std::string path = p.home;
    std::vector<const char*> chain(std::begin(kDataHome), std::end(kDataHome));
    chain.insert(chain.end(), std::begin(kProductParents), std::end(kProductParents));
    for (const char* part : chain) {
        int fd = OpenDirNoFollow(fds.back(), part);
        path += std::string("/") + part;
        if (fd < 0) {
            if (errno == ENOENT) return 0;  // no data folder in this profile
            g_logger.Log(LOG_WARNING, "%s: skipped, %s %s", p.name.c_str(), path.c_str(), ErrorText(errno).c_str());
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
            g_logger.Log(LOG_WARNING, "%s: skipped, %s is not owned by the user", p.name.c_str(), path.c_str());
            return 1;
        }
    }
    CDirectoryRemover remover("*");
    for (const char* folder : kDataFolders) {
        std::string folderPath = path + "/" + folder;
        if (fstatat(fds.back(), folder, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(st.st_mode) && st.st_uid != p.uid) {
            g_logger.Log(LOG_WARNING, "%s: skipped, %s is not owned by the user", p.name.c_str(), folderPath.c_str());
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
        g_logger.Log(LOG_WARNING, "%s: %s", p.name.c_str(), ErrorText(errno).c_str());
        return;
    }
    if (pid == 0) {
        if (geteuid() == 0 && p.uid != 0) {
            if (setgroups(1, &p.gid) != 0 || setgid(p.gid) != 0 || setuid(p.uid) != 0 || setuid(0) == 0) {
                g_logger.Log(LOG_WARNING, "%s: cannot run as uid %u", p.name.c_str(), static_cast<unsigned>(p.uid));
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
            g_logger.Log(LOG_WARNING, "%s: removal took too long, stopped", p.name.c_str());
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 1)
        g_logger.Log(LOG_WARNING, "%s: remover ended with status %d", p.name.c_str(), status);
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
        g_logger.Log(LOG_WARNING, "remove failed - %s/ %s", folder.c_str(), ErrorText(errno).c_str());
        return;
    }
    CDirectoryRemover("_installed_??").DeleteTree(parent.fd, name.c_str(), folder);
    for (;;) {
        size_t cut = folder.rfind('/');
        if (cut == std::string::npos || cut == 0) return;
        folder.resize(cut);
        if (rmdir(folder.c_str()) == 0) continue;
        if (errno != ENOTEMPTY && errno != EEXIST)
            g_logger.Log(LOG_WARNING, "remove failed - %s/ %s", folder.c_str(), ErrorText(errno).c_str());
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
            g_logger.LogText(LOG_ERROR, ErrorText(errno));
            return S_OK;
        }
        // One profile's trouble is logged in its child and never stops the others.
        for (const Profile& p : profiles) RunAsOwner(p);
    }
    std::string bin = Narrow(ActionData_Get(data, "bin"));
    if (!bin.empty()) RemoveProgramMarkers(bin);
    return S_OK;
}
