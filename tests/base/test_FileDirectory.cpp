#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "Directory.h"
#include "File.h"
#include "QelError_linux.h"

namespace fs = std::filesystem;

namespace {

class TempDir : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "tovra-filedir-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }

    fs::path dir_;
};

void WriteFile(const std::string& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Message()
{
    return QelGetLastError()->message;
}

using FileCopy = TempDir;

TEST_F(FileCopy, CopiesAcrossChunkBoundaries)
{
    for (size_t size : {0, 1, 2047, 2048, 2049, 4096, 5000}) {
        std::string content(size, '\0');
        for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 31 + 7);
        WriteFile(Path("src"), content);
        ASSERT_TRUE(File_Copy(Path("src").c_str(), Path("dst").c_str())) << size << ": " << Message();
        EXPECT_EQ(ReadFile(Path("dst")), content) << size;
    }
}

TEST_F(FileCopy, TruncatesLongerDestination)
{
    WriteFile(Path("src"), "short");
    WriteFile(Path("dst"), std::string(10000, 'x'));
    ASSERT_TRUE(File_Copy(Path("src").c_str(), Path("dst").c_str()));
    EXPECT_EQ(ReadFile(Path("dst")), "short");
}

TEST_F(FileCopy, OpenFailuresNameTheirPath)
{
    WriteFile(Path("src"), "data");
    struct Case {
        std::string source, destination, message;
    } cases[] = {
        {Path("missing"), Path("dst"), "fopen failed :" + Path("missing") + " :No such file or directory"},
        {Path("src"), Path("nodir/dst"), "fopen failed :" + Path("nodir/dst") + " :No such file or directory"},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(File_Copy(c.source.c_str(), c.destination.c_str()));
        EXPECT_EQ(QelGetLastError()->code, QEL_ERR_SYSTEM);
        EXPECT_EQ(Message(), c.message);
    }
    EXPECT_FALSE(fs::exists(Path("dst")));
}

TEST_F(FileCopy, ReadErrorIsReported)
{
    // A folder opens for reading but cannot be read.
    fs::create_directory(Path("folder"));
    EXPECT_FALSE(File_Copy(Path("folder").c_str(), Path("dst").c_str()));
    EXPECT_EQ(Message(), "fread failed :" + Path("folder") + " :Is a directory");
}

TEST_F(FileCopy, WriteErrorIsReportedAlsoWhenOnlyTheFinalFlushFails)
{
    // /dev/full takes buffered bytes and refuses them when they are flushed.
    for (size_t size : {10, 5000}) {
        WriteFile(Path("src"), std::string(size, 'a'));
        EXPECT_FALSE(File_Copy(Path("src").c_str(), "/dev/full")) << size;
        EXPECT_EQ(QelGetLastError()->code, QEL_ERR_SYSTEM);
        EXPECT_EQ(Message(), "fwrite failed :/dev/full :No space left on device") << size;
    }
}

TEST_F(FileCopy, OntoItselfKeepsTheFile)
{
    WriteFile(Path("src"), "precious");
    fs::create_symlink(Path("src"), Path("link"));
    for (const std::string& destination : {Path("src"), Path("link"), dir_.string() + "/./src"}) {
        EXPECT_FALSE(File_Copy(Path("src").c_str(), destination.c_str())) << destination;
        EXPECT_EQ(Message().rfind("fopen failed :" + destination, 0), 0u) << Message();
        EXPECT_EQ(ReadFile(Path("src")), "precious");
    }
}

using DirectoryTest = TempDir;

TEST_F(DirectoryTest, MakeCreatesPrivateFolder)
{
    mode_t old = umask(0);
    bool made = Directory_Make(Path("data").c_str());
    umask(old);
    ASSERT_TRUE(made) << Message();
    struct stat st;
    ASSERT_EQ(stat(Path("data").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(DirectoryTest, MakeFailures)
{
    fs::create_directory(Path("exists"));
    struct Case {
        std::string path, reason;
    } cases[] = {
        {Path("exists"), "File exists"},
        {Path("no/parent"), "No such file or directory"},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(Directory_Make(c.path.c_str()));
        EXPECT_EQ(QelGetLastError()->code, QEL_ERR_SYSTEM);
        EXPECT_EQ(Message(), "mkdir failed :" + c.path + " :" + c.reason);
    }
}

using Found = std::vector<std::pair<std::string, std::string>>;

void Collect(const char* name, const char* path, void* user_data)
{
    static_cast<Found*>(user_data)->emplace_back(name, path);
}

TEST_F(DirectoryTest, FindFilesHandsOutRegularFilesOnly)
{
    WriteFile(Path("a.pem"), "a");
    WriteFile(Path("b.pem"), "b");
    WriteFile(Path(".hidden"), "h");
    fs::create_directory(Path("sub"));
    WriteFile(Path("sub/deep.pem"), "d");
    fs::create_symlink(Path("a.pem"), Path("link-to-file"));
    fs::create_symlink(Path("sub"), Path("link-to-dir"));
    fs::create_symlink(Path("nowhere"), Path("dangling"));
    ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);

    Found found;
    ASSERT_TRUE(Directory_FindFiles(dir_.c_str(), Collect, &found));
    std::sort(found.begin(), found.end());
    Found expected = {{".hidden", Path(".hidden")}, {"a.pem", Path("a.pem")}, {"b.pem", Path("b.pem")}};
    EXPECT_EQ(found, expected);
}

TEST_F(DirectoryTest, FindFilesWithOnlySubfoldersCallsNothing)
{
    fs::create_directory(Path("one"));
    fs::create_directory(Path("two"));
    Found found;
    EXPECT_TRUE(Directory_FindFiles(dir_.c_str(), Collect, &found));
    EXPECT_TRUE(found.empty());
}

TEST_F(DirectoryTest, FindFilesOnMissingFolderFails)
{
    Found found;
    EXPECT_FALSE(Directory_FindFiles(Path("missing").c_str(), Collect, &found));
    EXPECT_EQ(QelGetLastError()->code, QEL_ERR_SYSTEM);
    EXPECT_EQ(Message(), "FindFirstFile failed :No such file or directory");
    EXPECT_TRUE(found.empty());
}

TEST_F(DirectoryTest, FindFilesRefusesToCutAFullPath)
{
    // The folder's own name fits the path limit; with the file name added it does not.
    WriteFile(Path("certificate.pem"), "c");
    std::string folder = dir_.string();
    while (folder.size() < PATH_MAX - 10) folder += "/.";
    Found found;
    EXPECT_FALSE(Directory_FindFiles(folder.c_str(), Collect, &found));
    EXPECT_EQ(QelGetLastError()->code, QEL_ERR_SYSTEM);
    EXPECT_TRUE(found.empty());
}

}  // namespace
