// A fake launcher for the engine's tests: the control socket in a runtime folder,
// answering exec requests by starting a small stand-in for OpenVPN that writes
// OpenVPN-like lines into the output FIFO, and kill requests by ending it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "VpnCmdProxy_linux.h"

extern char** environ;

namespace testsupport {

// OpenVPN's stand-in. Each argument is a step: "line:TEXT" writes TEXT and a
// line feed, "raw:TEXT" writes TEXT alone, "sleep:SECONDS", "big:BYTES" writes
// that much chatter, "touch:PATH" creates a file, "await:PATH|TEXT" waits (30 s
// at most) until the file holds TEXT, "reopen:PATH" opens PATH anew as its output,
// "close:" closes its output and goes on running, "exit:CODE". Afterwards it
// waits for SIGTERM.
inline const char* const kFakeOpenVpn = R"PY(
import os, signal, sys, time
signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
# An awaited text comes after this start: only what was added since is read, not a log that
# grows with every test before.
since = {}
for step in sys.argv[1:]:
    if step.startswith('await:'):
        path = step[len('await:'):].partition('|')[0]
        try:
            since.setdefault(path, os.path.getsize(path))
        except OSError:
            since.setdefault(path, 0)
def out(data):
    view = memoryview(data)
    while view:
        view = view[os.write(1, view):]
for step in sys.argv[1:]:
    kind, _, arg = step.partition(':')
    if kind == 'line':
        out((arg + '\n').encode())
    elif kind == 'raw':
        out(arg.encode())
    elif kind == 'sleep':
        time.sleep(float(arg))
    elif kind == 'big':
        out((b'x' * 63 + b'\n') * (int(arg) // 64))
    elif kind == 'touch':
        open(arg, 'w').close()
    elif kind == 'await':
        path, _, text = arg.partition('|')
        until = time.monotonic() + 30
        while time.monotonic() < until:
            try:
                with open(path, 'rb') as f:
                    f.seek(since[path])
                    if text.encode() in f.read():
                        break
            except OSError:
                pass
            time.sleep(0.01)
    elif kind == 'reopen':
        fd = os.open(arg, os.O_WRONLY)
        os.dup2(fd, 1)
        os.dup2(fd, 2)
        os.close(fd)
    elif kind == 'close':
        os.close(1)
        os.close(2)
    elif kind == 'exit':
        os._exit(int(arg))
while True:
    signal.pause()
)PY";

// The stand-in's script, written once for the whole program.
inline const std::string& FakeOpenVpnScript()
{
    static TempDir dir("tovra-fake-openvpn");
    static std::string path = dir.Write("fake_openvpn.py", kFakeOpenVpn);
    return path;
}

// Runs "ip" with the arguments; the test fails when it does not succeed.
inline void RunIp(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    EXPECT_TRUE(RunProgram(argv)) << args[0] << " " << args[1] << " " << args[2];
}

enum class LauncherReply {
    Run,      // start the stand-in with its output in the FIFO, answer its pid
    Refuse,   // answer a failure
    NoFifo,   // start the stand-in but create no output FIFO
    GonePid,  // answer the pid of a process that has already ended
};

struct LauncherOptions {
    std::vector<std::string> steps{};   // the stand-in's steps
    std::vector<std::string> tunnel{};  // addresses put on lo while the stand-in runs
    bool refuseKill = false;            // answer kill requests with a failure
    LauncherReply reply = LauncherReply::Run;
};

class FakeLauncher {
public:
    using Reply = LauncherReply;
    struct Request {
        int16_t method;
        // Of an exec request (any but a kill): the bundle as it was when the request came.
        std::string pkcs12Path;
        bool pkcs12Regular = false;
        mode_t pkcs12Mode = 0;
        int32_t isVirtualNetwork = 0;
        std::string remote, route1, route2;
    };

    FakeLauncher(const std::string& runtimeDir, LauncherOptions options)
        : options_(std::move(options)), script_(FakeOpenVpnScript())
    {
        ctl_ = runtimeDir + "/" + VPN_CMD_PROXY_CTL_NAME;
        fifo_ = runtimeDir + "/" + VPN_CMD_PROXY_STDOUT_NAME;
        listen_ = BindUnixSocket(ctl_);
        EXPECT_EQ(listen(listen_, 4), 0);
        EXPECT_EQ(pipe2(stop_, O_CLOEXEC), 0);
        thread_ = std::thread([this] { Serve(); });
    }
    ~FakeLauncher()
    {
        (void)!write(stop_[1], "x", 1);
        thread_.join();
        EndChild();
        if (heldRead_ >= 0) close(heldRead_);
        close(listen_);
        close(stop_[0]);
        close(stop_[1]);
        unlink(ctl_.c_str());
        unlink(fifo_.c_str());
    }
    FakeLauncher(const FakeLauncher&) = delete;
    FakeLauncher& operator=(const FakeLauncher&) = delete;

    std::vector<Request> Requests()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return requests_;
    }
    std::vector<int16_t> Methods()
    {
        std::vector<int16_t> methods;
        for (const Request& r : Requests()) methods.push_back(r.method);
        return methods;
    }
    std::vector<Request> Execs()
    {
        std::vector<Request> execs;
        for (const Request& r : Requests()) {
            if (r.method != VPN_CMD_PROXY_KILL) execs.push_back(r);
        }
        return execs;
    }
    // A stand-in was started and no kill request has ended it (it may have exited by itself).
    bool ChildAwaitsKill()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return child_ > 0;
    }
    // A stand-in was started, no kill request has ended it, and it still runs.
    bool ChildAlive()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return child_ > 0 && waitpid(child_, nullptr, WNOHANG) == 0;
    }
    // The stand-in was still running when a kill request ended it.
    bool KilledRunning()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return killedRunning_;
    }
    // When the last exec request got its successful reply: time limits of the
    // engine's start run from there, not from the stand-in's (slow) start.
    std::chrono::steady_clock::time_point ExecAnsweredAt()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return execAnsweredAt_;
    }
    void SetRefuseKill(bool refuse)
    {
        std::lock_guard<std::mutex> hold(lock_);
        options_.refuseKill = refuse;
    }

private:
    void Serve()
    {
        for (;;) {
            pollfd fds[2] = {{listen_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) return;
            int client = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            VpnCmdProxyRequest request{};
            size_t got = 0;
            auto* bytes = reinterpret_cast<char*>(&request);
            while (got < sizeof request) {
                ssize_t n = read(client, bytes + got, sizeof request - got);
                if (n <= 0) break;
                got += static_cast<size_t>(n);
            }
            VpnCmdProxyResponse reply{};
            if (got == sizeof request) reply = Handle(request);
            const auto* out = reinterpret_cast<const char*>(&reply);
            size_t sent = 0;
            while (sent < sizeof reply) {
                ssize_t n = write(client, out + sent, sizeof reply - sent);
                if (n <= 0) break;
                sent += static_cast<size_t>(n);
            }
            close(client);
        }
    }

    template <size_t N>
    static std::string Field(const char (&text)[N])
    {
        return std::string(text, strnlen(text, N));
    }

    static Request Describe(const VpnCmdProxyRequest& request)
    {
        Request seen;
        seen.method = request.method;
        if (request.method == VPN_CMD_PROXY_KILL) return seen;
        const VpnCmdProxyExecRequest& e = request.exec;
        seen.pkcs12Path = Field(e.pkcs12Path);
        struct stat st{};
        if (lstat(seen.pkcs12Path.c_str(), &st) == 0) {
            seen.pkcs12Regular = S_ISREG(st.st_mode);
            seen.pkcs12Mode = st.st_mode & 07777;
        }
        seen.isVirtualNetwork = e.isVirtualNetwork;
        seen.remote = Field(e.remoteAddress);
        seen.route1 = Field(e.route1Network) + "/" + Field(e.route1Mask);
        seen.route2 = Field(e.route2Network) + "/" + Field(e.route2Mask);
        return seen;
    }

    VpnCmdProxyResponse Handle(const VpnCmdProxyRequest& request)
    {
        VpnCmdProxyResponse reply = Answer(request);
        if (request.method != VPN_CMD_PROXY_KILL && reply.success) {
            std::lock_guard<std::mutex> hold(lock_);
            execAnsweredAt_ = std::chrono::steady_clock::now();
        }
        return reply;
    }

    VpnCmdProxyResponse Answer(const VpnCmdProxyRequest& request)
    {
        VpnCmdProxyResponse reply{};
        {
            std::lock_guard<std::mutex> hold(lock_);
            requests_.push_back(Describe(request));
            if (request.method == VPN_CMD_PROXY_KILL && options_.refuseKill) {
                std::snprintf(reply.errorText, sizeof reply.errorText, "0xff: kill refused @fake");
                return reply;
            }
        }
        if (request.method == VPN_CMD_PROXY_KILL) {
            EndChild();
            reply.success = 1;
            return reply;
        }
        pid_t pid = -1;
        switch (options_.reply) {
        case Reply::Refuse:
            std::snprintf(reply.errorText, sizeof reply.errorText, "0xff: refused @fake");
            return reply;
        case Reply::GonePid:
            pid = Spawn({"true"}, -1);
            if (pid > 0) waitpid(pid, nullptr, 0);
            MakeFifo();
            reply.success = 1;
            reply.pid = static_cast<uint32_t>(pid);
            return reply;
        case Reply::NoFifo:
            unlink(fifo_.c_str());
            pid = Spawn({"/usr/bin/python3", script_}, -1);
            SetChild(pid);
            reply.success = 1;
            reply.pid = static_cast<uint32_t>(pid);
            return reply;
        case Reply::Run:
            break;
        }
        // The tunnel's addresses come up with OpenVPN.
        for (const std::string& cidr : options_.tunnel) RunIp({"addr", "add", cidr, "dev", "lo"});
        int writeEnd = MakeFifo();
        std::vector<std::string> argv = {"/usr/bin/python3", script_};
        argv.insert(argv.end(), options_.steps.begin(), options_.steps.end());
        pid = Spawn(argv, writeEnd);
        SetChild(pid);
        close(writeEnd);
        // As the real service does, answer once the first lines are in the FIFO
        // (on a busy machine the stand-in may take many seconds to start).
        if (!options_.steps.empty() && options_.steps[0].rfind("line:", 0) == 0) {
            pollfd pfd{heldRead_, POLLIN, 0};
            poll(&pfd, 1, 30000);
        }
        reply.success = 1;
        reply.pid = static_cast<uint32_t>(pid);
        return reply;
    }

    // A fresh FIFO; the fake keeps a read end (so the stand-in never meets a
    // FIFO without reader) and returns the write end.
    int MakeFifo()
    {
        unlink(fifo_.c_str());
        EXPECT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
        if (heldRead_ >= 0) close(heldRead_);
        heldRead_ = open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        return open(fifo_.c_str(), O_WRONLY | O_CLOEXEC);
    }

    // Standard output and error go to output, or standard output to /dev/null when it is -1.
    static pid_t Spawn(const std::vector<std::string>& args, int output)
    {
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (output >= 0) {
            posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
            posix_spawn_file_actions_adddup2(&actions, output, STDERR_FILENO);
        } else {
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        }
        pid_t pid = -1;
        const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(rc, 0) << args[0];
        return rc == 0 ? pid : -1;
    }

    void SetChild(pid_t pid)
    {
        std::lock_guard<std::mutex> hold(lock_);
        child_ = pid;
    }

    // What the real service does on a kill: SIGTERM and wait for the end; the
    // tunnel's addresses go with it.
    void EndChild()
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (child_ <= 0) return;
        if (waitpid(child_, nullptr, WNOHANG) == 0) {
            testsupport::StopChild(child_, "OpenVPN stand-in");
            killedRunning_ = true;
        }
        child_ = -1;
        for (const std::string& cidr : options_.tunnel) RunIp({"addr", "del", cidr, "dev", "lo"});
    }

    LauncherOptions options_;
    std::string script_;
    std::string ctl_, fifo_;
    int listen_ = -1;
    int stop_[2] = {-1, -1};
    int heldRead_ = -1;
    pid_t child_ = -1;
    bool killedRunning_ = false;
    std::chrono::steady_clock::time_point execAnsweredAt_{};
    std::mutex lock_;
    std::vector<Request> requests_;
    std::thread thread_;
};

}  // namespace testsupport
