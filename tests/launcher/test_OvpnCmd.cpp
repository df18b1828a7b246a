// The OpenVPN launcher: its argv, the two FIFOs, the credentials, the stop by
// SIGTERM and the pid-file takeover (the host route and the tunnel set-up have
// tests of their own).
// Everything that needs root runs in a network namespace of this test program
// (addresses of 198.18.0.0/15 only) with a stand-in openvpn.
#include "OvpnCmd_linux.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <filesystem>

#include "ChildProcess_linux.h"
#include "QelError_linux.h"
#include "LauncherTestSupport.h"

namespace {

using namespace testsupport;
using Clock = std::chrono::steady_clock;
using Argv = std::vector<std::string>;

[[maybe_unused]] const auto* const g_env = ::testing::AddGlobalTestEnvironment(new RouteTestNetwork);

std::string ErrorMessage() { return QelGetLastError()->message; }

template <size_t N>
void Set(char (&field)[N], const char* text)
{
    memset(field, 0, N);
    strncpy(field, text, N - 1);
}

// Second architecture, UDP, virtual mode, a local port, no client address, no routes.
VpnCmdProxyExecRequest VirtualRequest()
{
    VpnCmdProxyExecRequest r{};
    r.securityArchVer = 1;
    r.isVirtualNetwork = 1;
    Set(r.user, "alice");
    Set(r.password, "s3cret pass");
    Set(r.pkcs12Path, "/home/alice/.local/share/vpn.p12");
    Set(r.remoteAddress, "198.18.200.1");
    r.remotePort = 1194;
    r.localPort = 40001;
    r.transport = 2;
    Set(r.routeGateway, "198.18.10.1");
    Set(r.tunnelNetmask, "255.255.255.0");
    return r;
}

// ------------------------------------------------------------------ argv

TEST(OvpnCmdArgv, CommandLinesOfTheMainKinds)
{
    setenv("TOVRA_OPENVPN", "/usr/sbin/openvpn", 1);
    const Argv head = {"/usr/sbin/openvpn", "--dev", "tap", "--tls-client", "--pull", "--remap-usr1", "SIGTERM",
                       "--verb", "3", "--auth-user-pass", "/run/x/auth", "--auth-nocache"};
    struct Case {
        const char* name;
        std::function<void(VpnCmdProxyExecRequest*)> change;
        const char* tap;
        Argv tail;  // after head
    } cases[] = {
        {"virtual UDP, local port, nothing else", [](VpnCmdProxyExecRequest*) {}, "tap",
         {"--ns-cert-type", "server", "--pkcs12", "/home/alice/.local/share/vpn.p12", "--providers", "legacy",
          "default", "--proto", "udp", "--explicit-exit-notify", "1", "--remote", "198.18.200.1", "--rport", "1194",
          "--lport", "40001", "--route-gateway", "198.18.10.1", "--redirect-gateway", "local", "--route", "0.0.0.0",
          "0.0.0.0"}},
        {"first architecture, TCP, no local port",
         [](VpnCmdProxyExecRequest* r) {
             r->securityArchVer = 0;
             r->transport = 1;
             r->localPort = -1;
         },
         "tap",
         {"--pkcs12", "/home/alice/.local/share/vpn.p12", "--providers", "legacy", "default", "--proto", "tcp-client",
          "--connect-retry-max", "0", "--remote", "198.18.200.1", "--rport", "1194", "--redirect-gateway", "local",
          "--route", "0.0.0.0", "0.0.0.0", "--cipher", "AES-128-CBC", "--reneg-sec", "86620", "--tran-window",
          "86620"}},
        {"client address with DNS, two routes, options split at blanks",
         [](VpnCmdProxyExecRequest* r) {
             Set(r->tunnelLocalAddress, "198.18.10.7");
             Set(r->dns1, "198.18.10.2");
             Set(r->dns2, "198.18.10.3");
             Set(r->route1Network, "198.18.20.0");
             Set(r->route1Mask, "255.255.255.0");
             Set(r->route2Network, "198.18.21.0");
             Set(r->route2Mask, "255.255.255.128");
             Set(r->options, "  --cipher AES-256-CBC\t--mssfix 1400\r\n--auth SHA256 ");
         },
         "tap",
         {"--ns-cert-type", "server", "--pkcs12", "/home/alice/.local/share/vpn.p12", "--providers", "legacy",
          "default", "--proto", "udp", "--explicit-exit-notify", "1", "--remote", "198.18.200.1", "--rport", "1194",
          "--lport", "40001", "--route-gateway", "198.18.10.1", "--redirect-gateway", "local", "--ifconfig",
          "198.18.10.7", "255.255.255.0", "--dhcp-option", "DNS", "198.18.10.2", "--dhcp-option", "DNS",
          "198.18.10.3", "--route", "198.18.20.0", "255.255.255.0", "--route", "198.18.21.0", "255.255.255.128",
          "--route", "0.0.0.0", "0.0.0.0", "--cipher", "AES-256-CBC", "--mssfix", "1400", "--auth", "SHA256"}},
        {"DNS without client address is left out; a route without mask too; no gateway",
         [](VpnCmdProxyExecRequest* r) {
             r->isVirtualNetwork = 0;
             Set(r->routeGateway, "");
             Set(r->dns1, "198.18.10.2");
             Set(r->route1Network, "198.18.20.0");
             Set(r->route2Mask, "255.255.255.0");
         },
         "tap",
         {"--ns-cert-type", "server", "--pkcs12", "/home/alice/.local/share/vpn.p12", "--providers", "legacy",
          "default", "--proto", "udp", "--explicit-exit-notify", "1", "--remote", "198.18.200.1", "--rport", "1194",
          "--lport", "40001", "--redirect-gateway", "local", "--route", "0.0.0.0", "0.0.0.0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VpnCmdProxyExecRequest r = VirtualRequest();
        c.change(&r);
        Argv argv;
        ASSERT_TRUE(_OvpnCmd_BuildCmdLine(&r, c.tap, "/run/x/auth", &argv));
        Argv expected = head;
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(argv, expected);
    }
}

TEST(OvpnCmdArgv, RecordedAdapterAndRefusedOptionsOfDebian)
{
    setenv("TOVRA_OPENVPN", "/usr/sbin/openvpn", 1);
    VpnCmdProxyExecRequest r = VirtualRequest();
    Argv argv;
    ASSERT_TRUE(_OvpnCmd_BuildCmdLine(&r, "tovra0", "/run/x/auth", &argv));
    ASSERT_GE(argv.size(), 5u);
    EXPECT_EQ(Argv(argv.begin() + 1, argv.begin() + 5), (Argv{"--dev", "tovra0", "--dev-type", "tap"}));
    for (const char* refused : {"--service", "--win-sys", "--dhcp-release", "--block-outside-dns"})
        EXPECT_EQ(std::count(argv.begin(), argv.end(), refused), 0) << refused;
}

TEST(OvpnCmdArgv, SplitOptions)
{
    struct {
        const char* text;
        Argv words;
    } cases[] = {
        {"", {}},
        {" \t\r\n", {}},
        {"--mssfix 1400", {"--mssfix", "1400"}},
        {"\t--cipher  AES-256-GCM\n--ping 10\r\n", {"--cipher", "AES-256-GCM", "--ping", "10"}},
        // No quoting: quotes and semicolons are plain characters of a word.
        {"--verify-x509-name 'a b' name;x", {"--verify-x509-name", "'a", "b'", "name;x"}},
    };
    for (const auto& c : cases) EXPECT_EQ(OvpnCmd_SplitOptions(c.text), c.words) << c.text;
    EXPECT_TRUE(OvpnCmd_SplitOptions(nullptr).empty());
}

// ------------------------------------------------------------------ the process

// A runtime dir, the stand-in openvpn and its record folder for one test.
class OvpnCmdProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!RouteTestNetwork::Ready()) GTEST_SKIP() << "needs root and a network namespace";
        ASSERT_FALSE(dir_.path().empty());
        run_ = dir_.File("run");
        stub_ = dir_.File("stub");
        ASSERT_EQ(mkdir(run_.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(stub_.c_str(), 0755), 0);
        std::string openvpn = InstallStub(dir_, "stub_openvpn.py", "openvpn");
        setenv("TOVRA_RUNTIME_DIR", run_.c_str(), 1);
        setenv("TOVRA_OPENVPN", openvpn.c_str(), 1);
        setenv("STUB_DIR", stub_.c_str(), 1);
        setenv("STUB_MODE", "normal", 1);
        // The tunnel set-up is tested on its own; here it must not reach the system.
        resolvectl_ = InstallStub(dir_, "stub_resolvectl.py", "resolvectl");
        dhclient_ = Script("dhclient", "trap 'echo term > " + stub_ + "/dhclient.term; exit 0' TERM\n"
                                       "echo \"$@\" > " + stub_ + "/dhclient.txt\n"
                                       "while :; do sleep 0.05; done\n");
        resolvedSocket_ = dir_.Write("resolved.socket", "");
        cmd_ = NewCmd("tap");
        ASSERT_NE(cmd_, nullptr);
    }
    void TearDown() override
    {
        if (cmd_) {
            if (cmd_->pid > 0) kill(cmd_->pid, SIGKILL);
            OvpnCmd_Kill(cmd_);
            OvpnCmd_Free(cmd_);
        }
        if (RouteTestNetwork::Ready()) RouteTestNetwork::Reset();
    }

    std::string Script(const std::string& name, const std::string& body)
    {
        std::string path = dir_.Write(name, "#!/bin/sh\n" + body);
        chmod(path.c_str(), 0755);
        return path;
    }
    std::string Run(const char* name) const { return run_ + "/" + name; }
    std::string Stub(const char* name) const { return stub_ + "/" + name; }
    // A record as a launcher started anew makes it, with the stand-ins of this test.
    OvpnCmd* NewCmd(const std::string& tapDevice) const
    {
        OvpnCmd* cmd = OvpnCmd_New();
        EXPECT_NE(cmd, nullptr);
        if (!cmd) return nullptr;
        cmd->tapDevice = tapDevice;
        cmd->tunnelSettings.resolvectl = resolvectl_;
        cmd->tunnelSettings.dhcpClient = dhclient_;
        cmd->tunnelSettings.resolvedSocket = resolvedSocket_;
        return cmd;
    }
    // What the resolvectl stand-in holds for link, as "dns ...", "domain ..." lines.
    std::string LinkSettings(const std::string& link) const { return ReadBytes(stub_ + "/links/" + link); }
    void SetLinkSettings(const std::string& link, const std::string& settings) const
    {
        mkdir((stub_ + "/links").c_str(), 0755);
        if (settings.empty())
            unlink((stub_ + "/links/" + link).c_str());
        else
            WriteBytes(stub_ + "/links/" + link, settings);
    }

    static bool WaitFor(const std::function<bool()>& done, int ms = 5000)
    {
        auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        while (!done()) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    static bool Gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

    TempDir dir_{"tovra-ovpncmd"};
    std::string run_, stub_;
    std::string resolvectl_, dhclient_, resolvedSocket_;
    OvpnCmd* cmd_ = nullptr;
};

TEST_F(OvpnCmdProcess, StartHandsOverCredentialsAndOutputThenSigtermStopsIt)
{
    // The service's own signal state must not reach OpenVPN.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    auto oldUsr2 = signal(SIGUSR2, SIG_IGN);

    VpnCmdProxyExecRequest req = VirtualRequest();
    bool ok = OvpnCmd_Exec(cmd_, &req, 65534, 65533);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    signal(SIGUSR2, oldUsr2);
    ASSERT_TRUE(ok) << ErrorMessage();
    pid_t pid = cmd_->pid;
    ASSERT_GT(pid, 0);

    Argv expected;
    ASSERT_TRUE(_OvpnCmd_BuildCmdLine(&req, "tap", Run(OVPN_CMD_AUTH_PIPE_NAME).c_str(), &expected));
    std::string argvJson = ReadBytes(Stub("argv.json"));
    std::string joined = "[";
    for (size_t i = 0; i < expected.size(); i++) joined += (i ? ", \"" : "\"") + expected[i] + "\"";
    EXPECT_EQ(argvJson, joined + "]");

    // The stub records what it read after the launcher has handed it over.
    ASSERT_TRUE(WaitFor([&] { return Exists(Stub("auth.txt")); }));
    EXPECT_EQ(ReadBytes(Stub("auth.txt")), "alice\ns3cret pass\n");
    EXPECT_FALSE(Exists(Run(OVPN_CMD_AUTH_PIPE_NAME)));

    std::string env = ReadBytes(Stub("env.json"));
    EXPECT_NE(env.find("\"fds\": [0, 1, 2]"), std::string::npos) << env;
    EXPECT_NE(env.find("\"stdin\": \"/dev/null\""), std::string::npos) << env;
    EXPECT_NE(env.find("\"session_leader\": true"), std::string::npos) << env;
    EXPECT_NE(env.find("\"sigblk\": 0,"), std::string::npos) << env;
    auto sigign = std::stoull(env.substr(env.find("\"sigign\": ") + 10));
    EXPECT_EQ(sigign & (1ull << (SIGUSR2 - 1)), 0u) << env;

    struct stat st{};
    ASSERT_EQ(lstat(Run(OVPN_CMD_OUTPUT_PIPE_NAME).c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65533u);

    // The client opens the output after the reply; the service lets go of it then.
    UniqueFd out(open(Run(OVPN_CMD_OUTPUT_PIPE_NAME).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_GE(out.get(), 0);
    OvpnCmd_CloseOutput(cmd_);
    EXPECT_EQ(cmd_->outputPipe, -1);
    std::string output;
    EXPECT_TRUE(WaitFor([&] {
        char buf[256];
        ssize_t n = read(out.get(), buf, sizeof buf);
        if (n > 0) output.append(buf, static_cast<size_t>(n));
        return output.find("after auth\n") != std::string::npos;
    })) << output;
    EXPECT_EQ(output, "early line\nafter auth\n");

    std::string pidFile = ReadBytes(Run(OVPN_CMD_EXIT_EVENT_NAME));
    EXPECT_EQ(pidFile.rfind(std::to_string(pid) + " ", 0), 0u) << pidFile;
    EXPECT_NE(pidFile.find("route 198.18.200.1 198.18.0.1 "), std::string::npos) << pidFile;
    EXPECT_NE(Routes("198.18.200.1").find("via 198.18.0.1"), std::string::npos);

    auto start = Clock::now();
    ASSERT_TRUE(OvpnCmd_Kill(cmd_)) << ErrorMessage();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(ReadBytes(Stub("term")), "term\n");
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);  // reaped already
    EXPECT_EQ(errno, ECHILD);
    EXPECT_EQ(cmd_->pid, 0);
    EXPECT_EQ(cmd_->process, -1);
    EXPECT_EQ(Routes("198.18.200.1"), "");
    EXPECT_FALSE(Exists(Run(OVPN_CMD_EXIT_EVENT_NAME)));

    // A second kill has nothing to stop.
    EXPECT_TRUE(OvpnCmd_Kill(cmd_));
}

TEST_F(OvpnCmdProcess, AProcessThatIgnoresSigtermFailsTheKillAndKeepsTheRoute)
{
    setenv("STUB_MODE", "ignoreterm", 1);
    cmd_->killTimeoutMs = 600;
    VpnCmdProxyExecRequest req = VirtualRequest();
    ASSERT_TRUE(OvpnCmd_Exec(cmd_, &req, 0, 0)) << ErrorMessage();
    pid_t pid = cmd_->pid;
    ASSERT_TRUE(WaitFor([&] { return Exists(Stub("auth.txt")); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // its SIG_IGN is in place

    auto start = Clock::now();
    EXPECT_FALSE(OvpnCmd_Kill(cmd_));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(550));
    EXPECT_EQ(ErrorMessage(), std::string("WaitForSingleObject failed"));
    EXPECT_FALSE(Gone(pid));
    EXPECT_EQ(cmd_->pid, pid);
    EXPECT_NE(Routes("198.18.200.1"), "");
    EXPECT_TRUE(Exists(Run(OVPN_CMD_EXIT_EVENT_NAME)));

    // Once it has ended, the next kill reaps it and deletes the route.
    kill(pid, SIGKILL);
    EXPECT_TRUE(OvpnCmd_Kill(cmd_)) << ErrorMessage();
    EXPECT_TRUE(Gone(pid));
    EXPECT_EQ(Routes("198.18.200.1"), "");
}

// A failed start whose OpenVPN outlives the wait for its end stays noted in the pid file; once
// it has ended, the next look at the pid file reaps it, so no zombie stays for the launcher's life.
TEST_F(OvpnCmdProcess, AFailedStartsOpenVpnThatEndsLaterIsReapedWhenThePidFileIsRead)
{
    setenv("STUB_MODE", "stuck", 1);
    cmd_->authTimeoutMs = 1000;
    cmd_->killTimeoutMs = 300;
    VpnCmdProxyExecRequest req = VirtualRequest();
    EXPECT_FALSE(OvpnCmd_Exec(cmd_, &req, 0, 0));
    EXPECT_EQ(ErrorMessage(), std::string("WaitForSingleObject timeout"));
    const pid_t pid = static_cast<pid_t>(std::atoi(ReadBytes(Run(OVPN_CMD_EXIT_EVENT_NAME)).c_str()));
    ASSERT_GT(pid, 0) << ReadBytes(Run(OVPN_CMD_EXIT_EVENT_NAME));
    EXPECT_FALSE(Gone(pid));

    // It ends on its own; nobody has waited for it yet.
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
    EXPECT_FALSE(Gone(pid));  // a zombie

    OvpnCmd* next = NewCmd("tap");
    ASSERT_NE(next, nullptr);
    EXPECT_TRUE(OvpnCmd_Kill(next)) << ErrorMessage();
    OvpnCmd_Free(next);
    EXPECT_TRUE(Gone(pid));
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_FALSE(Exists(Run(OVPN_CMD_EXIT_EVENT_NAME)));
}

TEST_F(OvpnCmdProcess, FailedStartsLeaveNothingBehind)
{
    struct {
        const char* mode;
        int authTimeoutMs;
        const char* message;
        bool terminated;  // the stand-in saw SIGTERM
    } cases[] = {
        {"exit", 10000, "openvpn ended before reading its credentials", false},
        {"noauth", 3000, "WaitForSingleObject timeout", true},  // time for the stand-in's SIGTERM handler
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        setenv("STUB_MODE", c.mode, 1);
        unlink(Stub("term").c_str());
        cmd_->authTimeoutMs = c.authTimeoutMs;
        VpnCmdProxyExecRequest req = VirtualRequest();
        auto start = Clock::now();
        EXPECT_FALSE(OvpnCmd_Exec(cmd_, &req, 65534, 65534));
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(9));
        EXPECT_EQ(ErrorMessage(), std::string(c.message));
        EXPECT_EQ(QelGetLastError()->code, 255);
        EXPECT_EQ(Exists(Stub("term")), c.terminated);
        EXPECT_EQ(cmd_->pid, 0);
        EXPECT_EQ(cmd_->process, -1);
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);  // nothing left to reap
        EXPECT_FALSE(Exists(Run(OVPN_CMD_AUTH_PIPE_NAME)));
        EXPECT_FALSE(Exists(Run(OVPN_CMD_OUTPUT_PIPE_NAME)));
        EXPECT_FALSE(Exists(Run(OVPN_CMD_EXIT_EVENT_NAME)));
        EXPECT_EQ(Routes("198.18.200.1"), "");
    }

    // No binary at all.
    setenv("TOVRA_OPENVPN", dir_.File("absent").c_str(), 1);
    VpnCmdProxyExecRequest req = VirtualRequest();
    EXPECT_FALSE(OvpnCmd_Exec(cmd_, &req, 0, 0));
    EXPECT_EQ(std::string(ErrorMessage()).rfind("CreateProcess failed :", 0), 0u) << ErrorMessage();
    EXPECT_FALSE(Exists(Run(OVPN_CMD_AUTH_PIPE_NAME)));
    EXPECT_FALSE(Exists(Run(OVPN_CMD_OUTPUT_PIPE_NAME)));
    EXPECT_EQ(Routes("198.18.200.1"), "");

    // A line break in the credentials would shift the password into the user name.
    req = VirtualRequest();
    Set(req.user, "alice\nroot");
    EXPECT_FALSE(OvpnCmd_Exec(cmd_, &req, 0, 0));
    EXPECT_EQ(ErrorMessage(), std::string("Invalid Exec Request"));
}

TEST_F(OvpnCmdProcess, ARestartedServiceStopsItsOpenVpnThroughThePidFile)
{
    VpnCmdProxyExecRequest req = VirtualRequest();
    ASSERT_TRUE(OvpnCmd_Exec(cmd_, &req, 0, 0)) << ErrorMessage();
    pid_t pid = cmd_->pid;
    // The daemon's memory is gone: only the pid file knows the process and its route.
    OvpnCmd_Free(cmd_);
    cmd_ = OvpnCmd_New();
    ASSERT_NE(cmd_, nullptr);
    ASSERT_NE(Routes("198.18.200.1"), "");

    ASSERT_TRUE(OvpnCmd_Kill(cmd_)) << ErrorMessage();
    EXPECT_EQ(ReadBytes(Stub("term")), "term\n");
    EXPECT_TRUE(WaitFor([&] { return Gone(pid); }));
    EXPECT_EQ(Routes("198.18.200.1"), "");
    EXPECT_FALSE(Exists(Run(OVPN_CMD_EXIT_EVENT_NAME)));
}

TEST_F(OvpnCmdProcess, APidFileOfAnotherProcessIsNotSignalled)
{
    // A live process whose pid the file names, with another start time: a reused pid.
    pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        pause();
        _exit(0);
    }
    WriteBytes(Run(OVPN_CMD_EXIT_EVENT_NAME), std::to_string(other) + " 1\n");
    EXPECT_TRUE(OvpnCmd_Kill(cmd_)) << ErrorMessage();
    EXPECT_EQ(waitpid(other, nullptr, WNOHANG), 0);  // still running
    EXPECT_FALSE(Exists(Run(OVPN_CMD_EXIT_EVENT_NAME)));
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);

    // Garbage and a vanished process: nothing to stop either.
    for (const char* text : {"garbage\n", "999999999 5\n"}) {
        WriteBytes(Run(OVPN_CMD_EXIT_EVENT_NAME), text);
        EXPECT_TRUE(OvpnCmd_Kill(cmd_)) << text;
        EXPECT_FALSE(Exists(Run(OVPN_CMD_EXIT_EVENT_NAME))) << text;
    }
}

// What the service changes before OpenVPN runs is noted ahead of the start, in a pid file that
// names no process yet: the start keeps the note after its own lines, and stops nothing for it.
TEST_F(OvpnCmdProcess, NotesMadeAheadOfTheStartStayWithIt)
{
    const std::string pidFile = Run(OVPN_CMD_EXIT_EVENT_NAME);
    const std::string note = "precedence ::ffff:0:0/96 10";
    ASSERT_TRUE(OvpnCmd_Note("precedence", note)) << ErrorMessage();
    EXPECT_EQ(ReadBytes(pidFile), "0 0\n" + note + "\n");
    VpnCmdProxyExecRequest req = VirtualRequest();
    ASSERT_TRUE(OvpnCmd_Exec(cmd_, &req, 0, 0)) << ErrorMessage();
    unsigned long long startTime = 0;
    ASSERT_TRUE(ChildProcess_ReadStartTime(cmd_->pid, &startTime));
    std::string text = ReadBytes(pidFile);
    const std::string head =
        std::to_string(cmd_->pid) + " " + std::to_string(startTime) + "\nroute 198.18.200.1 198.18.0.1 ";
    EXPECT_EQ(text.rfind(head, 0), 0u) << text;
    EXPECT_EQ(text.substr(text.find('\n', head.size()) + 1), note + "\n") << text;

    // Dropped once undone; the file stays with its OpenVPN, which the kill stops.
    ASSERT_TRUE(OvpnCmd_DropNote("precedence")) << ErrorMessage();
    text = ReadBytes(pidFile);
    EXPECT_EQ(text.find("precedence"), std::string::npos) << text;
    EXPECT_EQ(text.rfind(head, 0), 0u) << text;
    ASSERT_TRUE(OvpnCmd_Kill(cmd_)) << ErrorMessage();
    EXPECT_FALSE(Exists(pidFile));

    // A start that never ran OpenVPN: once its note is dropped nothing is left.
    ASSERT_TRUE(OvpnCmd_Note("precedence", note));
    ASSERT_TRUE(OvpnCmd_DropNote("precedence")) << ErrorMessage();
    EXPECT_FALSE(Exists(pidFile));
    EXPECT_TRUE(OvpnCmd_DropNote("precedence"));
}

TEST_F(OvpnCmdProcess, AStartStopsTheOpenVpnOfAnEarlierDaemonFirst)
{
    VpnCmdProxyExecRequest req = VirtualRequest();
    ASSERT_TRUE(OvpnCmd_Exec(cmd_, &req, 0, 0)) << ErrorMessage();
    pid_t first = cmd_->pid;
    OvpnCmd_Free(cmd_);
    cmd_ = OvpnCmd_New();
    ASSERT_NE(cmd_, nullptr);
    unlink(Stub("term").c_str());
    ASSERT_TRUE(OvpnCmd_Exec(cmd_, &req, 0, 0)) << ErrorMessage();
    EXPECT_TRUE(Gone(first));
    EXPECT_NE(cmd_->pid, first);
    EXPECT_EQ(ReadBytes(Stub("term")), "term\n");
    EXPECT_NE(Routes("198.18.200.1"), "");
}

// The tunnel's DNS is reverted only once OpenVPN has ended, and only on a link that outlives it:
// a kernel-named tap goes with OpenVPN, a persistent adapter stays; a DHCP client ends with the
// kill. A launcher started anew (an upgrade, a crash) takes OpenVPN over from the pid file, where
// the set-up noted what it did: its stop undoes that like the first launcher's, also where the
// check of its own adapter does not look (a DHCP client, an adapter it no longer has).
TEST_F(OvpnCmdProcess, TheTunnelSetUpFollowsTheStartAndEndsWithTheKillAlsoAfterARestart)
{
    struct Case {
        const char* dev;  // the launcher's tap setting
        bool persistent;
        const char* restartedAs;  // the tap setting of a launcher started anew that kills; null: no restart
        bool lan;                 // LAN mode without an address: a DHCP client instead of DNS servers
    };
    const Case cases[] = {
        {"tap", false, nullptr, false},
        {"tovrat9", true, nullptr, false},
        {"tap", false, "tap", false},
        {"tovrat9", true, "tovrat9", false},
        {"tovrat9", true, "tap", false},  // the adapter was removed from the launcher's settings meanwhile
        {"tap", false, nullptr, true},
        {"tap", false, "tap", true},
        {"tovrat9", true, "tovrat9", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.dev) + (c.restartedAs ? std::string(", restarted as ") + c.restartedAs : "") +
                     (c.lan ? ", LAN" : ""));
        if (c.persistent) {
            ASSERT_EQ(RunShell(std::string("ip tuntap add dev ") + c.dev + " mode tap"), 0);
        }
        for (const char* name : {"resolvectl.txt", "term", "dhclient.txt", "dhclient.term"}) unlink(Stub(name).c_str());
        SetLinkSettings(c.dev, "");
        setenv("STUB_MODE", "tap", 1);
        setenv("STUB_MARK_TERM", "1", 1);
        cmd_->tapDevice = c.dev;
        VpnCmdProxyExecRequest req = VirtualRequest();
        if (c.lan) {
            req.isVirtualNetwork = 0;
        } else {
            Set(req.tunnelLocalAddress, "198.18.10.7");
            Set(req.dns1, "198.18.10.2");
        }
        ASSERT_TRUE(OvpnCmd_Exec(cmd_, &req, 0, 0)) << ErrorMessage();
        ASSERT_NE(cmd_->tunnel, nullptr);
        const pid_t pid = cmd_->pid;
        std::string device;
        ASSERT_TRUE(WaitFor([&] { return TunnelSetup_FindTunDevice(pid, &device); }, 20000));
        if (c.persistent) {
            EXPECT_EQ(device, c.dev);
        }
        const std::string up =
            c.lan ? "" : "dns " + device + " 198.18.10.2\ndomain " + device + " ~.\ndefault-route " + device + " true\n";
        std::string note;
        pid_t dhcp = 0;
        if (c.lan) {
            // Its TERM trap is in place once it has written its arguments.
            ASSERT_TRUE(WaitFor([&] { return Exists(Stub("dhclient.txt")); }, 20000));
            std::string pidFile;
            ASSERT_TRUE(WaitFor([&] {
                pidFile = ReadBytes(Run(OVPN_CMD_EXIT_EVENT_NAME));
                return pidFile.find("\ndhcp ") != std::string::npos;
            }, 20000)) << pidFile;
            dhcp = std::stoi(pidFile.substr(pidFile.find("\ndhcp ") + 6));
            unsigned long long startTime = 0;
            ASSERT_TRUE(ChildProcess_ReadStartTime(dhcp, &startTime));
            note = "\ndhcp " + std::to_string(dhcp) + " " + std::to_string(startTime) + "\n";
        } else {
            ASSERT_TRUE(WaitFor([&] { return ReadBytes(Stub("resolvectl.txt")) == up; }, 20000))
                << ReadBytes(Stub("resolvectl.txt"));
            note = "\ndns " + device + " " + std::to_string(if_nametoindex(device.c_str())) + "\n";
        }
        EXPECT_NE(ReadBytes(Run(OVPN_CMD_EXIT_EVENT_NAME)).find(note), std::string::npos)
            << ReadBytes(Run(OVPN_CMD_EXIT_EVENT_NAME));
        if (c.restartedAs) {
            // The daemon's memory is gone: only the pid file knows the process and what its set-up did.
            OvpnCmd_Free(cmd_);
            cmd_ = NewCmd(c.restartedAs);
        }
        ASSERT_TRUE(OvpnCmd_Kill(cmd_)) << ErrorMessage();
        EXPECT_TRUE(Gone(pid));
        EXPECT_EQ(cmd_->tunnel, nullptr);
        const bool reverted = c.persistent && !c.lan;
        EXPECT_EQ(ReadBytes(Stub("resolvectl.txt")), reverted ? up + "[ended] revert " + device + "\n" : up);
        if (c.persistent) {
            EXPECT_EQ(LinkSettings(device), "");
        }
        if (c.lan) {
            EXPECT_EQ(ReadBytes(Stub("dhclient.term")), "term\n");
            EXPECT_TRUE(WaitFor([&] { return Gone(dhcp); }));
            if (!Gone(dhcp)) {
                kill(dhcp, SIGKILL);
                waitpid(dhcp, nullptr, 0);
            }
        }
        EXPECT_FALSE(Exists(Run(OVPN_CMD_EXIT_EVENT_NAME)));
        if (c.persistent) RunShell(std::string("ip link del ") + c.dev);
    }
    unsetenv("STUB_MARK_TERM");
}

// Nothing noted what the adapter holds (a launcher of an older version ran the tunnel, its pid
// file has no notes): once no OpenVPN of ours uses the adapter, a kill hands it back.
TEST_F(OvpnCmdProcess, SettingsThatNothingNotedAreRevertedOnceNoTunnelUsesTheAdapter)
{
    const std::string dev = "tovrat8";
    ASSERT_EQ(RunShell("ip tuntap add dev " + dev + " mode tap"), 0);
    struct Ip {
        std::string dev;
        ~Ip() { RunShell("ip link del " + dev); }
    } adapter{dev};
    const std::string held = "dns 198.18.10.2\ndomain ~.\ndefault-route true\n";
    struct Case {
        const char* name;
        bool olderOpenVpn;     // an OpenVPN runs, named by a pid file of the older layout
        const char* settings;  // what resolved holds for the adapter
        bool reverted;
    } cases[] = {
        {"older pid file, its OpenVPN still running", true, held.c_str(), true},
        {"no pid file, settings left", false, held.c_str(), true},
        {"no pid file, only a routing domain left", false, "domain ~.\n", true},
        {"no pid file, nothing left", false, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(Stub("resolvectl.txt").c_str());
        unlink(Stub("term").c_str());
        setenv("STUB_MODE", "tap", 1);
        setenv("STUB_MARK_TERM", "1", 1);
        pid_t pid = 0;
        if (c.olderOpenVpn) {
            cmd_->tapDevice = dev;
            VpnCmdProxyExecRequest req = VirtualRequest();  // no client address: no set-up of ours
            ASSERT_TRUE(OvpnCmd_Exec(cmd_, &req, 0, 0)) << ErrorMessage();
            pid = cmd_->pid;
            ASSERT_EQ(cmd_->tunnel, nullptr);
            std::string device;
            ASSERT_TRUE(WaitFor([&] { return TunnelSetup_FindTunDevice(pid, &device); }, 20000));
            // The older launcher's pid file: the process, its route and its owner, nothing else.
            const std::string older = ReadBytes(Run(OVPN_CMD_EXIT_EVENT_NAME)) + "owner 0\n";
            ASSERT_EQ(older.find("\ndns "), std::string::npos) << older;
            WriteBytes(Run(OVPN_CMD_EXIT_EVENT_NAME), older);
            ASSERT_NE(Routes("198.18.200.1"), "");
            OvpnCmd_Free(cmd_);
            cmd_ = nullptr;
        }
        SetLinkSettings(dev, c.settings);
        if (!cmd_) cmd_ = NewCmd(dev);

        ASSERT_TRUE(OvpnCmd_Kill(cmd_)) << ErrorMessage();
        if (c.olderOpenVpn) {
            EXPECT_EQ(ReadBytes(Stub("term")), "term\n");  // taken over and stopped
            EXPECT_TRUE(WaitFor([&] { return Gone(pid); }));
            EXPECT_EQ(Routes("198.18.200.1"), "");
        }
        EXPECT_EQ(ReadBytes(Stub("resolvectl.txt")), c.reverted ? (c.olderOpenVpn ? "[ended] revert " : "revert ") + dev + "\n" : "");
        EXPECT_EQ(LinkSettings(dev), "");
        EXPECT_FALSE(Exists(Run(OVPN_CMD_EXIT_EVENT_NAME)));
    }
    unsetenv("STUB_MARK_TERM");

    // Only the launcher's own adapter: with a kernel-named tap nothing is asked or reverted.
    SetLinkSettings(dev, held);
    OvpnCmd_Free(cmd_);
    cmd_ = NewCmd("tap");
    unlink(Stub("resolvectl.txt").c_str());
    ASSERT_TRUE(OvpnCmd_Kill(cmd_)) << ErrorMessage();
    EXPECT_FALSE(Exists(Stub("resolvectl.txt")));
    EXPECT_EQ(LinkSettings(dev), held);
}

// After the reap OpenVPN's pid may name any process, one holding a tap of its own among them:
// once the stop has begun, the set-up looks at that pid no more.
TEST_F(OvpnCmdProcess, OnceTheStopHasBegunTheSetUpTouchesNoDevice)
{
    // OpenVPN opens its device only while it ends, as a stranger at its pid might hold one.
    setenv("STUB_MODE", "tapatterm", 1);
    VpnCmdProxyExecRequest req = VirtualRequest();
    Set(req.tunnelLocalAddress, "198.18.10.7");
    Set(req.dns1, "198.18.10.2");
    ASSERT_TRUE(OvpnCmd_Exec(cmd_, &req, 0, 0)) << ErrorMessage();
    ASSERT_NE(cmd_->tunnel, nullptr);
    ASSERT_TRUE(WaitFor([&] { return Exists(Stub("auth.txt")); }));
    ASSERT_TRUE(OvpnCmd_Kill(cmd_)) << ErrorMessage();
    EXPECT_EQ(ReadBytes(Stub("term")), "term\n");
    EXPECT_FALSE(Exists(Stub("resolvectl.txt"))) << ReadBytes(Stub("resolvectl.txt"));
}

// A user who opens the output FIFO and never reads it fills it. OpenVPN must go on
// (dropping lines) and still end on SIGTERM; what reached the FIFO stays whole lines.
TEST_F(OvpnCmdProcess, AReaderThatNeverReadsCannotBlockOpenVpnOrItsStop)
{
    setenv("STUB_MODE", "flood", 1);
    cmd_->killTimeoutMs = 30000;  // generous: only a blocked OpenVPN takes that long
    VpnCmdProxyExecRequest req = VirtualRequest();
    ASSERT_TRUE(OvpnCmd_Exec(cmd_, &req, 0, 0)) << ErrorMessage();
    UniqueFd idle(open(Run(OVPN_CMD_OUTPUT_PIPE_NAME).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_GE(idle.get(), 0);
    ASSERT_TRUE(WaitFor([&] { return Exists(Stub("full")); }, 20000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // it keeps trying

    ASSERT_TRUE(OvpnCmd_Kill(cmd_)) << ErrorMessage();
    EXPECT_EQ(ReadBytes(Stub("term")), "term\n");
    long written = std::stol(ReadBytes(Stub("flood")));

    std::string output;
    char buf[65536];
    for (ssize_t n; (n = read(idle.get(), buf, sizeof buf)) > 0;) output.append(buf, static_cast<size_t>(n));
    ASSERT_EQ(output.rfind("early line\nafter auth\n", 0), 0u) << output.substr(0, 200);
    std::istringstream lines(output.substr(22));
    long count = 0;
    for (std::string line; std::getline(lines, line); count++) {
        ASSERT_EQ(line.size(), 99u) << line;
        ASSERT_EQ(line.rfind("flood ", 0), 0u) << line;
    }
    EXPECT_EQ(count, written);  // the lines that fitted, and only those, were written
    EXPECT_EQ(output.back(), '\n');
}

// ------------------------------------------------------------------ the credential FIFO

// A child that opens the FIFO for reading after delayMs (never when -1) and then exits;
// its exit status says whether it read the expected text.
pid_t StartAuthReader(const std::string& path, int delayMs, const char* expected)
{
    pid_t pid = fork();
    if (pid != 0) return pid;
    if (delayMs < 0) {
        pause();
        _exit(3);
    }
    usleep(static_cast<useconds_t>(delayMs) * 1000);
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) _exit(2);
    char got[64] = {};
    size_t len = 0;
    for (ssize_t n; len < sizeof got - 1 && (n = read(fd, got + len, sizeof got - 1 - len)) > 0;)
        len += static_cast<size_t>(n);
    _exit(strcmp(got, expected) == 0 ? 0 : 1);
}

// Counted in this process: a shell's pipe would be counted now and then.
size_t CountEntries(const char* dir)
{
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++n;
    return n;
}

TEST(OvpnCmdAuthPipe, WritesWhenTheReaderOpensAndLeavesNothingBehindOtherwise)
{
    TempDir dir("tovra-ovpnauth");
    ASSERT_FALSE(dir.path().empty());
    std::string fifo = dir.File("auth");
    const std::string self = "/proc/" + std::to_string(getpid());
    struct {
        const char* name;
        int readerDelayMs;  // -1: the reader never opens
        bool readerExits;   // it ends before opening
        int timeoutMs;
        const char* message;  // null: opened
    } cases[] = {
        {"the reader opens late", 500, false, 20000, nullptr},
        {"the reader is there at once", 0, false, 20000, nullptr},
        {"the process ends first", -1, true, 20000, "openvpn ended before reading its credentials"},
        {"nobody opens in time", -1, false, 300, "WaitForSingleObject timeout"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        size_t threads = CountEntries((self + "/task").c_str());
        size_t fds = CountEntries((self + "/fd").c_str());
        pid_t reader = StartAuthReader(fifo, c.readerDelayMs, "alice\npass\n");
        ASSERT_GT(reader, 0);
        UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, reader, 0)));
        ASSERT_GE(pidfd.get(), 0);
        if (c.readerExits) kill(reader, SIGKILL);

        bool ok = _OvpnCmd_HandOverCredentials(fifo.c_str(), pidfd.get(), c.timeoutMs, "alice\npass\n");
        if (!c.message) {
            ASSERT_TRUE(ok) << ErrorMessage();
            int status = -1;
            ASSERT_EQ(waitpid(reader, &status, 0), reader);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(ErrorMessage(), std::string(c.message));
            // A reader that comes later finds no writer and no credentials.
            UniqueFd late(open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
            char byte;
            EXPECT_EQ(read(late.get(), &byte, 1), 0);
            kill(reader, SIGKILL);
            waitpid(reader, nullptr, 0);
        }
        // The helper thread and every descriptor of the wait are gone.
        pidfd.reset();
        EXPECT_EQ(CountEntries((self + "/task").c_str()), threads);
        EXPECT_EQ(CountEntries((self + "/fd").c_str()), fds);
        unlink(fifo.c_str());
    }
}

// ------------------------------------------------------------------ the real OpenVPN

TEST_F(OvpnCmdProcess, RealOpenVpnWithABadBundleFailsCleanly)
{
    if (access("/usr/sbin/openvpn", X_OK) != 0) GTEST_SKIP() << "openvpn is not installed";
    setenv("TOVRA_OPENVPN", "/usr/sbin/openvpn", 1);
    VpnCmdProxyExecRequest req = VirtualRequest();
    Set(req.pkcs12Path, dir_.File("absent.p12").c_str());
    EXPECT_FALSE(OvpnCmd_Exec(cmd_, &req, 65534, 65534));
    EXPECT_EQ(ErrorMessage(), std::string("openvpn ended before reading its credentials"));
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_FALSE(Exists(Run(OVPN_CMD_AUTH_PIPE_NAME)));
    EXPECT_FALSE(Exists(Run(OVPN_CMD_EXIT_EVENT_NAME)));
    EXPECT_EQ(Routes("198.18.200.1"), "");
}

// The real OpenVPN logs a line for every packet from a stranger on its local port. With a
// reader that never reads, its output fills up: it must drop lines, not block, go on
// writing once there is room, and end on SIGTERM.
TEST_F(OvpnCmdProcess, RealOpenVpnFloodedWhileNobodyReadsStillStops)
{
    if (access("/usr/sbin/openvpn", X_OK) != 0) GTEST_SKIP() << "openvpn is not installed";
    setenv("TOVRA_OPENVPN", "/usr/sbin/openvpn", 1);
    // A bundle OpenVPN accepts, so that it reads its credentials and goes on.
    std::string key = dir_.File("k.pem"), cert = dir_.File("c.pem"), p12 = dir_.File("b.p12");
    ASSERT_EQ(RunShell("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + key + " -out " + cert +
                       " -subj /CN=tovra-test -days 1 2>/dev/null && openssl pkcs12 -export -inkey " + key + " -in " +
                       cert + " -certfile " + cert + " -out " + p12 + " -passout pass:"),
              0);
    cmd_->killTimeoutMs = 30000;  // generous: only a blocked OpenVPN takes that long
    VpnCmdProxyExecRequest req = VirtualRequest();
    req.securityArchVer = 2;
    Set(req.pkcs12Path, p12.c_str());
    ASSERT_TRUE(OvpnCmd_Exec(cmd_, &req, 0, 0)) << ErrorMessage();
    pid_t pid = cmd_->pid;
    UniqueFd idle(open(Run(OVPN_CMD_OUTPUT_PIPE_NAME).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_GE(idle.get(), 0);

    UniqueFd udp(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_GE(udp.get(), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(req.localPort));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto send = [&](int packets) {
        for (int i = 0; i < packets; i++) {
            sendto(udp.get(), "stranger", 8, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            if (i % 50 == 49) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    };
    auto queued = [&] {
        int n = 0;
        return ioctl(idle.get(), FIONREAD, &n) == 0 ? n : -1;
    };
    // Full: no room for another line of its own.
    ASSERT_TRUE(WaitFor([&] {
        send(200);
        return queued() > 65536 - 4096;
    }, 60000)) << queued();
    send(2000);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(Gone(pid));

    // Room again: it writes again.
    std::string before;
    char buf[65536];
    for (ssize_t n; (n = read(idle.get(), buf, sizeof buf)) > 0;) before.append(buf, static_cast<size_t>(n));
    EXPECT_NE(before.find("Incoming packet rejected"), std::string::npos) << before.substr(0, 300);
    std::string after;
    EXPECT_TRUE(WaitFor([&] {
        send(1);
        ssize_t n = read(idle.get(), buf, sizeof buf);
        if (n > 0) after.append(buf, static_cast<size_t>(n));
        return after.find("Incoming packet rejected") != std::string::npos;
    }, 20000));

    send(3000);  // full once more when the stop comes
    ASSERT_TRUE(OvpnCmd_Kill(cmd_)) << ErrorMessage();
    EXPECT_TRUE(Gone(pid));
    EXPECT_EQ(Routes("198.18.200.1"), "");
}

}  // namespace
