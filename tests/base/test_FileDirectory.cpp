/*
 * Exercises the file and folder helpers File_Copy, File_ReadAll, File_WriteReplace, Directory_Make
 * and Directory_FindFiles against real files in a fresh temporary folder for each test. Failures
 * return false, and the tests read the recorded error back through Message(), most often in the
 * form '<call> failed :<path> :<system reason>'. Beyond the message, the tests check what a
 * failure leaves behind: no destination when the source is missing, an untouched source when
 * copying onto itself, an unchanged buffer, the old target after a failed replace, and no stray
 * temporary file. Every group shares the TempDir fixture through aliases, so each test starts in
 * an empty folder that is removed afterwards.
 */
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

#include "AutoFree.h"
#include "Buffer.h"
#include "Directory.h"
#include "File.h"
#include "QelError_linux.h"

namespace fs = std::filesystem;

namespace {

class TempDir : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the six X's in place, so the string's own storage is passed and then
        // holds the name that was created.
        std::string pattern = (fs::temp_directory_path() / "tovra-filedir-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override
    {
        std::error_code ec;
        // The error_code overload keeps cleanup from throwing when removal fails.
        fs::remove_all(dir_, ec);
    }
    // Joins a name onto the test folder; names with slashes give nested paths such as nodir/dst.
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }

    fs::path dir_;
};

void WriteFile(const std::string& path, const std::string& content)
{
    // A temporary stream that is flushed and closed at the end of the statement, so the file is
    // complete before the next call reads it.
    std::ofstream(path, std::ios::binary) << content;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // Binary mode and streambuf iterators keep every byte, zeros included.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Message()
{
    return QelGetLastError()->message;
}

using FileCopy = TempDir;

TEST_F(FileCopy, CopiesAcrossChunkBoundaries)
{
    // Sizes on both sides of 2048 and 4096, plus 0 and 1, check that no byte is lost or added
    // where a chunk ends.
    for (size_t size : {0, 1, 2047, 2048, 2049, 4096, 5000}) {
        std::string content(size, '\0');
        // Bytes i*31+7 wrap modulo 256, so the content is not text: index 0 gives 7 and index 1
        // gives 38, and the larger files also contain zero bytes.
        for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 31 + 7);
        WriteFile(Path("src"), content);
        ASSERT_TRUE(File_Copy(Path("src").c_str(), Path("dst").c_str())) << size << ": " << Message();
        EXPECT_EQ(ReadFile(Path("dst")), content) << size;
    }
}

TEST_F(FileCopy, TruncatesLongerDestination)
{
    WriteFile(Path("src"), "short");
    // 10000 bytes against 5: the destination must be truncated when it is opened, not overwritten
    // in place.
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
    // The missing-source case must not create dst, so that failure comes before the destination is
    // created.
    EXPECT_FALSE(fs::exists(Path("dst")));
}

TEST_F(FileCopy, ReadErrorIsReported)
{
    // A folder opens for reading but cannot be read.
    fs::create_directory(Path("folder"));
    // The failure is reported against the source path, with the reason fread gave.
    EXPECT_FALSE(File_Copy(Path("folder").c_str(), Path("dst").c_str()));
    EXPECT_EQ(Message(), "fread failed :" + Path("folder") + " :Is a directory");
}

TEST_F(FileCopy, WriteErrorIsReportedAlsoWhenOnlyTheFinalFlushFails)
{
    // /dev/full takes buffered bytes and refuses them when they are flushed.
    for (size_t size : {10, 5000}) {
        // 10 bytes stay in the stdio buffer until the final flush, while 5000 bytes force earlier
        // writes; both must give the same fwrite message.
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
    // The same file reached by its own path, by a symbolic link and by a path containing '/./'; a
    // check that compared the names as text would catch only the first.
    for (const std::string& destination : {Path("src"), Path("link"), dir_.string() + "/./src"}) {
        EXPECT_FALSE(File_Copy(Path("src").c_str(), destination.c_str())) << destination;
        // The call fails when it opens the destination, before anything could be truncated, so the
        // content stays "precious".
        EXPECT_EQ(Message().rfind("fopen failed :" + destination, 0), 0u) << Message();
        EXPECT_EQ(ReadFile(Path("src")), "precious");
    }
}

using FileReadAll = TempDir;

TEST_F(FileReadAll, AppendsTheWholeFileAcrossChunkBoundaries)
{
    // Sizes on both sides of 8192, plus 0 and 1.
    for (size_t size : {0, 1, 8191, 8192, 8193, 20000}) {
        std::string content(size, '\0');
        for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 31 + 7);
        WriteFile(Path("src"), content);
        BufferPtr buf(Buffer_New());
        // The buffer already holds "kept", and File_ReadAll appends after it instead of replacing
        // it.
        ASSERT_TRUE(Buffer_AppendStr(buf.get(), "kept"));
        ASSERT_TRUE(File_ReadAll(Path("src").c_str(), buf.get())) << size << ": " << Message();
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf->data), buf->length), "kept" + content) << size;
    }
}

// Only regular files are read; a pipe without a writer must not hang the caller.
TEST_F(FileReadAll, RefusesWhatIsNoRegularFile)
{
    // Neither a folder nor a FIFO is a regular file; each case must fail before anything is
    // appended, leaving only "kept".
    ASSERT_EQ(mkdir(Path("folder").c_str(), 0700), 0);
    ASSERT_EQ(mkfifo(Path("pipe").c_str(), 0600), 0);
    const std::pair<std::string, std::string> cases[] = {
        {Path("missing"), "fopen failed :" + Path("missing") + " :No such file or directory"},
        {Path("folder"), "fopen failed :" + Path("folder") + " :Is a directory"},
        {Path("pipe"), "fopen failed :" + Path("pipe") + " :Invalid argument"},
    };
    for (const auto& [path, message] : cases) {
        BufferPtr buf(Buffer_New());
        ASSERT_TRUE(Buffer_AppendStr(buf.get(), "kept"));
        EXPECT_FALSE(File_ReadAll(path.c_str(), buf.get())) << path;
        EXPECT_EQ(QelGetLastError()->code, QEL_ERR_SYSTEM) << path;
        EXPECT_EQ(Message(), message);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf->data), buf->length), "kept") << path;
    }
}

using FileReplace = TempDir;

TEST_F(FileReplace, ReplacesContentWithPrivateModeAndLeavesNoTemporary)
{
    std::string target = Path("summary.dat");
    WriteFile(target, "old content");
    // Starting from 0644 shows that the final mode comes from the mode argument, not from the old
    // file.
    chmod(target.c_str(), 0644);
    const FileChunk chunks[] = {{"new ", 4}, {"content", 7}};
    // Once with a null temporary name and once with an explicit one; each pass writes the target
    // again.
    for (const char* tmp : {static_cast<const char*>(nullptr), "summary.dat.tmp"}) {
        std::string tmp_path = tmp ? Path(tmp) : std::string();
        ASSERT_TRUE(File_WriteReplace(target.c_str(), tmp ? tmp_path.c_str() : nullptr, chunks, 2, 0600)) << Message();
        EXPECT_EQ(ReadFile(target), "new content");
        struct stat st;
        ASSERT_EQ(stat(target.c_str(), &st), 0);
        // 07777 strips the file-type bits, so only the permission and special bits are compared.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
        // Only the target remains, so the temporary file was used up on success.
        EXPECT_EQ(names, std::vector<std::string>{"summary.dat"});
    }
}

TEST_F(FileReplace, FailureKeepsTheOldFile)
{
    std::string target = Path("req.dat");
    WriteFile(target, "old");
    const FileChunk chunk = {"new", 3};
    // The temporary name lies in a folder that does not exist.
    std::string bad_tmp = Path("missing/req.dat.tmp");
    EXPECT_FALSE(File_WriteReplace(target.c_str(), bad_tmp.c_str(), &chunk, 1, 0600));
    EXPECT_EQ(Message().rfind("fopen failed :" + bad_tmp, 0), 0u) << Message();
    EXPECT_EQ(ReadFile(target), "old");

    // A temporary name that is a link is not followed.
    std::string victim = Path("victim");
    WriteFile(victim, "keep");
    std::string link_tmp = Path("req.dat.tmp");
    ASSERT_EQ(symlink(victim.c_str(), link_tmp.c_str()), 0);
    // A symbolic link at the temporary name must make the call fail rather than write through it
    // into victim.
    EXPECT_FALSE(File_WriteReplace(target.c_str(), link_tmp.c_str(), &chunk, 1, 0600));
    EXPECT_EQ(ReadFile(victim), "keep");
    EXPECT_EQ(ReadFile(target), "old");

    // A target that cannot be replaced (a folder) leaves no temporary behind.
    std::string folder = Path("folder");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((folder + "/x").c_str(), 0700), 0);
    // A file cannot replace a folder, and this one is not empty either, so rename fails after the
    // temporary file was written.
    EXPECT_FALSE(File_WriteReplace(folder.c_str(), nullptr, &chunk, 1, 0600));
    EXPECT_EQ(Message().rfind("rename failed :" + folder, 0), 0u) << Message();
    size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(dir_)) {
        (void)entry;
        ++entries;
    }
    EXPECT_EQ(entries, 4u);  // req.dat, victim, req.dat.tmp (the link), folder
}

using DirectoryTest = TempDir;

TEST_F(DirectoryTest, MakeCreatesPrivateFolder)
{
    // With umask 0 nothing is masked off, so a 0700 result comes from the mode the call itself
    // passes; the old mask is restored before any assertion can return early.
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
    // An existing folder gives EEXIST, and a missing parent gives ENOENT, so no parent folders are
    // created.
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

// Adapts the name-and-path callback to a vector passed through user_data.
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
    // Links to a file, to a folder and to nothing, a FIFO and a subfolder are all skipped, and
    // sub/deep.pem shows there is no descent.
    fs::create_symlink(Path("a.pem"), Path("link-to-file"));
    fs::create_symlink(Path("sub"), Path("link-to-dir"));
    fs::create_symlink(Path("nowhere"), Path("dangling"));
    ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);

    Found found;
    ASSERT_TRUE(Directory_FindFiles(dir_.c_str(), Collect, &found));
    // Sorted because the order of directory entries is not fixed.
    std::sort(found.begin(), found.end());
    // Names starting with a dot are included, and each path is the folder joined with the name.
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
    // Unlike the other messages, this one names no path.
    EXPECT_EQ(Message(), "FindFirstFile failed :No such file or directory");
    EXPECT_TRUE(found.empty());
}

TEST_F(DirectoryTest, FindFilesRefusesToCutAFullPath)
{
    // The folder's own name fits the path limit; with the file name added it does not.
    WriteFile(Path("certificate.pem"), "c");
    // Appending "/." keeps pointing at the same folder while lengthening the text to at least
    // PATH_MAX - 10, still below the limit; adding "/certificate.pem" (16 bytes) pushes it past.
    std::string folder = dir_.string();
    while (folder.size() < PATH_MAX - 10) folder += "/.";
    Found found;
    EXPECT_FALSE(Directory_FindFiles(folder.c_str(), Collect, &found));
    EXPECT_EQ(QelGetLastError()->code, QEL_ERR_SYSTEM);
    // No callback is made with a truncated path.
    EXPECT_TRUE(found.empty());
}

}  // namespace
