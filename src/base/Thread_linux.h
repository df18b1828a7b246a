// A worker thread paired with a manual-reset stop event.
//
// The record is embedded in its owner, which zeroes it. The stop event is an
// eventfd, so socket waits can poll it together with their sockets. It is made
// by the first Thread_Create, drained by every later one, and lives until
// Thread_Close (called from the owner's destructor): a stop request may race
// the join, so the descriptor must stay valid after the worker has ended.
#pragma once

#include <pthread.h>

#include <cstdint>

typedef unsigned (*ThreadRoutine)(void* arg);

struct Thread {
    pthread_t handle;
    uint32_t id;     // kernel thread id of the worker
    int stop_event;  // eventfd; meaningful only while has_event is set
    bool running;    // set by Thread_Create, cleared by Thread_Join
    bool has_event;  // a zeroed record has fd 0 in stop_event, so this tells
};

// Starts routine(arg) on a new thread. Owners join the previous worker first.
bool Thread_Create(Thread* thread, ThreadRoutine routine, void* arg);
// Waits without limit for the worker to end. A record without a running worker
// gives true at once.
bool Thread_Join(Thread* thread);
// Waits up to milliseconds for the worker to end and joins it; false (the worker still runs)
// on a time-out or a failure.
bool Thread_JoinFor(Thread* thread, unsigned milliseconds);
// Sets the stop event; it stays set until the next Thread_Create.
bool Thread_SendSignal(Thread* thread);
// 0: the stop event is set; 1: time-out; -1: failure.
int Thread_WaitForSignal(Thread* thread, unsigned seconds);
// The stop event's descriptor for poll (readable while set), -1 when none.
int Thread_StopEventFd(const Thread* thread);
// Owner's cleanup: joins a worker still marked running, then closes the event.
// False (event left open) when the join fails.
bool Thread_Close(Thread* thread);
