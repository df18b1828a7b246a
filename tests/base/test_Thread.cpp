/*
 * Tests the Linux thread record. Thread_Create starts a routine and fills the record's running,
 * has_event and id fields, and Thread_SendSignal sets its stop event. Thread_WaitForSignal returns
 * 0 once that event is set, 1 when the timeout passes and -1 on error. Thread_Join waits for the
 * routine to end, and Thread_Close joins it and releases the event. Workers get their job through
 * the void pointer and write results into atomics that the test reads after the join; each worker
 * calls QelError_FreeThreadError as its last step.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/kcmp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "QelError_linux.h"
#include "Thread_linux.h"

namespace {

using Clock = std::chrono::steady_clock;

// Zeroed like its owners zero it; closed like their destructors close it.
struct OwnedThread {
    Thread thread;
    // Zero bytes are the never-started state that NeverStartedRecord checks: join succeeds, the
    // stop descriptor reads as -1, and signal and wait fail.
    OwnedThread() { std::memset(&thread, 0, sizeof thread); }
    ~OwnedThread() { Thread_Close(&thread); }
};

// Worker that waits on its own stop event once, as engine workers do.
struct WaitJob {
    // Record whose stop event the worker waits on; it must be set before Thread_Create because the
    // worker reads it at once.
    Thread* thread = nullptr;
    unsigned seconds = 0;
    std::atomic<bool> go{true};  // the worker waits for this before its first wait
    // -2 is none of the values the waits here return (0, 1, -1), so it shows a wait that never
    // ran.
    std::atomic<int> result{-2};
    // Written by the worker from gettid so the test can compare it with the record's id after the
    // join.
    std::atomic<uint32_t> tid{0};
};

unsigned WaitWorker(void* arg)
{
    auto* job = static_cast<WaitJob*>(arg);
    // Stored before the go loop, so the id is available even while the worker is held back.
    job->tid = static_cast<uint32_t>(gettid());
    while (!job->go) std::this_thread::yield();
    // The result is stored before the routine returns, so it is visible to the test once
    // Thread_Join succeeds.
    job->result = Thread_WaitForSignal(job->thread, job->seconds);
    QelError_FreeThreadError();
    return 0;
}

unsigned QuickWorker(void* arg)
{
    // Flags that the routine ran and then returns at once, so the thread ends without ever
    // waiting.
    static_cast<std::atomic<bool>*>(arg)->store(true);
    QelError_FreeThreadError();
    return 0;
}

// Whether descriptors a and b of this process name one open file.
bool SameOpenFile(int a, int b)
{
    // kcmp with KCMP_FILE returns 0 only when both descriptors refer to the same open file
    // description.
    return syscall(SYS_kcmp, getpid(), getpid(), KCMP_FILE, a, b) == 0;
}

long long MillisSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST(Thread, WaitZeroSecondsBeforeAndAfterStop)
{
    OwnedThread owned;
    // go defaults to true, so the worker's zero-second wait runs at once and stores 1, since the
    // event is still unset.
    WaitJob job;
    job.thread = &owned.thread;
    ASSERT_TRUE(Thread_Create(&owned.thread, WaitWorker, &job));
    ASSERT_TRUE(Thread_Join(&owned.thread));

    auto start = Clock::now();
    // With the event unset, a zero-second wait returns 1 without blocking; the 500 ms bound only
    // allows for scheduling.
    EXPECT_EQ(Thread_WaitForSignal(&owned.thread, 0), 1);
    EXPECT_LT(MillisSince(start), 500);

    ASSERT_TRUE(Thread_SendSignal(&owned.thread));
    // Manual reset: the event stays set for every later wait.
    EXPECT_EQ(Thread_WaitForSignal(&owned.thread, 0), 0);
    // Even with a 5 second timeout, the set event makes the wait return 0 at once.
    EXPECT_EQ(Thread_WaitForSignal(&owned.thread, 5), 0);
    EXPECT_EQ(Thread_WaitForSignal(&owned.thread, 0), 0);
}

TEST(Thread, CreateFillsRecordAndRunsRoutine)
{
    OwnedThread owned;
    WaitJob job;
    job.thread = &owned.thread;
    ASSERT_TRUE(Thread_Create(&owned.thread, WaitWorker, &job));
    EXPECT_TRUE(owned.thread.running);
    EXPECT_TRUE(owned.thread.has_event);
    // The id is already filled when Thread_Create returns, before the worker has necessarily run.
    EXPECT_NE(owned.thread.id, 0u);
    ASSERT_TRUE(Thread_Join(&owned.thread));
    EXPECT_FALSE(owned.thread.running);
    // After the join, the id equals the kernel thread id the worker saw.
    EXPECT_EQ(owned.thread.id, job.tid.load());
    EXPECT_EQ(job.result, 1);
}

TEST(Thread, StopBeforeFirstWaitIsSeen)
{
    OwnedThread owned;
    WaitJob job;
    job.thread = &owned.thread;
    job.seconds = 30;
    // Holding the worker back makes the signal come before its first wait, so the wait must find
    // an event that is already set.
    job.go = false;
    ASSERT_TRUE(Thread_Create(&owned.thread, WaitWorker, &job));
    ASSERT_TRUE(Thread_SendSignal(&owned.thread));
    job.go = true;
    auto start = Clock::now();
    ASSERT_TRUE(Thread_Join(&owned.thread));
    EXPECT_EQ(job.result, 0);
    // Well under the 30 second timeout, so the early signal was not lost.
    EXPECT_LT(MillisSince(start), 5000);
}

TEST(Thread, StopWakesRunningWait)
{
    OwnedThread owned;
    WaitJob job;
    job.thread = &owned.thread;
    job.seconds = 30;
    ASSERT_TRUE(Thread_Create(&owned.thread, WaitWorker, &job));
    // Gives the worker time to enter its 30 second wait; the test still passes if it has not, as
    // the event stays set.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto start = Clock::now();
    ASSERT_TRUE(Thread_SendSignal(&owned.thread));
    ASSERT_TRUE(Thread_Join(&owned.thread));
    EXPECT_EQ(job.result, 0);
    EXPECT_LT(MillisSince(start), 5000);
}

TEST(Thread, WaitTimesOut)
{
    OwnedThread owned;
    WaitJob job;
    job.thread = &owned.thread;
    job.seconds = 1;
    auto start = Clock::now();
    ASSERT_TRUE(Thread_Create(&owned.thread, WaitWorker, &job));
    ASSERT_TRUE(Thread_Join(&owned.thread));
    EXPECT_EQ(job.result, 1);
    // 990 rather than 1000 leaves room for clock granularity on a one-second timeout.
    EXPECT_GE(MillisSince(start), 990);
}

TEST(Thread, JoinOfEndedWorkerReturnsAtOnce)
{
    OwnedThread owned;
    std::atomic<bool> done{false};
    ASSERT_TRUE(Thread_Create(&owned.thread, QuickWorker, &done));
    while (!done) std::this_thread::yield();
    // Lets the thread get past its return after setting done, so the join finds it already ended.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto start = Clock::now();
    EXPECT_TRUE(Thread_Join(&owned.thread));
    EXPECT_LT(MillisSince(start), 500);
    // A second join has nothing to wait for.
    EXPECT_TRUE(Thread_Join(&owned.thread));
}

TEST(Thread, NeverStartedRecord)
{
    OwnedThread owned;
    EXPECT_TRUE(Thread_Join(&owned.thread));
    EXPECT_EQ(Thread_StopEventFd(&owned.thread), -1);

    EXPECT_FALSE(Thread_SendSignal(&owned.thread));
    // Both failures report QEL_ERR_SYSTEM with a message starting with the name of the failing
    // call and " :".
    EXPECT_EQ(QelGetLastError()->code, QEL_ERR_SYSTEM);
    EXPECT_EQ(std::string(QelGetLastError()->message).rfind("SetEvent failed :", 0), 0u);

    EXPECT_EQ(Thread_WaitForSignal(&owned.thread, 0), -1);
    EXPECT_EQ(QelGetLastError()->code, QEL_ERR_SYSTEM);
    EXPECT_EQ(std::string(QelGetLastError()->message).rfind("WaitForSingleObject failed :", 0), 0u);

    // Closing a zeroed record must not close descriptor 0.
    EXPECT_TRUE(Thread_Close(&owned.thread));
    EXPECT_NE(fcntl(0, F_GETFD), -1);
}

TEST(Thread, RecreateResetsEventAndKeepsDescriptor)
{
    OwnedThread owned;
    WaitJob first;
    first.thread = &owned.thread;
    ASSERT_TRUE(Thread_Create(&owned.thread, WaitWorker, &first));
    // This descriptor number is kept across the join and the second create below.
    int fd = Thread_StopEventFd(&owned.thread);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(Thread_SendSignal(&owned.thread));
    // Signalling an event that is already set still succeeds.
    ASSERT_TRUE(Thread_SendSignal(&owned.thread));
    ASSERT_TRUE(Thread_Join(&owned.thread));
    // The event outlives the join, so a late stop request still lands safely.
    EXPECT_EQ(Thread_StopEventFd(&owned.thread), fd);
    EXPECT_TRUE(Thread_SendSignal(&owned.thread));

    WaitJob second;
    second.thread = &owned.thread;
    // Creating again on the same record resets the event: the second worker's zero-second wait
    // returns 1 although the event was set before.
    ASSERT_TRUE(Thread_Create(&owned.thread, WaitWorker, &second));
    ASSERT_TRUE(Thread_Join(&owned.thread));
    EXPECT_EQ(second.result, 1);
    EXPECT_EQ(Thread_StopEventFd(&owned.thread), fd);
}

TEST(Thread, StopEventFdIsPollable)
{
    OwnedThread owned;
    std::atomic<bool> done{false};
    ASSERT_TRUE(Thread_Create(&owned.thread, QuickWorker, &done));
    pollfd pfd{Thread_StopEventFd(&owned.thread), POLLIN, 0};
    EXPECT_EQ(poll(&pfd, 1, 0), 0);
    ASSERT_TRUE(Thread_SendSignal(&owned.thread));
    EXPECT_EQ(poll(&pfd, 1, 0), 1);
    EXPECT_TRUE(pfd.revents & POLLIN);
    // Polling does not consume the stop request.
    EXPECT_EQ(Thread_WaitForSignal(&owned.thread, 0), 0);
    ASSERT_TRUE(Thread_Join(&owned.thread));
}

TEST(Thread, CloseJoinsRunningWorkerAndClosesEvent)
{
    // A plain record here, because Close is called explicitly and the record is checked
    // afterwards.
    Thread thread;
    std::memset(&thread, 0, sizeof thread);
    WaitJob job;
    job.thread = &thread;
    job.seconds = 1;
    ASSERT_TRUE(Thread_Create(&thread, WaitWorker, &job));
    int fd = Thread_StopEventFd(&thread);
    // A second descriptor of the event keeps it alive, so that a descriptor opened later under
    // the freed number is never the same open file.
    const int kept = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    ASSERT_GE(kept, 0);
    ASSERT_TRUE(SameOpenFile(fd, kept)) << std::strerror(errno);
    EXPECT_TRUE(Thread_Close(&thread));
    EXPECT_FALSE(thread.running);
    EXPECT_EQ(job.result, 1);
    EXPECT_EQ(Thread_StopEventFd(&thread), -1);
    // After Close the old number no longer names the event that kept still holds open.
    EXPECT_FALSE(SameOpenFile(fd, kept));
    close(kept);
}

TEST(Thread, SignalRacingJoin)
{
    OwnedThread owned;
    // 300 rounds so that the signal lands at differing points of the join.
    for (int i = 0; i < 300; ++i) {
        WaitJob job;
        job.thread = &owned.thread;
        job.seconds = 10;
        ASSERT_TRUE(Thread_Create(&owned.thread, WaitWorker, &job));
        std::atomic<bool> signalled{false};
        std::thread stopper([&] {
            signalled = Thread_SendSignal(&owned.thread);
            // A second signal, sent while the join may already be returning, must not fail or
            // block the stopper.
            Thread_SendSignal(&owned.thread);
        });
        // The worker only ends by the stop request, so the join meets the signal.
        ASSERT_TRUE(Thread_Join(&owned.thread));
        stopper.join();
        EXPECT_TRUE(signalled);
        EXPECT_EQ(job.result, 0);
    }
}

TEST(Thread, JoinFromWorkerItselfFails)
{
    struct SelfJoin {
        Thread* thread;
        std::atomic<bool> started{false};
        bool joined = true;
        std::string message;
    };
    OwnedThread owned;
    SelfJoin job;
    job.thread = &owned.thread;
    auto worker = [](void* arg) -> unsigned {
        auto* self = static_cast<SelfJoin*>(arg);
        while (!self->started) std::this_thread::yield();
        self->joined = Thread_Join(self->thread);
        self->message = QelGetLastError()->message;
        QelError_FreeThreadError();
        return 0;
    };
    ASSERT_TRUE(Thread_Create(&owned.thread, worker, &job));
    job.started = true;
    // Wait for the worker's own attempt, then join it properly.
    Thread copy = owned.thread;
    ASSERT_EQ(pthread_join(copy.handle, nullptr), 0);
    owned.thread.running = false;
    EXPECT_FALSE(job.joined);
    EXPECT_EQ(job.message.rfind("WaitForSingleObject failed :", 0), 0u) << job.message;
}

TEST(Thread, CreateEventFailure)
{
    OwnedThread owned;
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit none = saved;
    // With a soft limit of 0 no new descriptor can be opened; the limit is restored before any
    // check, since a failed ASSERT would otherwise return and leave it in place.
    none.rlim_cur = 0;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    std::atomic<bool> done{false};
    bool created = Thread_Create(&owned.thread, QuickWorker, &done);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

    EXPECT_FALSE(created);
    EXPECT_FALSE(owned.thread.running);
    EXPECT_EQ(QelGetLastError()->code, QEL_ERR_SYSTEM);
    // The text after the prefix is the strerror message for EMFILE.
    EXPECT_STREQ(QelGetLastError()->message, "CreateEvent failed :Too many open files");
    EXPECT_EQ(Thread_StopEventFd(&owned.thread), -1);
    EXPECT_TRUE(Thread_Join(&owned.thread));
}

}  // namespace
