// The host route that keeps the VPN server reachable through the physical default
// gateway once OpenVPN redirects the default route into the tunnel.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <functional>

// The routing protocol number of the routes the launcher adds. A route is noted before it is
// added, so a launcher that ends in between leaves a note of a route that may not exist, while
// someone else's route to the same server may; deleting only routes of this protocol keeps
// such a note harmless.
constexpr uint8_t HOST_ROUTE_PROTOCOL = 77;

struct HostRoute {
    in_addr_t destination;  // network order; 0: none
    in_addr_t gateway;      // network order; 0: the default route had no gateway
    int32_t ifindex;
    uint32_t metric;
    bool created;  // added here (never over an existing one): only then is it deleted
    uint8_t protocol;  // HOST_ROUTE_PROTOCOL; 0: not known (noted by an older launcher), any matches
};

// The default route (main table) of lowest metric; the first wins between equal metrics.
bool HostRoute_FindDefaultGateway(in_addr_t* gateway, int32_t* ifindex, uint32_t* metric);
// Fills *route for the dotted IPv4 address remote through the default gateway and adds it,
// raising the metric while the kernel calls it invalid; a route that already exists is
// used but not owned. note, when given, gets each route before it is added; its false
// adds nothing and fails. False: no default gateway, or its metric passed 9999.
bool HostRoute_SetToRemote(HostRoute* route, const char* remote,
                           const std::function<bool(const HostRoute& route)>& note = {});
// Deletes the route when this record created it (a failure is logged; one already gone is
// not), then clears the record.
void HostRoute_Delete(HostRoute* route);
