#include "OvpnConn.h"

#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "CmdStdoutReader_linux.h"
#include "IfIpaddrs.h"
#include "QelConn.h"
#include "QelError_linux.h"
#include "QelLogger.h"
#include "QelUtil.h"

namespace {

constexpr const char* kSeeLogs = "see logs of openvpn";
constexpr int kNetworkChecks = 40;
constexpr auto kNetworkCheckPause = std::chrono::milliseconds(300);
// With routes to conflicting networks the box network is already local, so
// the interfaces tell nothing: give the routes time instead.
constexpr auto kRoutesSettle = std::chrono::milliseconds(5000);
constexpr const char* kTag = "[openvpn]";

enum class LineKind {
    Other,
    AdapterWait,
    AuthFailed,
    NoAdapter,
    AdapterBusy,
    CompletedWithErrors,
    Completed,
};

// The watched texts, in the order they are tested. Linux's OpenVPN names its
// tap device instead of waiting for a Windows adapter, and reports a missing or
// busy adapter in its own words.
LineKind Classify(const char* line)
{
    if (std::strstr(line, "Route: Waiting for TUN/TAP interface to come up...")) return LineKind::AdapterWait;
    if (const char* dev = std::strstr(line, "TUN/TAP device ")) {
        if (std::strstr(dev + std::strlen("TUN/TAP device "), " opened")) return LineKind::AdapterWait;
    }
    if (std::strstr(line, "AUTH: Received AUTH_FAILED control message") ||
        std::strstr(line, "AUTH: Received control message: AUTH_FAILED"))
        return LineKind::AuthFailed;
    if (std::strstr(line, "There are no TAP-Win32 adapters on this system") ||
        std::strstr(line, "Cannot open TUN/TAP dev"))
        return LineKind::NoAdapter;
    if (std::strstr(line, "All TAP-Win32 adapters on this system are currently in use"))
        return LineKind::AdapterBusy;
    if (const char* ioctl = std::strstr(line, "Cannot ioctl TUNSETIFF")) {
        if (std::strstr(ioctl, "busy")) return LineKind::AdapterBusy;
    }
    if (std::strstr(line, "Initialization Sequence Completed With Errors")) return LineKind::CompletedWithErrors;
    if (std::strstr(line, "Initialization Sequence Completed")) return LineKind::Completed;
    return LineKind::Other;
}

// Whether a descriptor polls readable right now (a passed timer, an ended process).
bool IsSignalled(int fd)
{
    if (fd < 0) return true;
    pollfd pfd{fd, POLLIN, 0};
    return poll(&pfd, 1, 0) != 0;
}

// The pause after an empty read: at most a second on the stop event, ended
// early by OpenVPN's next output, its end or the start deadline, so that a line
// is handled as it arrives. 0: stop requested; 1: time to read again; -1: failure.
// outputOpen goes false once every writer of the output has gone: that FIFO
// would poll readable for ever, and OpenVPN's end decides from then on.
int WaitForOutput(Thread* thread, const VpnCmdProxy* proxy, bool* outputOpen)
{
    using Clock = std::chrono::steady_clock;
    const int stopEvent = Thread_StopEventFd(thread);
    if (stopEvent < 0) {
        QEL_SET_ERROR(QEL_ERR_SYSTEM, EBADF, "WaitForSingleObject failed");
        return -1;
    }
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(1);
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd fds[4] = {{stopEvent, POLLIN, 0},
                         {*outputOpen ? proxy->outputPipe : -1, POLLIN, 0},
                         {proxy->process, POLLIN, 0},
                         {proxy->timer, POLLIN, 0}};
        const int ready = poll(fds, 4, left > 0 ? static_cast<int>(left) : 0);
        if (ready < 0) {
            if (errno == EINTR) continue;
            QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "WaitForSingleObject failed");
            return -1;
        }
        if (fds[0].revents & POLLIN) return 0;
        if (fds[0].revents) {
            QEL_SET_ERROR(QEL_ERR_SYSTEM, EBADF, "WaitForSingleObject failed");
            return -1;
        }
        if (fds[1].revents && !(fds[1].revents & POLLIN)) *outputOpen = false;
        return 1;
    }
}

// One line of OpenVPN's output, zero-terminated and cut at CR and LF:
// its length before the cut, 0 when none is there, negative on failure.
int32_t ReadLine(VpnCmdProxy* proxy, char (&line)[CLIENT_SOCKET_READER_LINE_MAX + 1])
{
    int32_t n = ClientSocketReader_Read(&proxy->reader, line);
    if (n <= 0) return n;
    line[n] = '\0';
    str_cut_crlf(line);
    return n;
}

// Logs every line the FIFO holds now; at OpenVPN's end also the last piece
// that never got its line feed.
void DrainOutput(VpnCmdProxy* proxy, QelLogger* logger, bool atEnd)
{
    if (proxy->outputPipe < 0) return;
    char line[CLIENT_SOCKET_READER_LINE_MAX + 1];
    while (ReadLine(proxy, line) > 0) QelLogger_Write(logger, kTag, line);
    ClientSocketReader* reader = &proxy->reader;
    if (atEnd && reader->partial_len > 0) {
        std::memcpy(line, reader->partial, static_cast<size_t>(reader->partial_len));
        line[reader->partial_len] = '\0';
        reader->partial_len = 0;
        str_cut_crlf(line);
        QelLogger_Write(logger, kTag, line);
    }
}

unsigned DrainThread(void* arg)
{
    OvpnConn* ovpn = &static_cast<QelConn*>(arg)->ovpn;
    VpnCmdProxy* proxy = ovpn->proxy;
    QelLogger* logger = QelLogger_GetInstance();
    const int stopEvent = Thread_StopEventFd(&ovpn->drainThread);
    char line[CLIENT_SOCKET_READER_LINE_MAX + 1];
    for (;;) {
        pollfd fds[2] = {{stopEvent, POLLIN, 0}, {proxy->outputPipe, POLLIN, 0}};
        int ready = poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents) break;
        if (fds[1].revents & POLLIN) {
            int32_t n;
            while ((n = ReadLine(proxy, line)) > 0) QelLogger_Write(logger, kTag, line);
            if (n < 0) break;
            continue;
        }
        // Every writer has gone: OpenVPN has ended and nothing more will come.
        if (fds[1].revents) break;
    }
    QelError_FreeThreadError();
    return 0;
}

// The output reader must be idle before anyone else touches the FIFO.
bool StopDrain(OvpnConn* ovpn)
{
    if (!ovpn->drainThread.running) return true;
    if (!Thread_SendSignal(&ovpn->drainThread)) return false;
    return Thread_Join(&ovpn->drainThread);
}

}  // namespace

int _OvpnConn_ClassifyLine(const char* line)
{
    return static_cast<int>(Classify(line));
}

int32_t _OvpnConn_ReadOutput(ClientSocketReader* reader)
{
    const int fd = *static_cast<const int*>(reader->context);
    pollfd pfd{fd, POLLIN, 0};
    // A FIFO whose writers are gone reads as end of file, which the plain pipe
    // reader reports as a failure. Here it only means OpenVPN has ended.
    if (poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLHUP) && !(pfd.revents & POLLIN)) return 0;
    return _CmdStdoutReader_Read(reader);
}

void _OvpnConn_SetIpAssignedError(int32_t isVirtualNetwork, const char* clientAddress)
{
    const bool hasAddress = clientAddress && clientAddress[0];
    if (isVirtualNetwork) {
        QEL_SET_ERROR(hasAddress ? QEL_ERR_VPN : QEL_ERR_NO_FREE_ADDR, 0, "%s", kSeeLogs);
    } else if (hasAddress) {
        QEL_SET_ERROR_INFO(QEL_ERR_ADDR_IN_USE, 0, clientAddress, "%s", kSeeLogs);
    } else {
        QEL_SET_ERROR(QEL_ERR_NO_LAN_ADDR, 0, "%s", kSeeLogs);
    }
}

bool _OvpnConn_WaitForBoxNetwork(const Ipaddr* boxNetwork)
{
    for (int check = 1; check <= kNetworkChecks; ++check) {
        int found = IfIpaddrs_Find(boxNetwork, nullptr);
        if (found == 0) return true;
        if (found < 0) return false;
        if (check < kNetworkChecks) std::this_thread::sleep_for(kNetworkCheckPause);
    }
    return false;
}

bool _OvpnConn_Start(QelConn* conn, const QelProfileBody* body, const AaaBindResponse* bind, const List* routes,
                     Thread* thread)
{
    OvpnConn* ovpn = &conn->ovpn;
    QelLogger* logger = QelLogger_GetInstance();
    ovpn->boxNetwork = bind->isVirtualNetwork ? bind->virtualBoxAddress : bind->boxAddress;
    ovpn->hasRoutes = routes && routes->count > 0;

    // Without a folder the name would land in the file system's root.
    const char* tempDir = ovpn->tempDir;
    if (!tempDir || !tempDir[0]) return QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "temporary folder is not set");
    // The path travels in a fixed field of the exec request: a longer one fails.
    char pkcs12Path[sizeof VpnCmdProxyExecRequest::pkcs12Path];
    int len = std::snprintf(pkcs12Path, sizeof pkcs12Path, "%s%ctmp", tempDir, '/');
    if (len < 0 || static_cast<size_t>(len) >= sizeof pkcs12Path)
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, ENAMETOOLONG, "%s%ctmp", tempDir, '/');

    auto fail = [&]() {
        if (ovpn->proxy) {
            // The start's own failure is what the caller must see.
            const QelError failure = *QelGetLastError();
            bool killed = VpnCmdProxy_Kill(ovpn->proxy);
            if (!killed) QelLogger_WriteError(logger, QelGetLastError());
            *QelGetLastError() = failure;
            // An OpenVPN that outlived the kill stays within reach of a later Stop.
            if (killed) {
                VpnCmdProxy_Free(ovpn->proxy);
                ovpn->proxy = nullptr;
            }
        }
        unlink(pkcs12Path);
        return false;
    };

    if (!QelProfileBody_ExportPkcs12(body, pkcs12Path)) return fail();
    ovpn->proxy = VpnCmdProxy_New();
    if (!ovpn->proxy) return fail();
    VpnCmdProxy* proxy = ovpn->proxy;

    // A failed exec has already stopped an OpenVPN it started.
    if (!VpnCmdProxy_Exec(proxy, body, bind, pkcs12Path, routes)) {
        VpnCmdProxy_Free(proxy);
        ovpn->proxy = nullptr;
        unlink(pkcs12Path);
        return false;
    }
    proxy->reader.read = _OvpnConn_ReadOutput;

    if (!VpnCmdProxy_SetTimeout(proxy)) return fail();
    if (ovpn->startDeadlineSeconds != OVPN_CONN_START_DEADLINE_SECONDS) {
        itimerspec due{};
        due.it_value.tv_sec = ovpn->startDeadlineSeconds > 0 ? ovpn->startDeadlineSeconds : 1;
        if (timerfd_settime(proxy->timer, 0, &due, nullptr) != 0) {
            QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "SetWaitableTimer failed");
            return fail();
        }
    }

    int adapterWaits = 0;
    bool completed = false;
    int lastWait = 1;
    bool gotLine = true;
    bool outputOpen = true;
    char line[CLIENT_SOCKET_READER_LINE_MAX + 1];
    for (;;) {
        if (!gotLine) {
            lastWait = WaitForOutput(thread, proxy, &outputOpen);
            if (lastWait != 1) break;
        }
        int32_t n = ReadLine(proxy, line);
        if (n < 0) return fail();
        if (n == 0) {
            gotLine = false;
            if (IsSignalled(proxy->timer)) break;
            if (!IsSignalled(proxy->process)) continue;
            DrainOutput(proxy, logger, true);
            break;
        }
        gotLine = true;
        QelLogger_Write(logger, kTag, line);
        LineKind kind = Classify(line);
        if (kind == LineKind::AdapterWait) {
            ++adapterWaits;
        } else if (kind == LineKind::AuthFailed) {
            QEL_SET_ERROR(QEL_ERR_VPN_LIMIT, 0, "%s", kSeeLogs);
            return fail();
        } else if (kind == LineKind::NoAdapter || kind == LineKind::AdapterBusy) {
            QEL_SET_ERROR(kind == LineKind::NoAdapter ? QEL_ERR_NO_ADAPTER : QEL_ERR_ADAPTER_BUSY, 0, "%s", line);
            return fail();
        } else if (kind == LineKind::Completed) {
            completed = true;
            break;
        }
    }

    if (lastWait == 0) {
        QEL_SET_ERROR(QEL_ERR_CANCELED, 0, "%s", "");
        return fail();
    }
    if (lastWait < 0) return fail();

    if (completed) {
        if (ovpn->hasRoutes) {
            std::this_thread::sleep_for(kRoutesSettle);
        } else if (!_OvpnConn_WaitForBoxNetwork(&ovpn->boxNetwork)) {
            _OvpnConn_SetIpAssignedError(bind->isVirtualNetwork, bind->clientAddress);
            return fail();
        }
        close(proxy->timer);
        proxy->timer = -1;
        unlink(pkcs12Path);
        if (!Thread_Create(&ovpn->drainThread, DrainThread, conn)) {
            // The status queries still read the output, only less often.
            QelLogger_WriteError(logger, QelGetLastError());
        }
        return true;
    }

    if (adapterWaits > 0) {
        if (ovpn->hasRoutes)
            QEL_SET_ERROR(QEL_ERR_CONFLICT_ROUTES, 0, "%s", "");
        else
            _OvpnConn_SetIpAssignedError(bind->isVirtualNetwork, bind->clientAddress);
        return fail();
    }
    QEL_SET_ERROR(bind->isVirtualNetwork ? QEL_ERR_VPN : QEL_ERR_ROUTER_UNSUITED, 0, "%s", kSeeLogs);
    return fail();
}

bool _OvpnConn_Stop(QelConn* conn)
{
    OvpnConn* ovpn = &conn->ovpn;
    if (!StopDrain(ovpn)) return false;
    if (!ovpn->proxy) return true;  // nothing was started
    if (!VpnCmdProxy_Kill(ovpn->proxy)) return false;
    VpnCmdProxy_Free(ovpn->proxy);
    ovpn->proxy = nullptr;

    if (ovpn->hasRoutes) {
        std::this_thread::sleep_for(kRoutesSettle);
        return true;
    }
    // Give the tunnel's address time to leave the interfaces.
    for (int check = 1; check <= kNetworkChecks; ++check) {
        if (IfIpaddrs_Find(&ovpn->boxNetwork, nullptr) != 0) break;
        if (check < kNetworkChecks) std::this_thread::sleep_for(kNetworkCheckPause);
    }
    return true;
}

bool _OvpnConn_GetStat(QelConn* conn, int32_t* up)
{
    OvpnConn* ovpn = &conn->ovpn;
    VpnCmdProxy* proxy = ovpn->proxy;
    if (!proxy) {
        *up = 0;
        return true;
    }
    if (!IsSignalled(proxy->process)) {
        *up = 1;
        // Without its reader thread the output is read here.
        if (!ovpn->drainThread.running) DrainOutput(proxy, QelLogger_GetInstance(), false);
        return true;
    }
    *up = 0;
    if (!StopDrain(ovpn)) return false;
    DrainOutput(proxy, QelLogger_GetInstance(), true);
    return true;
}

void _OvpnConn_Free(QelConn* conn)
{
    OvpnConn* ovpn = &conn->ovpn;
    // A reader that cannot be stopped still uses the proxy: leave both.
    if (!StopDrain(ovpn)) return;
    Thread_Close(&ovpn->drainThread);
    if (ovpn->proxy) {
        VpnCmdProxy_Free(ovpn->proxy);
        ovpn->proxy = nullptr;
    }
}
