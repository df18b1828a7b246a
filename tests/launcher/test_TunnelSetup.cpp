// The tunnel's DNS servers and DHCP client, set up once OpenVPN holds its tap device.
// A stand-in OpenVPN opens the tap device inside a network namespace of this test
// program; resolvectl and the DHCP client are recording stand-ins. Needs root.
#include "TunnelSetup_linux.h"

#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ChildProcess_linux.h"
#include "QelError_linux.h"
#include "QelLogger.h"
#include "LauncherTestSupport.h"

namespace {

using namespace testsupport;
using Clock = std::chrono::steady_clock;

bool g_netns = false;  // this program runs in a network namespace of its own

class NetnsEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        if (geteuid() != 0) return;
        // Only this thread (and what it starts) moves; it is the one that runs the tests.
        g_netns = unshare(CLONE_NEWNET) == 0 && access("/dev/net/tun", R_OK | W_OK) == 0;
    }
};
[[maybe_unused]] const auto* const g_env = ::testing::AddGlobalTestEnvironment(new NetnsEnvironment);

template <size_t N>
void Set(char (&field)[N], const char* text)
{
    memset(field, 0, N);
    strncpy(field, text, N - 1);
}

bool WaitFor(const std::function<bool()>& done, int ms = 20000)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A runtime dir, the recording helpers and a stand-in OpenVPN holding a tap device.
class TunnelSetupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!g_netns) GTEST_SKIP() << "needs root, a network namespace and /dev/net/tun";
        ASSERT_FALSE(dir_.path().empty());
        run_ = dir_.File("run");
        stub_ = dir_.File("stub");
        ASSERT_EQ(mkdir(run_.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(stub_.c_str(), 0755), 0);
        setenv("TOVRA_RUNTIME_DIR", run_.c_str(), 1);
        settings_ = TunnelSetup_DefaultSettings();
        settings_.resolvectl = InstallStub(dir_, "stub_resolvectl.py", "resolvectl");
        setenv("STUB_DIR", stub_.c_str(), 1);
        unsetenv("STUB_RESOLVECTL_FAIL");
        ASSERT_TRUE(QelLogger_Open(QelLogger_GetInstance(), dir_.File("launcher.log").c_str(), 0, 0, false));
        // Its TERM trap is in place once its files are there; each file appears whole.
        settings_.dhcpClient = Script("dhclient", "trap 'echo term > " + stub_ + "/dhclient.term; exit 0' TERM\n"
                                                  "echo $$ > " + stub_ + "/dhclient.pid.tmp\n"
                                                  "mv " + stub_ + "/dhclient.pid.tmp " + stub_ + "/dhclient.pid\n"
                                                  "echo \"$@\" > " + stub_ + "/dhclient.txt.tmp\n"
                                                  "mv " + stub_ + "/dhclient.txt.tmp " + stub_ + "/dhclient.txt\n"
                                                  "while :; do sleep 0.05; done\n");
        settings_.resolvedSocket = dir_.Write("resolved.socket", "");
        req_.isVirtualNetwork = 1;
    }
    void TearDown() override
    {
        TunnelSetup_Stop(setup_);
        if (ovpn_ > 0) {
            kill(ovpn_, SIGKILL);
            waitpid(ovpn_, nullptr, 0);
        }
        QelLogger_Open(QelLogger_GetInstance(), "/dev/null", 0, 0, false);
        unsetenv("STUB_RESOLVECTL_FAIL");
        unsetenv("STUB_RECORD_FILE");
    }

    std::string Script(const std::string& name, const std::string& body)
    {
        std::string path = dir_.Write(name, "#!/bin/sh\n" + body);
        chmod(path.c_str(), 0755);
        return path;
    }
    std::string Stub(const char* name) const { return stub_ + "/" + name; }
    // The resolvectl calls so far, one line each, once there are at least n of them.
    std::string ResolvectlCalls(size_t n)
    {
        std::string calls;
        WaitFor([&] {
            calls = ReadBytes(Stub("resolvectl.txt"));
            return static_cast<size_t>(std::count(calls.begin(), calls.end(), '\n')) >= n;
        });
        return calls;
    }
    // Starts the set-up for a virtual-mode client with an address of its own and one DNS
    // server; the tap device that OpenVPN holds goes to *device.
    void StartWithDnsServer(std::string* device)
    {
        Set(req_.tunnelLocalAddress, "198.18.10.7");
        Set(req_.dns1, "198.18.10.2");
        StartOpenVpn("tap");
        ASSERT_TRUE(TunnelSetup_Start(&req_, ovpn_, settings_, &setup_)) << QelGetLastError()->message;
        ASSERT_NE(setup_, nullptr);
        ASSERT_TRUE(WaitFor([&] { return TunnelSetup_FindTunDevice(ovpn_, device); }));
    }

    // The stand-in OpenVPN, holding the tap device dev once it has read its "credentials".
    void StartOpenVpn(const std::string& dev)
    {
        std::string openvpn = InstallStub(dir_, "stub_openvpn.py", "openvpn");
        std::string auth = dir_.Write("auth", "alice\npass\n");
        setenv("STUB_MODE", "tap", 1);
        int out = -1;
        ASSERT_TRUE(SpawnWithOutputPipe({openvpn, "--dev", dev, "--auth-user-pass", auth}, &ovpn_, &out));
        close(out);
    }

    TempDir dir_{"tovra-tunnelsetup"};
    std::string run_, stub_;
    TunnelSetupSettings settings_{};
    VpnCmdProxyExecRequest req_{};
    pid_t ovpn_ = 0;
    TunnelSetup* setup_ = nullptr;
};

TEST_F(TunnelSetupTest, NothingToDoStartsNothing)
{
    // Virtual mode without an address of its own; DNS servers alone need an address.
    Set(req_.dns1, "198.18.10.2");
    ASSERT_TRUE(TunnelSetup_Start(&req_, getpid(), settings_, &setup_)) << QelGetLastError()->message;
    EXPECT_EQ(setup_, nullptr);
}

// While the tunnel is up every lookup goes to its servers: the servers, the routing domain
// "~." and the default route, all on the tunnel's link; the stop hands the link back.
TEST_F(TunnelSetupTest, EveryLookupGoesToTheTunnelsServersUntilTheStop)
{
    Set(req_.tunnelLocalAddress, "198.18.10.7");
    Set(req_.dns1, "198.18.10.2");
    Set(req_.dns2, "198.18.10.3");
    StartOpenVpn("tap");
    ASSERT_TRUE(TunnelSetup_Start(&req_, ovpn_, settings_, &setup_)) << QelGetLastError()->message;
    ASSERT_NE(setup_, nullptr);
    std::string calls = ResolvectlCalls(3);
    std::string device;
    ASSERT_TRUE(TunnelSetup_FindTunDevice(ovpn_, &device));
    EXPECT_EQ(device.rfind("tap", 0), 0u) << device;
    EXPECT_EQ(calls, "dns " + device + " 198.18.10.2 198.18.10.3\n"
                     "domain " + device + " ~.\n"
                     "default-route " + device + " true\n");
    EXPECT_FALSE(Exists(Stub("dhclient.txt")));  // it has an address of its own

    TunnelSetup_Stop(setup_);
    setup_ = nullptr;
    EXPECT_EQ(ReadBytes(Stub("resolvectl.txt")), calls + "revert " + device + "\n");
}

// A step that fails is logged with what it leaves, and what would build on it is not tried.
TEST_F(TunnelSetupTest, AFailedResolvectlStepIsLoggedAndEndsTheSetUp)
{
    const struct {
        const char* failing;
        size_t calls;
        const char* logged;
    } cases[] = {
        {"dns", 1, "failed (status 1): DNS servers of %s are not set"},
        {"domain", 2, "failed (status 1): lookups may also leave through links other than %s"},
        {"default-route", 3, "failed (status 1): lookups may also leave through links other than %s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failing);
        unlink(Stub("resolvectl.txt").c_str());
        unlink(dir_.File("launcher.log").c_str());
        ASSERT_TRUE(QelLogger_Open(QelLogger_GetInstance(), dir_.File("launcher.log").c_str(), 0, 0, false));
        setenv("STUB_RESOLVECTL_FAIL", c.failing, 1);
        std::string device;
        StartWithDnsServer(&device);
        std::string calls = ResolvectlCalls(c.calls);
        char logged[256];
        snprintf(logged, sizeof logged, c.logged, device.c_str());
        ASSERT_TRUE(WaitFor([&] { return ReadBytes(dir_.File("launcher.log")).find(logged) != std::string::npos; }))
            << ReadBytes(dir_.File("launcher.log"));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // nothing follows
        EXPECT_EQ(ReadBytes(Stub("resolvectl.txt")), calls);
        EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), static_cast<long>(c.calls)) << calls;
        EXPECT_NE(ReadBytes(dir_.File("launcher.log")).find("[warn]"), std::string::npos);

        // What was applied is still handed back.
        unsetenv("STUB_RESOLVECTL_FAIL");
        TunnelSetup_Stop(setup_);
        setup_ = nullptr;
        EXPECT_EQ(ReadBytes(Stub("resolvectl.txt")), calls + "revert " + device + "\n");
        kill(ovpn_, SIGKILL);
        waitpid(ovpn_, nullptr, 0);
        ovpn_ = 0;
    }
}

// A link that went with OpenVPN has no settings left to revert.
TEST_F(TunnelSetupTest, ALinkThatIsGoneIsNotReverted)
{
    std::string device;
    StartWithDnsServer(&device);
    std::string calls = ResolvectlCalls(3);
    kill(ovpn_, SIGKILL);
    waitpid(ovpn_, nullptr, 0);
    ovpn_ = 0;
    ASSERT_TRUE(WaitFor([&] { return if_nametoindex(device.c_str()) == 0; }));
    TunnelSetup_Stop(setup_);
    setup_ = nullptr;
    EXPECT_EQ(ReadBytes(Stub("resolvectl.txt")), calls);
}

TEST_F(TunnelSetupTest, WithoutResolvedTheDnsServersAreOnlyLogged)
{
    settings_.resolvedSocket = dir_.File("no-resolved");
    Set(req_.tunnelLocalAddress, "198.18.10.7");
    Set(req_.dns1, "198.18.10.2");
    StartOpenVpn("tap");
    ASSERT_TRUE(TunnelSetup_Start(&req_, ovpn_, settings_, &setup_)) << QelGetLastError()->message;
    std::string device;
    ASSERT_TRUE(WaitFor([&] { return TunnelSetup_FindTunDevice(ovpn_, &device); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    TunnelSetup_Stop(setup_);
    setup_ = nullptr;
    EXPECT_FALSE(Exists(Stub("resolvectl.txt")));
    EXPECT_NE(ReadBytes(dir_.File("launcher.log")).find("systemd-resolved is not running: DNS servers of " + device),
              std::string::npos);
}

TEST_F(TunnelSetupTest, LanModeWithoutAddressRunsTheDhcpClientOnTheRecordedAdapter)
{
    req_.isVirtualNetwork = 0;
    Set(req_.dns1, "198.18.10.2");  // without an address of its own the DNS comes from DHCP
    StartOpenVpn("tovra0");
    ASSERT_TRUE(TunnelSetup_Start(&req_, ovpn_, settings_, &setup_)) << QelGetLastError()->message;
    ASSERT_TRUE(WaitFor([&] { return Exists(Stub("dhclient.txt")); }));
    EXPECT_EQ(ReadBytes(Stub("dhclient.txt")), "-d -pf " + run_ + "/brenmoor.tovra.tovra-duvuva.dhclient.pid -lf " +
                                                    run_ + "/brenmoor.tovra.tovra-duvuva.dhclient.leases tovra0\n");
    EXPECT_FALSE(Exists(Stub("resolvectl.txt")));
    TunnelSetup_Stop(setup_);
    setup_ = nullptr;
    EXPECT_EQ(ReadBytes(Stub("dhclient.term")), "term\n");
    kill(ovpn_, SIGKILL);
    waitpid(ovpn_, nullptr, 0);
    ovpn_ = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);  // the DHCP client is reaped too
}

// What the set-up did is noted in the record file (the pid file, whose lines stay) for a launcher
// started anew; the stop that undoes it drops the note. The DNS servers are noted before resolved
// gets them: a launcher that ends in between must not leave settings that nothing names.
TEST_F(TunnelSetupTest, WhatIsSetUpIsNotedUntilTheStopUndoesIt)
{
    const std::string record = dir_.File("run/pid");
    const std::string before = "4242 17\nroute 198.18.200.1 198.18.0.1 2 0\nowner 1000\n";
    settings_.recordFile = record;
    setenv("STUB_RECORD_FILE", record.c_str(), 1);
    for (bool dhcp : {false, true}) {
        SCOPED_TRACE(dhcp ? "DHCP client" : "DNS servers");
        WriteBytes(record, before);
        unlink(Stub("resolvectl.txt").c_str());
        std::string note;
        if (!dhcp) {
            std::string device;
            StartWithDnsServer(&device);
            ResolvectlCalls(3);
            note = "dns " + device + " " + std::to_string(if_nametoindex(device.c_str())) + "\n";
            EXPECT_EQ(ReadBytes(Stub("record-at-dns")), before + note);
        } else {
            req_ = {};
            req_.isVirtualNetwork = 0;
            StartOpenVpn("tovra0");
            ASSERT_TRUE(TunnelSetup_Start(&req_, ovpn_, settings_, &setup_)) << QelGetLastError()->message;
            ASSERT_TRUE(WaitFor([&] { return ReadBytes(record) != before; }));
            // Noted as soon as it is started: its own pid file may come a moment later.
            ASSERT_TRUE(WaitFor([&] { return Exists(Stub("dhclient.txt")); }));
            pid_t client = std::stoi(ReadBytes(Stub("dhclient.pid")));
            unsigned long long startTime = 0;
            ASSERT_TRUE(ChildProcess_ReadStartTime(client, &startTime));
            note = "dhcp " + std::to_string(client) + " " + std::to_string(startTime) + "\n";
        }
        EXPECT_EQ(ReadBytes(record), before + note);
        TunnelSetup_Stop(setup_);
        setup_ = nullptr;
        EXPECT_EQ(ReadBytes(record), before);
        kill(ovpn_, SIGKILL);
        waitpid(ovpn_, nullptr, 0);
        ovpn_ = 0;
    }
    // Without a record file the set-up still works; none is made.
    unlink(record.c_str());
    std::string device;
    StartWithDnsServer(&device);
    ResolvectlCalls(3);
    TunnelSetup_Stop(setup_);
    setup_ = nullptr;
    EXPECT_FALSE(Exists(record));
}

// A launcher started anew undoes what the notes say, as long as they still name the same link and
// the same DHCP client: a link made again under that name, or a pid that names another process
// now, is left alone.
TEST_F(TunnelSetupTest, ALauncherStartedAnewUndoesWhatTheNotesSay)
{
    ASSERT_EQ(RunShell("ip tuntap add dev tovrat7 mode tap"), 0);
    const unsigned index = if_nametoindex("tovrat7");
    ASSERT_NE(index, 0u);
    const std::string record = dir_.File("run/pid");
    settings_.recordFile = record;
    struct Case {
        const char* name;
        bool sameLink;
        bool sameClient;
        bool dnsNote, dhcpNote;
    } cases[] = {
        {"both noted", true, true, true, true},
        {"the link was made again", false, true, true, false},
        {"the DHCP client's pid names another process", true, false, false, true},
        {"nothing noted", true, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(Stub("resolvectl.txt").c_str());
        unlink(Stub("dhclient.term").c_str());
        pid_t client = 0;
        ASSERT_EQ(ChildProcess_Spawn({settings_.dhcpClient, "-d", "tovrat7"}, -1, &client), 0);
        ASSERT_TRUE(WaitFor([&] { return Exists(Stub("dhclient.txt")); }));
        unsigned long long startTime = 0;
        ASSERT_TRUE(ChildProcess_ReadStartTime(client, &startTime));
        std::string text = "4242 17\n";
        if (c.dnsNote) text += "dns tovrat7 " + std::to_string(c.sameLink ? index : index + 1000) + "\n";
        if (c.dhcpNote) text += "dhcp " + std::to_string(client) + " " + std::to_string(startTime + !c.sameClient) + "\n";
        text += "owner 0\n";
        WriteBytes(record, text);

        setup_ = TunnelSetup_Adopt(settings_);
        const bool adopted = c.dnsNote || (c.dhcpNote && c.sameClient);
        EXPECT_EQ(setup_ != nullptr, adopted);
        TunnelSetup_Stop(setup_);
        setup_ = nullptr;
        EXPECT_EQ(ReadBytes(Stub("resolvectl.txt")), c.dnsNote && c.sameLink ? "revert tovrat7\n" : "");
        EXPECT_EQ(Exists(Stub("dhclient.term")), c.dhcpNote && c.sameClient);
        // The stop drops what it has dealt with; the pid file's own lines stay.
        EXPECT_EQ(ReadBytes(record), adopted ? "4242 17\nowner 0\n" : text);
        kill(client, SIGKILL);
        waitpid(client, nullptr, 0);
        unlink(Stub("dhclient.txt").c_str());
    }
    RunShell("ip link del tovrat7");
}

TEST_F(TunnelSetupTest, AFreedSetUpLeavesTheDhcpClientRunning)
{
    req_.isVirtualNetwork = 0;
    StartOpenVpn("tovra0");
    ASSERT_TRUE(TunnelSetup_Start(&req_, ovpn_, settings_, &setup_)) << QelGetLastError()->message;
    ASSERT_TRUE(WaitFor([&] { return Exists(Stub("dhclient.txt")); }));
    TunnelSetup_Free(setup_);
    setup_ = nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(Exists(Stub("dhclient.term")));
    kill(ovpn_, SIGKILL);
    waitpid(ovpn_, nullptr, 0);
    ovpn_ = 0;
    pid_t dhcp = std::stoi(ReadBytes(Stub("dhclient.pid")));
    EXPECT_EQ(kill(dhcp, 0), 0);
    kill(dhcp, SIGKILL);
    waitpid(dhcp, nullptr, 0);
}

}  // namespace
