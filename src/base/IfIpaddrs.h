// The IPv4 addresses of the machine's own interfaces, searched for one whose
// network overlaps a given network (a local network that would conflict with
// the remote one, or the tunnel's address appearing).
#pragma once

#include "Ipaddr.h"

struct IfIpaddrsFindResult {
    bool found;
    Ipaddr* ipaddr;  // receives the matching interface's address and mask; may be null
};

// Walks the addresses of the interfaces that are up; only the first overlapping
// one is reported. True once the addresses were read, found or not.
bool _IfIpaddrs_Find(const Ipaddr* network, IfIpaddrsFindResult* result);
// 0 when a local interface's network overlaps network (copied to out when not
// null), 1 when none does, -1 on failure.
int IfIpaddrs_Find(const Ipaddr* network, Ipaddr* out);
