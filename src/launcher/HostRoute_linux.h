// The host route that keeps the VPN server reachable through the physical default
// gateway once OpenVPN redirects the default route into the tunnel.
#pragma once

#include <netinet/in.h>

#include <cstdint>

struct HostRoute {
    in_addr_t destination;  // network order; 0: none
    in_addr_t gateway;      // network order; 0: the default route had no gateway
    int32_t ifindex;
    uint32_t metric;
    bool created;  // added here (never over an existing one): only then is it deleted
};

// The default route (main table) of lowest metric; the first wins between equal metrics.
bool HostRoute_FindDefaultGateway(in_addr_t* gateway, int32_t* ifindex, uint32_t* metric);
// Fills *route for the dotted IPv4 address remote through the default gateway and adds it,
// raising the metric while the kernel calls it invalid; a route that already exists is
// used but not owned. False: no default gateway, or its metric passed 9999.
bool HostRoute_SetToRemote(HostRoute* route, const char* remote);
// Deletes the route when this record created it (a failure is logged), then clears the record.
void HostRoute_Delete(HostRoute* route);
