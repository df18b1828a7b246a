// Update information record and its encrypted file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "Buffer.h"
#include "Buffer_crypt.h"
#include "QelError_linux.h"
#include "QelProfileUpdateInfo.h"
#include "SystemInfo_linux.h"
#include "TestSupport.h"

namespace fs = std::filesystem;

namespace {

using namespace testsupport;

// Each test gets its own folder and a record set up by QelProfileUpdateInfo_Init. TearDown frees
// the record, so a test may leave heap strings in info_.
class UpdateInfoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = MakeTempDir("tovra-updinfo-");
        ASSERT_FALSE(dir_.empty());
        // No config file: the built-in store key.
        setenv("TOVRA_CONFIG", (dir_ + "/no-such.conf").c_str(), 1);
        // The record's file, named like a box id, inside the test folder.
        path_ = dir_ + "/TB0000LAB001";
        QelProfileUpdateInfo_Init(&info_);
    }
    void TearDown() override
    {
        QelProfileUpdateInfo_Free(&info_);
        fs::remove_all(dir_);
        unsetenv("TOVRA_CONFIG");
    }

    // The state Init leaves: every string null and every port -1, meaning absent. Tests use it
    // after loading a missing file and after a Move.
    static void ExpectFresh(const QelProfileUpdateInfo& info)
    {
        EXPECT_EQ(info.boxId, nullptr);
        EXPECT_EQ(info.companyName, nullptr);
        EXPECT_EQ(info.siteName, nullptr);
        EXPECT_EQ(info.previousUser, nullptr);
        EXPECT_EQ(info.address[0], nullptr);
        EXPECT_EQ(info.address[1], nullptr);
        EXPECT_EQ(info.port[0], -1);
        EXPECT_EQ(info.port[1], -1);
        EXPECT_EQ(info.udpPort[0], -1);
        EXPECT_EQ(info.udpPort[1], -1);
    }

    // Sets every field. The strings are heap copies so that QelProfileUpdateInfo_Free, or a test's
    // own free, can release them.
    static void Fill(QelProfileUpdateInfo* info)
    {
        info->boxId = strdup("TB0000LAB001");
        info->companyName = strdup("Lab Customer Co.");
        info->siteName = strdup("Lab Office");
        info->previousUser = strdup("user01");
        info->address[0] = strdup("198.18.0.1");
        info->address[1] = strdup("aaa2.example.test");
        info->port[0] = 8443;
        info->port[1] = 9443;
        info->udpPort[0] = 8444;
        info->udpPort[1] = 9444;
    }

    std::string dir_;
    std::string path_;
    QelProfileUpdateInfo info_;
};

TEST_F(UpdateInfoTest, FullRecordStoresSevenLinesAndLoadsBack)
{
    Fill(&info_);
    // Only the address and port fields reach the file. The file holds an "[AAA]" header, then slot
    // 0's address, port and UDP port, then slot 1's, for seven CRLF lines in all.
    ASSERT_TRUE(QelProfileUpdateInfo_Store(&info_, path_.c_str())) << QelGetLastError()->message;
    EXPECT_EQ(StoreCrypt(ReadBytes(path_), false),
              "[AAA]\r\nAddress0=198.18.0.1\r\nPort0=8443\r\nUdpPort0=8444\r\n"
              "Address1=aaa2.example.test\r\nPort1=9443\r\nUdpPort1=9444\r\n");
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    // The stored file is readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Store writes through path + ".tmp", and that file must be gone after a successful Store.
    EXPECT_FALSE(fs::exists(path_ + ".tmp"));

    QelProfileUpdateInfo loaded;
    QelProfileUpdateInfo_Init(&loaded);
    ASSERT_TRUE(QelProfileUpdateInfo_Load(&loaded, path_.c_str())) << QelGetLastError()->message;
    EXPECT_STREQ(loaded.address[0], "198.18.0.1");
    EXPECT_STREQ(loaded.address[1], "aaa2.example.test");
    EXPECT_EQ(loaded.port[0], 8443);
    EXPECT_EQ(loaded.port[1], 9443);
    EXPECT_EQ(loaded.udpPort[0], 8444);
    EXPECT_EQ(loaded.udpPort[1], 9444);
    // boxId, companyName, siteName and previousUser are never written, so a loaded record keeps
    // them null.
    EXPECT_EQ(loaded.boxId, nullptr);
    EXPECT_EQ(loaded.companyName, nullptr);
    EXPECT_EQ(loaded.siteName, nullptr);
    EXPECT_EQ(loaded.previousUser, nullptr);
    QelProfileUpdateInfo_Free(&loaded);
}

TEST_F(UpdateInfoTest, AbsentPortsAreNotWrittenAndLoadAsMinusOne)
{
    info_.address[0] = strdup("198.18.0.1");
    info_.address[1] = strdup("198.18.0.2");
    ASSERT_TRUE(QelProfileUpdateInfo_Store(&info_, path_.c_str()));
    // Ports left at -1 produce no line at all. Load gives -1 for each port key it does not find.
    EXPECT_EQ(StoreCrypt(ReadBytes(path_), false), "[AAA]\r\nAddress0=198.18.0.1\r\nAddress1=198.18.0.2\r\n");

    QelProfileUpdateInfo loaded;
    QelProfileUpdateInfo_Init(&loaded);
    ASSERT_TRUE(QelProfileUpdateInfo_Load(&loaded, path_.c_str()));
    EXPECT_STREQ(loaded.address[1], "198.18.0.2");
    EXPECT_EQ(loaded.port[0], -1);
    EXPECT_EQ(loaded.port[1], -1);
    EXPECT_EQ(loaded.udpPort[0], -1);
    EXPECT_EQ(loaded.udpPort[1], -1);
    QelProfileUpdateInfo_Free(&loaded);
}

TEST_F(UpdateInfoTest, LongAddressIsKeptWhole)
{
    // A 213-character address. The round trip must return it whole, not cut to some fixed buffer.
    std::string address(200, 'a');
    address += ".example.test";
    info_.address[0] = strdup(address.c_str());
    info_.port[0] = 8443;
    ASSERT_TRUE(QelProfileUpdateInfo_Store(&info_, path_.c_str()));
    QelProfileUpdateInfo loaded;
    QelProfileUpdateInfo_Init(&loaded);
    ASSERT_TRUE(QelProfileUpdateInfo_Load(&loaded, path_.c_str()));
    EXPECT_EQ(address, loaded.address[0]);
    EXPECT_EQ(loaded.port[0], 8443);
    QelProfileUpdateInfo_Free(&loaded);
}

TEST_F(UpdateInfoTest, MissingFileLeavesRecordFresh)
{
    // A missing file is not an error. The record stays as Init left it and Load creates no file.
    ASSERT_TRUE(QelProfileUpdateInfo_Load(&info_, path_.c_str()));
    ExpectFresh(info_);
    EXPECT_FALSE(fs::exists(path_));
}

TEST_F(UpdateInfoTest, OnlyTemporaryFileIsAdopted)
{
    // Only the temporary file exists, as after a Store cut short before its rename. Load reads it
    // and moves it to the final name.
    WriteBytes(path_ + ".tmp", StoreCrypt("[AAA]\r\nAddress0=198.18.0.7\r\nPort0=443\r\n", true));
    ASSERT_TRUE(QelProfileUpdateInfo_Load(&info_, path_.c_str())) << QelGetLastError()->message;
    EXPECT_STREQ(info_.address[0], "198.18.0.7");
    EXPECT_EQ(info_.port[0], 443);
    EXPECT_TRUE(fs::exists(path_));
    EXPECT_FALSE(fs::exists(path_ + ".tmp"));
}

TEST_F(UpdateInfoTest, FileWinsOverLeftoverTemporaryFile)
{
    // When both exist the final file is read and the leftover .tmp is ignored.
    WriteBytes(path_, StoreCrypt("[AAA]\r\nAddress0=198.18.0.1\r\n", true));
    WriteBytes(path_ + ".tmp", StoreCrypt("[AAA]\r\nAddress0=198.18.0.9\r\n", true));
    ASSERT_TRUE(QelProfileUpdateInfo_Load(&info_, path_.c_str()));
    EXPECT_STREQ(info_.address[0], "198.18.0.1");
}

TEST_F(UpdateInfoTest, StoreReplacesOldFile)
{
    Fill(&info_);
    ASSERT_TRUE(QelProfileUpdateInfo_Store(&info_, path_.c_str()));
    free(info_.address[0]);
    info_.address[0] = strdup("198.18.1.1");
    info_.port[0] = 1;
    // The second Store replaces the first file entirely, so the load sees only the new slot-0
    // values.
    ASSERT_TRUE(QelProfileUpdateInfo_Store(&info_, path_.c_str()));
    QelProfileUpdateInfo loaded;
    QelProfileUpdateInfo_Init(&loaded);
    ASSERT_TRUE(QelProfileUpdateInfo_Load(&loaded, path_.c_str()));
    EXPECT_STREQ(loaded.address[0], "198.18.1.1");
    EXPECT_EQ(loaded.port[0], 1);
    QelProfileUpdateInfo_Free(&loaded);
}

TEST_F(UpdateInfoTest, FailedStoreKeepsPreviousFile)
{
    Fill(&info_);
    ASSERT_TRUE(QelProfileUpdateInfo_Store(&info_, path_.c_str()));
    // The encrypted bytes before the failing Store, compared byte for byte afterwards.
    std::string before = ReadBytes(path_);
    // A folder in the temporary file's place makes the write fail.
    ASSERT_TRUE(fs::create_directory(path_ + ".tmp"));
    info_.port[0] = 1;
    // The failure is reported as a system error whose message starts with "fopen failed :". The
    // old file is left as it was.
    EXPECT_FALSE(QelProfileUpdateInfo_Store(&info_, path_.c_str()));
    EXPECT_EQ(QelGetLastError()->code, QEL_ERR_SYSTEM);
    EXPECT_NE(std::strstr(QelGetLastError()->message, "fopen failed :"), nullptr) << QelGetLastError()->message;
    EXPECT_EQ(ReadBytes(path_), before);
}

TEST_F(UpdateInfoTest, StoreIntoMissingFolderFails)
{
    Fill(&info_);
    // The parent folder does not exist, so the temporary file cannot be created and Store fails
    // with a system error.
    std::string path = dir_ + "/no-such-folder/TB1";
    EXPECT_FALSE(QelProfileUpdateInfo_Store(&info_, path.c_str()));
    EXPECT_EQ(QelGetLastError()->code, QEL_ERR_SYSTEM);
}

TEST_F(UpdateInfoTest, ContentCases)
{
    struct Case {
        const char* name;
        std::string plain;
        const char* address0;
        int32_t port0;
        int32_t udp0;
    };
    // Each plain text is encrypted, stored and loaded, and slot 0 is compared. The third case
    // shows that section and key names match in any case. It also shows that a port takes its
    // leading digits ("123abc" gives 123) and that text with no digits gives 0, not -1.
    const Case cases[] = {
        // A file cut inside its last line must not yield a shortened value.
        {"cut last line", "[AAA]\r\nAddress0=198.18.0.1\r\nPort0=84", "198.18.0.1", -1, -1},
        {"no AAA section", "[Other]\r\nAddress0=198.18.0.1\r\n", nullptr, -1, -1},
        {"keys in any case, leading number", "[aaa]\r\naddress0=h\r\nPORT0=123abc\r\nUdpPort0=x\r\n", "h", 123, 0},
        {"empty text", "", nullptr, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteBytes(path_, StoreCrypt(c.plain, true));
        QelProfileUpdateInfo loaded;
        QelProfileUpdateInfo_Init(&loaded);
        ASSERT_TRUE(QelProfileUpdateInfo_Load(&loaded, path_.c_str())) << QelGetLastError()->message;
        if (c.address0) {
            EXPECT_STREQ(loaded.address[0], c.address0);
        } else {
            // With no AAA section, or no text at all, Load still succeeds and slot 0 stays absent.
            EXPECT_EQ(loaded.address[0], nullptr);
        }
        EXPECT_EQ(loaded.port[0], c.port0);
        EXPECT_EQ(loaded.udpPort[0], c.udp0);
        QelProfileUpdateInfo_Free(&loaded);
    }
}

TEST_F(UpdateInfoTest, UnreadableFileFails)
{
    // A folder where the file should be.
    ASSERT_TRUE(fs::create_directory(path_));
    // Unlike a missing file, a path that exists but cannot be read as a file makes Load fail with
    // a system error.
    EXPECT_FALSE(QelProfileUpdateInfo_Load(&info_, path_.c_str()));
    EXPECT_EQ(QelGetLastError()->code, QEL_ERR_SYSTEM);
}

TEST_F(UpdateInfoTest, MoveHandsOverAndLeavesSourceFresh)
{
    Fill(&info_);
    // The pointer is kept to show that Move hands over the same allocation, not a copy of it.
    char* address0 = info_.address[0];
    QelProfileUpdateInfo dst;
    QelProfileUpdateInfo_Init(&dst);
    // The source comes first. Afterwards the source is back in its fresh state and dst owns every
    // string.
    QelProfileUpdateInfo_Move(&info_, &dst);
    ExpectFresh(info_);
    EXPECT_EQ(dst.address[0], address0);
    EXPECT_STREQ(dst.boxId, "TB0000LAB001");
    EXPECT_STREQ(dst.previousUser, "user01");
    EXPECT_EQ(dst.port[1], 9443);
    EXPECT_EQ(dst.udpPort[1], 9444);
    // Freeing the moved-from record frees nothing (ASan would see a double free).
    QelProfileUpdateInfo_Free(&info_);
    QelProfileUpdateInfo_Free(&dst);
    // Free both releases and resets, so a freed record equals a fresh one.
    ExpectFresh(dst);
}

TEST(LastLogInfoTest, FreshAndFreedRecordsAreZeroWithAbsentPorts)
{
    LastLogInfo info;
    // Filling with a nonzero byte proves that Init sets every checked field itself rather than
    // relying on zeroed memory.
    std::memset(&info, 0x5a, sizeof info);
    LastLogInfo_Init(&info);
    EXPECT_EQ(info.lastLoginHostName, nullptr);
    EXPECT_EQ(info.lastLoginTime.tm_year, 0);
    EXPECT_EQ(info.messageType, 0);
    EXPECT_EQ(info.updateInfo.port[0], -1);
    EXPECT_EQ(info.updateInfo.udpPort[1], -1);
    info.title = strdup("t");
    info.sessionKey = strdup("k");
    info.updateInfo.address[1] = strdup("198.18.0.2");
    // Free releases the record's strings and those of its nested updateInfo, and leaves the nested
    // ports at -1 again.
    LastLogInfo_Free(&info);
    EXPECT_EQ(info.title, nullptr);
    EXPECT_EQ(info.updateInfo.address[1], nullptr);
    EXPECT_EQ(info.updateInfo.port[1], -1);
}

}  // namespace
