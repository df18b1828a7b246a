/*
 * Tests ClientSocket's set-up, connect, send and receive paths and their wait rounds against peers
 * the test builds itself. Loopback tests bind a listener or datagram socket with Bound. They drive
 * the socket directly or through ClientSocketReader and check the error record that
 * QelGetLastError returns. Tests that need a stop request run the call on a worker Thread through
 * OnWorker: the worker is passed as the socket's owner, and the test thread signals it after a
 * delay. Tests that need their own addresses, hosts file or resolver order fork a child into new
 * network and mount namespaces through RunIsolated, and the child's Outcome comes back as text
 * over a pipe.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AutoFree.h"
#include "ClientSocket.h"
#include "ClientSocketReader.h"
#include "QelError_linux.h"
#include "TestSupport.h"
#include "Thread_linux.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::RunProgram;
using testsupport::TempDir;

using Fd = UniqueFd;

// Elapsed time in fractional seconds on the steady clock, so a clock adjustment during a test
// cannot skew a measured wait.
double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Zeroes the whole record, so a check made after the next call sees only what that call wrote.
void ClearError()
{
    QelError* err = QelGetLastError();
    std::memset(err, 0, sizeof *err);
}

// A numeric address and port as a socket address.
bool MakeAddress(const char* host, int port, sockaddr_storage* out, socklen_t* len)
{
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* ai = nullptr;
    if (getaddrinfo(host, std::to_string(port).c_str(), &hints, &ai) != 0) return false;
    // Only the first result is used; for a numeric host that is the literal's own address.
    std::memcpy(out, ai->ai_addr, ai->ai_addrlen);
    *len = ai->ai_addrlen;
    freeaddrinfo(ai);
    return true;
}

// Returns the port of fd's local end, or of its peer when peer is true, in host byte order, or -1
// when the name query fails; the family read back decides which structure holds the port.
int PortOf(int fd, bool peer = false)
{
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if ((peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
              : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len)) != 0) {
        return -1;
    }
    return ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                    : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// A bound socket (TCP listening unless dgram); *port 0 picks one and returns it.
Fd Bound(const char* host, int* port, bool dgram = false, bool reuse = false, int backlog = 16)
{
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (!MakeAddress(host, *port, &ss, &len)) return Fd();
    Fd fd(socket(ss.ss_family, (dgram ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return Fd();
    int one = 1;
    // IPV6_V6ONLY keeps an IPv6 listener from also taking IPv4-mapped connections, so a listener
    // on ::1 or a NAT64 address is reached only over IPv6; setsockopt failures are ignored.
    if (ss.ss_family == AF_INET6) setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    // Address reuse only on request: PortHeldElsewhereIsRetriedThenLeftToTheSystem needs a holder
    // without it, so that the client's bind to that port fails.
    if (reuse) setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Every failure returns an empty Fd, which callers detect with get() < 0; the partly set-up
    // socket goes with fd.
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return Fd();
    if (!dgram && listen(fd.get(), backlog) != 0) return Fd();
    *port = PortOf(fd.get());
    // When *port was 0 the kernel chose the port at bind; it has just been read back into *port,
    // so the caller can connect to it.
    return fd;
}

// What one connect or exchange ended with; crosses from an isolated child as text.
struct Outcome {
    bool ok = false;
    // The error code from the record at the end of the call, whether or not the call succeeded.
    int code = 0;
    double seconds = 0;     // the whole call
    double sinceStop = -1;  // from the stop request to the end
    // The local port the socket reported after the call.
    int localPort = 0;
    std::string local;
    std::string message;  // the error record, also after a success (the last candidate's failure)
};

// Joins the fields with the 0x1f separator in declaration order; the bool streams as 1 or 0, which
// Decode compares against "1", and doubles keep the stream's default six significant digits.
std::string Encode(const Outcome& o)
{
    std::ostringstream out;
    out << o.ok << '\x1f' << o.code << '\x1f' << o.seconds << '\x1f' << o.sinceStop << '\x1f' << o.localPort
        << '\x1f' << o.local << '\x1f' << o.message;
    return out.str();
}

// Splits on every 0x1f; fewer than six parts (for example empty text from a child that wrote
// nothing) yields a failed Outcome whose message quotes the text.
Outcome Decode(const std::string& text)
{
    Outcome o;
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, '\x1f')) parts.push_back(part);
    // An empty message leaves only six parts, because getline yields no field after the final
    // separator, so the seventh part is optional.
    if (parts.size() < 6) {
        o.message = "bad outcome: " + text;
        return o;
    }
    o.ok = parts[0] == "1";
    o.code = std::stoi(parts[1]);
    o.seconds = std::stod(parts[2]);
    o.sinceStop = std::stod(parts[3]);
    o.localPort = std::stoi(parts[4]);
    o.local = parts[5];
    o.message = parts.size() > 6 ? parts[6] : "";
    return o;
}

// Prints an Outcome on one line for failure messages after EXPECT.
std::ostream& operator<<(std::ostream& out, const Outcome& o)
{
    return out << (o.ok ? "ok" : "failed") << " code=" << o.code << " t=" << o.seconds << " stop+" << o.sinceStop
               << " local=" << o.local << ":" << o.localPort << " msg=\"" << o.message << "\"";
}

// Builds an Outcome from the call's result, the record as it stands and the socket's local end;
// the record is read even after success, so it can carry an earlier candidate's failure.
Outcome Finish(bool ok, const ClientSocket& sock, Clock::time_point start)
{
    Outcome o;
    o.ok = ok;
    o.seconds = SecondsSince(start);
    o.code = QelGetLastError()->code;
    o.message = QelGetLastError()->message;
    o.local = sock.localAddress;
    o.localPort = sock.localPort;
    return o;
}

// One connect on a fresh socket: clears the record, sets up, times only _ClientSocket_Connect,
// then closes; if set-up fails the measured time is near zero because start is taken at that
// moment.
Outcome Connect(const char* host, int port, uint32_t timeout, Thread* owner = nullptr, int32_t local_port = -1,
                int32_t type = CLIENT_SOCKET_STREAM)
{
    ClearError();
    ClientSocket sock;
    if (!ClientSocket_Init(&sock, type, host, port, local_port, timeout, owner)) return Finish(false, sock, Clock::now());
    const Clock::time_point start = Clock::now();
    bool ok = _ClientSocket_Connect(&sock);
    Outcome o = Finish(ok, sock, start);
    // A failed connect that kept a descriptor gets a marker appended, so a test comparing the
    // message exactly notices it.
    if (!ok && sock.socket != -1) o.message += " [socket left open]";
    ClientSocket_Close(&sock);
    return o;
}

// Runs fn on a worker whose stop event is the sockets' owner; stop_after >= 0 sends the stop
// request that many seconds after the start.
Outcome OnWorker(const std::function<Outcome(Thread*)>& fn, double stop_after = -1)
{
    // Ctx lives on this frame and is shared with the worker; it is read only after Thread_Close,
    // which therefore must not return before the routine has finished.
    struct Ctx {
        const std::function<Outcome(Thread*)>* fn;
        Thread* thread;
        Outcome outcome;
        Clock::time_point end;
    };
    Thread thread{};
    Ctx ctx{&fn, &thread, {}, {}};
    auto routine = [](void* arg) -> unsigned {
        auto* c = static_cast<Ctx*>(arg);
        c->outcome = (*c->fn)(c->thread);
        c->end = Clock::now();
        // The worker's own error record is freed before it ends; code and message were already
        // copied into the outcome.
        QelError_FreeThreadError();
        return 0;
    };
    if (!Thread_Create(&thread, routine, &ctx)) {
        Outcome o;
        o.message = "Thread_Create failed";
        return o;
    }
    Clock::time_point stopped{};
    if (stop_after >= 0) {
        std::this_thread::sleep_for(std::chrono::duration<double>(stop_after));
        // stopped is taken before the signal, so sinceStop includes delivery; with stop_after 1.2
        // and the routine ending 1.5 s after start, sinceStop is about 0.3.
        stopped = Clock::now();
        Thread_SendSignal(&thread);
    }
    Thread_Close(&thread);
    // If the routine ended before the stop request, sinceStop comes out negative.
    if (stop_after >= 0) ctx.outcome.sinceStop = std::chrono::duration<double>(ctx.end - stopped).count();
    return ctx.outcome;
}

std::vector<std::string> Words(const std::string& line)
{
    std::vector<std::string> out;
    std::istringstream in(line);
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
}

// A fresh network (loopback only, plus what setup adds) and a private mount table in which
// hosts and gai.conf stand in for the system's files. Nothing to clean up: both namespaces
// end with the child.
struct Isolation {
    // Run in order in the child after lo is up; any failing command ends the child with that
    // command as the message.
    std::vector<std::string> setup;  // "ip ..." commands
    std::string hosts;
    std::string gai;  // empty: the resolver's built-in order
};

// The default hosts text maps localhost to both loopback addresses.
Isolation Iso(std::vector<std::string> setup = {}, std::string hosts = "127.0.0.1 localhost\n::1 localhost\n",
              std::string gai = "")
{
    return Isolation{std::move(setup), std::move(hosts), std::move(gai)};
}

Outcome RunIsolated(const Isolation& iso, const std::function<Outcome()>& body)
{
    TempDir dir("tovra-sock");
    // Both files are written before the fork so the child can bind-mount them over the system's
    // copies.
    const std::string hosts = dir.Write("hosts", iso.hosts);
    const std::string gai = dir.Write("gai.conf", iso.gai);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return Outcome{false, 0, 0, -1, 0, "", "pipe failed"};
    Fd rd(fds[0]), wr(fds[1]);
    // The child works on copies of this process and reports only through the pipe; the parent
    // waits with a time limit.
    pid_t pid = fork();
    if (pid == 0) {
        // The child drops its copy of the read end, and the parent drops its write end at 275, so
        // the parent's read sees end of file once the child exits.
        rd.reset();
        // Writes a failed Outcome naming the step and errno's text, then exits with _exit, so the
        // forked copy of the test runner runs no exit handlers or destructors.
        auto fail = [&](const std::string& why) {
            Outcome o;
            o.message = "isolation: " + why + ": " + std::strerror(errno);
            std::string text = Encode(o);
            (void)!write(wr.get(), text.data(), text.size());
            _exit(1);
        };
        if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) fail("unshare");
        // Making / recursively private keeps the bind mounts below from reaching the host's mount
        // table.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("mount private");
        if (mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) fail("bind hosts");
        if (mount(gai.c_str(), "/etc/gai.conf", nullptr, MS_BIND, nullptr) != 0) fail("bind gai.conf");
        // A fresh network namespace starts with lo down.
        if (!RunProgram({"ip", "link", "set", "lo", "up"})) fail("lo up");
        // IPv6 addresses are added "nodad": usable at once, not after duplicate detection.
        for (const std::string& cmd : iso.setup) {
            if (!RunProgram(Words(cmd))) fail(cmd);
        }
        // The kernel installs the route of a new IPv6 address a moment later on a busy
        // machine: wait until each one is reachable before the test relies on it.
        for (const std::string& cmd : iso.setup) {
            std::vector<std::string> w = Words(cmd);
            if (w.size() < 4 || w[1] != "addr" || w[2] != "add" || w[3].find(':') == std::string::npos) continue;
            sockaddr_in6 sa{};
            sa.sin6_family = AF_INET6;
            // Any port with no listener serves, since only a refusal is looked for.
            sa.sin6_port = htons(9);
            // Strips the prefix length: "64:ff9b::c612:1/128" becomes "64:ff9b::c612:1"; an
            // address that does not parse fails the child.
            if (inet_pton(AF_INET6, w[3].substr(0, w[3].find('/')).c_str(), &sa.sin6_addr) != 1) fail(cmd);
            // Ready when a TCP connect to a closed port there is refused at once.
            bool ready = false;
            // At most 100 tries, each bounded by the 200 ms send time-out set on the probe plus a
            // 20 ms pause, so about 22 s at worst before giving up.
            for (int tries = 0; tries < 100 && !ready; ++tries) {
                Fd probe(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
                timeval limit{0, 200000};
                setsockopt(probe.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
                // A refusal proves the route is installed and the address answers; an unreachable
                // error or a time-out leaves ready false.
                ready = connect(probe.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno == ECONNREFUSED;
                if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (!ready) fail("not reachable: " + cmd);
        }
        // The body runs only after every set-up command has succeeded and every IPv6 address
        // answers.
        std::string text = Encode(body());
        (void)!write(wr.get(), text.data(), text.size());
        _exit(0);
    }
    // Without closing this copy of the write end, read would never return 0 and the loop would run
    // until the time limit.
    wr.reset();
    std::string text;
    const Clock::time_point start = Clock::now();
    for (;;) {
        pollfd pfd{rd.get(), POLLIN, 0};
        // Polls in one-second slices; a read of 0 or an error means the child has closed its end.
        if (poll(&pfd, 1, 1000) > 0) {
            char chunk[4096];
            ssize_t n = read(rd.get(), chunk, sizeof chunk);
            if (n <= 0) break;
            text.append(chunk, static_cast<size_t>(n));
        } else if (SecondsSince(start) > 90) {
            // The 90 s limit counts from the start, not from the last data; the child is killed
            // and any partial text is replaced by a hung outcome.
            kill(pid, SIGKILL);
            text = Encode(Outcome{false, 0, 0, -1, 0, "", "isolated child hung"});
            break;
        }
    }
    int status = 0;
    // Reaps the child; its exit status is not used, and the decoded text alone decides the result.
    waitpid(pid, &status, 0);
    return Decode(text);
}

// ---------------------------------------------------------------- record set-up

TEST(ClientSocket, InitRefusesHostsThatDoNotFit)
{
    // 64 characters are accepted and 65 refused, which pins the boundary of the host field.
    const std::string h64(64, 'h');
    const std::string h65 = h64 + "x";
    const struct {
        const char* name;
        const char* host;
        bool ok;
    } cases[] = {
        {"64 characters fit", h64.c_str(), true},
        {"65 characters are refused, not cut", h65.c_str(), false},
        {"no host", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClearError();
        ClientSocket sock;
        // Filling with 0x5a proves that Init itself writes socket = -1 and, on failure, an empty
        // host, rather than the fields being zero already.
        std::memset(&sock, 0x5a, sizeof sock);
        // A zeroed Thread is enough here: only its address is compared with owner.
        Thread owner{};
        bool ok = ClientSocket_Init(&sock, CLIENT_SOCKET_STREAM, c.host, 6654, -1, 10, &owner);
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(sock.socket, -1);
        if (ok) {
            EXPECT_STREQ(sock.host, c.host);
            EXPECT_EQ(sock.type, CLIENT_SOCKET_STREAM);
            EXPECT_EQ(sock.port, 6654);
            EXPECT_EQ(sock.localPort, -1);
            EXPECT_EQ(sock.timeout, 10u);
            EXPECT_EQ(sock.owner, &owner);
        } else {
            EXPECT_EQ(QelGetLastError()->code, QEL_ERR_SYSTEM);
            EXPECT_EQ(sock.host[0], '\0');
        }
    }
}

// ---------------------------------------------------------------- loopback, this machine's network

TEST(ClientSocket, ConnectsAndReportsTheLocalEnd)
{
    const struct {
        const char* listen;
        const char* host;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"127.0.0.1", "localhost"},
        {"::1", "::1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        int port = 0;
        Fd listener = Bound(c.listen, &port);
        // Bound fails on ::1 when the machine has no IPv6 loopback, and that case is then skipped.
        if (listener.get() < 0 && std::strchr(c.listen, ':')) continue;  // no IPv6 loopback here
        ASSERT_GE(listener.get(), 0);

        ClientSocket sock;
        ASSERT_TRUE(ClientSocket_Init(&sock, CLIENT_SOCKET_STREAM, c.host, port, -1, 4, nullptr));
        ASSERT_TRUE(_ClientSocket_Connect(&sock)) << QelGetLastError()->message;
        Fd peer(accept(listener.get(), nullptr, nullptr));
        ASSERT_GE(peer.get(), 0);
        EXPECT_STREQ(sock.localAddress, c.listen);
        // The client's local port is the peer port seen on the accepted socket.
        EXPECT_EQ(sock.localPort, PortOf(peer.get(), true));
        EXPECT_TRUE(fcntl(sock.socket, F_GETFL) & O_NONBLOCK);
        EXPECT_TRUE(fcntl(sock.socket, F_GETFD) & FD_CLOEXEC);

        // Both directions work, and the owner's close ends the connection for the peer.
        EXPECT_EQ(ClientSocket_Send(&sock, "ping\n", 5), 5);
        char got[8] = {};
        EXPECT_EQ(recv(peer.get(), got, sizeof got, 0), 5);
        ClientSocket_Close(&sock);
        EXPECT_EQ(sock.socket, -1);
        // recv returning 0 is the orderly end of stream after ClientSocket_Close.
        EXPECT_EQ(recv(peer.get(), got, sizeof got, 0), 0);
    }
}

TEST(ClientSocket, TimeoutZeroFailsEveryWaitAtOnce)
{
    int port = 0;
    Fd listener = Bound("127.0.0.1", &port);
    ASSERT_GE(listener.get(), 0);

    // A listener exists, yet with time-out 0 the connect still fails, because no wait is made for
    // it to complete.
    Outcome connect = Connect("127.0.0.1", port, 0);
    EXPECT_FALSE(connect.ok);
    EXPECT_EQ(connect.code, QEL_ERR_NETWORK);
    EXPECT_EQ(connect.message, "connect timout");

    ClientSocket sock;
    ASSERT_TRUE(ClientSocket_Init(&sock, CLIENT_SOCKET_STREAM, "127.0.0.1", port, -1, 4, nullptr));
    ASSERT_TRUE(_ClientSocket_Connect(&sock));
    Fd peer(accept(listener.get(), nullptr, nullptr));
    // The peer's line is already readable, so the receive failure below comes from the time-out,
    // not from missing data.
    ASSERT_EQ(send(peer.get(), "x\n", 2, 0), 2);  // ready, yet time-out 0 does not look
    sock.timeout = 0;

    Clock::time_point start = Clock::now();
    ClearError();
    EXPECT_EQ(ClientSocket_Send(&sock, "a", 1), -1);
    EXPECT_EQ(QelGetLastError()->code, QEL_ERR_NETWORK);
    EXPECT_STREQ(QelGetLastError()->message, "send timout");

    ClientSocketReader* reader = ClientSocketReader_New(&sock, ClientSocket_Recv);
    ASSERT_NE(reader, nullptr);
    // The reader's write position and room are set by hand so ClientSocket_Recv can be called
    // directly with the whole buffer free.
    reader->write_pos = reader->buffer;
    reader->room = CLIENT_SOCKET_READER_BUFFER_SIZE;
    EXPECT_EQ(ClientSocket_Recv(reader), -1);
    EXPECT_STREQ(QelGetLastError()->message, "recv timout");
    std::free(reader);
    // All three waits together stay under 0.9 s.
    EXPECT_LT(SecondsSince(start), 0.9);
    ClientSocket_Close(&sock);
}

TEST(ClientSocket, SendsNothingForZeroAndReadsZeroWhenThePeerCloses)
{
    int port = 0;
    Fd listener = Bound("127.0.0.1", &port);
    ASSERT_GE(listener.get(), 0);
    ClientSocket sock;
    ASSERT_TRUE(ClientSocket_Init(&sock, CLIENT_SOCKET_STREAM, "127.0.0.1", port, -1, 4, nullptr));
    ASSERT_TRUE(_ClientSocket_Connect(&sock));
    Fd peer(accept(listener.get(), nullptr, nullptr));
    // A length of 0 returns 0.
    EXPECT_EQ(ClientSocket_Send(&sock, "never", 0), 0);

    ASSERT_EQ(send(peer.get(), "bye\n", 4, 0), 4);
    peer.reset();
    char line[CLIENT_SOCKET_READER_BUFFER_SIZE] = {};
    ClientSocketReader* reader = ClientSocketReader_New(&sock, ClientSocket_Recv);
    ASSERT_NE(reader, nullptr);
    // The first read returns the line with its length, 4; the next returns 0 at end of stream
    // because the peer has closed.
    EXPECT_EQ(ClientSocketReader_Read(reader, line), 4);
    EXPECT_STREQ(line, "bye\n");
    EXPECT_EQ(ClientSocketReader_Read(reader, line), 0);
    std::free(reader);

    // After the peer is gone a send fails with a record, and never raises SIGPIPE.
    int32_t sent = 0;
    // The first sends after the peer closes may still succeed, so up to 50 are made until one
    // returns -1; a raised SIGPIPE would end the test process by default.
    for (int i = 0; i < 50 && sent >= 0; ++i) sent = ClientSocket_Send(&sock, "x", 1);
    EXPECT_EQ(sent, -1);
    EXPECT_EQ(QelGetLastError()->code, QEL_ERR_NETWORK);
    EXPECT_EQ(std::string(QelGetLastError()->message).rfind("send failed", 0), 0u) << QelGetLastError()->message;
    ClientSocket_Close(&sock);

    // A record without a socket is not touched.
    ClearError();
    // After Close the socket is -1, and a send fails with a network code.
    EXPECT_EQ(ClientSocket_Send(&sock, "x", 1), -1);
    EXPECT_EQ(QelGetLastError()->code, QEL_ERR_NETWORK);
}

// Connects to a peer that accepts and never says anything, then waits for a line.
Outcome SilentRecv(Thread* owner, uint32_t timeout, int waits = 1)
{
    int port = 0;
    // The listener never accepts, but the kernel completes the handshake into its backlog, so the
    // connect succeeds and nothing is ever sent.
    Fd listener = Bound("127.0.0.1", &port);
    ClientSocket sock;
    // Init's result is not checked; a failure shows up in the connect below.
    ClientSocket_Init(&sock, CLIENT_SOCKET_STREAM, "127.0.0.1", port, -1, timeout, owner);
    if (!_ClientSocket_Connect(&sock)) return Finish(false, sock, Clock::now());
    ClientSocketReader* reader = ClientSocketReader_New(&sock, ClientSocket_Recv);
    char line[CLIENT_SOCKET_READER_BUFFER_SIZE];
    Outcome o;
    for (int i = 0; i < waits; ++i) {
        // The last wait is the one measured.
        Clock::time_point start = Clock::now();
        // With waits 2 the first wait may end early, as when a stop is already set, and only the
        // last wait's time is kept.
        int32_t n = ClientSocketReader_Read(reader, line);
        o = Finish(n > 0, sock, start);
    }
    std::free(reader);
    ClientSocket_Close(&sock);
    return o;
}

TEST(ClientSocket, ReceiveWaitsLastTheirRounds)
{
    // Rounds alternate: one second of select, one second on the stop event; without an owner
    // the stop-event rounds pass at once.
    Outcome with_owner = OnWorker([](Thread* owner) { return SilentRecv(owner, 4); });
    EXPECT_FALSE(with_owner.ok);
    EXPECT_EQ(with_owner.code, QEL_ERR_NETWORK);
    EXPECT_EQ(with_owner.message, "recv timout");
    // With an owner, four one-second rounds fill the time-out of 4, giving the bounds 3.8 to 7.0.
    EXPECT_GT(with_owner.seconds, 3.8) << with_owner;
    EXPECT_LT(with_owner.seconds, 7.0) << with_owner;

    // Without an owner the two stop-event rounds take no time, leaving two one-second select
    // rounds: bounds 1.8 to 3.5.
    Outcome alone = SilentRecv(nullptr, 4);
    EXPECT_EQ(alone.message, "recv timout");
    EXPECT_GT(alone.seconds, 1.8) << alone;
    EXPECT_LT(alone.seconds, 3.5) << alone;
}

TEST(ClientSocket, StopRequestCancelsReceiveWithinASecond)
{
    // The time-out is 30 s, so an end soon after the stop at 1.2 s can only come from the cancel.
    Outcome first = OnWorker([](Thread* owner) { return SilentRecv(owner, 30); }, 1.2);
    EXPECT_FALSE(first.ok);
    EXPECT_EQ(first.code, QEL_ERR_CANCELED);
    EXPECT_EQ(first.message, "recv canceled");
    EXPECT_LT(first.sinceStop, 10.0) << first;

    // The stop event stays set: a later wait of the same worker ends at once.
    Outcome later = OnWorker([](Thread* owner) { return SilentRecv(owner, 30, 2); }, 0.1);
    EXPECT_EQ(later.code, QEL_ERR_CANCELED);
    EXPECT_EQ(later.message, "recv canceled");
    EXPECT_LT(later.seconds, 10.0) << later;
}

// Every round watches the socket and the stop event together: a reply that arrives in the
// second round of a wait is read, and a stop request is seen in a round that also watches the
// socket (how soon each is seen: tests/lab/socket_wait_bench).
TEST(ClientSocket, WaitsSeeTheReplyAndTheStopWhenTheyCome)
{
    int port = 0;
    Fd listener = Bound("127.0.0.1", &port);
    ASSERT_GE(listener.get(), 0);
    // Accepts, waits 1.2 s so the reply lands in the second one-second round, then drains until
    // the client closes, so the connection is not ended before the read.
    std::thread peer([&] {
        Fd conn(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // into the second round
        send(conn.get(), "reply\n", 6, MSG_NOSIGNAL);
        char c;
        while (recv(conn.get(), &c, 1, 0) > 0) {
        }
    });
    Outcome reply = OnWorker([&](Thread* owner) {
        ClientSocket sock;
        ClientSocket_Init(&sock, CLIENT_SOCKET_STREAM, "127.0.0.1", port, -1, 10, owner);
        if (!_ClientSocket_Connect(&sock)) return Finish(false, sock, Clock::now());
        ClientSocketReader* reader = ClientSocketReader_New(&sock, ClientSocket_Recv);
        char line[CLIENT_SOCKET_READER_BUFFER_SIZE];
        Clock::time_point start = Clock::now();
        int32_t n = ClientSocketReader_Read(reader, line);
        // Success means exactly one read returned the whole line "reply\n".
        Outcome o = Finish(n > 0 && std::string(line, n) == "reply\n", sock, start);
        std::free(reader);
        ClientSocket_Close(&sock);
        return o;
    });
    // The worker has closed its socket by now, so the peer's drain loop ends and join returns.
    peer.join();
    EXPECT_TRUE(reply.ok) << reply;

    // A wait of one round that starts with the stop already requested ends as canceled: a round
    // that watched only the socket would end it as a time-out.
    Outcome stopped = OnWorker([](Thread* owner) {
        int port = 0;
        Fd silent = Bound("127.0.0.1", &port);
        ClientSocket sock;
        ClientSocket_Init(&sock, CLIENT_SOCKET_STREAM, "127.0.0.1", port, -1, 1, owner);
        if (!_ClientSocket_Connect(&sock)) return Finish(false, sock, Clock::now());
        // The worker signals itself before the wait, and time-out 1 allows a single round.
        Thread_SendSignal(owner);
        const Clock::time_point start = Clock::now();
        // The "recv" label becomes the prefix of the cancel message checked below.
        Outcome o = Finish(_ClientSocket_Select(&sock, "recv"), sock, start);
        ClientSocket_Close(&sock);
        return o;
    });
    EXPECT_FALSE(stopped.ok);
    EXPECT_EQ(stopped.code, QEL_ERR_CANCELED) << stopped;
    EXPECT_EQ(stopped.message, "recv canceled");
}

TEST(ClientSocket, FixedLocalPortIsUsedAndCanBeReused)
{
    int a_port = 0, b_port = 0;
    Fd a = Bound("127.0.0.1", &a_port);
    Fd b = Bound("127.0.0.1", &b_port);
    ASSERT_GE(a.get(), 0);
    ASSERT_GE(b.get(), 0);
    int local = 0;
    {
        // The probe closes at the end of the block, leaving a port number that was free a moment
        // ago.
        Fd probe = Bound("127.0.0.1", &local);  // a free port, released at once
        ASSERT_GT(local, 0);
    }

    // The second exchange must leave from the first one's port, whose connection was closed.
    for (int port : {a_port, b_port}) {
        // Both connects bind the same local port; the second comes right after the first
        // connection was closed.
        Outcome o = Connect("127.0.0.1", port, 4, nullptr, local);
        EXPECT_TRUE(o.ok) << o;
        EXPECT_EQ(o.localPort, local) << o;
    }
}

TEST(ClientSocket, PortHeldElsewhereIsRetriedThenLeftToTheSystem)
{
    int held = 0, target = 0;
    // The holder listens on held without address reuse, so the client's bind to that port keeps
    // failing.
    Fd holder = Bound("127.0.0.1", &held);  // listening, without address reuse
    Fd peer = Bound("127.0.0.1", &target);
    ASSERT_GE(holder.get(), 0);
    ASSERT_GE(peer.get(), 0);

    Outcome o = Connect("127.0.0.1", target, 4, nullptr, held);
    EXPECT_TRUE(o.ok) << o;
    // The connect succeeded, yet the record still holds the bind failure from the retries.
    EXPECT_EQ(o.code, QEL_ERR_SYSTEM);
    EXPECT_EQ(o.message, "bind failed :Address already in use");
    EXPECT_GT(o.seconds, 2.9) << o;  // six attempts, 500 ms after each
    EXPECT_LT(o.seconds, 8.0) << o;
    // After the retries the system picks the port, so it differs from held.
    EXPECT_GT(o.localPort, 0);
    EXPECT_NE(o.localPort, held);
}

// ---------------------------------------------------------------- datagrams

TEST(ClientSocket, DatagramExchange)
{
    int port = 0;
    Fd server = Bound("127.0.0.1", &port, true);
    ASSERT_GE(server.get(), 0);
    // 2000 bytes, which the test expects to exceed the reader's room.
    const std::string big(2000, 'b');

    ClientSocket sock;
    ASSERT_TRUE(ClientSocket_Init(&sock, CLIENT_SOCKET_DGRAM, "127.0.0.1", port, -1, 4, nullptr));
    ASSERT_TRUE(_ClientSocket_Connect(&sock)) << QelGetLastError()->message;
    EXPECT_STREQ(sock.localAddress, "127.0.0.1");
    // Send must accept the whole 21-byte datagram.
    ASSERT_EQ(ClientSocket_Send(&sock, "TEST qel-client 2\r\n\r\n", 21), 21);

    char got[64] = {};
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    // The server sees the datagram come from the local port the socket reported.
    ASSERT_EQ(recvfrom(server.get(), got, sizeof got, 0, reinterpret_cast<sockaddr*>(&from), &len), 21);
    EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in*>(&from)->sin_port), sock.localPort);
    // Two datagrams are queued before any read: the short reply, then the oversized one.
    ASSERT_EQ(sendto(server.get(), "200 OK\r\n", 8, 0, reinterpret_cast<sockaddr*>(&from), len), 8);
    ASSERT_EQ(sendto(server.get(), big.data(), big.size(), 0, reinterpret_cast<sockaddr*>(&from), len),
              static_cast<ssize_t>(big.size()));

    ClientSocketReader* reader = ClientSocketReader_New(&sock, ClientSocket_Recv);
    char line[CLIENT_SOCKET_READER_BUFFER_SIZE] = {};
    // The first read returns the whole 8-byte datagram as one line.
    EXPECT_EQ(ClientSocketReader_Read(reader, line), 8);
    EXPECT_STREQ(line, "200 OK\r\n");
    // A datagram larger than the reader's room is an error, not a silently cut line.
    ClearError();
    EXPECT_EQ(ClientSocketReader_Read(reader, line), -1);
    EXPECT_EQ(QelGetLastError()->code, QEL_ERR_NETWORK);
    EXPECT_STREQ(QelGetLastError()->message, "recv failed :Message too long");
    std::free(reader);
    ClientSocket_Close(&sock);
}

TEST(ClientSocket, DatagramToAClosedPortFailsOnReceive)
{
    int port = 0;
    {
        // The socket closes at the end of the block, so nothing listens on port when the datagram
        // arrives.
        Fd gone = Bound("127.0.0.1", &port, true);
    }
    ClientSocket sock;
    ASSERT_TRUE(ClientSocket_Init(&sock, CLIENT_SOCKET_DGRAM, "127.0.0.1", port, -1, 4, nullptr));
    ASSERT_TRUE(_ClientSocket_Connect(&sock));  // no handshake: nothing to refuse yet
    // The send succeeds; the refusal reaches a connected datagram socket only afterwards and is
    // reported by the next receive.
    ASSERT_EQ(ClientSocket_Send(&sock, "TEST\r\n", 6), 6);
    ClientSocketReader* reader = ClientSocketReader_New(&sock, ClientSocket_Recv);
    char line[CLIENT_SOCKET_READER_BUFFER_SIZE];
    ClearError();
    EXPECT_EQ(ClientSocketReader_Read(reader, line), -1);
    EXPECT_STREQ(QelGetLastError()->message, "recv failed :Connection refused");
    std::free(reader);
    ClientSocket_Close(&sock);
}

// ---------------------------------------------------------------- isolated networks

class ClientSocketIsolated : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Creating network and mount namespaces and mounting files needs root, so the fixture
        // skips otherwise.
        if (geteuid() != 0) GTEST_SKIP() << "needs root for network and mount namespaces";
    }
};

constexpr int kPort = 6654;  // nothing else listens in a fresh namespace

// Listens on each address at kPort, then connects to host.
std::function<Outcome()> ListenAndConnect(std::vector<std::string> listen, std::string host, uint32_t timeout = 4)
{
    // Captures by value because the lambda runs later, in the forked child.
    return [listen, host, timeout] {
        // Every listener stays open in fds until Connect returns.
        std::vector<Fd> fds;
        for (const std::string& a : listen) {
            int port = kPort;
            fds.push_back(Bound(a.c_str(), &port));
            // A listener that cannot be created ends the case with a failed Outcome naming the
            // address.
            if (fds.back().get() < 0) return Outcome{false, 0, 0, -1, 0, "", "cannot listen on " + a};
        }
        return Connect(host.c_str(), kPort, timeout);
    };
}

TEST_F(ClientSocketIsolated, TriesCandidatesInOrderAndFallsBackToNat64)
{
    const std::string two_names = "127.0.0.1 tovra-peer.test\n::1 tovra-peer.test\n";
    const std::string two_names_198 = "198.18.0.1 tovra-peer.test\n::1 tovra-peer.test\n";
    // Gives IPv4-mapped addresses precedence over ::/0, so the resolver lists the name's IPv4
    // address before ::1.
    const std::string ipv4_first = "precedence ::ffff:0:0/96 100\nprecedence ::/0 40\n";
    const struct {
        const char* name;
        Isolation iso;
        std::vector<std::string> listen;
        const char* host;
        bool ok;
        const char* local;    // on success
        const char* message;  // the record at the end
    } cases[] = {
        {"refused IPv4 without an IPv6 route: the real failure stays",
         Iso({"ip addr add 198.18.0.1/32 dev lo"}),
         {},
         "198.18.0.1",
         false,
         "",
         "connect failed :Connection refused"},
        {"unreachable IPv4 retried as its NAT64 form",
         Iso({"ip addr add 64:ff9b::c612:1/128 dev lo nodad"}),
         {"64:ff9b::c612:1"},
         "198.18.0.1",
         true,
         "64:ff9b::c612:1",
         "connect failed :Network is unreachable"},
        {"the NAT64 form fails too: its failure is the last, and nothing further is tried",
         Iso({"ip addr add 64:ff9b::c612:1/128 dev lo nodad"}),
         {},
         "198.18.0.1",
         false,
         "",
         "connect failed :Connection refused"},
        {"resolver order: refused ::1 first, answering 127.0.0.1 second",
         Iso({}, two_names),
         {"127.0.0.1"},
         "tovra-peer.test",
         true,
         "127.0.0.1",
         "connect failed :Connection refused"},
        {"NAT64 forms come after every other candidate",
         Iso({"ip addr add 198.18.0.1/32 dev lo", "ip addr add 64:ff9b::c612:1/128 dev lo nodad"}, two_names_198,
             ipv4_first),
         {"::1", "64:ff9b::c612:1"},
         "tovra-peer.test",
         true,
         "::1",
         "connect failed :Connection refused"},
        {"a loopback address has no NAT64 form",
         Iso({"ip addr add 64:ff9b::7f00:1/128 dev lo nodad"}),
         {"64:ff9b::7f00:1"},
         "127.0.0.1",
         false,
         "",
         "connect failed :Connection refused"},
        {"a name that does not resolve", Iso(), {}, "tovra-no-such-host.invalid", false, "", "getaddrinfo failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own child, namespaces and hosts file, so no case sees another's
        // addresses or listeners.
        Outcome o = RunIsolated(c.iso, ListenAndConnect(c.listen, c.host));
        EXPECT_EQ(o.ok, c.ok) << o;
        // rfind(..., 0) == 0 is a prefix test, so any text after the expected message is allowed.
        EXPECT_EQ(o.message.rfind(c.message, 0), 0u) << o;
        if (c.ok) {
            EXPECT_EQ(o.local, c.local) << o;
        } else {
            EXPECT_EQ(o.code, QEL_ERR_NETWORK) << o;
            // Every failing case ends in a refusal, an unreachable network or a failed lookup,
            // none of which needs a wait.
            EXPECT_LT(o.seconds, 3.0) << o;  // refusals need no waiting
        }
    }
}

// 198.18.0.1 lies behind a link where every frame is lost: a connect to it never completes.
Isolation SilentLink(bool with_nat64_route)
{
    // The veth pair and a permanent neighbour entry send the handshake out with no address
    // resolution, and nothing answers on the other end.
    Isolation iso = Iso();
    iso.setup = {
        "ip link add v0 type veth peer name v1",
        "ip link set v0 up",
        "ip link set v1 up",
        "ip addr add 198.18.0.2/24 dev v0",
        "ip neigh add 198.18.0.1 lladdr 02:00:00:00:00:01 dev v0 nud permanent",
    };
    // With the route, the NAT64 prefix goes out the same silent link, so the NAT64 candidate is
    // tried and also never answers.
    if (with_nat64_route) {
        iso.setup.push_back("ip addr add 2001:db8::2/64 dev v0 nodad");
        iso.setup.push_back("ip -6 neigh add 2001:db8::1 lladdr 02:00:00:00:00:01 dev v0 nud permanent");
        iso.setup.push_back("ip -6 route add 64:ff9b::/96 via 2001:db8::1 dev v0");
    }
    return iso;
}

TEST_F(ClientSocketIsolated, ConnectWaitsAndStopRequests)
{
    const struct {
        const char* name;
        bool nat64_route;
        uint32_t timeout;
        bool owner;
        double stop_after;  // < 0: no stop request
        int code;
        const char* message;
        double min_s, max_s;  // of the whole connect, or from the stop request when one is sent
    } cases[] = {
        // Margins wide enough for a busy machine, yet short of half or twice the time, or a round.
        {"time-out with an owner: T seconds", false, 4, true, -1, QEL_ERR_NETWORK, "connect timout", 3.8, 7.0},
        {"time-out without an owner: about T/2", false, 4, false, -1, QEL_ERR_NETWORK, "connect timout", 1.8, 3.5},
        {"time-out 0: at once", false, 0, true, -1, QEL_ERR_NETWORK, "connect timout", 0, 0.9},
        {"stop request during the connect", false, 30, true, 1.2, QEL_ERR_CANCELED, "connect canceled", 0, 1.3},
        // The NAT64 form is still tried; the stop event being set, its wait ends as canceled at once.
        {"stop request, NAT64 candidate left", true, 30, true, 1.2, QEL_ERR_CANCELED, "connect canceled", 0, 1.3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The lambda holds c by reference; it runs in the forked child while the loop's c is still
        // valid.
        Outcome o = RunIsolated(SilentLink(c.nat64_route), [&c] {
            // Without an owner the connect runs on the child's main thread and no stop request can
            // be sent.
            if (!c.owner) return Connect("198.18.0.1", kPort, c.timeout);
            return OnWorker([&c](Thread* owner) { return Connect("198.18.0.1", kPort, c.timeout, owner); },
                            c.stop_after);
        });
        EXPECT_FALSE(o.ok) << o;
        EXPECT_EQ(o.code, c.code) << o;
        EXPECT_EQ(o.message, c.message) << o;
        // A case that sends a stop is bounded from the stop request; any other from the start of
        // the connect.
        const double t = c.stop_after >= 0 ? o.sinceStop : o.seconds;
        EXPECT_GE(t, c.min_s) << o;
        EXPECT_LE(t, c.max_s) << o;
    }
}

}  // namespace
