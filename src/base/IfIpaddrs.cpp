/*
 * Lists the machine's interface addresses with getifaddrs and looks for the first IPv4 interface
 * that is up and whose network overlaps a given one, testing with Ipaddr_IsOverlapped.
 * IfIpaddrs_Find folds the outcome into 0, 1 or -1.
 */
#include "IfIpaddrs.h"

#include <arpa/inet.h>
#include <cerrno>
#include <ifaddrs.h>
#include <memory>
#include <net/if.h>
#include <netinet/in.h>

#include "QelError_linux.h"

namespace {

struct IfaddrsDeleter {
    void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

// Ipaddr keeps IPv4 values in host order, so the network-order address is converted before
// comparing.
uint32_t HostOrder(const sockaddr* sa) { return ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr); }

}  // namespace

bool _IfIpaddrs_Find(const Ipaddr* network, IfIpaddrsFindResult* result)
{
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0) return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "GetIpAddrTable failed");
    std::unique_ptr<ifaddrs, IfaddrsDeleter> list(raw);

    result->found = false;
    for (const ifaddrs* ifa = list.get(); ifa; ifa = ifa->ifa_next) {
        if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET || !ifa->ifa_netmask) continue;
        // An interface that is down carries no route, so its network cannot conflict.
        if (!(ifa->ifa_flags & IFF_UP)) continue;
        Ipaddr local{};
        local.family = IPADDR_FAMILY_V4;
        local.v4.address = HostOrder(ifa->ifa_addr);
        local.v4.mask = HostOrder(ifa->ifa_netmask);
        // A zero mask would match every network, so such entries, and zero addresses, are passed
        // over.
        if (local.v4.address == 0 || local.v4.mask == 0) continue;
        if (Ipaddr_IsOverlapped(&local, network)) {
            result->found = true;
            if (result->ipaddr) *result->ipaddr = local;
            break;
        }
    }
    return true;
}

int IfIpaddrs_Find(const Ipaddr* network, Ipaddr* out)
{
    IfIpaddrsFindResult result{false, out};
    if (!_IfIpaddrs_Find(network, &result)) return -1;
    return result.found ? 0 : 1;
}
