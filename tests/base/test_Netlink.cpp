// The rtnetlink layer against the kernel, inside a network namespace of a test thread
// (addresses of 198.18.0.0/15 only); `ip` sets the routes up and checks the changes.
#include "Netlink_linux.h"

#include <arpa/inet.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "QelError_linux.h"
#include "TestSupport.h"

namespace {

using namespace testsupport;

// Runs body on a thread of its own inside a fresh network namespace with one veth pair,
// 198.18.0.1/15 on tnl0. False when no namespace could be made (not root).
bool InNetns(const std::function<void()>& body)
{
    bool made = false;
    std::thread t([&] {
        if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) return;
        made = true;
        ASSERT_EQ(RunShell("ip link set lo up && ip link add tnl0 type veth peer name tnl1 && "
                           "ip link set tnl0 up && ip link set tnl1 up && ip addr add 198.18.0.1/15 dev tnl0"),
                  0);
        body();
    });
    t.join();
    return made;
}

std::string Dotted(in_addr_t addr)
{
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &addr, text, sizeof text);
    return text;
}

in_addr_t Addr(const char* text)
{
    in_addr_t addr = 0;
    inet_pton(AF_INET, text, &addr);
    return addr;
}

// One route as text: "dst/len gw ifindex metric proto type indirect".
std::string Describe(const NetlinkRoute& r)
{
    char line[160];
    snprintf(line, sizeof line, "%s/%u %s %d %u %u %u %d", Dotted(r.destination).c_str(), r.prefixLen,
             Dotted(r.gateway).c_str(), r.ifindex, r.metric, r.protocol, r.type, r.indirect ? 1 : 0);
    return line;
}

TEST(Netlink, ReadsEveryKindOfMainTableRoute)
{
    bool made = InNetns([] {
        ASSERT_EQ(RunShell("ip route add 198.19.5.0/24 via 198.18.0.2 metric 7 && "
                           "ip route add 198.19.9.0/24 nexthop via 198.18.0.3 nexthop via 198.18.0.2 && "
                           "ip route add default via 198.18.0.3 proto static && "
                           "ip route add unreachable 198.19.200.0/24 && "
                           "ip -6 addr add 2001:db8::1/64 dev tnl0 nodad && "
                           "ip route add 198.19.7.0/24 via inet6 2001:db8::2 dev tnl0 && "
                           "ip route add 198.19.100.0/24 via 198.18.0.2 table 100"),
                  0);
        std::vector<NetlinkRoute> routes;
        ASSERT_TRUE(Netlink_ReadRoutes(&routes)) << QelGetLastError()->message;
        std::vector<std::string> got;
        for (const auto& r : routes) got.push_back(Describe(r));
        const int tnl = static_cast<int>(if_nametoindex("tnl0"));
        char expected[8][120];
        snprintf(expected[0], 120, "0.0.0.0/0 198.18.0.3 %d 0 %u %u 1", tnl, RTPROT_STATIC, RTN_UNICAST);
        snprintf(expected[1], 120, "198.18.0.0/15 0.0.0.0 %d 0 %u %u 0", tnl, RTPROT_KERNEL, RTN_UNICAST);
        snprintf(expected[2], 120, "198.19.5.0/24 198.18.0.2 %d 7 %u %u 1", tnl, RTPROT_BOOT, RTN_UNICAST);
        // An IPv4 route through an IPv6 gateway is indirect, with no IPv4 next hop to show.
        snprintf(expected[3], 120, "198.19.7.0/24 0.0.0.0 %d 0 %u %u 1", tnl, RTPROT_BOOT, RTN_UNICAST);
        // Several next hops: one entry each, in the kernel's order.
        snprintf(expected[4], 120, "198.19.9.0/24 198.18.0.3 %d 0 %u %u 1", tnl, RTPROT_BOOT, RTN_UNICAST);
        snprintf(expected[5], 120, "198.19.9.0/24 198.18.0.2 %d 0 %u %u 1", tnl, RTPROT_BOOT, RTN_UNICAST);
        snprintf(expected[6], 120, "198.19.200.0/24 0.0.0.0 0 0 %u %u 0", RTPROT_BOOT, RTN_UNREACHABLE);
        std::vector<std::string> want(expected, expected + 7);
        EXPECT_EQ(got, want);  // table 100 and the local table are left out
    });
    if (!made) GTEST_SKIP() << "needs root for a network namespace";
}

TEST(Netlink, ATableOfManyBatchesIsReadWhole)
{
    bool made = InNetns([] {
        std::string batch;
        for (int i = 0; i < 4000; i++)
            batch += "route add 198.19." + std::to_string(i / 250) + "." + std::to_string(i % 250) +
                     "/32 via 198.18.0.2\n";
        TempDir dir("tovra-netlink");
        ASSERT_EQ(RunShell("ip -batch " + dir.Write("routes", batch)), 0);
        std::vector<NetlinkRoute> routes;
        ASSERT_TRUE(Netlink_ReadRoutes(&routes)) << QelGetLastError()->message;
        EXPECT_EQ(routes.size(), 4001u);  // and the link's own route
    });
    if (!made) GTEST_SKIP() << "needs root for a network namespace";
}

TEST(Netlink, HostRoutesAreAddedOnceAndDeletedExactly)
{
    bool made = InNetns([] {
        const int tnl = static_cast<int>(if_nametoindex("tnl0"));
        const in_addr_t dst = Addr("198.19.1.1"), gw = Addr("198.18.0.2");
        EXPECT_EQ(Netlink_AddHostRoute(dst, gw, tnl, 30, RTPROT_STATIC), 0);
        EXPECT_EQ(RunCommand("ip -4 route show 198.19.1.1"), "198.19.1.1 via 198.18.0.2 dev tnl0 proto static metric 30 \n");
        EXPECT_EQ(Netlink_AddHostRoute(dst, gw, tnl, 30, RTPROT_STATIC), EEXIST);
        EXPECT_EQ(Netlink_AddHostRoute(dst, gw, tnl, 30, 77), EEXIST);  // whoever made the one there
        EXPECT_EQ(Netlink_AddHostRoute(Addr("198.19.1.2"), 0, tnl, 5, 77), 0);  // on the link, a protocol of our own
        EXPECT_EQ(RunCommand("ip -4 route show 198.19.1.2"), "198.19.1.2 dev tnl0 proto 77 scope link metric 5 \n");
        EXPECT_NE(Netlink_AddHostRoute(dst, gw, 9999, 31, RTPROT_STATIC), 0);  // no such device: the kernel's refusal

        EXPECT_EQ(Netlink_DeleteHostRoute(dst, gw, tnl, 31, 0), ESRCH);  // another metric: not this route
        EXPECT_EQ(Netlink_DeleteHostRoute(dst, gw, tnl, 30, 77), ESRCH);  // another protocol: not this route
        EXPECT_NE(RunCommand("ip -4 route show 198.19.1.1"), "");
        EXPECT_EQ(Netlink_DeleteHostRoute(dst, gw, tnl, 30, 0), 0);  // 0: of any protocol
        EXPECT_EQ(RunCommand("ip -4 route show 198.19.1.1"), "");
        EXPECT_EQ(Netlink_DeleteHostRoute(Addr("198.19.1.2"), 0, tnl, 5, RTPROT_STATIC), ESRCH);
        EXPECT_EQ(Netlink_DeleteHostRoute(Addr("198.19.1.2"), 0, tnl, 5, 77), 0);
        EXPECT_EQ(RunCommand("ip -4 route show 198.19.1.2"), "");
    });
    if (!made) GTEST_SKIP() << "needs root for a network namespace";
}

}  // namespace
