/*
 * Talks to the kernel's routing table over rtnetlink with libmnl, each call on a fresh socket that
 * is closed when the call returns. Netlink_ReadRoutes sends one dump request and feeds every
 * received batch through OnRoute, which keeps the main table's IPv4 routes and splits a multipath
 * route into one entry per next hop, until the done message ends the dump. The add and delete
 * calls each build one request with a /32 destination, hand it to Acknowledged and return 0 or the
 * errno the kernel answered with. Allocation failure while collecting routes is caught and
 * recorded as ENOMEM, so no exception leaves the module.
 */
#include "Netlink_linux.h"

#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "AutoFree.h"
#include "QelError_linux.h"

namespace {

// Room for one request: a header, a route message and four attributes.
constexpr size_t kRequestSize = 512;

using MnlSocketPtr = std::unique_ptr<mnl_socket, AutoFreeDeleter<&mnl_socket_close>>;

// A bound rtnetlink socket whose receive never waits for ever: the kernel answers at
// once, the time-out only guards against a wait that never ends. Null with errno.
MnlSocketPtr OpenSocket()
{
    // SOCK_CLOEXEC keeps the descriptor out of programs the process starts.
    MnlSocketPtr nl(mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC));
    if (!nl) return nullptr;
    timeval tv{5, 0};
    if (mnl_socket_bind(nl.get(), 0, MNL_SOCKET_AUTOPID) < 0 ||
        setsockopt(mnl_socket_get_fd(nl.get()), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) < 0) {
        // errno is saved around the close so the caller reports the bind or setsockopt failure
        // rather than whatever the close left behind.
        int e = errno;
        nl.reset();
        errno = e;
    }
    return nl;
}

// recv errors as the caller reports them: a receive time-out is a time-out.
int RecvErrno()
{
    // SO_RCVTIMEO makes an expired wait fail with EAGAIN or EWOULDBLOCK; both become ETIMEDOUT
    // here.
    return errno == EAGAIN || errno == EWOULDBLOCK ? ETIMEDOUT : errno;
}

// The attributes of one route (or of one next hop of it) that the callers use.
struct RouteAttrs {
    const nlattr* dst = nullptr;
    const nlattr* gateway = nullptr;
    const nlattr* via = nullptr;
    const nlattr* oif = nullptr;
    const nlattr* priority = nullptr;
    const nlattr* table = nullptr;
    const nlattr* multipath = nullptr;
};

// Called by mnl_attr_parse once per attribute; it only records where each wanted attribute lies,
// so the pointers are valid only while the message buffer is.
int CollectAttr(const nlattr* attr, void* data)
{
    auto* attrs = static_cast<RouteAttrs*>(data);
    const nlattr** slot = nullptr;
    switch (mnl_attr_get_type(attr)) {
    case RTA_DST: slot = &attrs->dst; break;
    case RTA_GATEWAY: slot = &attrs->gateway; break;
    case RTA_OIF: slot = &attrs->oif; break;
    case RTA_PRIORITY: slot = &attrs->priority; break;
    case RTA_TABLE: slot = &attrs->table; break;
    // RTA_VIA and RTA_MULTIPATH have variable-length payloads, so they are kept without the 32-bit
    // size check.
    case RTA_VIA: attrs->via = attr; return MNL_CB_OK;
    case RTA_MULTIPATH: attrs->multipath = attr; return MNL_CB_OK;
    default: return MNL_CB_OK;
    }
    // A value of the wrong size counts as absent.
    if (mnl_attr_validate(attr, MNL_TYPE_U32) == 0) *slot = attr;
    return MNL_CB_OK;
}

// An absent attribute gives address 0, which the callers read as "none".
in_addr_t AddrOf(const nlattr* attr)
{
    in_addr_t addr = 0;
    if (attr) std::memcpy(&addr, mnl_attr_get_payload(attr), sizeof addr);
    return addr;
}

void SetNextHop(NetlinkRoute* route, const RouteAttrs& hop)
{
    if (hop.gateway) route->gateway = AddrOf(hop.gateway);
    // indirect only ever turns on: a next hop inherits the route's own gateway flag and adds its
    // own gateway or via.
    route->indirect = route->indirect || hop.gateway || hop.via;
}

struct DumpContext {
    std::vector<NetlinkRoute>* routes;
};

int OnRoute(const nlmsghdr* nlh, void* data)
{
    auto* ctx = static_cast<DumpContext*>(data);
    // Messages other than new-route entries, or too short to hold an rtmsg, are skipped rather
    // than failing the dump.
    if (nlh->nlmsg_type != RTM_NEWROUTE || mnl_nlmsg_get_payload_len(nlh) < sizeof(rtmsg)) return MNL_CB_OK;
    const auto* rt = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
    if (rt->rtm_family != AF_INET) return MNL_CB_OK;
    RouteAttrs attrs;
    mnl_attr_parse(nlh, sizeof(rtmsg), CollectAttr, &attrs);
    // The RTA_TABLE attribute takes precedence because rtm_table holds only 8 bits and cannot name
    // larger table ids.
    uint32_t table = attrs.table ? mnl_attr_get_u32(attrs.table) : rt->rtm_table;
    if (table != RT_TABLE_MAIN) return MNL_CB_OK;

    NetlinkRoute route{};
    route.destination = AddrOf(attrs.dst);
    route.prefixLen = rt->rtm_dst_len;
    route.ifindex = attrs.oif ? static_cast<int32_t>(mnl_attr_get_u32(attrs.oif)) : 0;
    route.metric = attrs.priority ? mnl_attr_get_u32(attrs.priority) : 0;
    route.protocol = rt->rtm_protocol;
    route.type = rt->rtm_type;
    SetNextHop(&route, attrs);
    if (!attrs.multipath) {
        ctx->routes->push_back(route);
        return MNL_CB_OK;
    }
    // Several next hops: each one as a route of its own.
    const auto* p = static_cast<const char*>(mnl_attr_get_payload(attrs.multipath));
    size_t left = mnl_attr_get_payload_len(attrs.multipath);
    while (left >= sizeof(rtnexthop)) {
        rtnexthop nh;
        std::memcpy(&nh, p, sizeof nh);
        // A hop shorter than its own header, or longer than what remains, ends the walk; hops
        // already pushed stay in the result.
        if (nh.rtnh_len < sizeof(rtnexthop) || nh.rtnh_len > left) break;
        NetlinkRoute hopRoute = route;
        hopRoute.ifindex = nh.rtnh_ifindex;
        RouteAttrs hop;
        // A hop's own attributes follow its header; RTNH_LENGTH(0) is that header's aligned size.
        mnl_attr_parse_payload(p + RTNH_LENGTH(0), nh.rtnh_len - RTNH_LENGTH(0), CollectAttr, &hop);
        SetNextHop(&hopRoute, hop);
        ctx->routes->push_back(hopRoute);
        // Hops are padded to the netlink alignment, so the step can exceed rtnh_len; a step
        // reaching the end of the payload ends the loop.
        size_t step = RTNH_ALIGN(nh.rtnh_len);
        if (step >= left) break;
        p += step;
        left -= step;
    }
    return MNL_CB_OK;
}

int OnError(const nlmsghdr* nlh, void*)
{
    if (mnl_nlmsg_get_payload_len(nlh) < sizeof(nlmsgerr)) {
        errno = EPROTO;
        return MNL_CB_ERROR;
    }
    const auto* err = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(nlh));
    if (err->error == 0) return MNL_CB_OK;  // a plain acknowledgement
    // The kernel reports errors as negative values; both signs are turned into a positive errno.
    errno = err->error < 0 ? -err->error : err->error;
    return MNL_CB_ERROR;
}

// The end of a dump carries the dump's own status.
int OnDone(const nlmsghdr* nlh, void*)
{
    int status = 0;
    if (mnl_nlmsg_get_payload_len(nlh) >= sizeof status) std::memcpy(&status, mnl_nlmsg_get_payload(nlh), sizeof status);
    // A non-negative status stops the dump loop with success; a negative one fails it with that
    // errno.
    if (status >= 0) return MNL_CB_STOP;
    errno = -status;
    return MNL_CB_ERROR;
}

bool ReadRouteDump(std::vector<NetlinkRoute>* routes)
{
    MnlSocketPtr nl = OpenSocket();
    if (!nl) return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "GetIpForwardTable failed");

    // The request buffer is aligned for nlmsghdr because libmnl writes the header in place.
    alignas(nlmsghdr) char request[kRequestSize];
    nlmsghdr* nlh = mnl_nlmsg_put_header(request);
    nlh->nlmsg_type = RTM_GETROUTE;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    // The sequence number is the current time in seconds; mnl_cb_run2 drops any reply whose
    // sequence or port id does not match this request.
    const uint32_t seq = static_cast<uint32_t>(time(nullptr));
    nlh->nlmsg_seq = seq;
    auto* rt = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
    rt->rtm_family = AF_INET;
    if (mnl_socket_sendto(nl.get(), nlh, nlh->nlmsg_len) < 0)
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "GetIpForwardTable failed");

    const int fd = mnl_socket_get_fd(nl.get());
    const unsigned portid = mnl_socket_get_portid(nl.get());
    // Only error and done messages get their own handlers; the other control types below
    // NLMSG_MIN_TYPE are left at null.
    mnl_cb_t control[NLMSG_MIN_TYPE] = {};
    control[NLMSG_ERROR] = OnError;
    control[NLMSG_DONE] = OnDone;
    DumpContext ctx{routes};
    std::vector<char> buf;
    for (;;) {
        // The size of the next batch first, so that it is read whole.
        ssize_t need = recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC);
        if (need < 0) {
            if (errno == EINTR) continue;
            return QEL_SET_ERROR(QEL_ERR_SYSTEM, RecvErrno(), "GetIpForwardTable failed");
        }
        // The buffer only grows and is never smaller than 8192 bytes; for example, a first batch
        // of 300 bytes allocates 8192, and a later one of 20000 bytes grows it to 20000.
        if (buf.size() < static_cast<size_t>(need) || buf.empty()) buf.resize(std::max<size_t>(need, 8192));
        ssize_t got = mnl_socket_recvfrom(nl.get(), buf.data(), buf.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return QEL_SET_ERROR(QEL_ERR_SYSTEM, RecvErrno(), "GetIpForwardTable failed");
        }
        // MNL_CB_OK means the batch was consumed and the dump continues, so the loop reads the
        // next batch.
        int rc = mnl_cb_run2(buf.data(), static_cast<size_t>(got), seq, portid, OnRoute, &ctx, control, NLMSG_MIN_TYPE);
        if (rc == MNL_CB_STOP) return true;
        if (rc == MNL_CB_ERROR) return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "GetIpForwardTable failed");
    }
}

// Sends one request that asks for an acknowledgement; 0 or the kernel's errno.
int Acknowledged(nlmsghdr* req)
{
    MnlSocketPtr nl = OpenSocket();
    if (!nl) return errno;
    // As in the dump, the sequence ties the acknowledgement to this request so replies of other
    // senders are dropped.
    const uint32_t seq = static_cast<uint32_t>(time(nullptr));
    req->nlmsg_seq = seq;
    if (mnl_socket_sendto(nl.get(), req, req->nlmsg_len) < 0) return errno;
    const unsigned portid = mnl_socket_get_portid(nl.get());
    alignas(nlmsghdr) char buf[8192];
    for (;;) {
        ssize_t got = mnl_socket_recvfrom(nl.get(), buf, sizeof buf);
        if (got < 0) {
            if (errno == EINTR) continue;
            return RecvErrno();
        }
        // The default handling: an acknowledgement stops, an error sets errno.
        int rc = mnl_cb_run(buf, static_cast<size_t>(got), seq, portid, nullptr, nullptr);
        if (rc == MNL_CB_STOP) return 0;
        if (rc == MNL_CB_ERROR) return errno;
    }
}

// The attributes are appended after the rtmsg that the caller has already placed.
void PutHostRoute(nlmsghdr* nlh, in_addr_t destination, in_addr_t gateway, int32_t ifindex, uint32_t metric)
{
    mnl_attr_put(nlh, RTA_DST, sizeof destination, &destination);
    // Without a gateway no RTA_GATEWAY is sent, which together with link scope makes the route
    // point straight out of the device.
    if (gateway) mnl_attr_put(nlh, RTA_GATEWAY, sizeof gateway, &gateway);
    mnl_attr_put_u32(nlh, RTA_OIF, static_cast<uint32_t>(ifindex));
    mnl_attr_put_u32(nlh, RTA_PRIORITY, metric);
}

}  // namespace

bool Netlink_ReadRoutes(std::vector<NetlinkRoute>* routes)
{
    try {
        return ReadRouteDump(routes);
    } catch (const std::bad_alloc&) {
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, ENOMEM, "malloc failed");
    }
}

int Netlink_AddHostRoute(in_addr_t destination, in_addr_t gateway, int32_t ifindex, uint32_t metric,
                         uint8_t protocol)
{
    alignas(nlmsghdr) char buf[kRequestSize];
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = RTM_NEWROUTE;
    // NLM_F_EXCL makes the kernel answer EEXIST instead of replacing a matching route.
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL;
    auto* rt = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
    rt->rtm_family = AF_INET;
    rt->rtm_dst_len = 32;
    rt->rtm_table = RT_TABLE_MAIN;
    rt->rtm_protocol = protocol;
    // A route through a gateway is universe scope; one with gateway 0 is link scope, reachable
    // directly on the interface.
    rt->rtm_scope = gateway ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
    rt->rtm_type = RTN_UNICAST;
    PutHostRoute(nlh, destination, gateway, ifindex, metric);
    return Acknowledged(nlh);
}

int Netlink_DeleteHostRoute(in_addr_t destination, in_addr_t gateway, int32_t ifindex, uint32_t metric,
                            uint8_t protocol)
{
    alignas(nlmsghdr) char buf[kRequestSize];
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = RTM_DELROUTE;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    auto* rt = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
    rt->rtm_family = AF_INET;
    rt->rtm_dst_len = 32;
    rt->rtm_table = RT_TABLE_MAIN;
    // RT_SCOPE_NOWHERE in a delete request leaves the scope out of the kernel's match.
    rt->rtm_scope = RT_SCOPE_NOWHERE;
    // The kernel deletes only a route of this protocol; 0 matches any.
    rt->rtm_protocol = protocol;
    PutHostRoute(nlh, destination, gateway, ifindex, metric);
    return Acknowledged(nlh);
}
