#include "ChildProcess_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace {

std::vector<char*> ArgvOf(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    return args;
}

// systemd's notification socket is the service's own: a child that finds it would report its
// status in the service's name.
std::vector<char*> ChildEnvironment()
{
    std::vector<char*> env;
    for (char** e = environ; *e; ++e)
        if (strncmp(*e, "NOTIFY_SOCKET=", 14) != 0) env.push_back(*e);
    env.push_back(nullptr);
    return env;
}

// The held child, between fork and exec: system calls only.
[[noreturn]] void RunHeld(int gate, char* const* args, char* const* env, int outFd)
{
    char go = 0;
    ssize_t n;
    while ((n = read(gate, &go, 1)) < 0 && errno == EINTR) {
    }
    if (n != 1) _exit(127);  // the caller has ended: nothing runs
    setsid();
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int out = outFd >= 0 ? outFd : open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) {
        int err = errno;
        (void)!write(gate, &err, sizeof err);
        _exit(127);
    }
    // Past 2 only the gate stays, closed by the exec: its end of file tells the caller it ran.
    if (gate > 3) syscall(SYS_close_range, 3u, static_cast<unsigned>(gate - 1), 0u);
    syscall(SYS_close_range, static_cast<unsigned>(gate + 1), ~0u, 0u);
    execve(args[0], args, env);
    int err = errno;
    (void)!write(gate, &err, sizeof err);
    _exit(127);
}

}  // namespace

int ChildProcess_SpawnHeld(const std::vector<std::string>& argv, int outFd, pid_t* pid, int* gate)
{
    std::vector<char*> args = ArgvOf(argv);
    std::vector<char*> env = ChildEnvironment();
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return errno;
    // Below 3 it would be overwritten by the standard descriptors.
    for (int i = 0; i < 2; ++i) {
        if (ends[i] > 2) continue;
        int moved = fcntl(ends[i], F_DUPFD_CLOEXEC, 3);
        int err = errno;
        close(ends[i]);
        ends[i] = moved;
        if (moved < 0) {
            if (ends[1 - i] >= 0) close(ends[1 - i]);
            return err;
        }
    }
    pid_t child = fork();
    if (child < 0) {
        int err = errno;
        close(ends[0]);
        close(ends[1]);
        return err;
    }
    if (child == 0) {
        close(ends[0]);  // only the caller holds its end, so that the caller's death is seen here
        RunHeld(ends[1], args.data(), env.data(), outFd);
    }
    close(ends[1]);
    *pid = child;
    *gate = ends[0];
    return 0;
}

int ChildProcess_Release(int gate)
{
    const char go = 1;
    int err = 0;
    if (send(gate, &go, 1, MSG_NOSIGNAL) != 1) {
        err = errno;
    } else {
        ssize_t n;
        while ((n = read(gate, &err, sizeof err)) < 0 && errno == EINTR) {
        }
        if (n < 0) err = errno;
        else if (n == 0) err = 0;  // closed by the exec
        else if (n != sizeof err || err == 0) err = EIO;
    }
    close(gate);
    return err;
}

int ChildProcess_Spawn(const std::vector<std::string>& argv, int outFd, pid_t* pid)
{
    pid_t child = 0;
    int gate = -1;
    if (int rc = ChildProcess_SpawnHeld(argv, outFd, &child, &gate)) return rc;
    if (int rc = ChildProcess_Release(gate)) {
        while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
        return rc;
    }
    *pid = child;
    return 0;
}

// glibc 2.36 declares the pidfd calls without C linkage for C++, so call the kernel directly.
int ChildProcess_OpenPidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

int ChildProcess_Signal(int pidfd, int sig)
{
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

int ChildProcess_RemainingMs(std::chrono::steady_clock::time_point deadline)
{
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left > 1000000 ? 1000000 : left);
}

int ChildProcess_Wait(int pidfd, int timeoutMs, int stopFd)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        pollfd fds[2] = {{pidfd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        int n = poll(fds, stopFd >= 0 ? 2 : 1, ChildProcess_RemainingMs(deadline));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (fds[0].revents) return 1;
        if (stopFd >= 0 && fds[1].revents) return 2;
        if (ChildProcess_RemainingMs(deadline) == 0) return 0;
    }
}

int ChildProcess_Reap(int pidfd, bool block)
{
    siginfo_t info{};
    while (waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | (block ? 0 : WNOHANG)) < 0) {
        if (errno != EINTR) return -1;
    }
    if (info.si_pid == 0) return -1;
    return info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
}

std::string ChildProcess_Join(const std::vector<std::string>& words)
{
    std::string line;
    for (const auto& w : words) {
        if (!line.empty()) line += ' ';
        line += w;
    }
    return line;
}

bool ChildProcess_ReadStartTime(pid_t pid, unsigned long long* startTime)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char line[2048];
    ssize_t n = read(fd, line, sizeof line - 1);
    close(fd);
    if (n <= 0) return false;
    line[n] = '\0';
    const char* p = std::strrchr(line, ')');  // the command name may hold blanks and parentheses
    if (!p) return false;
    p++;
    for (int field = 3; field < 22; field++) {
        while (*p == ' ') p++;
        while (*p && *p != ' ') p++;
        if (!*p) return false;
    }
    char* end = nullptr;
    errno = 0;
    unsigned long long value = std::strtoull(p, &end, 10);
    if (errno || end == p) return false;
    *startTime = value;
    return true;
}

namespace {

// A pidfd of pid while it is the process that started at startTime, ended or not; -1 otherwise.
int OpenPidfdOfSame(pid_t pid, unsigned long long startTime)
{
    int pidfd = ChildProcess_OpenPidfd(pid);
    if (pidfd < 0) return -1;
    unsigned long long now = 0;
    // Checked after the pidfd is held: a match means the pidfd is that very process.
    if (ChildProcess_ReadStartTime(pid, &now) && now == startTime) return pidfd;
    close(pidfd);
    return -1;
}

}  // namespace

int ChildProcess_OpenPidfdIfSame(pid_t pid, unsigned long long startTime)
{
    int pidfd = OpenPidfdOfSame(pid, startTime);
    if (pidfd < 0) return -1;
    // A parent that never waits (PID 1 in many containers) leaves it a zombie.
    pollfd ended{pidfd, POLLIN, 0};
    if (poll(&ended, 1, 0) == 0) return pidfd;
    close(pidfd);
    return -1;
}

void ChildProcess_ReapIfEnded(pid_t pid, unsigned long long startTime)
{
    int pidfd = OpenPidfdOfSame(pid, startTime);
    if (pidfd < 0) return;
    // Without a wait: one still running, or no child of ours, is left alone.
    ChildProcess_Reap(pidfd, false);
    close(pidfd);
}
