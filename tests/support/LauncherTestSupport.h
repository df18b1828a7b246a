// Set-ups that the launcher's tests share: the network namespace in which the route tests
// run, and the stand-in programs of the launcher's test data folder.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "TestSupport.h"

namespace testsupport {

// Moves the program into a network namespace of its own with one veth pair: 198.18.0.2/24 on
// v0 (its peer v1 up) and a default route via 198.18.0.1 metric 100. Register it with
// ::testing::AddGlobalTestEnvironment; only the main thread (and what it starts) moves, and it
// is the one that runs the tests.
class RouteTestNetwork : public ::testing::Environment {
public:
    void SetUp() override
    {
        if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) return;
        ready_ = RunShell("ip link set lo up && ip link add v0 type veth peer name v1 && "
                          "ip addr add 198.18.0.2/24 dev v0 && ip link set v0 up && ip link set v1 up && "
                          "ip route add default via 198.18.0.1 metric 100") == 0;
    }
    // Whether the program runs in that namespace (root only).
    static bool Ready() { return ready_; }
    // Back to the one default route, without the host routes of 198.18.200.0/24 that tests add.
    static void Reset()
    {
        RunShell("ip route flush exact 0.0.0.0/0; ip route flush root 198.18.200.0/24");
        RunShell("ip route add default via 198.18.0.1 metric 100");
    }

private:
    static inline bool ready_ = false;
};

// The IPv4 routes that "ip route show SELECTOR" lists.
inline std::string Routes(const std::string& selector)
{
    return RunCommand("ip -4 route show " + selector);
}

#ifdef TOVRA_TEST_DATA_DIR
// An executable copy, named as, of the stand-in program name of the test data folder in dir.
inline std::string InstallStub(const TempDir& dir, const std::string& name, const std::string& as)
{
    const std::string path = dir.Write(as, ReadBytes(std::string(TOVRA_TEST_DATA_DIR) + "/" + name));
    EXPECT_EQ(chmod(path.c_str(), 0755), 0) << path;
    return path;
}
#endif

}  // namespace testsupport
