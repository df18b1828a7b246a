#include "OvpnCmd_linux.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "AutoFree.h"
#include "ChildProcess_linux.h"
#include "File.h"
#include "LauncherSupport_linux.h"
#include "PlatformPaths.h"
#include "QelError_linux.h"
#include "QelLogger.h"

namespace {

using Clock = std::chrono::steady_clock;

using launcher::Field;
using launcher::LogInfo;
using launcher::LogWarn;
using launcher::RuntimePath;
using launcher::Setting;


// ---- pid file: "<pid> <start time>" and, while this start adds or holds it,
// "route <dst> <gw> <ifindex> <metric> <protocol>"; the tunnel set-up and the service add lines of
// their own after these. What the service changes before OpenVPN runs is noted in a file that
// names no process yet ("0 0"); the start keeps those lines. ----

constexpr char kNoProcess[] = "0 0\n";

// The pid file of cmd's process with route (noted when created).
bool WritePidFile(const OvpnCmd* cmd, const HostRoute& route)
{
    std::string path = RuntimePath(OVPN_CMD_EXIT_EVENT_NAME);
    char text[256];
    int len = snprintf(text, sizeof text, "%d %llu\n", static_cast<int>(cmd->pid), cmd->startTime);
    if (route.created) {
        char dst[INET_ADDRSTRLEN], gw[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &route.destination, dst, sizeof dst);
        inet_ntop(AF_INET, &route.gateway, gw, sizeof gw);
        // The protocol last: a launcher of the older layout reads the first four words.
        len += snprintf(text + len, sizeof text - static_cast<size_t>(len), "route %s %s %d %u %u\n", dst, gw,
                        route.ifindex, route.metric, static_cast<unsigned>(route.protocol));
    }
    // The notes go after the route: a launcher of the older layout reads the route right after the pid.
    std::string notes;
    if (FilePtr f{fopen(path.c_str(), "re")}) {
        char line[256];
        for (bool first = true; fgets(line, sizeof line, f.get()); first = false)
            if (!first && strncmp(line, "route ", 6) != 0) notes += line;
    }
    const FileChunk chunks[] = {{text, static_cast<size_t>(len)}, {notes.data(), notes.size()}};
    return File_WriteReplace(path.c_str(), (path + ".tmp").c_str(), chunks, 2, 0600);
}

void RemovePidFile() { unlink(RuntimePath(OVPN_CMD_EXIT_EVENT_NAME).c_str()); }

// Whether the pid file holds only notes made ahead of a start: it names no process.
bool PidFileNamesNoProcess()
{
    FilePtr f(fopen(RuntimePath(OVPN_CMD_EXIT_EVENT_NAME).c_str(), "re"));
    char first[32];
    return f && fgets(first, sizeof first, f.get()) && strcmp(first, kNoProcess) == 0;
}

// A pid file that names no process and notes nothing goes.
void RemovePidFileIfBare()
{
    FilePtr f(fopen(RuntimePath(OVPN_CMD_EXIT_EVENT_NAME).c_str(), "re"));
    char text[64];
    const size_t n = f ? fread(text, 1, sizeof text, f.get()) : 0;
    if (n == strlen(kNoProcess) && memcmp(text, kNoProcess, n) == 0) RemovePidFile();
}

// Takes over the OpenVPN that the pid file names, when it is still the same process and
// has not ended. A file whose process has gone, or that names none yet, only hands over its
// route and what its tunnel set-up noted, so that they are undone.
void AdoptFromPidFile(OvpnCmd* cmd)
{
    std::string path = RuntimePath(OVPN_CMD_EXIT_EVENT_NAME);
    FilePtr f(fopen(path.c_str(), "re"));
    if (!f) return;
    int pid = 0;
    unsigned long long startTime = 0;
    if (fscanf(f.get(), "%d %llu", &pid, &startTime) != 2 || pid < 0) {
        LogWarn("ignoring a malformed pid file :%s", path.c_str());
        return;
    }
    char dst[32], gw[32], line[256];
    int ifindex = 0;
    unsigned metric = 0, protocol = 0;
    // The rest of the first line, then the route right after it; an older launcher noted no protocol.
    if (fgets(line, sizeof line, f.get()) && fgets(line, sizeof line, f.get()) &&
        sscanf(line, "route %31s %31s %d %u %u", dst, gw, &ifindex, &metric, &protocol) >= 4) {
        HostRoute route{};
        if (inet_pton(AF_INET, dst, &route.destination) == 1 && inet_pton(AF_INET, gw, &route.gateway) == 1 &&
            protocol <= 255) {
            route.ifindex = ifindex;
            route.metric = metric;
            route.created = true;
            route.protocol = static_cast<uint8_t>(protocol);
            cmd->hostRoute = route;
        }
    }
    if (!cmd->tunnel) cmd->tunnel = TunnelSetup_Adopt(cmd->tunnelSettings);
    if (pid == 0) return;  // a start that never ran OpenVPN
    int pidfd = ChildProcess_OpenPidfdIfSame(pid, startTime);
    if (pidfd < 0) {
        // Ours when a failed start here gave up waiting for its end.
        ChildProcess_ReapIfEnded(pid, startTime);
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
    if (ChildProcess_Signal(cmd->process, SIGTERM) < 0 && errno != ESRCH)
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "SetEvent failed");
    int r = ChildProcess_Wait(cmd->process, cmd->killTimeoutMs);
    if (r != 1) return QEL_SET_ERROR(QEL_ERR_SYSTEM, r < 0 ? errno : 0, "WaitForSingleObject failed");
    // An adopted process may still be a child of ours (a start that failed in this daemon).
    int status = ChildProcess_Reap(cmd->process, cmd->isChild);
    LogInfo("openVPN PID: %d ended, status %d", static_cast<int>(cmd->pid), status);
    close(cmd->process);
    cmd->process = -1;
    cmd->pid = 0;
    cmd->isChild = false;
    return true;
}

// Credential FIFO: an OpenVPN blocked in its open would ignore SIGTERM, so give it
// an end of file first; then the name goes. Held open for both ends while the name goes, so
// that an OpenVPN that comes to the open only now gets through it too, never blocked for good.
void DropAuthPipe(const std::string& path)
{
    int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    unlink(path.c_str());
    if (fd >= 0) close(fd);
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
    // Non-blocking, so that a reader who never reads costs OpenVPN lines, never a
    // write() that blocks it (and SIGTERM with it): OpenVPN drops a line it cannot write.
    char self[64];
    snprintf(self, sizeof self, "/proc/self/fd/%d", readEnd->get());
    writeEnd->reset(open(self, O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (writeEnd->get() < 0) {
        int e = errno;
        readEnd->reset();
        unlink(path.c_str());
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, e, "CreateNamedPipe failed :%s", path.c_str());
    }
    return true;
}

// The helper of _OvpnCmd_HandOverCredentials and what it did; shared, since a helper
// that cannot be released outlives the call.
struct AuthWriter {
    std::mutex lock;
    bool abandoned = false;  // nobody waits any more: the helper writes nothing
    int openErr = 0;
    int writeErr = -1;  // -1: nothing written
    std::string text;   // the credentials
    UniqueFd done;      // eventfd: readable once the helper has finished
    ~AuthWriter() { explicit_bzero(text.data(), text.size()); }
};

// Opens the FIFO for writing, which returns the moment a reader opens it, and writes
// the credentials at once: the reader waits for nothing else.
void WriteCredentials(const std::shared_ptr<AuthWriter>& w, const std::string& path)
{
    int fd;
    do {
        fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    } while (fd < 0 && errno == EINTR);
    int openErr = errno;
    std::lock_guard<std::mutex> g(w->lock);
    if (fd >= 0 && !w->abandoned) {
        // They fit the FIFO's buffer; should the reader have gone, the write fails instead.
        fcntl(fd, F_SETFL, O_NONBLOCK);
        ssize_t n = write(fd, w->text.data(), w->text.size());
        w->writeErr = n == static_cast<ssize_t>(w->text.size()) ? 0 : n < 0 ? errno : EAGAIN;
    }
    if (fd >= 0) close(fd);
    w->openErr = fd < 0 ? openErr : 0;
    uint64_t one = 1;
    if (write(w->done.get(), &one, sizeof one) < 0) {
        // An eventfd write only fails on overflow, which cannot happen here.
    }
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
    cmd->tapDevice = Setting("TOVRA_TAP_DEVICE", "tap");
    cmd->tunnelSettings = TunnelSetup_DefaultSettings();
    cmd->tunnelSettings.recordFile = RuntimePath(OVPN_CMD_EXIT_EVENT_NAME);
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
    // The DHCP client is left running with OpenVPN, as the host route is.
    TunnelSetup_Free(cmd->tunnel);
    cmd->tunnel = nullptr;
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
    QEL_LOG_DEBUG(ChildProcess_Join(*argv).c_str());
    return true;
}

bool OvpnCmd_Exec(OvpnCmd* cmd, const VpnCmdProxyExecRequest* req, uid_t requester_uid, gid_t requester_gid)
{
    if (!cmd || !req) return QEL_SET_ERROR(QEL_ERR_SYSTEM, EINVAL, "invalid argument");
    if (cmd->process >= 0) return QEL_SET_ERROR(QEL_ERR_SYSTEM, EBUSY, "openvpn is already running");
    std::string user = Field(req->user), password = Field(req->password);
    // One name per line: a line break would shift the password into the user name.
    if (HasLineBreak(user) || HasLineBreak(password)) return QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "Invalid Exec Request");

    // An OpenVPN of a daemon that ran before this one still holds the device. A pid file that
    // names none holds what the service noted for this start.
    if (!PidFileNamesNoProcess() && !OvpnCmd_Kill(cmd)) return false;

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
                HostRoute_Delete(&cmd->hostRoute);
                WritePidFile(cmd, cmd->hostRoute);
                close(cmd->process);
                cmd->process = -1;
                cmd->pid = 0;
            }
            *QelGetLastError() = keep;
        }
        outRead.reset();
        outWrite.reset();
        unlink(outPath.c_str());
        HostRoute_Delete(&cmd->hostRoute);
        // The route noted ahead of OpenVPN goes from the file too; the service's notes stay
        // for the service to drop.
        if (PidFileNamesNoProcess()) {
            QelError keep = *QelGetLastError();
            if (!WritePidFile(cmd, cmd->hostRoute)) LogWarn("cannot drop the route from the pid file");
            RemovePidFileIfBare();
            *QelGetLastError() = keep;
        }
        errno = saved;
        return false;
    };

    // Noted before it is added, in a file that names no process yet: a launcher that ends before
    // OpenVPN is recorded leaves the next one the route to delete. A note whose route was never
    // added deletes nothing: only a route of the launcher's own protocol goes.
    bool routeNoted = false;
    auto noteRoute = [&](const HostRoute& route) {
        routeNoted = true;
        return WritePidFile(cmd, route);
    };
    if (!HostRoute_SetToRemote(&cmd->hostRoute, Field(req->remoteAddress).c_str(), noteRoute)) return fail();
    // Someone else's route was there: the note of ours goes.
    if (routeNoted && !cmd->hostRoute.created && !WritePidFile(cmd, cmd->hostRoute))
        LogWarn("cannot drop the route from the pid file: %s", QelGetLastError()->message);
    std::vector<std::string> argv;
    if (!_OvpnCmd_BuildCmdLine(req, cmd->tapDevice.c_str(), authPath.c_str(), &argv)) return fail();
    if (!MakeFifo(authPath)) return fail();
    authMade = true;
    if (!MakeOutputPipe(outPath, requester_uid, requester_gid, &outRead, &outWrite)) return fail();

    // Held until it is noted: a launcher that ends before the release leaves a child that ends
    // without running OpenVPN, one that ends after it an OpenVPN that the pid file names.
    pid_t pid = 0;
    int gate = -1;
    if (int rc = ChildProcess_SpawnHeld(argv, outWrite.get(), &pid, &gate)) {
        QEL_SET_ERROR(QEL_ERR_SYSTEM, rc, "CreateProcess failed :%s", ChildProcess_Join(argv).c_str());
        return fail();
    }
    outWrite.reset();
    cmd->pid = pid;
    cmd->isChild = true;
    cmd->process = ChildProcess_OpenPidfd(pid);
    if (cmd->process < 0) {
        // Cannot happen for a child not yet reaped; reap it all the same.
        int e = errno;
        close(gate);  // it ends without running anything
        waitpid(pid, nullptr, 0);
        cmd->pid = 0;
        QEL_SET_ERROR(QEL_ERR_SYSTEM, e, "OpenProcess failed :%d", static_cast<int>(pid));
        return fail();
    }
    if (!ChildProcess_ReadStartTime(pid, &cmd->startTime)) cmd->startTime = 0;
    if (!WritePidFile(cmd, cmd->hostRoute)) {
        close(gate);
        return fail();
    }
    if (int rc = ChildProcess_Release(gate)) {
        QEL_SET_ERROR(QEL_ERR_SYSTEM, rc, "CreateProcess failed :%s", ChildProcess_Join(argv).c_str());
        return fail();
    }
    char text[64];
    snprintf(text, sizeof text, "openVPN PID: %#x, TID %#x", static_cast<unsigned>(pid), static_cast<unsigned>(pid));
    QEL_LOG_DEBUG(text);

    std::string credentials = user + "\n" + password + "\n";
    bool handedOver = _OvpnCmd_HandOverCredentials(authPath.c_str(), cmd->process, cmd->authTimeoutMs, credentials);
    explicit_bzero(credentials.data(), credentials.size());
    explicit_bzero(password.data(), password.size());
    if (!handedOver) return fail();
    unlink(authPath.c_str());
    authMade = false;

    if (!TunnelSetup_Start(req, pid, cmd->tunnelSettings, &cmd->tunnel)) {
        LogWarn("openVPN PID: %d: DNS and DHCP are not set up", static_cast<int>(pid));
    }
    cmd->outputPipe = outRead.release();
    return true;
}

bool _OvpnCmd_HandOverCredentials(const char* path, int process, int timeoutMs, const std::string& text)
{
    // A blocking open for writing returns the moment OpenVPN opens the FIFO for
    // reading; a helper thread makes that open and writes, so this thread can also
    // watch OpenVPN's end and the time limit.
    auto w = std::make_shared<AuthWriter>();
    w->done.reset(eventfd(0, EFD_CLOEXEC));
    if (w->done.get() < 0) return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "ConnectNamedPipe failed");
    try {
        w->text = text;
    } catch (const std::bad_alloc&) {
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, ENOMEM, "malloc failed");
    }
    std::thread helper;
    try {
        helper = std::thread(WriteCredentials, w, std::string(path));
    } catch (const std::exception&) {
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, EAGAIN, "CreateThread failed");
    }

    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    bool finished = false, ended = false;
    int pollErr = 0;
    for (;;) {
        pollfd fds[2] = {{w->done.get(), POLLIN, 0}, {process, POLLIN, 0}};
        int n = poll(fds, 2, ChildProcess_RemainingMs(deadline));
        if (n < 0 && errno != EINTR) {
            pollErr = errno;
            break;
        }
        if (n > 0 && fds[0].revents) {
            finished = true;
            break;
        }
        if (n > 0 && fds[1].revents) {
            ended = true;
            break;
        }
        if (ChildProcess_RemainingMs(deadline) == 0) break;
    }

    if (!finished) {
        {
            std::lock_guard<std::mutex> g(w->lock);
            w->abandoned = true;
            // OpenVPN may read its credentials and end before the helper says it is done.
            if (w->writeErr == 0) finished = true;
        }
    }
    if (!finished) {
        // A reader of our own completes the helper's open; it writes nothing now.
        UniqueFd release(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
        if (release.get() >= 0)
            helper.join();
        else
            helper.detach();
        if (ended) return QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "openvpn ended before reading its credentials");
        if (pollErr) return QEL_SET_ERROR(QEL_ERR_SYSTEM, pollErr, "WaitForSingleObject failed");
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "WaitForSingleObject timeout");
    }
    helper.join();
    if (w->openErr) return QEL_SET_ERROR(QEL_ERR_SYSTEM, w->openErr, "ConnectNamedPipe failed");
    if (w->writeErr) return QEL_SET_ERROR(QEL_ERR_SYSTEM, w->writeErr, "WriteFile failed");
    return true;
}

bool OvpnCmd_Kill(OvpnCmd* cmd)
{
    if (!cmd) return QEL_SET_ERROR(QEL_ERR_SYSTEM, EINVAL, "invalid argument");
    // OpenVPN's last lines are for the client's end; the service's has done its job.
    OvpnCmd_CloseOutput(cmd);
    if (cmd->process < 0) AdoptFromPidFile(cmd);
    // The set-up looks OpenVPN's device up by its pid, which names another process once reaped.
    TunnelSetup_EndThread(cmd->tunnel);
    // A start cut short by the end of an earlier launcher may have left OpenVPN in the open of
    // the credential FIFO, or on its way there.
    DropAuthPipe(RuntimePath(OVPN_CMD_AUTH_PIPE_NAME));
    // The tunnel's DNS stays until OpenVPN has ended: no lookup leaves by the local link before then.
    if (cmd->process >= 0 && !Terminate(cmd)) return false;
    const bool reverted = TunnelSetup_SetDnsOn(cmd->tunnel, cmd->tapDevice);
    TunnelSetup_Stop(cmd->tunnel);
    cmd->tunnel = nullptr;
    // The adapter outlives OpenVPN: DNS settings on it that no note covered (a launcher of an
    // earlier version ran the tunnel) would serve the next tunnel on it that brings none.
    if (!reverted && !cmd->tapDevice.empty() && cmd->tapDevice != "tap")
        TunnelSetup_RevertLeftover(cmd->tapDevice, cmd->tunnelSettings);
    HostRoute_Delete(&cmd->hostRoute);
    RemovePidFile();
    return true;
}

bool OvpnCmd_Note(const char* key, const std::string& line)
{
    const std::string path = RuntimePath(OVPN_CMD_EXIT_EVENT_NAME);
    if (access(path.c_str(), F_OK) == 0) return launcher::SetStateLine(path, key, line);
    const std::string text = kNoProcess + line + "\n";
    const FileChunk chunk = {text.data(), text.size()};
    return File_WriteReplace(path.c_str(), (path + ".tmp").c_str(), &chunk, 1, 0600);
}

bool OvpnCmd_DropNote(const char* key)
{
    const std::string path = RuntimePath(OVPN_CMD_EXIT_EVENT_NAME);
    if (access(path.c_str(), F_OK) != 0) return true;
    if (!launcher::SetStateLine(path, key, "")) return false;
    RemovePidFileIfBare();
    return true;
}
