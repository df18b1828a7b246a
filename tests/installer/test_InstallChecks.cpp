// The second-installation guard, the running-client check and the help page.
#include <grp.h>
#include <spawn.h>

#include "InstalixTest.h"

using namespace instalixtest;

extern char** environ;

namespace {

std::string RunnerLine(const std::string& entry, const std::string& extra = "")
{
    return std::string(INSTALIX_RUN) + " " + extra + " " + INSTALIX_LIB + "," + entry;
}

class InstallChecksTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("TOVRA_INSTALL_LOCK", (dir / "install.lock").c_str(), 1);
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    }
    TempDir dir;
};

TEST_F(InstallChecksTest, SecondInstallationIsRefusedWhileTheFirstRuns)
{
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t first = fork();
    if (first == 0) {
        close(release[1]);
        char ok = g_module.CheckMultiExec(nullptr, {}) == S_OK ? '1' : '0';
        if (write(ready[1], &ok, 1) != 1) _exit(1);
        char c;
        if (read(release[0], &c, 1) < 0) _exit(1);
        _exit(0);
    }
    close(release[0]);
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, '1');

    int status = -1;
    std::string out = Shell(RunnerLine("CheckMultiExec", "--msi"), &status);
    EXPECT_EQ(status, 1) << out;
    EXPECT_TRUE(Contains(out, "tovra-access: error 25001:")) << out;
    EXPECT_TRUE(Contains(out, "CheckMultiExec returned 1603")) << out;
    Shell(RunnerLine("RunCheckMultiExecW"), &status);
    EXPECT_EQ(status, 1);

    close(release[1]);
    waitpid(first, nullptr, 0);
    out = Shell(RunnerLine("CheckMultiExec", "--msi"), &status);
    EXPECT_EQ(status, 0) << out;
    struct stat st {};
    ASSERT_EQ(stat((dir / "install.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
}

class RunningClientTest : public InstallChecksTest {
protected:
    // Starts a copy of sleep under path; killed at the end of the test.
    pid_t Start(const std::string& path)
    {
        fs::create_directories(fs::path(path).parent_path());
        fs::copy_file("/bin/sleep", path, fs::copy_options::overwrite_existing);
        chmod(path.c_str(), 0755);
        pid_t pid;
        char arg0[] = "client", arg1[] = "300";
        char* argv[] = {arg0, arg1, nullptr};
        EXPECT_EQ(posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
        // Wait until the new process runs the copied program.
        for (int i = 0; i < 500; ++i) {
            char buf[4096];
            ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf);
            if (n > 0 && std::string(buf, static_cast<size_t>(n)).find(fs::path(path).filename().string()) != std::string::npos) break;
            usleep(10000);
        }
        pids.push_back(pid);
        return pid;
    }
    // Runs the check with these properties (folders); QELXX_RUNNING after it, the log in log.
    std::wstring Check(const std::vector<std::pair<std::wstring, std::string>>& properties)
    {
        Session s(dir);
        for (const auto& [name, value] : properties) s.Set(name, Wide(value));
        EXPECT_EQ(CheckQelExec(s.Handle()), 0u);
        log = s.Log();
        return s.Get(L"QELXX_RUNNING");
    }
    void TearDown() override
    {
        for (pid_t p : pids) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
    }
    std::vector<pid_t> pids;
    std::string log;
};

TEST_F(RunningClientTest, ClientOfTheTargetFolderIsFoundAlsoWhenDeleted)
{
    Start(dir / "opt/bin/tovra-duvuva");
    Session s(dir);
    s.Set(L"TARGETDIR", Wide(dir / "opt/"));
    EXPECT_EQ(CheckQelExec(s.Handle()), 0u);
    EXPECT_EQ(s.Get(L"QELXX_RUNNING"), L"1");
    EXPECT_TRUE(Contains(s.Log(), "qelHvInstalledPath = " + (dir / "opt/bin/tovra-duvuva")));
    EXPECT_TRUE(Contains(s.Log(), "module = " + (dir / "opt/bin/tovra-duvuva")));
    EXPECT_TRUE(Contains(s.Log(), "bQelHvRunning = TRUE"));

    // Upgraded or removed under the running program: the link reads " (deleted)".
    fs::remove(dir / "opt/bin/tovra-duvuva");
    Session again(dir);
    again.Set(L"TARGETDIR", Wide(dir / "opt"));
    EXPECT_EQ(CheckQelExec(again.Handle()), 0u);
    EXPECT_EQ(again.Get(L"QELXX_RUNNING"), L"1");
}

TEST_F(RunningClientTest, EditionFolderMatchesInAnyLetterCase)
{
    Start(dir / "KT/Bin/TOVRA-ACCESS-kt");
    Session s(dir);
    s.Set(L"QELKT_INSTALLED", Wide(dir / "KT"));
    EXPECT_EQ(CheckQelExec(s.Handle()), 0u);
    EXPECT_EQ(s.Get(L"QELXX_RUNNING"), L"1");
}

TEST_F(RunningClientTest, NoClientLeavesThePropertyAlone)
{
    Start(dir / "elsewhere/bin/tovra-duvuva");
    Session s(dir);
    s.Set(L"TARGETDIR", Wide(dir / "opt"));
    s.Set(L"QELXX_RUNNING", L"kept");
    EXPECT_EQ(CheckQelExec(s.Handle()), 0u);
    EXPECT_EQ(s.Get(L"QELXX_RUNNING"), L"kept");
    // Unset properties give the relative paths alone, each logged once.
    EXPECT_TRUE(Contains(s.Log(), "qelV1InstalledPath = bin/tovra-duvuva\n"));
    EXPECT_TRUE(Contains(s.Log(), "qelKtInstalledPath = bin/tovra-access-KT\n"));
}

// Another user's program shown under the installed path from a mount namespace of
// its own, as a tmpfs over the program folder or a file bound over the program,
// and kept or deleted after its start: none of them is the installed client.
TEST_F(RunningClientTest, ProgramUnderTheInstalledPathInAnotherMountIsNoClient)
{
    if (!IsRoot()) GTEST_SKIP() << "needs root to run as a second user";
    const uid_t user = 61240;
    const std::string installed = dir / "opt/bin/tovra-duvuva";
    fs::create_directories(dir / "opt/bin");
    fs::copy_file("/bin/true", installed);
    fs::create_directories(dir / "user");
    ASSERT_EQ(chown((dir / "user").c_str(), user, user), 0);
    struct Case {
        const char* name;
        std::string script;  // run by the user inside its own user and mount namespace
        std::string deleteFrom;  // where the test deletes the fake once it runs ("" = kept)
    } cases[] = {
        {"tmpfs over the folder", "mount -t tmpfs none " + (dir / "opt/bin") + " && cp /bin/sleep " + installed, ""},
        {"tmpfs, deleted", "mount -t tmpfs none " + (dir / "opt/bin") + " && cp /bin/sleep " + installed, "root"},
        {"bound over the file", "cp /bin/sleep " + (dir / "user/fake") + " && mount --bind " + (dir / "user/fake") + " " + installed, ""},
        {"bound, deleted", "cp /bin/sleep " + (dir / "user/fake2") + " && mount --bind " + (dir / "user/fake2") + " " + installed,
         dir / "user/fake2"},
    };
    // Runs argv as the user; its program, once it runs, reads as the installed path.
    auto startAs = [&](std::vector<std::string> args) {
        pid_t pid = fork();
        if (pid == 0) {
            if (setgroups(0, nullptr) != 0 || setresgid(user, user, user) != 0 || setresuid(user, user, user) != 0) _exit(126);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        pids.push_back(pid);
        std::string shown;
        for (int i = 0; i < 1000 && shown != installed; ++i) {
            usleep(10000);
            std::error_code ec;
            shown = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
        }
        EXPECT_EQ(shown, installed) << "the program did not start";
        return pid;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pid_t pid = startAs({"/usr/bin/unshare", "-Urm", "/bin/sh", "-c", c.script + " && exec " + installed + " 300"});
        const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
        if (!c.deleteFrom.empty()) {
            std::string file = c.deleteFrom == "root" ? "/proc/" + std::to_string(pid) + "/root" + installed : c.deleteFrom;
            ASSERT_EQ(unlink(file.c_str()), 0);
            ASSERT_EQ(fs::read_symlink(exe).string(), installed + " (deleted)");
        }

        EXPECT_EQ(Check({{L"TARGETDIR", dir / "opt"}, {L"QELV1_INSTALLED", dir / "opt"}}), L"");
        EXPECT_TRUE(Contains(log, "module = " + installed + "\n")) << log;
        kill(pid, SIGKILL);
    }
    // The installed file itself, run by that user, is the client.
    fs::copy_file("/bin/sleep", installed, fs::copy_options::overwrite_existing);
    startAs({installed, "300"});
    EXPECT_EQ(Check({{L"TARGETDIR", dir / "opt"}}), L"1");
}

TEST_F(RunningClientTest, ProcessPathIsLoggedEscaped)
{
    // A line feed would forge a log line, an escape sequence would reach the terminal.
    Start(dir / "x\n2026-01-01 00:00:00.000 00000001 I forged\x1b[2J\\\xff\xe3\x81\x82");
    Check({{L"TARGETDIR", dir / "opt"}});
    EXPECT_TRUE(Contains(log, "module = " + (dir / "x\\x0a2026-01-01 00:00:00.000 00000001 I forged\\x1b[2J\\x5c\\xff\xe3\x81\x82\n")))
        << log;
    EXPECT_FALSE(Contains(log, "\n2026-01-01 00:00:00.000 00000001 I forged")) << log;
    EXPECT_FALSE(Contains(log, "\x1b")) << log;
}

TEST_F(RunningClientTest, RunnerPrintsThePropertySet)
{
    Start(dir / "opt/bin/tovra-duvuva");
    int status = -1;
    std::string out = Shell(RunnerLine("CheckQelExec", "--msi -l " + (dir / "log") + " -p TARGETDIR=" + (dir / "opt")), &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, "QELXX_RUNNING=1\n");
    EXPECT_TRUE(Contains(ReadFile(dir / "log"), "bQelHvRunning = TRUE"));
}

class ShowHelpTest : public InstallChecksTest {
protected:
    void SetUp() override
    {
        InstallChecksTest::SetUp();
        if (!IsRoot()) GTEST_SKIP() << "needs root to check the switch to the desktop user";
        // The stand-in opener writes who ran it, with what, into a shared folder.
        fs::create_directories(dir / "out");
        chmod((dir / "out").c_str(), 0777);
        WriteFile(dir / "xdg-open",
                  "#!/bin/sh\n{ id -u; id -G; printf '%s\\n' \"$DISPLAY\" \"$HOME\" \"$#\" \"$1\"; } > " + (dir / "out/opened") +
                      "\ncase \"$1\" in x-unknown:*) exit 3;; esac\n");
        chmod((dir / "xdg-open").c_str(), 0755);
        setenv("TOVRA_XDG_OPEN", (dir / "xdg-open").c_str(), 1);
        fs::create_directories(dir / "sessions");
        setenv("TOVRA_LOGIN_SESSIONS", (dir / "sessions").c_str(), 1);
        unsetenv("SUDO_UID");
        unsetenv("PKEXEC_UID");
    }
    void TearDown() override
    {
        unsetenv("TOVRA_XDG_OPEN");
        unsetenv("TOVRA_LOGIN_SESSIONS");
        unsetenv("SUDO_UID");
    }
    uint32_t Help(const std::wstring& url)
    {
        Session s(dir);
        s.Set(L"HelpUrl", url);
        uint32_t rc = ShowHelp(s.Handle());
        log = s.Log();
        return rc;
    }
    std::vector<std::string> Opened()
    {
        std::vector<std::string> lines;
        std::istringstream in(ReadFile(dir / "out/opened"));
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }
    std::string log;
};

TEST_F(ShowHelpTest, OpensAsTheActiveDesktopUserNeverRoot)
{
    WriteFile(dir / "sessions/3", "UID=0\nACTIVE=1\nTYPE=x11\nDISPLAY=:9\n");
    WriteFile(dir / "sessions/4", "UID=61234\nUSER=nobody-here\nACTIVE=0\nTYPE=x11\nDISPLAY=:7\n");
    WriteFile(dir / "sessions/5", "UID=61235\nACTIVE=1\nTYPE=wayland\nDISPLAY=:5\n");
    ASSERT_EQ(Help(L"file:///opt/tovra-access/help/index.html#a b"), 0u) << log;
    std::vector<std::string> o = Opened();
    ASSERT_EQ(o.size(), 6u);
    EXPECT_EQ(o[0], "61235");
    EXPECT_EQ(o[1], "61235");  // no supplementary group of root's
    EXPECT_EQ(o[2], ":5");
    EXPECT_EQ(o[4], "1");
    EXPECT_EQ(o[5], "file:///opt/tovra-access/help/index.html#a b");
}

TEST_F(ShowHelpTest, SudoUserComesFirst)
{
    WriteFile(dir / "sessions/5", "UID=61235\nACTIVE=1\nTYPE=x11\nDISPLAY=:5\n");
    setenv("SUDO_UID", "61236", 1);
    ASSERT_EQ(Help(L"https://help.invalid/"), 0u) << log;
    EXPECT_EQ(Opened().at(0), "61236");
}

TEST_F(ShowHelpTest, OpenerGetsNoTerminalNorDescriptorOfTheInstaller)
{
    // The stand-in reports what the user's opener could reach of the installer.
    WriteFile(dir / "opener",
              "#!/usr/bin/python3\nimport os\n"
              "def ok(fd):\n    try:\n        os.fstat(fd)\n        return True\n    except OSError:\n        return False\n"
              "fds = [str(fd) for fd in range(4096) if ok(fd)]\n"
              "std = [os.readlink('/proc/self/fd/%d' % fd) if ok(fd) else '-' for fd in range(3)]\n"
              "try:\n    os.close(os.open('/dev/tty', os.O_RDWR))\n    tty = 'yes'\nexcept OSError:\n    tty = 'no'\n"
              "with open('" + (dir / "out/opener") + "', 'w') as f:\n"
              "    f.write('own session %s\\nfds %s\\nstd %s\\ntty %s\\n' % "
              "(os.getsid(0) == os.getpid(), ' '.join(fds), ' '.join(std), tty))\n");
    chmod((dir / "opener").c_str(), 0755);
    setenv("TOVRA_XDG_OPEN", (dir / "opener").c_str(), 1);
    WriteFile(dir / "sessions/5", "UID=61235\nACTIVE=1\nTYPE=x11\nDISPLAY=:5\n");

    // The installation runs from root's terminal (a pseudo-terminal here) and holds
    // a descriptor that is not close-on-exec.
    pid_t installer = fork();
    if (installer == 0) {
        int master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || setsid() < 0) _exit(10);
        int terminal = open(ptsname(master), O_RDWR);  // becomes the controlling terminal
        if (terminal < 0 || dup2(terminal, 0) < 0 || dup2(terminal, 1) < 0 || dup2(terminal, 2) < 0) _exit(11);
        if (open("/dev/null", O_RDONLY) < 0) _exit(12);
        _exit(static_cast<int>(Help(L"https://help.invalid/")));
    }
    int status = -1;
    ASSERT_EQ(waitpid(installer, &status, 0), installer);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << ReadFile(dir / "installer.log");
    // The action waits for the stand-in, which has written its report by then.
    EXPECT_EQ(ReadFile(dir / "out/opener"), "own session True\nfds 0 1 2\nstd /dev/null /dev/null /dev/null\ntty no\n");
}

TEST_F(ShowHelpTest, RefusedAndFailedOpenings)
{
    // No desktop user: never opened as root.
    EXPECT_EQ(Help(L"https://help.invalid/"), 1603u);
    EXPECT_TRUE(Contains(log, "no desktop user")) << log;
    WriteFile(dir / "sessions/5", "UID=61235\nACTIVE=1\nTYPE=x11\n");
    // An address the opener would take as an option.
    EXPECT_EQ(Help(L"--manual"), 1603u);
    EXPECT_TRUE(Contains(log, "HelpUrl refused")) << log;
    EXPECT_FALSE(fs::exists(dir / "out/opened"));
    // The opener's own failure: no handler for the address.
    EXPECT_EQ(Help(L"x-unknown:thing"), 1603u);
    EXPECT_TRUE(Contains(log, "(0x80070483)")) << log;
}

}  // namespace
