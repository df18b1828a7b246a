// The tunnel's DNS servers and DHCP client, set up once OpenVPN holds its tap device.
// A stand-in OpenVPN opens the tap device inside a network namespace of this test
// program; resolvectl and the DHCP client are recording scripts. Needs root.
#include "TunnelSetup_linux.h"

#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "QelError_linux.h"
#include "TestSupport.h"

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
        settings_.resolvectl = Script("resolvectl", "echo \"$@\" > " + stub_ + "/resolvectl.txt\n");
        settings_.dhcpClient = Script("dhclient", "echo $$ > " + stub_ + "/dhclient.pid\n"
                                                  "echo \"$@\" > " + stub_ + "/dhclient.txt\n"
                                                  "trap 'echo term > " + stub_ + "/dhclient.term; exit 0' TERM\n"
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
    }

    std::string Script(const std::string& name, const std::string& body)
    {
        std::string path = dir_.Write(name, "#!/bin/sh\n" + body);
        chmod(path.c_str(), 0755);
        return path;
    }
    std::string Stub(const char* name) const { return stub_ + "/" + name; }

    // The stand-in OpenVPN, holding the tap device dev once it has read its "credentials".
    void StartOpenVpn(const std::string& dev)
    {
        std::string openvpn = dir_.Write("openvpn", ReadBytes(std::string(TOVRA_TEST_DATA_DIR) + "/stub_openvpn.py"));
        ASSERT_EQ(chmod(openvpn.c_str(), 0755), 0);
        std::string auth = dir_.Write("auth", "alice\npass\n");
        setenv("STUB_DIR", stub_.c_str(), 1);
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

TEST_F(TunnelSetupTest, DnsServersGoToResolvedOnceTheDeviceIsOpen)
{
    Set(req_.tunnelLocalAddress, "198.18.10.7");
    Set(req_.dns1, "198.18.10.2");
    Set(req_.dns2, "198.18.10.3");
    StartOpenVpn("tap");
    ASSERT_TRUE(TunnelSetup_Start(&req_, ovpn_, settings_, &setup_)) << QelGetLastError()->message;
    ASSERT_NE(setup_, nullptr);
    ASSERT_TRUE(WaitFor([&] { return Exists(Stub("resolvectl.txt")); }));
    std::string line = ReadBytes(Stub("resolvectl.txt"));
    std::string device;
    ASSERT_TRUE(TunnelSetup_FindTunDevice(ovpn_, &device));
    EXPECT_EQ(device.rfind("tap", 0), 0u) << device;
    EXPECT_EQ(line, "dns " + device + " 198.18.10.2 198.18.10.3\n");
    EXPECT_FALSE(Exists(Stub("dhclient.txt")));  // it has an address of its own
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
}

TEST_F(TunnelSetupTest, LanModeWithoutAddressRunsTheDhcpClientOnTheRecordedAdapter)
{
    req_.isVirtualNetwork = 0;
    Set(req_.dns1, "198.18.10.2");  // without an address of its own the DNS comes from DHCP
    StartOpenVpn("tovra0");
    ASSERT_TRUE(TunnelSetup_Start(&req_, ovpn_, settings_, &setup_)) << QelGetLastError()->message;
    ASSERT_TRUE(WaitFor([&] { return Exists(Stub("dhclient.txt")); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // its TERM trap is in place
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
