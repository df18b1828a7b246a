#include "TunnelSetup_linux.h"

#include <dirent.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "AutoFree.h"
#include "ChildProcess_linux.h"
#include "LauncherSupport_linux.h"
#include "PlatformPaths.h"
#include "QelError_linux.h"
#include "QelLogger.h"

struct TunnelSetup {
    std::thread thread;
    UniqueFd stop;  // eventfd: readable once the set-up must end
    pid_t ovpnPid = 0;
    TunnelSetupSettings settings;
    std::vector<std::string> dns;  // servers for resolvectl; empty: none
    bool dhcp = false;             // run the DHCP client on the device

    mutable std::mutex lock;  // guards the fields below
    std::string device;
    unsigned ifindex = 0;     // of device when it was found: a later link of that name is another
    bool dnsApplied = false;  // resolvectl was run on device
    pid_t dhcpPid = 0;
    int dhcpPidfd = -1;
};

namespace {

constexpr char kDhcpPidName[] = "brenmoor.tovra.tovra-duvuva.dhclient.pid";
constexpr char kDhcpLeaseName[] = "brenmoor.tovra.tovra-duvuva.dhclient.leases";
constexpr int kHelperTimeoutMs = 10000;  // resolvectl, and a DHCP client told to end
constexpr int kDevicePollMs = 200;

using Clock = std::chrono::steady_clock;

using launcher::Field;
using launcher::LogInfo;
using launcher::LogWarn;
using launcher::RuntimePath;
using launcher::Setting;

bool SleepOrStop(int stopFd, int ms)
{
    pollfd p{stopFd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
}

// Runs argv, its output to outFd (-1: none), until it ends, the time limit passes or stopFd
// (when not -1) becomes readable; its exit status, or -1 when it did not run to its end (logged
// with what that leaves).
int RunHelper(const std::vector<std::string>& argv, int outFd, int stopFd, const std::string& consequence)
{
    pid_t pid = 0;
    if (int rc = ChildProcess_Spawn(argv, outFd, &pid)) {
        LogWarn("cannot start %s (%s): %s", argv[0].c_str(), strerror(rc), consequence.c_str());
        return -1;
    }
    UniqueFd pidfd(ChildProcess_OpenPidfd(pid));
    if (pidfd.get() < 0) {
        int e = errno;
        waitpid(pid, nullptr, 0);
        LogWarn("cannot wait for %s (%s): %s", argv[0].c_str(), strerror(e), consequence.c_str());
        return -1;
    }
    int r = ChildProcess_Wait(pidfd.get(), kHelperTimeoutMs, stopFd);
    if (r != 1) ChildProcess_Signal(pidfd.get(), SIGTERM);
    int status = ChildProcess_Reap(pidfd.get(), true);
    if (r != 1) {
        LogWarn("%s did not finish: %s", ChildProcess_Join(argv).c_str(), consequence.c_str());
        return -1;
    }
    return status;
}

// Runs resolvectl with args until it ends, the time limit passes or stopFd (when not -1)
// becomes readable; true when it exited with 0. A failure is logged with what it leaves.
bool RunResolvectl(const TunnelSetupSettings& s, const std::vector<std::string>& args, int stopFd,
                   const std::string& consequence)
{
    std::vector<std::string> argv{s.resolvectl};
    argv.insert(argv.end(), args.begin(), args.end());
    int status = RunHelper(argv, -1, stopFd, consequence);
    if (status < 0) return false;
    if (status != 0) {
        LogWarn("%s failed (status %d): %s", ChildProcess_Join(argv).c_str(), status, consequence.c_str());
        return false;
    }
    LogInfo("%s", ChildProcess_Join(argv).c_str());
    return true;
}

// Whether resolved holds settings of kind what ("dns", "domain") of device's own: resolvectl
// answers "Link 7 (tovra0): 198.18.10.2", nothing after the colon when there are none. An answer
// that cannot be read counts as yes: the revert it leads to is harmless on a link of ours.
bool LinkHolds(const TunnelSetupSettings& s, const char* what, const std::string& device)
{
    UniqueFd out(memfd_create("resolvectl", MFD_CLOEXEC));
    if (out.get() < 0) return true;
    std::vector<std::string> argv{s.resolvectl, what, device};
    if (RunHelper(argv, out.get(), -1, "DNS settings of " + device + " may be kept") != 0) return true;
    char text[4096];
    ssize_t n = pread(out.get(), text, sizeof text - 1, 0);
    if (n <= 0) return true;
    std::string answer(text, static_cast<size_t>(n));
    size_t colon = answer.find("):");
    return colon == std::string::npos || answer.find_first_not_of(" \t\r\n", colon + 2) != std::string::npos;
}

// Notes line under key in the record file; without it a launcher started anew would not undo it.
void Note(const TunnelSetup* t, const char* key, const std::string& line)
{
    if (t->settings.recordFile.empty() || launcher::SetStateLine(t->settings.recordFile, key, line)) return;
    LogWarn("cannot note \"%s\" in %s (%s): a launcher started anew does not undo it", line.c_str(),
            t->settings.recordFile.c_str(), QelGetLastError()->message);
}

// Drops the note of key: what it says is undone. A record file that has gone stays gone.
void DropNote(const TunnelSetup* t, const char* key)
{
    if (t->settings.recordFile.empty() || access(t->settings.recordFile.c_str(), F_OK) != 0) return;
    QelError keep = *QelGetLastError();
    if (!launcher::SetStateLine(t->settings.recordFile, key, ""))
        LogWarn("cannot drop \"%s\" from %s (%s)", key, t->settings.recordFile.c_str(), QelGetLastError()->message);
    *QelGetLastError() = keep;
}

// The tunnel's servers, and every lookup routed to them: "~." matches every name, so resolved
// prefers this link over any default-route link without a matching domain (no lookup leaves
// through the local network while the tunnel is up).
void ApplyDns(TunnelSetup* t, const std::string& device)
{
    const TunnelSetupSettings& s = t->settings;
    if (access(s.resolvedSocket.c_str(), F_OK) != 0) {
        LogWarn("systemd-resolved is not running: DNS servers of %s are not set", device.c_str());
        return;
    }
    std::vector<std::string> servers{"dns", device};
    servers.insert(servers.end(), t->dns.begin(), t->dns.end());
    unsigned ifindex;
    {
        std::lock_guard<std::mutex> g(t->lock);
        t->dnsApplied = true;
        ifindex = t->ifindex;
    }
    // Noted before it is done: a launcher that ends in between still reverts it.
    Note(t, "dns", "dns " + device + " " + std::to_string(ifindex));
    if (!RunResolvectl(s, servers, t->stop.get(), "DNS servers of " + device + " are not set")) return;
    const std::string leak = "lookups may also leave through links other than " + device;
    if (!RunResolvectl(s, {"domain", device, "~."}, t->stop.get(), leak)) return;
    RunResolvectl(s, {"default-route", device, "true"}, t->stop.get(), leak);
}

// Hands the link's DNS back to resolved's own settings while it still exists, so the local
// servers serve again even when the device outlives the tunnel (a persistent adapter).
void RevertDns(TunnelSetup* t)
{
    if (!t->dnsApplied) return;
    // Gone with OpenVPN (a kernel-named tap), or a link made since under the same name.
    if (t->ifindex != 0 && if_nametoindex(t->device.c_str()) == t->ifindex)
        RunResolvectl(t->settings, {"revert", t->device}, -1, "DNS settings of " + t->device + " are kept");
    DropNote(t, "dns");
}

void StartDhcpClient(TunnelSetup* t, const std::string& device)
{
    const TunnelSetupSettings& s = t->settings;
    std::vector<std::string> argv{s.dhcpClient,         "-d", "-pf", RuntimePath(kDhcpPidName), "-lf",
                                  RuntimePath(kDhcpLeaseName), device};
    // Held until it is noted: a launcher that ends before the release leaves a child that ends
    // without running the client, one that ends after it a client that the note names.
    pid_t pid = 0;
    int gate = -1;
    if (int rc = ChildProcess_SpawnHeld(argv, -1, &pid, &gate)) {
        LogWarn("cannot start %s (%s): %s gets no address", s.dhcpClient.c_str(), strerror(rc), device.c_str());
        return;
    }
    int pidfd = ChildProcess_OpenPidfd(pid);
    unsigned long long startTime = 0;
    const bool noted = pidfd >= 0 && ChildProcess_ReadStartTime(pid, &startTime);
    if (noted) Note(t, "dhcp", "dhcp " + std::to_string(pid) + " " + std::to_string(startTime));
    if (int rc = ChildProcess_Release(gate)) {
        waitpid(pid, nullptr, 0);
        if (pidfd >= 0) close(pidfd);
        if (noted) DropNote(t, "dhcp");
        LogWarn("cannot start %s (%s): %s gets no address", s.dhcpClient.c_str(), strerror(rc), device.c_str());
        return;
    }
    std::lock_guard<std::mutex> g(t->lock);
    t->dhcpPid = pid;
    t->dhcpPidfd = pidfd;
    LogInfo("%s (pid %d)", ChildProcess_Join(argv).c_str(), static_cast<int>(pid));
}

void SetupMain(TunnelSetup* t)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(t->settings.deviceTimeoutMs);
    std::string device;
    while (!TunnelSetup_FindTunDevice(t->ovpnPid, &device)) {
        int left = ChildProcess_RemainingMs(deadline);
        if (left == 0) {
            LogWarn("openVPN PID: %d opened no device: DNS and DHCP are not set up", static_cast<int>(t->ovpnPid));
            return;
        }
        if (SleepOrStop(t->stop.get(), left < kDevicePollMs ? left : kDevicePollMs)) return;
    }
    {
        std::lock_guard<std::mutex> g(t->lock);
        t->device = device;
        t->ifindex = if_nametoindex(device.c_str());
    }
    if (!t->dns.empty()) ApplyDns(t, device);
    if (t->dhcp && !SleepOrStop(t->stop.get(), 0)) StartDhcpClient(t, device);
}

void EndThread(TunnelSetup* t)
{
    if (!t->thread.joinable()) return;
    uint64_t one = 1;
    if (write(t->stop.get(), &one, sizeof one) < 0) {
        // An eventfd write only fails on overflow, which cannot happen here.
    }
    t->thread.join();
}

}  // namespace

TunnelSetupSettings TunnelSetup_DefaultSettings()
{
    TunnelSetupSettings s;
    s.resolvectl = Setting("TOVRA_RESOLVECTL", "/usr/bin/resolvectl");
    s.resolvedSocket = Setting("TOVRA_RESOLVED_SOCKET", "/run/systemd/resolve/io.systemd.Resolve");
    s.dhcpClient = Setting("TOVRA_DHCLIENT", "/sbin/dhclient");
    s.deviceTimeoutMs = TUNNEL_SETUP_DEVICE_TIMEOUT_MS;
    return s;
}

bool TunnelSetup_Start(const VpnCmdProxyExecRequest* req, pid_t ovpnPid, const TunnelSetupSettings& settings,
                       TunnelSetup** setup)
{
    *setup = nullptr;
    auto t = std::make_unique<TunnelSetup>();
    std::string local = Field(req->tunnelLocalAddress);
    if (!local.empty()) {
        for (std::string dns : {Field(req->dns1), Field(req->dns2)})
            if (!dns.empty()) t->dns.push_back(dns);
    }
    // Without an address of its own the LAN-mode client takes its address and DNS from DHCP.
    t->dhcp = req->isVirtualNetwork == 0 && local.empty();
    if (t->dns.empty() && !t->dhcp) return true;
    t->ovpnPid = ovpnPid;
    t->settings = settings;
    t->stop.reset(eventfd(0, EFD_CLOEXEC));
    if (t->stop.get() < 0) return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "eventfd failed");
    try {
        t->thread = std::thread(SetupMain, t.get());
    } catch (const std::exception&) {
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, EAGAIN, "CreateThread failed");
    }
    *setup = t.release();
    return true;
}

TunnelSetup* TunnelSetup_Adopt(const TunnelSetupSettings& settings)
{
    if (settings.recordFile.empty()) return nullptr;
    FilePtr f(fopen(settings.recordFile.c_str(), "re"));
    if (!f) return nullptr;
    auto t = std::make_unique<TunnelSetup>();
    t->settings = settings;
    char line[256];
    while (fgets(line, sizeof line, f.get())) {
        char device[IF_NAMESIZE];
        unsigned ifindex = 0;
        int pid = 0;
        unsigned long long startTime = 0;
        if (sscanf(line, "dns %15s %u", device, &ifindex) == 2) {
            t->device = device;
            t->ifindex = ifindex;
            t->dnsApplied = true;
        } else if (sscanf(line, "dhcp %d %llu", &pid, &startTime) == 2 && pid > 0 && t->dhcpPidfd < 0) {
            t->dhcpPidfd = ChildProcess_OpenPidfdIfSame(pid, startTime);
            if (t->dhcpPidfd >= 0) t->dhcpPid = pid;
        }
    }
    if (!t->dnsApplied && t->dhcpPidfd < 0) return nullptr;
    if (t->dnsApplied) LogInfo("taking over the DNS settings of %s from %s", t->device.c_str(), settings.recordFile.c_str());
    if (t->dhcpPidfd >= 0)
        LogInfo("taking over %s (pid %d) from %s", settings.dhcpClient.c_str(), static_cast<int>(t->dhcpPid),
                settings.recordFile.c_str());
    return t.release();
}

void TunnelSetup_EndThread(TunnelSetup* t)
{
    if (t) EndThread(t);
}

bool TunnelSetup_SetDnsOn(const TunnelSetup* t, const std::string& device)
{
    if (!t) return false;
    std::lock_guard<std::mutex> g(t->lock);
    return t->dnsApplied && t->device == device;
}

void TunnelSetup_Stop(TunnelSetup* t)
{
    if (!t) return;
    EndThread(t);
    RevertDns(t);
    if (t->dhcpPidfd >= 0) {
        ChildProcess_Signal(t->dhcpPidfd, SIGTERM);
        if (ChildProcess_Wait(t->dhcpPidfd, kHelperTimeoutMs) != 1) ChildProcess_Signal(t->dhcpPidfd, SIGKILL);
        ChildProcess_Reap(t->dhcpPidfd, true);  // one taken over is no child of ours: nothing to reap
        close(t->dhcpPidfd);
        LogInfo("%s (pid %d) stopped", t->settings.dhcpClient.c_str(), static_cast<int>(t->dhcpPid));
    } else if (t->dhcpPid > 0) {
        kill(t->dhcpPid, SIGTERM);
        waitpid(t->dhcpPid, nullptr, 0);
    }
    if (t->dhcpPid > 0) DropNote(t, "dhcp");
    unlink(RuntimePath(kDhcpPidName).c_str());
    delete t;
}

void TunnelSetup_RevertLeftover(const std::string& device, const TunnelSetupSettings& s)
{
    if (access(s.resolvedSocket.c_str(), F_OK) != 0 || if_nametoindex(device.c_str()) == 0) return;
    if (!LinkHolds(s, "dns", device) && !LinkHolds(s, "domain", device)) return;
    LogInfo("%s holds DNS settings that no running tunnel set", device.c_str());
    RunResolvectl(s, {"revert", device}, -1, "DNS settings of " + device + " are kept");
}

void TunnelSetup_Free(TunnelSetup* t)
{
    if (!t) return;
    EndThread(t);
    if (t->dhcpPidfd >= 0) close(t->dhcpPidfd);
    delete t;
}

bool TunnelSetup_FindTunDevice(pid_t pid, std::string* device)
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
