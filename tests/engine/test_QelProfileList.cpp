// The profile store: summary file, entries, imports, removal, updates and sorting.
#include "QelProfileList.h"

#include <fcntl.h>
#include <ftw.h>
#include <openssl/pem.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Buffer.h"
#include "Buffer_crypt.h"
#include "QelError_linux.h"
#include "QelEnvKey.h"
#include "QelLogger.h"
#include "QelProfileUpdateInfo.h"
#include "QelUtil.h"
#include "SystemInfo_linux.h"
#include "TestSupport.h"

namespace {

using namespace testsupport;

// ---------------------------------------------------------------- files

mode_t ModeOf(const std::string& path)
{
    // The result of lstat is not checked. For a path that does not exist, st stays zero-filled and
    // 0 comes back, which none of the expected modes here equals. lstat reports on a symbolic link
    // itself rather than on its target.
    struct stat st {};
    lstat(path.c_str(), &st);
    // The mask keeps the permission bits and the set-user-id, set-group-id and sticky bits, and
    // drops the file-type bits, so a folder made with 0700 compares equal to 0700u.
    return st.st_mode & 07777;
}

// Used to prove a file was left in place. Writing a new file and renaming it over the old name
// gives the name a different inode even when the bytes are identical, so an unchanged inode means
// no replacement happened. A missing path yields 0, as in ModeOf.
ino_t InodeOf(const std::string& path)
{
    struct stat st {};
    lstat(path.c_str(), &st);
    return st.st_ino;
}

// ---------------------------------------------------------------- summary texts

struct Row {
    // The defaults are the values Section treats as standard or absent: site HQ, one fixed
    // creation time, no previous user and a count of 0. Rows written as {box, company} therefore
    // give the shortest section.
    Row(std::string box_, std::string company_, std::string site_ = "HQ", std::string time_ = "2016/05/03 14:02:11",
        std::optional<std::string> user_ = std::nullopt, int count_ = 0)
        : box(std::move(box_)), company(std::move(company_)), site(std::move(site_)), time(std::move(time_)),
          user(std::move(user_)), count(count_)
    {
    }
    std::string box;
    std::string company;
    std::string site;
    std::string time;
    // An empty optional drops the PreviousUser line. An optional holding an empty string would
    // still write "PreviousUser=" with no value.
    std::optional<std::string> user;
    // Zero drops the CountOfAuthFailure line; any other value, negative ones included, is written
    // in decimal.
    int count;
};

// Builds one section of the summary text with CRLF line ends, company and site between single
// quotes, and KeyType fixed to None. Section(0, {"A1", "Alpha"}) gives "[Summary0]", "BoxId=A1",
// "CompanyName='Alpha'", "SiteName='HQ'", "CreateTime=2016/05/03 14:02:11" and "KeyType=None",
// each followed by CRLF. Decrypted summaries are compared byte for byte against this text, so it
// fixes the exact layout the store writes, key order included.
std::string Section(int n, const Row& r)
{
    std::string s = "[Summary" + std::to_string(n) + "]\r\nBoxId=" + r.box + "\r\nCompanyName='" + r.company +
                    "'\r\nSiteName='" + r.site + "'\r\nCreateTime=" + r.time + "\r\nKeyType=None\r\n";
    if (r.user) s += "PreviousUser=" + *r.user + "\r\n";
    if (r.count != 0) s += "CountOfAuthFailure=" + std::to_string(r.count) + "\r\n";
    return s;
}

// Numbers sections from 0 in vector order with no gaps. A gap in the numbering has to be built by
// joining Section calls by hand.
std::string SummaryText(const std::vector<Row>& rows)
{
    std::string text;
    for (size_t i = 0; i < rows.size(); ++i) text += Section(static_cast<int>(i), rows[i]);
    return text;
}

// Pairs a list with QelProfileList_Release so that every exit from the scope releases it,
// including an early return from a failed ASSERT. The braces start the list zero-filled before
// Init.
struct ListHolder {
    QelProfileList list{};
    ~ListHolder() { QelProfileList_Release(&list); }
};

// Reads the in-memory order. After a load this is the sorted order, not the order the sections had
// in the file.
std::vector<std::string> BoxIds(const QelProfileList& list)
{
    std::vector<std::string> ids;
    for (uint32_t i = 0; i < list.count; ++i) ids.emplace_back(list.entries[i].boxId);
    return ids;
}

// Box id and company of every entry, in list order.
std::vector<std::pair<std::string, std::string>> Contents(const QelProfileList& list)
{
    // Comparing these pairs for a reloaded list and a live one shows that what reached the disk
    // matches memory, names included.
    std::vector<std::pair<std::string, std::string>> out;
    for (uint32_t i = 0; i < list.count; ++i) out.emplace_back(list.entries[i].boxId, list.entries[i].companyName);
    return out;
}

// ---------------------------------------------------------------- environment

std::string g_env_dir;
// One log serves the whole run. A check for a warning first records the log's size, then searches
// only the bytes added after it.
std::string g_log_path;

// Every test runs with the built-in store key (no config file) and a log file of its own.
class StoreEnvironment : public ::testing::Environment {
public:
    // The config path names a file in the run's folder that is never created. The damaged-summary
    // case points the variable elsewhere for a moment, then sets back exactly this value. The
    // logger is opened once here and stays open for every test.
    void SetUp() override
    {
        g_env_dir = MakeTempDir("tovra-store-");
        ASSERT_FALSE(g_env_dir.empty());
        setenv("TOVRA_CONFIG", (g_env_dir + "/absent.conf").c_str(), 1);
        g_log_path = g_env_dir + "/store.log";
        ASSERT_TRUE(QelLogger_Open(QelLogger_GetInstance(), g_log_path.c_str(), 0, 0, false));
    }
    // Removing the run's folder also removes the log and any config file written into it.
    void TearDown() override { RemoveTree(g_env_dir); }
};

// Runs at static initialisation, so the environment is registered before any test starts. gtest
// takes ownership of the object; the variable exists only to give the call a place to run.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new StoreEnvironment);

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each test gets a folder of its own, so no state carries over from one test into the
        // next.
        dir_ = MakeTempDir("tovra-store-");
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override { RemoveTree(dir_); }

    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    // StoreCrypt with true produces the bytes the store keeps on disk, and ReadSummary reverses it
    // with false. Tests therefore write and compare plain summary text.
    void WriteSummary(const std::string& text) { WriteBytes(Path("summary.dat"), StoreCrypt(text, true)); }
    std::string ReadSummary() { return StoreCrypt(ReadBytes(Path("summary.dat")), false); }

    // Init and Load on the folder.
    bool Open(ListHolder* holder, QelEnvKey* key = nullptr)
    {
        // Init must run before Load. The && skips Load when Init fails, and the last error then
        // comes from Init. Callers that do not import leave the key null.
        return QelProfileList_Init(&holder->list, dir_.c_str(), key) && QelProfileList_Load(&holder->list);
    }

    // Writes files for an entry's definition and update information.
    void TouchEntryFiles(const std::string& box)
    {
        // The results of mkdir are ignored. Nothing goes wrong when Init has already made the
        // folders or when the function runs once for each of several boxes.
        mkdir(Path("rak").c_str(), 0700);
        mkdir(Path("update_info").c_str(), 0700);
        // Distinct contents such as "definition A1" let later checks tell an untouched file from
        // one the store rewrote or moved in.
        WriteBytes(Path("rak/" + box), "definition " + box);
        WriteBytes(Path("update_info/" + box), "update " + box);
    }

    std::string dir_;
};

// ---------------------------------------------------------------- initialisation and load

TEST_F(StoreTest, InitOnEmptyFolderCreatesPrivateSubfoldersAndLoadsEmpty)
{
    ListHolder h;
    // On failure, the last error's message says why the folder could not be opened.
    ASSERT_TRUE(Open(&h)) << QelGetLastError()->message;
    EXPECT_EQ(h.list.count, 0u);
    // The limit of 140 entries is set at initialisation; both the load and the full-store import
    // check against it.
    EXPECT_EQ(h.list.maximum, 140u);
    EXPECT_EQ(h.list.sortKey, QEL_SORT_COMPANY_ASC);
    EXPECT_STREQ(h.list.dir, dir_.c_str());
    EXPECT_EQ(ModeOf(Path("rak")), 0700u);
    EXPECT_EQ(ModeOf(Path("update_info")), 0700u);
    // Opening an empty folder makes the two subfolders but writes no summary; a summary appears
    // only on the first store.
    EXPECT_FALSE(Exists(Path("summary.dat")));

    // A second initialisation keeps the folders and their files.
    WriteBytes(Path("rak/keep"), "x");
    // A separate holder runs Init and Load again on the same folder while the first list is still
    // alive.
    ListHolder again;
    ASSERT_TRUE(Open(&again));
    EXPECT_TRUE(Exists(Path("rak/keep")));
}

TEST_F(StoreTest, InitFailsWhenAFolderCannotBeMade)
{
    ListHolder h;
    // The parent "no" does not exist, so the folder cannot be created and Init must fail with a
    // system error.
    std::string missing = Path("no/such");
    EXPECT_FALSE(QelProfileList_Init(&h.list, missing.c_str(), nullptr));
    EXPECT_EQ(QelGetLastError()->code, QEL_ERR_SYSTEM);
}

TEST_F(StoreTest, OnlyTheTemporarySummaryIsAdopted)
{
    // Only the temporary file exists. The load is expected to rename it to summary.dat and sort by
    // company, so A1 (Alpha) comes before B1 (Beta) even though it was written second.
    WriteBytes(Path("summary.dat.tmp"), StoreCrypt(SummaryText({{"B1", "Beta"}, {"A1", "Alpha"}}), true));
    ListHolder h;
    ASSERT_TRUE(Open(&h)) << QelGetLastError()->message;
    EXPECT_EQ(BoxIds(h.list), (std::vector<std::string>{"A1", "B1"}));
    EXPECT_TRUE(Exists(Path("summary.dat")));
    EXPECT_FALSE(Exists(Path("summary.dat.tmp")));
}

TEST_F(StoreTest, TemporarySummaryBesideTheSummaryIsIgnored)
{
    // When both files exist the summary wins and the temporary is ignored, so B1 never shows up.
    WriteSummary(SummaryText({{"A1", "Alpha"}}));
    WriteBytes(Path("summary.dat.tmp"), StoreCrypt(SummaryText({{"B1", "Beta"}}), true));
    ListHolder h;
    ASSERT_TRUE(Open(&h));
    EXPECT_EQ(BoxIds(h.list), (std::vector<std::string>{"A1"}));
}

TEST_F(StoreTest, LoadReadsSectionsUntilTheFirstIncompleteOne)
{
    // One byte longer than the 128 bytes the box id check still accepts.
    std::string long_id(129, 'x');
    // A section with every key except SiteName, numbered 2 and placed third in the text.
    std::string missing_site = "[Summary2]\r\nBoxId=C1\r\nCompanyName='Gamma'\r\nCreateTime=2016/05/03 14:02:11\r\n"
                               "KeyType=None\r\n";
    // A section whose CreateTime is not a date, so it does not parse.
    std::string bad_time = Section(2, {"C1", "Gamma", "HQ", "yesterday"});
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> ids;
    } cases[] = {
        {"third section without SiteName", SummaryText({{"B1", "Beta"}, {"A1", "Alpha"}}) + missing_site +
                                               Section(3, {"D1", "Delta"}),
         {"A1", "B1"}},
        {"unparsable CreateTime", SummaryText({{"A1", "Alpha"}, {"B1", "Beta"}}) + bad_time, {"A1", "B1"}},
        {"gap in the numbering", Section(0, {"A1", "Alpha"}) + Section(2, {"C1", "Gamma"}), {"A1"}},
        {"box id with a separator", SummaryText({{"A1", "Alpha"}, {"../x", "Beta"}, {"C1", "Gamma"}}), {"A1"}},
        {"box id ..", SummaryText({{"A1", "Alpha"}, {"..", "Beta"}}), {"A1"}},
        {"box id with a control character", SummaryText({{"A1", "Alpha"}, {"B\x01", "Beta"}}), {"A1"}},
        {"box id of 129 bytes", SummaryText({{"A1", "Alpha"}, {long_id, "Beta"}}), {"A1"}},
        {"empty box id", SummaryText({{"", "Alpha"}}), {}},
        {"sections in another case and order", "[summary0]\r\nkeytype=None\r\nboxid=A1\r\nsitename=HQ\r\n"
                                               "createtime=2016-05-03\r\ncompanyname=Alpha\r\n",
         {"A1"}},
    };
    // The loop reuses one folder: WriteSummary overwrites summary.dat each round, and the holder
    // is released at the end of each iteration. In every case the sections before the first bad
    // one are kept and all sections after it are dropped, even valid ones such as D1 and C1. The
    // last case shows that keys match in any case and any order, values need no quotes, and a
    // dashed date parses.
    for (const Case& c : cases) {
        WriteSummary(c.text);
        ListHolder h;
        ASSERT_TRUE(Open(&h)) << c.name << ": " << QelGetLastError()->message;
        EXPECT_EQ(BoxIds(h.list), c.ids) << c.name;
        // A file that decrypts but has a bad section is read as far as it goes and is not set
        // aside as damaged.
        EXPECT_FALSE(Exists(Path("summary.dat.damaged"))) << c.name;
    }
}

TEST_F(StoreTest, InvalidBoxIdInTheSummaryIsLogged)
{
    // The id mixes a control byte, a slash and dots, so it is refused and only A1 loads.
    WriteSummary(SummaryText({{"A1", "Alpha"}, {"B\x1f/..", "Beta"}}));
    ListHolder h;
    ASSERT_TRUE(Open(&h));
    EXPECT_EQ(h.list.count, 1u);
    std::string log = ReadBytes(g_log_path);
    EXPECT_NE(log.find("[warn]"), std::string::npos);
    // The log shows a control byte as a backslash, an x and two uppercase hex digits. The doubled
    // backslash in the literal stands for one backslash in the log.
    EXPECT_NE(log.find("invalid box_id :B\\x1F/.."), std::string::npos) << log;
}

// 150 sections are written, but only the first 140 (BOX000 to BOX139) may load, so BOX140 must not
// be found. The capacity checks mean the array grows in steps of 16, which gives at least 144
// slots for 140 entries.
TEST_F(StoreTest, LoadKeepsAtMost140Entries)
{
    std::vector<Row> rows;
    for (int i = 0; i < 150; ++i) {
        char box[16];
        // "BOX%03d" with i below 150 writes six characters plus the terminator, well within the
        // 16-byte buffer.
        std::snprintf(box, sizeof box, "BOX%03d", i);
        rows.push_back({box, "Company"});
    }
    WriteSummary(SummaryText(rows));
    ListHolder h;
    ASSERT_TRUE(Open(&h));
    ASSERT_EQ(h.list.count, 140u);
    EXPECT_GE(h.list.capacity, 140u);
    EXPECT_EQ(h.list.capacity % 16, 0u);
    EXPECT_EQ(QelProfileList_GetIndexWithBodId(&h.list, "BOX140"), -1);
    EXPECT_GE(QelProfileList_GetIndexWithBodId(&h.list, "BOX139"), 0);
}

TEST_F(StoreTest, LoadReadsEveryField)
{
    // Three sections exercise value parsing. For A1, quotes inside a quoted value stay, as do
    // spaces inside quotes, and the user and count are read. For B1, only the outer pair of quotes
    // goes, double quotes are stripped too, a dashed time with an offset parses, and "7abc" reads
    // as 7. For C1, values are unquoted, the date has no time, and the count "many" reads as 0.
    std::string text = Section(0, {"A1", "O'Brien's", " Site ", "2016/05/03 14:02:11", "alice", 3}) +
                       "[Summary1]\r\nBoxId=B1\r\nCompanyName=''Quoted''\r\nSiteName=\"x\"\r\n"
                       "CreateTime=2017-01-02 03:04:05 +0900\r\nKeyType=None\r\nCountOfAuthFailure=7abc\r\n" +
                       "[Summary2]\r\nBoxId=C1\r\nCompanyName=Plain\r\nSiteName=S\r\nCreateTime=2018/01/01\r\n"
                       "KeyType=None\r\nCountOfAuthFailure=many\r\n";
    WriteSummary(text);
    ListHolder h;
    ASSERT_TRUE(Open(&h));
    ASSERT_EQ(h.list.count, 3u);
    // Looked up by id, since the three entries load sorted by company rather than in file order.
    const QelProfileSummary& a = h.list.entries[QelProfileList_GetIndexWithBodId(&h.list, "A1")];
    EXPECT_STREQ(a.companyName, "O'Brien's");
    EXPECT_STREQ(a.siteName, " Site ");
    EXPECT_STREQ(a.keyType, "None");
    EXPECT_STREQ(a.previousUser, "alice");
    EXPECT_EQ(a.countOfAuthFailure, 3);
    // struct tm counts years from 1900 and months from 0, so 116 is 2016 and 4 is May.
    EXPECT_EQ(a.createTime.tm_year, 116);
    EXPECT_EQ(a.createTime.tm_mon, 4);
    EXPECT_EQ(a.createTime.tm_mday, 3);
    EXPECT_EQ(a.createTime.tm_hour, 14);
    EXPECT_EQ(a.createTime.tm_min, 2);
    EXPECT_EQ(a.createTime.tm_sec, 11);
    // Both paths are built from the data folder, the subfolder name and the box id, whether or not
    // the files exist.
    EXPECT_EQ(std::string(a.rakPath), dir_ + "/rak/A1");
    EXPECT_EQ(std::string(a.updateInfoPath), dir_ + "/update_info/A1");
    const QelProfileSummary& b = h.list.entries[QelProfileList_GetIndexWithBodId(&h.list, "B1")];
    EXPECT_STREQ(b.companyName, "'Quoted'");  // one pair of quotes goes
    EXPECT_STREQ(b.siteName, "x");
    // A section without PreviousUser leaves a null pointer, not an empty string.
    EXPECT_EQ(b.previousUser, nullptr);
    EXPECT_EQ(b.countOfAuthFailure, 7);
    // The hour stays 3 from "03:04:05 +0900"; the offset is not applied to the broken-down time.
    EXPECT_EQ(b.createTime.tm_hour, 3);
    const QelProfileSummary& c = h.list.entries[QelProfileList_GetIndexWithBodId(&h.list, "C1")];
    EXPECT_EQ(c.countOfAuthFailure, 0);
}

// ---------------------------------------------------------------- damaged summaries

TEST_F(StoreTest, DamagedSummaryLoadsEmptyAndIsKeptAside)
{
    // These entries would load if the file were readable, so an empty result can only come from
    // the file being judged damaged.
    const std::string entries = SummaryText({{"A1", "Alpha"}, {"B1", "Beta"}});
    // The encrypted bytes are made while TOVRA_CONFIG names a config with another StoreKey. The
    // variable is then set back to the absent file, so every load below uses the built-in key and
    // cannot decrypt them.
    const std::string other_key_conf = g_env_dir + "/other.conf";
    WriteBytes(other_key_conf, "[tovra-access]\nStoreKey=abcdefghijklmnopqrstuvwxyz012345\n");
    setenv("TOVRA_CONFIG", other_key_conf.c_str(), 1);
    const std::string under_other_key = StoreCrypt(entries, true);
    setenv("TOVRA_CONFIG", (g_env_dir + "/absent.conf").c_str(), 1);
    // The same entries under the built-in key; two of the cases below cut this to shorter lengths.
    const std::string good = StoreCrypt(entries, true);

    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"written under another store key", under_other_key},
        {"cut inside a cipher block", good.substr(0, good.size() - 5)},
        {"last block lost", good.substr(0, good.size() - 16)},
        {"empty file", ""},
        {"plain text", entries},
        {"no entry 0", StoreCrypt(Section(1, {"A1", "Alpha"}), true)},
    };
    // Each case sets out one kind of unreadable summary: a wrong key, a file ending mid-block, a
    // file without its last 16 bytes, an empty file, unencrypted text, and sections starting at 1.
    // An empty file counts as damage here, while an empty decrypted text does not.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a new, empty folder, so a damaged copy from the previous case
        // cannot be mistaken for this one's.
        RemoveTree(dir_);
        ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
        WriteBytes(Path("summary.dat"), c.bytes);
        ASSERT_EQ(mkdir(Path("rak").c_str(), 0700), 0);
        ASSERT_EQ(mkdir(Path("update_info").c_str(), 0700), 0);
        TouchEntryFiles("A1");
        // The log's size before the load, so only the warnings this load adds are searched.
        const size_t log_size = ReadBytes(g_log_path).size();

        ListHolder loaded;
        // A damaged summary does not make the load fail; it yields an empty list.
        ASSERT_TRUE(Open(&loaded)) << QelGetLastError()->message;
        EXPECT_EQ(loaded.list.count, 0u);
        // The copy set aside holds the original bytes unchanged, with mode 0600.
        EXPECT_EQ(ReadBytes(Path("summary.dat.damaged")), c.bytes);
        EXPECT_EQ(ModeOf(Path("summary.dat.damaged")), 0600u);
        EXPECT_NE(ReadBytes(g_log_path).substr(log_size).find("[warn]"), std::string::npos);
        // The files of an entry the damaged summary would have listed stay on disk, although the
        // list is empty.
        EXPECT_TRUE(Exists(Path("rak/A1")));
        EXPECT_TRUE(Exists(Path("update_info/A1")));

        // The next store replaces the summary, never the copy.
        QelProfileSummary extra{};
        // Only year and day are set: tm_year 120 is 2020, tm_mon 0 is January, and every other
        // field stays zero.
        struct tm t {};
        t.tm_year = 120;
        t.tm_mday = 1;
        ASSERT_TRUE(_QelProfileSummary_Init(&extra, Path("rak/N1").c_str(), Path("update_info/N1").c_str(), "N1",
                                            "New", "HQ", "None", &t, 0));
        // Storing with an extra summary and index -1 writes every listed entry plus the extra one;
        // with an empty list that is N1 alone.
        EXPECT_TRUE(_QelProfileList_Store(&loaded.list, &extra, -1));
        _QelProfileSummary_Free(&extra);
        // The store writes summary.dat again but leaves the damaged copy as it found it.
        EXPECT_EQ(ReadBytes(Path("summary.dat.damaged")), c.bytes);
        ListHolder after;
        ASSERT_TRUE(Open(&after));
        EXPECT_EQ(BoxIds(after.list), (std::vector<std::string>{"N1"}));
    }
}

TEST_F(StoreTest, UnreadableSummaryFailsTheLoad)
{
    // A folder named summary.dat opens but cannot be read. The load fails with a system error
    // naming fread and the path, instead of setting the file aside as damaged.
    ASSERT_EQ(mkdir(Path("summary.dat").c_str(), 0700), 0);
    ListHolder h;
    EXPECT_FALSE(Open(&h));
    EXPECT_EQ(QelGetLastError()->code, QEL_ERR_SYSTEM);
    EXPECT_NE(std::string(QelGetLastError()->message).find("fread failed :" + Path("summary.dat")), std::string::npos)
        << QelGetLastError()->message;
}

// ---------------------------------------------------------------- store

TEST_F(StoreTest, StoreWritesTheSummaryFormatWithContiguousNumbers)
{
    // Row c carries a count of -1, which Section writes because only 0 is left out.
    const Row a{"A1", "Alpha", "HQ", "2016/05/03 14:02:11", "alice", 2};
    const Row b{"B1", "Beta", "Branch", "2017/01/02 03:04:05"};
    const Row c{"C1", "Gamma", "Lab", "2015/12/31 23:59:59", std::nullopt, -1};
    // Written in c, a, b order; the load sorts them by company into a, b, c.
    WriteSummary(SummaryText({c, a, b}));
    ListHolder h;
    ASSERT_TRUE(Open(&h));

    // A store with no extra and index -1 writes the list as it stands in memory. Sections follow
    // the sorted order and are numbered again from 0.
    ASSERT_TRUE(_QelProfileList_Store(&h.list, nullptr, -1));
    EXPECT_EQ(ReadSummary(), SummaryText({a, b, c}));
    // The written summary has mode 0600, and no temporary is left beside it.
    EXPECT_EQ(ModeOf(Path("summary.dat")), 0600u);
    EXPECT_FALSE(Exists(Path("summary.dat.tmp")));

    QelProfileSummary extra{};
    struct tm t {};
    // 2020/02/29 is a leap day, so the parse has to accept it.
    ASSERT_TRUE(str_to_tm("2020/02/29 10:00:00", &t));
    ASSERT_TRUE(_QelProfileSummary_Init(&extra, Path("rak/D1").c_str(), Path("update_info/D1").c_str(), "D1",
                                        "Delta", "Far", "None", &t, 0));
    // Index 1 is B1. The written file leaves that entry out and puts the extra one last, giving a,
    // c, D1, while the list in memory keeps A1, B1 and C1.
    ASSERT_TRUE(_QelProfileList_Store(&h.list, &extra, 1));
    EXPECT_EQ(ReadSummary(), SummaryText({a, c, {"D1", "Delta", "Far", "2020/02/29 10:00:00"}}));
    _QelProfileSummary_Free(&extra);
    EXPECT_EQ(BoxIds(h.list), (std::vector<std::string>{"A1", "B1", "C1"}));  // memory unchanged
}

// A removal that cannot write its files must leave disk and memory exactly as they were.
TEST_F(StoreTest, FailedStoreLeavesSummaryAndListAsTheyWere)
{
    WriteSummary(SummaryText({{"A1", "Alpha"}, {"B1", "Beta"}}));
    const std::string before = ReadBytes(Path("summary.dat"));
    ListHolder h;
    ASSERT_TRUE(Open(&h));
    TouchEntryFiles("A1");
    // The temporary summary, or the journal of the removal, cannot be written.
    for (const char* obstacle : {"summary.dat.tmp", "store.journal.tmp"}) {
        SCOPED_TRACE(obstacle);
        // A folder with the file's name makes fopen fail on it. The first round blocks the
        // temporary summary, the second the journal's temporary file.
        ASSERT_EQ(mkdir(Path(obstacle).c_str(), 0700), 0);
        EXPECT_FALSE(QelProfileList_Remove(&h.list, 0));
        EXPECT_EQ(QelGetLastError()->code, QEL_ERR_SYSTEM);
        // The message names fopen and the blocked path, so each round proves its own obstacle is
        // what stopped the removal.
        EXPECT_NE(std::string(QelGetLastError()->message).find("fopen failed :" + Path(obstacle)), std::string::npos)
            << QelGetLastError()->message;
        EXPECT_EQ(ReadBytes(Path("summary.dat")), before);
        EXPECT_EQ(BoxIds(h.list), (std::vector<std::string>{"A1", "B1"}));
        EXPECT_TRUE(Exists(Path("rak/A1")));
        EXPECT_TRUE(Exists(Path("update_info/A1")));
        // No journal is left behind for a later load to act on.
        EXPECT_FALSE(Exists(Path("store.journal")));
        // Removed so the next round meets only its own obstacle.
        ASSERT_EQ(rmdir(Path(obstacle).c_str()), 0);
    }
}

// ---------------------------------------------------------------- removal

TEST_F(StoreTest, RemoveDeletesOneEntryAndItsFiles)
{
    WriteSummary(SummaryText({{"A1", "Alpha"}, {"B1", "Beta"}, {"C1", "Gamma"}}));
    for (const char* box : {"A1", "B1", "C1"}) TouchEntryFiles(box);
    ListHolder h;
    ASSERT_TRUE(Open(&h));

    // 3 equals the count, one past the last entry; -1 and 100 are out of range too. Each refusal
    // sets a system error whose message ends with the index as given.
    for (int index : {3, -1, 100}) {
        EXPECT_FALSE(QelProfileList_Remove(&h.list, index));
        EXPECT_EQ(QelGetLastError()->code, QEL_ERR_SYSTEM);
        EXPECT_STREQ(QelGetLastError()->message, ("index is out of range :" + std::to_string(index)).c_str());
    }
    // Removing index 1 drops B1 from memory and rewrites the summary with A1 and C1 numbered 0 and
    // 1. It also deletes B1's definition and update information and leaves the other boxes' files.
    ASSERT_TRUE(QelProfileList_Remove(&h.list, 1));
    EXPECT_EQ(BoxIds(h.list), (std::vector<std::string>{"A1", "C1"}));
    EXPECT_EQ(ReadSummary(), SummaryText({{"A1", "Alpha"}, {"C1", "Gamma"}}));
    EXPECT_FALSE(Exists(Path("rak/B1")));
    EXPECT_FALSE(Exists(Path("update_info/B1")));
    EXPECT_TRUE(Exists(Path("rak/A1")));
    EXPECT_TRUE(Exists(Path("update_info/C1")));
}

TEST_F(StoreTest, RemovingTheOnlyEntryLeavesAnEmptySummary)
{
    WriteSummary(SummaryText({{"A1", "Alpha"}}));
    ListHolder h;
    ASSERT_TRUE(Open(&h));
    // Removing the last entry still writes a summary, which decrypts to empty text.
    ASSERT_TRUE(QelProfileList_Remove(&h.list, 0));
    EXPECT_EQ(h.list.count, 0u);
    ASSERT_TRUE(Exists(Path("summary.dat")));
    EXPECT_EQ(ReadSummary(), "");

    ListHolder again;
    // Loading an empty but readable summary gives zero entries and does not set the file aside.
    ASSERT_TRUE(Open(&again));
    EXPECT_EQ(again.list.count, 0u);
    EXPECT_FALSE(Exists(Path("summary.dat.damaged")));  // an empty list is no damage
}

// RemoveAll is expected to delete the summary, any stale temporary, and both files of each listed
// box where they exist; B1 has only a definition. Files of a box that no summary lists are left
// alone.
TEST_F(StoreTest, RemoveAllDeletesTheSummaryAndEveryListedFile)
{
    WriteSummary(SummaryText({{"A1", "Alpha"}, {"B1", "Beta"}}));
    WriteBytes(Path("summary.dat.tmp"), "stale");
    TouchEntryFiles("A1");
    WriteBytes(Path("rak/B1"), "only the definition");
    TouchEntryFiles("UNLISTED");
    ListHolder h;
    ASSERT_TRUE(Open(&h));
    // An unfinished change goes with the rest.
    WriteBytes(Path("store.journal"), "[Journal]\r\nOperation=import\r\nBoxId=N1\r\n");
    // Written after Open so the load cannot finish the change. RemoveAll alone must clear the
    // journal and the waiting definition.
    WriteBytes(Path("rak.new"), "new N1");

    ASSERT_TRUE(QelProfileList_RemoveAll(&h.list));
    EXPECT_EQ(h.list.count, 0u);
    for (const char* gone :
         {"summary.dat", "summary.dat.tmp", "rak/A1", "update_info/A1", "rak/B1", "store.journal", "rak.new"}) {
        EXPECT_FALSE(Exists(Path(gone))) << gone;
    }
    EXPECT_TRUE(Exists(Path("rak/UNLISTED")));
    EXPECT_TRUE(Exists(Path("update_info/UNLISTED")));
    ListHolder again;
    ASSERT_TRUE(Open(&again));
    EXPECT_EQ(again.list.count, 0u);
}

// ---------------------------------------------------------------- an unfinished change found by the load

TEST_F(StoreTest, LoadFinishesAJournalledChangeAndDropsAnUnjournalledOne)
{
    const std::string a1_b1 = SummaryText({{"A1", "Alpha"}, {"B1", "Beta"}});
    const std::string a1_b1_n1 = SummaryText({{"A1", "Alpha"}, {"B1", "Beta"}, {"N1", "New"}});
    const std::string journal_n1 = "[Journal]\r\nOperation=import\r\nBoxId=N1\r\n";
    // Each case writes the files a change stopped part way would leave, then loads. With a journal
    // only in its temporary file, or no journal at all, the change is dropped and its new files
    // deleted. With a journal in place the change is finished: the new file is moved in, stale
    // update information removed and the temporary summary adopted, or for a removal the box's
    // files are deleted. An unknown operation, or a box id that is a path, makes the journal
    // damaged, so it is logged and dropped.
    struct Case {
        const char* name;
        bool summary;  // "summary.dat" lists A1 and B1
        // Name and bytes of each extra file written into the folder before the load.
        std::vector<std::pair<std::string, std::string>> files;
        // Box ids expected after the load, in sorted order.
        std::vector<std::string> ids;
        // Files that must hold exactly these bytes after the load.
        std::vector<std::pair<std::string, std::string>> kept;
        // Whether the load must log that the journal is damaged.
        bool warned;
    } cases[] = {
        {"stopped while writing the journal", true,
         {{"store.journal.tmp", journal_n1}, {"rak.new", "new N1"}, {"summary.dat.tmp", StoreCrypt(a1_b1_n1, true)}},
         {"A1", "B1"}, {}, false},
        {"first import stopped before its journal", false,
         {{"rak.new", "new N1"}, {"summary.dat.tmp", StoreCrypt(SummaryText({{"N1", "New"}}), true)}}, {}, {}, false},
        {"update stopped before its journal", true,
         {{"update_info.new", "new A1"}, {"summary.dat.tmp", "half"}}, {"A1", "B1"}, {{"update_info/A1", "update A1"}},
         false},
        {"import journalled", true,
         {{"store.journal", journal_n1}, {"rak.new", "new N1"}, {"summary.dat.tmp", StoreCrypt(a1_b1_n1, true)},
          {"update_info/N1", "stale"}, {"update_info/N1.tmp", "stale"}},
         {"A1", "B1", "N1"}, {{"rak/N1", "new N1"}}, false},
        {"import journalled, definition already moved", true,
         {{"store.journal", journal_n1}, {"rak/N1", "new N1"}, {"summary.dat.tmp", StoreCrypt(a1_b1_n1, true)},
          {"update_info/N1", "stale"}},
         {"A1", "B1", "N1"}, {{"rak/N1", "new N1"}}, false},
        {"update journalled", true,
         {{"store.journal", "[Journal]\r\nOperation=update\r\nBoxId=A1\r\n"}, {"update_info.new", "new A1"},
          {"summary.dat.tmp", StoreCrypt(SummaryText({{"A1", "Alpha"}, {"B1", "Bravo"}}), true)}},
         {"A1", "B1"}, {{"update_info/A1", "new A1"}, {"rak/A1", "definition A1"}}, false},
        {"removal journalled, summary already renamed", true,
         {{"store.journal", "[Journal]\r\nOperation=remove\r\nBoxId=B1\r\n"},
          {"summary.dat", StoreCrypt(SummaryText({{"A1", "Alpha"}}), true)}},
         {"A1"}, {{"rak/A1", "definition A1"}}, false},
        {"damaged journal", true,
         {{"store.journal", "[Journal]\r\nOperation=rename\r\nBoxId=A1\r\n"}, {"rak.new", "new N1"},
          {"summary.dat.tmp", StoreCrypt(a1_b1_n1, true)}},
         {"A1", "B1"}, {{"rak/A1", "definition A1"}}, true},
        {"journal naming a path", true,
         {{"store.journal", "[Journal]\r\nOperation=remove\r\nBoxId=../summary.dat\r\n"}}, {"A1", "B1"},
         {{"rak/A1", "definition A1"}}, true},
    };
    // Each case starts from an empty folder, so files from one case cannot reach the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RemoveTree(dir_);
        ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
        // Without this summary the folder holds no list at all, like a store that has never
        // written one.
        if (c.summary) WriteSummary(a1_b1);
        // A1 and B1 get files in every case, so the loop below can check which files were kept and
        // which deleted.
        TouchEntryFiles("A1");
        TouchEntryFiles("B1");
        for (const auto& [name, bytes] : c.files) WriteBytes(Path(name), bytes);
        const size_t log_size = ReadBytes(g_log_path).size();

        ListHolder h;
        ASSERT_TRUE(Open(&h)) << QelGetLastError()->message;
        std::vector<std::string> ids = BoxIds(h.list);
        // Sorted because the checks care only which boxes are listed, not the order the load left
        // them in.
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, c.ids);
        for (const auto& [name, bytes] : c.kept) EXPECT_EQ(ReadBytes(Path(name)), bytes) << name;
        // After any load, none of the change's working files is left, nor any damaged copy of the
        // summary.
        for (const char* gone : {"store.journal", "store.journal.tmp", "rak.new", "update_info.new", "summary.dat.tmp",
                                 "update_info/N1", "update_info/N1.tmp", "summary.dat.damaged"}) {
            EXPECT_FALSE(Exists(Path(gone))) << gone;
        }
        // A listed box keeps its files, a removed one loses them; unlisted files stay untouched.
        for (const char* box : {"A1", "B1"}) {
            // With no summary, A1 and B1 are listed nowhere, so their files must survive
            // untouched. Otherwise a box keeps its files only while it is still listed.
            const bool listed = !c.summary || std::find(ids.begin(), ids.end(), box) != ids.end();
            EXPECT_EQ(Exists(Path(std::string("rak/") + box)), listed) << box;
            EXPECT_EQ(Exists(Path(std::string("update_info/") + box)), listed) << box;
        }
        // Only the part of the log written during this load is searched.
        EXPECT_EQ(ReadBytes(g_log_path).substr(log_size).find("store.journal is damaged") != std::string::npos,
                  c.warned);
    }
}

// ---------------------------------------------------------------- updates

struct UpdateInfoHolder {
    // Filled field by field after Init. A null argument leaves its field null, which Update treats
    // as no new value. Both address and port slots are set so the written update information has
    // content to load back.
    QelProfileUpdateInfo info;
    UpdateInfoHolder(const char* box, const char* company, const char* site, const char* user)
    {
        QelProfileUpdateInfo_Init(&info);
        info.boxId = box ? strdup(box) : nullptr;
        info.companyName = company ? strdup(company) : nullptr;
        info.siteName = site ? strdup(site) : nullptr;
        info.previousUser = user ? strdup(user) : nullptr;
        info.address[0] = strdup("198.18.0.1");
        info.address[1] = strdup("198.18.0.2");
        info.port[0] = info.port[1] = 8443;
        info.udpPort[0] = info.udpPort[1] = 8444;
    }
    // Frees the strings through QelProfileUpdateInfo_Free, so each field must hold memory from
    // strdup or be null.
    ~UpdateInfoHolder() { QelProfileUpdateInfo_Free(&info); }
};

TEST_F(StoreTest, UpdateWithANewCompanyNameResortsAndRewrites)
{
    // C1 sorts after B1 by company and starts with a count of 4.
    WriteSummary(SummaryText({{"B1", "Beta"}, {"C1", "Gamma", "HQ", "2016/05/03 14:02:11", std::nullopt, 4}}));
    ListHolder h;
    ASSERT_TRUE(Open(&h));
    UpdateInfoHolder u("C1", "Aardvark", "HQ", "bob");
    // The new company Aardvark moves C1 ahead of Beta, so the list is sorted again after the
    // change.
    ASSERT_TRUE(QelProfileList_Update(&h.list, &u.info)) << QelGetLastError()->message;

    EXPECT_EQ(BoxIds(h.list), (std::vector<std::string>{"C1", "B1"}));
    EXPECT_STREQ(h.list.entries[0].previousUser, "bob");
    // The update resets the count of 4 to 0, so the rewritten section has no CountOfAuthFailure
    // line.
    EXPECT_EQ(h.list.entries[0].countOfAuthFailure, 0);
    EXPECT_EQ(ReadSummary(), SummaryText({{"C1", "Aardvark", "HQ", "2016/05/03 14:02:11", "bob"}, {"B1", "Beta"}}));
    QelProfileUpdateInfo back;
    QelProfileUpdateInfo_Init(&back);
    // Loading the written update information back shows it holds the second address that was
    // given.
    ASSERT_TRUE(QelProfileUpdateInfo_Load(&back, Path("update_info/C1").c_str()));
    EXPECT_STREQ(back.address[1], "198.18.0.2");
    QelProfileUpdateInfo_Free(&back);
}

TEST_F(StoreTest, UpdateThatChangesNothingWritesOnlyTheUpdateInformation)
{
    WriteSummary(SummaryText({{"A1", "Alpha", "HQ", "2016/05/03 14:02:11", "alice"}}));
    const std::string before = ReadBytes(Path("summary.dat"));
    // Kept to show below that summary.dat was neither rewritten nor replaced.
    const ino_t inode = InodeOf(Path("summary.dat"));
    ListHolder h;
    ASSERT_TRUE(Open(&h));

    // Null names leave their fields alone; the same user is no change.
    UpdateInfoHolder same("A1", "Alpha", "HQ", "alice");
    UpdateInfoHolder nulls("A1", nullptr, nullptr, nullptr);
    // The update information is deleted before each round, so finding it afterwards, with mode
    // 0600, proves the update wrote it. The summary keeps its inode and bytes because neither
    // holder changes company, site or user.
    for (UpdateInfoHolder* u : {&same, &nulls}) {
        unlink(Path("update_info/A1").c_str());
        ASSERT_TRUE(QelProfileList_Update(&h.list, &u->info));
        EXPECT_TRUE(Exists(Path("update_info/A1")));
        EXPECT_EQ(ModeOf(Path("update_info/A1")), 0600u);
        EXPECT_EQ(InodeOf(Path("summary.dat")), inode);
        EXPECT_EQ(ReadBytes(Path("summary.dat")), before);
    }
}

TEST_F(StoreTest, UpdateForAnUnknownBoxFailsAndWritesNothing)
{
    WriteSummary(SummaryText({{"A1", "Alpha"}}));
    const std::string before = ReadBytes(Path("summary.dat"));
    ListHolder h;
    ASSERT_TRUE(Open(&h));
    UpdateInfoHolder u("Z9", "Zulu", "HQ", "zed");
    // An id that is not listed fails before any file is written: no update information, no
    // temporary, and an unchanged summary.
    EXPECT_FALSE(QelProfileList_Update(&h.list, &u.info));
    EXPECT_EQ(QelGetLastError()->code, QEL_ERR_SYSTEM);
    // The message ends with the id that was given.
    EXPECT_STREQ(QelGetLastError()->message, "box_id is not found :Z9");
    EXPECT_FALSE(Exists(Path("update_info/Z9")));
    EXPECT_FALSE(Exists(Path("update_info/Z9.tmp")));
    EXPECT_EQ(ReadBytes(Path("summary.dat")), before);
}

TEST_F(StoreTest, UpdateWhoseSummaryCannotBeWrittenLeavesTheEntryAndItsUpdateInformation)
{
    // C1 starts with a user and a count of 2, so a partial update would show up as a lost count or
    // a changed name.
    WriteSummary(SummaryText({{"B1", "Beta"}, {"C1", "Gamma", "HQ", "2016/05/03 14:02:11", "carol", 2}}));
    TouchEntryFiles("C1");
    ListHolder h;
    ASSERT_TRUE(Open(&h));
    for (const char* obstacle : {"summary.dat.tmp", "store.journal.tmp"}) {
        SCOPED_TRACE(obstacle);
        ASSERT_EQ(mkdir(Path(obstacle).c_str(), 0700), 0);
        // Every field differs from the stored one, so the summary must be rewritten, and that
        // write is the one the obstacle blocks.
        UpdateInfoHolder u("C1", "Aardvark", "Annex", "bob");
        EXPECT_FALSE(QelProfileList_Update(&h.list, &u.info));
        ASSERT_EQ(BoxIds(h.list), (std::vector<std::string>{"B1", "C1"}));
        // The list in memory keeps its old order and every old value of C1.
        const QelProfileSummary& c = h.list.entries[1];
        EXPECT_STREQ(c.companyName, "Gamma");
        EXPECT_STREQ(c.siteName, "HQ");
        EXPECT_STREQ(c.previousUser, "carol");
        EXPECT_EQ(c.countOfAuthFailure, 2);
        // The new brokers come with the new entry or not at all.
        EXPECT_EQ(ReadBytes(Path("update_info/C1")), "update C1");
        // The working copy of the update information is not left behind either.
        EXPECT_FALSE(Exists(Path("update_info.new")));
        // Removed so the next round meets only its own obstacle.
        ASSERT_EQ(rmdir(Path(obstacle).c_str()), 0);
    }
}

// UpdateEntry reports whether it changed anything; a null argument leaves its field out of the
// comparison.
TEST_F(StoreTest, UpdateEntryReportsEachKindOfChange)
{
    struct Case {
        const char* name;
        const char* company;
        const char* site;
        const char* user;
        bool changed;
    } cases[] = {
        {"nothing", nullptr, nullptr, nullptr, false},
        {"same values", "Alpha", "HQ", "alice", false},
        {"company", "Alpha2", nullptr, nullptr, true},
        {"site", nullptr, "HQ2", nullptr, true},
        {"user", nullptr, nullptr, "bob", true},
    };
    // Each case starts from a fresh load of A1 with company Alpha, site HQ, a user and a count of
    // 0. Since that count is already 0, only a field that takes a different value reports a
    // change.
    for (const Case& c : cases) {
        WriteSummary(SummaryText({{"A1", "Alpha", "HQ", "2016/05/03 14:02:11", "alice"}}));
        ListHolder h;
        ASSERT_TRUE(Open(&h));
        EXPECT_EQ(_QelProfileList_UpdateEntry(&h.list, 0, c.company, c.site, c.user), c.changed) << c.name;
    }
    // An entry without a user takes one; a count is reset.
    WriteSummary(SummaryText({{"A1", "Alpha"}, {"B1", "Beta", "HQ", "2016/05/03 14:02:11", "x", 5}}));
    ListHolder h;
    ASSERT_TRUE(Open(&h));
    // For an entry that had no user, gaining one counts as a change.
    EXPECT_TRUE(_QelProfileList_UpdateEntry(&h.list, 0, nullptr, nullptr, "new"));
    EXPECT_STREQ(h.list.entries[0].previousUser, "new");
    // With every argument null the result is still true, because the count of 5 is reset to 0.
    EXPECT_TRUE(_QelProfileList_UpdateEntry(&h.list, 1, nullptr, nullptr, nullptr));
    EXPECT_EQ(h.list.entries[1].countOfAuthFailure, 0);
}

// ---------------------------------------------------------------- sorting and look-up

TEST_F(StoreTest, SortOrdersByEachKeyAndRefusesOthers)
{
    // The two Alpha entries differ in site and creation time. Lowercase "zulu" and a name starting
    // with a byte above 0x7F test how company names compare.
    WriteSummary(SummaryText({
        {"A1", "Alpha", "Zeta", "2016/05/03 14:02:11"},
        {"A2", "Alpha", "Able", "2014/01/01 00:00:00"},
        {"U1", "\xc3\xa9tude", "HQ", "2018/07/01 12:00:00"},  // a byte above 0x7F sorts after ASCII
        {"Z1", "zulu", "HQ", "2016/05/03 14:02:12"},
        {"B1", "Beta", "HQ", "2015/06/30 08:00:00"},
    }));
    ListHolder h;
    ASSERT_TRUE(Open(&h));
    // This is the load's company-ascending order. Comparing bytes puts "Beta" before "zulu" and
    // the high byte last, and A2 comes first of the two Alpha entries.
    EXPECT_EQ(BoxIds(h.list), (std::vector<std::string>{"A2", "A1", "B1", "Z1", "U1"}));

    struct Case {
        int key;
        std::vector<std::string> ids;
    } cases[] = {
        {1, {"U1", "Z1", "B1", "A1", "A2"}},
        {2, {"A2", "B1", "A1", "Z1", "U1"}},
        {3, {"U1", "Z1", "A1", "B1", "A2"}},
        {0, {"A2", "A1", "B1", "Z1", "U1"}},
    };
    // Key 1 reverses the company order, including A1 before A2. Key 2 orders by creation time,
    // oldest first, and key 3 newest first. Key 0 gives the company-ascending order again.
    for (const Case& c : cases) {
        ASSERT_TRUE(QelProfileList_Sort(&h.list, c.key));
        EXPECT_EQ(BoxIds(h.list), c.ids) << c.key;
    }
    // Sorted by time first, so a refused key can be shown to leave this order alone.
    ASSERT_TRUE(QelProfileList_Sort(&h.list, 2));
    for (int key : {4, -1}) {
        // Keys 4 and -1 are refused with a system error whose message ends with the key, and the
        // list keeps the order Sort(2) gave it.
        EXPECT_FALSE(QelProfileList_Sort(&h.list, key));
        EXPECT_EQ(QelGetLastError()->code, QEL_ERR_SYSTEM);
        EXPECT_STREQ(QelGetLastError()->message, ("Unkown QelProfileListSortKey :" + std::to_string(key)).c_str());
        EXPECT_EQ(BoxIds(h.list), (std::vector<std::string>{"A2", "B1", "A1", "Z1", "U1"}));
    }
    EXPECT_EQ(h.list.sortKey, QEL_SORT_COMPANY_ASC);
}

TEST_F(StoreTest, LookUpIsExactAndIndexChecksBounds)
{
    WriteSummary(SummaryText({{"A1", "Alpha"}, {"a1", "Beta"}}));
    ListHolder h;
    ASSERT_TRUE(Open(&h));
    // Matching is exact and case-sensitive: "a1" is the Beta entry at index 1, with A1 (Alpha)
    // first.
    EXPECT_EQ(QelProfileList_GetIndexWithBodId(&h.list, "a1"), 1);
    // A prefix of an id does not match. -1 comes back and the last error names the id.
    EXPECT_EQ(QelProfileList_GetIndexWithBodId(&h.list, "A"), -1);
    EXPECT_STREQ(QelGetLastError()->message, "box_id is not found :A");
    // With two entries only 0 and 1 pass; 2 fails, and the message shows the index.
    EXPECT_TRUE(_QelProfileList_CheckIndex(&h.list, 1));
    EXPECT_FALSE(_QelProfileList_CheckIndex(&h.list, 2));
    EXPECT_STREQ(QelGetLastError()->message, "index is out of range :2");
}

TEST(ProfileListBoxId, CheckRefusesIdsThatAreNoPlainFileName)
{
    struct Case {
        std::string id;
        bool valid;
        const char* shown;
    } cases[] = {
        {"TB0000LAB001", true, nullptr},
        {"a.b", true, nullptr},
        {"...", true, nullptr},
        {".hidden", true, nullptr},
        {std::string(128, 'x'), true, nullptr},
        {"", false, "invalid box_id :"},
        {".", false, "invalid box_id :."},
        {"..", false, "invalid box_id :.."},
        {"a/b", false, "invalid box_id :a/b"},
        {"/", false, "invalid box_id :/"},
        {"a\tb", false, "invalid box_id :a\\x09b"},
        {"a\nb", false, "invalid box_id :a\\x0Ab"},
        {"a\x7f", false, "invalid box_id :a\\x7F"},
        {std::string(129, 'x'), false, nullptr},
        // Ids the summary reader would give back changed, and the update temporary's name.
        {" lead", false, "invalid box_id : lead"},
        {"trail ", false, nullptr},
        {"'quoted'", false, nullptr},
        {"\"q", false, nullptr},
        {"box.tmp", false, "invalid box_id :box.tmp"},
        {"in'side", true, nullptr},
        {"a.tmpx", true, nullptr},
    };
    // Accepted: any dotted name except "." and "..", a leading dot, an inner quote, ".tmp"
    // anywhere but the end, and up to 128 bytes. Refused: empty, "." and "..", a slash, any byte
    // below 0x20 or equal to 0x7F, more than 128 bytes, a leading or trailing space, a leading
    // quote of either kind, and a name ending in ".tmp". A refusal sets a system error whose
    // message shows the id with bytes escaped as \xHH.
    for (const Case& c : cases) {
        EXPECT_EQ(_QelProfileList_CheckBoxId(c.id.c_str()), c.valid) << c.id;
        if (!c.valid) {
            EXPECT_EQ(QelGetLastError()->code, QEL_ERR_SYSTEM);
            // A null message means the case checks only the result and the error code.
            if (c.shown) {
                EXPECT_STREQ(QelGetLastError()->message, c.shown);
            }
        }
    }
    // A null id is refused as well.
    EXPECT_FALSE(_QelProfileList_CheckBoxId(nullptr));
}

// ---------------------------------------------------------------- imports

// Definition files the import tests use: name and the maker's switches. Each is made when first used.
const std::vector<std::pair<std::string, std::vector<std::string>>>& LabFiles()
{
    // Each definition gets its switches from this table, and "--box-id" sets the id the import
    // must check. The import tests expect "Lab Office" as the site and 2016/05/03 14:02:11 as the
    // time for files made without those switches. The control case splits its literal so the
    // escape stays \x01, since \x01b would read as one escape.
    static const std::vector<std::pair<std::string, std::vector<std::string>>> files = {
        {"a2016", {"--box-id", "TBA", "--company-name", "Alpha Co.", "--created-time", "2016-05-03 14:02:11 +0900"}},
        {"a2017", {"--box-id", "TBA", "--company-name", "Alpha New", "--created-time", "2017-01-01 09:00:00 +0900"}},
        {"a2015", {"--box-id", "TBA", "--company-name", "Alpha Old", "--created-time", "2015-01-01 09:00:00 +0900"}},
        {"b", {"--box-id", "TBB", "--company-name", "Beta"}},
        {"c", {"--box-id", "TBC", "--company-name", "Gamma"}},
        {"bulk", {"--box-id", "bulk000", "--company-name", "Bulk", "--created-time", "2017-01-01 09:00:00 +0900"}},
        {"dotdot", {"--box-id", "../evil"}},
        {"dot", {"--box-id", "."}},
        {"control", {"--box-id", "a\x01" "b"}},
        {"long", {"--box-id", std::string(129, 'x')}},
        {"tampered", {"--box-id", "TBT", "--tamper", "key"}},
    };
    return files;
}

class ImportTest : public StoreTest {
protected:
    // The PC key and the CAs, made once for all import tests.
    static void SetUpTestSuite()
    {
        // The keys and CAs are made once for the whole suite. A failure is recorded in lab_ok_ and
        // reported by each test's SetUp, so the suite itself is not aborted.
        lab_ = MakeTempDir("tovra-store-");
        lab_ok_ = !lab_.empty() && MakeLabKeys(lab_);
        if (!lab_ok_) return;
        // The key is built from the request file and root certificates in the lab folder. The
        // private key from pc.key is then attached by hand, together with version 1.
        key_ = QelEnvKey_New((lab_ + "/req.dat").c_str(), (lab_ + "/pki/rootcerts").c_str());
        if (key_) {
            key_->version = 1;
            // release hands the key to key_, and TearDownTestSuite frees it.
            key_->privateKey = ReadPrivateKey(lab_ + "/pc.key").release();
        }
        // Every import test needs both the key object and its private key.
        lab_ok_ = key_ && key_->privateKey;
    }

    static void TearDownTestSuite()
    {
        if (key_) {
            // The private key is freed and its pointer cleared before QelEnvKey_Destroy, so the
            // destroy never sees it.
            EVP_PKEY_free(key_->privateKey);
            key_->privateKey = nullptr;
            QelEnvKey_Destroy(key_);
            key_ = nullptr;
        }
        RemoveTree(lab_);
    }

    void SetUp() override
    {
        StoreTest::SetUp();
        // When the lab could not be made, every import test stops here with one message.
        ASSERT_TRUE(lab_ok_) << "the definition maker failed";
    }

    static std::string Lab(const std::string& name)
    {
        // A definition made once is reused from its file by every later test.
        const std::string path = lab_ + "/" + name + ".rak";
        if (Exists(path)) return path;
        for (const auto& [file, switches] : LabFiles()) {
            if (file != name) continue;
            // The maker runs as a python3 script with "make", the PC request, the PKI folder and
            // the output path, followed by the table's switches. A name absent from the table runs
            // nothing, and the returned path then names no file.
            std::vector<std::string> args = {"/usr/bin/python3", DefinitionMaker(), "make",
                                             lab_ + "/pc.rae", lab_ + "/pki", path};
            args.insert(args.end(), switches.begin(), switches.end());
            // Inside a static function, the EXPECT records its failure on whichever test is
            // running.
            EXPECT_TRUE(RunProgram(args)) << "the definition maker failed on " << name;
        }
        return path;
    }

    // Copies a definition to the data folder as the client does before an import.
    std::string Stage(const std::string& name)
    {
        // The name is always the same and each call overwrites the file. An import is expected to
        // move it into the store on success and leave it in place on failure.
        std::string staged = Path("tmp.rak");
        WriteBytes(staged, ReadBytes(Lab(name)));
        return staged;
    }

    int Import(ListHolder* h, const std::string& name, bool overwrite)
    {
        // Returns the new entry's index in the sorted list, or -1 with the last error set.
        return _QelProfileList_ImportWithTempFile(&h->list, Stage(name).c_str(), overwrite);
    }

    static std::string lab_;
    static bool lab_ok_;
    static QelEnvKey* key_;
};

std::string ImportTest::lab_;
bool ImportTest::lab_ok_ = false;
QelEnvKey* ImportTest::key_ = nullptr;

TEST_F(ImportTest, ImportMovesTheFileInAndListsIt)
{
    ListHolder h;
    ASSERT_TRUE(Open(&h, key_));
    ASSERT_EQ(Import(&h, "b", false), 0) << QelGetLastError()->message;
    // Returns 0 although imported second, because Alpha Co. sorts before Beta.
    ASSERT_EQ(Import(&h, "a2016", false), 0) << QelGetLastError()->message;  // sorted before Beta

    // On success the given file is gone, moved into rak under the box id with mode 0600.
    EXPECT_FALSE(Exists(Path("tmp.rak")));
    EXPECT_EQ(ReadBytes(Path("rak/TBA")), ReadBytes(Lab("a2016")));
    EXPECT_EQ(ModeOf(Path("rak/TBA")), 0600u);
    const QelProfileSummary& a = h.list.entries[0];
    EXPECT_STREQ(a.boxId, "TBA");
    EXPECT_STREQ(a.companyName, "Alpha Co.");
    // Site and key type come from the definition, not from the caller. A new entry has no user and
    // a count of 0.
    EXPECT_STREQ(a.siteName, "Lab Office");
    EXPECT_STREQ(a.keyType, "None");
    EXPECT_EQ(a.previousUser, nullptr);
    EXPECT_EQ(a.countOfAuthFailure, 0);
    EXPECT_EQ(std::string(a.rakPath), Path("rak/TBA"));
    EXPECT_EQ(std::string(a.updateInfoPath), Path("update_info/TBA"));
    // The new entry's section comes after those already stored.
    EXPECT_EQ(ReadSummary(), SummaryText({{"TBB", "Beta", "Lab Office", "2016/05/03 14:02:11"},
                                          {"TBA", "Alpha Co.", "Lab Office", "2016/05/03 14:02:11"}}));

    // A fresh load reads the file and sorts it, so TBA comes before TBB.
    ListHolder again;
    ASSERT_TRUE(Open(&again, key_));
    EXPECT_EQ(BoxIds(again.list), (std::vector<std::string>{"TBA", "TBB"}));
}

// Without overwrite, a stored box is never replaced. The error code tells how the given file's
// creation time compares with the stored one.
TEST_F(ImportTest, ImportOfAStoredBoxWithoutOverwriteComparesCreationTimes)
{
    ListHolder h;
    ASSERT_TRUE(Open(&h, key_));
    ASSERT_EQ(Import(&h, "a2016", false), 0);
    const std::string summary = ReadBytes(Path("summary.dat"));
    struct Case {
        const char* file;
        int code;
    } cases[] = {{"a2017", QEL_ERR_IMPORT_OLDER}, {"a2016", QEL_ERR_IMPORT_SAME}, {"a2015", QEL_ERR_IMPORT_NEWER}};
    for (const Case& c : cases) {
        // The 2017 file gives QEL_ERR_IMPORT_OLDER, the same file QEL_ERR_IMPORT_SAME, and the
        // 2015 file QEL_ERR_IMPORT_NEWER, each with the message "box_id :TBA".
        EXPECT_EQ(Import(&h, c.file, false), -1) << c.file;
        EXPECT_EQ(QelGetLastError()->code, c.code) << c.file;
        EXPECT_STREQ(QelGetLastError()->message, "box_id :TBA");
        // The given file stays where it was, and the stored definition and summary keep their
        // bytes.
        EXPECT_EQ(ReadBytes(Path("tmp.rak")), ReadBytes(Lab(c.file))) << c.file;
        EXPECT_EQ(ReadBytes(Path("rak/TBA")), ReadBytes(Lab("a2016")));
        EXPECT_EQ(ReadBytes(Path("summary.dat")), summary);
    }
}

TEST_F(ImportTest, OverwriteReplacesTheEntryAndDropsItsUpdateInformation)
{
    ListHolder h;
    ASSERT_TRUE(Open(&h, key_));
    ASSERT_EQ(Import(&h, "a2016", false), 0);
    // TBB sorts after TBA, so this import returns index 1.
    ASSERT_EQ(Import(&h, "b", false), 1);
    UpdateInfoHolder u("TBA", "Alpha Co.", "Lab Office", "alice");
    // Gives TBA update information and a user, which the overwrite must then discard.
    ASSERT_TRUE(QelProfileList_Update(&h.list, &u.info));
    ASSERT_TRUE(Exists(Path("update_info/TBA")));

    // Overwrite replaces the definition, the creation time and the company. The entry loses its
    // user, count and update information.
    ASSERT_EQ(Import(&h, "a2017", true), 0) << QelGetLastError()->message;
    EXPECT_EQ(h.list.count, 2u);
    const QelProfileSummary& a = h.list.entries[0];
    EXPECT_STREQ(a.companyName, "Alpha New");
    // 117 is 2017 in struct tm years.
    EXPECT_EQ(a.createTime.tm_year, 117);
    EXPECT_EQ(a.previousUser, nullptr);
    EXPECT_EQ(a.countOfAuthFailure, 0);
    EXPECT_FALSE(Exists(Path("update_info/TBA")));
    EXPECT_EQ(ReadBytes(Path("rak/TBA")), ReadBytes(Lab("a2017")));
    EXPECT_FALSE(Exists(Path("tmp.rak")));
    // No working file of the import survives.
    EXPECT_FALSE(Exists(Path("rak.new")));
    EXPECT_FALSE(Exists(Path("store.journal")));
    EXPECT_EQ(ReadSummary(), SummaryText({{"TBB", "Beta", "Lab Office", "2016/05/03 14:02:11"},
                                          {"TBA", "Alpha New", "Lab Office", "2017/01/01 09:00:00"}}));

    // An older file replaces a newer one as well when asked to.
    ASSERT_EQ(Import(&h, "a2015", true), 0);
    EXPECT_STREQ(h.list.entries[0].companyName, "Alpha Old");
}

TEST_F(ImportTest, ImportWhoseSummaryOrJournalCannotBeWrittenChangesNothing)
{
    ListHolder h;
    ASSERT_TRUE(Open(&h, key_));
    ASSERT_EQ(Import(&h, "a2016", false), 0);
    // Only the user changes, so the summary and update information hold a known state to compare
    // against after each refusal.
    UpdateInfoHolder u("TBA", nullptr, nullptr, "alice");
    ASSERT_TRUE(QelProfileList_Update(&h.list, &u.info));
    const std::string summary = ReadBytes(Path("summary.dat"));
    const std::string update_info = ReadBytes(Path("update_info/TBA"));

    // A folder where the temporary summary or the journal's temporary file goes.
    for (const char* obstacle : {"summary.dat.tmp", "store.journal.tmp"}) {
        ASSERT_EQ(mkdir(Path(obstacle).c_str(), 0700), 0);
        // a2017 replaces a stored box and b adds a new one; both must fail without touching
        // anything.
        for (const char* file : {"a2017", "b"}) {
            SCOPED_TRACE(std::string(obstacle) + ", " + file);
            EXPECT_EQ(Import(&h, file, true), -1);
            EXPECT_EQ(QelGetLastError()->code, QEL_ERR_SYSTEM);
            // The error message names the blocked path.
            EXPECT_NE(std::string(QelGetLastError()->message).find(Path(obstacle)), std::string::npos)
                << QelGetLastError()->message;
            EXPECT_EQ(ReadBytes(Path("tmp.rak")), ReadBytes(Lab(file)));  // the given file is back
            EXPECT_EQ(ReadBytes(Path("rak/TBA")), ReadBytes(Lab("a2016")));
            EXPECT_FALSE(Exists(Path("rak/TBB")));
            EXPECT_FALSE(Exists(Path("rak.new")));
            EXPECT_FALSE(Exists(Path("store.journal")));
            EXPECT_EQ(ReadBytes(Path("summary.dat")), summary);
            EXPECT_EQ(ReadBytes(Path("update_info/TBA")), update_info);
            // Memory keeps one entry with its user and its 2016 creation time.
            ASSERT_EQ(BoxIds(h.list), (std::vector<std::string>{"TBA"}));
            EXPECT_STREQ(h.list.entries[0].previousUser, "alice");
            EXPECT_EQ(h.list.entries[0].createTime.tm_year, 116);
        }
        // Removed so the next obstacle is met alone.
        ASSERT_EQ(rmdir(Path(obstacle).c_str()), 0);
    }
}

// Every change first finishes a pending one: were an update or a removal to write its own
// journal over the import's, the imported definition would be lost at the next load.
TEST_F(ImportTest, ImportWhoseLastStepFailsIsFinishedByTheNextChangeOrLoad)
{
    const struct {
        const char* name;
        // The change that runs after the failed import and must finish that import first.
        std::function<bool(QelProfileList*)> change;
        std::vector<std::string> boxes;  // after the change
        const char* previousUser;        // of TBB after the change, when it is left
    } cases[] = {
        {"an update",
         [](QelProfileList* list) {
             // Updates TBB with a new user, while TBC from the failed import stays listed.
             UpdateInfoHolder u("TBB", "Beta", "Lab Office", "bob");
             return QelProfileList_Update(list, &u.info);
         },
         {"TBB", "TBC"}, "bob"},
        {"the removal of another entry",
         [](QelProfileList* list) { return QelProfileList_Remove(list, QelProfileList_GetIndexWithBodId(list, "TBB")); },
         {"TBC"}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RemoveTree(dir_);
        ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
        ListHolder h;
        ASSERT_TRUE(Open(&h, key_));
        ASSERT_EQ(Import(&h, "b", false), 0);
        // Something in the definition's place that a rename cannot replace.
        ASSERT_EQ(mkdir(Path("rak/TBC").c_str(), 0700), 0);
        WriteBytes(Path("rak/TBC/x"), "x");

        // The import fails at that rename, after its journal and summary are already written.
        EXPECT_EQ(Import(&h, "c", false), -1);
        EXPECT_EQ(QelGetLastError()->code, QEL_ERR_SYSTEM);
        EXPECT_NE(std::string(QelGetLastError()->message).find("rename failed :" + Path("rak/TBC")),
                  std::string::npos)
            << QelGetLastError()->message;
        // The import is recorded: the list shows it, and the journal waits.
        EXPECT_EQ(BoxIds(h.list), (std::vector<std::string>{"TBB", "TBC"}));
        EXPECT_TRUE(Exists(Path("store.journal")));
        {
            ListHolder blocked;
            // A new load tries to finish the journal, meets the same folder, and fails with the
            // same rename error.
            EXPECT_FALSE(Open(&blocked));
            EXPECT_NE(std::string(QelGetLastError()->message).find("rename failed :" + Path("rak/TBC")),
                      std::string::npos);
        }

        // With the folder gone, the next change on the live list can complete the import first.
        RemoveTree(Path("rak/TBC"));
        ASSERT_TRUE(c.change(&h.list)) << QelGetLastError()->message;
        // The journal is gone once the change has finished the import and made its own change.
        EXPECT_FALSE(Exists(Path("store.journal")));
        EXPECT_EQ(BoxIds(h.list), c.boxes);
        EXPECT_EQ(ReadBytes(Path("rak/TBC")), ReadBytes(Lab("c")));
        ListHolder again;
        ASSERT_TRUE(Open(&again));
        // What was written matches memory, so both the import's entry and the change's effect
        // reached the disk.
        EXPECT_EQ(Contents(again.list), Contents(h.list));
        EXPECT_EQ(ReadBytes(Path("rak/TBC")), ReadBytes(Lab("c")));
        if (c.previousUser) {
            EXPECT_STREQ(again.list.entries[0].previousUser, c.previousUser);
        }
    }
}

TEST_F(ImportTest, ImportIntoAFullStoreFailsWith24)
{
    std::vector<Row> rows;
    // Fills the store to its maximum of 140 entries.
    for (int i = 0; i < 140; ++i) {
        char box[16];
        std::snprintf(box, sizeof box, "bulk%03d", i);
        rows.push_back({box, "Bulk"});
    }
    WriteSummary(SummaryText(rows));
    ListHolder h;
    ASSERT_TRUE(Open(&h, key_));
    ASSERT_EQ(h.list.count, 140u);

    EXPECT_EQ(Import(&h, "c", false), -1);
    // The code is QEL_ERR_IMPORT_FULL with an empty message, and the given file and the store are
    // untouched.
    EXPECT_EQ(QelGetLastError()->code, QEL_ERR_IMPORT_FULL);
    EXPECT_STREQ(QelGetLastError()->message, "");
    EXPECT_EQ(ReadBytes(Path("tmp.rak")), ReadBytes(Lab("c")));
    EXPECT_FALSE(Exists(Path("rak/TBC")));
    EXPECT_EQ(h.list.count, 140u);

    // Replacing a stored box does not grow the list.
    EXPECT_GE(Import(&h, "bulk", true), 0) << QelGetLastError()->message;
    EXPECT_EQ(h.list.count, 140u);
}

TEST_F(ImportTest, RefusedDefinitionsLeaveTheGivenFileAndTheStore)
{
    struct Case {
        const char* file;
        int code;
        const char* message;
    } cases[] = {
        {"dotdot", QEL_ERR_SYSTEM, "invalid box_id :../evil"},
        {"dot", QEL_ERR_SYSTEM, "invalid box_id :."},
        {"control", QEL_ERR_SYSTEM, "invalid box_id :a\\x01b"},
        {"long", QEL_ERR_SYSTEM, nullptr},
        {"tampered", QEL_ERR_PROFILE_INVALID, nullptr},
    };
    ListHolder h;
    ASSERT_TRUE(Open(&h, key_));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // Every case is imported with overwrite on, so a refusal cannot come from a box already
        // being stored.
        EXPECT_EQ(Import(&h, c.file, true), -1);
        EXPECT_EQ(QelGetLastError()->code, c.code) << QelGetLastError()->message;
        if (c.message) {
            EXPECT_STREQ(QelGetLastError()->message, c.message);
        }
        // The given file stays, no summary is written, and nothing named evil appears in the data
        // folder, where "rak/../evil" would lead.
        EXPECT_EQ(ReadBytes(Path("tmp.rak")), ReadBytes(Lab(c.file)));
        EXPECT_FALSE(Exists(Path("summary.dat")));
        EXPECT_FALSE(Exists(Path("evil")));
        EXPECT_EQ(h.list.count, 0u);
    }
    // A name with no table entry gives a path to no file, so the import fails.
    EXPECT_EQ(Import(&h, "missing-file-name", false), -1);
}

// ---------------------------------------------------------------- a write stopped at any point

int g_kill_at = 0;
// Counts calls of the hook in the forked child; g_kill_at sets which call kills it.
int g_steps = 0;

void KillAtStep(int)
{
    // SIGKILL cannot be caught, so nothing runs after this point, as if the machine had stopped
    // mid-write.
    if (++g_steps == g_kill_at) raise(SIGKILL);
}

TEST_F(StoreTest, WriteKilledAtAnyStepLeavesTheOldOrTheNewList)
{
    const std::string pad(300, 'p');  // long names: the write takes several chunks
    const std::vector<Row> three = {{"A1", "Alpha" + pad}, {"B1", "Beta" + pad}, {"C1", "Gamma" + pad}};
    using Op = std::function<bool(QelProfileList*)>;
    // Adds N1, created 2020/01/01, through a store with index -1.
    const Op add = [this](QelProfileList* list) {
        QelProfileSummary extra{};
        struct tm t {};
        t.tm_year = 120;
        t.tm_mday = 1;
        bool ok = _QelProfileSummary_Init(&extra, Path("rak/N1").c_str(), Path("update_info/N1").c_str(), "N1",
                                          "New", "HQ", "None", &t, 0) &&
                  _QelProfileList_Store(list, &extra, -1);
        _QelProfileSummary_Free(&extra);
        return ok;
    };
    struct Case {
        const char* name;
        std::vector<Row> before;
        Op op;
        // The fewest kill points the operation must offer.
        int min_kills;
        bool renames;  // the last step is a rename, after which the new list stands
    } cases[] = {
        {"add to three", three, add, 6, true},
        {"first entry", {}, add, 4, true},
        {"remove", three, [](QelProfileList* list) { return QelProfileList_Remove(list, 1); }, 6, true},
        {"update", three,
         [](QelProfileList* list) {
             UpdateInfoHolder u("C1", "Aardvark", nullptr, nullptr);
             return QelProfileList_Update(list, &u.info);
         },
         6, true},
        {"empty list", {{"A1", "Alpha"}},
         [](QelProfileList* list) {
             // The list is released before the store. With renames false, no killed run may load
             // the new list; only the run that exits normally shows it.
             QelProfileList_Release(list);
             return _QelProfileList_Store(list, nullptr, -1);
         },
         1, false},
    };

    using Contents_t = std::vector<std::pair<std::string, std::string>>;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Deletes the summary, its temporary and any damaged copy, then writes the starting
        // summary again if the case has one.
        auto reset = [&] {
            for (const char* name : {"summary.dat", "summary.dat.tmp", "summary.dat.damaged"}) {
                unlink(Path(name).c_str());
            }
            if (!c.before.empty()) WriteSummary(SummaryText(c.before));
        };
        // Contents are taken even when the load fails; the caller checks the result.
        auto load = [&](Contents_t* out) {
            ListHolder h;
            bool ok = Open(&h);
            *out = Contents(h.list);
            return ok;
        };
        reset();
        Contents_t old_list;
        ASSERT_TRUE(load(&old_list));

        std::vector<Contents_t> after_kill;
        Contents_t new_list;
        bool finished = false;
        // Run n kills the child at its nth step. The first run that gets through every step exits
        // normally, which ends the loop and gives the new list. At most 99 runs.
        for (int n = 1; n < 100 && !finished; ++n) {
            reset();
            // Flushes stdio buffers so output pending in the parent is not held by the child as
            // well.
            std::fflush(nullptr);
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                ListHolder h;
                // Exit 3 marks a failed load in the child and 4 a failed operation; neither passes
                // the status check below.
                if (!Open(&h)) _exit(3);
                g_kill_at = n;
                g_steps = 0;
                // The hook is set only after the load, so steps are counted within the operation
                // alone.
                _QelProfileList_TestHookStep = KillAtStep;
                // _exit skips destructors and atexit handlers, so the child leaves the folder
                // exactly as the operation did.
                _exit(c.op(&h.list) ? 0 : 4);
            }
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            Contents_t now;
            // Every folder, whether the child was killed or not, has to load.
            ASSERT_TRUE(load(&now)) << "step " << n << ": " << QelGetLastError()->message;
            if (WIFEXITED(status)) {
                ASSERT_EQ(WEXITSTATUS(status), 0) << "step " << n;
                new_list = now;
                finished = true;
            } else {
                ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "step " << n;
                after_kill.push_back(now);
            }
        }
        ASSERT_TRUE(finished);
        EXPECT_GE(static_cast<int>(after_kill.size()), c.min_kills);
        EXPECT_NE(new_list, old_list);
        bool saw_new = false;
        // Each kill point must leave the old list or the new one, never a mix.
        for (size_t i = 0; i < after_kill.size(); ++i) {
            EXPECT_TRUE(after_kill[i] == old_list || after_kill[i] == new_list) << "killed at step " << i + 1;
            saw_new = saw_new || after_kill[i] == new_list;
        }
        // Once renamed, the new list is in place even if the process dies right after.
        EXPECT_EQ(saw_new, c.renames);
    }
}

// ---------------------------------------------------------------- a change of one box stopped at any step

// What a reader finds after a load: every entry of the summary, every definition file and every
// update information file (decrypted), and the other files of the data folder.
struct StoreState {
    // One string per entry holding id, company, site, creation time, user and count.
    std::vector<std::string> entries;
    // File bytes keyed by file name in rak.
    std::map<std::string, std::string> definitions;
    std::map<std::string, std::string> updateInfos;
    // Names in the data folder other than the two subfolders, summary.dat and tmp.rak; any
    // leftover working file shows up here.
    std::vector<std::string> others;
    // The defaulted comparison checks all four members in order; it needs C++20.
    bool operator==(const StoreState&) const = default;
};

// Lets gtest print a state in failure messages; files appear as byte counts only.
std::ostream& operator<<(std::ostream& out, const StoreState& state)
{
    out << "entries:";
    for (const std::string& e : state.entries) out << " {" << e << "}";
    out << " definitions:";
    for (const auto& [box, bytes] : state.definitions) out << " " << box << "(" << bytes.size() << " bytes)";
    out << " update_info:";
    for (const auto& [box, text] : state.updateInfos) out << " " << box << "(" << text.size() << " bytes)";
    out << " others:";
    for (const std::string& name : state.others) out << " " << name;
    return out;
}

std::vector<std::string> FileNames(const std::string& folder)
{
    std::vector<std::string> names;
    // The error_code overload makes a missing folder give an empty list instead of throwing.
    std::error_code error;
    for (const auto& item : std::filesystem::directory_iterator(folder, error)) {
        names.push_back(item.path().filename().string());
    }
    // Sorted so comparisons do not depend on directory order.
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(ImportTest, ChangeKilledAtAnyStepLoadsAsTheWholeOldOrTheWholeNewState)
{
    // One folder holds each case's starting copy. The holder below removes it when the test ends,
    // including an early return from an ASSERT.
    const std::string templates = MakeTempDir("tovra-store-");
    ASSERT_FALSE(templates.empty());
    struct TemplatesGone {
        std::string dir;
        ~TemplatesGone() { RemoveTree(dir); }
    } templates_gone{templates};

    // The store of every case but the first import: TBA with its update information, and TBB.
    auto stocked = [this](QelProfileList* list) {
        UpdateInfoHolder u("TBA", "Alpha Co.", "Lab Office", "alice");
        return _QelProfileList_ImportWithTempFile(list, Stage("a2016").c_str(), false) >= 0 &&
               _QelProfileList_ImportWithTempFile(list, Stage("b").c_str(), false) >= 0 &&
               QelProfileList_Update(list, &u.info);
    };
    auto empty = [](QelProfileList*) { return true; };
    auto import = [this](bool overwrite) {
        return [this, overwrite](QelProfileList* list) {
            // Imports the file already staged as tmp.rak in the starting copy.
            return _QelProfileList_ImportWithTempFile(list, Path("tmp.rak").c_str(), overwrite) >= 0;
        };
    };
    auto update = [](const char* company, const char* user, const char* broker) {
        return [=](QelProfileList* list) {
            UpdateInfoHolder u("TBA", company, "Lab Office", user);
            // The address set by the holder's constructor is freed before the slot takes the
            // broker passed in, so the destructor frees only the new string.
            std::free(u.info.address[0]);
            u.info.address[0] = strdup(broker);
            return QelProfileList_Update(list, &u.info);
        };
    };
    using Op = std::function<bool(QelProfileList*)>;
    struct Case {
        const char* name;
        Op before;
        const char* given;  // the file an import takes, as "tmp.rak"
        Op op;
        // The new state of box TBA or TBC: its company, its definition and whether it has
        // update information; company null: not stored.
        const char* box;
        const char* company;
        const char* definition;
        bool updateInfo;
    } cases[] = {
        {"first import", empty, "b", import(false), "TBB", "Beta", "b", false},
        {"import of another box", stocked, "c", import(false), "TBC", "Gamma", "c", false},
        {"overwrite", stocked, "a2017", import(true), "TBA", "Alpha New", "a2017", false},
        {"update with new names", stocked, nullptr, update("Alpha Renamed", "bob", "198.18.0.9"), "TBA",
         "Alpha Renamed", "a2016", true},
        {"update of the brokers only", stocked, nullptr, update("Alpha Co.", "alice", "198.18.0.9"), "TBA",
         "Alpha Co.", "a2016", true},
        {"remove", stocked,  nullptr,
         [](QelProfileList* list) { return QelProfileList_Remove(list, QelProfileList_GetIndexWithBodId(list, "TBA")); },
         "TBA", nullptr, nullptr, false},
    };

    // Gives each case its own folder inside the templates folder.
    int case_number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case's starting folder, copied afresh before every run.
        const std::string start = templates + "/" + std::to_string(case_number++);
        {
            // The starting state is made with the key, since imports need it. The given file is
            // staged last, so it sits in the folder as tmp.rak.
            ListHolder h;
            ASSERT_TRUE(Open(&h, key_));
            ASSERT_TRUE(c.before(&h.list)) << QelGetLastError()->message;
            if (c.given) Stage(c.given);
        }
        // The data folder as it stands becomes the template copied back before every run.
        std::filesystem::copy(dir_, start, std::filesystem::copy_options::recursive);
        auto reset = [&] {
            RemoveTree(dir_);
            std::filesystem::copy(start, dir_, std::filesystem::copy_options::recursive);
        };
        // Loads without the key, like the other loads in this file.
        auto load = [&](StoreState* state) {
            ListHolder h;
            if (!Open(&h)) return false;
            for (uint32_t i = 0; i < h.list.count; ++i) {
                const QelProfileSummary& e = h.list.entries[i];
                // mktime takes a non-const pointer and may normalise its argument, so it works on
                // a copy of the const entry's time.
                struct tm created = e.createTime;
                state->entries.push_back(std::string(e.boxId) + "|" + e.companyName + "|" + e.siteName + "|" +
                                         std::to_string(std::mktime(&created)) + "|" +
                                         (e.previousUser ? e.previousUser : "-") + "|" +
                                         std::to_string(e.countOfAuthFailure));
            }
            for (const std::string& box : FileNames(Path("rak"))) state->definitions[box] = ReadBytes(Path("rak/" + box));
            for (const std::string& box : FileNames(Path("update_info"))) {
                // Update information is decrypted so states compare on content.
                state->updateInfos[box] = StoreCrypt(ReadBytes(Path("update_info/" + box)), false);
            }
            for (const std::string& name : FileNames(dir_)) {
                if (name != "rak" && name != "update_info" && name != "summary.dat" && name != "tmp.rak") {
                    state->others.push_back(name);
                }
            }
            return true;
        };
        reset();
        StoreState old_state;
        ASSERT_TRUE(load(&old_state)) << QelGetLastError()->message;

        std::vector<StoreState> after_kill;
        StoreState new_state;
        bool finished = false;
        // As before, run n kills at step n, and the first run that exits normally gives the new
        // state; at most 199 runs.
        for (int n = 1; n < 200 && !finished; ++n) {
            reset();
            std::fflush(nullptr);
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                ListHolder h;
                if (!Open(&h, key_)) _exit(3);
                g_kill_at = n;
                g_steps = 0;
                _QelProfileList_TestHookStep = KillAtStep;
                _exit(c.op(&h.list) ? 0 : 4);
            }
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            StoreState now;
            ASSERT_TRUE(load(&now)) << "step " << n << ": " << QelGetLastError()->message;
            if (WIFEXITED(status)) {
                ASSERT_EQ(WEXITSTATUS(status), 0) << "step " << n;
                new_state = now;
                finished = true;
                break;
            }
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "step " << n;
            StoreState again;
            ASSERT_TRUE(load(&again));
            // A second load after a kill must find what the first found, so one load completes
            // recovery and repeating it changes nothing.
            EXPECT_EQ(again, now) << "a second load after the kill at step " << n << " changed the store";
            after_kill.push_back(now);
            if (c.given && std::string(c.name) == "overwrite") {
                // The same file again: older than the stored one (21) in the old state, present
                // (22) in the new one; either way its update information is its own.
                ListHolder h;
                ASSERT_TRUE(Open(&h, key_));
                // Imports the same file again, without overwrite.
                EXPECT_EQ(Import(&h, c.given, false), -1);
                EXPECT_EQ(QelGetLastError()->code, now == old_state ? QEL_ERR_IMPORT_OLDER : QEL_ERR_IMPORT_SAME)
                    << "step " << n;
            }
        }
        ASSERT_TRUE(finished);

        // The new state holds what the operation made.
        EXPECT_NE(new_state, old_state);
        // After a finished operation, no working file remains.
        EXPECT_TRUE(new_state.others.empty()) << new_state;
        // Finds the entry whose string starts with the box id followed by a bar.
        const auto entry = std::find_if(new_state.entries.begin(), new_state.entries.end(), [&](const std::string& e) {
            return e.rfind(std::string(c.box) + "|", 0) == 0;
        });
        if (c.company) {
            ASSERT_NE(entry, new_state.entries.end()) << new_state;
            // Takes the company and the bar after it. For box TBA and company "Alpha New" that is
            // substr(4, 10), which must equal "Alpha New|".
            EXPECT_EQ(entry->substr(std::strlen(c.box) + 1, std::strlen(c.company) + 1), std::string(c.company) + "|");
            // The definition's bytes match the file made for that case.
            EXPECT_EQ(new_state.definitions[c.box], ReadBytes(Lab(c.definition)));
        } else {
            EXPECT_EQ(entry, new_state.entries.end()) << new_state;
            EXPECT_EQ(new_state.definitions.count(c.box), 0u) << new_state;
        }
        // Update information exists for the box only where the case says so; the remove and import
        // cases drop it.
        EXPECT_EQ(new_state.updateInfos.count(c.box) == 1, c.updateInfo) << new_state;
        if (c.updateInfo) {
            // The broker given to the update appears in the decrypted text.
            EXPECT_NE(new_state.updateInfos[c.box].find("198.18.0.9"), std::string::npos);
        }

        // Every kill leaves one of the two, and some leave each.
        int old_seen = 0;
        int new_seen = 0;
        for (size_t i = 0; i < after_kill.size(); ++i) {
            const bool is_old = after_kill[i] == old_state;
            const bool is_new = after_kill[i] == new_state;
            EXPECT_TRUE(is_old || is_new) << "killed at step " << i + 1 << ": " << after_kill[i] << "\nold: "
                                          << old_state << "\nnew: " << new_state;
            old_seen += is_old;
            new_seen += is_new;
        }
        // Both counts above zero show that kill points fall both before and after the step that
        // makes the change stand.
        EXPECT_GT(old_seen, 0);
        EXPECT_GT(new_seen, 0);
        // The folder is emptied so the next case's Open starts from a fresh store.
        RemoveTree(dir_);
        ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
    }
}

}  // namespace
