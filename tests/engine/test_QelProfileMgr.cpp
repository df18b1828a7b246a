// The profile manager: environment key slots, summary load and the outcome of the key's load.
#include "QelProfileMgr.h"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Buffer.h"
#include "Buffer_crypt.h"
#include "QelEnvKeyResult.h"
#include "QelEnvKeyv2.h"
#include "QelError_linux.h"
#include "SystemInfo_linux.h"
#include "TestSupport.h"

namespace {

using namespace testsupport;

// Builds one plain summary section: a "[SummaryN]" header, then CRLF-ended lines for the box id,
// quoted company name and fixed site, time and key type. MakeStore joins sections 0 and 1 and
// encrypts the text into summary.dat.
std::string Section(int n, const std::string& box, const std::string& company)
{
    return "[Summary" + std::to_string(n) + "]\r\nBoxId=" + box + "\r\nCompanyName='" + company +
           "'\r\nSiteName='HQ'\r\nCreateTime=2016/05/03 14:02:11\r\nKeyType=None\r\n";
}

// The manager lives for the whole process in the client; tests release it.
struct MgrHolder {
    // Created at construction. The destructor releases the list first, because after Init the
    // list's envKey points at the same key (checked below). It then destroys the key and frees the
    // struct.
    QelProfileMgr* mgr = _QelProfileMgr_New();
    ~MgrHolder()
    {
        // A failed allocation leaves mgr null, and then nothing is released.
        if (!mgr) return;
        QelProfileList_Release(&mgr->list);
        QelEnvKey_Destroy(mgr->envKey);
        std::free(mgr);
    }
};

// Folder shared by the whole test program that holds the empty firmware image. It is created once
// before the first test and removed after the last.
std::string g_env_dir;

// The machine key needs a firmware image: an empty one falls back to the machine-id file.
class MgrEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // Runs once before any MgrTest. Every key derived from machine identity in this program
        // therefore sees the same image.
        g_env_dir = MakeTempDir("tovra-mgr-");
        ASSERT_FALSE(g_env_dir.empty());
        ASSERT_TRUE(UseEmptyFirmwareImage(g_env_dir));
    }
    void TearDown() override { RemoveTree(g_env_dir); }
};

// Registering during static initialisation makes gtest run MgrEnvironment around all tests. The
// pointer is kept only so the call has somewhere to go.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new MgrEnvironment);

class MgrTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each test gets a fresh folder, so no store survives into the next test. roots_ is only a
        // path under it and is not created here.
        dir_ = MakeTempDir("tovra-mgr-");
        ASSERT_FALSE(dir_.empty());
        roots_ = dir_ + "/roots";
    }
    void TearDown() override { RemoveTree(dir_); }

    std::string Path(const std::string& name) const { return dir_ + "/" + name; }

    // Two listed boxes with their files, and files of a box the summary does not list.
    void MakeStore()
    {
        // rak holds one definition file per box id and update_info one update file per box id. The
        // UNLISTED files let tests check that only boxes named in summary.dat are touched.
        ASSERT_EQ(mkdir(Path("rak").c_str(), 0700), 0);
        ASSERT_EQ(mkdir(Path("update_info").c_str(), 0700), 0);
        // StoreCrypt with true encrypts plain text in the store's format. The update-info tests
        // use it with false to decrypt a stored file back to text.
        WriteBytes(Path("summary.dat"), StoreCrypt(Section(0, "A1", "Alpha") + Section(1, "B1", "Beta"), true));
        for (const char* box : {"A1", "B1", "UNLISTED"}) {
            WriteBytes(Path(std::string("rak/") + box), "definition");
            WriteBytes(Path(std::string("update_info/") + box), "update");
        }
    }

    std::string dir_;
    std::string roots_;
};

TEST_F(MgrTest, NewManagerIsZeroed)
{
    // A manager straight from New, before Init, has no key, a zero count and no entries.
    MgrHolder h;
    ASSERT_NE(h.mgr, nullptr);
    EXPECT_EQ(h.mgr->envKey, nullptr);
    EXPECT_EQ(h.mgr->list.count, 0u);
    EXPECT_EQ(h.mgr->list.entries, nullptr);
}

TEST_F(MgrTest, InitWithoutStoredKeyFillsTheSlotsAndLoadsTheList)
{
    MakeStore();
    MgrHolder h;
    // With no req.dat, Init reports NO_ENVKEY and still does the rest of its work. It fills the
    // key's function slots with the v2 functions, records both paths and loads both summary
    // sections. It removes no definition file.
    ASSERT_EQ(QelProfileMgr_Init(h.mgr, dir_.c_str(), roots_.c_str()), QEL_PROFILE_MGR_NO_ENVKEY)
        << QelGetLastError()->message;
    QelEnvKey* key = h.mgr->envKey;
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->version, 1);
    EXPECT_EQ(key->Free, &_QelEnvKeyv2_Free);
    EXPECT_EQ(key->Setup, &_QelEnvKeyv2_Setup);
    EXPECT_EQ(key->Load, &_QelEnvKeyv2_Load);
    EXPECT_EQ(key->GetValue, &_QelEnvKeyv2_GetValue);
    EXPECT_EQ(key->ExportValue, &_QelEnvKeyv2_ExportValue);
    // The key file is always "req.dat" inside the data folder. The root folder is passed through
    // unchanged.
    EXPECT_EQ(std::string(key->keyFilePath), Path("req.dat"));
    EXPECT_EQ(std::string(key->rootCertDir), roots_);
    EXPECT_EQ(h.mgr->list.envKey, key);
    EXPECT_EQ(h.mgr->list.count, 2u);
    EXPECT_TRUE(Exists(Path("rak/A1")));
}

TEST_F(MgrTest, InitOnAnEmptyFolderCreatesTheStoreFolders)
{
    MgrHolder h;
    // On an empty folder Init creates both store folders. It returns NO_ENVKEY with an empty list
    // rather than failing.
    EXPECT_EQ(QelProfileMgr_Init(h.mgr, dir_.c_str(), roots_.c_str()), QEL_PROFILE_MGR_NO_ENVKEY);
    EXPECT_TRUE(Exists(Path("rak")));
    EXPECT_TRUE(Exists(Path("update_info")));
    EXPECT_EQ(h.mgr->list.count, 0u);
}

TEST_F(MgrTest, UnreadableKeyRemovesEveryListedDefinition)
{
    MakeStore();
    // 64 identical bytes cannot be read as a key. Init then returns ENVKEY_RESET, empties the list
    // and deletes summary.dat together with each listed box's rak and update_info files.
    WriteBytes(Path("req.dat"), std::string(64, '\x5a'));
    MgrHolder h;
    ASSERT_EQ(QelProfileMgr_Init(h.mgr, dir_.c_str(), roots_.c_str()), QEL_PROFILE_MGR_ENVKEY_RESET);
    EXPECT_EQ(h.mgr->list.count, 0u);
    for (const char* gone : {"summary.dat", "rak/A1", "rak/B1", "update_info/A1", "update_info/B1"}) {
        EXPECT_FALSE(Exists(Path(gone))) << gone;
    }
    // Only boxes named in the summary are removed, so files of an unlisted box survive the reset.
    EXPECT_TRUE(Exists(Path("rak/UNLISTED")));
    EXPECT_TRUE(Exists(Path("update_info/UNLISTED")));
}

TEST_F(MgrTest, FailuresReturn3AndKeepTheStore)
{
    // Longer than PATH_MAX, so such a path cannot be used for any file under the folder.
    const std::string long_path(PATH_MAX + 10, 'r');
    struct Case {
        const char* name;
        std::string data_dir;
        std::string roots;
        // When set, prepare damages a complete store built by MakeStore. Cases without it start
        // from an empty dir_.
        void (*prepare)(const std::string& dir);
    } cases[] = {
        {"data folder missing", dir_ + "/missing", roots_, nullptr},
        {"data folder path too long", "/tmp/" + long_path, roots_, nullptr},
        {"root folder path too long", dir_, "/tmp/" + long_path, nullptr},
        {"summary not readable", dir_, roots_,
         [](const std::string& dir) {
             // A folder in summary.dat's place keeps the name present while making the file
             // unreadable.
             unlink((dir + "/summary.dat").c_str());
             mkdir((dir + "/summary.dat").c_str(), 0700);
         }},
        // A key file that cannot be read says nothing about the key: nothing is removed.
        {"key file not readable", dir_, roots_,
         [](const std::string& dir) { mkdir((dir + "/req.dat").c_str(), 0700); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The folder is rebuilt for each case, so one case's damage never reaches the next.
        RemoveTree(dir_);
        ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
        if (c.prepare) {
            MakeStore();
            c.prepare(dir_);
        }
        MgrHolder h;
        // Every case must give FAILED, not NO_ENVKEY or ENVKEY_RESET, and must leave a nonzero
        // thread error code.
        EXPECT_EQ(QelProfileMgr_Init(h.mgr, c.data_dir.c_str(), c.roots.c_str()), QEL_PROFILE_MGR_FAILED);
        EXPECT_NE(QelGetLastError()->code, 0);
        // For the damaged-store cases a failure must delete nothing: the summary and definition
        // files are all still there.
        if (c.prepare) {
            EXPECT_TRUE(Exists(Path("summary.dat")));
            EXPECT_TRUE(Exists(Path("rak/A1")));
            EXPECT_TRUE(Exists(Path("update_info/B1")));
        }
    }
}

// Setup callback. It stores 1 when a result arrived and reports success, and 2 when the result is
// null or failed, in the atomic passed as user_data. It frees the result after reading it.
void OnSetup(QelEnvKeySetupResult* result, void* user_data)
{
    static_cast<std::atomic<int>*>(user_data)->store(result && result->success ? 1 : 2);
    QelEnvKeySetupResult_Free(result);
}

TEST_F(MgrTest, StoredKeyMakesTheManagerReady)
{
    MakeStore();
    {
        // The first manager lives in its own scope and is released before the second one reads the
        // stored key.
        MgrHolder first;
        ASSERT_EQ(QelProfileMgr_Init(first.mgr, dir_.c_str(), roots_.c_str()), QEL_PROFILE_MGR_NO_ENVKEY);
        std::atomic<int> done{0};
        QelEnvKey* key = first.mgr->envKey;
        ASSERT_TRUE(key->Setup(key, OnSetup, &done)) << QelGetLastError()->message;
        // Load joins the generation first.
        ASSERT_TRUE(key->Load(key)) << QelGetLastError()->message;
        // 1 here means the callback ran with a successful result before Load returned.
        ASSERT_EQ(done.load(), 1);
    }
    MgrHolder second;
    // Once req.dat holds a key, Init returns READY with the private key loaded and both summary
    // sections listed.
    EXPECT_EQ(QelProfileMgr_Init(second.mgr, dir_.c_str(), roots_.c_str()), QEL_PROFILE_MGR_READY)
        << QelGetLastError()->message;
    EXPECT_NE(second.mgr->envKey->privateKey, nullptr);
    EXPECT_EQ(second.mgr->list.count, 2u);
}

}  // namespace
