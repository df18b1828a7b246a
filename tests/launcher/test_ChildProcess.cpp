#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <thread>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

#include "ChildProcess_linux.h"
#include "TestSupport.h"

using namespace testsupport;

// The service's notification socket stays with the service; everything else of its
// environment reaches the child.
TEST(ChildProcess, ChildrenDoNotInheritTheServiceNotificationSocket)
{
    TempDir dir("child-env");
    std::string out = dir.File("env.txt");
    setenv("NOTIFY_SOCKET", "/run/systemd/notify", 1);
    setenv("TOVRA_CHILD_TEST", "kept", 1);
    pid_t pid = 0;
    ASSERT_EQ(ChildProcess_Spawn({"/usr/bin/python3", "-c",
                                  "import os,sys; open(sys.argv[1],'w').write(repr((os.environ.get('NOTIFY_SOCKET'),"
                                  " os.environ.get('TOVRA_CHILD_TEST'))))",
                                  out},
                                 -1, &pid),
              0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    unsetenv("NOTIFY_SOCKET");
    unsetenv("TOVRA_CHILD_TEST");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ReadBytes(out), "(None, 'kept')");
}

// A held child runs nothing until it is released, and nothing at all when its caller ends
// first: its pid can be noted before the program runs, and a note of a child that never ran
// names a process that has ended.
TEST(ChildProcess, AHeldChildRunsOnlyOnceReleased)
{
    TempDir dir("child-held");
    const std::string ran = dir.File("ran");
    const std::vector<std::string> program = {"/usr/bin/python3", "-c",
                                              "import os,sys; open(sys.argv[1],'w').write(str(os.getpid()))", ran};
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        bool release;  // else the caller's end closes, as at the caller's death
        int error;     // of the release
        bool runs;
    };
    const Case cases[] = {
        {"released", program, true, 0, true},
        {"its caller ends first", program, false, 0, false},
        {"no such program", {dir.File("absent")}, true, ENOENT, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(ran.c_str());
        pid_t pid = 0;
        int gate = -1;
        ASSERT_EQ(ChildProcess_SpawnHeld(c.argv, -1, &pid, &gate), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_FALSE(Exists(ran)) << "ran before its release";
        if (c.release) {
            EXPECT_EQ(ChildProcess_Release(gate), c.error);
        } else {
            close(gate);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_EQ(Exists(ran), c.runs);
        if (c.runs) {
            // The very process that was noted.
            EXPECT_EQ(ReadBytes(ran), std::to_string(pid));
            EXPECT_EQ(status, 0);
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 127) << status;
        }
    }
}
