// The connection manager against the fake broker (tests/lab/fake_broker.py), the
// fake tovra-box (tests/lab/fake_box.py) and a fake launcher: a control socket in
// a temporary runtime folder that starts a small stand-in for OpenVPN and, to
// play the tunnel, puts the box's address on the loopback device until the kill.
//
// As root the program runs in a network namespace of its own, so the tests can
// put addresses of 198.18.0.0/15 on its loopback device and nothing leaves it.
// Without root only the tests that never reach the tunnel run.
#include "QelConnMgr.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "BoxClient.h"
#include "QelError_linux.h"
#include "QelLogger.h"
#include "SystemInfo_linux.h"
#include "FakeLauncher.h"
#include "TestSupport.h"
#include "VpnCmdProxyAuthKey.h"
#include "VpnCmdProxy_linux.h"

extern char** environ;

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char kLogin[] = "user01";
const char kPassword[] = "Passw0rd!";
const char kBoxId[] = "TB0000LAB001";
// The fake broker's networks for these tests: the virtual network (where the box
// answers in virtual mode) and the box's LAN.
const char kVirtualBox[] = "198.18.200.1";
const char kVirtualNet[] = "198.18.200.0/255.255.255.0";
const char kLanBox[] = "198.18.201.1";
const char kLanNet[] = "198.18.201.0/255.255.255.0";

// ---------------------------------------------------------------- the process's surroundings

// Made before any thread exists: unshare changes the calling thread only.
bool MakeOwnNetwork()
{
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) return false;
    if (!RunProgram({"ip", "link", "set", "lo", "up"})) return false;
    // The fake box listens on the box's address before the "tunnel" puts it here.
    WriteBytes("/proc/sys/net/ipv4/ip_nonlocal_bind", "1\n");
    return ReadBytes("/proc/sys/net/ipv4/ip_nonlocal_bind") == "1\n";
}
const bool g_own_netns = MakeOwnNetwork();

std::string g_env_dir, g_log_path, g_rak;
int g_broker_tcp = 0, g_broker_udp = 0;
QelEnvKey* g_key = nullptr;

int FreePort(int type)
{
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

class MgrEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        g_env_dir = MakeTempDir("tovra-connmgr-");
        ASSERT_FALSE(g_env_dir.empty());
        ASSERT_TRUE(UseEmptyFirmwareImage(g_env_dir));
        ASSERT_NE(VpnCmdProxyAuthKey_Get(), nullptr);
        g_log_path = g_env_dir + "/client.log";
        ASSERT_TRUE(QelLogger_Open(QelLogger_GetInstance(), g_log_path.c_str(), 0, 0, false));

        // The PC key, the CAs and one definition whose brokers are the fake broker's ports.
        ASSERT_TRUE(MakeLabKeys(g_env_dir));
        g_broker_tcp = FreePort(SOCK_STREAM);
        g_broker_udp = FreePort(SOCK_DGRAM);
        ASSERT_GT(g_broker_tcp, 0);
        ASSERT_GT(g_broker_udp, 0);
        g_rak = g_env_dir + "/lab.rak";
        ASSERT_TRUE(RunProgram({"/usr/bin/python3", DefinitionMaker(), "make", g_env_dir + "/pc.rae", g_env_dir + "/pki", g_rak,
                                "--address", "127.0.0.1", "--address2", "127.0.0.1", "--port",
                                std::to_string(g_broker_tcp), "--udp-test-port", std::to_string(g_broker_udp)}));
        g_key = QelEnvKey_New((g_env_dir + "/req.dat").c_str(), (g_env_dir + "/pki/rootcerts").c_str());
        ASSERT_NE(g_key, nullptr);
        g_key->version = 1;
        g_key->privateKey = ReadPrivateKey(g_env_dir + "/pc.key").release();
        ASSERT_NE(g_key->privateKey, nullptr);
    }
    void TearDown() override
    {
        if (g_key) {
            EVP_PKEY_free(g_key->privateKey);
            g_key->privateKey = nullptr;
            QelEnvKey_Destroy(g_key);
        }
        RemoveTree(g_env_dir);
    }
};

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new MgrEnvironment);

size_t LogSize()
{
    return FileSize(g_log_path);
}

std::string LogSince(size_t offset)
{
    return ReadBytesFrom(g_log_path, offset);
}

size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

bool WaitUntil(const std::function<bool()>& condition, Clock::duration limit)
{
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

// An address on the loopback device for one test.
class LocalAddress {
public:
    explicit LocalAddress(std::string cidr) : cidr_(std::move(cidr)) { RunIp({"addr", "add", cidr_, "dev", "lo"}); }
    ~LocalAddress() { RunIp({"addr", "del", cidr_, "dev", "lo"}); }

private:
    std::string cidr_;
};

// ---------------------------------------------------------------- test peers

// A Python peer that prints one line once it serves; the line is kept.
class Peer {
public:
    ~Peer() { Stop(); }
    bool Start(const std::vector<std::string>& args)
    {
        int out = -1;
        if (!SpawnWithOutputPipe(args, &pid_, &out)) return false;
        line_ = ReadLineWithin(out, 120);
        close(out);
        return !line_.empty();
    }
    void Stop()
    {
        if (pid_ > 0) StopChild(pid_, "peer");
        pid_ = -1;
    }
    const std::string& line() const { return line_; }

private:
    pid_t pid_ = -1;
    std::string line_;
};

// The fake broker on the definition's ports, handing out the test's networks
// (its own virtual network is kVirtualNet already).
class Broker {
public:
    Broker() : dir_("tovra-connmgr-broker") {}
    bool Start(std::vector<std::string> switches)
    {
        std::vector<std::string> args = {"/usr/bin/python3",
                                         std::string(TOVRA_LAB_DIR) + "/fake_broker.py",
                                         "serve",
                                         "--host",
                                         "127.0.0.1",
                                         "--tcp-port",
                                         std::to_string(g_broker_tcp),
                                         "--udp-port",
                                         std::to_string(g_broker_udp),
                                         "--user",
                                         std::string(kLogin) + "=" + kPassword,
                                         "--set",
                                         std::string("LAN/BoxAddress=") + kLanBox + "/255.255.255.0",
                                         "--set",
                                         "LAN/Gateway=198.18.200.254",
                                         "--set",
                                         "VPN/DstAddress=198.18.20.2",
                                         "--log",
                                         Log()};
        args.insert(args.end(), switches.begin(), switches.end());
        return peer_.Start(args);
    }
    std::string Log() const { return dir_.File("broker.log"); }
    // The third BIND has been answered with this status.
    bool Answered(int status) const
    {
        std::istringstream in(ReadBytes(Log()));
        for (std::string line; std::getline(in, line);) {
            if (line.find("\"session\": 3") != std::string::npos &&
                line.find("\"status\": " + std::to_string(status)) != std::string::npos)
                return true;
        }
        return false;
    }

private:
    TempDir dir_;
    Peer peer_;
};

// The fake tovra-box on one of the box's addresses (bound before the address exists).
class Box {
public:
    bool Start(const std::string& host, std::vector<std::string> switches = {})
    {
        std::vector<std::string> args = {"/usr/bin/python3", std::string(TOVRA_LAB_DIR) + "/fake_box.py", "--host", host,
                                         "--pki",   g_env_dir + "/pki",
                                         "--user",  std::string(kLogin) + "=" + kPassword};
        args.insert(args.end(), switches.begin(), switches.end());
        if (!peer_.Start(args)) return false;
        _BoxClient_SetPort(std::stoi(peer_.line()));
        return true;
    }
    ~Box() { _BoxClient_SetPort(BOX_CLIENT_PORT); }

private:
    Peer peer_;
};

const std::vector<std::string> kTunnelUp = {"line:OpenVPN 2.6.3", "line:TUN/TAP device tap0 opened",
                                            "line:Initialization Sequence Completed"};

// ---------------------------------------------------------------- results seen by the callbacks

struct StartSeen {
    bool null = false;
    bool success = false;
    QelError error{};
    int32_t collisionKind = -1;
    std::string boxAddressText, virtualBoxAddressText, lastLoginHostName, previousUser;
    int32_t maxVpnConnectionTerm = 0;
    Clock::time_point at;
};

struct StopSeen {
    bool null = false;
    bool success = false;
    QelError error{};
    Clock::time_point at;
};

struct Outcomes {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<StartSeen> starts;
    std::vector<StopSeen> stops;
    std::vector<StopSeen> observes;

    template <class T>
    size_t Size(const std::vector<T>& list)
    {
        std::lock_guard<std::mutex> hold(lock);
        return list.size();
    }
    // Waits until the list holds n results.
    template <class T>
    bool WaitFor(const std::vector<T>& list, size_t n, Clock::duration limit)
    {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, limit, [&] { return list.size() >= n; });
    }
};

void OnStart(QelConnMgrStartConnResult* result, void* userData)
{
    auto* o = static_cast<Outcomes*>(userData);
    StartSeen seen;
    seen.at = Clock::now();
    seen.null = result == nullptr;
    if (result) {
        seen.success = result->success;
        seen.error = result->error;
        seen.collisionKind = result->collisionKind;
        seen.boxAddressText = result->boxAddressText;
        seen.virtualBoxAddressText = result->virtualBoxAddressText;
        if (result->lastLoginHostName) seen.lastLoginHostName = result->lastLoginHostName;
        if (result->updateInfo.previousUser) seen.previousUser = result->updateInfo.previousUser;
        seen.maxVpnConnectionTerm = result->maxVpnConnectionTerm;
        QelConnMgrStartConnResult_Free(result);
    }
    std::lock_guard<std::mutex> hold(o->lock);
    o->starts.push_back(seen);
    o->changed.notify_all();
}

StopSeen Seen(QelConnMgrStopConnResult* result)
{
    StopSeen seen;
    seen.at = Clock::now();
    seen.null = result == nullptr;
    if (result) {
        seen.success = result->success;
        seen.error = result->error;
        std::free(result);
    }
    return seen;
}

void OnStop(QelConnMgrStopConnResult* result, void* userData)
{
    auto* o = static_cast<Outcomes*>(userData);
    StopSeen seen = Seen(result);
    std::lock_guard<std::mutex> hold(o->lock);
    o->stops.push_back(seen);
    o->changed.notify_all();
}

void OnObserve(QelConnMgrStopConnResult* result, void* userData)
{
    auto* o = static_cast<Outcomes*>(userData);
    StopSeen seen = Seen(result);
    std::lock_guard<std::mutex> hold(o->lock);
    o->observes.push_back(seen);
    o->changed.notify_all();
}

int32_t StateOf(QelConnMgr* mgr)
{
    std::lock_guard<std::mutex> hold(mgr->lock);
    return mgr->state;
}

// ---------------------------------------------------------------- fixture

class ConnMgrTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        runtime_ = MakeTempDir("tovra-connmgr-run-");
        data_ = MakeTempDir("tovra-connmgr-data-");
        ASSERT_FALSE(runtime_.empty());
        ASSERT_FALSE(data_.empty());
        setenv("TOVRA_RUNTIME_DIR", runtime_.c_str(), 1);
        struct tm created{};
        ASSERT_TRUE(_QelProfileSummary_Init(&entry_, g_rak.c_str(), "", kBoxId, "Lab Customer Co.", "Lab Office",
                                            "None", &created, 0));
        mgr_ = _QelConnMgr_New();
        ASSERT_NE(mgr_, nullptr);
        EXPECT_EQ(mgr_->state, QEL_CONN_MGR_IDLE);
        EXPECT_EQ(mgr_->requestedProto, 0);
        QelClientInfo info{};
        std::snprintf(info.agentVersion, sizeof info.agentVersion, "%s", "1.2.3");
        std::snprintf(info.agentPlatform, sizeof info.agentPlatform, "%s", "x86");
        ASSERT_TRUE(QelConnMgr_SetConf(mgr_, data_.c_str(), &info));
        EXPECT_EQ(mgr_->requestedProto, QEL_CONN_PROTO_OPENVPN);
        logStart_ = LogSize();
    }

    void TearDown() override
    {
        _QelConnMgr_TestHookAllocResult = nullptr;
        if (mgr_) {
            // The manager lives for the process in the client; the tests end what it holds.
            if (StateOf(mgr_) == QEL_CONN_MGR_CONNECTED) QelConnMgr_SyncStopConn(mgr_);
            EXPECT_TRUE(Thread_Close(&mgr_->thread));
            if (mgr_->conn) {
                mgr_->conn->Free(mgr_->conn);
                std::free(mgr_->conn);
            }
            delete mgr_;
        }
        _QelProfileSummary_Free(&entry_);
        unsetenv("TOVRA_RUNTIME_DIR");
        RemoveTree(runtime_);
        RemoveTree(data_);
        // Whatever a test did, it ran exactly one start result per accepted start.
        EXPECT_EQ(outcomes_.starts.size(), acceptedStarts_);
    }

    bool Start(const char* password = kPassword)
    {
        startedAt_ = Clock::now();
        bool ok = QelConnMgr_StartConn(mgr_, kLogin, password, &entry_, g_key, OnStart, &outcomes_);
        if (ok) ++acceptedStarts_;
        return ok;
    }

    // The one start result, waited for.
    StartSeen StartResult(Clock::duration limit = 60s)
    {
        EXPECT_TRUE(outcomes_.WaitFor(outcomes_.starts, 1, limit)) << "no start result";
        std::lock_guard<std::mutex> hold(outcomes_.lock);
        return outcomes_.starts.empty() ? StartSeen{} : outcomes_.starts[0];
    }

    StopSeen StopResult(Clock::duration limit = 60s)
    {
        EXPECT_TRUE(outcomes_.WaitFor(outcomes_.stops, 1, limit)) << "no stop result";
        std::lock_guard<std::mutex> hold(outcomes_.lock);
        return outcomes_.stops.empty() ? StopSeen{} : outcomes_.stops.back();
    }

    std::string runtime_, data_;
    QelProfileSummary entry_{};
    QelConnMgr* mgr_ = nullptr;
    Outcomes outcomes_;
    size_t acceptedStarts_ = 0;
    size_t logStart_ = 0;
    Clock::time_point startedAt_;
};

#define REQUIRE_OWN_NETWORK() \
    if (!g_own_netns) GTEST_SKIP() << "needs a network namespace of its own (root)"

// ---------------------------------------------------------------- commands against the state

struct RefusalCase {
    int32_t state;
    int startCode;    // 0: accepted
    int stopCode;
    int observeCode;
};

// Each command refuses what does not fit the state, with an empty message and
// its own name as the location, and starts no worker.
TEST_F(ConnMgrTest, CommandsRefuseWhatDoesNotFitTheState)
{
    const RefusalCase cases[] = {
        {QEL_CONN_MGR_IDLE, 0, 0, 96},
        {QEL_CONN_MGR_STARTING, 97, 0, 97},
        {QEL_CONN_MGR_CONNECTED, 98, 0, 0},
        {QEL_CONN_MGR_STOPPING, 99, 99, 99},
    };
    auto expectRefusal = [](bool ok, int code, const char* location) {
        EXPECT_FALSE(ok);
        EXPECT_EQ(QelGetLastError()->code, code);
        EXPECT_STREQ(QelGetLastError()->message, "");
        EXPECT_NE(std::string(QelGetLastError()->location).find(location), std::string::npos)
            << QelGetLastError()->location;
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.state);
        mgr_->state = c.state;
        if (c.startCode) {
            expectRefusal(QelConnMgr_StartConn(mgr_, kLogin, kPassword, &entry_, g_key, OnStart, &outcomes_),
                          c.startCode, "QelConnMgr_StartConn");
        }
        if (c.stopCode) expectRefusal(QelConnMgr_StopConn(mgr_, OnStop, &outcomes_), c.stopCode, "QelConnMgr_StopConn");
        if (c.observeCode) {
            expectRefusal(QelConnMgr_ObserveConn(mgr_, OnObserve, &outcomes_), c.observeCode,
                          "QelConnMgr_ObserveConn");
        }
        EXPECT_FALSE(mgr_->thread.running);
        EXPECT_EQ(mgr_->state, c.state);
    }
    mgr_->state = QEL_CONN_MGR_IDLE;
}

// Nothing to stop: the stop succeeds and the state stays idle; so does a
// synchronous one.
TEST_F(ConnMgrTest, StopWhileIdleSucceeds)
{
    ASSERT_TRUE(QelConnMgr_StopConn(mgr_, OnStop, &outcomes_));
    StopSeen stop = StopResult(5s);
    EXPECT_FALSE(stop.null);
    EXPECT_TRUE(stop.success);
    EXPECT_EQ(stop.error.code, 0);
    ASSERT_TRUE(Thread_Join(&mgr_->thread));
    EXPECT_EQ(StateOf(mgr_), QEL_CONN_MGR_IDLE);

    const auto before = Clock::now();
    EXPECT_TRUE(QelConnMgr_SyncStopConn(mgr_)) << QelGetLastError()->message;
    EXPECT_LT(Clock::now() - before, 20s);
    EXPECT_EQ(StateOf(mgr_), QEL_CONN_MGR_IDLE);
}

// A stop result that cannot be allocated reaches the synchronous stop as null:
// it returns the allocation failure instead of waiting for ever.
TEST_F(ConnMgrTest, SyncStopWithoutAResultRecordDoesNotHang)
{
    _QelConnMgr_TestHookAllocResult = [] { return false; };
    const auto before = Clock::now();
    EXPECT_FALSE(QelConnMgr_SyncStopConn(mgr_));
    EXPECT_LT(Clock::now() - before, 20s);
    EXPECT_EQ(QelGetLastError()->code, 255);
    EXPECT_STREQ(QelGetLastError()->message, "malloc failed :Cannot allocate memory");
    EXPECT_EQ(StateOf(mgr_), QEL_CONN_MGR_IDLE);
}

TEST_F(ConnMgrTest, ConfigurationKeepsTheFolderWholeOrFails)
{
    QelClientInfo info{};
    std::snprintf(info.agentVersion, sizeof info.agentVersion, "%s", "9.9");
    const std::string longest(PATH_MAX - 1, 'd');
    ASSERT_TRUE(QelConnMgr_SetConf(mgr_, longest.c_str(), &info));
    EXPECT_EQ(std::string(mgr_->tempDir), longest);
    EXPECT_STREQ(mgr_->clientInfo.agentVersion, "9.9");

    const std::string tooLong(PATH_MAX, 'd');
    EXPECT_FALSE(QelConnMgr_SetConf(mgr_, tooLong.c_str(), &info));
    EXPECT_EQ(QelGetLastError()->code, 255);
    EXPECT_EQ(std::string(mgr_->tempDir), longest);  // unchanged
}

// ---------------------------------------------------------------- starts that end before the tunnel

// A definition that cannot be loaded is still an accepted start: the failure
// of the load arrives through the callback.
TEST_F(ConnMgrTest, UnloadableDefinitionFailsThroughTheCallback)
{
    QelProfileSummary missing{};
    struct tm created{};
    const std::string path = data_ + "/no-such.rak";
    ASSERT_TRUE(_QelProfileSummary_Init(&missing, path.c_str(), "", kBoxId, "c", "s", "None", &created, 0));
    QelProfileBody* direct = QelProfileBody_New(&missing, g_key);
    ASSERT_EQ(direct, nullptr);
    const QelError expected = *QelGetLastError();

    ASSERT_TRUE(QelConnMgr_StartConn(mgr_, kLogin, kPassword, &missing, g_key, OnStart, &outcomes_));
    ++acceptedStarts_;
    StartSeen start = StartResult();
    _QelProfileSummary_Free(&missing);
    EXPECT_FALSE(start.success);
    EXPECT_EQ(start.error.code, expected.code);
    EXPECT_STREQ(start.error.message, expected.message);
    ASSERT_TRUE(Thread_Join(&mgr_->thread));
    EXPECT_EQ(StateOf(mgr_), QEL_CONN_MGR_IDLE);
    EXPECT_EQ(mgr_->profileBody, nullptr);
    EXPECT_EQ(mgr_->loginId, nullptr);
    EXPECT_EQ(mgr_->password, nullptr);
}

// A stop during the five seconds before the VPN starts cancels at once: code 3
// with an empty message, then the stop's own result; OpenVPN was never asked for.
TEST_F(ConnMgrTest, StopDuringTheWaitCancels)
{
    Broker broker;
    ASSERT_TRUE(broker.Start({}));
    FakeLauncher launcher(runtime_, {kTunnelUp, {}, false});
    ASSERT_TRUE(Start()) << QelGetLastError()->message;
    EXPECT_FALSE(Start());  // a second start while starting
    EXPECT_EQ(QelGetLastError()->code, 97);
    EXPECT_EQ(StateOf(mgr_), QEL_CONN_MGR_STARTING);
    ASSERT_TRUE(WaitUntil([&] { return broker.Answered(200); }, 20s));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(outcomes_.Size(outcomes_.starts), 0u);
    // Still inside the wait after the bind: OpenVPN not yet asked for.
    EXPECT_TRUE(launcher.Methods().empty());

    const auto stopAt = Clock::now();
    ASSERT_TRUE(QelConnMgr_StopConn(mgr_, OnStop, &outcomes_));
    // The start result came before StopConn returned, within about a second.
    ASSERT_EQ(outcomes_.Size(outcomes_.starts), 1u);
    StartSeen start = StartResult();
    EXPECT_LT(start.at - stopAt, 1s);
    EXPECT_FALSE(start.success);
    EXPECT_EQ(start.error.code, 3);
    EXPECT_STREQ(start.error.message, "");
    EXPECT_EQ(std::string(start.error.location).rfind("_StartConnThread at ", 0), 0u) << start.error.location;
    StopSeen stop = StopResult();
    EXPECT_TRUE(stop.success);
    EXPECT_GE(stop.at, start.at);
    ASSERT_TRUE(Thread_Join(&mgr_->thread));
    EXPECT_EQ(StateOf(mgr_), QEL_CONN_MGR_IDLE);
    EXPECT_EQ(mgr_->conn, nullptr);
    EXPECT_TRUE(launcher.Methods().empty());
}

// A start result that cannot be allocated still reaches the callback: as null, once.
TEST_F(ConnMgrTest, StartResultThatCannotBeAllocatedArrivesAsNull)
{
    Broker broker;
    ASSERT_TRUE(broker.Start({}));
    _QelConnMgr_TestHookAllocResult = [] { return false; };
    ASSERT_TRUE(Start());
    ASSERT_TRUE(WaitUntil([&] { return broker.Answered(200); }, 20s));
    ASSERT_TRUE(QelConnMgr_StopConn(mgr_, OnStop, &outcomes_));
    StartSeen start = StartResult();
    EXPECT_TRUE(start.null);
    StopSeen stop = StopResult();
    EXPECT_TRUE(stop.null);
    ASSERT_TRUE(Thread_Join(&mgr_->thread));
    EXPECT_EQ(StateOf(mgr_), QEL_CONN_MGR_IDLE);
}

// A refused bind is reported after the final second; a stop in that second
// turns it into "canceled".
TEST_F(ConnMgrTest, BindFailureAfterTheFinalSecond)
{
    for (bool stopInTheFinalSecond : {false, true}) {
        SCOPED_TRACE(stopInTheFinalSecond ? "stop in the final second" : "no stop");
        Outcomes outcomes;
        Broker broker;
        ASSERT_TRUE(broker.Start({"--user", std::string(kLogin) + "=another password"}));
        ASSERT_TRUE(QelConnMgr_StartConn(mgr_, kLogin, kPassword, &entry_, g_key, OnStart, &outcomes));
        ASSERT_TRUE(WaitUntil([&] { return broker.Answered(431); }, 20s));
        const auto refusedAt = Clock::now();
        if (stopInTheFinalSecond) {
            ASSERT_TRUE(QelConnMgr_StopConn(mgr_, OnStop, &outcomes));
        }
        ASSERT_TRUE(outcomes.WaitFor(outcomes.starts, 1, 10s));
        const StartSeen start = outcomes.starts[0];
        EXPECT_FALSE(start.success);
        if (stopInTheFinalSecond) {
            EXPECT_EQ(start.error.code, 3);
            EXPECT_STREQ(start.error.message, "");
            EXPECT_LT(start.at - refusedAt, 5s);
            ASSERT_TRUE(outcomes.WaitFor(outcomes.stops, 1, 10s));
            EXPECT_TRUE(outcomes.stops[0].success);
        } else {
            EXPECT_EQ(start.error.code, 33);
            EXPECT_GE(start.at - refusedAt, 800ms);
            EXPECT_LT(start.at - refusedAt, 3s);
        }
        ASSERT_TRUE(Thread_Join(&mgr_->thread));
        EXPECT_EQ(outcomes.starts.size(), 1u);
        EXPECT_EQ(StateOf(mgr_), QEL_CONN_MGR_IDLE);
    }
}

// A static client address outside the box's network fails the start with 82.
TEST_F(ConnMgrTest, StaticAddressOutsideTheBoxNetworkFails)
{
    Broker broker;
    ASSERT_TRUE(broker.Start({"--set", "LAN/ClientAddress=198.18.9.9"}));
    FakeLauncher launcher(runtime_, {kTunnelUp, {}, false});
    ASSERT_TRUE(Start());
    StartSeen start = StartResult();
    EXPECT_FALSE(start.success);
    EXPECT_EQ(start.error.code, 82);
    EXPECT_STREQ(start.error.extra, "198.18.9.9");
    EXPECT_STREQ(start.error.message, "");
    EXPECT_TRUE(launcher.Methods().empty());
}

// ---------------------------------------------------------------- the checks on the bind reply

struct BindDeleter {
    void operator()(AaaBindResponse* p) const { AaaBindResponse_Free(p); }
};
using BindPtr = std::unique_ptr<AaaBindResponse, BindDeleter>;

Ipaddr Net(const char* text)
{
    Ipaddr ip{};
    EXPECT_TRUE(Ipaddr_InitWithStr(&ip, text)) << text;
    return ip;
}

BindPtr MakeBind(bool isVirtual, const char* lan, const char* virtualNet, const char* clientAddress)
{
    BindPtr bind(AaaBindResponse_New());
    bind->connProto = QEL_CONN_PROTO_OPENVPN;
    bind->isVirtualNetwork = isVirtual ? 1 : 0;
    bind->boxAddress = Net(lan);
    if (virtualNet) bind->virtualBoxAddress = Net(virtualNet);
    bind->clientAddress = clientAddress ? strdup(clientAddress) : nullptr;
    return bind;
}

struct StaticIpCase {
    const char* name;
    bool isVirtual;
    const char* lan;
    const char* virtualNet;
    const char* client;
    int code;  // 0: accepted
    const char* message;
};

TEST(StaticAddressCheck, ClientAddressMustLieInTheBoxNetwork)
{
    const StaticIpCase cases[] = {
        {"no static address", true, "198.18.201.1/24", "198.18.200.1/24", nullptr, 0, ""},
        {"empty static address", false, "198.18.201.1/24", nullptr, "", 0, ""},
        {"inside the virtual network", true, "198.18.201.1/24", "198.18.200.1/24", "198.18.200.20", 0, ""},
        {"LAN address in virtual mode", true, "198.18.201.1/24", "198.18.200.1/24", "198.18.201.20", 82, ""},
        {"inside the LAN", false, "198.18.201.1/24", nullptr, "198.18.201.20", 0, ""},
        {"outside the LAN", false, "198.18.201.1/255.255.255.128", nullptr, "198.18.201.200", 82, ""},
        {"IPv6 network", false, "2001:db8::1/64", nullptr, "2001:db8::5", 255, "buffer size is too small"},
    };
    for (const StaticIpCase& c : cases) {
        SCOPED_TRACE(c.name);
        BindPtr bind = MakeBind(c.isVirtual, c.lan, c.virtualNet, c.client);
        QelGetLastError()->code = 0;
        bool ok = _QelConnMgr_ValidateStaticIp(bind.get());
        EXPECT_EQ(ok, c.code == 0);
        if (c.code) {
            EXPECT_EQ(QelGetLastError()->code, c.code);
            EXPECT_STREQ(QelGetLastError()->message, c.message);
            if (c.code == 82) {
                EXPECT_STREQ(QelGetLastError()->extra, c.client);
            }
        }
    }
}

struct CollisionCase {
    const char* name;
    std::vector<std::string> local;  // addresses put on lo
    bool isVirtual;
    int32_t kind;
    std::vector<std::string> routes;
    std::vector<std::string> warnings;
};

// Which local network overlaps which box network, and the routes that take the
// conflicting network into the tunnel.
TEST(CollisionCheck, KindsAndRoutes)
{
    REQUIRE_OWN_NETWORK();
    const CollisionCase cases[] = {
        {"no overlap", {"198.18.50.1/24"}, true, 0, {}, {}},
        {"virtual network only",
         {"198.18.200.77/24"},
         true,
         2,
         {"198.18.200.0/255.255.255.128", "198.18.200.128/255.255.255.128"},
         {std::string("Collision Virtual Network collision :") + kVirtualNet}},
        {"LAN only",
         {"198.18.201.77/24"},
         true,
         1,
         {"198.18.201.0/255.255.255.128", "198.18.201.128/255.255.255.128"},
         {std::string("Collision LAN collision :") + kLanNet}},
        {"one local network over both",
         {"198.18.7.7/16"},
         true,
         1,
         {"198.18.0.0/255.255.128.0", "198.18.128.0/255.255.128.0"},
         {"Collision Virtual Network collision :198.18.0.0/255.255.0.0",
          "Collision LAN collision :198.18.0.0/255.255.0.0"}},
        {"LAN mode leaves the virtual network out", {"198.18.200.77/24"}, false, 0, {}, {}},
        {"a host prefix has no halves", {"198.18.201.1/32"}, false, 1, {}, {"Collision LAN collision :198.18.201.1/255.255.255.255"}},
    };
    for (const CollisionCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<LocalAddress>> addresses;
        for (const std::string& a : c.local) addresses.push_back(std::make_unique<LocalAddress>(a));
        BindPtr bind = MakeBind(c.isVirtual, "198.18.201.1/24", "198.18.200.1/24", nullptr);
        List routes{0, 0, static_cast<int32_t>(sizeof(Ipaddr)), nullptr, nullptr};
        int32_t kind = -1;
        const size_t logStart = LogSize();
        ASSERT_TRUE(_QelConnMgr_CheckCollision(bind.get(), &routes, &kind)) << QelGetLastError()->message;
        EXPECT_EQ(kind, c.kind);
        std::vector<std::string> texts;
        for (uint32_t i = 0; i < routes.count; ++i) {
            char text[IPADDR_STR_WITH_MASK_ROOM];
            ASSERT_TRUE(Ipaddr_GetStr(static_cast<Ipaddr*>(List_Get(&routes, static_cast<int>(i))), text, sizeof text));
            texts.push_back(text);
        }
        std::free(routes.data);
        EXPECT_EQ(texts, c.routes);
        const std::string log = LogSince(logStart);
        EXPECT_EQ(Count(log, "[warn]"), c.warnings.size()) << log;
        size_t at = 0;
        for (const std::string& w : c.warnings) {
            at = log.find("[warn] " + w + "\n", at);
            EXPECT_NE(at, std::string::npos) << w << "\n" << log;
        }
    }
}

// ---------------------------------------------------------------- through the tunnel

// Connect, watch, and end the watch with a stop: the last-login reply is in the
// start result, the tunnel ends with a kill.
TEST_F(ConnMgrTest, ConnectObserveAndStop)
{
    REQUIRE_OWN_NETWORK();
    Broker broker;
    ASSERT_TRUE(broker.Start({}));
    Box box;
    ASSERT_TRUE(box.Start(kVirtualBox));
    FakeLauncher launcher(runtime_, {kTunnelUp, {std::string(kVirtualBox) + "/24"}, false});
    ASSERT_TRUE(Start());
    StartSeen start = StartResult();
    ASSERT_TRUE(start.success) << start.error.code << " " << start.error.message;
    EXPECT_GE(start.at - startedAt_, 5s);
    EXPECT_EQ(start.collisionKind, 0);
    EXPECT_EQ(start.boxAddressText, std::string(kLanBox) + "/255.255.255.0");
    EXPECT_EQ(start.virtualBoxAddressText, std::string(kVirtualBox) + "/255.255.255.0");
    EXPECT_EQ(start.lastLoginHostName, "office-pc 01");
    EXPECT_EQ(start.maxVpnConnectionTerm, 480);
    EXPECT_EQ(start.previousUser, kLogin);
    EXPECT_EQ(StateOf(mgr_), QEL_CONN_MGR_CONNECTED);
    EXPECT_EQ(mgr_->loginId, nullptr);  // freed before the callback
    // The worker frees the rest after the callback.
    ASSERT_TRUE(Thread_Join(&mgr_->thread));
    ASSERT_NE(mgr_->conn, nullptr);
    EXPECT_EQ(mgr_->profileBody, nullptr);
    // The routing table went to the log once, after the successful exchange.
    EXPECT_EQ(Count(LogSince(logStart_), "System Routing Table"), 1u);
    ASSERT_EQ(launcher.Execs().size(), 1u);
    EXPECT_EQ(launcher.Execs()[0].remote, "198.18.20.2");
    EXPECT_EQ(launcher.Execs()[0].isVirtualNetwork, 1);

    // A second start is refused while connected; the observer runs.
    EXPECT_FALSE(Start());
    EXPECT_EQ(QelGetLastError()->code, 98);
    ASSERT_TRUE(QelConnMgr_ObserveConn(mgr_, OnObserve, &outcomes_)) << QelGetLastError()->message;
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(outcomes_.Size(outcomes_.observes), 0u);

    ASSERT_TRUE(QelConnMgr_StopConn(mgr_, OnStop, &outcomes_));
    // The observer delivered its (success) result before the stop began.
    ASSERT_EQ(outcomes_.Size(outcomes_.observes), 1u);
    EXPECT_TRUE(outcomes_.observes[0].success);
    StopSeen stop = StopResult();
    EXPECT_TRUE(stop.success) << stop.error.message;
    ASSERT_TRUE(Thread_Join(&mgr_->thread));
    EXPECT_EQ(StateOf(mgr_), QEL_CONN_MGR_IDLE);
    EXPECT_EQ(mgr_->conn, nullptr);
    EXPECT_TRUE(launcher.KilledRunning());
    EXPECT_EQ(launcher.Methods(), (std::vector<int16_t>{VPN_CMD_PROXY_EXEC, VPN_CMD_PROXY_KILL}));
}

// The observer finds the tunnel gone (OpenVPN ended by itself): it stops and
// frees the connection, goes idle and reports success.
TEST_F(ConnMgrTest, ObserverFindsTheTunnelGone)
{
    REQUIRE_OWN_NETWORK();
    Broker broker;
    ASSERT_TRUE(broker.Start({}));
    Box box;
    ASSERT_TRUE(box.Start(kVirtualBox));
    std::vector<std::string> steps = kTunnelUp;
    steps.insert(steps.end(), {"sleep:3", "exit:1"});
    FakeLauncher launcher(runtime_, {steps, {std::string(kVirtualBox) + "/24"}, false});
    ASSERT_TRUE(Start());
    StartSeen start = StartResult();
    ASSERT_TRUE(start.success) << start.error.code << " " << start.error.message;
    const auto observedAt = Clock::now();
    ASSERT_TRUE(QelConnMgr_ObserveConn(mgr_, OnObserve, &outcomes_));
    ASSERT_TRUE(outcomes_.WaitFor(outcomes_.observes, 1, 40s));
    const StopSeen observed = outcomes_.observes[0];
    EXPECT_TRUE(observed.success) << observed.error.message;
    EXPECT_GE(observed.at - observedAt, 14s);
    EXPECT_LT(observed.at - observedAt, 25s);
    ASSERT_TRUE(Thread_Join(&mgr_->thread));
    EXPECT_EQ(StateOf(mgr_), QEL_CONN_MGR_IDLE);
    EXPECT_EQ(mgr_->conn, nullptr);
    EXPECT_FALSE(launcher.ChildAlive());
    EXPECT_EQ(launcher.Methods(), (std::vector<int16_t>{VPN_CMD_PROXY_EXEC, VPN_CMD_PROXY_KILL}));
    // Idle again: the observer is refused, a new start would be accepted.
    EXPECT_FALSE(QelConnMgr_ObserveConn(mgr_, OnObserve, &outcomes_));
    EXPECT_EQ(QelGetLastError()->code, 96);
}

// A stop while OpenVPN starts: the start's kill goes out, the start reports
// "canceled", then the stop result follows.
TEST_F(ConnMgrTest, StopWhileOpenVpnStarts)
{
    REQUIRE_OWN_NETWORK();
    Broker broker;
    ASSERT_TRUE(broker.Start({}));
    FakeLauncher launcher(runtime_, {{"line:OpenVPN 2.6.3", "line:TCP/UDP: Preserving recently used remote address"},
                                     {},
                                     false});
    ASSERT_TRUE(Start());
    ASSERT_TRUE(WaitUntil([&] { return !launcher.Methods().empty(); }, 20s));
    std::this_thread::sleep_for(500ms);
    const auto stopAt = Clock::now();
    ASSERT_TRUE(QelConnMgr_StopConn(mgr_, OnStop, &outcomes_));
    StartSeen start = StartResult();
    // The exec request is not cancellable: the stop counts once it has its reply
    // (the stand-in for OpenVPN may take long to start on a busy machine).
    EXPECT_LT(start.at - std::max(stopAt, launcher.ExecAnsweredAt()), 6s);
    EXPECT_EQ(start.error.code, 3);
    EXPECT_TRUE(StopResult().success);
    ASSERT_TRUE(Thread_Join(&mgr_->thread));
    EXPECT_TRUE(launcher.KilledRunning());
    EXPECT_EQ(launcher.Methods(), (std::vector<int16_t>{VPN_CMD_PROXY_EXEC, VPN_CMD_PROXY_KILL}));
    EXPECT_EQ(StateOf(mgr_), QEL_CONN_MGR_IDLE);
    EXPECT_EQ(mgr_->conn, nullptr);
}

struct TargetCase {
    const char* name;
    std::vector<std::string> local;  // local networks before the start
    std::vector<std::string> brokerSwitches;
    const char* boxHost;             // where the box answers
    int32_t kind;
    std::vector<std::string> routes;
};

// The last-login exchange goes to the virtual box address in virtual mode, to
// the LAN address in LAN mode and when only the virtual network collided.
TEST_F(ConnMgrTest, LastLoginGoesToTheReachableBoxAddress)
{
    REQUIRE_OWN_NETWORK();
    const TargetCase cases[] = {
        {"LAN mode", {}, {"--del", "VPN/VirtualBoxAddress"}, kLanBox, 0, {"/", "/"}},
        {"virtual network collided", {"198.18.200.77/24"}, {}, kLanBox, 2,
         {"198.18.200.0/255.255.255.128", "198.18.200.128/255.255.255.128"}},
        {"LAN collided", {"198.18.201.77/24"}, {}, kVirtualBox, 1,
         {"198.18.201.0/255.255.255.128", "198.18.201.128/255.255.255.128"}},
    };
    for (const TargetCase& c : cases) {
        SCOPED_TRACE(c.name);
        Outcomes outcomes;
        std::vector<std::unique_ptr<LocalAddress>> addresses;
        for (const std::string& a : c.local) addresses.push_back(std::make_unique<LocalAddress>(a));
        Broker broker;
        ASSERT_TRUE(broker.Start(c.brokerSwitches));
        Box box;
        ASSERT_TRUE(box.Start(c.boxHost));
        FakeLauncher launcher(runtime_, {kTunnelUp, {std::string(c.boxHost) + "/24"}, false});
        ASSERT_TRUE(QelConnMgr_StartConn(mgr_, kLogin, kPassword, &entry_, g_key, OnStart, &outcomes));
        ASSERT_TRUE(outcomes.WaitFor(outcomes.starts, 1, 60s));
        const StartSeen start = outcomes.starts[0];
        EXPECT_TRUE(start.success) << start.error.code << " " << start.error.message;
        EXPECT_EQ(start.collisionKind, c.kind);
        ASSERT_EQ(launcher.Execs().size(), 1u);
        EXPECT_EQ(launcher.Execs()[0].route1, c.routes[0]);
        EXPECT_EQ(launcher.Execs()[0].route2, c.routes[1]);
        EXPECT_TRUE(QelConnMgr_SyncStopConn(mgr_)) << QelGetLastError()->message;
        EXPECT_EQ(StateOf(mgr_), QEL_CONN_MGR_IDLE);
        EXPECT_TRUE(launcher.KilledRunning());
    }
}

struct LastLogFailureCase {
    const char* name;
    std::vector<std::string> local;
    const char* tunnel;  // the box address the "tunnel" brings
    int code;
    const char* extra;
};

// Three failed last-login exchanges: diagnostics after the first only, the
// tunnel stopped, code 64, or 85/86 naming the network that collided.
TEST_F(ConnMgrTest, LastLoginFailsThreeTimes)
{
    REQUIRE_OWN_NETWORK();
    const LastLogFailureCase cases[] = {
        {"no collision", {}, "198.18.200.1/24", 64, ""},
        {"LAN collided", {"198.18.201.77/24"}, "198.18.200.1/24", 85, kLanNet},
        {"virtual network collided", {"198.18.200.77/24"}, "198.18.201.1/24", 86, kVirtualNet},
    };
    for (const LastLogFailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        Outcomes outcomes;
        std::vector<std::unique_ptr<LocalAddress>> addresses;
        for (const std::string& a : c.local) addresses.push_back(std::make_unique<LocalAddress>(a));
        Broker broker;
        ASSERT_TRUE(broker.Start({}));
        // No box listens: every exchange is refused at once.
        FakeLauncher launcher(runtime_, {kTunnelUp, {c.tunnel}, false});
        const size_t logStart = LogSize();
        ASSERT_TRUE(QelConnMgr_StartConn(mgr_, kLogin, kPassword, &entry_, g_key, OnStart, &outcomes));
        ASSERT_TRUE(outcomes.WaitFor(outcomes.starts, 1, 90s));
        const StartSeen start = outcomes.starts[0];
        EXPECT_FALSE(start.success);
        EXPECT_EQ(start.error.code, c.code);
        EXPECT_STREQ(start.error.extra, c.extra);
        EXPECT_EQ(start.collisionKind, 0);  // a failed result carries no kind
        ASSERT_TRUE(Thread_Join(&mgr_->thread));
        EXPECT_EQ(StateOf(mgr_), QEL_CONN_MGR_IDLE);
        EXPECT_EQ(mgr_->conn, nullptr);
        EXPECT_TRUE(launcher.KilledRunning());
        EXPECT_EQ(launcher.Methods(), (std::vector<int16_t>{VPN_CMD_PROXY_EXEC, VPN_CMD_PROXY_KILL}));

        const std::string log = LogSince(logStart);
        EXPECT_EQ(Count(log, "[warn] LastLogClient_SyncInvoke failed\n"), 3u) << log;
        // Routing table and three echoes after the first failure only.
        EXPECT_EQ(Count(log, "System Routing Table"), 1u) << log;
        const size_t first = log.find("LastLogClient_SyncInvoke failed");
        const size_t second = log.find("LastLogClient_SyncInvoke failed", first + 1);
        const size_t table = log.find("System Routing Table");
        EXPECT_LT(first, table);
        EXPECT_LT(table, second);
        const std::string between = log.substr(table, second - table);
        EXPECT_EQ(Count(between, "Reply from ") + Count(between, "IcmpSendEcho failed"), 3u) << between;
    }
}

// The mend: when the tunnel of a failed start cannot be stopped, the manager
// does not go idle behind a running OpenVPN. It stays connected with the
// connection, reports the stop's failure, and a later stop ends it.
TEST_F(ConnMgrTest, FailedStartWhoseTunnelCannotBeStoppedStaysConnected)
{
    REQUIRE_OWN_NETWORK();
    Broker broker;
    ASSERT_TRUE(broker.Start({}));
    FakeLauncher launcher(runtime_, {kTunnelUp, {"198.18.200.1/24"}, true});
    ASSERT_TRUE(Start());
    StartSeen start = StartResult(90s);
    EXPECT_FALSE(start.success);
    EXPECT_EQ(start.error.code, 255);
    EXPECT_NE(std::string(start.error.message).find("VpnCmdProxyServer Kill failed :0xff: kill refused @fake"),
              std::string::npos)
        << start.error.message;
    ASSERT_TRUE(Thread_Join(&mgr_->thread));
    EXPECT_EQ(StateOf(mgr_), QEL_CONN_MGR_CONNECTED);
    EXPECT_NE(mgr_->conn, nullptr);
    EXPECT_TRUE(launcher.ChildAlive());

    // A failed stop keeps everything as it was, too.
    EXPECT_FALSE(QelConnMgr_SyncStopConn(mgr_));
    EXPECT_NE(std::string(QelGetLastError()->message).find("kill refused"), std::string::npos);
    EXPECT_EQ(StateOf(mgr_), QEL_CONN_MGR_CONNECTED);
    EXPECT_TRUE(launcher.ChildAlive());

    launcher.SetRefuseKill(false);
    EXPECT_TRUE(QelConnMgr_SyncStopConn(mgr_)) << QelGetLastError()->message;
    EXPECT_EQ(StateOf(mgr_), QEL_CONN_MGR_IDLE);
    EXPECT_EQ(mgr_->conn, nullptr);
    EXPECT_TRUE(launcher.KilledRunning());
    EXPECT_FALSE(launcher.ChildAlive());
}


TEST_F(ConnMgrTest, FailedOpenVpnStartWhoseKillIsRefusedStaysWithinReach)
{
    REQUIRE_OWN_NETWORK();
    Broker broker;
    ASSERT_TRUE(broker.Start({}));
    // The server refuses the login; the kill that follows is refused too, so OpenVPN
    // still runs: the manager must keep it and not report idle.
    FakeLauncher launcher(runtime_, {{"line:OpenVPN 2.6.3", "line:AUTH: Received control message: AUTH_FAILED"},
                                     {},
                                     true});
    ASSERT_TRUE(Start());
    StartSeen start = StartResult(90s);
    EXPECT_FALSE(start.success);
    ASSERT_TRUE(Thread_Join(&mgr_->thread));
    EXPECT_EQ(StateOf(mgr_), QEL_CONN_MGR_CONNECTED);
    EXPECT_NE(mgr_->conn, nullptr);
    EXPECT_TRUE(launcher.ChildAlive());

    launcher.SetRefuseKill(false);
    EXPECT_TRUE(QelConnMgr_SyncStopConn(mgr_)) << QelGetLastError()->message;
    EXPECT_EQ(StateOf(mgr_), QEL_CONN_MGR_IDLE);
    EXPECT_EQ(mgr_->conn, nullptr);
    EXPECT_FALSE(launcher.ChildAlive());
}

}  // namespace
