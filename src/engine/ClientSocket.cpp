#include "ClientSocket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "QelError_linux.h"

namespace {

constexpr size_t kHostField = sizeof(ClientSocket::host);
constexpr int kBindAttempts = 6;
constexpr auto kBindPause = std::chrono::milliseconds(500);
// Well-known prefix of RFC 6052 gateways: IPv6-only networks reach IPv4 hosts through it.
constexpr const char* kNat64Prefix = "64:ff9b::";

struct AddrInfoFree {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoFree>;

// One address to try; copied out of the resolver's answer so that NAT64 forms can be added at the end.
struct Candidate {
    int family;
    int socktype;
    int protocol;
    sockaddr_storage address;
    socklen_t length;
    bool nat64;
};

int SocketTypeOf(const ClientSocket* sock)
{
    return sock->type == CLIENT_SOCKET_DGRAM ? SOCK_DGRAM : SOCK_STREAM;
}

// Resolver failures carry no errno; their own text stands in for the system's.
bool SetResolverError(int32_t code, int rc, const char* func, unsigned line)
{
    if (rc == EAI_SYSTEM) return QelSetLastError(func, __FILE__, line, code, errno, "getaddrinfo failed");
    return QelSetLastError(func, __FILE__, line, code, 0, "getaddrinfo failed :%s", gai_strerror(rc));
}

void AddCandidates(std::vector<Candidate>* list, const addrinfo* answer, bool nat64)
{
    for (const addrinfo* ai = answer; ai; ai = ai->ai_next) {
        if (!ai->ai_addr || ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
        Candidate c{};
        c.family = ai->ai_family;
        c.socktype = ai->ai_socktype;
        c.protocol = ai->ai_protocol;
        std::memcpy(&c.address, ai->ai_addr, ai->ai_addrlen);
        c.length = ai->ai_addrlen;
        c.nat64 = nat64;
        list->push_back(c);
    }
}

// The NAT64 form of an abandoned IPv4 candidate goes to the end of the list.
bool AppendNat64(std::vector<Candidate>* list, const Candidate& v4, const char* port_text)
{
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&v4.address);
    char dotted[INET_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET, &sin->sin_addr, dotted, sizeof dotted)) {
        return QEL_SET_ERROR(QEL_ERR_NETWORK, errno, "inet_ntop failed");
    }
    char text[sizeof "64:ff9b::" + INET_ADDRSTRLEN];
    std::snprintf(text, sizeof text, "%s%s", kNat64Prefix, dotted);

    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_socktype = v4.socktype;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* answer = nullptr;
    int rc = getaddrinfo(text, port_text, &hints, &answer);
    if (rc != 0) return SetResolverError(QEL_ERR_NETWORK, rc, __func__, __LINE__);
    AddrInfoPtr guard(answer);
    AddCandidates(list, answer, true);
    return true;
}

// Outcome of one candidate's attempt.
enum class Attempt { Connected, Abandoned, Fatal };

// Non-blocking mode, connect and the wait for it. A failure of the mode switch is reported
// under this name, as the callers' logs know it.
Attempt _ClisentSocket_ConnectWithNonblock(ClientSocket* sock, const Candidate& c)
{
    int one = 1;
    if (ioctl(sock->socket, FIONBIO, &one) != 0) {
        QelSetLastError("_ClisentSocket_ConnectWithNonblock", __FILE__, __LINE__, QEL_ERR_SYSTEM, errno,
                        "ioctlsocket failed");
        return Attempt::Abandoned;
    }

    int rc = connect(sock->socket, reinterpret_cast<const sockaddr*>(&c.address), c.length);
    if (rc != 0 && errno != EINPROGRESS && errno != EINTR) {
        const int err = errno;
        // An IPv4-only host has no route or source for the NAT64 form: that says nothing about
        // the peer, so the failure of the real address stays in the record.
        if (c.nat64 && (err == ENETUNREACH || err == EADDRNOTAVAIL)) return Attempt::Abandoned;
        // A socket whose connect failed at once looks writable to poll: waiting on it would
        // take it for connected. So give up this address now.
        QEL_SET_ERROR(QEL_ERR_NETWORK, err, "connect failed");
        return Attempt::Abandoned;
    }

    if (!_ClientSocket_Select(sock, "connect")) return Attempt::Abandoned;
    return _ClientSocket_GetName(sock) ? Attempt::Connected : Attempt::Fatal;
}

}  // namespace

bool ClientSocket_Init(ClientSocket* sock, int32_t type, const char* host, int32_t port, int32_t local_port,
                       uint32_t timeout, Thread* owner)
{
    std::memset(sock, 0, sizeof *sock);
    sock->socket = -1;
    if (!host) return QEL_SET_ERROR(QEL_ERR_SYSTEM, EINVAL, "host is missing");
    // A cut name would reach some other host: refuse it.
    if (std::strlen(host) >= kHostField) {
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, ENAMETOOLONG, "host is too long: %zu characters, %zu at most",
                             std::strlen(host), kHostField - 1);
    }
    std::memcpy(sock->host, host, std::strlen(host) + 1);
    sock->type = type;
    sock->port = port;
    sock->localPort = local_port;
    sock->timeout = timeout;
    sock->owner = owner;
    return true;
}

static bool (*g_connect_hook)(ClientSocket* sock) = nullptr;

void _ClientSocket_SetConnectHook(bool (*hook)(ClientSocket* sock))
{
    g_connect_hook = hook;
}

bool _ClientSocket_Connect(ClientSocket* sock)
{
    if (g_connect_hook) return g_connect_hook(sock);
    if (strnlen(sock->host, kHostField) == kHostField) {
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, ENAMETOOLONG, "host is too long");
    }
    char port_text[16];
    std::snprintf(port_text, sizeof port_text, "%d", sock->port);

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SocketTypeOf(sock);
    addrinfo* answer = nullptr;
    int rc = getaddrinfo(sock->host, port_text, &hints, &answer);
    if (rc != 0) return SetResolverError(QEL_ERR_NETWORK, rc, __func__, __LINE__);

    std::vector<Candidate> candidates;
    {
        AddrInfoPtr guard(answer);
        AddCandidates(&candidates, answer, false);
    }
    if (candidates.empty()) return QEL_SET_ERROR(QEL_ERR_NETWORK, 0, "getaddrinfo failed");

    // Indexing, not iterators: NAT64 forms are appended while walking.
    for (size_t i = 0; i < candidates.size(); ++i) {
        const Candidate c = candidates[i];
        sock->socket = ::socket(c.family, c.socktype | SOCK_CLOEXEC, c.protocol);
        if (sock->socket < 0) {
            const int err = errno;
            sock->socket = -1;
            // A host without IPv6 cannot try the NAT64 form; the real address's failure stays.
            if (c.nat64 && err == EAFNOSUPPORT) continue;
            return QEL_SET_ERROR(QEL_ERR_SYSTEM, err, "socket failed");
        }

        if (sock->localPort != -1) {
            addrinfo here{};
            here.ai_family = c.family;
            here.ai_socktype = c.socktype;
            here.ai_protocol = c.protocol;
            here.ai_addrlen = c.length;
            here.ai_addr = const_cast<sockaddr*>(reinterpret_cast<const sockaddr*>(&c.address));
            // On failure the system picks the port; the name read after the connect tells which.
            _ClientSocket_FixSourcePort(sock, &here);
        }

        switch (_ClisentSocket_ConnectWithNonblock(sock, c)) {
        case Attempt::Connected:
            return true;
        case Attempt::Fatal:
            ClientSocket_Close(sock);
            return false;
        case Attempt::Abandoned:
            break;
        }

        ClientSocket_Close(sock);
        // A loopback address has no NAT64 form: the gateway cannot reach this machine's
        // loopback, and the packets would only leave the machine.
        const auto* sin = reinterpret_cast<const sockaddr_in*>(&c.address);
        bool loopback = c.family == AF_INET && (ntohl(sin->sin_addr.s_addr) >> 24) == 127;
        if (c.family == AF_INET && !c.nat64 && !loopback) {
            if (!AppendNat64(&candidates, c, port_text)) return false;
        }
    }
    return false;
}

bool _ClientSocket_FixSourcePort(ClientSocket* sock, const struct addrinfo* candidate)
{
    char port_text[16];
    std::snprintf(port_text, sizeof port_text, "%d", sock->localPort);

    addrinfo hints{};
    hints.ai_family = candidate->ai_family;
    hints.ai_socktype = candidate->ai_socktype;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* answer = nullptr;
    int rc = getaddrinfo(nullptr, port_text, &hints, &answer);
    if (rc != 0) return SetResolverError(QEL_ERR_SYSTEM, rc, __func__, __LINE__);
    AddrInfoPtr guard(answer);

    int one = 1;
    if (setsockopt(sock->socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "setsockopt failed");
    }
    return _ClientSocket_BindWithRetry(sock, answer);
}

bool _ClientSocket_BindWithRetry(ClientSocket* sock, const struct addrinfo* local)
{
    int err = 0;
    for (int attempt = 0; attempt < kBindAttempts; ++attempt) {
        if (bind(sock->socket, local->ai_addr, local->ai_addrlen) == 0) return true;
        err = errno;
        // The port may still be held by an earlier socket on its way out.
        std::this_thread::sleep_for(kBindPause);
    }
    return QEL_SET_ERROR(QEL_ERR_SYSTEM, err, "bind failed");
}

bool _ClientSocket_Select(ClientSocket* sock, const char* operation)
{
    using Clock = std::chrono::steady_clock;
    const bool reading = std::strcmp(operation, "recv") == 0;
    const bool connecting = std::strcmp(operation, "connect") == 0;
    const int stopEvent = sock->owner ? Thread_StopEventFd(sock->owner) : -1;

    // Every round watches the socket and the stop event together, so neither a reply nor a
    // stop request waits for the next round. Without an owner every other round passes at
    // once, which keeps the give-up time of such a wait at about half the rounds.
    for (uint32_t round = 0; round < sock->timeout; ++round) {
        if (round % 2 == 1 && stopEvent < 0) {
            if (!sock->owner) continue;
            // An owner without a stop event: the wait on it fails and records why.
            if (Thread_WaitForSignal(sock->owner, 1) == 0) {
                return QEL_SET_ERROR(QEL_ERR_CANCELED, 0, "%s canceled", operation);
            }
            return false;
        }

        pollfd fds[2] = {{sock->socket, static_cast<short>(reading ? POLLIN : POLLOUT), 0}, {stopEvent, POLLIN, 0}};
        pollfd& pfd = fds[0];
        const Clock::time_point end = Clock::now() + std::chrono::seconds(1);
        int n;
        for (;;) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
            n = poll(fds, 2, left > 0 ? static_cast<int>(left) : 0);
            if (n >= 0 || errno != EINTR) break;
        }
        if (n < 0) return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "select failed");
        if (n == 0) continue;
        if (pfd.revents & POLLNVAL) return QEL_SET_ERROR(QEL_ERR_SYSTEM, EBADF, "select failed");

        // A socket that is ready wins over a stop request that came at the same time.
        if (!pfd.revents) {
            if (fds[1].revents & POLLIN) return QEL_SET_ERROR(QEL_ERR_CANCELED, 0, "%s canceled", operation);
            return QelSetLastError("Thread_WaitForSignal", __FILE__, __LINE__, QEL_ERR_SYSTEM, EBADF,
                                   "WaitForSingleObject failed");
        }

        if (connecting) {
            // A finished connect is writable whether it worked or not; its error says which.
            int so_error = 0;
            socklen_t len = sizeof so_error;
            if (getsockopt(sock->socket, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) {
                return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "select failed");
            }
            if (so_error != 0) return QEL_SET_ERROR(QEL_ERR_NETWORK, so_error, "connect failed");
            if (!(pfd.revents & POLLOUT)) return QEL_SET_ERROR(QEL_ERR_NETWORK, 0, "connect failed");
            return true;
        }
        // An error or hang-up is left to the send or recv that follows, which reports it.
        return true;
    }
    return QEL_SET_ERROR(QEL_ERR_NETWORK, 0, "%s timout", operation);
}

int32_t ClientSocket_Send(ClientSocket* sock, const void* bytes, uint32_t count)
{
    if (count == 0) return 0;
    if (sock->socket < 0) {
        QEL_SET_ERROR(QEL_ERR_NETWORK, EBADF, "send failed");
        return -1;
    }
    if (count > static_cast<uint32_t>(INT32_MAX)) {
        QEL_SET_ERROR(QEL_ERR_NETWORK, EMSGSIZE, "send failed");
        return -1;
    }
    const auto* p = static_cast<const char*>(bytes);
    uint32_t sent = 0;
    while (sent < count) {
        if (!_ClientSocket_Select(sock, "send")) return -1;
        ssize_t n = send(sock->socket, p + sent, count - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            QEL_SET_ERROR(QEL_ERR_NETWORK, errno, "send failed");
            return -1;
        }
        sent += static_cast<uint32_t>(n);
    }
    return static_cast<int32_t>(sent);
}

int32_t ClientSocket_Recv(ClientSocketReader* reader)
{
    auto* sock = static_cast<ClientSocket*>(reader->context);
    if (sock->socket < 0) {
        QEL_SET_ERROR(QEL_ERR_NETWORK, EBADF, "recv failed");
        return -1;
    }
    for (;;) {
        if (!_ClientSocket_Select(sock, "recv")) return -1;
        // MSG_TRUNC makes a datagram longer than the room show its real length instead of
        // arriving silently cut.
        const int flags = sock->type == CLIENT_SOCKET_DGRAM ? MSG_TRUNC : 0;
        ssize_t n = recv(sock->socket, reader->write_pos, static_cast<size_t>(reader->room), flags);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            QEL_SET_ERROR(QEL_ERR_NETWORK, errno, "recv failed");
            return -1;
        }
        if (n > reader->room) {
            QEL_SET_ERROR(QEL_ERR_NETWORK, EMSGSIZE, "recv failed");
            return -1;
        }
        return static_cast<int32_t>(n);
    }
}

bool _ClientSocket_GetName(ClientSocket* sock)
{
    sockaddr_storage name{};
    socklen_t len = sizeof name;
    if (getsockname(sock->socket, reinterpret_cast<sockaddr*>(&name), &len) != 0) {
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "getsockname failed");
    }
    char service[64] = {};
    char address[sizeof sock->localAddress] = {};
    int rc = getnameinfo(reinterpret_cast<const sockaddr*>(&name), len, address, sizeof address, service,
                         sizeof service, NI_NUMERICHOST | NI_NUMERICSERV);
    if (rc != 0) {
        if (rc == EAI_SYSTEM) return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "getnameinfo failed");
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "getnameinfo failed :%s", gai_strerror(rc));
    }
    std::memcpy(sock->localAddress, address, sizeof address);
    sock->localPort = std::atoi(service);
    return true;
}

void ClientSocket_Close(ClientSocket* sock)
{
    if (sock->socket == -1) return;
    if (sock->type != CLIENT_SOCKET_DGRAM) shutdown(sock->socket, SHUT_RDWR);
    close(sock->socket);
    sock->socket = -1;
}
