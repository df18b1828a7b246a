#include "VpnCmdProxyService_linux.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "AutoFree.h"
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
            return REFUSE("options: not an option :%.64s", word.c_str());
        const OptionRule* rule = FindOption(word.substr(2));
        if (!rule) return REFUSE("options: option not allowed :%.64s", word.c_str());
        int params = 0;
        for (++i; i < words.size() && words[i].compare(0, 2, "--") != 0; ++i, ++params) {
            if (!IsPlainValue(words[i]))
                return REFUSE("options: invalid parameter of %s :%.64s", word.c_str(), words[i].c_str());
        }
        if (params < rule->minParams || params > rule->maxParams)
            return REFUSE("options: wrong number of parameters of %s :%d", word.c_str(), params);
    }
    return true;
}

bool CheckPkcs12(const char* path, uid_t requester, int* pkcs12Fd)
{
    if (path[0] != '/') return REFUSE("pkcs12Path is not an absolute path");
    // O_PATH opens nothing: a device or FIFO is looked at, never opened for reading.
    UniqueFd handle(open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (handle.get() < 0) return REFUSE_ERRNO(errno, "pkcs12Path cannot be opened");
    struct stat st;
    if (fstat(handle.get(), &st) != 0) return REFUSE_ERRNO(errno, "pkcs12Path cannot be opened");
    if (S_ISLNK(st.st_mode)) return REFUSE("pkcs12Path is a symbolic link");
    if (S_ISFIFO(st.st_mode)) return REFUSE("pkcs12Path is a FIFO");
    if (!S_ISREG(st.st_mode)) return REFUSE("pkcs12Path is not a regular file");
    if (st.st_uid != requester) return REFUSE("pkcs12Path is not owned by the requesting user");
    if (st.st_size > VPN_PROXY_SERVICE_PKCS12_MAX) return REFUSE("pkcs12Path is too large");

    // Reopen the very file that was checked, whatever the path names by now.
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", handle.get());
    UniqueFd file(open(self, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (file.get() < 0) return REFUSE_ERRNO(errno, "pkcs12Path cannot be opened");
    struct stat again;
    if (fstat(file.get(), &again) != 0 || again.st_dev != st.st_dev || again.st_ino != st.st_ino)
        return REFUSE("pkcs12Path changed while it was checked");
    *pkcs12Fd = file.release();
    return true;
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

bool ReadRequest(int client, VpnCmdProxyRequest* request)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(VPN_PROXY_SERVICE_IO_TIMEOUT_MS);
    auto* in = reinterpret_cast<uint8_t*>(request);
    size_t got = 0;
    while (got < sizeof *request) {
        ssize_t n = recv(client, in + got, sizeof *request - got, 0);
        if (n > 0) {
            got += static_cast<size_t>(n);
            continue;
        }
        if (n == 0) return QEL_SET_ERROR(QEL_ERR_SYSTEM, EPIPE, "ReadFile failed");
        if (errno == EINTR) continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && WaitFor(client, POLLIN, deadline)) continue;
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "ReadFile failed");
    }
    return true;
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
        listen(sock.get(), 1) != 0) {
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
        _Service_SetState(service, SERVICE_STATE_RUNNING);
        for (;;) {
            pollfd fds[2] = {{service->stopEvent, POLLIN, 0}, {listenFd, POLLIN, 0}};
            int ready = poll(fds, 2, -1);
            if (ready < 0) {
                if (errno == EINTR) continue;
                QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "MsgWaitForMultipleObjectsEx failed");
                LogLastError();
                service->exitCode = 1;
                break;
            }
            // The stop control first, so a stream of clients cannot hold a stop back.
            if ((fds[0].revents & POLLIN) && _Service_Handler(service)) break;
            if (fds[1].revents & (POLLERR | POLLNVAL)) {
                QEL_SET_ERROR(QEL_ERR_SYSTEM, fds[1].revents & POLLNVAL ? EBADF : EIO,
                              "MsgWaitForMultipleObjectsEx failed");
                LogLastError();
                service->exitCode = 1;
                break;
            }
            if (!(fds[1].revents & POLLIN)) continue;

            int client = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (client < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
                QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "ConnectNamedPipe failed");
                LogLastError();
                std::this_thread::sleep_for(kPauseAfterClient);  // e.g. out of descriptors: no busy loop
                continue;
            }
            if (!_VpnProxyService_Transact(service, client)) LogLastError();
            close(client);
            std::this_thread::sleep_for(kPauseAfterClient);
        }
    }

    if (failed) {
        LogLastError();
        service->exitCode = 1;
    }
    if (listenFd >= 0) {
        close(listenFd);
        unlink(ctlPath.c_str());
    }
    // An OpenVPN that still runs keeps running, with its route and prefix policy.
    if (service->ovpnCmd) {
        OvpnCmd_Free(service->ovpnCmd);
        service->ovpnCmd = nullptr;
    }
    QEL_LOG_INFO("VpnCmdProxyService Stop.");
}

bool _VpnProxyService_Transact(Service* service, int client)
{
    ucred peer{};
    socklen_t len = sizeof peer;
    if (getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0)
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "getsockopt failed");

    VpnCmdProxyRequest request;
    VpnCmdProxyResponse reply;
    std::memset(&request, 0, sizeof request);
    std::memset(&reply, 0, sizeof reply);
    // The request carries the VPN password: leave no copy on the stack.
    struct Cleanse {
        VpnCmdProxyRequest* r;
        ~Cleanse() { OPENSSL_cleanse(r, sizeof *r); }
    } cleanse{&request};

    char line[256];
    if (!ReadRequest(client, &request)) {
        std::snprintf(line, sizeof line, "VpnCmdProxyService no request from uid:%u pid:%d",
                      static_cast<unsigned>(peer.uid), static_cast<int>(peer.pid));
        QEL_LOG_WARN(line);
        return false;
    }
    std::snprintf(line, sizeof line, "VpnCmdProxyService request method:%d uid:%u pid:%d",
                  static_cast<int>(request.method), static_cast<unsigned>(peer.uid), static_cast<int>(peer.pid));
    QEL_LOG_INFO(line);

    const bool done = _VpnProxyService_Exec(service, &request, &reply, &peer);
    const QelError outcome = *QelGetLastError();
    if (done) {
        std::snprintf(line, sizeof line, "VpnCmdProxyService request done pid:%u",
                      request.method == VPN_CMD_PROXY_EXEC ? reply.pid : 0u);
        QEL_LOG_INFO(line);
    }

    std::this_thread::sleep_for(kPauseBeforeReply);
    const bool written = WriteReply(client, &reply);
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

bool _VpnProxyService_StopOpenVpn(Service* service)
{
    // A service started anew has no record, but OpenVPN of its previous run may
    // still be up: a fresh record stops the one its pid file names.
    OvpnCmd* cmd = service->ovpnCmd;
    if (!cmd) {
        cmd = OvpnCmd_New();
        if (!cmd) return false;
    }
    if (!NetshCmd_RestorePrefixPolicy()) LogLastError();
    if (!OvpnCmd_Kill(cmd)) {
        if (cmd != service->ovpnCmd) OvpnCmd_Free(cmd);
        return false;
    }
    OvpnCmd_Free(cmd);
    service->ovpnCmd = nullptr;
    RemovePkcs12Copy();
    return true;
}

bool _VpnProxyService_Exec(Service* service, const VpnCmdProxyRequest* request, VpnCmdProxyResponse* reply,
                           const ucred* peer)
{
    reply->success = 0;
    bool done = false;
    do {
        const uint8_t* key = VpnCmdProxyAuthKey_Get();
        if (!key) break;
        if (CRYPTO_memcmp(request->key, key, sizeof request->key) != 0) {
            QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "Authentication failed");
            break;
        }

        if (request->method == VPN_CMD_PROXY_KILL) {
            if (!_VpnProxyService_StopOpenVpn(service)) break;
            reply->success = 1;
            done = true;
            break;
        }
        if (request->method != VPN_CMD_PROXY_EXEC) {
            QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "Unkown VpnCmdProxyRequestMethod :%d", static_cast<int>(request->method));
            break;
        }

        if (!_VpnProxyService_StopOpenVpn(service)) break;

        int pkcs12Fd = -1;
        if (!_VpnProxyService_IsValidExecRequest(&request->exec, peer->uid, &pkcs12Fd)) break;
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

        if (!_VpnProxyService_CopyPkcs12(pkcs12.get(), copyPath.c_str())) break;
        if (!NetshCmd_SetPrefixPolicy()) {
            CleanUpKeepingError([] {
                RemovePkcs12Copy();
                return true;
            });
            break;
        }
        OvpnCmd* cmd = OvpnCmd_New();
        if (!cmd || !OvpnCmd_Exec(cmd, &safe, peer->uid, peer->gid)) {
            // A failed start leaves the prefix policy as it found it.
            OvpnCmd_Free(cmd);
            CleanUpKeepingError([] {
                RemovePkcs12Copy();
                return NetshCmd_RestorePrefixPolicy();
            });
            break;
        }
        service->ovpnCmd = cmd;
        reply->success = 1;
        reply->pid = static_cast<uint32_t>(cmd->pid);
        done = true;
    } while (false);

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

bool _VpnProxyService_IsValidExecRequest(const VpnCmdProxyExecRequest* request, uid_t requester, int* pkcs12Fd)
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
            return REFUSE("%s is not an IPv4 address :%s", field.name, field.text);
    }

    if (request->remotePort < 1 || request->remotePort > 65535)
        return REFUSE("remotePort out of range :%d", request->remotePort);
    if (request->localPort != -1 && (request->localPort < 1 || request->localPort > 65535))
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
