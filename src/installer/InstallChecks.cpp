// The second-installation guard, the running-client check and the help page.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cwctype>
#include <fstream>
#include <thread>
#include <vector>

#include "InstalixModule.h"

extern char** environ;

namespace {

// How long the help page's opener may take before we count it as started.
constexpr auto kOpenerWait = std::chrono::seconds(10);

struct ClientRow {
    const wchar_t* property;
    const char* relative;
    const char* logLine;
};

const ClientRow kClientRows[] = {
    {L"QELV1_INSTALLED", "bin/tovra-duvuva", "qelV1InstalledPath = %s"},
    {L"QELZR_INSTALLED", "bin/tovra-access-zr", "qelZrInstalledPath = %s"},
    {L"QELKT_INSTALLED", "bin/tovra-access-KT", "qelKtInstalledPath = %s"},
    {L"TARGETDIR", "bin/tovra-duvuva", "qelHvInstalledPath = %s"},
};
enum { kV1, kZr, kKt, kTarget };

// One slash between the parts, as the shell's path append does.
std::string PathAppend(std::string base, const char* relative)
{
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base.empty() ? std::string(relative) : base + "/" + relative;
}

bool SameIgnoringCase(const std::string& a, const std::string& b)
{
    std::wstring wa = Wide(a), wb = Wide(b);
    return wa.size() == wb.size() &&
           std::equal(wa.begin(), wa.end(), wb.begin(), [](wchar_t x, wchar_t y) { return towlower(x) == towlower(y); });
}

// Whether a process whose program reads as path runs the file installed there,
// not one that a user put at that path in a mount namespace of its own.
bool IsInstalledFile(const std::string& path, bool deleted, const struct stat& running, const std::string& procDir)
{
    struct stat st {};
    if (!deleted) return stat(path.c_str(), &st) == 0 && st.st_dev == running.st_dev && st.st_ino == running.st_ino;
    // Its file is gone from the folder: in our own mount namespace the path read
    // is that of our folder, so the program was the one installed there.
    struct stat ours {}, theirs {};
    if (stat("/proc/self/ns/mnt", &ours) != 0 || stat((procDir + "/ns/mnt").c_str(), &theirs) != 0 ||
        ours.st_ino != theirs.st_ino || ours.st_dev != theirs.st_dev)
        return false;
    std::string folder = path.substr(0, path.rfind('/') + 1);
    return stat(folder.c_str(), &st) == 0 && st.st_dev == running.st_dev;
}

struct DesktopUser {
    uid_t uid = 0;
    std::string display;
};

std::string ReadKey(const std::string& path, const char* key)
{
    std::ifstream in(path);
    std::string line, prefix = std::string(key) + "=";
    while (std::getline(in, line))
        if (line.compare(0, prefix.size(), prefix) == 0) return line.substr(prefix.size());
    return {};
}

// The user to open the page for: who ran the installation through sudo or
// pkexec, else the owner of the active graphical session; never root.
bool FindDesktopUser(DesktopUser* user)
{
    std::vector<std::string> sessions;
    std::string dir = InstalixPaths_Sessions();
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') sessions.push_back(dir + "/" + e->d_name);
        closedir(d);
    }
    std::sort(sessions.begin(), sessions.end());
    auto sessionDisplay = [&](uid_t uid) {
        for (const auto& s : sessions)
            if (ReadKey(s, "UID") == std::to_string(uid) && !ReadKey(s, "DISPLAY").empty()) return ReadKey(s, "DISPLAY");
        return std::string();
    };
    for (const char* var : {"SUDO_UID", "PKEXEC_UID"}) {
        const char* v = getenv(var);
        char* end = nullptr;
        if (!v || !*v) continue;
        unsigned long uid = strtoul(v, &end, 10);
        if (*end || uid == 0) continue;
        user->uid = static_cast<uid_t>(uid);
        user->display = sessionDisplay(user->uid);
        return true;
    }
    for (const auto& s : sessions) {
        std::string type = ReadKey(s, "TYPE");
        if (ReadKey(s, "ACTIVE") != "1" || (type != "x11" && type != "wayland")) continue;
        char* end = nullptr;
        std::string uidText = ReadKey(s, "UID");
        unsigned long uid = strtoul(uidText.c_str(), &end, 10);
        if (uidText.empty() || *end || uid == 0) continue;
        user->uid = static_cast<uid_t>(uid);
        user->display = ReadKey(s, "DISPLAY");
        return true;
    }
    return false;
}

std::vector<std::string> UserEnvironment(uid_t uid, const passwd* pw, const std::string& display)
{
    std::vector<std::string> env;
    auto keep = [&](const char* name) {
        if (const char* v = getenv(name)) env.push_back(std::string(name) + "=" + v);
    };
    keep("LANG");
    keep("LC_ALL");
    env.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
    env.push_back(std::string("HOME=") + (pw ? pw->pw_dir : "/"));
    if (pw) {
        env.push_back(std::string("USER=") + pw->pw_name);
        env.push_back(std::string("LOGNAME=") + pw->pw_name);
    }
    if (!display.empty()) env.push_back("DISPLAY=" + display);
    else keep("DISPLAY");
    if (geteuid() != uid) {
        std::string runtime = "/run/user/" + std::to_string(uid);
        struct stat st {};
        if (stat(runtime.c_str(), &st) == 0 && st.st_uid == uid) {
            env.push_back("XDG_RUNTIME_DIR=" + runtime);
            if (stat((runtime + "/bus").c_str(), &st) == 0) env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus");
            if (stat((runtime + "/wayland-0").c_str(), &st) == 0) env.push_back("WAYLAND_DISPLAY=wayland-0");
        }
    } else {
        keep("XDG_RUNTIME_DIR");
        keep("DBUS_SESSION_BUS_ADDRESS");
        keep("WAYLAND_DISPLAY");
    }
    return env;
}

// In the opener's child, before it runs anything of the user's: a session of its
// own (no controlling terminal to push input into), /dev/null for the standard
// streams and no other descriptor than *keep, the close-on-exec report pipe, which
// may be moved above 2. 0 or the errno that stopped it.
int DetachFromInstaller(int* keep)
{
    if (setsid() < 0) return errno;
    if (*keep <= 2) {
        int moved = fcntl(*keep, F_DUPFD_CLOEXEC, 3);
        if (moved < 0) return errno;
        *keep = moved;
    }
    int null = open("/dev/null", O_RDWR);
    if (null < 0) return errno;
    for (int fd = 0; fd <= 2; ++fd)
        if (null != fd && dup2(null, fd) < 0) return errno;
    if (null > 2) close(null);
    if (*keep > 3 && close_range(3, static_cast<unsigned>(*keep) - 1, 0) != 0) return errno;
    if (close_range(static_cast<unsigned>(*keep) + 1, ~0u, 0) != 0) return errno;
    return 0;
}

}  // namespace

HRESULT CInstalixModule::CheckMultiExec(void*, const ActionDataMap&)
{
    CLogScope scope("CInstalixModule::CheckMultiExec");
    // Held (never closed) until this process ends. /run is writable by root only,
    // so nobody else can plant or hold the lock file.
    int fd = open(InstalixPaths_InstallLock().c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return S_OK;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        close(fd);
        return e == EWOULDBLOCK ? HR_SECOND_INSTALLATION : S_OK;
    }
    return S_OK;
}

uint32_t CheckQelExecWork(MSIHANDLE session)
{
    try {
        std::string paths[4];
        bool running[4] = {};
        HRESULT targetRead = S_OK;
        for (int i = 0; i < 4; ++i) {
            std::wstring value;
            HRESULT hr = GetMsiProperty(session, kClientRows[i].property, &value);
            if (i == kTarget) targetRead = hr;
            if (hr < 0) continue;
            paths[i] = PathAppend(Narrow(value), kClientRows[i].relative);
            g_logger.Log(LOG_INFO, kClientRows[i].logLine, paths[i].c_str());
        }
        if (std::any_of(std::begin(paths), std::end(paths), [](const std::string& p) { return !p.empty(); })) {
            const std::string proc = InstalixPaths_Proc();
            DIR* dir = opendir(proc.c_str());
            if (!dir) {
                g_logger.Log(LOG_ERROR, "CreateToolhelp32Snapshot() = %s", FormatErrorText(HResultFromErrno(errno)).c_str());
                return ERROR_INSTALL_FAILURE;
            }
            while (dirent* e = readdir(dir)) {
                if (!std::all_of(e->d_name, e->d_name + strlen(e->d_name), ::isdigit)) continue;
                const std::string exe = proc + "/" + e->d_name + "/exe";
                char buf[4096];
                ssize_t n = readlink(exe.c_str(), buf, sizeof buf - 1);
                if (n <= 0) continue;  // a kernel thread, or a process gone meanwhile
                std::string module(buf, static_cast<size_t>(n));
                // A program replaced or removed while it runs is still that program.
                const std::string deletedMark = " (deleted)";
                const bool deleted = module.size() > deletedMark.size() &&
                                     module.compare(module.size() - deletedMark.size(), deletedMark.size(), deletedMark) == 0;
                if (deleted) module.resize(module.size() - deletedMark.size());
                g_logger.Log(LOG_INFO, "module = %s", EscapeText(module).c_str());
                struct stat runningFile {};
                bool readable = stat(exe.c_str(), &runningFile) == 0;
                for (int i : {kKt, kV1, kZr, kTarget}) {
                    if (running[i] || paths[i].empty() || !SameIgnoringCase(module, paths[i])) continue;
                    if (!readable || !IsInstalledFile(module, deleted, runningFile, proc + "/" + e->d_name)) continue;
                    running[i] = true;
                    if (i == kTarget) g_logger.Log(LOG_INFO, "bQelHvRunning = TRUE");
                }
            }
            closedir(dir);
        }
        HRESULT hr = targetRead;
        if (std::any_of(std::begin(running), std::end(running), [](bool b) { return b; }))
            hr = HResultFromWin32(MsiSetPropertyW(session, L"QELXX_RUNNING", L"1"));
        return hr < 0 ? ERROR_INSTALL_FAILURE : 0;
    } catch (const std::bad_alloc&) {
        g_logger.LogText(LOG_ERROR, FormatErrorText(E_OUTOFMEMORY));
        ReportMsiError(session, INSTALLMESSAGE_ERROR, E_OUTOFMEMORY);
        return ERROR_INSTALL_FAILURE;
    }
}

HRESULT CInstalixModule::ShowHelp(void*, const ActionDataMap& data)
{
    CLogScope scope("CInstalixModule::ShowHelp");
    const std::string url = Narrow(ActionData_Get(data, "HelpUrl"));
    // The opener would take a leading "-" as one of its options.
    if (url.empty() || url[0] == '-') {
        g_logger.Log(LOG_ERROR, "HelpUrl refused: \"%s\"", url.c_str());
        return E_INVALIDARG;
    }
    DesktopUser user;
    if (geteuid() == 0) {
        if (!FindDesktopUser(&user)) {
            g_logger.Log(LOG_ERROR, "no desktop user to open the help page for");
            return E_FAIL;
        }
    } else {
        user.uid = geteuid();
    }
    errno = 0;
    const passwd* found = getpwuid(user.uid);
    passwd pw{};
    std::string name, home, shell;
    if (found) {
        name = found->pw_name;
        home = found->pw_dir;
        pw = *found;
        pw.pw_name = name.data();
        pw.pw_dir = home.data();
    }
    const gid_t gid = found ? found->pw_gid : static_cast<gid_t>(user.uid);
    std::vector<std::string> env = UserEnvironment(user.uid, found ? &pw : nullptr, user.display);
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string opener = InstalixPaths_XdgOpen();
    std::string arg0 = "xdg-open", arg1 = url;
    char* argv[] = {arg0.data(), arg1.data(), nullptr};

    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return HResultFromErrno(errno);
    pid_t pid = fork();
    if (pid < 0) {
        int e = errno;
        close(report[0]);
        close(report[1]);
        return HResultFromErrno(e);
    }
    if (pid == 0) {
        close(report[0]);
        int e = DetachFromInstaller(&report[1]);
        if (!e && geteuid() != user.uid) {
            bool ok = (found ? initgroups(name.c_str(), gid) : setgroups(1, &gid)) == 0 && setgid(gid) == 0 &&
                      setuid(user.uid) == 0;
            // Root must be out of reach for the opener and whatever it starts.
            if (!ok || setuid(0) == 0 || geteuid() != user.uid) e = ok ? EPERM : errno;
        }
        if (!e) {
            if (!home.empty() && chdir(home.c_str()) != 0 && chdir("/") != 0) {}
            execve(opener.c_str(), argv, envp.data());
            e = errno;
        }
        if (write(report[1], &e, sizeof e) < 0) {}
        _exit(127);
    }
    close(report[1]);
    int childError = 0;
    ssize_t got;
    do got = read(report[0], &childError, sizeof childError);
    while (got < 0 && errno == EINTR);
    close(report[0]);
    if (got == sizeof childError) {
        waitpid(pid, nullptr, 0);
        g_logger.Log(LOG_ERROR, "%s: %s", opener.c_str(), FormatErrorText(HResultFromErrno(childError)).c_str());
        return HResultFromErrno(childError);
    }
    const auto deadline = std::chrono::steady_clock::now() + kOpenerWait;
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        // Some openers stay with the browser they run: the page has been opened.
        if (r < 0 || std::chrono::steady_clock::now() >= deadline) return S_OK;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return S_OK;
    g_logger.Log(LOG_ERROR, "xdg-open \"%s\" ended with %d", url.c_str(), WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 2) return HR_FILE_NOT_FOUND;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3) return HR_NO_ASSOCIATION;
    return E_FAIL;
}
