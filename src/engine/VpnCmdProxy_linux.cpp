#include "VpnCmdProxy_linux.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "AutoFree.h"
#include "CmdStdoutReader_linux.h"
#include "PlatformPaths.h"
#include "QelError_linux.h"
#include "VpnCmdProxyAuthKey.h"

namespace {

constexpr int kBusyAttempts = 10;
constexpr auto kBusyPause = std::chrono::milliseconds(500);
constexpr int kStartDeadlineSeconds = 60;
// The service answers within its own bounds (stopping an earlier OpenVPN takes
// up to 60 s, a start up to about 10 s), possibly after one client before us.
// A service that never answers must not hold the connection worker forever.
constexpr auto kReplyDeadline = std::chrono::seconds(180);

using Clock = std::chrono::steady_clock;

std::string RuntimePath(const char* name)
{
    return PlatformPaths_RuntimeDir() + "/" + name;
}

// Copies text into a fixed field, cut to the field and zero-terminated; null gives an empty field.
template <size_t N>
void CopyCut(char (&field)[N], const char* text)
{
    if (!text) return;
    size_t n = strnlen(text, N - 1);
    std::memcpy(field, text, n);
    field[n] = '\0';
}

int RemainingMs(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

// Waits for events on fd until the deadline; false with errno set on failure or time-out.
bool WaitFor(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        pollfd pfd{fd, events, 0};
        int ready = poll(&pfd, 1, RemainingMs(deadline));
        if (ready > 0) return true;
        if (ready == 0) {
            errno = ETIMEDOUT;
            return false;
        }
        if (errno != EINTR) return false;
    }
}

// Connects to the control socket. Busy (the service serves another client, or
// its socket does not listen at this moment) counts as a retry.
bool ConnectControl(UniqueFd& sock)
{
    const std::string path = RuntimePath(VPN_CMD_PROXY_CTL_NAME);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path)
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, ENAMETOOLONG, "CreateFile failed :%s", path.c_str());
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

    for (int attempt = 1;; ++attempt) {
        UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (fd.get() < 0) return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "CreateFile failed :%s", path.c_str());
        if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
            sock.reset(fd.release());
            return true;
        }
        int err = errno;
        bool busy = err == EAGAIN || err == ECONNREFUSED;
        if (!busy || attempt >= kBusyAttempts)
            return QEL_SET_ERROR(QEL_ERR_SYSTEM, err, "CreateFile failed :%s", path.c_str());
        std::this_thread::sleep_for(kBusyPause);
    }
}

}  // namespace

VpnCmdProxy* VpnCmdProxy_New()
{
    auto* proxy = static_cast<VpnCmdProxy*>(std::calloc(1, sizeof(VpnCmdProxy)));
    if (!proxy) {
        QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "malloc failed");
        return nullptr;
    }
    proxy->process = -1;
    proxy->outputPipe = -1;
    proxy->timer = -1;
    return proxy;
}

void VpnCmdProxy_Free(VpnCmdProxy* proxy)
{
    if (!proxy) return;
    if (proxy->process >= 0) close(proxy->process);
    if (proxy->outputPipe >= 0) close(proxy->outputPipe);
    if (proxy->timer >= 0) close(proxy->timer);  // closing also disarms it
    std::free(proxy);
}

bool _VpnCmdProxy_FillExecRequest(VpnCmdProxyExecRequest* exec, const QelProfileBody* body,
                                  const AaaBindResponse* bind, const char* pkcs12Path, const List* routes)
{
    exec->securityArchVer = body->securityArchVer;
    exec->connProto = bind->connProto;
    exec->isVirtualNetwork = bind->isVirtualNetwork;
    CopyCut(exec->user, bind->user);
    CopyCut(exec->password, bind->password);
    // A cut path would name another file: refuse it instead.
    if (pkcs12Path && std::strlen(pkcs12Path) >= sizeof exec->pkcs12Path)
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, ENAMETOOLONG, "%s", pkcs12Path);
    CopyCut(exec->pkcs12Path, pkcs12Path);
    CopyCut(exec->remoteAddress, bind->dstAddress);
    exec->remotePort = bind->dstPort;
    exec->localPort = bind->localPort;
    exec->transport = bind->transport;

    // An IPv6 box network has no dotted text: its fields stay empty, the
    // failure stays recorded, and the rest is filled all the same.
    if (bind->isVirtualNetwork) {
        if (!Ipaddr_GetStrWithoutPrefix(&bind->virtualBoxAddress, exec->routeGateway)) exec->routeGateway[0] = '\0';
        if (!Ipaddr_GetStrWithoutAddr(&bind->virtualBoxAddress, exec->tunnelNetmask)) exec->tunnelNetmask[0] = '\0';
    } else {
        CopyCut(exec->routeGateway, bind->gateway);
        if (!Ipaddr_GetStrWithoutAddr(&bind->boxAddress, exec->tunnelNetmask)) exec->tunnelNetmask[0] = '\0';
    }
    CopyCut(exec->dns1, bind->dns1);
    CopyCut(exec->dns2, bind->dns2);
    CopyCut(exec->tunnelLocalAddress, bind->clientAddress);

    struct RouteFields {
        char* network;
        char* mask;
    };
    const RouteFields fields[2] = {{exec->route1Network, exec->route1Mask}, {exec->route2Network, exec->route2Mask}};
    uint32_t count = routes ? routes->count : 0;
    for (uint32_t i = 0; i < count && i < 2; ++i) {
        const auto* route = static_cast<const Ipaddr*>(List_Get(routes, static_cast<int>(i)));
        if (!route) return QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "invalid route list");
        if (!Ipaddr_GetStrWithoutPrefix(route, fields[i].network)) return false;
        if (!Ipaddr_GetStrWithoutAddr(route, fields[i].mask)) return false;
    }
    CopyCut(exec->options, bind->options);
    return true;
}

bool VpnCmdProxy_Exec(VpnCmdProxy* proxy, const QelProfileBody* body, const AaaBindResponse* bind,
                      const char* pkcs12Path, const List* routes)
{
    VpnCmdProxyRequest request_record;
    VpnCmdProxyResponse response_record;
    VpnCmdProxyRequest* request = &request_record;
    VpnCmdProxyResponse* response = &response_record;
    std::memset(request, 0, sizeof *request);
    std::memset(response, 0, sizeof *response);
    // The request carries the VPN password: leave no copy on the stack.
    struct Cleanse {
        VpnCmdProxyRequest* r;
        ~Cleanse() { OPENSSL_cleanse(r, sizeof *r); }
    } cleanse{request};

    request->method = VPN_CMD_PROXY_EXEC;
    const uint8_t* key = VpnCmdProxyAuthKey_Get();
    if (!key) return false;
    std::memcpy(request->key, key, sizeof request->key);

    if (!_VpnCmdProxy_FillExecRequest(&request->exec, body, bind, pkcs12Path, routes)) return false;

    if (!_VpnCmdProxy_Transact(request, response)) return false;
    if (response->success == 0) {
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "VpnCmdProxyServer Exec failed :%.1023s", response->errorText);
    }
    const uint32_t pid = response->pid;

    // OpenVPN runs from here on: when its output or process cannot be opened,
    // the service is still asked to stop it, so no tunnel is left behind.
    auto stopStarted = [proxy] {
        const QelError failure = *QelGetLastError();
        VpnCmdProxy_Kill(proxy);
        *QelGetLastError() = failure;
        return false;
    };

    const std::string output = RuntimePath(VPN_CMD_PROXY_STDOUT_NAME);
    int fd = open(output.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "CreateFile failed :%s", output.c_str());
        return stopStarted();
    }
    if (proxy->outputPipe >= 0) close(proxy->outputPipe);
    proxy->outputPipe = fd;

    std::memset(&proxy->reader, 0, sizeof proxy->reader);
    proxy->reader.context = &proxy->outputPipe;
    proxy->reader.read = _CmdStdoutReader_Read;

    // Wait-only: a pidfd gives no right over the process but to watch it end.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (pidfd < 0) {
        QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "OpenProcess failed :%d", static_cast<int>(pid));
        return stopStarted();
    }
    if (proxy->process >= 0) close(proxy->process);
    proxy->process = pidfd;
    return true;
}

bool VpnCmdProxy_Kill(VpnCmdProxy* proxy)
{
    // OpenVPN's output has no reader of ours from here on, while it ends.
    if (proxy->outputPipe >= 0) {
        close(proxy->outputPipe);
        proxy->outputPipe = -1;
    }

    VpnCmdProxyRequest request;
    VpnCmdProxyResponse response;
    std::memset(&request, 0, sizeof request);
    std::memset(&response, 0, sizeof response);
    request.method = VPN_CMD_PROXY_KILL;
    const uint8_t* key = VpnCmdProxyAuthKey_Get();
    if (!key) return false;
    std::memcpy(request.key, key, sizeof request.key);

    if (!_VpnCmdProxy_Transact(&request, &response)) return false;
    if (response.success == 0)
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "VpnCmdProxyServer Kill failed :%.1023s", response.errorText);
    return true;
}

bool VpnCmdProxy_SetTimeout(VpnCmdProxy* proxy)
{
    if (proxy->timer >= 0) {
        close(proxy->timer);
        proxy->timer = -1;
    }
    int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (fd < 0) return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "CreateWaitableTimer failed");
    itimerspec due{};
    due.it_value.tv_sec = kStartDeadlineSeconds;
    if (timerfd_settime(fd, 0, &due, nullptr) != 0) {
        int err = errno;
        close(fd);
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, err, "SetWaitableTimer failed");
    }
    proxy->timer = fd;
    return true;
}

bool _VpnCmdProxy_Transact(const VpnCmdProxyRequest* request, VpnCmdProxyResponse* response)
{
    UniqueFd sock;
    if (!ConnectControl(sock)) return false;
    const Clock::time_point deadline = Clock::now() + kReplyDeadline;

    const auto* out = reinterpret_cast<const uint8_t*>(request);
    size_t sent = 0;
    while (sent < sizeof *request) {
        ssize_t n = send(sock.get(), out + sent, sizeof *request - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && WaitFor(sock.get(), POLLOUT, deadline)) continue;
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, n < 0 ? errno : EPIPE, "WriteFile failed");
    }

    auto* in = reinterpret_cast<uint8_t*>(response);
    size_t got = 0;
    while (got < sizeof *response) {
        ssize_t n = recv(sock.get(), in + got, sizeof *response - got, 0);
        if (n > 0) {
            got += static_cast<size_t>(n);
            continue;
        }
        if (n == 0) return QEL_SET_ERROR(QEL_ERR_SYSTEM, EPIPE, "ReadFile failed");
        if (errno == EINTR) continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && WaitFor(sock.get(), POLLIN, deadline)) continue;
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "ReadFile failed");
    }
    return true;
}
