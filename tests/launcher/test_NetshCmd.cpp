// The IPv6 prefix policy on glibc's address-selection table: what is read, what
// the raise puts in view at the gai.conf path, and the restore. The mounts happen
// in a private mount namespace of this test program, over a gai.conf of its own.
#include "NetshCmd_linux.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QelError_linux.h"
#include "TestSupport.h"

namespace {

using namespace testsupport;

// Set only when the process runs as root and both the unshare and the recursive private remount
// succeed; the mount tests skip while it is false, and TearDown unmounts only when it is true.
bool g_mountns = false;

class MountnsEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // Without root nothing is attempted, so the mount tests are skipped instead of failing.
        if (geteuid() != 0) return;
        // Before any thread exists; nothing mounted here reaches the host.
        g_mountns = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    }
};
[[maybe_unused]] const auto* const g_env = ::testing::AddGlobalTestEnvironment(new MountnsEnvironment);

// The commented defaults of Debian's gai.conf: glibc's built-in table is in force.
const char kDebianDefault[] =
    "# Configuration for getaddrinfo(3).\n"
    "#label ::1/128       0\n"
    "#precedence  ::1/128       50\n"
    "#precedence  ::/0          40\n"
    "#precedence ::ffff:0:0/96  10\n"
    "#precedence ::ffff:0:0/96  100\n";

// A line counts only when its first word, after leading blanks, is "precedence", followed by an
// IPv6 address with an optional prefix length of at most 128 and a decimal that is not negative
// and fits in an int32. A trailing comment and CR/LF are accepted; "4x", "-5", "/129" and an
// overflowing number are refused.
TEST(NetshCmdParse, PrecedenceLines)
{
    struct {
        const char* line;
        bool ok;
        int32_t precedence;
        const char* prefix;
    } cases[] = {
        {"precedence ::ffff:0:0/96 10", true, 10, "::ffff:0:0/96"},
        {"precedence\t::1/128\t50   # loopback\n", true, 50, "::1/128"},
        {"precedence 2001:db8::1 7", true, 7, "2001:db8::1"},
        {"  precedence ::/0 40\r\n", true, 40, "::/0"},
        {"#precedence ::/0 40", false, 0, ""},
        {"label ::1/128 0", false, 0, ""},
        {"reload yes", false, 0, ""},
        {"", false, 0, ""},
        {"precedence ::/0", false, 0, ""},
        {"precedence bogus 10", false, 0, ""},
        {"precedence ::/129 10", false, 0, ""},
        {"precedence ::/0 -5", false, 0, ""},
        {"precedence ::/0 4x", false, 0, ""},
        {"precedence ::/0 99999999999", false, 0, ""},
    };
    for (const auto& c : cases) {
        int32_t precedence = 0;
        char prefix[64] = "";
        EXPECT_EQ(_ParsePrefixPolicyLine(c.line, &precedence, prefix, sizeof prefix), c.ok) << c.line;
        // For a refused line the outputs are not checked, so nothing is required of what the
        // parser leaves in them.
        if (!c.ok) continue;
        EXPECT_EQ(precedence, c.precedence) << c.line;
        EXPECT_STREQ(prefix, c.prefix) << c.line;
    }
}

// Each test points both variables at a fresh temp dir; gai.conf is not created here, so every test
// writes the one it needs.
class NetshCmdTable : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir_.path().empty());
        gai_ = dir_.File("gai.conf");
        run_ = dir_.File("run");
        ASSERT_EQ(mkdir(run_.c_str(), 0755), 0);
        // Overwriting in every SetUp keeps a value changed by an earlier test, such as the absent
        // runtime dir, from carrying over.
        setenv("TOVRA_GAI_CONF", gai_.c_str(), 1);
        setenv("TOVRA_RUNTIME_DIR", run_.c_str(), 1);
    }
    void TearDown() override
    {
        if (g_mountns) {
            // Detaches again and again until umount2 fails (nothing is mounted there any more), at
            // most 8 times, so no layer stacked over the gai.conf path reaches the next test.
            for (int i = 0; i < 8 && umount2(gai_.c_str(), MNT_DETACH) == 0; i++) {
            }
        }
    }
    bool Raised()
    {
        bool raised = false;
        // A failed query fails the test but still returns the flag as it was left, false unless
        // the call set it.
        EXPECT_TRUE(_NetshCmd_IsRaised(&raised)) << QelGetLastError()->message;
        return raised;
    }
    // Each entry becomes "prefix precedence", in table order, so a mismatch prints the whole
    // table.
    static std::vector<std::string> Table(const PrefixPolicyTable& t)
    {
        std::vector<std::string> out;
        for (int32_t i = 0; i < t.count; i++)
            out.push_back(std::string(t.entries[i].prefix) + " " + std::to_string(t.entries[i].precedence));
        return out;
    }

    TempDir dir_{"tovra-netsh"};
    std::string gai_, run_;
};

TEST_F(NetshCmdTable, ShowReadsTheFileOrGlibcsOwnTable)
{
    // glibc's own table, in the order the code reports it; the IPv4-mapped prefix holds 10 there.
    const std::vector<std::string> builtIn = {"::1/128 50", "::/0 40", "2002::/16 30", "::/96 20", "::ffff:0:0/96 10"};
    PrefixPolicyTable t;
    ASSERT_TRUE(NetshCmd_ShowPrefixPolicies(&t));  // no file at all
    EXPECT_TRUE(t.builtIn);
    EXPECT_EQ(Table(t), builtIn);

    WriteBytes(gai_, kDebianDefault);
    ASSERT_TRUE(NetshCmd_ShowPrefixPolicies(&t));
    EXPECT_TRUE(t.builtIn);
    EXPECT_EQ(Table(t), builtIn);

    // The label line and the unparseable precedence line are skipped; two valid precedence lines
    // are enough for the file's table to replace the built-in one.
    WriteBytes(gai_, "label ::1/128 0\nprecedence ::1/128 50\nprecedence bogus 3\nprecedence ::/0 40\n");
    ASSERT_TRUE(NetshCmd_ShowPrefixPolicies(&t));
    EXPECT_FALSE(t.builtIn);
    EXPECT_EQ(Table(t), (std::vector<std::string>{"::1/128 50", "::/0 40"}));
}

class NetshCmdMount : public NetshCmdTable {
protected:
    void SetUp() override
    {
        // The skip comes before the base SetUp, so a skipped test makes no directory and sets no
        // variable.
        if (!g_mountns) GTEST_SKIP() << "needs root and a private mount namespace";
        NetshCmdTable::SetUp();
    }
};

TEST_F(NetshCmdMount, RaiseOverGlibcsOwnTableAndRestore)
{
    WriteBytes(gai_, kDebianDefault);
    // The saved value is handed out for a note before the raise is made.
    std::vector<std::string> notes;
    // Calling Raised() inside the callback shows whether the raise is already visible at the
    // moment the saved value is handed out.
    ASSERT_TRUE(NetshCmd_SetPrefixPolicy([&](int32_t saved) {
        notes.push_back(std::to_string(saved) + (Raised() ? " raised" : " not raised yet"));
    })) << QelGetLastError()->message;
    EXPECT_EQ(notes, std::vector<std::string>{"10 not raised yet"});
    EXPECT_EQ(NetshCmd_GetSavedPrecedence(), 10);
    EXPECT_TRUE(Raised());
    // Because any listed precedence line replaces glibc's whole table, the built-in entries are
    // written out in full, with the mapped prefix at 60, above the highest value, 50.
    EXPECT_EQ(ReadBytes(gai_), std::string(kDebianDefault) +
                                   "precedence ::1/128 50\n"
                                   "precedence ::/0 40\n"
                                   "precedence 2002::/16 30\n"
                                   "precedence ::/96 20\n"
                                   "precedence ::ffff:0:0/96 60\n"
                                   "reload yes\n");
    struct stat st{};
    ASSERT_EQ(stat(gai_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);  // every program reads it

    ASSERT_TRUE(NetshCmd_RestorePrefixPolicy()) << QelGetLastError()->message;
    EXPECT_FALSE(Raised());
    EXPECT_EQ(ReadBytes(gai_), kDebianDefault);
    // After the restore the raised copy in the runtime dir is removed.
    EXPECT_FALSE(Exists(run_ + "/" + NETSH_CMD_GAI_FILE_NAME));
    // The saved value stays; a second restore finds nothing left to undo.
    EXPECT_EQ(NetshCmd_GetSavedPrecedence(), 10);
    EXPECT_TRUE(NetshCmd_RestorePrefixPolicy());
    EXPECT_EQ(ReadBytes(gai_), kDebianDefault);
}

TEST_F(NetshCmdMount, RaiseAboveTheHighestOfAListedTable)
{
    const std::string original =
        "label ::ffff:0:0/96 4\n"
        "precedence ::1/128 50\n"
        "precedence ::/0 40\n"
        "reload no\n"
        "precedence ::ffff:0:0/96 35\n"
        "precedence 2002::/16 30\n"
        "precedence fc00::/7 5\n"
        "precedence 2001::/32 3\n"
        "precedence fec0::/10 1\n"
        "scopev4 ::ffff:169.254.0.0/112 2\n";
    WriteBytes(gai_, original);
    ASSERT_TRUE(NetshCmd_SetPrefixPolicy()) << QelGetLastError()->message;
    EXPECT_EQ(NetshCmd_GetSavedPrecedence(), 35);
    // Lines other than precedence lines (label, scopev4) come first in their original order, then
    // the precedence lines in their original order with the mapped prefix's 35 replaced by 60;
    // "reload no" is dropped and "reload yes" is appended.
    EXPECT_EQ(ReadBytes(gai_),
              "label ::ffff:0:0/96 4\n"
              "scopev4 ::ffff:169.254.0.0/112 2\n"
              "precedence ::1/128 50\n"
              "precedence ::/0 40\n"
              "precedence ::ffff:0:0/96 60\n"
              "precedence 2002::/16 30\n"
              "precedence fc00::/7 5\n"
              "precedence 2001::/32 3\n"
              "precedence fec0::/10 1\n"
              "reload yes\n");
    PrefixPolicyTable t;
    ASSERT_TRUE(NetshCmd_ShowPrefixPolicies(&t));  // read through the path, as glibc does
    // Index 2 is the mapped prefix, the third precedence line; the value is read back through the
    // path.
    EXPECT_EQ(t.entries[2].precedence, 60);

    ASSERT_TRUE(NetshCmd_RestorePrefixPolicy());
    // The restore gives back the original byte for byte, including its "reload no" and the order
    // of its lines.
    EXPECT_EQ(ReadBytes(gai_), original);
}

TEST_F(NetshCmdMount, ASecondRaiseSavesTheRealValueNotTheRaisedOne)
{
    WriteBytes(gai_, kDebianDefault);
    ASSERT_TRUE(NetshCmd_SetPrefixPolicy());
    // The second raise sees 60 at the path, yet the saved value stays at the 10 found under the
    // first raise.
    ASSERT_TRUE(NetshCmd_SetPrefixPolicy()) << QelGetLastError()->message;
    EXPECT_EQ(NetshCmd_GetSavedPrecedence(), 10);
    EXPECT_NE(ReadBytes(gai_).find("precedence ::ffff:0:0/96 60\n"), std::string::npos);
    ASSERT_TRUE(NetshCmd_RestorePrefixPolicy());
    EXPECT_FALSE(Raised());  // no second layer left under the first
    EXPECT_EQ(ReadBytes(gai_), kDebianDefault);
}

TEST_F(NetshCmdMount, NothingToRaise)
{
    // The IPv4-mapped prefix is not listed: nothing changes, nothing is saved.
    const std::string original = "precedence ::1/128 50\nprecedence ::/0 40\n";
    WriteBytes(gai_, original);
    bool noted = false;
    ASSERT_TRUE(NetshCmd_SetPrefixPolicy([&](int32_t) { noted = true; }));
    EXPECT_FALSE(noted);
    // -1 means that no value was saved.
    EXPECT_EQ(NetshCmd_GetSavedPrecedence(), -1);
    EXPECT_FALSE(Raised());
    EXPECT_EQ(ReadBytes(gai_), original);
    // With nothing raised, the restore still succeeds.
    EXPECT_TRUE(NetshCmd_RestorePrefixPolicy());

    // No gai.conf to cover: the start goes on without the raise.
    unlink(gai_.c_str());
    // A missing gai.conf counts as success and is not created.
    ASSERT_TRUE(NetshCmd_SetPrefixPolicy());
    EXPECT_EQ(NetshCmd_GetSavedPrecedence(), -1);
    EXPECT_FALSE(Exists(gai_));
    EXPECT_TRUE(NetshCmd_RestorePrefixPolicy());
}

TEST_F(NetshCmdMount, AFailedRaiseSavesNothing)
{
    WriteBytes(gai_, kDebianDefault);
    // A runtime dir that cannot take the table.
    setenv("TOVRA_RUNTIME_DIR", dir_.File("absent").c_str(), 1);
    // The raise fails before anything is mounted: error code 255, nothing saved, no raise visible,
    // and the restore afterwards has nothing to undo.
    EXPECT_FALSE(NetshCmd_SetPrefixPolicy());
    EXPECT_EQ(QelGetLastError()->code, 255);
    EXPECT_EQ(NetshCmd_GetSavedPrecedence(), -1);
    EXPECT_FALSE(Raised());
    EXPECT_TRUE(NetshCmd_RestorePrefixPolicy());
    EXPECT_EQ(ReadBytes(gai_), kDebianDefault);
}

}  // namespace
