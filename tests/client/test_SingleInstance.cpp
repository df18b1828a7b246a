// One client per user: the lock, the shared block and the hand-over between two real processes.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ClientCodes.h"
#include "ClientTestSupport.h"
#include "FakeClientEngine.h"
#include "SingleInstance.h"
#include "TestSupport.h"

using namespace clienttest;

namespace {

// Another start, run as its own process: this test program again, told its role by the environment.
int RunChild(const std::string& runtimeDir, const char* role, const std::string& path)
{
    pid_t pid = fork();
    if (pid == 0) {
        setenv(role, path.c_str(), 1);
        setenv("XDG_RUNTIME_DIR", runtimeDir.c_str(), 1);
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
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int RunSecond(const std::string& runtimeDir, const std::string& path)
{
    return RunChild(runtimeDir, "TOVRA_TEST_SECOND_START", path);
}

}  // namespace

// Runs only inside a child of RunChild: as a second start it hands its path over and exits with what
// it got (0 accepted, 15 or 16 the refusal number, 2 second start not possible); as a crashing first
// start it takes the lock, publishes its window and dies without cleaning up.
TEST(SingleInstanceChild, DISABLED_Start)
{
    App();
    if (std::getenv("TOVRA_TEST_CRASHED_FIRST")) {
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
    int fd = shm_open(SingleInstance::BlockName().toLocal8Bit().constData(), O_RDONLY, 0);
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
    // A client that died left its block naming a window, and its socket file.
    ASSERT_EQ(RunChild(runtime.path().string(), "TOVRA_TEST_CRASHED_FIRST", "1"), 0);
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

TEST(SingleInstance, AForeignRuntimeFolderIsRefused)
{
    App();
    testsupport::TempDir runtime("client-single");
    chmod(runtime.path().c_str(), 0777);  // anyone may write here: not ours to trust
    testsupport::ScopedSetenv env("XDG_RUNTIME_DIR", runtime.path().string());
    SingleInstance s;
    EXPECT_EQ(s.Acquire(), SingleInstance::Role::Failed);
}
