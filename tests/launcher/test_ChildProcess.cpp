#include <gtest/gtest.h>

#include <cstdlib>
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
