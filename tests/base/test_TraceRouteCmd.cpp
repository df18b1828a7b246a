/*
 * Tests TraceRouteCmd, which runs a traceroute program as a child and reads its output into a list
 * of hop addresses. The program path comes from the TOVRA_TRACEROUTE environment variable, set to
 * fake scripts under the test data directory or to the real traceroute. Each fixture test calls
 * TraceRouteCmd_Exec, then _TraceRouteCmd_ReadHops, which reads lines until the hop limit, the
 * deadline or a stop event ends it, and TearDown calls TraceRouteCmd_Close, which stops and reaps
 * the child and releases its descriptors and hop list. TraceRouteParse drives the single-line
 * parser directly.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <ctime>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <thread>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "QelError_linux.h"
#include "TraceRouteCmd_linux.h"

namespace {

// Ends in a slash so a script name can be appended directly.
const std::string kFakes = std::string(TOVRA_TEST_DATA_DIR) + "/traceroute/";

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

int OpenFdCount()
{
    int n = 0;
    // The count includes the dot entries and this directory's own descriptor, which are the same
    // on every call, so before-and-after comparisons stay valid.
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return -1;
    while (readdir(dir)) ++n;
    closedir(dir);
    return n;
}

// ECHILD means no unreaped child with this pid remains, so someone already waited for it.
bool IsReaped(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD; }

struct TraceRoute : ::testing::Test {
    TraceRouteCmd cmd{};

    void SetUp() override
    {
        // cmd{} zeroes every field, and 0 is a real descriptor, so both are marked absent with -1
        // before TearDown's Close.
        cmd.read_fd = -1;
        cmd.write_fd = -1;
        cmd.pid = 0;
        // Each list entry is a fixed block of TRACEROUTE_HOP_SIZE bytes holding a nul-terminated
        // address, which Hops reads as a C string.
        cmd.hops.element_size = TRACEROUTE_HOP_SIZE;
    }
    void TearDown() override
    {
        TraceRouteCmd_Close(&cmd);
        // Cleared after each test so a later test never inherits a fake program path.
        unsetenv("TOVRA_TRACEROUTE");
    }
    void UseFake(const char* script) { setenv("TOVRA_TRACEROUTE", (kFakes + script).c_str(), 1); }
    std::vector<std::string> Hops() const
    {
        std::vector<std::string> hops;
        for (uint32_t i = 0; i < cmd.hops.count; ++i) {
            hops.emplace_back(static_cast<const char*>(List_Get(&cmd.hops, static_cast<int>(i))));
        }
        return hops;
    }
};

TEST_F(TraceRoute, ReadsThreeHopsAndStopsAtTheHopLimit)
{
    UseFake("three_hops.sh");
    auto start = Clock::now();
    ASSERT_TRUE(TraceRouteCmd_Exec(&cmd, "box.example")) << QelGetLastError()->message;
    // Exec sets the hop limit to 3, the same value the child gets as "-m 3".
    EXPECT_EQ(cmd.hop_limit, 3);
    ASSERT_TRUE(_TraceRouteCmd_ReadHops(&cmd)) << QelGetLastError()->message;
    EXPECT_EQ(Hops(), (std::vector<std::string>{"198.18.0.1", "198.18.1.1", "198.18.2.1"}));
    EXPECT_LT(SecondsSince(start), 10.0);  // the hop limit ends it, not the deadline
}

TEST_F(TraceRoute, UnansweredHopsEndAtTheDeadline)
{
    UseFake("first_hop_only.sh");
    auto start = Clock::now();
    ASSERT_TRUE(TraceRouteCmd_Exec(&cmd, "box.example"));
    // Pulls the deadline in to about two seconds after Exec, so the test ends without waiting out
    // the full timeout.
    cmd.deadline -= TRACEROUTE_TIMEOUT_SECONDS - 2;
    ASSERT_TRUE(_TraceRouteCmd_ReadHops(&cmd));
    double elapsed = SecondsSince(start);
    EXPECT_EQ(Hops(), std::vector<std::string>{"198.18.0.1"});
    EXPECT_GE(elapsed, 1.0);
    // Ended by the shortened deadline: it has passed, and the child has not ended.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The deadline is kept in CLOCK_MONOTONIC seconds, so it compares directly with tv_sec.
    EXPECT_GE(now.tv_sec, cmd.deadline);

    // The child still runs; Close stops and reaps it.
    pid_t pid = cmd.pid;
    ASSERT_GT(pid, 0);
    // WNOHANG returning 0 means the child exists and has not exited.
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0);
    TraceRouteCmd_Close(&cmd);
    EXPECT_TRUE(IsReaped(pid));
    // Close leaves the record in the same absent state SetUp creates, with the hop list freed.
    EXPECT_EQ(cmd.pid, 0);
    EXPECT_EQ(cmd.read_fd, -1);
    EXPECT_EQ(cmd.write_fd, -1);
    EXPECT_EQ(cmd.hops.count, 0u);
    EXPECT_EQ(cmd.hops.data, nullptr);
}

TEST_F(TraceRoute, ArgumentsAndDescriptorsOfTheChild)
{
    char log[] = "/tmp/tovra_traceroute_XXXXXX";
    int log_fd = mkstemp(log);
    ASSERT_GE(log_fd, 0);
    close(log_fd);
    // A descriptor opened without close-on-exec must still not reach the child.
    int stray = open("/dev/null", O_RDONLY);
    ASSERT_GE(stray, 0);
    setenv("TOVRA_FAKE_TRACEROUTE_LOG", log, 1);
    setenv("TOVRA_FAKE_TRACEROUTE_FD", std::to_string(stray).c_str(), 1);
    UseFake("record_args.sh");

    ASSERT_TRUE(TraceRouteCmd_Exec(&cmd, "box.example"));
    ASSERT_TRUE(_TraceRouteCmd_ReadHops(&cmd));
    pid_t pid = cmd.pid;
    TraceRouteCmd_Close(&cmd);
    EXPECT_TRUE(IsReaped(pid));

    std::ifstream in(log);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // The child is called with -n -m 3 -4 and the host last, with stdin and stderr on /dev/null
    // and no inherited stray descriptor.
    const std::vector<std::string> expected = {
        "arg:" + kFakes + "record_args.sh", "arg:-n", "arg:-m", "arg:3", "arg:-4", "arg:box.example",
        "stdin:/dev/null", "stderr:/dev/null", "leaked:closed",
    };
    EXPECT_EQ(lines, expected);

    close(stray);
    unlink(log);
    unsetenv("TOVRA_FAKE_TRACEROUTE_LOG");
    unsetenv("TOVRA_FAKE_TRACEROUTE_FD");
}

TEST_F(TraceRoute, LinesArrivingInPartsAreReadWhole)
{
    UseFake("slow_lines.sh");
    ASSERT_TRUE(TraceRouteCmd_Exec(&cmd, "box.example"));
    ASSERT_TRUE(_TraceRouteCmd_ReadHops(&cmd));
    // Hop 0 is no hop; hop 2 did not answer; hop 3 ends the reading before hop 4.
    EXPECT_EQ(Hops(), (std::vector<std::string>{"198.18.0.1", "198.18.2.1"}));
}

TEST_F(TraceRoute, ExitedChildIsReapedByClose)
{
    UseFake("three_hops.sh");
    ASSERT_TRUE(TraceRouteCmd_Exec(&cmd, "box.example"));
    pid_t pid = cmd.pid;
    ASSERT_TRUE(_TraceRouteCmd_ReadHops(&cmd));
    TraceRouteCmd_Close(&cmd);
    EXPECT_TRUE(IsReaped(pid));
}

TEST_F(TraceRoute, ChildIgnoringTermIsStillReaped)
{
    UseFake("ignores_term.sh");
    ASSERT_TRUE(TraceRouteCmd_Exec(&cmd, "box.example"));
    pid_t pid = cmd.pid;
    // Its first line comes after it has set SIGTERM aside.
    pollfd pfd{cmd.read_fd, POLLIN, 0};
    // Waiting for the first line up to 5 seconds, so Close starts only once the script is ignoring
    // SIGTERM.
    ASSERT_EQ(poll(&pfd, 1, 5000), 1);
    auto start = Clock::now();
    TraceRouteCmd_Close(&cmd);
    EXPECT_TRUE(IsReaped(pid));
    double elapsed = SecondsSince(start);
    EXPECT_GE(elapsed, 1.0);  // it did outlast SIGTERM; IsReaped above shows it was ended
    // Nothing of its process group is left (the killed sleep may take a moment to go).
    bool group_gone = false;
    for (int i = 0; i < 200 && !group_gone; ++i) {
        // A negative pid probes the whole process group led by the child; ESRCH means no member is
        // left, and 200 tries of 10 ms allow up to two seconds.
        group_gone = kill(-pid, 0) == -1 && errno == ESRCH;
        if (!group_gone) usleep(10000);
    }
    EXPECT_TRUE(group_gone);
}

// A stop request ends the reading of a traceroute that stays silent, long before its deadline.
TEST_F(TraceRoute, StopEventEndsTheReadingOfASilentTraceroute)
{
    char dir[] = "/tmp/tovra_traceroute_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string script = std::string(dir) + "/silent";
    {
        std::ofstream out(script);
        // The script prints nothing for 60 seconds, so neither a hop line nor the hop limit can
        // end the reading.
        out << "#!/usr/bin/python3\nimport time\ntime.sleep(60)\n";
    }
    chmod(script.c_str(), 0755);
    setenv("TOVRA_TRACEROUTE", script.c_str(), 1);

    const struct {
        const char* name;
        int delay_ms;  // -1: set before the reading starts
    } cases[] = {{"set before", -1}, {"set while waiting", 1500}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An eventfd becomes readable once a nonzero 8-byte value is written to it, which is how
        // the stop is set in both cases.
        int stop = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        ASSERT_GE(stop, 0);
        const uint64_t one = 1;
        if (c.delay_ms < 0) {
            ASSERT_EQ(write(stop, &one, sizeof one), 8);
        }
        ASSERT_TRUE(TraceRouteCmd_Exec(&cmd, "box.example"));
        // For the "set before" case this stays the time after Exec, so the check below holds
        // trivially.
        Clock::time_point set_at = Clock::now();
        std::thread setter([&] {
            if (c.delay_ms < 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(c.delay_ms));
            set_at = Clock::now();
            EXPECT_EQ(write(stop, &one, sizeof one), 8);
        });
        // With a stop descriptor, the reading fails with QEL_ERR_CANCELED instead of returning
        // hops.
        EXPECT_FALSE(_TraceRouteCmd_ReadHops(&cmd, stop));
        const Clock::time_point ended = Clock::now();
        setter.join();
        EXPECT_EQ(QelGetLastError()->code, QEL_ERR_CANCELED);
        // Ended by the stop (a deadline ends the reading without an error), not before it came.
        EXPECT_GE(std::chrono::duration<double>(ended - set_at).count(), 0.0) << "ended before the stop was set";
        const pid_t pid = cmd.pid;
        TraceRouteCmd_Close(&cmd);
        EXPECT_TRUE(IsReaped(pid));
        close(stop);
    }
    unlink(script.c_str());
    rmdir(dir);
}

TEST_F(TraceRoute, RefusesHostsThatAreNoPlainName)
{
    UseFake("three_hops.sh");
    const std::string too_long(TRACEROUTE_HOST_MAX + 1, 'a');
    // "a\x01" "b" is split because a hex escape would otherwise take the following b as one more
    // hex digit.
    const char* hosts[] = {nullptr, "", "-x", "--help", "a b", "a\tb", "a\nb", "a\x01" "b", "a\x7f", too_long.c_str()};
    int fds_before = OpenFdCount();
    for (const char* host : hosts) {
        SCOPED_TRACE(host ? host : "(null)");
        EXPECT_FALSE(TraceRouteCmd_Exec(&cmd, host));
        EXPECT_EQ(QelGetLastError()->code, QEL_ERR_SYSTEM);
        EXPECT_EQ(cmd.pid, 0);
        EXPECT_EQ(cmd.read_fd, -1);
        EXPECT_EQ(cmd.write_fd, -1);
    }
    // No refused host leaves an open descriptor behind.
    EXPECT_EQ(OpenFdCount(), fds_before);

    // The longest accepted host.
    ASSERT_TRUE(TraceRouteCmd_Exec(&cmd, std::string(TRACEROUTE_HOST_MAX, 'a').c_str()));
}

TEST_F(TraceRoute, MissingProgramFailsWithoutLeaks)
{
    setenv("TOVRA_TRACEROUTE", "/nonexistent/traceroute", 1);
    int fds_before = OpenFdCount();
    EXPECT_FALSE(TraceRouteCmd_Exec(&cmd, "box.example"));
    EXPECT_EQ(QelGetLastError()->code, QEL_ERR_SYSTEM);
    // A failed exec is reported from Exec itself, with its message starting "CreateProcess failed
    // :".
    EXPECT_EQ(std::string(QelGetLastError()->message).rfind("CreateProcess failed :", 0), 0u)
        << QelGetLastError()->message;
    EXPECT_EQ(cmd.pid, 0);
    EXPECT_EQ(OpenFdCount(), fds_before);
}

TEST_F(TraceRoute, RealTracerouteOverLoopback)
{
    const char* real = "/usr/bin/traceroute";
    // Skipped rather than failed where the real program is absent.
    if (access(real, X_OK) != 0) GTEST_SKIP() << "no traceroute installed";
    setenv("TOVRA_TRACEROUTE", real, 1);
    ASSERT_TRUE(TraceRouteCmd_Exec(&cmd, "127.0.0.1"));
    // Loopback is reached at hop 1, so only the deadline ends the reading.
    cmd.deadline -= TRACEROUTE_TIMEOUT_SECONDS - 3;
    ASSERT_TRUE(_TraceRouteCmd_ReadHops(&cmd));
    EXPECT_EQ(Hops(), std::vector<std::string>{"127.0.0.1"});
    pid_t pid = cmd.pid;
    TraceRouteCmd_Close(&cmd);
    EXPECT_TRUE(IsReaped(pid));
}

struct LineCase {
    const char* line;
    int32_t hop;       // 0: the line is skipped
    const char* addr;
};

TEST(TraceRouteParse, HopLines)
{
    // By these cases, the line must start with a hop number above 0 after blanks; tokens such as
    // "*", "!H" or an address with an octet of 256 are passed over; the first whole dotted address
    // wins; and the line ends at the first CR or LF.
    const LineCase cases[] = {
        {" 1  198.18.0.1  0.321 ms  0.300 ms  0.290 ms\n", 1, "198.18.0.1"},
        {" 2  * 198.18.1.1  1.102 ms *", 2, "198.18.1.1"},
        {" 2  198.18.1.1  1.1 ms 198.18.1.2  1.2 ms", 2, "198.18.1.1"},  // first address wins
        {"10  198.18.3.3  1 ms\r\n", 10, "198.18.3.3"},
        {" 3\t198.18.2.1\t0.1 ms", 3, "198.18.2.1"},
        {" 1  !H 198.18.0.256 198.18.0.7", 1, "198.18.0.7"},
        {"traceroute to 127.0.0.1 (127.0.0.1), 3 hops max, 60 byte packets", 0, nullptr},
        {" 2  * * *", 0, nullptr},
        {" 0  198.18.9.9  0.1 ms", 0, nullptr},
        {"x1  198.18.9.9", 0, nullptr},
        {" 1  1.2.3", 0, nullptr},
        {" 1  198.18.0.1x", 0, nullptr},
        {" 1 ", 0, nullptr},
        {"1", 0, nullptr},
        {"", 0, nullptr},
        {" 1  198.18.0.1\r 2  198.18.1.1", 1, "198.18.0.1"},  // cut at the CR
        {" 1  \n198.18.0.1", 0, nullptr},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.line);
        // -1 shows whether a successful parse wrote the hop number.
        int32_t hop = -1;
        char addr[TRACEROUTE_HOP_SIZE];
        // Filling with 'X' makes a missing terminator show up as a mismatch in EXPECT_STREQ.
        std::memset(addr, 'X', sizeof addr);
        bool ok = _TraceRouteCmd_ParseLine(c.line, &hop, addr);
        // Success must match exactly those cases that name an address.
        ASSERT_EQ(ok, c.addr != nullptr);
        if (ok) {
            EXPECT_EQ(hop, c.hop);
            EXPECT_STREQ(addr, c.addr);
        }
    }
}

}  // namespace
