// The launcher's child programs (OpenVPN, resolvectl, the DHCP client): started
// clean, held by a pidfd, waited for with a time limit and reaped.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

// Starts argv with an empty signal mask, default dispositions, a session of its own,
// stdin from /dev/null and stdout/stderr to outFd (/dev/null when -1); no other
// descriptor is inherited. Returns the error of the start or of the exec (0 on success).
int ChildProcess_Spawn(const std::vector<std::string>& argv, int outFd, pid_t* pid);
// Starts argv as ChildProcess_Spawn does, but holds it before the program runs, so that its
// pid can be noted first: ChildProcess_Release lets it run. Should the caller end before
// the release (*gate closed by the kernel), the child ends without running anything.
// Returns the error (0 on success); *gate is the caller's end.
int ChildProcess_SpawnHeld(const std::vector<std::string>& argv, int outFd, pid_t* pid, int* gate);
// Lets the child held at gate run its program and closes gate; 0 once it runs it, or the
// error of its exec (the child has then ended, unreaped).
int ChildProcess_Release(int gate);
// A pidfd of pid, or -1 with errno.
int ChildProcess_OpenPidfd(pid_t pid);
// Sends sig through the pidfd; 0, or -1 with errno.
int ChildProcess_Signal(int pidfd, int sig);
// Waits until the process behind pidfd has ended, or the stop descriptor (when not -1)
// becomes readable. 1: ended, 0: time-out, 2: stopped, -1: poll failed.
int ChildProcess_Wait(int pidfd, int timeoutMs, int stopFd = -1);
// Reaps the process behind pidfd when it is a child of ours; its exit status
// (128 + the signal when a signal ended it), or -1.
int ChildProcess_Reap(int pidfd, bool block);
// Milliseconds left until deadline, 0 when passed (at most 1000000).
int ChildProcess_RemainingMs(std::chrono::steady_clock::time_point deadline);
// Field 22 of /proc/<pid>/stat: the start time in clock ticks since boot, which tells a
// process from a later one that got the same pid.
bool ChildProcess_ReadStartTime(pid_t pid, unsigned long long* startTime);
// A pidfd of pid while it is still the process that started at startTime (a pid file's
// process, not a later one with its pid) and has not ended; -1 otherwise. One that has ended
// but that nobody has reaped yet keeps its pid and start time: it counts as gone.
int ChildProcess_OpenPidfdIfSame(pid_t pid, unsigned long long startTime);
// Reaps pid when it is a child of ours that started at startTime and has ended; nothing otherwise.
void ChildProcess_ReapIfEnded(pid_t pid, unsigned long long startTime);
// The words joined by blanks, as logged.
std::string ChildProcess_Join(const std::vector<std::string>& words);
