// Removal of every user's data folder, over fixture home folders listed in a
// passwd file of the test's own: hostile profiles are left alone, nothing above
// the product's folders goes, and one bad profile does not stop the others.
#include "InstalixTest.h"

using namespace instalixtest;

namespace {

constexpr const char* kData = ".local/share/HALVANE/tovra/tovra-access";

class ProfileRemoverTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!IsRoot()) GTEST_SKIP() << "needs root to run as the fixture users";
        setenv("TOVRA_PASSWD", (dir / "passwd").c_str(), 1);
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
