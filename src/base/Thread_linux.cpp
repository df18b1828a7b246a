/*
 * Runs a worker routine on a pthread and pairs it with a manual-reset stop event built on an
 * eventfd. Thread_Create makes the event or drains it. It then hands the routine and argument to
 * the new thread through a reference-counted start block, and blocks until the worker has reported
 * its kernel thread id. Thread_SendSignal sets the event by adding to the counter, and
 * Thread_WaitForSignal and outside pollers see it as readable until the next Create drains it.
 * Join and JoinFor end the worker, and Close releases the descriptor only after a successful join.
 */
#include "Thread_linux.h"

#include <poll.h>
#include <semaphore.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <ctime>
#include <new>

#include "QelError_linux.h"

namespace {

// Handed to the new thread; shared until both sides are done with it, since the
// creator waits for the worker's id and either side may finish first.
struct StartBlock {
    ThreadRoutine routine;
    void* arg;
    uint32_t tid;
    sem_t ready;
    // Starts at 2, one reference for the creator and one for the worker; whichever side releases
    // last destroys the semaphore and frees the block.
    std::atomic<int> refs;
};

void ReleaseBlock(StartBlock* block)
{
    // fetch_sub returns the count before the decrement, so 1 means this caller held the last
    // reference; acq_rel makes the other side's writes visible before the block is torn down.
    if (block->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        sem_destroy(&block->ready);
        delete block;
    }
}

void* Trampoline(void* param)
{
    auto* block = static_cast<StartBlock*>(param);
    // Routine and argument are copied out first because once this side releases, the creator may
    // already have freed the block.
    ThreadRoutine routine = block->routine;
    void* arg = block->arg;
    // The id is stored before sem_post, so the creator reads a filled-in tid as soon as its
    // sem_wait returns.
    block->tid = static_cast<uint32_t>(gettid());
    sem_post(&block->ready);
    ReleaseBlock(block);
    unsigned rc = routine(arg);
    // The routine's unsigned result becomes the pthread exit value; the joins here pass null and
    // do not read it.
    return reinterpret_cast<void*>(static_cast<uintptr_t>(rc));
}

// has_event may be read by a signalling thread while the owner sets it up.
bool HasEvent(const Thread* thread)
{
    return std::atomic_ref<bool>(const_cast<bool&>(thread->has_event)).load(std::memory_order_acquire);
}

void SetHasEvent(Thread* thread, bool value)
{
    std::atomic_ref<bool>(thread->has_event).store(value, std::memory_order_release);
}

// Puts a manual-reset event back to not signalled.
bool DrainEvent(int fd)
{
    // A non-blocking read of an eventfd returns the whole counter and resets it to zero; EAGAIN
    // means it was already zero, EINTR retries, and any other error gives false.
    uint64_t value = 0;
    for (;;) {
        if (read(fd, &value, sizeof value) == static_cast<ssize_t>(sizeof value)) return true;
        if (errno == EAGAIN) return true;
        if (errno != EINTR) return false;
    }
}

}  // namespace

bool Thread_Create(Thread* thread, ThreadRoutine routine, void* arg)
{
    // Only the first Create makes the event; later ones reuse it and clear a stop left from the
    // previous worker, so the new worker does not see that old stop at once.
    if (!HasEvent(thread)) {
        // The counter starts at 0 (not set); EFD_NONBLOCK keeps the drain and the signal writes
        // from blocking.
        int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fd < 0) return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "CreateEvent failed");
        thread->stop_event = fd;
        SetHasEvent(thread, true);
    } else if (!DrainEvent(thread->stop_event)) {
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "CreateEvent failed");
    }

    auto* block = new (std::nothrow) StartBlock{routine, arg, 0, {}, {2}};
    if (!block) return QEL_SET_ERROR(QEL_ERR_SYSTEM, ENOMEM, "_beginthreadex failed");
    if (sem_init(&block->ready, 0, 0) != 0) {
        int err = errno;
        // Nothing else references the block yet, so it is freed directly.
        delete block;
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, err, "_beginthreadex failed");
    }

    pthread_t handle;
    int rc = pthread_create(&handle, nullptr, Trampoline, block);
    if (rc != 0) {
        sem_destroy(&block->ready);
        delete block;
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, rc, "_beginthreadex failed");
    }
    // The worker posts exactly once, so this returns only after tid has been written.
    while (sem_wait(&block->ready) != 0) {
        // Only EINTR can end the wait early.
    }
    thread->id = block->tid;
    // The creator's reference is dropped only after reading tid.
    ReleaseBlock(block);

    // Handle and running are set only on success, so a failed Create leaves them as they were.
    thread->handle = handle;
    thread->running = true;
    return true;
}

bool Thread_Join(Thread* thread)
{
    if (!thread->running) return true;
    int rc = pthread_join(thread->handle, nullptr);
    if (rc != 0) return QEL_SET_ERROR(QEL_ERR_SYSTEM, rc, "WaitForSingleObject failed");
    // Clearing running makes a second Join or a later Close return at once rather than joining a
    // finished thread again.
    thread->handle = pthread_t{};
    thread->running = false;
    return true;
}

bool Thread_JoinFor(Thread* thread, unsigned milliseconds)
{
    if (!thread->running) return true;
    // pthread_timedjoin_np takes an absolute CLOCK_REALTIME time. Example: 2500 ms adds 2 s and
    // 500,000,000 ns; if tv_nsec was 700,000,000 it reaches 1,200,000,000 and the carry below
    // makes it 200,000,000 with one more second.
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += milliseconds / 1000;
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        ++deadline.tv_sec;
        deadline.tv_nsec -= 1000000000L;
    }
    int rc = pthread_timedjoin_np(thread->handle, nullptr, &deadline);
    // On a time-out running stays true, so a later Join or Close can still collect the worker.
    if (rc == ETIMEDOUT) return QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "WaitForSingleObject timeout");
    if (rc != 0) return QEL_SET_ERROR(QEL_ERR_SYSTEM, rc, "WaitForSingleObject failed");
    thread->handle = pthread_t{};
    thread->running = false;
    return true;
}

bool Thread_SendSignal(Thread* thread)
{
    if (!HasEvent(thread)) return QEL_SET_ERROR(QEL_ERR_SYSTEM, EBADF, "SetEvent failed");
    const uint64_t one = 1;
    for (;;) {
        // Each write adds 1 to the counter, and any non-zero value counts as set.
        if (write(thread->stop_event, &one, sizeof one) == static_cast<ssize_t>(sizeof one)) return true;
        // A saturated counter is still a set event.
        if (errno == EAGAIN) return true;
        if (errno != EINTR) return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "SetEvent failed");
    }
}

int Thread_WaitForSignal(Thread* thread, unsigned seconds)
{
    using Clock = std::chrono::steady_clock;
    if (!HasEvent(thread)) {
        QEL_SET_ERROR(QEL_ERR_SYSTEM, EBADF, "WaitForSingleObject failed");
        return -1;
    }
    // The steady clock keeps wall-clock changes from stretching or shortening the wait.
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        // Rounding up means a 0.4 ms remainder polls for 1 ms instead of 0; values above INT_MAX
        // are clamped.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        int timeout = left <= 0 ? 0 : (left > INT_MAX ? INT_MAX : static_cast<int>(left));
        pollfd pfd{thread->stop_event, POLLIN, 0};
        int n = poll(&pfd, 1, timeout);
        if (n > 0) {
            // poll does not consume the counter, so every later wait also returns 0 until a Create
            // drains it.
            if (pfd.revents & POLLIN) return 0;
            // Readiness without POLLIN, such as an error or invalid descriptor, counts as failure.
            QEL_SET_ERROR(QEL_ERR_SYSTEM, EBADF, "WaitForSingleObject failed");
            return -1;
        }
        if (n == 0) {
            // Waits longer than poll's limit take several rounds.
            if (Clock::now() >= deadline) return 1;
            continue;
        }
        if (errno != EINTR) {
            QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "WaitForSingleObject failed");
            return -1;
        }
    }
}

int Thread_StopEventFd(const Thread* thread)
{
    return HasEvent(thread) ? thread->stop_event : -1;
}

bool Thread_Close(Thread* thread)
{
    // A live worker may still wait on the event: never close it under its feet.
    if (!Thread_Join(thread)) return false;
    // has_event is cleared before the descriptor is closed, so HasEvent checks made after this see
    // no event.
    if (HasEvent(thread)) {
        SetHasEvent(thread, false);
        close(thread->stop_event);
        thread->stop_event = -1;
    }
    return true;
}
