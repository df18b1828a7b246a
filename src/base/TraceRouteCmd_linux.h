// Runs the system's traceroute toward a host and collects the addresses of the
// first hops, for a search that tries them when the host itself does not answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "List.h"

constexpr int32_t TRACEROUTE_HOP_LIMIT = 3;
constexpr int64_t TRACEROUTE_TIMEOUT_SECONDS = 15;
// Element size of the hops list: a dotted address of at most 64 characters.
constexpr int32_t TRACEROUTE_HOP_SIZE = 65;
// Longest host accepted (the search copies at most this much of a host name).
constexpr size_t TRACEROUTE_HOST_MAX = 64;

// The owner sets both descriptors to -1, pid to 0 and hops.element_size to
// TRACEROUTE_HOP_SIZE before the first Exec, and calls TraceRouteCmd_Close when done.
struct TraceRouteCmd {
    int read_fd;        // traceroute's output
    int write_fd;       // its standard output; held open by the owner until Close
    int32_t hop_limit;  // 3
    int64_t deadline;   // seconds on CLOCK_MONOTONIC: 15 s after the start
    List hops;          // dotted addresses of the hops read, in order
    pid_t pid;          // the traceroute child, 0 when none
};

// Starts traceroute toward host with its output on a new pipe. host must not
// begin with '-' nor hold blanks or control characters.
bool TraceRouteCmd_Exec(TraceRouteCmd* cmd, const char* host);
// Reads traceroute's output into hops until the hop limit or the deadline.
// stop_fd, when not -1, is the owner's stop event (readable once set): it ends
// the reading at once, false with code 3 (canceled).
bool _TraceRouteCmd_ReadHops(TraceRouteCmd* cmd, int stop_fd = -1);
// One line of output: true when it names a hop and an address (the first word
// after the hop number that reads as dotted IPv4), which goes to addr
// (TRACEROUTE_HOP_SIZE bytes).
bool _TraceRouteCmd_ParseLine(const char* line, int32_t* hop, char* addr);
// Closes both pipe ends, stops the child when it still runs, reaps it and
// empties the hops list.
void TraceRouteCmd_Close(TraceRouteCmd* cmd);
