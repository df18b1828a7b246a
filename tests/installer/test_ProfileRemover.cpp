// Removal of every user's data folder, over fixture home folders listed in a
// passwd file of the test's own: hostile profiles are left alone, nothing above
// the product's folders goes, and one bad profile does not stop the others.
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <map>

#include "InstalixTest.h"

using namespace instalixtest;

namespace {

constexpr const char* kData = ".local/share/HALVANE/tovra/tovra-access";

// Every entry below root (root included) with its owner, mode and content:
// what a walk that went through a link to root would change.
std::map<std::string, std::string> Snapshot(const std::string& root)
{
    std::map<std::string, std::string> entries;
    auto add = [&](const std::string& path) {
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) return;
        std::string& e = entries[path.substr(root.size())];
        e = std::to_string(st.st_uid) + " " + std::to_string(st.st_mode);
        if (S_ISREG(st.st_mode)) e += " " + ReadFile(path);
    };
    add(root);
    for (const auto& entry : fs::recursive_directory_iterator(root)) add(entry.path().string());
    return entries;
}

class ProfileRemoverTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!IsRoot()) GTEST_SKIP() << "needs root to run as the fixture users";
        setenv("TOVRA_PASSWD", (dir / "passwd").c_str(), 1);
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    }
    void TearDown() override { unsetenv("TOVRA_PASSWD"); }

    // A home folder with the client's data, every entry owned by uid.
    std::string Home(const std::string& name, uid_t uid)
    {
        std::string home = dir / ("home/" + name);
        WriteFile(home + "/" + kData + "/summary.dat", "s");
        WriteFile(home + "/" + kData + "/profiles/a/body.rak", "b");
        WriteFile(home + "/.local/share/other-app/keep", "k");
        passwd += name + ":x:" + std::to_string(uid) + ":" + std::to_string(uid) + "::" + home + ":/bin/sh\n";
        return home;
    }
    void Own(const std::string& path, uid_t uid) { Shell("chown -R -h " + std::to_string(uid) + ":" + std::to_string(uid) + " '" + path + "'"); }

    uint32_t Remove(const std::wstring& data = L"")
    {
        WriteFile(dir / "passwd", passwd);
        chmod((dir / "home").c_str(), 0755);
        Session s(dir);
        s.Set(L"InstalixData", data);
        uint32_t rc = RemoveRakAll(s.Handle());
        log = s.Log();
        return rc;
    }

    // As the package runs it: the log in a file; what the runner shows is returned.
    std::string RemoveWithRunner(int* status)
    {
        WriteFile(dir / "passwd", passwd);
        chmod((dir / "home").c_str(), 0755);
        std::string logFile = dir / "runner.log";
        std::string shown = Shell(std::string(INSTALIX_RUN) + " --msi -l " + logFile + " " + INSTALIX_LIB + ",RemoveRakAll", status);
        log = ReadFile(logFile);
        return shown;
    }

    TempDir dir;
    std::string passwd, log;
};

TEST_F(ProfileRemoverTest, RemovesEachUsersDataFolderAndNothingAbove)
{
    std::string alice = Home("alice", 61001);
    WriteFile(alice + "/.local/share/HALVANE/tovra/tovra-access KT/x", "kt");
    // A read-only folder inside is emptied too.
    WriteFile(alice + "/" + kData + "/ro/file", "r");
    Own(alice, 61001);
    chmod((alice + "/" + kData + "/ro").c_str(), 0500);
    std::string bob = Home("bob", 61002);
    fs::remove_all(bob + "/.local/share/other-app");  // bob's data home holds only the product
    Own(bob, 61002);

    EXPECT_EQ(Remove(), 0u) << log;
    EXPECT_FALSE(fs::exists(alice + "/.local/share/HALVANE")) << log;
    EXPECT_TRUE(fs::exists(alice + "/.local/share/other-app/keep"));
    EXPECT_FALSE(fs::exists(bob + "/.local/share/HALVANE")) << log;
    // Emptied, the data home itself stays.
    EXPECT_TRUE(fs::is_directory(bob + "/.local/share"));
    EXPECT_TRUE(Contains(log, "CProfileDirectoryEnumerator::Enumerate - leave"));
}

TEST_F(ProfileRemoverTest, LinksAreRemovedNeverFollowed)
{
    // Somebody else's folder the links point to.
    std::string victim = dir / "victim";
    WriteFile(victim + "/precious", "p");
    std::string alice = Home("alice", 61001);
    fs::create_directory_symlink("/etc", alice + "/" + kData + "/etc-link");
    fs::create_directory_symlink(victim, alice + "/" + kData + "/profiles/victim-link");
    fs::create_symlink(victim + "/precious", alice + "/" + kData + "/file-link");
    Own(alice, 61001);
    // bob's data folder itself is a link to a folder of his that is not the product's.
    std::string bob = Home("bob", 61002);
    fs::remove_all(bob + "/" + kData);
    WriteFile(bob + "/documents/letter", "l");
    fs::create_directory_symlink(bob + "/documents", bob + "/" + kData);
    Own(bob, 61002);
    // carol's product folder is a link: her profile is skipped, the next one still done.
    std::string carol = Home("carol", 61003);
    fs::remove_all(carol + "/.local/share/HALVANE");
    WriteFile(victim + "/tovra/tovra-access/x", "x");
    fs::create_directory_symlink(victim, carol + "/.local/share/HALVANE");
    Own(carol, 61003);
    std::string dave = Home("dave", 61004);
    Own(dave, 61004);
    // Made by root for the test, the victim folder is writable by all.
    Shell("chmod -R a+rwX '" + victim + "'");

    EXPECT_EQ(Remove(), 0u);
    EXPECT_FALSE(fs::exists(alice + "/.local/share/HALVANE")) << log;
    EXPECT_TRUE(fs::exists("/etc/passwd"));
    EXPECT_EQ(ReadFile(victim + "/precious"), "p");
    EXPECT_FALSE(fs::exists(bob + "/" + kData));
    EXPECT_FALSE(fs::is_symlink(bob + "/" + kData));
    EXPECT_EQ(ReadFile(bob + "/documents/letter"), "l");
    EXPECT_TRUE(fs::exists(victim + "/tovra/tovra-access/x"));
    EXPECT_TRUE(Contains(log, "carol: skipped")) << log;
    EXPECT_FALSE(fs::exists(dave + "/.local/share/HALVANE")) << log;
}

TEST_F(ProfileRemoverTest, LinkOnTheWayToTheDataFolderIsNeverFollowed)
{
    // In turn, one folder on the way is a link to a look-alike tree of the user's
    // own elsewhere, so that only the refusal to follow links protects it.
    const char* const parts[] = {".local", "share", "HALVANE", "tovra", "tovra-access"};
    std::string way;
    for (size_t i = 0; i < std::size(parts); ++i) {
        way += (i ? "/" : "") + std::string(parts[i]);
        SCOPED_TRACE(way);
        passwd.clear();
        const std::string name = "user" + std::to_string(i);
        const std::string home = Home(name, 61001);
        // A folder without write rights, which the walk would open up if it got there.
        WriteFile(home + "/" + kData + "/ro/file", "r");
        chmod((home + "/" + kData + "/ro").c_str(), 0500);
        const std::string target = home + "/elsewhere/" + parts[i];
        fs::create_directories(home + "/elsewhere");
        fs::rename(home + "/" + way, target);
        // Relative, as a user's own link often is: an absolute one is already stopped by the same-mount rule.
        fs::create_directory_symlink(fs::relative(target, fs::path(home + "/" + way).parent_path()), home + "/" + way);
        Own(home, 61001);
        const auto before = Snapshot(target);

        EXPECT_EQ(Remove(), 0u);
        EXPECT_EQ(Snapshot(target), before) << log;
        if (i + 1 < std::size(parts)) {
            // A link above the data folder: the profile is skipped, the link stays.
            EXPECT_TRUE(fs::is_symlink(home + "/" + way));
            EXPECT_TRUE(Contains(log, "W " + name + ": skipped, " + home + "/" + way + " ")) << log;
        } else {
            // The data folder itself: only the link goes, then its emptied parents.
            EXPECT_FALSE(fs::is_symlink(home + "/" + way)) << log;
            EXPECT_FALSE(fs::exists(home + "/.local/share/HALVANE")) << log;
            EXPECT_FALSE(Contains(log, "skipped")) << log;
        }
    }
}

TEST_F(ProfileRemoverTest, ProfileOfAnotherUsersFoldersIsLeftAlone)
{
    // erin is not listed; mallory's entry names erin's home.
    std::string erin = Home("erin", 61005);
    Own(erin, 61005);
    passwd = "mallory:x:61006:61006::" + erin + ":/bin/sh\n";
    // frank's own home, but his data home belongs to somebody else.
    std::string frank = Home("frank", 61007);
    Own(frank, 61007);
    Own(frank + "/.local/share", 61005);
    // And root-owned data in a user's home is no user's to delete either.
    std::string gina = Home("gina", 61008);
    Own(gina, 61008);
    Own(gina + "/" + kData, 0);

    EXPECT_EQ(Remove(), 0u);
    EXPECT_TRUE(fs::exists(erin + "/" + kData + "/summary.dat"));
    EXPECT_TRUE(Contains(log, "mallory: skipped")) << log;
    EXPECT_TRUE(fs::exists(frank + "/" + kData + "/summary.dat"));
    EXPECT_TRUE(Contains(log, "frank: skipped")) << log;
    EXPECT_TRUE(fs::exists(gina + "/" + kData + "/summary.dat"));
}

// Mounts of the test's own mount namespace, undone at the end of the test.
class Mounts {
public:
    Mounts()
    {
        ok_ = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    }
    ~Mounts()
    {
        for (auto it = points_.rbegin(); it != points_.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
    }
    bool Ok() const { return ok_; }
    bool Bind(const std::string& from, const std::string& to) { return Add(from.c_str(), to, nullptr, MS_BIND); }
    bool Tmpfs(const std::string& at) { return Add("none", at, "tmpfs", 0); }

private:
    bool Add(const char* source, const std::string& target, const char* type, unsigned long flags)
    {
        if (mount(source, target.c_str(), type, flags, nullptr) != 0) return false;
        points_.push_back(target);
        return true;
    }
    bool ok_ = false;
    std::vector<std::string> points_;
};

TEST_F(ProfileRemoverTest, MountsInsideTheDataFolderAreNeverEntered)
{
    Mounts mounts;
    ASSERT_TRUE(mounts.Ok()) << strerror(errno);
    // Somebody else's folder, bound into alice's data folder on the same device.
    std::string victim = dir / "victim";
    WriteFile(victim + "/precious", "p");
    Shell("chmod -R a+rwX '" + victim + "'");
    std::string alice = Home("alice", 61001);
    fs::create_directories(alice + "/" + kData + "/profiles/bound");
    // A file system of its own, under a name that would forge a log line.
    const std::string odd = "tmp\nmount\x1b[1m";
    fs::create_directories(alice + "/" + kData + "/" + odd);
    Own(alice, 61001);
    ASSERT_TRUE(mounts.Bind(victim, alice + "/" + kData + "/profiles/bound"));
    ASSERT_TRUE(mounts.Tmpfs(alice + "/" + kData + "/" + odd));
    WriteFile(alice + "/" + kData + "/" + odd + "/kept", "k");
    Shell("chmod -R a+rwX '" + alice + "/" + kData + "/" + odd + "'");
    // carol's data folder itself is her documents folder, bound there.
    std::string carol = Home("carol", 61003);
    WriteFile(carol + "/documents/letter", "l");
    Own(carol, 61003);
    ASSERT_TRUE(mounts.Bind(carol + "/documents", carol + "/" + kData));

    int status = -1;
    std::string shown = RemoveWithRunner(&status);
    EXPECT_EQ(status, 0) << shown;
    EXPECT_EQ(ReadFile(victim + "/precious"), "p");
    EXPECT_EQ(ReadFile(alice + "/" + kData + "/" + odd + "/kept"), "k");
    EXPECT_EQ(ReadFile(carol + "/documents/letter"), "l");
    // Around the mounts everything else went.
    EXPECT_FALSE(fs::exists(alice + "/" + kData + "/summary.dat"));
    EXPECT_FALSE(fs::exists(alice + "/" + kData + "/profiles/a"));
    const std::string escaped = alice + "/" + kData + "/tmp\\x0amount\\x1b[1m/ Invalid cross-device link (0xa00e0012)";
    EXPECT_TRUE(Contains(log, "W remove failed - " + escaped + "\n")) << log;
    EXPECT_TRUE(Contains(log, "W remove failed - " + alice + "/" + kData + "/profiles/bound/ Invalid cross-device link")) << log;
    EXPECT_TRUE(Contains(log, "W remove failed - " + carol + "/" + kData + "/ Invalid cross-device link")) << log;
    EXPECT_FALSE(Contains(log, "\x1b")) << log;
    // The installer's output shows the warnings too, as the log may be purged with the package.
    EXPECT_TRUE(Contains(shown, "tovra-access: remove failed - " + escaped + "\n")) << shown;
}

TEST_F(ProfileRemoverTest, DeepTreeGoesWithFewDescriptors)
{
    std::string alice = Home("alice", 61001);
    Own(alice, 61001);
    // 30000 levels, far below PATH_MAX's reach and the descriptors allowed.
    constexpr int kDepth = 30000;
    int fd = open((alice + "/" + kData + "/profiles").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < kDepth; ++i) {
        int next = -1;
        if (mkdirat(fd, "d", 0700) == 0) next = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (next >= 0 && i % 1000 == 0) WriteFile("/proc/self/fd/" + std::to_string(next) + "/f", "f");
        if (next < 0 || fchown(next, 61001, 61001) != 0) break;
        close(fd);
        fd = next;
    }
    close(fd);
    struct DeepCleanup {
        std::string path;
        ~DeepCleanup() { Shell("rm -rf '" + path + "'"); }
    } cleanup{alice + "/" + kData};
    Shell("chown -R 61001:61001 '" + alice + "/" + kData + "/profiles/d'");
    rlimit saved{}, low{64, 64};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    low.rlim_max = saved.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    uint32_t rc = Remove();
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(rc, 0u);
    EXPECT_FALSE(fs::exists(alice + "/.local/share/HALVANE")) << log.substr(0, 4000);
    EXPECT_FALSE(Contains(log, "/profiles/d")) << log.substr(0, 4000);
}

TEST_F(ProfileRemoverTest, UsersFoldersWithoutRightsAreEmptiedOthersKept)
{
    std::string alice = Home("alice", 61001);
    WriteFile(alice + "/" + kData + "/locked/inner/file", "x");
    WriteFile(alice + "/" + kData + "/locked/file", "x");
    WriteFile(alice + "/" + kData + "/roots/file", "r");
    // A link to a folder of hers outside the data: removed, the folder not opened up.
    WriteFile(alice + "/private/diary", "d");
    fs::create_directory_symlink(alice + "/private", alice + "/" + kData + "/locked-link");
    Own(alice, 61001);
    chmod((alice + "/private").c_str(), 0500);
    Own(alice + "/" + kData + "/roots", 0);
    chmod((alice + "/" + kData + "/roots").c_str(), 0700);
    chmod((alice + "/" + kData + "/locked/inner").c_str(), 0);
    chmod((alice + "/" + kData + "/locked").c_str(), 0);
    chmod((alice + "/" + kData).c_str(), 0);
    EXPECT_EQ(Remove(), 0u);
    EXPECT_FALSE(fs::exists(alice + "/" + kData + "/locked")) << log;
    EXPECT_FALSE(fs::is_symlink(alice + "/" + kData + "/locked-link"));
    EXPECT_EQ(ReadFile(alice + "/private/diary"), "d");
    struct stat priv {};
    ASSERT_EQ(stat((alice + "/private").c_str(), &priv), 0);
    EXPECT_EQ(priv.st_mode & 07777, 0500u);
    // Root's folder is not alice's to open up: it stays as it was, and so does the way to it.
    EXPECT_EQ(ReadFile(alice + "/" + kData + "/roots/file"), "r");
    struct stat st {};
    ASSERT_EQ(stat((alice + "/" + kData + "/roots").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_TRUE(Contains(log, "W remove failed - " + alice + "/" + kData + "/roots/ Permission denied")) << log;
}

TEST_F(ProfileRemoverTest, ProgramFolderLosesOnlyItsMarkers)
{
    std::string bin = dir / "prog/bin";
    WriteFile(bin + "/_installed_01", "");
    WriteFile(bin + "/_installed_ab/_installed_cd", "");
    WriteFile(bin + "/_installed_ab/other", "");
    WriteFile(bin + "/_installed_abc", "");
    WriteFile(bin + "/tovra-duvuva", "");
    EXPECT_EQ(Remove(L"/bin=\"" + Wide(bin) + L"/\""), 0u);
    EXPECT_FALSE(fs::exists(bin + "/_installed_01"));
    EXPECT_FALSE(fs::exists(bin + "/_installed_ab/_installed_cd"));
    EXPECT_TRUE(fs::exists(bin + "/_installed_ab/other"));
    EXPECT_TRUE(fs::exists(bin + "/_installed_abc"));
    EXPECT_TRUE(fs::exists(bin + "/tovra-duvuva"));
    EXPECT_TRUE(Contains(log, "remove failed - " + bin + "/ Directory not empty")) << log;

    // Emptied, the folder and its emptied parents go, up to the top level.
    fs::remove_all(bin);
    WriteFile(bin + "/_installed_01", "");
    EXPECT_EQ(Remove(L"/bin=" + Wide(bin)), 0u);
    EXPECT_FALSE(fs::exists(dir / "prog"));
    EXPECT_TRUE(fs::exists(dir.Path()));
}

}  // namespace
