// The pid file's lines that the service and the tunnel set-up each keep up to date.
#include "LauncherSupport_linux.h"

#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "QelError_linux.h"
#include "TestSupport.h"

namespace {

using namespace testsupport;

TEST(LauncherStateLine, SetReplacesOrDropsTheLineOfItsKeyAndKeepsTheOthers)
{
    TempDir dir("tovra-stateline");
    ASSERT_FALSE(dir.path().empty());
    const std::string head = "4242 17\nroute 198.18.200.1 198.18.0.1 2 0\n";
    struct {
        const char* name;
        std::string before;
        const char* key;
        std::string line;
        std::string after;
    } cases[] = {
        {"added last", head, "owner", "owner 1000", head + "owner 1000\n"},
        {"replaced, moved last", head + "owner 1000\ndns tap0 5\n", "owner", "owner 0", head + "dns tap0 5\nowner 0\n"},
        {"dropped", head + "dns tap0 5\nowner 0\n", "dns", "", head + "owner 0\n"},
        {"dropping what is not there", head, "dns", "", head},
        {"only the whole key", head + "dnsx 1\n", "dns", "dns tap0 5", head + "dnsx 1\ndns tap0 5\n"},
    };
    const std::string path = dir.File("pid");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteBytes(path, c.before);
        ASSERT_TRUE(launcher::SetStateLine(path, c.key, c.line)) << QelGetLastError()->message;
        EXPECT_EQ(ReadBytes(path), c.after);
    }
    // A pid file that has gone (OpenVPN was stopped) is not made again.
    EXPECT_FALSE(launcher::SetStateLine(dir.File("gone"), "owner", "owner 0"));
    EXPECT_EQ(std::string(QelGetLastError()->message).rfind("CreateFile failed :" + dir.File("gone"), 0), 0u)
        << QelGetLastError()->message;
    EXPECT_FALSE(Exists(dir.File("gone")));
}

// The service notes the owner while the set-up thread notes what it applied: neither loses the other's
// line. Each write must succeed and leave its own line in place, whatever the other thread does meanwhile.
TEST(LauncherStateLine, WritersOfTwoThreadsKeepEachOthersLines)
{
    TempDir dir("tovra-stateline");
    ASSERT_FALSE(dir.path().empty());
    const std::string path = dir.File("pid");
    WriteBytes(path, "4242 17\n");
    constexpr int kRounds = 50;
    struct Writer {
        const char* key;
        const char* format;  // of the line of round i
        std::string line{};  // the latest one written
        std::string fault{};  // the first one seen
        int faults = 0;
    };
    auto write = [&path](Writer& w) {
        for (int i = 0; i < kRounds; ++i) {
            char line[64];
            snprintf(line, sizeof line, w.format, i);
            w.line = line;
            const bool written = launcher::SetStateLine(path, w.key, w.line);
            const std::string text = written ? ReadBytes(path) : std::string();
            if (written && text.rfind("4242 17\n", 0) == 0 && text.find("\n" + w.line + "\n") != std::string::npos)
                continue;
            if (w.faults++ == 0)
                w.fault = written ? "after \"" + w.line + "\":\n" + text
                                  : std::string("failed: ") + QelGetLastError()->message;
        }
    };
    Writer dns{"dns", "dns tap%d 5"}, owner{"owner", "owner %d"};
    std::thread setUp(write, std::ref(dns));
    write(owner);
    setUp.join();
    EXPECT_EQ(dns.faults, 0) << dns.fault;
    EXPECT_EQ(owner.faults, 0) << owner.fault;
    const std::string text = ReadBytes(path);
    const std::string last = dns.line + "\n" + owner.line + "\n", first = owner.line + "\n" + dns.line + "\n";
    EXPECT_TRUE(text == "4242 17\n" + last || text == "4242 17\n" + first) << text;
}

}  // namespace
