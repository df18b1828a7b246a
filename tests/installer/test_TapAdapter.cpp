// The virtual network adapter, in a network namespace of each test's own: the
// tap devices it makes vanish with it. iproute2 checks what the kernel holds.
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <sys/ioctl.h>

#include "InstalixTest.h"

using namespace instalixtest;

namespace {

// The same GUID the INF file declares, but in upper case; UninstallRemovesMatchingAdaptersOnly
// passes it for a device installed from that INF, so uninstall must match the class id without
// regard to case.
constexpr const wchar_t* kGuid = L"{4D36E972-E325-11CE-BFC1-08002BE10318}";

class TapAdapterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!IsRoot()) GTEST_SKIP() << "needs root for network namespaces";
        // Every SetUp moves the whole test process into a fresh network namespace, so each test
        // starts with no tovra devices, and its first install is expected to be named tovra0.
        ASSERT_EQ(unshare(CLONE_NEWNET), 0) << strerror(errno);
        // Adapter records (state/adapters/<name>) and launcher.env are written under this folder,
        // which Record and the launcher.env checks read back.
        setenv("TOVRA_STATE_DIR", (dir / "state").c_str(), 1);
        inf = dir / "tovra-tap.inf";
        // Besides the comment line, the content is only a Version section whose ClassGUID is in
        // lower case; BadInputFailsAndLeavesNoDevice shows that a missing file or a file without
        // these lines fails in SetupDiGetINFClass.
        WriteFile(inf, "; the adapter's description\n[Version]\nClass=Net\nClassGUID={4d36e972-e325-11ce-bfc1-08002be10318}\n");
    }

    // Appends to log, so a test that installs twice keeps both logs; tests that check one install
    // alone clear log first.
    uint32_t Install(const std::wstring& data)
    {
        Session s(dir);
        s.Set(L"InstalixData", data);
        uint32_t rc = InstallDevice(s.Handle());
        log += s.Log();
        return rc;
    }

    // Unlike Install, this replaces log, so each check after an uninstall sees that run's messages
    // only.
    uint32_t Uninstall(const std::wstring& data)
    {
        Session s(dir);
        s.Set(L"InstalixData", data);
        uint32_t rc = UninstallDevice(s.Handle());
        log = s.Log();
        return rc;
    }

    // Quoted so that a temporary folder path with spaces still reaches the installer as one value.
    std::wstring InfArg() const { return L"/inf=\"" + Wide(inf) + L"\""; }
    // Goes by the exit status of ip alone: any nonzero status, including a missing device, counts
    // as absent.
    bool DeviceExists(const std::string& name)
    {
        int st = 0;
        Shell("ip link show dev " + name, &st);
        return st == 0;
    }
    std::string Record(const std::string& name) { return ReadFile(dir / ("state/adapters/" + name)); }

    TempDir dir;
    std::string inf;
    std::string log;
};

// Device names count up per install: the first is tovra0, the next tovra1, and the alias, the
// record and launcher.env all follow the connection name.
TEST_F(TapAdapterTest, InstallMakesNamesAndRecordsAPersistentTap)
{
    ASSERT_EQ(Install(InfArg() + L" /hwid=tovra-tap /ConnName=\"tovra access\""), 0u) << log;
    std::string details = Shell("ip -d link show dev tovra0");
    EXPECT_TRUE(Contains(details, "tun type tap")) << details;
    EXPECT_TRUE(Contains(details, "persist on")) << details;
    EXPECT_TRUE(Contains(details, "alias tovra access")) << details;
    std::string rec = Record("tovra0");
    EXPECT_TRUE(Contains(rec, "HardwareId=tovra-tap\n")) << rec;
    EXPECT_TRUE(Contains(rec, "ClassGuid={4d36e972-e325-11ce-bfc1-08002be10318}\n")) << rec;
    EXPECT_TRUE(Contains(rec, "ConnName=tovra access\n")) << rec;
    EXPECT_EQ(ReadFile(dir / "state/launcher.env"), "TOVRA_TAP_DEVICE=tovra0\n");
    EXPECT_TRUE(Contains(log, "SetConnectionName(\"tovra access\")"));
    EXPECT_TRUE(Contains(log, "Change connection name: \"\" -> \"tovra access\""));
    EXPECT_TRUE(Contains(log, "UpdateDriverForPlugAndPlayDevices succeeded. bRebootRequired = 0"));

    // Each installation makes a device of its own, as on the original system.
    ASSERT_EQ(Install(InfArg() + L" /hwid=tovra-tap"), 0u);
    EXPECT_TRUE(DeviceExists("tovra1"));
    EXPECT_FALSE(Contains(Record("tovra1"), "ConnName"));
    EXPECT_FALSE(Contains(Shell("ip link show dev tovra1"), "alias"));
}

TEST_F(TapAdapterTest, WithoutConnNameNoRenameIsTried)
{
    ASSERT_EQ(Install(InfArg() + L" /hwid=x"), 0u);
    EXPECT_FALSE(Contains(log, "SetConnectionName"));
}

// Each bad case must return 1603, log the failing call, and leave no tovra0 behind; the final
// install then proves 258 characters is the largest hardware id accepted, one below the 259
// refused here.
TEST_F(TapAdapterTest, BadInputFailsAndLeavesNoDevice)
{
    struct Case {
        std::wstring data;
        const char* logged;
    } cases[] = {
        {L"/inf=/nonexistent/a.inf /hwid=x", "SetupDiGetINFClass() = No such file or directory"},
        {L"/inf=" + Wide(dir / "installer.log") + L" /hwid=x", "SetupDiGetINFClass() = Invalid argument"},
        {InfArg() + L" /hwid=" + std::wstring(259, L'h'), "SetupDiSetDeviceRegistryProperty() = Invalid argument"},
        {InfArg() + L" /hwid=", "SetupDiSetDeviceRegistryProperty() = Invalid argument"},
    };
    for (const auto& c : cases) {
        // Install appends, so this keeps each case's check to its own messages.
        log.clear();
        EXPECT_EQ(Install(c.data), 1603u);
        EXPECT_TRUE(Contains(log, c.logged)) << log;
        EXPECT_FALSE(DeviceExists("tovra0"));
    }
    // The longest hardware id that fits is taken.
    EXPECT_EQ(Install(InfArg() + L" /hwid=" + std::wstring(258, L'h')), 0u);
    EXPECT_TRUE(DeviceExists("tovra0"));
}

// A refused name does not fail the install: the device is still made, only without an alias and
// without ConnName in its record.
TEST_F(TapAdapterTest, ConnectionNameTheKernelCannotTakeIsRefused)
{
    // The kernel keeps at most 255 bytes; longer ones once wrapped the attribute's length.
    struct Case {
        size_t length;
        bool taken;
    } cases[] = {{255, true}, {256, false}, {65531, false}, {65540, false}};
    int device = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        log.clear();
        // Every case, taken or not, makes a new device, so the expected name is tovra0, tovra1,
        // tovra2 and tovra3 in case order.
        const std::string name = "tovra" + std::to_string(device++);
        EXPECT_EQ(Install(InfArg() + L" /hwid=tovra-tap /ConnName=" + std::wstring(c.length, L'a')), 0u) << log;
        std::string details = Shell("ip -d link show dev " + name);
        ASSERT_TRUE(Contains(details, "tun type tap")) << details;
        if (c.taken) {
            EXPECT_TRUE(Contains(details, "alias " + std::string(c.length, 'a') + "\n")) << details << log;
            EXPECT_TRUE(Contains(Record(name), "ConnName=" + std::string(c.length, 'a') + "\n"));
            continue;
        }
        EXPECT_FALSE(Contains(details, "alias")) << details;
        EXPECT_TRUE(Contains(log, "E connection name too long: " + std::to_string(c.length) + " bytes, at most 255\n")) << log.substr(0, 2000);
        EXPECT_FALSE(Contains(log, "Change connection name")) << log.substr(0, 2000);
        // Not recorded either, so the boot helper does not try it again.
        EXPECT_FALSE(Contains(Record(name), "ConnName"));
    }
}

// Only devices whose hardware id and class both match go; the remaining device tovra1 becomes the
// one named in launcher.env, and removing the last device deletes launcher.env.
TEST_F(TapAdapterTest, UninstallRemovesMatchingAdaptersOnly)
{
    ASSERT_EQ(Install(InfArg() + L" /hwid=tovra-tap /ConnName=a"), 0u);
    ASSERT_EQ(Install(InfArg() + L" /hwid=other-tap"), 0u);
    // An /inf value naming no file does not make uninstall fail.
    ASSERT_EQ(Uninstall(L"/hwid=tovra-tap /clsid={4d36e972-e325-11ce-bfc1-08002be10318} /inf=unused"), 0u) << log;
    EXPECT_FALSE(DeviceExists("tovra0"));
    EXPECT_FALSE(fs::exists(dir / "state/adapters/tovra0"));
    EXPECT_TRUE(Contains(log, "tovra0 : RemoveDevice result = 00000000")) << log;
    EXPECT_TRUE(DeviceExists("tovra1"));
    EXPECT_EQ(ReadFile(dir / "state/launcher.env"), "TOVRA_TAP_DEVICE=tovra1\n");

    // A class that has no device of that id: nothing removed, success.
    EXPECT_EQ(Uninstall(L"/hwid=tovra-tap /clsid={00000000-0000-0000-0000-000000000000}"), 0u);
    EXPECT_FALSE(Contains(log, "RemoveDevice result"));

    ASSERT_EQ(Uninstall(std::wstring(L"/hwid=other-tap /clsid=") + kGuid), 0u);
    EXPECT_FALSE(DeviceExists("tovra1"));
    EXPECT_FALSE(fs::exists(dir / "state/launcher.env"));
}

// The code in parentheses is what the log carries when the class id cannot be parsed; the call
// returns 1603 as a failed install does.
TEST_F(TapAdapterTest, UnreadableClassIdFails)
{
    EXPECT_EQ(Uninstall(L"/hwid=tovra-tap /clsid=not-a-guid"), 1603u);
    EXPECT_TRUE(Contains(log, "(0x800401f3)")) << log;
}

TEST_F(TapAdapterTest, AdapterInUseIsKept)
{
    ASSERT_EQ(Install(InfArg() + L" /hwid=tovra-tap"), 0u);
    // A stand-in for OpenVPN: it holds the device open.
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    // The child attaches to tovra0 as a tap, reports '1' or '0' through ready, then blocks on
    // release until the parent closes its write end.
    pid_t holder = fork();
    if (holder == 0) {
        // The child must drop its own copy of the write end, or its read would never see end of
        // file and it would never exit.
        close(release[1]);
        int fd = open("/dev/net/tun", O_RDWR);
        ifreq ifr{};
        ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
        strcpy(ifr.ifr_name, "tovra0");
        char ok = ioctl(fd, TUNSETIFF, &ifr) == 0 ? '1' : '0';
        if (write(ready[1], &ok, 1) != 1) _exit(1);
        char c;
        if (read(release[0], &c, 1) < 0) _exit(1);
        _exit(0);
    }
    // The parent only writes to release, and only by closing it.
    close(release[0]);
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, '1');

    // Uninstall still succeeds while the device is held, but logs it as kept with a nonzero
    // RemoveDevice result, and both the device and its record stay.
    EXPECT_EQ(Uninstall(std::wstring(L"/hwid=tovra-tap /clsid=") + kGuid), 0u);
    EXPECT_TRUE(Contains(log, "tovra0 is in use, kept")) << log;
    EXPECT_TRUE(Contains(log, "tovra0 : RemoveDevice result = a00e0010")) << log;
    EXPECT_TRUE(DeviceExists("tovra0"));
    EXPECT_TRUE(fs::exists(dir / "state/adapters/tovra0"));

    // Closing the last write end lets the child's read return, the child exits and lets go of the
    // device; waitpid makes sure this has happened before the second uninstall, which then removes
    // it.
    close(release[1]);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(Uninstall(std::wstring(L"/hwid=tovra-tap /clsid=") + kGuid), 0u);
    EXPECT_FALSE(DeviceExists("tovra0"));
}

TEST_F(TapAdapterTest, ForeignDeviceOfARecordedNameIsNotTouched)
{
    ASSERT_EQ(Install(InfArg() + L" /hwid=tovra-tap"), 0u);
    // The recorded name is given to a bridge; uninstall still returns 0 and the bridge must
    // survive.
    Shell("ip link del tovra0");
    Shell("ip link add tovra0 type bridge");
    // The record now names somebody else's device: attaching fails, it stays.
    EXPECT_EQ(Uninstall(std::wstring(L"/hwid=tovra-tap /clsid=") + kGuid), 0u);
    EXPECT_TRUE(Contains(Shell("ip -d link show dev tovra0"), "bridge"));
}

TEST_F(TapAdapterTest, RecordOfAVanishedDeviceIsDropped)
{
    ASSERT_EQ(Install(InfArg() + L" /hwid=tovra-tap"), 0u);
    Shell("ip link del tovra0");
    EXPECT_EQ(Uninstall(std::wstring(L"/hwid=tovra-tap /clsid=") + kGuid), 0u);
    // When the recorded device no longer exists, uninstall drops the record instead of failing.
    EXPECT_TRUE(Contains(log, "tovra0 : not present, record removed")) << log;
    EXPECT_FALSE(fs::exists(dir / "state/adapters/tovra0"));
}

TEST_F(TapAdapterTest, BootHelperRecreatesRecordedAdapters)
{
    ASSERT_EQ(Install(InfArg() + L" /hwid=tovra-tap /ConnName=\"tovra access\""), 0u);
    Shell("ip link del tovra0");
    ASSERT_FALSE(DeviceExists("tovra0"));
    // TapAdapter_RestoreAll makes the device again from its record, persistent and with the
    // recorded alias.
    EXPECT_EQ(TapAdapter_RestoreAll(), 0);
    std::string details = Shell("ip -d link show dev tovra0");
    EXPECT_TRUE(Contains(details, "persist on")) << details;
    EXPECT_TRUE(Contains(details, "alias tovra access")) << details;
    // A second run finds it present and changes nothing.
    EXPECT_EQ(TapAdapter_RestoreAll(), 0);
}

}  // namespace
