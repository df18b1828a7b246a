// Times how soon the engine's socket wait sees what it waits for: a reply sent 1.2 s into the wait
// (in its second one-second round), and a stop request sent 0.3 s into it. The reference is a
// plain poll() on the same kind of descriptor in the same run. Prints the medians in ms.
//
//   tovra-socket-wait-bench [RUNS]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "ClientSocket.h"
#include "QelError_linux.h"
#include "Thread_linux.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int Listener(int* port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        std::exit(1);
    *port = ntohs(a.sin_port);
    return fd;
}

// Runs fn on a worker thread whose stop event is set stopAfter seconds on (never when negative).
void OnWorker(const std::function<void(Thread*)>& fn, double stopAfter, Clock::time_point* stopped)
{
    struct Ctx {
        const std::function<void(Thread*)>* fn;
        Thread* thread;
    };
    Thread thread{};
    Ctx ctx{&fn, &thread};
    auto routine = [](void* arg) -> unsigned {
        auto* c = static_cast<Ctx*>(arg);
        (*c->fn)(c->thread);
        QelError_FreeThreadError();
        return 0;
    };
    if (!Thread_Create(&thread, routine, &ctx)) std::exit(1);
    if (stopAfter >= 0) {
        std::this_thread::sleep_for(std::chrono::duration<double>(stopAfter));
        *stopped = Clock::now();
        Thread_SendSignal(&thread);
    }
    Thread_Close(&thread);
}

// Connects to port and waits once for a reply or the owner's stop: the engine's wait, or a plain
// poll of the same two descriptors; returns when the wait ended.
Clock::time_point WaitOnce(int port, Thread* owner, bool engine)
{
    ClientSocket sock;
    ClientSocket_Init(&sock, CLIENT_SOCKET_STREAM, "127.0.0.1", port, -1, 10, owner);
    if (!_ClientSocket_Connect(&sock)) std::exit(1);
    if (engine) {
        _ClientSocket_Select(&sock, "recv");
    } else {
        pollfd p[2] = {{sock.socket, POLLIN, 0}, {Thread_StopEventFd(owner), POLLIN, 0}};
        poll(p, 2, 10000);
    }
    const Clock::time_point seen = Clock::now();
    ClientSocket_Close(&sock);
    return seen;
}

// From the reply's sending to the wait's end: the engine's wait, or a plain poll.
double ReplySeen(bool engine)
{
    int port = 0;
    int listener = Listener(&port);
    Clock::time_point sent{}, seen{};
    std::thread peer([&] {
        int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        sent = Clock::now();
        send(conn, "reply\n", 6, MSG_NOSIGNAL);
        char c;
        while (recv(conn, &c, 1, 0) > 0) {
        }
        close(conn);
    });
    OnWorker([&](Thread* owner) { seen = WaitOnce(port, owner, engine); }, -1, nullptr);
    peer.join();
    close(listener);
    return Ms(seen - sent);
}

// From the stop request to the wait's end: the engine's wait on a silent peer, or a plain poll of
// an eventfd.
double StopSeen(bool engine)
{
    int port = 0;
    int listener = Listener(&port);
    Clock::time_point stopped{}, seen{};
    OnWorker([&](Thread* owner) { seen = WaitOnce(port, owner, engine); }, 0.3, &stopped);
    close(listener);
    return Ms(seen - stopped);
}

}  // namespace

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    std::vector<double> reply, replyRef, stop, stopRef;
    for (int i = 0; i < runs; ++i) {
        reply.push_back(ReplySeen(true));
        replyRef.push_back(ReplySeen(false));
        stop.push_back(StopSeen(true));
        stopRef.push_back(StopSeen(false));
    }
    std::printf("reply seen after: %.2f ms (plain poll %.2f ms)\n", Median(reply), Median(replyRef));
    std::printf("stop seen after: %.2f ms (plain poll %.2f ms)\n", Median(stop), Median(stopRef));
    return 0;
}
