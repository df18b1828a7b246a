// The OpenVPN connection against a fake launcher: a control socket in a
// temporary runtime folder that starts a small stand-in for OpenVPN writing
// OpenVPN-like lines into the output FIFO, and ends it on a kill request.
#include "OvpnConn.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "QelConn.h"
#include "QelConnFactory.h"
#include "QelError_linux.h"
#include "QelLogger.h"
#include "SystemInfo_linux.h"
#include "FakeLauncher.h"
#include "TestSupport.h"
#include "VpnCmdProxyAuthKey.h"

extern char** environ;

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string g_env_dir;
std::string g_log_path;
bool g_own_netns = false;  // the process runs in a network namespace of its own

class ConnEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // A network namespace of our own lets the tests put the box network on
        // an interface and take it away again.
        if (geteuid() == 0 && unshare(CLONE_NEWNET) == 0)
            g_own_netns = RunProgram({"ip", "link", "set", "lo", "up"});

        g_env_dir = MakeTempDir("tovra-ovpnconn-");
        ASSERT_FALSE(g_env_dir.empty());
        ASSERT_TRUE(UseEmptyFirmwareImage(g_env_dir));
        ASSERT_NE(VpnCmdProxyAuthKey_Get(), nullptr);

        g_log_path = g_env_dir + "/client.log";
        ASSERT_TRUE(QelLogger_Open(QelLogger_GetInstance(), g_log_path.c_str(), 0, 0, false));
    }
    void TearDown() override { RemoveTree(g_env_dir); }
};

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new ConnEnvironment);

std::string LogSince(size_t offset)
{
    return ReadBytesFrom(g_log_path, offset);
}

size_t LogSize()
{
    return FileSize(g_log_path);
}

// ---------------------------------------------------------------- connection helpers

using BindPtr = std::unique_ptr<AaaBindResponse, AutoFreeDeleter<&AaaBindResponse_Free>>;

void SetText(char** field, const char* text)
{
    std::free(*field);
    *field = text ? strdup(text) : nullptr;
}

// LAN mode by default; box networks that are on no interface here.
BindPtr MakeBind(bool isVirtual, const char* clientAddress)
{
    BindPtr bind(AaaBindResponse_New());
    bind->connProto = QEL_CONN_PROTO_OPENVPN;
    bind->isVirtualNetwork = isVirtual ? 1 : 0;
    SetText(&bind->user, "ticket-user");
    SetText(&bind->password, std::string(64, 'a').c_str());
    SetText(&bind->dstAddress, "198.18.0.1");
    bind->boxAddress = ParseIpaddr("198.18.201.10/255.255.255.0");
    bind->virtualBoxAddress = ParseIpaddr("198.18.202.1/255.255.255.0");
    bind->dstPort = 1194;
    bind->localPort = -1;
    bind->transport = AAA_TRANSPORT_UDP;
    SetText(&bind->clientAddress, clientAddress);
    return bind;
}

struct ConnDeleter {
    void operator()(QelConn* conn) const
    {
        conn->Free(conn);
        std::free(conn);
    }
};
using ConnPtr = std::unique_ptr<QelConn, ConnDeleter>;

struct StartOutcome {
    bool ok = false;
    QelError error{};
    Clock::duration elapsed{};
    Clock::time_point ended{};
};

// Upper time limits count from the launcher's reply: the stand-in for OpenVPN is
// a Python program, whose own start may take seconds on a busy machine.
Clock::duration SinceExecAnswer(const StartOutcome& outcome, FakeLauncher& launcher)
{
    return outcome.ended - launcher.ExecAnsweredAt();
}

// Runs the Start slot on a worker thread, as the connection manager does;
// `during` runs on the test's thread meanwhile and may signal the worker.
StartOutcome RunStart(QelConn* conn, const QelProfileBody* body, const AaaBindResponse* bind, const List* routes,
                      const std::function<void(Thread*)>& during = {})
{
    struct Args {
        QelConn* conn;
        const QelProfileBody* body;
        const AaaBindResponse* bind;
        const List* routes;
        Thread* thread;
        StartOutcome outcome;
    };
    Thread thread{};
    Args args{conn, body, bind, routes, &thread, {}};
    auto routine = [](void* p) -> unsigned {
        auto* a = static_cast<Args*>(p);
        const auto start = Clock::now();
        a->outcome.ok = a->conn->Start(a->conn, a->body, a->bind, a->routes, a->thread);
        a->outcome.ended = Clock::now();
        a->outcome.elapsed = a->outcome.ended - start;
        a->outcome.error = *QelGetLastError();
        QelError_FreeThreadError();
        return 0;
    };
    EXPECT_TRUE(Thread_Create(&thread, routine, &args));
    if (during) during(&thread);
    EXPECT_TRUE(Thread_Join(&thread));
    EXPECT_TRUE(Thread_Close(&thread));
    return args.outcome;
}

bool WaitUntil(const std::function<bool()>& condition, Clock::duration limit)
{
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return condition();
}

class OvpnConnTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        runtime_ = MakeTempDir("tovra-ovpnconn-run-");
        data_ = MakeTempDir("tovra-ovpnconn-data-");
        ASSERT_FALSE(runtime_.empty());
        ASSERT_FALSE(data_.empty());
        setenv("TOVRA_RUNTIME_DIR", runtime_.c_str(), 1);
        pkcs12_ = data_ + "/tmp";
        bundle_ = "PKCS12-bundle-bytes";
        body_.securityArchVer = QEL_SECURITY_ARCH_2;
        body_.pkcs12 = reinterpret_cast<uint8_t*>(bundle_.data());
        body_.pkcs12Length = static_cast<uint32_t>(bundle_.size());
        logStart_ = LogSize();
    }
    void TearDown() override
    {
        unsetenv("TOVRA_RUNTIME_DIR");
        RemoveTree(runtime_);
        RemoveTree(data_);
    }

    ConnPtr NewConn(int32_t deadlineSeconds = OVPN_CONN_START_DEADLINE_SECONDS)
    {
        ConnPtr conn(QelConnFactoryCreate(QEL_CONN_PROTO_OPENVPN, data_.c_str()));
        EXPECT_TRUE(conn);
        if (conn) conn->ovpn.startDeadlineSeconds = deadlineSeconds;
        return conn;
    }

    // The bundle was in place for OpenVPN, private, and is gone now.
    void ExpectBundleHandedOverAndRemoved(FakeLauncher& launcher)
    {
        auto requests = launcher.Requests();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests[0].method, VPN_CMD_PROXY_EXEC);
        EXPECT_EQ(requests[0].pkcs12Path, pkcs12_);
        EXPECT_TRUE(requests[0].pkcs12Regular);
        EXPECT_EQ(requests[0].pkcs12Mode, 0600u);
        EXPECT_FALSE(Exists(pkcs12_));
    }

    std::string runtime_, data_, pkcs12_, bundle_;
    QelProfileBody body_{};
    size_t logStart_ = 0;
};

// ---------------------------------------------------------------- factory

TEST_F(OvpnConnTest, FactoryMakesTheOpenVpnConnectionOnly)
{
    ConnPtr conn = NewConn();
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->ovpn.tempDir, data_.c_str());  // referenced, not copied
    EXPECT_EQ(conn->ovpn.proxy, nullptr);
    EXPECT_FALSE(conn->ovpn.hasRoutes);
    EXPECT_EQ(conn->ovpn.startDeadlineSeconds, 60);
    EXPECT_EQ(conn->Start, &_OvpnConn_Start);
    EXPECT_EQ(conn->Stop, &_OvpnConn_Stop);
    EXPECT_EQ(conn->GetStat, &_OvpnConn_GetStat);
    // Nothing started: nothing runs, nothing to stop.
    int32_t up = -1;
    EXPECT_TRUE(conn->GetStat(conn.get(), &up));
    EXPECT_EQ(up, 0);
    EXPECT_TRUE(conn->Stop(conn.get()));

    for (int proto : {2, 0, 4}) {
        EXPECT_EQ(QelConnFactoryCreate(static_cast<QelConnProto>(proto), data_.c_str()), nullptr);
        EXPECT_EQ(QelGetLastError()->code, 255);
        EXPECT_EQ(std::string(QelGetLastError()->message), "Unkown QelConnProto :" + std::to_string(proto));
    }
}

// ---------------------------------------------------------------- failures read from OpenVPN's output

struct LineCase {
    const char* name;
    std::vector<std::string> steps;
    bool isVirtual;
    const char* clientAddress;
    bool routes;
    int deadline;
    int code;
    const char* message;  // null: the OpenVPN line itself
    const char* extra;
};

TEST_F(OvpnConnTest, OutputDecidesTheFailure)
{
    const char* seeLogs = "see logs of openvpn";
    const std::string noAdapter = "2024-05-01 10:00:00 ERROR: Cannot open TUN/TAP dev /dev/net/tun: No such device (errno=19)";
    const std::string busy = "2024-05-01 10:00:00 Cannot ioctl TUNSETIFF tap0: Device or resource busy (errno=16)";
    const LineCase cases[] = {
        {"auth failed, control message form", {"line:OpenVPN 2.6.3", "line:AUTH: Received control message: AUTH_FAILED"},
         true, nullptr, false, 60, 81, seeLogs, ""},
        {"auth failed, older form", {"line:AUTH: Received AUTH_FAILED control message", "exit:1"},
         false, "198.18.201.20", false, 60, 81, seeLogs, ""},
        {"no Windows adapter", {"line:There are no TAP-Win32 adapters on this system.  You should be able to create"},
         false, nullptr, false, 60, 90, nullptr, ""},
        {"no tun device", {"line:" + noAdapter, "exit:1"}, false, nullptr, false, 60, 90, nullptr, ""},
        {"Windows adapters in use", {"line:All TAP-Win32 adapters on this system are currently in use."},
         true, nullptr, false, 60, 91, nullptr, ""},
        {"tap device busy", {"line:TUN/TAP device tap0 opened", "line:" + busy}, false, nullptr, false, 60, 91, nullptr, ""},
        {"TUNSETIFF failing otherwise", {"line:Cannot ioctl TUNSETIFF tap0: Operation not permitted (errno=1)", "exit:1"},
         false, nullptr, false, 60, 88, seeLogs, ""},
        {"ended before the adapter, virtual mode", {"line:OpenVPN 2.6.3", "exit:1"}, true, nullptr, false, 60, 80, seeLogs, ""},
        {"ended before the adapter, LAN mode", {"line:OpenVPN 2.6.3", "exit:1"}, false, nullptr, false, 60, 88, seeLogs, ""},
        {"completed with errors does not complete", {"line:Initialization Sequence Completed With Errors", "exit:1"},
         true, nullptr, false, 60, 80, seeLogs, ""},
        {"adapter opened, LAN mode, static address", {"line:TUN/TAP device tap0 opened", "exit:1"},
         false, "198.18.201.20", false, 60, 84, seeLogs, "198.18.201.20"},
        {"adapter wait, LAN mode, no address", {"line:Route: Waiting for TUN/TAP interface to come up...", "exit:1"},
         false, nullptr, false, 60, 83, seeLogs, ""},
        {"adapter opened, virtual mode, static address", {"line:TUN/TAP device tap0 opened", "exit:1"},
         true, "198.18.202.20", false, 60, 80, seeLogs, ""},
        {"adapter opened, virtual mode, no address", {"line:TUN/TAP device tap0 opened", "exit:1"},
         true, nullptr, false, 60, 87, seeLogs, ""},
        {"adapter opened, routes to conflicting networks", {"line:TUN/TAP device tap0 opened", "exit:1"},
         false, "198.18.201.20", true, 60, 89, "", ""},
        {"deadline after the adapter line", {"line:TUN/TAP device tap0 opened"},
         false, "198.18.201.20", false, 2, 84, seeLogs, "198.18.201.20"},
        {"deadline without any adapter line", {"line:OpenVPN 2.6.3"}, false, nullptr, false, 2, 88, seeLogs, ""},
    };

    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t logStart = LogSize();
        FakeLauncher launcher(runtime_, {.steps = c.steps});
        ConnPtr conn = NewConn(c.deadline);
        BindPtr bind = MakeBind(c.isVirtual, c.clientAddress);
        IpaddrList routes;
        if (c.routes) routes.Add("198.18.201.0/255.255.255.128");

        StartOutcome outcome = RunStart(conn.get(), &body_, bind.get(), &routes.list);
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.error.code, c.code);
        std::string lastLine = c.steps.back().substr(c.steps.back().find(':') + 1);
        if (c.steps.back().rfind("exit:", 0) == 0) {
            const std::string& before = c.steps[c.steps.size() - 2];
            lastLine = before.substr(before.find(':') + 1);
        }
        EXPECT_EQ(std::string(outcome.error.message), c.message ? std::string(c.message) : lastLine);
        EXPECT_STREQ(outcome.error.extra, c.extra);
        if (c.deadline != 60) {
            EXPECT_GE(outcome.elapsed, std::chrono::seconds(c.deadline));
            EXPECT_LT(SinceExecAnswer(outcome, launcher), std::chrono::seconds(c.deadline + 8));
        } else {
            // Ended by the failure line, not by the 60-second deadline.
            EXPECT_LT(SinceExecAnswer(outcome, launcher), 50s);
        }

        // The kill went out after the exec; nothing is left running or lying around.
        EXPECT_EQ(launcher.Methods(), (std::vector<int16_t>{VPN_CMD_PROXY_EXEC, VPN_CMD_PROXY_KILL}));
        EXPECT_FALSE(launcher.ChildAwaitsKill());
        ExpectBundleHandedOverAndRemoved(launcher);
        EXPECT_EQ(conn->ovpn.proxy, nullptr);
        // Every line OpenVPN wrote is in the log under its own tag.
        EXPECT_NE(LogSince(logStart).find("[openvpn] " + lastLine + "\n"), std::string::npos) << LogSince(logStart);
    }
}

// ---------------------------------------------------------------- stop request and launcher failures

TEST_F(OvpnConnTest, StopRequestDuringTheStartCancels)
{
    FakeLauncher launcher(runtime_,
                          {.steps = {"line:OpenVPN 2.6.3", "line:TCP/UDP: Preserving recently used remote address"}});
    ConnPtr conn = NewConn();
    BindPtr bind = MakeBind(true, nullptr);
    Clock::time_point signalled;
    StartOutcome outcome = RunStart(conn.get(), &body_, bind.get(), nullptr, [&](Thread* worker) {
        std::this_thread::sleep_for(1500ms);
        signalled = Clock::now();
        ASSERT_TRUE(Thread_SendSignal(worker));
    });
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error.code, 3);
    EXPECT_STREQ(outcome.error.message, "");
    // Ended by the stop request, not by the 60-second deadline.
    EXPECT_LT(outcome.ended - std::max(signalled, launcher.ExecAnsweredAt()), 50s);
    EXPECT_TRUE(launcher.KilledRunning());
    EXPECT_EQ(launcher.Methods(), (std::vector<int16_t>{VPN_CMD_PROXY_EXEC, VPN_CMD_PROXY_KILL}));
    ExpectBundleHandedOverAndRemoved(launcher);
}

struct LauncherCase {
    const char* name;
    FakeLauncher::Reply reply;
    std::string messagePrefix;
    std::vector<int16_t> methods;
};

// OpenVPN started but its output or process cannot be opened: the kill still
// goes out, so nothing keeps running. A refused exec started nothing.
TEST_F(OvpnConnTest, LauncherFailures)
{
    const LauncherCase cases[] = {
        {"refused", FakeLauncher::Reply::Refuse, "VpnCmdProxyServer Exec failed :0xff: refused @fake",
         {VPN_CMD_PROXY_EXEC}},
        {"no output FIFO", FakeLauncher::Reply::NoFifo,
         "CreateFile failed :" + runtime_ + "/brenmoor.tovra.tovra-duvuva.pipe_stdout",
         {VPN_CMD_PROXY_EXEC, VPN_CMD_PROXY_KILL}},
        {"process already gone", FakeLauncher::Reply::GonePid, "OpenProcess failed :",
         {VPN_CMD_PROXY_EXEC, VPN_CMD_PROXY_KILL}},
    };
    for (const LauncherCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLauncher launcher(runtime_, {.reply = c.reply});
        ConnPtr conn = NewConn();
        BindPtr bind = MakeBind(false, nullptr);
        StartOutcome outcome = RunStart(conn.get(), &body_, bind.get(), nullptr);
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.error.code, 255);
        EXPECT_EQ(std::string(outcome.error.message).rfind(c.messagePrefix, 0), 0u) << outcome.error.message;
        EXPECT_EQ(launcher.Methods(), c.methods);
        EXPECT_FALSE(launcher.ChildAwaitsKill());
        if (c.reply == FakeLauncher::Reply::NoFifo) {
            EXPECT_TRUE(launcher.KilledRunning());
        }
        ExpectBundleHandedOverAndRemoved(launcher);
        EXPECT_EQ(conn->ovpn.proxy, nullptr);
    }
}

TEST_F(OvpnConnTest, FailuresBeforeTheLauncher)
{
    FakeLauncher launcher(runtime_, {});
    BindPtr bind = MakeBind(false, nullptr);
    {  // a folder whose bundle path would not fit the exec request
        const std::string longDir = "/" + std::string(256, 'd');
        ConnPtr conn(QelConnFactoryCreate(QEL_CONN_PROTO_OPENVPN, longDir.c_str()));
        StartOutcome outcome = RunStart(conn.get(), &body_, bind.get(), nullptr);
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.error.code, 255);
    }
    {  // no folder: nothing is written anywhere
        ConnPtr conn(QelConnFactoryCreate(QEL_CONN_PROTO_OPENVPN, ""));
        StartOutcome outcome = RunStart(conn.get(), &body_, bind.get(), nullptr);
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.error.code, 255);
        EXPECT_STREQ(outcome.error.message, "temporary folder is not set");
    }
    {  // no bundle to write
        QelProfileBody empty{};
        empty.securityArchVer = QEL_SECURITY_ARCH_2;
        ConnPtr conn = NewConn();
        StartOutcome outcome = RunStart(conn.get(), &empty, bind.get(), nullptr);
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.error.code, 255);
        EXPECT_FALSE(Exists(pkcs12_));
    }
    EXPECT_TRUE(launcher.Requests().empty());
}

// ---------------------------------------------------------------- successful starts

// Only the plain completion line completes, also when it arrives in pieces;
// once OpenVPN ends, the status query says so and logs what was left.
TEST_F(OvpnConnTest, CompletionLineStartsTheTunnel)
{
    FakeLauncher launcher(runtime_, {.steps = {"line:OpenVPN 2.6.3", "line:TUN/TAP device tap0 opened",
                                               "line:Initialization Sequence Completed With Errors", "sleep:1.5",
                                               "raw:Initialization Sequence", "sleep:0.5", "line: Completed", "sleep:1",
                                               "line:write UDPv4: Network is unreachable", "raw:last words",
                                               "exit:0"}});
    ConnPtr conn = NewConn();
    // The box LAN is the loopback network, which every machine has.
    BindPtr bind = MakeBind(false, "127.0.0.5");
    bind->boxAddress = ParseIpaddr("127.0.0.1/255.0.0.0");
    StartOutcome outcome = RunStart(conn.get(), &body_, bind.get(), nullptr);
    ASSERT_TRUE(outcome.ok) << outcome.error.message;
    EXPECT_GE(outcome.elapsed, 2s);
    ExpectBundleHandedOverAndRemoved(launcher);
    ASSERT_NE(conn->ovpn.proxy, nullptr);
    EXPECT_EQ(conn->ovpn.proxy->timer, -1);
    EXPECT_EQ(launcher.Methods(), (std::vector<int16_t>{VPN_CMD_PROXY_EXEC}));

    int32_t up = -1;
    ASSERT_TRUE(conn->GetStat(conn.get(), &up));
    EXPECT_EQ(up, 1);
    ASSERT_TRUE(WaitUntil([&] { return conn->GetStat(conn.get(), &up) && up == 0; }, 5s));
    const std::string log = LogSince(logStart_);
    EXPECT_NE(log.find("[openvpn] Initialization Sequence Completed With Errors\n"), std::string::npos);
    EXPECT_NE(log.find("[openvpn] Initialization Sequence Completed\n"), std::string::npos);
    EXPECT_NE(log.find("[openvpn] write UDPv4: Network is unreachable\n"), std::string::npos);
    EXPECT_NE(log.find("[openvpn] last words\n"), std::string::npos);
}

// A line that arrives while the start waits after an empty read is handled at
// once, not when the wait's second is over. Each line is written only once the
// previous one is in the log, so every line comes during such a wait; waiting
// out each second would take about a second per line.
TEST_F(OvpnConnTest, LineArrivingDuringTheWaitIsHandledAtOnce)
{
    constexpr int kLines = 8;
    const std::string tag = "relay " + std::to_string(getpid()) + "-" + std::to_string(LogSize());
    std::vector<std::string> steps;
    for (int i = 0; i < kLines; ++i) {
        const std::string text = tag + " line " + std::to_string(i);
        steps.push_back("line:" + text);
        steps.push_back("await:" + g_log_path + "|[openvpn] " + text + "\n");
    }
    steps.push_back("line:TUN/TAP device tap0 opened");
    steps.push_back("line:Initialization Sequence Completed");
    FakeLauncher launcher(runtime_, {.steps = steps});
    ConnPtr conn = NewConn();
    BindPtr bind = MakeBind(false, "127.0.0.5");
    bind->boxAddress = ParseIpaddr("127.0.0.1/255.0.0.0");
    StartOutcome outcome = RunStart(conn.get(), &body_, bind.get(), nullptr);
    ASSERT_TRUE(outcome.ok) << outcome.error.message;
    // Generous: half a second for each line's round trip.
    EXPECT_LT(SinceExecAnswer(outcome, launcher), std::chrono::milliseconds(500) * kLines);
    EXPECT_NE(LogSince(logStart_).find("[openvpn] " + tag + " line " + std::to_string(kLines - 1) + "\n"),
              std::string::npos);
}

// OpenVPN closes its output but goes on running: the start neither spins on the
// closed output nor misses the deadline. (The output is opened anew once the
// engine reads it, so that its end shows as a hang-up to the engine.)
TEST_F(OvpnConnTest, ClosedOutputWhileOpenVpnRuns)
{
    const std::string tag = "before closing " + std::to_string(getpid()) + "-" + std::to_string(LogSize());
    FakeLauncher launcher(runtime_, {.steps = {"line:TUN/TAP device tap0 opened", "line:" + tag,
                                               "await:" + g_log_path + "|[openvpn] " + tag + "\n",
                                               "reopen:" + runtime_ + "/" + VPN_CMD_PROXY_STDOUT_NAME,
                                               "close:"}});
    ConnPtr conn = NewConn(3);
    BindPtr bind = MakeBind(false, nullptr);
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    StartOutcome outcome = RunStart(conn.get(), &body_, bind.get(), nullptr);
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error.code, 83);
    EXPECT_GE(outcome.elapsed, 3s);
    EXPECT_LT(SinceExecAnswer(outcome, launcher), 50s);  // the 3-second deadline held, not 60
    auto cpu = [](const rusage& r) {
        return std::chrono::seconds(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
               std::chrono::microseconds(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
    };
    // Spinning would take about the whole three seconds.
    EXPECT_LT(cpu(after) - cpu(before), 1s);
    EXPECT_TRUE(launcher.KilledRunning());
}

// While the tunnel runs, OpenVPN's output is read and logged all the time: far
// more than a FIFO holds does not block it.
TEST_F(OvpnConnTest, OutputKeepsBeingDrainedWhileConnected)
{
    const std::string marker = data_ + "/chatter-written";
    FakeLauncher launcher(runtime_, {.steps = {"line:TUN/TAP device tap0 opened",
                                               "line:Initialization Sequence Completed", "big:1048576",
                                               "touch:" + marker, "line:after the chatter"}});
    ConnPtr conn = NewConn();
    BindPtr bind = MakeBind(false, nullptr);
    IpaddrList routes;
    routes.Add("198.18.201.0/255.255.255.128");

    // With routes the start gives them five seconds and does not look at the interfaces.
    StartOutcome outcome = RunStart(conn.get(), &body_, bind.get(), &routes.list);
    ASSERT_TRUE(outcome.ok) << outcome.error.message;
    EXPECT_TRUE(conn->ovpn.hasRoutes);
    EXPECT_GE(outcome.elapsed, 5s);
    EXPECT_LT(SinceExecAnswer(outcome, launcher), 15s);
    ExpectBundleHandedOverAndRemoved(launcher);

    EXPECT_TRUE(WaitUntil([&] { return Exists(marker); }, 10s)) << "OpenVPN's writes blocked";
    EXPECT_TRUE(WaitUntil([&] { return LogSince(logStart_).find("[openvpn] after the chatter\n") != std::string::npos; },
                          5s));
    int32_t up = -1;
    ASSERT_TRUE(conn->GetStat(conn.get(), &up));
    EXPECT_EQ(up, 1);

    const auto stopStart = Clock::now();
    EXPECT_TRUE(conn->Stop(conn.get())) << QelGetLastError()->message;
    EXPECT_GE(Clock::now() - stopStart, 5s);
    EXPECT_EQ(conn->ovpn.proxy, nullptr);
    EXPECT_TRUE(launcher.KilledRunning());
    EXPECT_EQ(launcher.Methods(), (std::vector<int16_t>{VPN_CMD_PROXY_EXEC, VPN_CMD_PROXY_KILL}));
}

// Completed, but the tunnel's address never reaches the box network: 40 checks
// 300 ms apart, then the address error, the kill and the file gone.
TEST_F(OvpnConnTest, CompletedWithoutTheBoxNetwork)
{
    FakeLauncher launcher(runtime_,
                          {.steps = {"line:TUN/TAP device tap0 opened", "line:Initialization Sequence Completed"}});
    ConnPtr conn = NewConn();
    BindPtr bind = MakeBind(true, nullptr);
    StartOutcome outcome = RunStart(conn.get(), &body_, bind.get(), nullptr);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error.code, 87);
    EXPECT_STREQ(outcome.error.message, "see logs of openvpn");
    EXPECT_GE(outcome.elapsed, 11s);
    EXPECT_LT(SinceExecAnswer(outcome, launcher), 25s);
    EXPECT_TRUE(launcher.KilledRunning());
    ExpectBundleHandedOverAndRemoved(launcher);
}

// The box network comes onto an interface a moment after OpenVPN completes,
// and the stop waits until it has gone again.
TEST_F(OvpnConnTest, BoxNetworkComesAndGoes)
{
    if (!g_own_netns) GTEST_SKIP() << "needs a network namespace of its own (root)";
    FakeLauncher launcher(runtime_,
                          {.steps = {"line:TUN/TAP device tap0 opened", "line:Initialization Sequence Completed"}});
    ConnPtr conn = NewConn();
    BindPtr bind = MakeBind(true, "198.18.202.20");
    StartOutcome outcome = RunStart(conn.get(), &body_, bind.get(), nullptr, [](Thread*) {
        std::this_thread::sleep_for(1s);
        ASSERT_TRUE(RunProgram({"ip", "addr", "add", "198.18.202.20/24", "dev", "lo"}));
    });
    ASSERT_TRUE(outcome.ok) << outcome.error.message;
    EXPECT_GE(outcome.elapsed, 1s);
    EXPECT_LT(SinceExecAnswer(outcome, launcher), 12s);

    std::thread remover([] {
        std::this_thread::sleep_for(1500ms);
        RunProgram({"ip", "addr", "del", "198.18.202.20/24", "dev", "lo"});
    });
    const auto stopStart = Clock::now();
    bool stopped = conn->Stop(conn.get());
    const auto stopTime = Clock::now() - stopStart;
    remover.join();
    EXPECT_TRUE(stopped) << QelGetLastError()->message;
    EXPECT_GE(stopTime, 1500ms);
    EXPECT_LT(stopTime, 11s);
    EXPECT_TRUE(launcher.KilledRunning());
}

}  // namespace
