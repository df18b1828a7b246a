#include "OvpnCmd_linux.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "AutoFree.h"
#include "File.h"
#include "PlatformPaths.h"
#include "QelError_linux.h"
#include "QelLogger.h"

extern char** environ;

struct OvpnCmdTunnel {
    std::thread thread;
    UniqueFd stop;  // eventfd: readable once the set-up must end
    pid_t ovpnPid = 0;
    std::string resolvectl;
    std::string resolvedSocket;
    std::string dhcpClient;
    int deviceTimeoutMs = 0;
    std::vector<std::string> dns;  // servers for resolvectl; empty: none
    bool dhcp = false;             // run the DHCP client on the device

    std::mutex lock;  // guards the fields below
    std::string device;
    pid_t dhcpPid = 0;
    int dhcpPidfd = -1;
};

namespace {

constexpr char kDhcpPidName[] = "brenmoor.tovra.tovra-duvuva.dhclient.pid";
constexpr char kDhcpLeaseName[] = "brenmoor.tovra.tovra-duvuva.dhclient.leases";
constexpr int kHelperTimeoutMs = 10000;  // resolvectl, and a DHCP client told to end
constexpr int kPollStepMs = 50;

using Clock = std::chrono::steady_clock;

// glibc 2.36 declares these without C linkage for C++, so call the kernel directly.
int pidfd_open(pid_t pid, unsigned flags) { return static_cast<int>(syscall(SYS_pidfd_open, pid, flags)); }
int pidfd_send_signal(int pidfd, int sig, siginfo_t* info, unsigned flags)
{
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, info, flags));
}

std::string Setting(const char* name, const char* fallback)
{
    const char* value = std::getenv(name);
    return value && *value ? std::string(value) : std::string(fallback);
}

template <size_t N>
std::string Field(const char (&text)[N])
{
    return std::string(text, strnlen(text, N));
}

std::string RuntimePath(const char* name) { return PlatformPaths_RuntimeDir() + "/" + name; }

std::string Join(const std::vector<std::string>& words)
{
    std::string line;
    for (const auto& w : words) {
        if (!line.empty()) line += ' ';
        line += w;
    }
    return line;
}

void LogTagged(const char* tag, const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));
void LogTagged(const char* tag, const char* fmt, va_list ap)
{
    char text[1024];
    vsnprintf(text, sizeof text, fmt, ap);
    QelLogger_Write(QelLogger_GetInstance(), tag, text);
}

void LogInfo(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void LogInfo(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    LogTagged("[info]", fmt, ap);
    va_end(ap);
}

void LogWarn(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void LogWarn(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    LogTagged("[warn]", fmt, ap);
    va_end(ap);
}

int RemainingMs(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left > 1000000 ? 1000000 : left);
}

// Waits until the process behind pidfd has ended, or the stop descriptor (when
// given) becomes readable. 1: ended, 0: time-out, 2: stopped, -1: poll failed.
int WaitPidfd(int pidfd, int timeoutMs, int stopFd = -1)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        pollfd fds[2] = {{pidfd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        int n = poll(fds, stopFd >= 0 ? 2 : 1, RemainingMs(deadline));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (fds[0].revents) return 1;
        if (stopFd >= 0 && fds[1].revents) return 2;
        if (RemainingMs(deadline) == 0) return 0;
    }
}

// Reaps the process behind pidfd when it is a child of ours; its exit status, or -1.
int Reap(int pidfd, bool block)
{
    siginfo_t info{};
    while (waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | (block ? 0 : WNOHANG)) < 0) {
        if (errno != EINTR) return -1;
    }
    if (info.si_pid == 0) return -1;
    return info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
}

// Starts argv with an empty signal mask, default dispositions, a session of its own,
// stdin from /dev/null and stdout/stderr to outFd (/dev/null when -1); no other
// descriptor is inherited. Returns the posix_spawn error (0 on success).
int Spawn(const std::vector<std::string>& argv, int outFd, pid_t* pid)
{
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    if (int rc = posix_spawnattr_init(&attr)) return rc;
    if (int rc = posix_spawn_file_actions_init(&actions)) {
        posix_spawnattr_destroy(&attr);
        return rc;
    }
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    int rc = posix_spawnattr_setsigmask(&attr, &none);
    if (!rc) rc = posix_spawnattr_setsigdefault(&attr, &all);
    if (!rc) rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    if (!rc) rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (outFd >= 0) {
        if (!rc) rc = posix_spawn_file_actions_adddup2(&actions, outFd, 1);
        if (!rc) rc = posix_spawn_file_actions_adddup2(&actions, outFd, 2);
    } else {
        if (!rc) rc = posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        if (!rc) rc = posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    if (!rc) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (!rc) rc = posix_spawn(pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return rc;
}

// Field 22 of /proc/<pid>/stat: the start time in clock ticks since boot.
bool ReadStartTime(pid_t pid, unsigned long long* startTime)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FilePtr f(fopen(path, "re"));
    if (!f) return false;
    char line[2048];
    if (!fgets(line, sizeof line, f.get())) return false;
    const char* p = strrchr(line, ')');  // the command name may hold blanks and parentheses
    if (!p) return false;
    p++;
    for (int field = 3; field < 22; field++) {
        while (*p == ' ') p++;
        while (*p && *p != ' ') p++;
        if (!*p) return false;
    }
    char* end = nullptr;
    errno = 0;
    unsigned long long value = strtoull(p, &end, 10);
    if (errno || end == p) return false;
    *startTime = value;
    return true;
}

// ---- rtnetlink ----

struct NlRouteMsg {
    nlmsghdr nh;
    rtmsg rt;
    char attrs[256];
};

// Appends one attribute; the message's own buffer bounds it.
void AddAttr(NlRouteMsg* msg, int type, const void* data, size_t len)
{
    char* base = reinterpret_cast<char*>(msg);
    size_t offset = NLMSG_ALIGN(msg->nh.nlmsg_len);
    if (offset + RTA_SPACE(len) > sizeof *msg) return;
    rtattr header{};
    header.rta_type = static_cast<unsigned short>(type);
    header.rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
    memcpy(base + offset, &header, sizeof header);
    memcpy(base + offset + RTA_LENGTH(0), data, len);
    msg->nh.nlmsg_len = static_cast<uint32_t>(offset + RTA_ALIGN(header.rta_len));
}

int NlOpen()
{
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return -1;
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    timeval tv{5, 0};  // the kernel answers at once; never hang on it
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 ||
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) < 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// Sends one request that asks for an acknowledgement; 0 or the kernel's errno.
int NlAck(nlmsghdr* req)
{
    UniqueFd fd(NlOpen());
    if (fd.get() < 0) return errno;
    req->nlmsg_seq = 1;
    if (send(fd.get(), req, req->nlmsg_len, 0) < 0) return errno;
    alignas(nlmsghdr) char buf[8192];
    for (;;) {
        ssize_t n = recv(fd.get(), buf, sizeof buf, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        auto* nh = reinterpret_cast<nlmsghdr*>(buf);
        for (int len = static_cast<int>(n); NLMSG_OK(nh, len); nh = NLMSG_NEXT(nh, len)) {
            if (nh->nlmsg_type == NLMSG_ERROR) {
                auto* err = static_cast<nlmsgerr*>(NLMSG_DATA(nh));
                return -err->error;
            }
        }
    }
}

void FillHostRouteMsg(NlRouteMsg* msg, int type, int flags, const OvpnCmdHostRoute& route, uint32_t metric)
{
    memset(msg, 0, sizeof *msg);
    msg->nh.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    msg->nh.nlmsg_type = static_cast<unsigned short>(type);
    msg->nh.nlmsg_flags = static_cast<unsigned short>(NLM_F_REQUEST | NLM_F_ACK | flags);
    msg->rt.rtm_family = AF_INET;
    msg->rt.rtm_dst_len = 32;
    msg->rt.rtm_table = RT_TABLE_MAIN;
    if (type == RTM_NEWROUTE) {
        msg->rt.rtm_protocol = RTPROT_STATIC;
        msg->rt.rtm_scope = route.gateway ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
        msg->rt.rtm_type = RTN_UNICAST;
    } else {
        msg->rt.rtm_scope = RT_SCOPE_NOWHERE;
    }
    AddAttr(msg, RTA_DST, &route.destination, 4);
    if (route.gateway) AddAttr(msg, RTA_GATEWAY, &route.gateway, 4);
    AddAttr(msg, RTA_OIF, &route.ifindex, 4);
    AddAttr(msg, RTA_PRIORITY, &metric, 4);
}

// ---- pid file: "<pid> <start time>" and, when this start added it, "route <dst> <gw> <ifindex> <metric>" ----

bool WritePidFile(const OvpnCmd* cmd)
{
    std::string path = RuntimePath(OVPN_CMD_EXIT_EVENT_NAME);
    char text[256];
    int len = snprintf(text, sizeof text, "%d %llu\n", static_cast<int>(cmd->pid), cmd->startTime);
    if (cmd->hostRoute.created) {
        char dst[INET_ADDRSTRLEN], gw[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &cmd->hostRoute.destination, dst, sizeof dst);
        inet_ntop(AF_INET, &cmd->hostRoute.gateway, gw, sizeof gw);
        len += snprintf(text + len, sizeof text - static_cast<size_t>(len), "route %s %s %d %u\n", dst, gw,
                        cmd->hostRoute.ifindex, cmd->hostRoute.metric);
    }
    const FileChunk chunk = {text, static_cast<size_t>(len)};
    return File_WriteReplace(path.c_str(), (path + ".tmp").c_str(), &chunk, 1, 0600);
}

void RemovePidFile() { unlink(RuntimePath(OVPN_CMD_EXIT_EVENT_NAME).c_str()); }

// Takes over the OpenVPN that the pid file names, when it is still the same process.
// A file whose process has gone only hands over its route, so that it is deleted.
void AdoptFromPidFile(OvpnCmd* cmd)
{
    std::string path = RuntimePath(OVPN_CMD_EXIT_EVENT_NAME);
    FilePtr f(fopen(path.c_str(), "re"));
    if (!f) return;
    int pid = 0;
    unsigned long long startTime = 0;
    if (fscanf(f.get(), "%d %llu", &pid, &startTime) != 2 || pid <= 0) {
        LogWarn("ignoring a malformed pid file :%s", path.c_str());
        return;
    }
    char dst[32], gw[32];
    int ifindex = 0;
    unsigned metric = 0;
    if (fscanf(f.get(), " route %31s %31s %d %u", dst, gw, &ifindex, &metric) == 4) {
        OvpnCmdHostRoute route{};
        if (inet_pton(AF_INET, dst, &route.destination) == 1 && inet_pton(AF_INET, gw, &route.gateway) == 1) {
            route.ifindex = ifindex;
            route.metric = metric;
            route.created = true;
            cmd->hostRoute = route;
        }
    }
    int pidfd = pidfd_open(pid, 0);
    if (pidfd < 0) return;  // gone
    unsigned long long now = 0;
    // Checked after the pidfd is held: a match means the pidfd is that very process.
    if (!ReadStartTime(pid, &now) || now != startTime) {
        close(pidfd);
        return;
    }
    cmd->process = pidfd;
    cmd->pid = pid;
    cmd->startTime = startTime;
    cmd->isChild = false;
    LogInfo("taking over openVPN PID: %d from %s", pid, path.c_str());
}

// SIGTERM, then a wait of up to killTimeoutMs; the process is reaped when it is ours.
bool Terminate(OvpnCmd* cmd)
{
    if (pidfd_send_signal(cmd->process, SIGTERM, nullptr, 0) < 0 && errno != ESRCH)
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "SetEvent failed");
    int r = WaitPidfd(cmd->process, cmd->killTimeoutMs);
    if (r != 1) return QEL_SET_ERROR(QEL_ERR_SYSTEM, r < 0 ? errno : 0, "WaitForSingleObject failed");
    // An adopted process may still be a child of ours (a start that failed in this daemon).
    int status = Reap(cmd->process, cmd->isChild);
    LogInfo("openVPN PID: %d ended, status %d", static_cast<int>(cmd->pid), status);
    close(cmd->process);
    cmd->process = -1;
    cmd->pid = 0;
    cmd->isChild = false;
    return true;
}

// ---- the tunnel's DNS servers and DHCP client, once OpenVPN has its device ----

bool SleepOrStop(int stopFd, int ms)
{
    pollfd p{stopFd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
}

void RunResolvectl(OvpnCmdTunnel* t, const std::string& device)
{
    if (access(t->resolvedSocket.c_str(), F_OK) != 0) {
        LogWarn("systemd-resolved is not running: DNS servers of %s are not set", device.c_str());
        return;
    }
    std::vector<std::string> argv{t->resolvectl, "dns", device};
    argv.insert(argv.end(), t->dns.begin(), t->dns.end());
    pid_t pid = 0;
    if (int rc = Spawn(argv, -1, &pid)) {
        LogWarn("cannot start %s (%s): DNS servers of %s are not set", t->resolvectl.c_str(), strerror(rc),
                device.c_str());
        return;
    }
    UniqueFd pidfd(pidfd_open(pid, 0));
    if (pidfd.get() < 0) {
        waitpid(pid, nullptr, 0);
        return;
    }
    int r = WaitPidfd(pidfd.get(), kHelperTimeoutMs, t->stop.get());
    if (r != 1) {
        pidfd_send_signal(pidfd.get(), SIGTERM, nullptr, 0);
        LogWarn("%s did not finish: DNS servers of %s may not be set", t->resolvectl.c_str(), device.c_str());
    }
    int status = Reap(pidfd.get(), true);
    if (r == 1 && status != 0)
        LogWarn("%s failed (status %d): DNS servers of %s are not set", Join(argv).c_str(), status, device.c_str());
    else if (r == 1)
        LogInfo("%s", Join(argv).c_str());
}

void StartDhcpClient(OvpnCmdTunnel* t, const std::string& device)
{
    std::vector<std::string> argv{t->dhcpClient,         "-d", "-pf", RuntimePath(kDhcpPidName), "-lf",
                                  RuntimePath(kDhcpLeaseName), device};
    pid_t pid = 0;
    if (int rc = Spawn(argv, -1, &pid)) {
        LogWarn("cannot start %s (%s): %s gets no address", t->dhcpClient.c_str(), strerror(rc), device.c_str());
        return;
    }
    int pidfd = pidfd_open(pid, 0);
    std::lock_guard<std::mutex> g(t->lock);
    t->dhcpPid = pid;
    t->dhcpPidfd = pidfd;
    LogInfo("%s (pid %d)", Join(argv).c_str(), static_cast<int>(pid));
}

void TunnelMain(OvpnCmdTunnel* t)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(t->deviceTimeoutMs);
    std::string device;
    while (!_OvpnCmd_FindTunDevice(t->ovpnPid, &device)) {
        int left = RemainingMs(deadline);
        if (left == 0) {
            LogWarn("openVPN PID: %d opened no device: DNS and DHCP are not set up", static_cast<int>(t->ovpnPid));
            return;
        }
        if (SleepOrStop(t->stop.get(), left < 200 ? left : 200)) return;
    }
    {
        std::lock_guard<std::mutex> g(t->lock);
        t->device = device;
    }
    if (!t->dns.empty()) RunResolvectl(t, device);
    if (t->dhcp && !SleepOrStop(t->stop.get(), 0)) StartDhcpClient(t, device);
}

// Ends the set-up thread; with stopDhcp the DHCP client too.
void StopTunnel(OvpnCmd* cmd, bool stopDhcp)
{
    OvpnCmdTunnel* t = cmd->tunnel;
    if (!t) return;
    if (t->thread.joinable()) {
        uint64_t one = 1;
        if (write(t->stop.get(), &one, sizeof one) < 0) {
            // An eventfd write only fails on overflow, which cannot happen here.
        }
        t->thread.join();
    }
    if (!stopDhcp) return;
    if (t->dhcpPidfd >= 0) {
        pidfd_send_signal(t->dhcpPidfd, SIGTERM, nullptr, 0);
        if (WaitPidfd(t->dhcpPidfd, kHelperTimeoutMs) != 1) pidfd_send_signal(t->dhcpPidfd, SIGKILL, nullptr, 0);
        Reap(t->dhcpPidfd, true);
        close(t->dhcpPidfd);
        LogInfo("%s (pid %d) stopped", t->dhcpClient.c_str(), static_cast<int>(t->dhcpPid));
    } else if (t->dhcpPid > 0) {
        kill(t->dhcpPid, SIGTERM);
        waitpid(t->dhcpPid, nullptr, 0);
    }
    unlink(RuntimePath(kDhcpPidName).c_str());
    delete t;
    cmd->tunnel = nullptr;
}

bool StartTunnel(OvpnCmd* cmd, const VpnCmdProxyExecRequest* req)
{
    auto t = std::make_unique<OvpnCmdTunnel>();
    std::string local = Field(req->tunnelLocalAddress);
    if (!local.empty()) {
        for (std::string dns : {Field(req->dns1), Field(req->dns2)})
            if (!dns.empty()) t->dns.push_back(dns);
    }
    t->dhcp = req->isVirtualNetwork == 0 && local.empty();
    if (t->dns.empty() && !t->dhcp) return true;
    t->ovpnPid = cmd->pid;
    t->resolvectl = cmd->resolvectl;
    t->resolvedSocket = cmd->resolvedSocket;
    t->dhcpClient = cmd->dhcpClient;
    t->deviceTimeoutMs = cmd->deviceTimeoutMs;
    t->stop.reset(eventfd(0, EFD_CLOEXEC));
    if (t->stop.get() < 0) return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "eventfd failed");
    try {
        t->thread = std::thread(TunnelMain, t.get());
    } catch (const std::exception&) {
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, EAGAIN, "CreateThread failed");
    }
    cmd->tunnel = t.release();
    return true;
}

// Credential FIFO: an OpenVPN blocked in its open would ignore SIGTERM, so give it
// an end of file first; then the name goes.
void DropAuthPipe(const std::string& path)
{
    int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) close(fd);
    unlink(path.c_str());
}

bool MakeFifo(const std::string& path)
{
    if (unlink(path.c_str()) < 0 && errno != ENOENT)
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "CreateNamedPipe failed :%s", path.c_str());
    if (mkfifo(path.c_str(), 0600) < 0 || chmod(path.c_str(), 0600) < 0) {
        int e = errno;
        unlink(path.c_str());
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, e, "CreateNamedPipe failed :%s", path.c_str());
    }
    return true;
}

// The output FIFO: the service's read end (returned) and OpenVPN's write end.
bool MakeOutputPipe(const std::string& path, uid_t uid, gid_t gid, UniqueFd* readEnd, UniqueFd* writeEnd)
{
    if (!MakeFifo(path)) return false;
    readEnd->reset(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
    struct stat st{};
    if (readEnd->get() < 0 || fstat(readEnd->get(), &st) < 0 || !S_ISFIFO(st.st_mode) ||
        fchown(readEnd->get(), uid, gid) < 0 || fchmod(readEnd->get(), 0600) < 0) {
        int e = errno;
        readEnd->reset();
        unlink(path.c_str());
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, e, "CreateNamedPipe failed :%s", path.c_str());
    }
    // Reopened through our own descriptor: the same FIFO whatever happens to the name.
    char self[64];
    snprintf(self, sizeof self, "/proc/self/fd/%d", readEnd->get());
    writeEnd->reset(open(self, O_WRONLY | O_CLOEXEC));
    if (writeEnd->get() < 0) {
        int e = errno;
        readEnd->reset();
        unlink(path.c_str());
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, e, "CreateNamedPipe failed :%s", path.c_str());
    }
    return true;
}

bool HasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

}  // namespace

OvpnCmd* OvpnCmd_New()
{
    auto* cmd = new (std::nothrow) OvpnCmd{};
    if (!cmd) {
        QEL_SET_ERROR(QEL_ERR_SYSTEM, ENOMEM, "malloc failed");
        return nullptr;
    }
    cmd->outputPipe = -1;
    cmd->process = -1;
    cmd->killTimeoutMs = OVPN_CMD_KILL_TIMEOUT_MS;
    cmd->authTimeoutMs = OVPN_CMD_AUTH_TIMEOUT_MS;
    cmd->deviceTimeoutMs = OVPN_CMD_DEVICE_TIMEOUT_MS;
    cmd->tapDevice = Setting("TOVRA_TAP_DEVICE", "tap");
    cmd->resolvectl = Setting("TOVRA_RESOLVECTL", "/usr/bin/resolvectl");
    cmd->resolvedSocket = Setting("TOVRA_RESOLVED_SOCKET", "/run/systemd/resolve/io.systemd.Resolve");
    cmd->dhcpClient = Setting("TOVRA_DHCLIENT", "/sbin/dhclient");
    return cmd;
}

void OvpnCmd_CloseOutput(OvpnCmd* cmd)
{
    if (!cmd || cmd->outputPipe < 0) return;
    close(cmd->outputPipe);
    cmd->outputPipe = -1;
}

void OvpnCmd_Free(OvpnCmd* cmd)
{
    if (!cmd) return;
    StopTunnel(cmd, false);
    if (cmd->tunnel) {
        // The DHCP client is left running with OpenVPN, as the host route is.
        if (cmd->tunnel->dhcpPidfd >= 0) close(cmd->tunnel->dhcpPidfd);
        delete cmd->tunnel;
        cmd->tunnel = nullptr;
    }
    OvpnCmd_CloseOutput(cmd);
    if (cmd->process >= 0) close(cmd->process);
    delete cmd;
}

std::vector<std::string> OvpnCmd_SplitOptions(const char* options)
{
    std::vector<std::string> words;
    if (!options) return words;
    const char* p = options;
    for (;;) {
        while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') p++;
        if (!*p) break;
        const char* start = p;
        while (*p && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') p++;
        words.emplace_back(start, static_cast<size_t>(p - start));
    }
    return words;
}

bool _OvpnCmd_BuildCmdLine(const VpnCmdProxyExecRequest* req, const char* tapDevice, const char* authPipe,
                           std::vector<std::string>* argv)
{
    try {
        std::vector<std::string>& a = *argv;
        a.clear();
        std::string dev = tapDevice && *tapDevice ? tapDevice : "tap";
        a.push_back(PlatformPaths_OpenVpn());
        a.insert(a.end(), {"--dev", dev});
        // A recorded adapter need not be called tap*; OpenVPN guesses the type from the name.
        if (dev.compare(0, 3, "tap") != 0) a.insert(a.end(), {"--dev-type", "tap"});
        a.insert(a.end(), {"--tls-client", "--pull", "--remap-usr1", "SIGTERM", "--verb", "3"});
        a.insert(a.end(), {"--auth-user-pass", authPipe, "--auth-nocache"});
        if (req->securityArchVer == 1) a.insert(a.end(), {"--ns-cert-type", "server"});
        a.insert(a.end(), {"--pkcs12", Field(req->pkcs12Path)});
        // The bundle's RC2-40 needs the legacy provider of OpenSSL 3.
        a.insert(a.end(), {"--providers", "legacy", "default"});
        if (req->transport == 2)
            a.insert(a.end(), {"--proto", "udp", "--explicit-exit-notify", "1"});
        else
            a.insert(a.end(), {"--proto", "tcp-client", "--connect-retry-max", "0"});
        a.insert(a.end(), {"--remote", Field(req->remoteAddress)});
        a.insert(a.end(), {"--rport", std::to_string(req->remotePort)});
        if (req->localPort != -1) a.insert(a.end(), {"--lport", std::to_string(req->localPort)});
        // An empty gateway would make OpenVPN take the next option as its value.
        std::string gateway = Field(req->routeGateway);
        if (req->securityArchVer != 0 && !gateway.empty()) a.insert(a.end(), {"--route-gateway", gateway});
        a.insert(a.end(), {"--redirect-gateway", "local"});
        std::string local = Field(req->tunnelLocalAddress);
        if (!local.empty()) {
            a.insert(a.end(), {"--ifconfig", local, Field(req->tunnelNetmask)});
            for (std::string dns : {Field(req->dns1), Field(req->dns2)})
                if (!dns.empty()) a.insert(a.end(), {"--dhcp-option", "DNS", dns});
        }
        std::string r1n = Field(req->route1Network), r1m = Field(req->route1Mask);
        std::string r2n = Field(req->route2Network), r2m = Field(req->route2Mask);
        if (!r1n.empty() && !r1m.empty()) a.insert(a.end(), {"--route", r1n, r1m});
        if (!r2n.empty() && !r2m.empty()) a.insert(a.end(), {"--route", r2n, r2m});
        a.insert(a.end(), {"--route", "0.0.0.0", "0.0.0.0"});
        std::string options = Field(req->options);
        for (auto& w : OvpnCmd_SplitOptions(options.c_str())) a.push_back(std::move(w));
        if (req->securityArchVer == 0)
            a.insert(a.end(), {"--cipher", "AES-128-CBC", "--reneg-sec", "86620", "--tran-window", "86620"});
    } catch (const std::bad_alloc&) {
        argv->clear();
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, ENOMEM, "malloc failed");
    }
    QEL_LOG_DEBUG(Join(*argv).c_str());
    return true;
}

bool _OvpnCmd_FindDefaultGateway(in_addr_t* gateway, int32_t* ifindex, uint32_t* metric)
{
    UniqueFd fd(NlOpen());
    if (fd.get() < 0) return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "GetIpForwardTable failed");
    struct {
        nlmsghdr nh;
        rtmsg rt;
    } req{};
    req.nh.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    req.nh.nlmsg_type = RTM_GETROUTE;
    req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.nh.nlmsg_seq = 1;
    req.rt.rtm_family = AF_INET;
    if (send(fd.get(), &req, req.nh.nlmsg_len, 0) < 0)
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "GetIpForwardTable failed");

    bool found = false;
    std::vector<char> buf(32768);
    for (;;) {
        ssize_t n = recv(fd.get(), buf.data(), buf.size(), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "GetIpForwardTable failed");
        }
        if (n == 0) return QEL_SET_ERROR(QEL_ERR_SYSTEM, EPIPE, "GetIpForwardTable failed");
        auto* nh = reinterpret_cast<nlmsghdr*>(buf.data());
        for (int len = static_cast<int>(n); NLMSG_OK(nh, len); nh = NLMSG_NEXT(nh, len)) {
            if (nh->nlmsg_type == NLMSG_DONE) {
                if (!found) return QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "default gateway was not found");
                return true;
            }
            if (nh->nlmsg_type == NLMSG_ERROR) {
                auto* err = static_cast<nlmsgerr*>(NLMSG_DATA(nh));
                return QEL_SET_ERROR(QEL_ERR_SYSTEM, -err->error, "GetIpForwardTable failed");
            }
            if (nh->nlmsg_type != RTM_NEWROUTE) continue;
            auto* rt = static_cast<rtmsg*>(NLMSG_DATA(nh));
            if (rt->rtm_family != AF_INET || rt->rtm_dst_len != 0 || rt->rtm_type != RTN_UNICAST) continue;
            uint32_t table = rt->rtm_table, prio = 0;
            in_addr_t gw = 0;
            int32_t oif = 0;
            int attrLen = static_cast<int>(RTM_PAYLOAD(nh));
            for (auto* rta = RTM_RTA(rt); RTA_OK(rta, attrLen); rta = RTA_NEXT(rta, attrLen)) {
                switch (rta->rta_type) {
                case RTA_TABLE: memcpy(&table, RTA_DATA(rta), 4); break;
                case RTA_PRIORITY: memcpy(&prio, RTA_DATA(rta), 4); break;
                case RTA_GATEWAY: memcpy(&gw, RTA_DATA(rta), 4); break;
                case RTA_OIF: memcpy(&oif, RTA_DATA(rta), 4); break;
                case RTA_MULTIPATH:
                    // Several next hops: the first one stands for the route.
                    if (RTA_PAYLOAD(rta) >= sizeof(rtnexthop)) {
                        auto* nhop = static_cast<rtnexthop*>(RTA_DATA(rta));
                        oif = nhop->rtnh_ifindex;
                        int nhLen = static_cast<int>(nhop->rtnh_len) - static_cast<int>(sizeof(rtnexthop));
                        for (auto* a = RTNH_DATA(nhop); RTA_OK(a, nhLen); a = RTA_NEXT(a, nhLen))
                            if (a->rta_type == RTA_GATEWAY) memcpy(&gw, RTA_DATA(a), 4);
                    }
                    break;
                default: break;
                }
            }
            if (table != RT_TABLE_MAIN || oif <= 0) continue;
            if (!found || prio < *metric) {
                found = true;
                *gateway = gw;
                *ifindex = oif;
                *metric = prio;
            }
        }
    }
}

bool _OvpnCmd_SetRouteToRemote(OvpnCmd* cmd, const char* remote)
{
    OvpnCmdHostRoute route{};
    if (inet_pton(AF_INET, remote, &route.destination) != 1 || route.destination == 0)
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, EINVAL, "invalid remote address :%s", remote);
    if (!_OvpnCmd_FindDefaultGateway(&route.gateway, &route.ifindex, &route.metric)) return false;

    uint32_t metric = route.metric;
    while (metric <= 9999) {
        NlRouteMsg msg;
        FillHostRouteMsg(&msg, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, route, metric);
        int err = NlAck(&msg.nh);
        if (err == 0) {
            route.created = true;
            break;
        }
        if (err == EEXIST) break;  // someone else's: left alone, never deleted
        metric++;
        if (err != EINVAL) {
            LogWarn("host route to %s not added: %s", remote, strerror(err));
            break;
        }
    }
    if (metric > 9999) return QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "default gateway metric is over 9999");
    route.metric = metric;
    cmd->hostRoute = route;
    return true;
}

void _OvpnCmd_DeleteRoute(OvpnCmd* cmd)
{
    if (cmd->hostRoute.destination && cmd->hostRoute.created) {
        NlRouteMsg msg;
        FillHostRouteMsg(&msg, RTM_DELROUTE, 0, cmd->hostRoute, cmd->hostRoute.metric);
        if (int err = NlAck(&msg.nh)) {
            char dst[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &cmd->hostRoute.destination, dst, sizeof dst);
            LogWarn("host route to %s not deleted: %s", dst, strerror(err));
        }
    }
    memset(&cmd->hostRoute, 0, sizeof cmd->hostRoute);
}

bool _OvpnCmd_FindTunDevice(pid_t pid, std::string* device)
{
    char dirPath[64];
    snprintf(dirPath, sizeof dirPath, "/proc/%d/fd", static_cast<int>(pid));
    std::unique_ptr<DIR, AutoFreeDeleter<&closedir>> dir(opendir(dirPath));
    if (!dir) return false;
    while (dirent* e = readdir(dir.get())) {
        if (e->d_name[0] == '.') continue;
        char link[PATH_MAX], target[64];
        snprintf(link, sizeof link, "%s/%s", dirPath, e->d_name);
        ssize_t n = readlink(link, target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        if (strcmp(target, "/dev/net/tun") != 0) continue;
        char infoPath[PATH_MAX];
        snprintf(infoPath, sizeof infoPath, "/proc/%d/fdinfo/%s", static_cast<int>(pid), e->d_name);
        FilePtr info(fopen(infoPath, "re"));
        if (!info) continue;
        char line[256];
        while (fgets(line, sizeof line, info.get())) {
            char name[64];
            if (sscanf(line, "iff: %63s", name) == 1) {
                *device = name;
                return true;
            }
        }
    }
    return false;
}

bool OvpnCmd_Exec(OvpnCmd* cmd, const VpnCmdProxyExecRequest* req, uid_t requester_uid, gid_t requester_gid)
{
    if (!cmd || !req) return QEL_SET_ERROR(QEL_ERR_SYSTEM, EINVAL, "invalid argument");
    if (cmd->process >= 0) return QEL_SET_ERROR(QEL_ERR_SYSTEM, EBUSY, "openvpn is already running");
    std::string user = Field(req->user), password = Field(req->password);
    // One name per line: a line break would shift the password into the user name.
    if (HasLineBreak(user) || HasLineBreak(password)) return QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "Invalid Exec Request");

    // An OpenVPN of a daemon that ran before this one still holds the device.
    if (!OvpnCmd_Kill(cmd)) return false;

    if (!_OvpnCmd_SetRouteToRemote(cmd, Field(req->remoteAddress).c_str())) return false;

    std::string authPath = RuntimePath(OVPN_CMD_AUTH_PIPE_NAME);
    std::string outPath = RuntimePath(OVPN_CMD_OUTPUT_PIPE_NAME);
    bool authMade = false;
    UniqueFd outRead, outWrite;

    auto fail = [&]() {
        int saved = errno;
        if (authMade) DropAuthPipe(authPath);
        if (cmd->process >= 0) {
            // OpenVPN runs without its credentials: end it. If it will not end, the
            // pid file stays, so a later kill still finds it.
            QelError keep = *QelGetLastError();
            if (Terminate(cmd)) {
                RemovePidFile();
            } else {
                LogWarn("openVPN PID: %d of a failed start did not end", static_cast<int>(cmd->pid));
                _OvpnCmd_DeleteRoute(cmd);
                WritePidFile(cmd);
                close(cmd->process);
                cmd->process = -1;
                cmd->pid = 0;
            }
            *QelGetLastError() = keep;
        }
        outRead.reset();
        outWrite.reset();
        unlink(outPath.c_str());
        _OvpnCmd_DeleteRoute(cmd);
        errno = saved;
        return false;
    };

    std::vector<std::string> argv;
    if (!_OvpnCmd_BuildCmdLine(req, cmd->tapDevice.c_str(), authPath.c_str(), &argv)) return fail();
    if (!MakeFifo(authPath)) return fail();
    authMade = true;
    if (!MakeOutputPipe(outPath, requester_uid, requester_gid, &outRead, &outWrite)) return fail();

    pid_t pid = 0;
    if (int rc = Spawn(argv, outWrite.get(), &pid)) {
        QEL_SET_ERROR(QEL_ERR_SYSTEM, rc, "CreateProcess failed :%s", Join(argv).c_str());
        return fail();
    }
    outWrite.reset();
    cmd->pid = pid;
    cmd->isChild = true;
    cmd->process = pidfd_open(pid, 0);
    if (cmd->process < 0) {
        // Cannot happen for a child not yet reaped; reap it all the same.
        int e = errno;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        cmd->pid = 0;
        QEL_SET_ERROR(QEL_ERR_SYSTEM, e, "OpenProcess failed :%d", static_cast<int>(pid));
        return fail();
    }
    if (!ReadStartTime(pid, &cmd->startTime)) cmd->startTime = 0;
    if (!WritePidFile(cmd)) return fail();
    char text[64];
    snprintf(text, sizeof text, "openVPN PID: %#x, TID %#x", static_cast<unsigned>(pid), static_cast<unsigned>(pid));
    QEL_LOG_DEBUG(text);

    // OpenVPN opens the credential FIFO for reading; until then a non-blocking
    // open for writing answers ENXIO.
    UniqueFd auth;
    auto deadline = Clock::now() + std::chrono::milliseconds(cmd->authTimeoutMs);
    for (;;) {
        auth.reset(open(authPath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
        if (auth.get() >= 0) break;
        if (errno != ENXIO && errno != EINTR) {
            QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "ConnectNamedPipe failed");
            return fail();
        }
        int left = RemainingMs(deadline);
        if (left == 0) {
            QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "WaitForSingleObject timeout");
            return fail();
        }
        int r = WaitPidfd(cmd->process, left < kPollStepMs ? left : kPollStepMs);
        if (r == 1) {
            QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "openvpn ended before reading its credentials");
            return fail();
        }
    }
    std::string text2 = user + "\n" + password + "\n";
    ssize_t written = write(auth.get(), text2.data(), text2.size());
    int writeErr = errno;
    explicit_bzero(text2.data(), text2.size());
    explicit_bzero(password.data(), password.size());
    if (written != static_cast<ssize_t>(text2.size())) {
        QEL_SET_ERROR(QEL_ERR_SYSTEM, written < 0 ? writeErr : EAGAIN, "WriteFile failed");
        return fail();
    }
    auth.reset();
    unlink(authPath.c_str());
    authMade = false;

    if (!StartTunnel(cmd, req)) {
        LogWarn("openVPN PID: %d: DNS and DHCP are not set up", static_cast<int>(pid));
    }
    cmd->outputPipe = outRead.release();
    return true;
}

bool OvpnCmd_Kill(OvpnCmd* cmd)
{
    if (!cmd) return QEL_SET_ERROR(QEL_ERR_SYSTEM, EINVAL, "invalid argument");
    // A read end that nobody drains could fill and block OpenVPN while it ends.
    OvpnCmd_CloseOutput(cmd);
    StopTunnel(cmd, true);
    if (cmd->process < 0) AdoptFromPidFile(cmd);
    if (cmd->process >= 0 && !Terminate(cmd)) return false;
    _OvpnCmd_DeleteRoute(cmd);
    RemovePidFile();
    return true;
}
