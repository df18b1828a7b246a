// The one rtnetlink layer (on libmnl): reading the IPv4 routing table and adding
// or deleting a host route. Callers never build or parse netlink messages.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <vector>

// One next hop of an IPv4 route of the main table; a route with several next hops
// gives one entry per hop, in the kernel's order.
struct NetlinkRoute {
    in_addr_t destination;  // network order
    uint8_t prefixLen;
    in_addr_t gateway;  // network order; 0: none, or one of another family
    bool indirect;      // through a gateway (also one of another family)
    int32_t ifindex;    // 0: none given
    uint32_t metric;
    uint8_t protocol;
    uint8_t type;  // RTN_*
};

// The main table's IPv4 routes in the kernel's order; false: code 255 "GetIpForwardTable failed".
bool Netlink_ReadRoutes(std::vector<NetlinkRoute>* routes);
// Adds a /32 route of protocol (RTPROT_*, or a number of the caller's own) to destination
// (through gateway, or on the link when it is 0) only when none exists with that metric
// (NLM_F_EXCL); 0 or the kernel's errno.
int Netlink_AddHostRoute(in_addr_t destination, in_addr_t gateway, int32_t ifindex, uint32_t metric,
                         uint8_t protocol);
// Deletes the /32 route to destination with exactly that gateway, device and metric, and of
// protocol unless it is 0 (any); 0 or errno (ESRCH: no such route).
int Netlink_DeleteHostRoute(in_addr_t destination, in_addr_t gateway, int32_t ifindex, uint32_t metric,
                            uint8_t protocol);
