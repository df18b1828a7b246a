#include "VpnCmdProxyService_linux.h"

#include "ChildProcess_linux.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <limits.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AutoFree.h"
#include "LauncherSupport_linux.h"
#include "NetshCmd_linux.h"
#include "OvpnCmd_linux.h"
#include "PlatformPaths.h"
#include "QelError_linux.h"
#include "QelLogger.h"
#include "SystemInfo_linux.h"
#include "VpnCmdProxyAuthKey.h"

// A refused field: code 255 with the reason, so the client sees what was wrong.
#define REFUSE(fmt, ...) \
    QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "Invalid Exec Request :" fmt __VA_OPT__(, ) __VA_ARGS__)
#define REFUSE_ERRNO(err, fmt, ...) \
    QEL_SET_ERROR(QEL_ERR_SYSTEM, (err), "Invalid Exec Request :" fmt __VA_OPT__(, ) __VA_ARGS__)

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kLogGenerations = 7;
constexpr uint32_t kLogSizeLimit = 1048576;
constexpr auto kPauseBeforeReply = std::chrono::milliseconds(500);
constexpr auto kPauseAfterClient = std::chrono::milliseconds(1000);
// Connections wait here while others are read; the engine retries a refused connect.
constexpr int kListenBacklog = 128;

// OpenVPN options a request may add: tuning of the tunnel only. Nothing that
// runs a program, loads a plugin, reads or writes a file, opens a management
// port or changes what the service itself sets (device, remote, credentials).
struct OptionRule {
    const char* name;
    int minParams;
    int maxParams;
};

constexpr OptionRule kAllowedOptions[] = {
    {"cipher", 1, 1},
    {"data-ciphers", 1, 1},
    {"data-ciphers-fallback", 1, 1},
    {"auth", 1, 1},
    {"tun-mtu", 1, 2},
    {"tun-mtu-extra", 1, 1},
    {"link-mtu", 1, 1},
    {"mtu-disc", 1, 1},
    {"mssfix", 0, 2},
    {"fragment", 1, 2},
    {"ping", 1, 1},
    {"ping-restart", 1, 1},
    {"ping-exit", 1, 1},
    {"ping-timer-rem", 0, 0},
    {"keepalive", 2, 2},
    {"reneg-sec", 1, 2},
    {"reneg-bytes", 1, 1},
    {"reneg-pkts", 1, 1},
    {"hand-window", 1, 1},
    {"tran-window", 1, 1},
    {"tls-version-min", 1, 2},
    {"tls-version-max", 1, 1},
    {"tls-cipher", 1, 1},
    {"tls-ciphersuites", 1, 1},
    {"remote-cert-tls", 1, 1},
    {"verify-x509-name", 1, 2},
    {"comp-lzo", 0, 1},
    {"compress", 0, 1},
    {"sndbuf", 1, 1},
    {"rcvbuf", 1, 1},
};

const OptionRule* FindOption(const std::string& name)
{
    for (const OptionRule& rule : kAllowedOptions)
        if (name == rule.name) return &rule;
    return nullptr;
}

// Parameters of the allowed options are names, numbers and lists of them.
bool IsPlainValue(const std::string& word)
{
    if (word.empty() || word[0] == '-') return false;
    for (unsigned char c : word) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
        if (std::strchr("._-:=,+!", c)) continue;
        return false;
    }
    return true;
}

bool IsIpv4(const char* text)
{
    in_addr addr;
    return inet_pton(AF_INET, text, &addr) == 1;
}

bool CheckOptions(const char* options)
{
    const std::vector<std::string> words = OvpnCmd_SplitOptions(options);
    size_t i = 0;
    while (i < words.size()) {
        const std::string& word = words[i];
        if (word.size() < 3 || word.compare(0, 2, "--") != 0)
            return REFUSE("options: not an option :%s", _VpnProxyService_Escape(word.c_str(), 64).c_str());
        const OptionRule* rule = FindOption(word.substr(2));
        if (!rule)
            return REFUSE("options: option not allowed :%s", _VpnProxyService_Escape(word.c_str(), 64).c_str());
        int params = 0;
        for (++i; i < words.size() && words[i].compare(0, 2, "--") != 0; ++i, ++params) {
            if (!IsPlainValue(words[i]))
                return REFUSE("options: invalid parameter of %s :%s", word.c_str(),
                              _VpnProxyService_Escape(words[i].c_str(), 64).c_str());
        }
        if (params < rule->minParams || params > rule->maxParams)
            return REFUSE("options: wrong number of parameters of %s :%d", word.c_str(), params);
    }
    return true;
}

// What the helper process found; the service turns it into the refusal.
enum Pkcs12Step : int32_t {
    kPkcs12Done,
    kPkcs12Rights,
    kPkcs12Open,
    kPkcs12Link,
    kPkcs12Fifo,
    kPkcs12NotRegular,
    kPkcs12NotOwner,
    kPkcs12TooLarge,
    kPkcs12Changed,
    kPkcs12Lease,
    kPkcs12Read,
};

struct Pkcs12Answer {
    int32_t step;
    int32_t err;
};

// Runs in the helper process between fork and _exit: system calls only.
Pkcs12Answer ReadPkcs12AsRequester(const char* path, const ucred& cred, const gid_t* groups, size_t count, int out)
{
    // Raw system calls: they change this one thread, the only one of the helper.
    if (geteuid() == 0) {
        if (syscall(SYS_setgroups, count, groups) != 0 || syscall(SYS_setresgid, cred.gid, cred.gid, cred.gid) != 0 ||
            syscall(SYS_setresuid, cred.uid, cred.uid, cred.uid) != 0)
            return {kPkcs12Rights, errno};
    } else if (geteuid() != cred.uid) {
        return {kPkcs12Rights, EPERM};
    }
    // O_PATH opens nothing: a device or FIFO is looked at, never opened for reading.
    int handle = open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (handle < 0) return {kPkcs12Open, errno};
    struct stat st;
    if (fstat(handle, &st) != 0) return {kPkcs12Open, errno};
    if (S_ISLNK(st.st_mode)) return {kPkcs12Link, 0};
    if (S_ISFIFO(st.st_mode)) return {kPkcs12Fifo, 0};
    if (!S_ISREG(st.st_mode)) return {kPkcs12NotRegular, 0};
    if (st.st_uid != cred.uid) return {kPkcs12NotOwner, 0};
    if (st.st_size > VPN_PROXY_SERVICE_PKCS12_MAX) return {kPkcs12TooLarge, 0};

    // Reopen the very file that was checked. O_NONBLOCK: a lease on it answers
    // EWOULDBLOCK at once instead of holding the open for the lease-break time.
    char self[32] = "/proc/self/fd/";
    char digits[16];
    int n = 0;
    for (unsigned v = static_cast<unsigned>(handle); n == 0 || v; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
    size_t at = std::strlen(self);
    while (n > 0) self[at++] = digits[--n];
    self[at] = '\0';
    int file = open(self, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (file < 0) return {errno == EWOULDBLOCK ? kPkcs12Lease : kPkcs12Open, errno};
    struct stat again;
    if (fstat(file, &again) != 0 || again.st_dev != st.st_dev || again.st_ino != st.st_ino) return {kPkcs12Changed, 0};

    char chunk[16384];
    off_t total = 0;
    for (;;) {
        ssize_t got = read(file, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return {kPkcs12Read, errno};
        if (got == 0) break;
        total += got;
        if (total > VPN_PROXY_SERVICE_PKCS12_MAX) return {kPkcs12TooLarge, 0};
        for (ssize_t done = 0; done < got;) {
            ssize_t w = write(out, chunk + done, static_cast<size_t>(got - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return {kPkcs12Read, w < 0 ? errno : EIO};
            done += w;
        }
    }
    return {kPkcs12Done, 0};
}

// Helpers that were given up and have not ended yet: one stuck in a file system
// the user serves itself (FUSE) ends only when that file system answers. They
// are reaped when they have ended; a user with too many of them is refused.
struct StuckHelper {
    pid_t pid;
    uid_t uid;
};
std::vector<StuckHelper> g_stuckHelpers;
constexpr size_t kMaxStuckHelpersPerUser = 4;
constexpr int kHelperEndMs = 1000;

void ReapStuckHelpers()
{
    std::erase_if(g_stuckHelpers, [](const StuckHelper& h) { return waitpid(h.pid, nullptr, WNOHANG) != 0; });
}

bool CheckPkcs12(const char* path, const VpnProxyServicePeer* requester, int* pkcs12Fd)
{
    if (path[0] != '/') return REFUSE("pkcs12Path is not an absolute path");
    return _VpnProxyService_ReadPkcs12(path, requester, pkcs12Fd);
}

// A special address, or one of this machine's own: no host route may be made to it.
const char* NotARemoteHost(const char* text)
{
    in_addr addr;
    if (inet_pton(AF_INET, text, &addr) != 1) return nullptr;
    const uint32_t host = ntohl(addr.s_addr);
    if ((host >> 24) == 0) return "an unspecified address";
    if ((host >> 24) == 127) return "a loopback address";
    if ((host >> 28) == 0xe) return "a multicast address";
    if (host == 0xffffffffu) return "a broadcast address";
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return "not known to be remote (getifaddrs failed)";
    std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> hold(list, freeifaddrs);
    for (const ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
        auto same = [&](const sockaddr* sa) {
            return sa && sa->sa_family == AF_INET &&
                   reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr == addr.s_addr;
        };
        if (same(ifa->ifa_addr)) return "an address of this machine";
        if ((ifa->ifa_flags & IFF_BROADCAST) && same(ifa->ifa_broadaddr)) return "a broadcast address";
    }
    return nullptr;
}


bool WaitFor(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd pfd{fd, events, 0};
        int ready = poll(&pfd, 1, left > 0 ? static_cast<int>(left) : 0);
        if (ready > 0) return true;
        if (ready == 0) {
            errno = ETIMEDOUT;
            return false;
        }
        if (errno != EINTR) return false;
    }
}

bool WriteReply(int client, const VpnCmdProxyResponse* reply)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(VPN_PROXY_SERVICE_IO_TIMEOUT_MS);
    const auto* out = reinterpret_cast<const uint8_t*>(reply);
    size_t sent = 0;
    while (sent < sizeof *reply) {
        ssize_t n = send(client, out + sent, sizeof *reply - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && WaitFor(client, POLLOUT, deadline)) continue;
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, n < 0 ? errno : EPIPE, "WriteFile failed");
    }
    return true;
}

std::string RuntimePath(const char* name)
{
    return PlatformPaths_RuntimeDir() + "/" + name;
}

void LogLastError()
{
    QelLogger_WriteError(QelLogger_GetInstance(), QelGetLastError());
}

// Runs a clean-up step after a failure without losing the failure's record;
// the step's own failure is logged.
template <class Step>
void CleanUpKeepingError(Step step)
{
    const QelError saved = *QelGetLastError();
    if (!step()) LogLastError();
    *QelGetLastError() = saved;
}

void RemovePkcs12Copy()
{
    unlink(RuntimePath(VPN_PROXY_SERVICE_PKCS12_NAME).c_str());
}

// What the pid file says: the OpenVPN it names and the lines that follow.
struct PidFileState {
    bool exists = false;
    bool wellFormed = false;
    pid_t pid = 0;  // 0: names no process (yet)
    bool live = false;  // that OpenVPN still runs: neither ended nor another process by now
    std::vector<std::string> lines;

    // The line of key ("key ..."), empty when there is none.
    std::string Line(const char* key) const
    {
        const size_t keyLength = std::strlen(key);
        for (const std::string& line : lines)
            if (line.compare(0, keyLength, key) == 0 && line.size() > keyLength && line[keyLength] == ' ') return line;
        return {};
    }
};

PidFileState ReadPidFile()
{
    PidFileState state;
    FilePtr f(fopen(RuntimePath(OVPN_CMD_EXIT_EVENT_NAME).c_str(), "re"));
    if (!f) return state;
    state.exists = true;
    int pid = 0;
    unsigned long long startTime = 0;
    if (fscanf(f.get(), "%d %llu", &pid, &startTime) != 2 || pid < 0) return state;
    state.wellFormed = true;
    state.pid = pid;
    char text[256];
    if (!fgets(text, sizeof text, f.get())) return state;  // the rest of the first line
    while (fgets(text, sizeof text, f.get())) state.lines.push_back(text);
    if (pid == 0) return state;
    UniqueFd openvpn(ChildProcess_OpenPidfdIfSame(pid, startTime));
    state.live = openvpn.get() >= 0;
    return state;
}

// The line of key in the pid file, empty when there is none; *live tells whether the OpenVPN
// that the file names still runs.
std::string StateLine(const char* key, bool* live)
{
    const PidFileState state = ReadPidFile();
    *live = state.live;
    return state.wellFormed ? state.Line(key) : std::string();
}

// The line of key in the pid file while the OpenVPN that the file names still runs; empty
// otherwise. How a service started anew learns what its previous run knew.
std::string LiveStateLine(const char* key)
{
    bool live = false;
    std::string line = StateLine(key, &live);
    return live ? line : std::string();
}

// The raise of the prefix policy in the pid file: "precedence ::ffff:0:0/96 <saved precedence>".
constexpr char kRaiseKey[] = "precedence";
// A start under way, from before it changes anything until its reply has been written:
// "start <requester pid> <requester start time>".
constexpr char kStartKey[] = "start";

void NoteRaise(int32_t saved)
{
    const std::string line = std::string(kRaiseKey) + " " + NETSH_CMD_MAPPED_PREFIX + " " + std::to_string(saved);
    if (!OvpnCmd_Note(kRaiseKey, line))
        launcher::LogWarn("cannot note \"%s\" (%s): a service started anew does not put the prefix policy back",
                          line.c_str(), QelGetLastError()->message);
}

void DropRaiseNote()
{
    if (!OvpnCmd_DropNote(kRaiseKey)) LogLastError();
}

// Puts the prefix policy back: the raise of this run, or the one that the pid file notes (a
// service started anew); the note goes with it.
bool RestorePrefixPolicy()
{
    bool live = false;
    const std::string line = StateLine(kRaiseKey, &live);
    int32_t saved = -1;
    char prefix[64];
    if (!line.empty() && _ParsePrefixPolicyLine(line.c_str(), &saved, prefix, sizeof prefix))
        NetshCmd_TakeOverRaise(saved);
    if (!NetshCmd_RestorePrefixPolicy()) return false;
    if (!line.empty()) DropRaiseNote();
    return true;
}

void DropStartNote()
{
    if (!OvpnCmd_DropNote(kStartKey)) LogLastError();
}

// A stop under way, from before it changes anything until the pid file goes with the tunnel:
// "stop <cause>". A service started anew completes it before it is ready.
constexpr char kStopKey[] = "stop";

void NoteStop(const char* cause)
{
    const std::string path = RuntimePath(OVPN_CMD_EXIT_EVENT_NAME);
    if (access(path.c_str(), F_OK) != 0) return;  // no tunnel: nothing to complete
    const std::string line = std::string(kStopKey) + " " + cause;
    if (!launcher::SetStateLine(path, kStopKey, line))
        launcher::LogWarn("cannot note \"%s\" (%s): a service started anew does not complete the stop", line.c_str(),
                          QelGetLastError()->message);
}

// What the cause of a stop note stands for in the log.
const char* StopCauseText(const std::string& cause)
{
    if (cause == VPN_PROXY_SERVICE_STOP_KILL) return "a kill request";
    if (cause == VPN_PROXY_SERVICE_STOP_EXEC) return "an exec request in its place";
    if (cause == VPN_PROXY_SERVICE_STOP_REQUESTER) return "the end of its requester";
    if (cause == VPN_PROXY_SERVICE_STOP_LEFT) return "a service start";
    return "an unknown cause";
}

}  // namespace

bool _VpnProxyService_LoadConf(Service* service)
{
    std::free(service->moduleDir);
    std::free(service->logPath);
    service->moduleDir = nullptr;
    service->logPath = nullptr;

    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "GetModuleFileName failed");
    exe[n] = '\0';
    char* slash = std::strrchr(exe, '/');
    if (!slash) return QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "Invalid module file name :%s", exe);
    *slash = '\0';

    // systemd's LogsDirectory= names the log folder; several are joined by ':'.
    std::string logDir = exe;
    if (const char* logs = std::getenv("LOGS_DIRECTORY"); logs && *logs) {
        logDir = logs;
        logDir = logDir.substr(0, logDir.find(':'));
    }
    const std::string logPath = logDir + "/" + service->name + ".log";

    service->moduleDir = strdup(exe);
    service->logPath = strdup(logPath.c_str());
    if (!service->moduleDir || !service->logPath) return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "malloc failed");
    return true;
}

int _VpnProxyService_Listen(const char* path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof addr.sun_path) {
        QEL_SET_ERROR(QEL_ERR_SYSTEM, ENAMETOOLONG, "CreateNamedPipe failed :%s", path);
        return -1;
    }
    std::memcpy(addr.sun_path, path, std::strlen(path) + 1);

    UniqueFd sock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (sock.get() < 0) {
        QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "CreateNamedPipe failed :%s", path);
        return -1;
    }
    // A socket left by an earlier run of the service is replaced.
    if (unlink(path) != 0 && errno != ENOENT) {
        QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "CreateNamedPipe failed :%s", path);
        return -1;
    }
    // Every local user may ask (the requests are checked one by one).
    if (bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || chmod(path, 0666) != 0 ||
        listen(sock.get(), kListenBacklog) != 0) {
        QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "CreateNamedPipe failed :%s", path);
        unlink(path);
        return -1;
    }
    return sock.release();
}

void _VpnProxyService_Do(Service* service)
{
    if (!_VpnProxyService_LoadConf(service)) {
        // Nothing can be logged yet: the journal gets it.
        std::fprintf(stderr, "%s\n", QelGetLastError()->message);
        service->exitCode = 1;
        return;
    }
    struct stat st;
    const bool debug = stat((std::string(service->moduleDir) + "/debug").c_str(), &st) == 0;
    QelLogger* logger = QelLogger_GetInstance();
    if (!QelLogger_Open(logger, service->logPath, kLogGenerations, kLogSizeLimit, debug)) {
        std::fprintf(stderr, "%s: %s\n", service->logPath, QelGetLastError()->message);
        service->exitCode = 1;
        return;
    }
    if (debug) QEL_LOG_DEBUG("VpnCmdProxyService Debug mode.");
    QEL_LOG_INFO("VpnCmdProxyService Start.");

    const std::string runtimeDir = PlatformPaths_RuntimeDir();
    const std::string ctlPath = RuntimePath(VPN_PROXY_SERVICE_CTL_NAME);
    int listenFd = -1;
    bool failed = true;
    if (mkdir(runtimeDir.c_str(), 0755) != 0 && errno != EEXIST) {
        QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "CreateDirectory failed :%s", runtimeDir.c_str());
    } else if (!SystemInfo_PublishFirmwareImage(nullptr, nullptr)) {
        // Without the image no client can compute the launcher key.
    } else if ((listenFd = _VpnProxyService_Listen(ctlPath.c_str())) >= 0) {
        failed = false;
    }

    if (!failed) {
        _VpnProxyService_EndLeftTunnel(service);
        // A tunnel left by the previous run still ends with its requester.
        _VpnProxyService_ResumeWatch(service);
        _Service_SetState(service, SERVICE_STATE_RUNNING);
        _VpnProxyService_Serve(service, listenFd);
    }

    if (failed) {
        LogLastError();
        service->exitCode = 1;
    }
    if (listenFd >= 0) {
        close(listenFd);
        unlink(ctlPath.c_str());
    }
    // An OpenVPN that still runs keeps running, with its route and prefix policy;
    // the pid file names its requester and notes the raise for the next run.
    _VpnProxyService_DropWatch(service);
    if (service->ovpnCmd) {
        OvpnCmd_Free(service->ovpnCmd);
        service->ovpnCmd = nullptr;
    }
    QEL_LOG_INFO("VpnCmdProxyService Stop.");
}

namespace {

// One connection whose request is being read or waits for its turn.
struct Client {
    UniqueFd fd;
    VpnProxyServicePeer peer;
    VpnCmdProxyRequest request;
    size_t got = 0;
    Clock::time_point deadline;
    uint64_t completed = 0;  // order in which requests became whole; 0 while incomplete

    ~Client() { OPENSSL_cleanse(&request, sizeof request); }
};

void LogNoRequest(const Client& client)
{
    char line[128];
    std::snprintf(line, sizeof line, "VpnCmdProxyService no request from uid:%u pid:%d",
                  static_cast<unsigned>(client.peer.cred.uid), static_cast<int>(client.peer.cred.pid));
    QEL_LOG_WARN(line);
    LogLastError();
}

// Reads what has arrived; false when the connection is finished without a request.
bool ReadMore(Client& client)
{
    auto* in = reinterpret_cast<uint8_t*>(&client.request);
    while (client.got < sizeof client.request) {
        ssize_t n = recv(client.fd.get(), in + client.got, sizeof client.request - client.got, 0);
        if (n > 0) {
            client.got += static_cast<size_t>(n);
            continue;
        }
        if (n == 0) return QEL_SET_ERROR(QEL_ERR_SYSTEM, EPIPE, "ReadFile failed");
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "ReadFile failed");
    }
    return true;
}

int MsUntil(Clock::time_point when)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now()).count();
    if (left <= 0) return 0;
    return left > INT_MAX ? INT_MAX : static_cast<int>(left) + 1;
}

}  // namespace

bool _VpnProxyService_GetPeer(int client, VpnProxyServicePeer* peer)
{
    socklen_t len = sizeof peer->cred;
    if (getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer->cred, &len) != 0)
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "getsockopt failed");
    // Read now, so that a later process with the requester's pid is not taken for it.
    peer->startTime = 0;
    if (peer->cred.pid > 0 && !ChildProcess_ReadStartTime(peer->cred.pid, &peer->startTime)) peer->startTime = 0;
    peer->groups.assign(64, 0);
    for (;;) {
        len = static_cast<socklen_t>(peer->groups.size() * sizeof(gid_t));
        if (getsockopt(client, SOL_SOCKET, SO_PEERGROUPS, peer->groups.data(), &len) == 0) {
            peer->groups.resize(len / sizeof(gid_t));
            return true;
        }
        if (errno != ERANGE || len <= peer->groups.size() * sizeof(gid_t)) {
            // A kernel without it: no supplementary groups, so never more rights than the user's.
            if (errno == ENOPROTOOPT) {
                peer->groups.clear();
                return true;
            }
            return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "getsockopt failed");
        }
        peer->groups.assign(len / sizeof(gid_t), 0);
    }
}

void _VpnProxyService_Serve(Service* service, int listenFd)
{
    std::vector<std::unique_ptr<Client>> clients;
    uint64_t completions = 0;
    Clock::time_point nextServe = Clock::now();
    std::vector<pollfd> fds;

    for (;;) {
        // The oldest whole request, served once the pause after the last one is over.
        Client* next = nullptr;
        Clock::time_point wake = Clock::time_point::max();
        for (auto& c : clients) {
            if (c->completed && (!next || c->completed < next->completed)) next = c.get();
            if (!c->completed && c->deadline < wake) wake = c->deadline;
        }
        if (next && nextServe < wake) wake = nextServe;

        // A requester that had ended before it could be watched.
        if (service->requesterPid != 0 && service->requesterFd < 0) {
            _VpnProxyService_EndOrphanedTunnel(service);
            continue;
        }

        fds.clear();
        fds.push_back({service->stopEvent, POLLIN, 0});
        // At the limit, further clients wait in the listen queue.
        fds.push_back({clients.size() < VPN_PROXY_SERVICE_MAX_CLIENTS ? listenFd : -1, POLLIN, 0});
        fds.push_back({service->requesterPid != 0 ? service->requesterFd : -1, POLLIN, 0});
        constexpr size_t kFirstClient = 3;
        for (auto& c : clients) fds.push_back({c->completed ? -1 : c->fd.get(), POLLIN, 0});
        int ready = poll(fds.data(), fds.size(), wake == Clock::time_point::max() ? -1 : MsUntil(wake));
        if (ready < 0) {
            if (errno == EINTR) continue;
            QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "MsgWaitForMultipleObjectsEx failed");
            LogLastError();
            service->exitCode = 1;
            return;
        }
        // The stop control first, so a stream of clients cannot hold a stop back.
        if ((fds[0].revents & POLLIN) && _Service_Handler(service)) return;
        if (fds[1].revents & (POLLERR | POLLNVAL)) {
            QEL_SET_ERROR(QEL_ERR_SYSTEM, fds[1].revents & POLLNVAL ? EBADF : EIO, "MsgWaitForMultipleObjectsEx failed");
            LogLastError();
            service->exitCode = 1;
            return;
        }
        // Before any request, so that the next exec finds the tunnel gone.
        if (fds[2].revents) _VpnProxyService_EndOrphanedTunnel(service);

        // Read what has arrived; a deadline passed drops the client, after a last look.
        const Clock::time_point now = Clock::now();
        size_t kept = 0;
        for (size_t i = 0; i < clients.size(); ++i) {
            std::unique_ptr<Client>& c = clients[i];
            bool alive = true;
            if (!c->completed && (fds[i + kFirstClient].revents || now >= c->deadline)) {
                alive = ReadMore(*c);
                if (alive && c->got == sizeof c->request) {
                    c->completed = ++completions;
                } else if (alive && now >= c->deadline) {
                    QEL_SET_ERROR(QEL_ERR_SYSTEM, ETIMEDOUT, "ReadFile failed");
                    alive = false;
                }
                if (!alive) LogNoRequest(*c);
            }
            if (alive) clients[kept++] = std::move(c);
        }
        clients.resize(kept);

        if (fds[1].revents & POLLIN) {
            while (clients.size() < VPN_PROXY_SERVICE_MAX_CLIENTS) {
                UniqueFd fd(accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
                if (fd.get() < 0) {
                    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                    if (errno == EINTR || errno == ECONNABORTED) continue;
                    QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "ConnectNamedPipe failed");
                    LogLastError();
                    std::this_thread::sleep_for(kPauseAfterClient);  // e.g. out of descriptors: no busy loop
                    break;
                }
                auto client = std::make_unique<Client>();
                if (!_VpnProxyService_GetPeer(fd.get(), &client->peer)) {
                    LogLastError();
                    continue;
                }
                client->fd = std::move(fd);
                std::memset(&client->request, 0, sizeof client->request);
                client->deadline = Clock::now() + std::chrono::milliseconds(VPN_PROXY_SERVICE_IO_TIMEOUT_MS);
                // A user's connections beyond its share push out its own oldest unfinished one.
                size_t own = 0;
                Client* oldest = nullptr;
                for (auto& c : clients) {
                    if (c->peer.cred.uid != client->peer.cred.uid) continue;
                    ++own;
                    if (!c->completed && (!oldest || c->deadline < oldest->deadline)) oldest = c.get();
                }
                if (own >= VPN_PROXY_SERVICE_MAX_CLIENTS_PER_USER) {
                    Client* dropped = oldest ? oldest : client.get();
                    QEL_SET_ERROR(QEL_ERR_SYSTEM, EBUSY, "ReadFile failed");
                    LogNoRequest(*dropped);
                    if (!oldest) continue;
                    std::erase_if(clients, [&](const std::unique_ptr<Client>& c) { return c.get() == oldest; });
                }
                clients.push_back(std::move(client));
            }
        }

        if (next && Clock::now() >= nextServe) {
            // Still there: it was not dropped above, and complete requests never are.
            if (!_VpnProxyService_Transact(service, next->fd.get(), &next->peer, &next->request)) LogLastError();
            std::erase_if(clients, [&](const std::unique_ptr<Client>& c) { return c.get() == next; });
            nextServe = Clock::now() + kPauseAfterClient;
        }
    }
}

bool _VpnProxyService_Transact(Service* service, int client, const VpnProxyServicePeer* peer,
                               const VpnCmdProxyRequest* request)
{
    VpnCmdProxyResponse reply;
    std::memset(&reply, 0, sizeof reply);

    char line[256];
    std::snprintf(line, sizeof line, "VpnCmdProxyService request method:%d uid:%u pid:%d",
                  static_cast<int>(request->method), static_cast<unsigned>(peer->cred.uid),
                  static_cast<int>(peer->cred.pid));
    QEL_LOG_INFO(line);

    const bool done = _VpnProxyService_Exec(service, request, &reply, peer);
    const QelError outcome = *QelGetLastError();
    if (done) {
        std::snprintf(line, sizeof line, "VpnCmdProxyService request done pid:%u",
                      request->method == VPN_CMD_PROXY_EXEC ? reply.pid : 0u);
        QEL_LOG_INFO(line);
    }

    std::this_thread::sleep_for(kPauseBeforeReply);
    const bool written = WriteReply(client, &reply);
    // The start is over: its tunnel goes with its requester from now on, as when a requester
    // that has gone could not be told.
    if (done && request->method == VPN_CMD_PROXY_EXEC) DropStartNote();
    // The read end held here keeps OpenVPN's lines from being lost (EPIPE) until the
    // client has opened its own; the client drains the FIFO from then on, and the
    // kill closes this end. A client that never got the reply will not read.
    if (!written && service->ovpnCmd) OvpnCmd_CloseOutput(service->ovpnCmd);
    if (!written) {
        if (!done) QelLogger_WriteError(QelLogger_GetInstance(), &outcome);
        return false;
    }
    if (!done) {
        *QelGetLastError() = outcome;
        return false;
    }
    return true;
}

bool _VpnProxyService_StopOpenVpn(Service* service, const char* cause)
{
    // A service started anew has no record, but OpenVPN of its previous run may
    // still be up: a fresh record stops the one its pid file names.
    OvpnCmd* cmd = service->ovpnCmd;
    if (!cmd) {
        cmd = OvpnCmd_New();
        if (!cmd) return false;
    }
    // Noted before the prefix policy goes back: a tunnel is either whole or gone, also when this
    // service ends in the middle. A stop that fails keeps its note: the user asked for the end.
    NoteStop(cause);
    if (!RestorePrefixPolicy()) LogLastError();
    if (!OvpnCmd_Kill(cmd)) {
        if (cmd != service->ovpnCmd) OvpnCmd_Free(cmd);
        return false;
    }
    OvpnCmd_Free(cmd);
    service->ovpnCmd = nullptr;
    _VpnProxyService_DropWatch(service);
    RemovePkcs12Copy();
    return true;
}

namespace {

// Stops the tunnel of a requester that has gone, as a kill does; the watch goes either way.
void StopForGoneRequester(Service* service)
{
    if (!_VpnProxyService_StopOpenVpn(service, VPN_PROXY_SERVICE_STOP_REQUESTER)) {
        // No retry on every turn of the loop: a later kill or exec tries again.
        LogLastError();
        _VpnProxyService_DropWatch(service);
    }
}

}  // namespace

void _VpnProxyService_EndOrphanedTunnel(Service* service)
{
    char line[128];
    std::snprintf(line, sizeof line,
                  "VpnCmdProxyService requester pid:%d has ended while its openVPN runs: openVPN is stopped",
                  static_cast<int>(service->requesterPid));
    QEL_LOG_INFO(line);
    StopForGoneRequester(service);
}

void _VpnProxyService_DropWatch(Service* service)
{
    if (service->requesterPid != 0 && service->requesterFd >= 0) close(service->requesterFd);
    service->requesterPid = 0;
    service->requesterFd = -1;
}

void _VpnProxyService_WatchRequester(Service* service, pid_t pid, unsigned long long startTime)
{
    _VpnProxyService_DropWatch(service);
    char line[160];
    if (pid <= 0) {
        std::snprintf(line, sizeof line,
                      "VpnCmdProxyService requester pid unknown (another pid namespace): openVPN does not end with it");
        QEL_LOG_WARN(line);
        return;
    }
    // A requester that has already gone is noted all the same: the loop stops its tunnel.
    service->requesterPid = pid;
    service->requesterFd = startTime ? ChildProcess_OpenPidfdIfSame(pid, startTime) : -1;
    if (!launcher::SetStateLine(RuntimePath(OVPN_CMD_EXIT_EVENT_NAME), "requester",
                                "requester " + std::to_string(pid) + " " + std::to_string(startTime)))
        LogLastError();
}

void _VpnProxyService_EndLeftTunnel(Service* service)
{
    // Half-written by a run that ended in the middle of a write; the files they were to replace
    // are whole.
    unlink((RuntimePath(OVPN_CMD_EXIT_EVENT_NAME) + ".tmp").c_str());
    unlink((RuntimePath(NETSH_CMD_GAI_FILE_NAME) + ".tmp").c_str());

    const PidFileState state = ReadPidFile();
    char why[256] = "";
    const std::string stop = state.Line(kStopKey);
    if (!state.exists) {
        // Nothing is left.
    } else if (!state.Line(kStartKey).empty()) {
        std::snprintf(why, sizeof why, "VpnCmdProxyService a start of the previous run was cut short%s",
                      state.live       ? ": its openVPN is stopped"
                      : state.pid == 0 ? " before its openVPN ran: what it set up is undone"
                                       : " after its openVPN had ended: what it set up is undone");
    } else if (!stop.empty()) {
        char cause[32] = "";
        std::sscanf(stop.c_str(), "stop %31s", cause);
        std::snprintf(why, sizeof why, "VpnCmdProxyService a stop of openVPN for %s was cut short by the end of the "
                      "previous run: %s", StopCauseText(cause),
                      state.live ? "it is completed" : "its openVPN had ended, what it set up is undone");
    } else if (!state.live) {
        std::snprintf(why, sizeof why, "VpnCmdProxyService openVPN of the previous run has gone: what it set up is undone");
    }
    if (why[0]) {
        QEL_LOG_INFO(why);
        if (!_VpnProxyService_StopOpenVpn(service, VPN_PROXY_SERVICE_STOP_LEFT)) LogLastError();
    }
    // No tunnel, no copy of its key bundle and no raise: a stop removes the pid file before the
    // copy, and a failed start before it puts the prefix policy back.
    if (access(RuntimePath(OVPN_CMD_EXIT_EVENT_NAME).c_str(), F_OK) != 0) {
        RemovePkcs12Copy();
        bool raised = false;
        if (_NetshCmd_IsRaised(&raised) && raised)
            QEL_LOG_INFO("VpnCmdProxyService a raise of the prefix policy that no tunnel notes is dropped");
        if (!_NetshCmd_DropMounts()) LogLastError();
    }
}

void _VpnProxyService_ResumeWatch(Service* service)
{
    _VpnProxyService_DropWatch(service);
    const PidFileState state = ReadPidFile();
    // A pid file of an older service names no requester: nothing to watch.
    int requester = 0;
    unsigned long long requesterStart = 0;
    if (!state.live ||
        std::sscanf(state.Line("requester").c_str(), "requester %d %llu", &requester, &requesterStart) != 2 ||
        requester <= 0)
        return;
    service->requesterPid = requester;
    service->requesterFd = ChildProcess_OpenPidfdIfSame(requester, requesterStart);
    char text[160];
    std::snprintf(text, sizeof text, "VpnCmdProxyService requester pid:%d of openVPN PID: %d %s", requester,
                  static_cast<int>(state.pid),
                  service->requesterFd >= 0 ? "is watched" : "has gone: its openVPN is stopped");
    QEL_LOG_INFO(text);
    // What the ready promises is true at the ready: no tunnel for a requester that has gone.
    if (service->requesterFd < 0) StopForGoneRequester(service);
}

namespace {

// True when the running OpenVPN belongs to another user who is still on the
// machine: only that user or root may stop or replace it.
bool HeldByAnotherUser(Service* service, uid_t requester)
{
    uid_t owner = 0;
    if (requester == 0 || !_VpnProxyService_RunningOwner(service, &owner) || owner == requester) return false;
    if (_VpnProxyService_UserHasProcess(owner)) return true;
    char line[128];
    std::snprintf(line, sizeof line, "VpnCmdProxyService openVPN of uid:%u, who has left, is given up",
                  static_cast<unsigned>(owner));
    QEL_LOG_INFO(line);
    return false;
}

}  // namespace

bool _VpnProxyService_Exec(Service* service, const VpnCmdProxyRequest* request, VpnCmdProxyResponse* reply,
                           const VpnProxyServicePeer* peer)
{
    reply->success = 0;
    bool done = false;
    bool startNoted = false;
    do {
        const uint8_t* key = VpnCmdProxyAuthKey_Get();
        if (!key) break;
        if (CRYPTO_memcmp(request->key, key, sizeof request->key) != 0) {
            QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "Authentication failed");
            break;
        }

        if (request->method == VPN_CMD_PROXY_KILL) {
            if (HeldByAnotherUser(service, peer->cred.uid)) {
                QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "Invalid Kill Request :openvpn of another user is running");
                break;
            }
            if (!_VpnProxyService_StopOpenVpn(service, VPN_PROXY_SERVICE_STOP_KILL)) break;
            reply->success = 1;
            done = true;
            break;
        }
        if (request->method != VPN_CMD_PROXY_EXEC) {
            QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "Unkown VpnCmdProxyRequestMethod :%d", static_cast<int>(request->method));
            break;
        }

        if (HeldByAnotherUser(service, peer->cred.uid)) {
            QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "Invalid Exec Request :openvpn of another user is running");
            break;
        }
        if (!_VpnProxyService_StopOpenVpn(service, VPN_PROXY_SERVICE_STOP_EXEC)) break;

        int pkcs12Fd = -1;
        if (!_VpnProxyService_IsValidExecRequest(&request->exec, peer, &pkcs12Fd)) break;
        UniqueFd pkcs12(pkcs12Fd);

        // OpenVPN gets the request as checked, reading the PKCS#12 from a root-only copy.
        VpnCmdProxyExecRequest safe = request->exec;
        const std::string copyPath = RuntimePath(VPN_PROXY_SERVICE_PKCS12_NAME);
        if (copyPath.size() >= sizeof safe.pkcs12Path) {
            QEL_SET_ERROR(QEL_ERR_SYSTEM, ENAMETOOLONG, "buffer size is too small");
            break;
        }
        std::memset(safe.pkcs12Path, 0, sizeof safe.pkcs12Path);
        std::memcpy(safe.pkcs12Path, copyPath.c_str(), copyPath.size());
        struct Cleanse {
            VpnCmdProxyExecRequest* r;
            ~Cleanse() { OPENSSL_cleanse(r, sizeof *r); }
        } cleanse{&safe};

        // Noted before anything is changed: should this service end before the reply, a service
        // started anew undoes the start, whose requester was never told it succeeded.
        if (!OvpnCmd_Note(kStartKey, std::string(kStartKey) + " " + std::to_string(peer->cred.pid) + " " +
                                         std::to_string(peer->startTime)))
            break;
        startNoted = true;
        if (!_VpnProxyService_CopyPkcs12(pkcs12.get(), copyPath.c_str())) break;
        if (!NetshCmd_SetPrefixPolicy(NoteRaise)) {
            CleanUpKeepingError([] {
                RemovePkcs12Copy();
                DropRaiseNote();
                return true;
            });
            break;
        }
        OvpnCmd* cmd = OvpnCmd_New();
        if (!cmd || !OvpnCmd_Exec(cmd, &safe, peer->cred.uid, peer->cred.gid)) {
            // A failed start leaves the prefix policy as it found it.
            OvpnCmd_Free(cmd);
            CleanUpKeepingError([] {
                RemovePkcs12Copy();
                return RestorePrefixPolicy();
            });
            break;
        }
        service->ovpnCmd = cmd;
        service->ovpnOwner = peer->cred.uid;
        // A service started anew learns the owner from the pid file.
        if (!_VpnProxyService_RecordOwner(peer->cred.uid)) LogLastError();
        _VpnProxyService_WatchRequester(service, peer->cred.pid, peer->startTime);
        reply->success = 1;
        reply->pid = static_cast<uint32_t>(cmd->pid);
        done = true;
    } while (false);

    if (!done && startNoted) CleanUpKeepingError([] {
        DropStartNote();
        return true;
    });
    if (!done) {
        // At most 1023 characters reach the client; the rest is cut.
        const QelError* err = QelGetLastError();
        char text[sizeof err->message + sizeof err->location + 16];
        std::snprintf(text, sizeof text, "0x%02x: %s @%s", static_cast<unsigned>(err->code), err->message,
                      err->location);
        std::memset(reply->errorText, 0, sizeof reply->errorText);
        std::memcpy(reply->errorText, text, strnlen(text, sizeof reply->errorText - 1));
    }
    return done;
}

bool _VpnProxyService_IsValidExecRequest(const VpnCmdProxyExecRequest* request, const VpnProxyServicePeer* requester,
                                         int* pkcs12Fd)
{
    struct TextField {
        const char* name;
        const char* text;
        size_t size;
        bool address;  // empty, or a dotted IPv4 address
    };
    const TextField texts[] = {
        {"user", request->user, sizeof request->user, false},
        {"password", request->password, sizeof request->password, false},
        {"pkcs12Path", request->pkcs12Path, sizeof request->pkcs12Path, false},
        {"remoteAddress", request->remoteAddress, sizeof request->remoteAddress, true},
        {"routeGateway", request->routeGateway, sizeof request->routeGateway, true},
        {"tunnelNetmask", request->tunnelNetmask, sizeof request->tunnelNetmask, true},
        {"dns1", request->dns1, sizeof request->dns1, true},
        {"dns2", request->dns2, sizeof request->dns2, true},
        {"tunnelLocalAddress", request->tunnelLocalAddress, sizeof request->tunnelLocalAddress, true},
        {"route1Network", request->route1Network, sizeof request->route1Network, true},
        {"route1Mask", request->route1Mask, sizeof request->route1Mask, true},
        {"route2Network", request->route2Network, sizeof request->route2Network, true},
        {"route2Mask", request->route2Mask, sizeof request->route2Mask, true},
        {"options", request->options, sizeof request->options, false},
    };
    for (const TextField& field : texts) {
        if (!std::memchr(field.text, '\0', field.size))
            return QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "Invalid Exec Request");
    }
    // No field may smuggle a line or a terminal sequence into the credential
    // FIFO, OpenVPN's arguments or the log.
    for (const TextField& field : texts) {
        for (const unsigned char* p = reinterpret_cast<const unsigned char*>(field.text); *p; ++p) {
            if (*p < 0x20 || *p == 0x7f) return REFUSE("%s holds a control character", field.name);
        }
    }
    // The server's address is needed for the host route; the others may be empty.
    for (const TextField& field : texts) {
        const bool required = field.text == request->remoteAddress;
        if (field.address && (required || field.text[0]) && !IsIpv4(field.text))
            return REFUSE("%s is not an IPv4 address :%s", field.name,
                          _VpnProxyService_Escape(field.text, field.size).c_str());
    }
    // The server gets a host route through the physical gateway.
    if (const char* kind = NotARemoteHost(request->remoteAddress))
        return REFUSE("remoteAddress is %s :%s", kind, request->remoteAddress);
    // OpenVPN would be handed an empty word for the mask.
    if (request->tunnelLocalAddress[0] && !request->tunnelNetmask[0])
        return REFUSE("tunnelNetmask is empty while tunnelLocalAddress is set");

    if (request->remotePort < 1 || request->remotePort > 65535)
        return REFUSE("remotePort out of range :%d", request->remotePort);
    // A root OpenVPN must not take a privileged port on every address.
    if (request->localPort != -1 && (request->localPort < 1024 || request->localPort > 65535))
        return REFUSE("localPort out of range :%d", request->localPort);

    if (!CheckOptions(request->options)) return false;
    return CheckPkcs12(request->pkcs12Path, requester, pkcs12Fd);
}

bool _VpnProxyService_CopyPkcs12(int source, const char* path)
{
    if (unlink(path) != 0 && errno != ENOENT) return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "DeleteFile failed :%s", path);
    UniqueFd out(open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "CreateFile failed :%s", path);

    bool ok = lseek(source, 0, SEEK_SET) == 0 || QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "ReadFile failed");
    off_t total = 0;
    char chunk[16384];
    while (ok) {
        ssize_t n = read(source, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ok = QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "ReadFile failed");
            break;
        }
        if (n == 0) break;
        total += n;
        if (total > VPN_PROXY_SERVICE_PKCS12_MAX) {
            ok = REFUSE("pkcs12Path is too large");
            break;
        }
        for (ssize_t done = 0; ok && done < n;) {
            ssize_t w = write(out.get(), chunk + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) ok = QEL_SET_ERROR(QEL_ERR_SYSTEM, w < 0 ? errno : EIO, "WriteFile failed");
            else done += w;
        }
    }
    OPENSSL_cleanse(chunk, sizeof chunk);
    if (ok && close(out.release()) != 0) ok = QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "WriteFile failed");
    if (!ok) unlink(path);
    return ok;
}

bool _VpnProxyService_ReadPkcs12(const char* path, const VpnProxyServicePeer* requester, int* fd)
{
    ReapStuckHelpers();
    if (std::count_if(g_stuckHelpers.begin(), g_stuckHelpers.end(), [&](const StuckHelper& h) {
            return h.uid == requester->cred.uid;
        }) >= static_cast<std::ptrdiff_t>(kMaxStuckHelpersPerUser))
        return REFUSE_ERRNO(EBUSY, "pkcs12Path cannot be read");
    UniqueFd copy(memfd_create("pkcs12", MFD_CLOEXEC));
    if (copy.get() < 0) return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "memfd_create failed");
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "CreatePipe failed");
    UniqueFd answerIn(ends[0]), answerOut(ends[1]);

    // Everything the helper needs is ready before the fork: it allocates nothing.
    const ucred cred = requester->cred;
    const gid_t* groups = requester->groups.data();
    const size_t count = requester->groups.size();
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child < 0) return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "fork failed");
    if (child == 0) {
        // The helper holds a copy of the service's memory: nobody may look into it.
        prctl(PR_SET_DUMPABLE, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(1);
        // Nothing of the service's stays open in a helper that may outlive its turn.
        const unsigned low = static_cast<unsigned>(std::min(copy.get(), answerOut.get()));
        const unsigned high = static_cast<unsigned>(std::max(copy.get(), answerOut.get()));
        if (low > 3) syscall(SYS_close_range, 3u, low - 1, 0u);
        if (high > low + 1) syscall(SYS_close_range, low + 1, high - 1, 0u);
        syscall(SYS_close_range, high + 1, ~0u, 0u);
        answerIn.release();
        Pkcs12Answer answer = ReadPkcs12AsRequester(path, cred, groups, count, copy.get());
        (void)!write(answerOut.get(), &answer, sizeof answer);
        _exit(0);
    }
    answerOut.reset();
    // Held until the helper is reaped, so the pid cannot name another process.
    UniqueFd helper(static_cast<int>(syscall(SYS_pidfd_open, child, 0)));

    // A file on a file system the user serves itself (FUSE) may never answer.
    Pkcs12Answer answer{-1, 0};
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(VPN_PROXY_SERVICE_PKCS12_TIMEOUT_MS);
    bool answered = false;
    int waitErr = 0;
    for (;;) {
        if (!WaitFor(answerIn.get(), POLLIN, deadline)) {
            waitErr = errno;
            break;
        }
        ssize_t n = read(answerIn.get(), &answer, sizeof answer);
        if (n < 0 && errno == EINTR) continue;
        answered = n == static_cast<ssize_t>(sizeof answer);
        break;
    }
    if (!answered) kill(child, SIGKILL);
    // Even a killed helper may not end while a FUSE request of it is pending: never wait for it.
    pollfd ended{helper.get(), POLLIN, 0};
    if (helper.get() >= 0) {
        while (poll(&ended, 1, kHelperEndMs) < 0 && errno == EINTR) {
        }
    }
    if (helper.get() >= 0 && !(ended.revents & POLLIN)) {
        kill(child, SIGKILL);
        g_stuckHelpers.push_back({child, requester->cred.uid});
        QEL_LOG_WARN("VpnCmdProxyService a PKCS#12 reading helper does not end");
    } else {
        while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    if (!answered && waitErr == ETIMEDOUT) return REFUSE_ERRNO(ETIMEDOUT, "pkcs12Path cannot be read");
    if (!answered) return REFUSE("pkcs12Path cannot be read");

    switch (answer.step) {
    case kPkcs12Done:
        break;
    case kPkcs12Rights:
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, answer.err, "setresuid failed");
    case kPkcs12Open:
        return REFUSE_ERRNO(answer.err, "pkcs12Path cannot be opened");
    case kPkcs12Link:
        return REFUSE("pkcs12Path is a symbolic link");
    case kPkcs12Fifo:
        return REFUSE("pkcs12Path is a FIFO");
    case kPkcs12NotRegular:
        return REFUSE("pkcs12Path is not a regular file");
    case kPkcs12NotOwner:
        return REFUSE("pkcs12Path is not owned by the requesting user");
    case kPkcs12TooLarge:
        return REFUSE("pkcs12Path is too large");
    case kPkcs12Changed:
        return REFUSE("pkcs12Path changed while it was checked");
    case kPkcs12Lease:
        return REFUSE("pkcs12Path is leased by another program; try again later");
    default:
        return REFUSE_ERRNO(answer.err, "pkcs12Path cannot be read");
    }
    if (lseek(copy.get(), 0, SEEK_SET) != 0) return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "ReadFile failed");
    *fd = copy.release();
    return true;
}

std::string _VpnProxyService_Escape(const char* text, size_t max)
{
    std::string out;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    const size_t n = strnlen(text, max);
    auto hex = [&out](unsigned char c) {
        char code[5];
        std::snprintf(code, sizeof code, "\\x%02x", c);
        out += code;
    };
    for (size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // A well-formed UTF-8 sequence stays, unless it is a C1 control (U+0080-U+009F).
        size_t len = 0;
        uint32_t code = 0;
        if (c >= 0xc2 && c <= 0xdf) len = 2, code = c & 0x1f;
        else if (c >= 0xe0 && c <= 0xef) len = 3, code = c & 0x0f;
        else if (c >= 0xf0 && c <= 0xf4) len = 4, code = c & 0x07;
        bool whole = len > 0 && i + len <= n;
        for (size_t k = 1; whole && k < len; ++k) {
            whole = (p[i + k] & 0xc0) == 0x80;
            code = code << 6 | (p[i + k] & 0x3f);
        }
        whole = whole && !(len == 3 && code < 0x800) && !(len == 4 && (code < 0x10000 || code > 0x10ffff)) &&
                !(code >= 0xd800 && code <= 0xdfff) && !(code >= 0x80 && code <= 0x9f);
        if (!whole) {
            hex(c);
            ++i;
            continue;
        }
        out.append(text + i, len);
        i += len;
    }
    return out;
}

bool _VpnProxyService_RunningOwner(Service* service, uid_t* owner)
{
    if (service->ovpnCmd && service->ovpnCmd->process >= 0) {
        pollfd pfd{service->ovpnCmd->process, POLLIN, 0};
        if (poll(&pfd, 1, 0) != 0) return false;  // it has ended
        *owner = service->ovpnOwner;
        return true;
    }
    // A service started anew: the pid file names its owner, unless an older service wrote it.
    unsigned uid = 0;
    if (std::sscanf(LiveStateLine("owner").c_str(), "owner %u", &uid) != 1) return false;
    *owner = static_cast<uid_t>(uid);
    return true;
}

bool _VpnProxyService_RecordOwner(uid_t owner)
{
    // Last, so that a reader of the older layout still finds its lines.
    return launcher::SetStateLine(RuntimePath(OVPN_CMD_EXIT_EVENT_NAME), "owner",
                                  "owner " + std::to_string(static_cast<unsigned>(owner)));
}

bool _VpnProxyService_UserHasProcess(uid_t uid)
{
    std::unique_ptr<DIR, AutoFreeDeleter<&closedir>> proc(opendir("/proc"));
    if (!proc) return true;  // cannot tell: keep the owner's rule
    while (dirent* e = readdir(proc.get())) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        char path[300];
        std::snprintf(path, sizeof path, "/proc/%s/status", e->d_name);
        FilePtr f(fopen(path, "re"));
        if (!f) continue;
        char line[256];
        while (fgets(line, sizeof line, f.get())) {
            unsigned real = 0, effective = 0;
            if (std::sscanf(line, "Uid: %u %u", &real, &effective) != 2) continue;
            if (real == uid || effective == uid) return true;
            break;
        }
    }
    return false;
}
