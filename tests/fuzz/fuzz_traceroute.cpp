// traceroute's output as the box search reads it: the first hops' addresses.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "List.h"
#include "PipeInput.h"
#include "TraceRouteCmd_linux.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 60 * 1024) return 0;
    TraceRouteCmd cmd{};
    cmd.read_fd = fuzz::PipeWith(data, size);
    cmd.write_fd = -1;
    cmd.pid = 0;
    cmd.hop_limit = TRACEROUTE_HOP_LIMIT;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    cmd.deadline = now.tv_sec + 3600;
    cmd.hops.element_size = TRACEROUTE_HOP_SIZE;
    _TraceRouteCmd_ReadHops(&cmd);
    for (uint32_t i = 0; i < cmd.hops.count; ++i) {
        const char* hop = static_cast<const char*>(List_Get(&cmd.hops, static_cast<int>(i)));
        // Each hop is a terminated dotted IPv4 address.
        if (!hop || !std::memchr(hop, '\0', TRACEROUTE_HOP_SIZE)) std::abort();
        in_addr addr;
        if (inet_pton(AF_INET, hop, &addr) != 1) std::abort();
    }
    TraceRouteCmd_Close(&cmd);
    return 0;
}
