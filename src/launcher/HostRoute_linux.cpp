/*
 * Adds a host route to a remote IPv4 address through the current default gateway, and later
 * removes it. HostRoute_FindDefaultGateway reads the routing table over netlink and keeps the
 * default route with the lowest metric. HostRoute_SetToRemote copies that gateway, interface and
 * metric into a HostRoute and tries to add the route, moving to higher metrics as needed. Before
 * each attempt it passes the candidate to the caller's note callback, so the route can be recorded
 * first. HostRoute_Delete removes only a route marked created, then zeroes the record.
 */
#include "HostRoute_linux.h"

#include <arpa/inet.h>
#include <linux/rtnetlink.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Netlink_linux.h"
#include "QelError_linux.h"
#include "QelLogger.h"

namespace {

// Highest metric the add loop will try; going past it turns the call into a failure.
constexpr uint32_t kMaxMetric = 9999;

void LogRouteWarning(const char* what, in_addr_t destination, int err)
{
    char dst[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &destination, dst, sizeof dst);
    char text[256];
    snprintf(text, sizeof text, "host route to %s not %s: %s", dst, what, strerror(err));
    QEL_LOG_WARN(text);
}

}  // namespace

bool HostRoute_FindDefaultGateway(in_addr_t* gateway, int32_t* ifindex, uint32_t* metric)
{
    std::vector<NetlinkRoute> routes;
    if (!Netlink_ReadRoutes(&routes)) return false;
    bool found = false;
    for (const NetlinkRoute& r : routes) {
        // A default route has prefix length 0 and must be unicast with a real interface; on equal
        // metrics the first route read is kept.
        if (r.prefixLen != 0 || r.type != RTN_UNICAST || r.ifindex <= 0) continue;
        if (!found || r.metric < *metric) {
            found = true;
            *gateway = r.gateway;
            *ifindex = r.ifindex;
            *metric = r.metric;
        }
    }
    if (!found) return QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "default gateway was not found");
    return true;
}

bool HostRoute_SetToRemote(HostRoute* route, const char* remote, const std::function<bool(const HostRoute&)>& note)
{
    HostRoute r{};
    if (!remote || inet_pton(AF_INET, remote, &r.destination) != 1 || r.destination == 0)
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, EINVAL, "invalid remote address :%s", remote ? remote : "");
    if (!HostRoute_FindDefaultGateway(&r.gateway, &r.ifindex, &r.metric)) return false;

    r.protocol = HOST_ROUTE_PROTOCOL;
    uint32_t metric = r.metric;
    // Only EINVAL moves on to the next metric. EEXIST and any other error stop the loop, and the
    // call still succeeds with created left false, so Delete later leaves the route alone.
    while (metric <= kMaxMetric) {
        HostRoute candidate = r;
        candidate.metric = metric;
        candidate.created = true;
        // Note runs before the add, so a record exists even if the process ends right after the
        // route appears. A false return aborts with nothing added.
        if (note && !note(candidate)) return false;
        int err = Netlink_AddHostRoute(r.destination, r.gateway, r.ifindex, metric, r.protocol);
        if (err == 0) {
            r.created = true;
            break;
        }
        if (err == EEXIST) break;  // someone else's: left alone, never deleted
        metric++;
        if (err != EINVAL) {
            LogRouteWarning("added", r.destination, err);
            break;
        }
    }
    // Reached only when EINVAL repeats up to the limit; for example, a gateway metric of 9999 that
    // fails with EINVAL leaves metric at 10000.
    if (metric > kMaxMetric) return QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "default gateway metric is over 9999");
    r.metric = metric;
    *route = r;
    return true;
}

void HostRoute_Delete(HostRoute* route)
{
    if (route->destination && route->created) {
        int err = Netlink_DeleteHostRoute(route->destination, route->gateway, route->ifindex, route->metric,
                                          route->protocol);
        if (err == ESRCH) {
            // Gone with its device, or noted by a launcher that ended before it was added.
            char dst[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &route->destination, dst, sizeof dst);
            char text[128];
            snprintf(text, sizeof text, "host route to %s was already gone", dst);
            QEL_LOG_INFO(text);
        } else if (err) {
            LogRouteWarning("deleted", route->destination, err);
        }
    }
    // The zeroed destination makes a second Delete on the same record do nothing.
    memset(route, 0, sizeof *route);
}
