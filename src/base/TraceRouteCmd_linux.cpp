/*
 * Starts the system traceroute as a child writing into a pipe, then reads its output line by line
 * and keeps the hop addresses in a list. TraceRouteCmd_Exec checks the host and spawns the program
 * in its own process group with a fixed argument list. It records the pipe ends, pid, hop limit
 * and a deadline in seconds. _TraceRouteCmd_ReadHops pulls lines through a ClientSocketReader
 * bound to the pipe's read end, parses each with _TraceRouteCmd_ParseLine, and waits on the pipe
 * and an optional stop descriptor when no line is ready. TraceRouteCmd_Close releases the pipe,
 * stops and reaps the child, and frees the list.
 */
#include "TraceRouteCmd_linux.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>

#include "ClientSocketReader.h"
#include "CmdStdoutReader_linux.h"
#include "PlatformPaths.h"
#include "QelError_linux.h"

extern char** environ;

namespace {

int64_t MonotonicSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec);
}

int64_t MonotonicMilliseconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits until the pipe has output, the stop event is set (1) or the deadline
// passes. 0 when there is something to read or the time is up, 1 on a stop, -1
// on failure.
int WaitForOutput(const TraceRouteCmd* cmd, int stop_fd)
{
    // The deadline is kept in whole seconds, so it is converted to milliseconds here. Example:
    // deadline 1015 s with the clock at 1,012,300 ms leaves 2700 ms.
    const int64_t left = cmd->deadline * 1000 - MonotonicMilliseconds();
    if (left <= 0) return 0;
    pollfd fds[2] = {{cmd->read_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    // With no stop descriptor (-1), only the pipe is polled.
    const nfds_t count = stop_fd >= 0 ? 2 : 1;
    for (;;) {
        // Each round waits at most 1000 ms, so the caller rechecks the reader and the deadline at
        // least every second.
        int n = poll(fds, count, static_cast<int>(std::min<int64_t>(left, 1000)));
        // Pipe readiness and a time-out both give 0; when the stop event and the pipe are ready
        // together, the stop wins.
        if (n >= 0) return count == 2 && (fds[1].revents & POLLIN) ? 1 : 0;
        if (errno != EINTR) {
            QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "WaitForMultipleObjects failed");
            return -1;
        }
    }
}

// The host becomes a program argument: nothing that could read as an option
// or split into several words.
bool IsAcceptableHost(const char* host)
{
    if (!host || !*host || host[0] == '-') return false;
    size_t len = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(host); *p; ++p, ++len) {
        // Bytes up to 0x20 cover space, tab, line breaks and the other control characters; bytes
        // of 0x80 and above are let through.
        if (*p <= 0x20 || *p == 0x7F) return false;
    }
    // Example: a 64-character host is accepted and a 65-character one is refused.
    return len <= TRACEROUTE_HOST_MAX;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The two flags record what was initialised, so the destructor destroys only those objects on
// every early return of PrepareSpawn or Exec.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    bool actions_ready = false;
    bool attr_ready = false;
    ~SpawnSetup()
    {
        if (actions_ready) posix_spawn_file_actions_destroy(&actions);
        if (attr_ready) posix_spawnattr_destroy(&attr);
    }
};

// stdout is the pipe, stdin and stderr /dev/null, nothing else inherited; own
// process group so that Close can stop whatever it started; signals as new.
int PrepareSpawn(SpawnSetup* s, int out_fd)
{
    int rc = posix_spawn_file_actions_init(&s->actions);
    if (rc != 0) return rc;
    s->actions_ready = true;
    // The write end is duplicated onto standard output; a duplicate made this way does not carry
    // close-on-exec, while the original pipe descriptors do.
    if ((rc = posix_spawn_file_actions_adddup2(&s->actions, out_fd, STDOUT_FILENO)) != 0) return rc;
    if ((rc = posix_spawn_file_actions_addopen(&s->actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0)) != 0) return rc;
    if ((rc = posix_spawn_file_actions_addopen(&s->actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0)) != 0) return rc;
    if ((rc = posix_spawn_file_actions_addclosefrom_np(&s->actions, STDERR_FILENO + 1)) != 0) return rc;

    if ((rc = posix_spawnattr_init(&s->attr)) != 0) return rc;
    s->attr_ready = true;
    sigset_t empty;
    sigemptyset(&empty);
    sigset_t defaults;
    sigemptyset(&defaults);
    // Any handlers the parent installed for these signals are reset to the default in the child,
    // and the empty mask means no blocked signals carry over.
    for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, sig);
    if ((rc = posix_spawnattr_setsigmask(&s->attr, &empty)) != 0) return rc;
    if ((rc = posix_spawnattr_setsigdefault(&s->attr, &defaults)) != 0) return rc;
    // Process group 0 makes the child's group id equal to its pid, which is what kill(-pid, ...)
    // in Reap targets.
    if ((rc = posix_spawnattr_setpgroup(&s->attr, 0)) != 0) return rc;
    return posix_spawnattr_setflags(&s->attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
}

void CloseFd(int* fd)
{
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

pid_t WaitNoHang(pid_t pid)
{
    pid_t r;
    do {
        r = waitpid(pid, nullptr, WNOHANG);
    } while (r < 0 && errno == EINTR);
    return r;
}

void Reap(pid_t pid)
{
    // WaitNoHang gives the pid when the child has ended and is reaped, -1 when it cannot be waited
    // for, and 0 while it still runs; only 0 goes on to signalling.
    if (WaitNoHang(pid) != 0) return;  // already ended (or not ours)
    // A negative pid signals the whole group, so processes traceroute started also get the signal.
    kill(-pid, SIGTERM);
    // 200 rounds of 10 ms give the group about 2 seconds to exit after SIGTERM.
    for (int i = 0; i < 200; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (WaitNoHang(pid) != 0) return;
    }
    // Ignores SIGTERM: never leave it behind.
    kill(-pid, SIGKILL);
    // After SIGKILL the wait blocks until the child is reaped, retrying only on EINTR.
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

bool TraceRouteCmd_Exec(TraceRouteCmd* cmd, const char* host)
{
    if (!IsAcceptableHost(host)) return QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "invalid host :%s", host ? host : "");

    int fds[2];
    // Both ends are close-on-exec, so only the stdout duplicate reaches traceroute.
    if (pipe2(fds, O_CLOEXEC) != 0) return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "CreatePipe failed");

    std::string path = PlatformPaths_Traceroute();
    std::string hop_limit = std::to_string(TRACEROUTE_HOP_LIMIT);
    // argv needs writable char pointers, so the host and option literals are copied into local
    // storage that outlives the spawn call.
    std::string host_arg = host;
    char opt_numeric[] = "-n";
    char opt_max_ttl[] = "-m";
    char opt_ipv4[] = "-4";
    // The resulting command is: path -n -m 3 -4 host, with 3 coming from TRACEROUTE_HOP_LIMIT.
    char* argv[] = {path.data(), opt_numeric, opt_max_ttl, hop_limit.data(), opt_ipv4, host_arg.data(), nullptr};

    SpawnSetup setup;
    pid_t pid = 0;
    int rc = PrepareSpawn(&setup, fds[1]);
    // Spawning is tried only if the setup succeeded; rc then holds the error number from whichever
    // step failed.
    if (rc == 0) rc = posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attr, argv, environ);
    if (rc != 0) {
        // On failure both ends are closed and nothing is stored in cmd, so its fields keep their
        // earlier values.
        close(fds[0]);
        close(fds[1]);
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, rc, "CreateProcess failed");
    }

    cmd->read_fd = fds[0];
    cmd->write_fd = fds[1];
    cmd->pid = pid;
    cmd->hop_limit = TRACEROUTE_HOP_LIMIT;
    // Example: with the monotonic clock at 1000 s, the deadline becomes 1015.
    cmd->deadline = MonotonicSeconds() + TRACEROUTE_TIMEOUT_SECONDS;
    return true;
}

bool _TraceRouteCmd_ParseLine(const char* line, int32_t* hop, char* addr)
{
    // The line is copied into a buffer of the reader's size; snprintf truncates anything longer.
    char text[CLIENT_SOCKET_READER_BUFFER_SIZE];
    std::snprintf(text, sizeof text, "%s", line);
    // The line is cut at the first carriage return, then at the first line feed.
    text[std::strcspn(text, "\r")] = '\0';
    text[std::strcspn(text, "\n")] = '\0';

    char* p = text;
    while (IsBlank(*p)) ++p;
    // The hop number: a word that starts with a number other than 0.
    int32_t number = 0;
    if (*p < '0' || *p > '9') return false;
    for (; *p >= '0' && *p <= '9'; ++p) {
        // Digits stop adding once the number reaches 1000, so it cannot overflow. Example: "12345"
        // gives 1, 12, 123, 1234 and then stays at 1234.
        if (number < 1000) number = number * 10 + (*p - '0');
    }
    // A hop number of "0" or "00" is rejected.
    if (number == 0) return false;
    while (*p && !IsBlank(*p)) ++p;

    // The address: the first later word that reads as dotted IPv4.
    for (;;) {
        while (IsBlank(*p)) ++p;
        if (!*p) return false;
        char* word = p;
        while (*p && !IsBlank(*p)) ++p;
        // Whether a blank followed the word is saved before the terminator overwrites it.
        const bool more = *p != '\0';
        *p = '\0';
        in_addr a{};
        if (static_cast<size_t>(p - word) < TRACEROUTE_HOP_SIZE && inet_pton(AF_INET, word, &a) == 1) {
            // The whole element is zeroed first, so no bytes remain from an earlier line after the
            // terminator.
            std::memset(addr, 0, TRACEROUTE_HOP_SIZE);
            std::memcpy(addr, word, static_cast<size_t>(p - word));
            *hop = number;
            return true;
        }
        if (!more) return false;
        ++p;
    }
}

bool _TraceRouteCmd_ReadHops(TraceRouteCmd* cmd, int stop_fd)
{
    if (cmd->read_fd < 0) return QEL_SET_ERROR(QEL_ERR_SYSTEM, EBADF, "ReadFile failed");

    // The reader is zero-initialised apart from its read callback and a context pointing at the
    // pipe's read end.
    ClientSocketReader reader{};
    reader.context = &cmd->read_fd;
    reader.read = _CmdStdoutReader_Read;

    for (;;) {
        char line[CLIENT_SOCKET_READER_BUFFER_SIZE] = {};
        // A negative count is a failure; 0 is treated as no line ready yet.
        int32_t got = ClientSocketReader_Read(&reader, line);
        if (got < 0) return false;
        if (got == 0) {
            // Once the deadline has passed, the hops gathered so far are kept and the result is
            // true.
            if (MonotonicSeconds() >= cmd->deadline) return true;
            // A traceroute that stays silent must not hold a stop up until its deadline.
            const int waited = WaitForOutput(cmd, stop_fd);
            if (waited < 0) return false;
            // A set stop event ends the read with the canceled code, whatever hops were already
            // added.
            if (waited > 0) return QEL_SET_ERROR(QEL_ERR_CANCELED, 0, "traceroute canceled");
            continue;
        }

        int32_t hop = 0;
        char addr[TRACEROUTE_HOP_SIZE];
        // Lines without a hop number and an IPv4 word, such as headers or "* * *" rows, are
        // skipped.
        if (!_TraceRouteCmd_ParseLine(line, &hop, addr)) continue;
        if (!List_Add(&cmd->hops, addr)) return false;
        // With a limit of 3, the line for hop 3 is added and then reading ends; lines for lower
        // hops just continue.
        if (hop >= cmd->hop_limit) return true;
    }
}

void TraceRouteCmd_Close(TraceRouteCmd* cmd)
{
    // Both pipe ends are closed before the child is stopped and reaped.
    CloseFd(&cmd->read_fd);
    CloseFd(&cmd->write_fd);
    if (cmd->pid > 0) Reap(cmd->pid);
    cmd->pid = 0;

    List* hops = &cmd->hops;
    // The per-element cleanup, when set, runs on each element at a stride of element_size bytes.
    if (hops->free_element) {
        for (uint32_t i = 0; i < hops->count; ++i) {
            hops->free_element(static_cast<char*>(hops->data) + static_cast<size_t>(i) * hops->element_size);
        }
    }
    std::free(hops->data);
    // Clearing data, count and capacity leaves the list empty, so a second Close frees nothing
    // twice.
    hops->data = nullptr;
    hops->count = 0;
    hops->capacity = 0;
}
