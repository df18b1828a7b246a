// The host route to the VPN server: the default gateway it goes through, its metric,
// and that only a route added here is ever deleted. Runs in a network namespace of
// this test program (addresses of 198.18.0.0/15 only); needs root.
#include "HostRoute_linux.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QelError_linux.h"
#include "QelLogger.h"
#include "LauncherTestSupport.h"

namespace {

using namespace testsupport;

[[maybe_unused]] const auto* const g_env = ::testing::AddGlobalTestEnvironment(new RouteTestNetwork);

std::string ErrorMessage() { return QelGetLastError()->message; }

class HostRouteTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!RouteTestNetwork::Ready()) GTEST_SKIP() << "needs root and a network namespace";
    }
    void TearDown() override
    {
        if (!RouteTestNetwork::Ready()) return;
        HostRoute_Delete(&route_);
        RouteTestNetwork::Reset();
    }
    HostRoute route_{};
};

TEST_F(HostRouteTest, LowestMetricWinsAndTheFirstBetweenEquals)
{
    RunCommand("ip route add default via 198.18.0.5 metric 25 && ip route add default via 198.18.0.4 metric 10 && "
               "ip route append default via 198.18.0.6 metric 10");
    std::string first = Routes("exact 0.0.0.0/0 metric 10");
    ASSERT_NE(first.find("198.18.0.4"), std::string::npos) << first;
    ASSERT_LT(first.find("198.18.0.4"), first.find("198.18.0.6")) << first;

    in_addr_t gw = 0;
    int32_t ifindex = 0;
    uint32_t metric = 0;
    ASSERT_TRUE(HostRoute_FindDefaultGateway(&gw, &ifindex, &metric)) << ErrorMessage();
    char text[INET_ADDRSTRLEN];
    EXPECT_STREQ(inet_ntop(AF_INET, &gw, text, sizeof text), "198.18.0.4");
    EXPECT_EQ(metric, 10u);
    EXPECT_EQ(ifindex, static_cast<int32_t>(if_nametoindex("v0")));

    ASSERT_TRUE(HostRoute_SetToRemote(&route_, "198.18.200.1")) << ErrorMessage();
    EXPECT_TRUE(route_.created);
    EXPECT_NE(Routes("198.18.200.1").find("198.18.200.1 via 198.18.0.4 dev v0 proto 77 metric 10"),
              std::string::npos)
        << Routes("198.18.200.1");
    HostRoute_Delete(&route_);
    EXPECT_EQ(Routes("198.18.200.1"), "");
    EXPECT_EQ(route_.destination, 0u);
}

TEST_F(HostRouteTest, MultipathAndLinkDefaultRoutes)
{
    // Several next hops: the first stands for the route.
    RunCommand("ip route flush exact 0.0.0.0/0 && "
               "ip route add default metric 5 nexthop via 198.18.0.7 nexthop via 198.18.0.8");
    ASSERT_TRUE(HostRoute_SetToRemote(&route_, "198.18.200.1")) << ErrorMessage();
    EXPECT_NE(Routes("198.18.200.1").find("via 198.18.0.7 dev v0 proto 77 metric 5"), std::string::npos)
        << Routes("198.18.200.1");
    HostRoute_Delete(&route_);

    // A default route without a gateway: the host route lies on the link.
    RunCommand("ip route flush exact 0.0.0.0/0 && ip route add default dev v0 metric 7");
    ASSERT_TRUE(HostRoute_SetToRemote(&route_, "198.18.200.1")) << ErrorMessage();
    EXPECT_EQ(route_.gateway, 0u);
    EXPECT_NE(Routes("198.18.200.1").find("198.18.200.1 dev v0 proto 77 scope link metric 7"), std::string::npos)
        << Routes("198.18.200.1");
    HostRoute_Delete(&route_);
    EXPECT_EQ(Routes("198.18.200.1"), "");
}

TEST_F(HostRouteTest, ARouteThatAlreadyExistsIsNeverDeleted)
{
    RunCommand("ip route add 198.18.200.1 via 198.18.0.9 metric 100");
    ASSERT_TRUE(HostRoute_SetToRemote(&route_, "198.18.200.1")) << ErrorMessage();
    EXPECT_FALSE(route_.created);
    HostRoute_Delete(&route_);
    EXPECT_NE(Routes("198.18.200.1").find("via 198.18.0.9"), std::string::npos);
}

// Each route is noted before it is added, so the note may name a route that was never added
// (the launcher ended in between, or someone else's stood there): deleting what a note names
// removes only a route the launcher added, and says so when there is none.
TEST_F(HostRouteTest, ANoteComesFirstAndNamesOnlyARouteOfOurOwn)
{
    struct Case {
        const char* name;
        const char* before;  // routes made first
        bool noteAgrees;
        bool added;     // our route stands after the set-up
        const char* left;  // what the delete of the noted route leaves
    };
    const Case cases[] = {
        {"nothing there", "", true, true, ""},
        {"someone else's route there", "ip route add 198.18.200.1 via 198.18.0.1 metric 100 proto static", true,
         false, "198.18.200.1 via 198.18.0.1 dev v0 proto static metric 100 \n"},
        {"the note fails", "", false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("tovra-hostroute");
        const std::string log = dir.File("launcher.log");
        ASSERT_TRUE(QelLogger_Open(QelLogger_GetInstance(), log.c_str(), 0, 0, false));
        if (*c.before) RunCommand(c.before);
        std::vector<HostRoute> noted;
        std::string seenAtNote = "unset";
        const bool set = HostRoute_SetToRemote(&route_, "198.18.200.1", [&](const HostRoute& r) {
            noted.push_back(r);
            seenAtNote = Routes("198.18.200.1");
            if (!c.noteAgrees) QEL_SET_ERROR(QEL_ERR_SYSTEM, ENOSPC, "cannot note");
            return c.noteAgrees;
        });
        EXPECT_EQ(set, c.noteAgrees);
        ASSERT_EQ(noted.size(), 1u);
        EXPECT_EQ(seenAtNote, c.before[0] ? std::string(c.left) : std::string()) << "noted after it was added";
        EXPECT_TRUE(noted[0].created);
        EXPECT_EQ(noted[0].protocol, HOST_ROUTE_PROTOCOL);
        EXPECT_EQ(noted[0].metric, 100u);
        EXPECT_EQ(Routes("198.18.200.1").find("proto 77") != std::string::npos, c.added) << Routes("198.18.200.1");
        if (!c.noteAgrees) {
            EXPECT_EQ(ErrorMessage().rfind("cannot note", 0), 0u) << ErrorMessage();
        }

        // What a launcher started anew does with the note.
        HostRoute fromNote = noted[0];
        HostRoute_Delete(&fromNote);
        EXPECT_EQ(Routes("198.18.200.1"), c.left);
        const std::string logged = ReadBytes(log);
        EXPECT_EQ(logged.find("not deleted"), std::string::npos) << logged;
        EXPECT_EQ(logged.find("host route to 198.18.200.1 was already gone") != std::string::npos, !c.added)
            << logged;
        route_ = {};
        RouteTestNetwork::Reset();
        QelLogger_Open(QelLogger_GetInstance(), "/dev/null", 0, 0, false);
    }
}

TEST_F(HostRouteTest, FailuresOfTheDefaultGateway)
{
    RunCommand("ip route flush exact 0.0.0.0/0 && ip route add default via 198.18.0.1 metric 10000");
    EXPECT_FALSE(HostRoute_SetToRemote(&route_, "198.18.200.1"));
    EXPECT_EQ(ErrorMessage(), std::string("default gateway metric is over 9999"));
    EXPECT_EQ(QelGetLastError()->code, 255);
    EXPECT_EQ(Routes("198.18.200.1"), "");

    RunCommand("ip route flush exact 0.0.0.0/0");
    EXPECT_FALSE(HostRoute_SetToRemote(&route_, "198.18.200.1"));
    EXPECT_EQ(ErrorMessage(), std::string("default gateway was not found"));

    // A default route of another table, or one that is not unicast, does not count.
    RunCommand("ip route add default via 198.18.0.1 table 100 && ip route add unreachable default metric 1");
    EXPECT_FALSE(HostRoute_SetToRemote(&route_, "198.18.200.1"));
    EXPECT_EQ(ErrorMessage(), std::string("default gateway was not found"));
    RunShell("ip route flush table 100");

    EXPECT_FALSE(HostRoute_SetToRemote(&route_, "not-an-address"));
    EXPECT_EQ(route_.destination, 0u);
}

}  // namespace
