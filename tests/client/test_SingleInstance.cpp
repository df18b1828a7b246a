// One client per user: the lock, the shared block and the hand-over between two real processes.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <grp.h>
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ClientCodes.h"
#include "ClientTestSupport.h"
#include "FakeClientEngine.h"
#include "Logger.h"
#include "SingleInstance.h"
#include "TestSupport.h"

using namespace clienttest;

namespace {

// Variables set in another start's environment.
using Environment = std::vector<std::pair<std::string, std::string>>;

// Another start, run as its own process: this test program again, told its role by the environment
// (without a runtime folder when runtimeDir is empty).
int RunChild(const std::string& runtimeDir, const char* role, const std::string& path, const Environment& env = {})
{
    pid_t pid = fork();
    if (pid == 0) {
        setenv(role, path.c_str(), 1);
        for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
        if (runtimeDir.empty()) {
            unsetenv("XDG_RUNTIME_DIR");
        } else {
            setenv("XDG_RUNTIME_DIR", runtimeDir.c_str(), 1);
        }
        execl("/proc/self/exe", "test_SingleInstance", "--gtest_filter=SingleInstanceChild.*",
              "--gtest_also_run_disabled_tests", nullptr);
        _exit(127);
    }
    int status = 0;
    // Serve the first start's socket while the second one talks to it.
    for (;;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        usleep(2000);
    }
    if (WIFSIGNALED(status)) return 1000 + WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int RunSecond(const std::string& runtimeDir, const std::string& path)
{
    return RunChild(runtimeDir, "TOVRA_TEST_SECOND_START", path);
}

// The whole life of a first start with a second one handing over: its socket and block lie in the
// folder given, its lock in the data folder's own; both folders are closed to others, and what it
// made is gone at its end. The second start's environment is this one's but for its runtime folder and
// what secondEnv sets.
void StartsAndHandsOver(const std::string& folder, const std::string& secondRuntime, const Environment& secondEnv = {})
{
    auto first = std::make_unique<SingleInstance>();
    ASSERT_EQ(first->Acquire(), SingleInstance::Role::First) << std::hex << first->LastError();
    first->SetWindowReady();
    const std::string lockFolder = SingleInstance::LockFolder().toStdString();
    for (const QString& made : {first->SocketPath(), first->BlockPath()}) {
        EXPECT_EQ(std::filesystem::path(made.toStdString()).parent_path(), folder);
        EXPECT_TRUE(std::filesystem::exists(made.toStdString())) << made.toStdString();
    }
    EXPECT_TRUE(std::filesystem::exists(lockFolder + "/tovra-duvuva.lock"));
    for (const std::string& used : {folder, lockFolder}) {
        struct stat st;
        ASSERT_EQ(lstat(used.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_EQ(st.st_uid, getuid());
    }
    std::vector<QString> asked;
    QObject::connect(first.get(), &SingleInstance::importRequested, [&](const QString& p, uint32_t* reply) {
        asked.push_back(p);
        *reply = 0;
    });
    EXPECT_EQ(RunChild(secondRuntime, "TOVRA_TEST_SECOND_START", "/tmp/d.rak", secondEnv), 0);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], QStringLiteral("/tmp/d.rak"));
    first.reset();
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    EXPECT_TRUE(std::filesystem::is_empty(lockFolder));
}

// Without the variable for the scope, and with it again after.
class ScopedUnsetenv {
public:
    explicit ScopedUnsetenv(const char* name) : name_(name)
    {
        const char* old = std::getenv(name);
        had_ = old != nullptr;
        if (had_) old_ = old;
        unsetenv(name);
    }
    ~ScopedUnsetenv()
    {
        if (had_) setenv(name_, old_.c_str(), 1);
    }

private:
    const char* name_;
    bool had_ = false;
    std::string old_;
};

class ScopedNoRuntimeDir : public ScopedUnsetenv {
public:
    ScopedNoRuntimeDir() : ScopedUnsetenv("XDG_RUNTIME_DIR") {}
};

}  // namespace

// Runs only inside a child of RunChild: as a second start it hands its path over and exits with what
// it got (0 accepted, 15 or 16 the refusal number, 2 second start not possible); as a crashing first
// start it takes the lock with its socket and block in the folder given, publishes its window and
// dies without cleaning up; as a first start on a full file system it exits with the errno of its
// failure (a crash shows as a signal); as a first start on a full data folder it exits with 0 when it
// runs and a second start ends quietly, else the errno of its failure or a number above 4; as a start
// that logs to the file given it exits with 0 when first, else the errno of its failure.
TEST(SingleInstanceChild, DISABLED_Start)
{
    App();
    if (const char* log = std::getenv("TOVRA_TEST_LOGGED_START")) {
        if (!TheLogger().Open(QString::fromUtf8(log), false)) _exit(9);
        SingleInstance start;
        if (start.Acquire() == SingleInstance::Role::First) _exit(0);
        _exit(static_cast<int>(start.LastError() & 0xFF));
    }
    if (std::getenv("TOVRA_TEST_FULL_RUNTIME")) {
        const std::string runtime = std::getenv("XDG_RUNTIME_DIR");
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", runtime.c_str(), "tmpfs", 0, "size=4k,mode=0700") != 0)
            _exit(5);
        // Every page taken.
        int fill = open((runtime + "/fill").c_str(), O_WRONLY | O_CREAT, 0600);
        char page[4096] = {};
        while (write(fill, page, sizeof page) > 0) {}
        close(fill);
        SingleInstance first;
        if (first.Acquire() != SingleInstance::Role::Failed) {
            first.SetWindowReady();  // where an unreserved page would fault
            _exit(6);
        }
        for (int err : {ENOSPC, EDQUOT})
            if (first.LastError() == HResultFromErrno(err)) _exit(err);
        _exit(7);
    }
    if (std::getenv("TOVRA_TEST_FULL_DATA")) {
        // The data folder full: the lock file can be made, but not its record.
        const std::string data = std::getenv("TOVRA_DATA_DIR");
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", data.c_str(), "tmpfs", 0, "size=4k,mode=0700") != 0)
            _exit(5);
        int fill = open((data + "/fill").c_str(), O_WRONLY | O_CREAT, 0600);
        char page[4096] = {};
        while (write(fill, page, sizeof page) > 0) {}
        const int filled = errno;
        close(fill);
        if (filled != ENOSPC) _exit(8);
        unsetenv("TOVRA_TEST_FULL_DATA");  // the second start it runs is only that
        SingleInstance first;
        if (first.Acquire() != SingleInstance::Role::First) _exit(static_cast<int>(first.LastError() & 0xFF));
        first.SetWindowReady();
        int asked = 0;
        QObject::connect(&first, &SingleInstance::importRequested, [&](const QString&, uint32_t* reply) {
            ++asked;
            *reply = 0;
        });
        // A second start has nobody to hand over to: it ends quietly.
        const bool quiet = RunSecond(std::getenv("XDG_RUNTIME_DIR"), "/tmp/e.rak") == 0 && asked == 0;
        first.Release();
        _exit(quiet ? 0 : 10);
    }
    if (const char* folder = std::getenv("TOVRA_TEST_CRASHED_FIRST")) {
        setenv("XDG_RUNTIME_DIR", folder, 1);
        auto* crashing = new SingleInstance;
        if (crashing->Acquire() != SingleInstance::Role::First) _exit(3);
        crashing->SetWindowReady();
        _exit(0);
    }
    const char* path = std::getenv("TOVRA_TEST_SECOND_START");
    if (!path) _exit(4);
    SingleInstance second;
    if (second.Acquire() != SingleInstance::Role::Second) _exit(2);
    uint32_t code = second.HandOver(QString::fromUtf8(path));
    _exit(static_cast<int>(code & 0xFF));
}

TEST(SingleInstance, ASecondStartHandsItsPathToTheFirst)
{
    App();
    testsupport::TempDir runtime("client-single");
    chmod(runtime.path().c_str(), 0700);
    testsupport::ScopedSetenv env("XDG_RUNTIME_DIR", runtime.path().string());
    testsupport::TempDir data("client-single-data");
    testsupport::ScopedSetenv dataEnv("TOVRA_DATA_DIR", data.path().string());

    SingleInstance first;
    ASSERT_EQ(first.Acquire(), SingleInstance::Role::First);
    // Before the window exists a second start ends silently, importing nothing.
    std::vector<QString> asked;
    uint32_t answer = 0;
    QObject::connect(&first, &SingleInstance::importRequested, [&](const QString& p, uint32_t* reply) {
        asked.push_back(p);
        *reply = answer;
    });
    EXPECT_EQ(RunSecond(runtime.path().string(), "/tmp/a.rak"), 0);
    EXPECT_TRUE(asked.empty());

    first.SetWindowReady();
    first.SetStatus(3);
    const std::string longPath = "/tmp/" + std::string(40, 'x') + "/日本語 path.rak";
    EXPECT_EQ(RunSecond(runtime.path().string(), longPath), 0);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], QString::fromUtf8(longPath.c_str()));

    answer = 0xA000000Fu;  // connected: refused, and the second start shows it
    EXPECT_EQ(RunSecond(runtime.path().string(), "/tmp/b.rak"), 0x0F);

    // The block is the user's own and has the published layout.
    const std::filesystem::path blockPath = first.BlockPath().toStdString();
    EXPECT_EQ(blockPath.parent_path(), runtime.path());
    EXPECT_EQ(blockPath.filename().string().rfind("HALVANE.Tovra.TovraDuvuva.", 0), 0u) << blockPath;
    int fd = open(first.BlockPath().toLocal8Bit().constData(), O_RDONLY);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 2064);
    unsigned char block[16];
    ASSERT_EQ(pread(fd, block, sizeof block, 0), 16);
    close(fd);
    EXPECT_EQ(block[0] | block[1] << 8, 2064);
    EXPECT_EQ(uint32_t(block[4] | block[5] << 8 | block[6] << 16 | block[7] << 24), uint32_t(getpid()));
    EXPECT_EQ(block[8], 3);
}

TEST(SingleInstance, ACrashedFirstStartDoesNotSilenceLaterOnes)
{
    App();
    testsupport::TempDir runtime("client-single");
    chmod(runtime.path().c_str(), 0700);
    testsupport::ScopedSetenv env("XDG_RUNTIME_DIR", runtime.path().string());
    // The dead client's socket and block were in the same folder as the next one's, or in another
    // whose longer path it recorded in the lock file.
    const std::string longer = runtime.File("a-longer-runtime-folder");
    ASSERT_EQ(mkdir(longer.c_str(), 0700), 0);
    for (const std::string& crashedIn : {runtime.path().string(), longer}) {
        SCOPED_TRACE(crashedIn);
        testsupport::TempDir data("client-single-data");
        testsupport::ScopedSetenv dataEnv("TOVRA_DATA_DIR", data.path().string());
        // A client that died left its block naming a window, its socket file and its record.
        ASSERT_EQ(RunChild(runtime.path().string(), "TOVRA_TEST_CRASHED_FIRST", crashedIn), 0);
        SingleInstance next;
        EXPECT_EQ(next.Acquire(), SingleInstance::Role::First);
        // And it serves hand-overs again.
        next.SetWindowReady();
        std::vector<QString> asked;
        QObject::connect(&next, &SingleInstance::importRequested, [&](const QString& p, uint32_t* reply) {
            asked.push_back(p);
            *reply = 0;
        });
        EXPECT_EQ(RunSecond(runtime.path().string(), "/tmp/c.rak"), 0);
        EXPECT_EQ(asked.size(), 1u);
    }
}

// A runtime folder that is missing or not the user's own and closed to others is passed over for a
// folder of the client's own in the data folder, whatever the data folder's mode.
TEST(SingleInstance, WithoutAPrivateRuntimeFolderTheDataFolderHoldsAPrivateOne)
{
    App();
    testsupport::TempDir dir("client-single");
    const std::string own = dir.File("own");
    ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
    ASSERT_EQ(symlink(own.c_str(), dir.File("link").c_str()), 0);
    struct Case {
        const char* name;
        const char* runtime;  // null: unset
        bool inDir;           // runtime names an entry of dir
        mode_t runtimeMode;   // of a folder made for it, 0 for none
        mode_t dataMode;
    };
    const Case cases[] = {
        {"unset, data folder 0755", nullptr, false, 0, 0755},
        {"unset, data folder 0700", nullptr, false, 0, 0700},
        {"empty", "", false, 0, 0755},
        {"relative", "relative/run", false, 0, 0755},
        {"user's own 0755", "open", true, 0755, 0755},
        {"user's own 0777", "everyone", true, 0777, 0755},
        {"user's own 0711", "passable", true, 0711, 0711},
        {"link to a private folder", "link", true, 0, 0755},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string runtime = !c.runtime ? "" : c.inDir ? dir.File(c.runtime) : c.runtime;
        if (c.runtimeMode) {
            ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
            ASSERT_EQ(chmod(runtime.c_str(), c.runtimeMode), 0);
        }
        const std::string data = dir.File(std::string("data-") + std::to_string(&c - cases));
        ASSERT_EQ(mkdir(data.c_str(), 0700), 0);
        ASSERT_EQ(chmod(data.c_str(), c.dataMode), 0);
        testsupport::ScopedSetenv dataEnv("TOVRA_DATA_DIR", data);
        ScopedNoRuntimeDir noRuntime;
        std::optional<testsupport::ScopedSetenv> runtimeEnv;
        if (c.runtime) runtimeEnv.emplace("XDG_RUNTIME_DIR", runtime);

        StartsAndHandsOver(data + "/run", runtime);
        // Neither the runtime folder passed over nor the data folder was changed.
        if (c.runtimeMode) {
            EXPECT_TRUE(std::filesystem::is_empty(runtime));
        }
        EXPECT_TRUE(std::filesystem::is_empty(own));
        struct stat st;
        ASSERT_EQ(stat(data.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, c.dataMode);
    }
}

// The socket's path must fit into a local socket's name (106 bytes as Qt makes it): one that does not
// is told in the log and fails the start before anything is made, never cut short.
TEST(SingleInstance, ASocketPathTooLongForALocalSocketIsAClearError)
{
    App();
    testsupport::TempDir dir("client-single");
    ScopedNoRuntimeDir noRuntime;
    const std::string tailStart = "/run/tovra-duvuva.";
    const std::string tail = tailStart + std::string(16, 'x') + ".sock";
    for (size_t length : {size_t(106), size_t(107), size_t(400)}) {
        SCOPED_TRACE(length);
        // A data folder whose socket path has exactly this length.
        std::string data = dir.File("d");
        ASSERT_LT(data.size() + tail.size(), length);
        for (size_t left = length - tail.size() - data.size(); left > 0;) {
            const size_t part = std::min<size_t>(left, 200);
            data += part == 1 ? "x" : "/" + std::string(part - 1, 'x');
            left -= part;
        }
        std::filesystem::create_directories(data);
        ASSERT_EQ((data + tail).size(), length);
        testsupport::ScopedSetenv dataEnv("TOVRA_DATA_DIR", data);
        if (length <= 106) {
            StartsAndHandsOver(data + "/run", "");
        } else {
            const std::string log = dir.File("start.log");
            EXPECT_EQ(RunChild("", "TOVRA_TEST_LOGGED_START", log), ENAMETOOLONG);
            EXPECT_TRUE(std::filesystem::is_empty(data));
            const std::string text = testsupport::ReadBytes(log);
            EXPECT_NE(text.find("[error] socket path " + data + tailStart), std::string::npos) << text;
            EXPECT_NE(text.find(".sock is " + std::to_string(length) + " bytes long, more than the 106"),
                      std::string::npos)
                << text;
        }
        std::filesystem::remove_all(dir.File("d"));
    }
}

namespace {

constexpr uid_t kOtherUser = 65534;

// What another local user can make before the victim (this test, root) starts: every name it could
// predict in the shared places, as open folders, open files or links into the victim's way. Each is
// removed again by the fixture.
class NamesTakenFirst : public ::testing::Test {
protected:
    void SetUp() override
    {
        App();
        if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    }
    void TearDown() override
    {
        for (auto it = made_.rbegin(); it != made_.rend(); ++it) std::filesystem::remove_all(*it);
    }

    // Made by the other user ('d' a folder open to all, 'p' a folder of its own, 'l' a link, else a
    // file); names that exist already are left alone.
    void TakeFirst(const std::vector<std::pair<std::string, char>>& names)
    {
        std::vector<std::pair<std::string, char>> todo;
        for (const auto& [path, kind] : names) {
            struct stat st;
            if (lstat(path.c_str(), &st) == 0) continue;
            todo.push_back({path, kind});
            made_.push_back(path);
        }
        pid_t pid = fork();
        if (pid == 0) {
            if (setgroups(0, nullptr) != 0 || setgid(kOtherUser) != 0 || setuid(kOtherUser) != 0) _exit(1);
            umask(0);
            for (const auto& [path, kind] : todo) {
                if (kind == 'd' || kind == 'p') {
                    mkdir(path.c_str(), kind == 'd' ? 0777 : 0700);
                } else if (kind == 'l') {
                    symlink("/dev/null", path.c_str());
                } else {
                    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
                    if (fd >= 0 && ftruncate(fd, 2064) == 0) close(fd);
                }
            }
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    std::vector<std::string> made_;
};

}  // namespace

TEST_F(NamesTakenFirst, OnlyTheRuntimeFolderAndTheDataFoldersOwnAreUsed)
{
    testsupport::TempDir runtime("client-single");
    chmod(runtime.path().c_str(), 0700);
    testsupport::ScopedSetenv env("XDG_RUNTIME_DIR", runtime.path().string());
    testsupport::TempDir data("client-single-data");
    testsupport::ScopedSetenv dataEnv("TOVRA_DATA_DIR", data.path().string());
    struct stat st;
    ASSERT_EQ(stat(runtime.path().c_str(), &st), 0);
    const std::string uid = std::to_string(getuid());
    const std::string shm = "/dev/shm/HALVANE.Tovra.TovraDuvuva";
    TakeFirst({{shm, 'f'},
               {shm + "." + uid, 'f'},
               {shm + "." + uid + "." + std::to_string(st.st_ino), 'f'},
               {shm + "." + uid + "." + std::to_string(st.st_ino + 1), 'l'},
               {"/tmp/tovra-duvuva-" + uid, 'd'},
               {"/tmp/tovra-duvuva.lock", 'f'},
               {"/tmp/tovra-duvuva.sock", 'l'}});
    StartsAndHandsOver(runtime.path().string(), runtime.path().string());
}

TEST_F(NamesTakenFirst, WithoutARuntimeFolderTheDataFolderIsUsed)
{
    testsupport::TempDir data("client-single-data");
    chmod(data.path().c_str(), 0755);
    testsupport::ScopedSetenv dataEnv("TOVRA_DATA_DIR", data.path().string());
    ScopedNoRuntimeDir noRuntime;
    const std::string uid = std::to_string(getuid());
    const passwd* pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    // The folders fixed names in /tmp would give, made by the other user.
    TakeFirst({{"/tmp/tovra-duvuva-" + uid, 'd'}, {"/tmp/runtime-" + std::string(pw->pw_name), 'p'}});
    StartsAndHandsOver(data.path().string() + "/run", "");
}

// Each start picks its runtime folder from its own environment (a desktop session, a remote one
// without any, a link to the same folder, `su` keeping another user's) and spells the data folder its
// own way (TOVRA_DATA_DIR or HOME, with a trailing slash, a home reached through a link), but the user
// has one client: whatever the two environments, the second start finds the first and hands over to it.
TEST_F(NamesTakenFirst, ASecondStartFromAnyEnvironmentHandsOverToTheFirst)
{
    testsupport::TempDir dir("client-single");
    chmod(dir.path().c_str(), 0777);  // where the other user makes its folder
    const std::string own = dir.File("own");
    ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
    ASSERT_EQ(symlink(own.c_str(), dir.File("link").c_str()), 0);
    const std::string theirs = dir.File("theirs");
    TakeFirst({{theirs, 'p'}});
    struct stat st;
    ASSERT_EQ(lstat(theirs.c_str(), &st), 0);
    ASSERT_EQ(st.st_uid, kOtherUser);
    // Short, so that a socket in a data folder under a home fits a local socket's name.
    testsupport::TempDir homes("csh");
    enum class Spelling { kDataDir, kDataDirTrailingSlash, kHomeTrailingSlash, kHomeThroughALink };
    struct Env {
        const char* name;
        std::string runtime;  // empty: unset
        Spelling data = Spelling::kDataDir;
    };
    const Env envs[] = {{"own", own},
                        {"none", ""},
                        {"link to own", dir.File("link")},
                        {"another user's", theirs},
                        {"own, data folder with a trailing slash", own, Spelling::kDataDirTrailingSlash},
                        {"none, home with a trailing slash", "", Spelling::kHomeTrailingSlash},
                        {"none, home through a link", "", Spelling::kHomeThroughALink}};
    int round = 0;
    for (const Env& first : envs) {
        for (const Env& second : envs) {
            SCOPED_TRACE(std::string("first: ") + first.name + ", second: " + second.name);
            const std::string home = homes.File(std::to_string(round));
            const std::string homeLink = homes.File(std::to_string(round++) + "l");
            const std::string underHome = "/.local/share/HALVANE/tovra/tovra-access";
            std::filesystem::create_directories(home + underHome);
            ASSERT_EQ(symlink(home.c_str(), homeLink.c_str()), 0);
            // TOVRA_DATA_DIR (empty: none, so HOME decides) and HOME as a start's environment has them;
            // the data folder they reach is the same.
            const auto spell = [&](Spelling s) -> std::pair<std::string, std::string> {
                switch (s) {
                case Spelling::kDataDir: return {home + underHome, home};
                case Spelling::kDataDirTrailingSlash: return {home + underHome + "/", home};
                case Spelling::kHomeTrailingSlash: return {"", home + "/"};
                case Spelling::kHomeThroughALink: return {"", homeLink};
                }
                return {};
            };
            const auto [firstData, firstHome] = spell(first.data);
            const auto [secondData, secondHome] = spell(second.data);
            testsupport::ScopedSetenv dataEnv("TOVRA_DATA_DIR", firstData);
            testsupport::ScopedSetenv dataHomeEnv("XDG_DATA_HOME", "");
            testsupport::ScopedSetenv homeEnv("HOME", firstHome);
            ScopedNoRuntimeDir noRuntime;
            std::optional<testsupport::ScopedSetenv> runtimeEnv;
            if (!first.runtime.empty()) runtimeEnv.emplace("XDG_RUNTIME_DIR", first.runtime);
            // Only the first's own private folder holds its socket and block.
            const std::string firstDataFolder = firstData.empty() ? firstHome + underHome : firstData;
            StartsAndHandsOver(first.runtime == own ? own : firstDataFolder + "/run", second.runtime,
                               {{"TOVRA_DATA_DIR", secondData}, {"HOME", secondHome}});
            EXPECT_TRUE(std::filesystem::is_empty(own));
        }
    }
}

// Clients of two data folders (another TOVRA_DATA_DIR, XDG_DATA_HOME or HOME) in one runtime folder are
// both first; each keeps its own block and socket, so each one's second starts reach it, also after
// the other has ended.
TEST(SingleInstance, TwoDataFoldersInOneRuntimeFolderEachKeepTheirOwnHandOver)
{
    App();
    testsupport::TempDir runtime("client-single");
    chmod(runtime.path().c_str(), 0700);
    testsupport::ScopedSetenv runtimeEnv("XDG_RUNTIME_DIR", runtime.path().string());
    testsupport::TempDir dir("client-single-data");
    for (const char* variable : {"TOVRA_DATA_DIR", "XDG_DATA_HOME", "HOME"}) {
        SCOPED_TRACE(variable);
        ScopedUnsetenv noData("TOVRA_DATA_DIR");
        ScopedUnsetenv noDataHome("XDG_DATA_HOME");
        std::optional<testsupport::ScopedSetenv> env;
        const auto use = [&](const std::string& name) {
            env.reset();
            env.emplace(variable, dir.File(std::string(variable) + "-" + name));
            // As the client makes it before it starts.
            std::filesystem::create_directories(
                std::filesystem::path(SingleInstance::LockFolder().toStdString()).parent_path());
        };
        struct Running {
            std::unique_ptr<SingleInstance> client = std::make_unique<SingleInstance>();
            std::vector<std::string> asked;
        };
        Running a, b;
        for (auto [name, running] : {std::pair{"a", &a}, std::pair{"b", &b}}) {
            use(name);
            ASSERT_EQ(running->client->Acquire(), SingleInstance::Role::First) << name;
            running->client->SetWindowReady();
            running->client->SetStatus(running == &a ? 1 : 3);
            QObject::connect(running->client.get(), &SingleInstance::importRequested,
                             [running](const QString& p, uint32_t* reply) {
                                 running->asked.push_back(p.toStdString());
                                 *reply = 0;
                             });
        }
        EXPECT_NE(a.client->BlockPath().toStdString(), b.client->BlockPath().toStdString());
        EXPECT_NE(a.client->SocketPath().toStdString(), b.client->SocketPath().toStdString());
        use("a");
        EXPECT_EQ(RunSecond(runtime.path().string(), "/tmp/a.rak"), 0);
        use("b");
        EXPECT_EQ(RunSecond(runtime.path().string(), "/tmp/b.rak"), 0);
        EXPECT_EQ(a.asked, std::vector<std::string>{"/tmp/a.rak"});
        EXPECT_EQ(b.asked, std::vector<std::string>{"/tmp/b.rak"});

        // B's end leaves A's block, with what A wrote, and A's socket.
        const std::string aBlock = a.client->BlockPath().toStdString();
        const std::string aSocket = a.client->SocketPath().toStdString();
        b.client.reset();
        unsigned char block[12] = {};
        int fd = open(aBlock.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(pread(fd, block, sizeof block, 0), 12);
        close(fd);
        EXPECT_EQ(block[0] | block[1] << 8, 2064);
        EXPECT_EQ(uint32_t(block[4] | block[5] << 8 | block[6] << 16 | block[7] << 24), uint32_t(getpid()));
        EXPECT_EQ(block[8], 1);
        EXPECT_TRUE(std::filesystem::is_socket(aSocket));
        use("a");
        EXPECT_EQ(RunSecond(runtime.path().string(), "/tmp/a2.rak"), 0);
        EXPECT_EQ(a.asked, (std::vector<std::string>{"/tmp/a.rak", "/tmp/a2.rak"}));
        a.client.reset();
        env.reset();
        EXPECT_TRUE(std::filesystem::is_empty(runtime.path()));
    }
}

// `su` without a login keeps the caller's runtime folder: whatever its owner put there, the client
// neither joins nor blocks on it.
TEST_F(NamesTakenFirst, ARuntimeFolderOfAnotherUserIsPassedOver)
{
    testsupport::TempDir dir("client-single");
    chmod(dir.path().c_str(), 0777);
    const std::string theirs = dir.File("run-user");
    TakeFirst({{theirs, 'p'},
               {theirs + "/tovra-duvuva.lock", 'f'},
               {theirs + "/HALVANE.Tovra.TovraDuvuva", 'f'},
               {theirs + "/tovra-duvuva.sock", 'l'}});
    const std::string data = dir.File("data");
    ASSERT_EQ(mkdir(data.c_str(), 0755), 0);
    testsupport::ScopedSetenv dataEnv("TOVRA_DATA_DIR", data);
    testsupport::ScopedSetenv runtimeEnv("XDG_RUNTIME_DIR", theirs);
    StartsAndHandsOver(data + "/run", theirs);
    size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(theirs)) {
        ++entries;
        struct stat st;
        ASSERT_EQ(lstat(entry.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, kOtherUser) << entry.path();
    }
    EXPECT_EQ(entries, 3u);
}

// Only a data folder open to all lets another user make the client's folder first: it is refused,
// never used.
TEST_F(NamesTakenFirst, AFolderInTheDataFolderMadeByAnotherUserIsRefused)
{
    testsupport::TempDir data("client-single-data");
    chmod(data.path().c_str(), 0777);
    testsupport::ScopedSetenv dataEnv("TOVRA_DATA_DIR", data.path().string());
    ScopedNoRuntimeDir noRuntime;
    const std::string run = data.File("run");
    for (char kind : {'d', 'p', 'l'}) {
        SCOPED_TRACE(kind);
        TakeFirst({{run, kind}});
        {
            SingleInstance s;
            EXPECT_EQ(s.Acquire(), SingleInstance::Role::Failed);
            EXPECT_EQ(s.LastError(), HResultFromErrno(EPERM));
        }
        if (kind != 'l') {
            EXPECT_TRUE(std::filesystem::is_empty(run));
        }
        std::filesystem::remove_all(run);
    }
}

TEST(SingleInstance, AFullFileSystemIsAnErrorNotACrash)
{
    App();
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
    testsupport::TempDir runtime("client-single");
    chmod(runtime.path().c_str(), 0700);
    testsupport::TempDir data("client-single-data");
    testsupport::ScopedSetenv dataEnv("TOVRA_DATA_DIR", data.path().string());
    // A crash shows as 1000 + its signal, the failure as its errno.
    const int rc = RunChild(runtime.path().string(), "TOVRA_TEST_FULL_RUNTIME", "1");
    EXPECT_TRUE(rc == ENOSPC || rc == EDQUOT) << rc;
}

// The lock file's record of where the block and socket lie cannot be written: the client runs all the
// same, without a hand-over.
TEST(SingleInstance, AFullDataFolderCostsOnlyTheHandOver)
{
    App();
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
    testsupport::TempDir runtime("client-single");
    chmod(runtime.path().c_str(), 0700);
    testsupport::TempDir data("client-single-data");
    testsupport::ScopedSetenv dataEnv("TOVRA_DATA_DIR", data.path().string());
    EXPECT_EQ(RunChild(runtime.path().string(), "TOVRA_TEST_FULL_DATA", "1"), 0);
    EXPECT_TRUE(std::filesystem::is_empty(runtime.path()));
    EXPECT_TRUE(std::filesystem::is_empty(data.path()));
}
