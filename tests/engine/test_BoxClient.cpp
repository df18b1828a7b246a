// The box client against the fake tovra-box (tests/lab/fake_box.py): the search, the login,
// LIST, PUBLISH and DELETE with their error statuses, cancellation, and the search over real
// traceroute hops in a chain of network namespaces.
#include "BoxClient.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BaseProtoRequest.h"
#include "ClientSocket.h"
#include "QelEnvKey.h"
#include "QelEnvKeyv2.h"
#include "Buffer_encode.h"
#include "QelError_linux.h"
#include "QelLogger.h"
#include "QelUtil.h"
#include "SystemInfo_linux.h"
#include "TestSupport.h"

extern char** environ;

namespace {

using namespace testsupport;
using Clock = std::chrono::steady_clock;

// A failed connect falls back to the NAT64 form of the address, which would leave the machine
// through its IPv6 route. So, as root, the whole program runs in a network namespace of its own
// with only loopback (made before any thread starts); tests whose connects fail need it. The
// child of the namespace chain test runs in the chain's namespace and stays there.
bool MakePrivateNetwork()
{
    // The chain test sets this variable only for the child it starts inside the client namespace.
    // That child needs the namespace's veth links and routes to reach the hops, so it must not
    // move into a loopback-only namespace.
    if (std::getenv("TOVRA_BOXSEARCH_EXPECT")) return false;
    return EnterLoopbackOnlyNetwork();
}
// Set during static initialisation, before main and before gtest or any client starts a thread.
// Each test reads it through the macro below.
const bool g_private_network = MakePrivateNetwork();

// The do/while(0) wrapper lets the macro stand as one statement after an if. GTEST_SKIP returns
// from the test body, so nothing after the macro runs when the namespace could not be made.
#define NEEDS_PRIVATE_NETWORK()                                                              \
    do {                                                                                     \
        if (!g_private_network) GTEST_SKIP() << "needs root: failing connects stay local"; \
    } while (0)

// ---------------------------------------------------------------- child processes

// A child process whose standard output is a pipe; killed and reaped with the object.
class Child {
public:
    Child() = default;
    // Copying is forbidden because the object owns a pid and a descriptor. Two copies would kill
    // the child twice and close the pipe twice.
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // Stop runs in the destructor, so a test that ends early through a failed ASSERT still kills
    // the child and closes the pipe.
    ~Child() { Stop(); }

    // On success pid_ and out_ hold the spawned process and the read end of its stdout pipe;
    // ReadLine, Finish and Stop all work on these two fields.
    bool Start(const std::vector<std::string>& args) { return SpawnWithOutputPipe(args, &pid_, &out_); }

    // The first line of output; empty when none came within the time.
    std::string ReadLine(int seconds) { return ReadLineWithin(out_, seconds); }

    // All output until the child closes it, then its exit status.
    int Finish(std::string* output)
    {
        // Reads until read returns 0 at end of file. A -1 from an error also ends the loop, and
        // the output gathered so far is kept.
        char chunk[4096];
        ssize_t n;
        while ((n = read(out_, chunk, sizeof chunk)) > 0) output->append(chunk, static_cast<size_t>(n));
        int status = 0;
        // Blocks until the child exits. pid_ is reset afterwards so that Stop, run later by the
        // destructor, does not signal a pid that has already been reaped and could be reused. The
        // pipe stays open until Stop closes it.
        waitpid(pid_, &status, 0);
        pid_ = 0;
        // A child ended by a signal has no exit status, so it reports -1; that value never equals
        // the 0 the chain test expects.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    void Stop()
    {
        // A pid_ of 0 means never started or already reaped by Finish. In both cases there is
        // nothing to kill.
        if (pid_ > 0) {
            StopChild(pid_, "child process");
            pid_ = 0;
        }
        if (out_ >= 0) close(out_);
        // Setting -1 makes a second Stop, such as the destructor's after an explicit Stop, skip
        // the close.
        out_ = -1;
    }

private:
    pid_t pid_ = 0;
    int out_ = -1;
};

const std::string& LabPki()
{
    // The tests treat an empty string as a failure to set up the PKI and assert on it before
    // starting any box.
    return SmallLabPki("tovra-boxpki");
}

// The body of every request line of a JSON log entry is matched by text: the entries are
// simple and written by the fake box itself.
std::vector<std::string> LogLines(const std::string& path)
{
    // Splits on '\n' and drops empty lines; a last line with no newline is kept. For example,
    // "a\n\nb" gives {"a", "b"}.
    std::vector<std::string> lines;
    std::string text = ReadBytes(path);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string JsonField(const std::string& line, const std::string& name)
{
    std::smatch m;
    // The name goes into the pattern unescaped, so it must hold no regex metacharacters. The
    // pattern needs exactly one space after the colon and stops at the first quote, so a value
    // with an escaped quote comes back cut short.
    std::regex re("\"" + name + "\": \"([^\"]*)\"");
    // A missing field and an empty value both give "", so callers cannot tell them apart.
    return std::regex_search(line, m, re) ? m[1].str() : std::string();
}

// ---------------------------------------------------------------- callbacks

template <class R>
struct Outcome {
    std::mutex lock;
    std::condition_variable cv;
    // Counts deliveries, so a test can check that a callback came exactly once, or never when a
    // start was refused.
    int calls = 0;
    // Set by the callback. Each derived struct releases it in its destructor with the matching
    // free function.
    R* result = nullptr;
    // The time of delivery. Timing checks compare it with a time taken on the test thread.
    Clock::time_point at;

    // Static with a void* context, so it matches the C callback signature (result, user pointer).
    // It can run on a thread other than the test's, which is why every field is written under the
    // lock and followed by notify_all.
    static void Callback(R* r, void* self)
    {
        auto* o = static_cast<Outcome*>(self);
        std::lock_guard<std::mutex> g(o->lock);
        o->result = r;
        o->calls++;
        o->at = Clock::now();
        o->cv.notify_all();
    }

    bool Wait(int seconds = 90)
    {
        std::unique_lock<std::mutex> g(lock);
        // The predicate covers spurious wakeups and also a callback that arrived before Wait
        // began. Returns false on timeout, and tests assert on that.
        return cv.wait_for(g, std::chrono::seconds(seconds), [this] { return calls > 0; });
    }
};

struct FindOutcome : Outcome<BoxClientFindBoxResult> {
    // Each outcome owns the result delivered to it and frees it when the test's local goes out of
    // scope, after all checks on it are done.
    ~FindOutcome() { BoxClientFindBoxResult_Free(result); }
};
struct ProfileOutcome : Outcome<BoxClientGetProfileResult> {
    ~ProfileOutcome() { BoxClientGetProfileResult_Free(result); }
};
struct ListOutcome : Outcome<BoxClientGetProfileListResult> {
    ~ListOutcome() { BoxClientGetProfileListResult_Free(result); }
};
struct RemoveOutcome : Outcome<BoxClientRemoveProfileResult> {
    ~RemoveOutcome() { BoxClientRemoveProfileResult_Free(result); }
};

struct ClientFree {
    // The deleter lets a ClientPtr free its client on every exit path, including the early returns
    // of failed ASSERTs.
    void operator()(BoxClient* c) const { BoxClient_Free(c); }
};
using ClientPtr = std::unique_ptr<BoxClient, ClientFree>;

// A null address leaves boxAddress unset, so the operations need a search first. A null login
// skips SetAuth entirely. The check is EXPECT rather than ASSERT because ASSERT cannot be used in
// a function that returns a value.
ClientPtr MakeClient(const char* address, const char* login = "user01", const char* password = "pass01")
{
    ClientPtr client(BoxClient_New());
    if (address) client->boxAddress = strcpy_alloc(address);
    if (login) {
        EXPECT_TRUE(BoxClient_SetAuth(client.get(), login, password));
    }
    return client;
}

// ---------------------------------------------------------------- fixture

class BoxClientTest : public ::testing::Test {
protected:
    // _BoxClient_SetPort takes no client, so it changes a process-wide setting. Restoring the
    // default keeps one test's box port from leaking into the next.
    void TearDown() override { _BoxClient_SetPort(BOX_CLIENT_PORT); }

    // Starts the fake box on loopback with the switches; the engine is pointed at its port.
    void StartBox(std::vector<std::string> switches = {})
    {
        ASSERT_FALSE(LabPki().empty());
        // No --port is passed, so the box reports the port it bound as its first line of output.
        // The engine is then pointed at that port.
        std::vector<std::string> args = {"/usr/bin/python3", LabToolPath("fake_box.py"), "--pki", LabPki(), "--log", LogPath(),
                                         "--save-dir", dir_.path().string()};
        args.insert(args.end(), switches.begin(), switches.end());
        ASSERT_TRUE(box_.Start(args));
        // Waits up to 120 s for that first line. An empty line means the box printed nothing in
        // time, or exited.
        std::string line = box_.ReadLine(120);
        ASSERT_FALSE(line.empty()) << "fake box did not start";
        // std::stoi throws if the line is not a number, which fails the test with an exception
        // rather than an assertion.
        port_ = std::stoi(line);
        _BoxClient_SetPort(port_);
    }

    std::string LogPath() const { return dir_.File("box.log"); }
    std::vector<std::string> Log() const { return LogLines(LogPath()); }
    // Log entries of the authorised requests (not the logins, not WHO).
    std::vector<std::string> Requests() const
    {
        std::vector<std::string> out;
        for (const std::string& l : Log()) {
            // Entries with phase "login" hold the challenge exchange. Only phase "request" entries
            // are the operations sent after a successful login.
            if (l.find("\"phase\": \"request\"") != std::string::npos) out.push_back(l);
        }
        return out;
    }

    // A fake traceroute printing the given hops ("*" for one that did not answer).
    std::string FakeTraceroute()
    {
        std::string path = dir_.File("traceroute");
        WriteBytes(path,
                   "#!/usr/bin/python3\n"
                   "import os, sys, time\n"
                   "with open(os.environ['FAKE_TRACEROUTE_ARGS'], 'w') as f: f.write(' '.join(sys.argv[1:]))\n"
                   "if os.environ.get('FAKE_TRACEROUTE_PID'):\n"
                   "    with open(os.environ['FAKE_TRACEROUTE_PID'], 'w') as f: f.write(str(os.getpid()))\n"
                   "hops = [h for h in os.environ.get('FAKE_TRACEROUTE_HOPS', '').split(',') if h]\n"
                   "delay = float(os.environ.get('FAKE_TRACEROUTE_DELAY', '0'))\n"
                   "print('traceroute to %s (%s), 3 hops max, 60 byte packets' % (sys.argv[-1], sys.argv[-1]),"
                   " flush=True)\n"
                   "for i, h in enumerate(hops, 1):\n"
                   "    if i == len(hops): time.sleep(delay)\n"
                   "    print(' %d  * * *' % i if h == '*' else ' %d  %s  0.101 ms  0.090 ms  0.080 ms' % (i, h),"
                   " flush=True)\n"
                   "time.sleep(30)\n");
        // Execute permission is needed so the client can run the script directly through its #!
        // line.
        chmod(path.c_str(), 0755);
        return path;
    }

    // Members are destroyed in reverse order, so box_ stops the fake box before dir_, which holds
    // its log and save directory, is destroyed.
    TempDir dir_{"tovra-boxclient"};
    Child box_;
    int port_ = 0;
};

std::string Message(const QelError& e)
{
    // Copies the error text into a std::string so tests can stream it and search it with find.
    return e.message;
}

}  // namespace

// ---------------------------------------------------------------- records and settings

TEST(BoxClientStatus, MapsStatusesToErrorCodes)
{
    const struct {
        int32_t status;
        int32_t code;
    } cases[] = {{0, 2}, {406, 135}, {431, 129}, {432, 130}, {434, 132}, {439, 133}, {441, 131},
                 {200, 128}, {307, 128}, {400, 128}, {433, 128}, {500, 128}};
    for (const auto& c : cases) EXPECT_EQ(_BoxClient_StatusToErrorCode(c.status), c.code) << c.status;
}

TEST(BoxClientResult, ListHoldsFourEntries)
{
    PublishedQelProfileList list{};
    // Four entries fill the list. Each one needs its own clientId string, which
    // PublishedQelProfileList_Free releases along with the entry.
    for (int i = 0; i < 4; ++i) {
        PublishedQelProfile* p = PublishedQelProfile_New();
        ASSERT_NE(p, nullptr);
        p->clientId = strcpy_alloc("C");
        ASSERT_TRUE(PublishedQelProfileList_Add(&list, p));
    }
    PublishedQelProfile* fifth = PublishedQelProfile_New();
    // The fifth add is refused with code 255. The list does not take the profile, so the test
    // frees it itself.
    EXPECT_FALSE(PublishedQelProfileList_Add(&list, fifth));
    EXPECT_EQ(QelGetLastError()->code, 255);
    EXPECT_STREQ(QelGetLastError()->message, "can not add anymore");
    PublishedQelProfile_Free(fifth);
    EXPECT_EQ(list.count, 4u);
    PublishedQelProfileList_Free(&list);
    // Free empties the list in place: the count goes back to 0 and the slots are nulled, so a
    // second Free would find nothing to release.
    EXPECT_EQ(list.count, 0u);
    EXPECT_EQ(list.entries[0], nullptr);
}

TEST(BoxClientStart, NeedsSearchAndLoginFirst)
{
    RemoveOutcome removed;
    ListOutcome listed;
    ProfileOutcome published;
    PublishedQelProfile profile{};
    profile.clientId = const_cast<char*>("C1");
    const struct {
        const char* address;
        const char* login;
        const char* password;
        const char* message;
    } cases[] = {
        {nullptr, "user01", "pass01", "Need to call BoxClient_FindBox"},
        {"127.0.0.1", nullptr, nullptr, "Need to call BoxClient_SetAuth"},
        {"127.0.0.1", "user01", nullptr, "Need to call BoxClient_SetAuth"},
    };
    for (const auto& c : cases) {
        ClientPtr client = MakeClient(c.address, c.login, c.password);
        for (int op = 0; op < 3; ++op) {
            BoxClient* b = client.get();
            bool started = op == 0   ? BoxClient_GetProfileList(b, ListOutcome::Callback, &listed)
                           : op == 1 ? BoxClient_RemoveProfile(b, &profile, RemoveOutcome::Callback, &removed)
                                     : BoxClient_GetProfile(b, nullptr, ProfileOutcome::Callback, &published);
            EXPECT_FALSE(started);
            EXPECT_EQ(QelGetLastError()->code, 255);
            EXPECT_STREQ(QelGetLastError()->message, c.message);
        }
    }
    // Refused starts report through the last error only, and no callback is ever called.
    EXPECT_EQ(listed.calls + removed.calls + published.calls, 0);
}

TEST(BoxClientSettings, DefaultHostNameFromConfigAndEnvironment)
{
    TempDir dir("tovra-boxhost");
    // An inherited TOVRA_BOX_HOST would take precedence over the config file, as the final check
    // shows, and mask every case below.
    unsetenv("TOVRA_BOX_HOST");
    // One byte more than the largest host name, for the terminating zero.
    char host[TRACEROUTE_HOST_MAX + 1];
    {
        ScopedSetenv config("TOVRA_CONFIG", dir.File("missing.conf"));
        ASSERT_TRUE(_BoxClient_DefaultHostName(host));
        EXPECT_STREQ(host, BOX_CLIENT_DEFAULT_HOST_NAME);
    }
    // LF line ends, as a file edited on this system has them.
    const struct {
        std::string text;
        const char* expected;  // null: refused
    } cases[] = {
        {"[other]\nBoxHostName=x\n[tovra-access]\nStoreKey=abc\nBoxHostName = box.lab.test \n", "box.lab.test"},
        {"[tovra-access]\r\nBoxHostName=198.18.0.9\r\n", "198.18.0.9"},
        {"[tovra-access]\nStoreKey=abc\n", BOX_CLIENT_DEFAULT_HOST_NAME},
        {"[tovra-access]\nBoxHostName=two words\n", nullptr},
        {"[tovra-access]\nBoxHostName=-n\n", nullptr},
        {"[tovra-access]\nBoxHostName=\n", nullptr},
        {"[tovra-access]\nBoxHostName=" + std::string(65, 'a') + "\n", nullptr},
    };
    for (const auto& c : cases) {
        ScopedSetenv config("TOVRA_CONFIG", dir.Write("tovra-access.conf", c.text));
        bool ok = _BoxClient_DefaultHostName(host);
        EXPECT_EQ(ok, c.expected != nullptr) << c.text;
        if (ok && c.expected) {
            EXPECT_STREQ(host, c.expected) << c.text;
        }
    }
    ScopedSetenv config("TOVRA_CONFIG", dir.Write("tovra-access.conf", "[tovra-access]\nBoxHostName=box.lab.test\n"));
    // The environment variable wins over a valid config entry.
    ScopedSetenv env("TOVRA_BOX_HOST", "198.18.7.7");
    ASSERT_TRUE(_BoxClient_DefaultHostName(host));
    EXPECT_STREQ(host, "198.18.7.7");
}

// ---------------------------------------------------------------- the search

TEST_F(BoxClientTest, FindWithGivenAddressReadsTheAnswer)
{
    StartBox({"--company", "ACME Corp.", "--site", "Head Office", "--box-id", "TB-42"});
    ClientPtr client = MakeClient("127.0.0.1");
    FindOutcome out;
    ASSERT_TRUE(BoxClient_FindBox(client.get(), FindOutcome::Callback, &out));
    ASSERT_TRUE(out.Wait());
    ASSERT_NE(out.result, nullptr);
    EXPECT_EQ(out.result->success, 1) << Message(out.result->error);
    EXPECT_STREQ(out.result->companyName, "ACME Corp.");
    EXPECT_STREQ(out.result->siteName, "Head Office");
    EXPECT_STREQ(out.result->boxId, "TB-42");
    EXPECT_EQ(out.result->error.code, 0);
    EXPECT_STREQ(client->boxAddress, "127.0.0.1");
    // The given address was used directly, so the box logs one WHO exchange and nothing else.
    auto log = Log();
    ASSERT_EQ(log.size(), 1u);
    // The search request carries a Charset header holding the system charset.
    EXPECT_NE(log[0].find("[[\"Charset\", \"" + std::string(SystemInfo_Charset()) + "\"]]"), std::string::npos)
        << log[0];
}

// Every failure of the WHO exchange, and a box that is not there at all, ends with 134. The given
// address is kept in every case. The private network is needed for the last case, where the
// connect fails.
TEST_F(BoxClientTest, FindWithGivenAddressFailsWith134)
{
    NEEDS_PRIVATE_NETWORK();
    const struct {
        std::vector<std::string> switches;
        const char* message;  // part of the kept message; null: any
    } cases[] = {
        {{"--status", "WHO=500", "--status-text", "Who %s failed"}, "Who %s failed"},
        {{"--bad-base64", "WHO"}, nullptr},
        {{"--who-omit", "SiteName"}, "SiteName"},
        {{"--who-omit", "BoxID"}, "BoxID"},
        {{"--close", "WHO"}, nullptr},
    };
    for (const auto& c : cases) {
        // The previous case's box is stopped first. The new one reports a new port, which StartBox
        // sets.
        box_.Stop();
        StartBox(c.switches);
        ClientPtr client = MakeClient("127.0.0.1");
        FindOutcome out;
        ASSERT_TRUE(BoxClient_FindBox(client.get(), FindOutcome::Callback, &out));
        ASSERT_TRUE(out.Wait());
        ASSERT_NE(out.result, nullptr);
        EXPECT_EQ(out.result->success, 0);
        EXPECT_EQ(out.result->error.code, 134) << c.switches[0] << " " << Message(out.result->error);
        if (c.message) {
            EXPECT_NE(Message(out.result->error).find(c.message), std::string::npos) << Message(out.result->error);
        }
        EXPECT_STREQ(client->boxAddress, "127.0.0.1");
    }
    // Nothing listens there.
    box_.Stop();
    ClientPtr client = MakeClient("127.0.0.1");
    FindOutcome out;
    ASSERT_TRUE(BoxClient_FindBox(client.get(), FindOutcome::Callback, &out));
    ASSERT_TRUE(out.Wait());
    EXPECT_EQ(out.result->error.code, 134);
    EXPECT_STREQ(client->boxAddress, "127.0.0.1");
}

TEST_F(BoxClientTest, FindAutomaticDefaultNameAnswersAfterTheHops)
{
    StartBox();
    ScopedSetenv tr("TOVRA_TRACEROUTE", FakeTraceroute());
    ScopedSetenv args("FAKE_TRACEROUTE_ARGS", dir_.File("tr.args"));
    ScopedSetenv hops("FAKE_TRACEROUTE_HOPS", "127.0.0.2,127.0.0.3,127.0.0.4");
    ScopedSetenv delay("FAKE_TRACEROUTE_DELAY", "1.5");
    ScopedSetenv host("TOVRA_BOX_HOST", "127.0.0.1");
    ClientPtr client = MakeClient(nullptr);
    FindOutcome out;
    auto start = Clock::now();
    ASSERT_TRUE(BoxClient_FindBox(client.get(), FindOutcome::Callback, &out));
    ASSERT_TRUE(out.Wait());
    ASSERT_NE(out.result, nullptr);
    EXPECT_EQ(out.result->success, 1) << Message(out.result->error);
    EXPECT_STREQ(client->boxAddress, "127.0.0.1");
    // The result waits for the traceroute's third hop.
    EXPECT_GE(out.at - start, std::chrono::milliseconds(1400));
    // Shows the arguments used: numeric output (-n), at most 3 hops (-m 3), IPv4 (-4), then the
    // default name.
    EXPECT_EQ(ReadBytes(dir_.File("tr.args")), "-n -m 3 -4 127.0.0.1");
    EXPECT_EQ(Log().size(), 1u);
}

TEST_F(BoxClientTest, FindAutomaticTakesTheFirstAnsweringHop)
{
    NEEDS_PRIVATE_NETWORK();
    StartBox();
    ScopedSetenv tr("TOVRA_TRACEROUTE", FakeTraceroute());
    ScopedSetenv args("FAKE_TRACEROUTE_ARGS", dir_.File("tr.args"));
    // Hop 1 refuses, hop 2 is the box; nothing answers at the default name.
    ScopedSetenv hops("FAKE_TRACEROUTE_HOPS", "127.0.0.2,127.0.0.1,127.0.0.3");
    ScopedSetenv host("TOVRA_BOX_HOST", "127.0.0.4");
    ClientPtr client = MakeClient(nullptr);
    FindOutcome out;
    ASSERT_TRUE(BoxClient_FindBox(client.get(), FindOutcome::Callback, &out));
    ASSERT_TRUE(out.Wait());
    EXPECT_EQ(out.result->success, 1) << Message(out.result->error);
    EXPECT_STREQ(client->boxAddress, "127.0.0.1");
    // No --box-id switch is given, so the id checked is the one the fake box reports by default.
    EXPECT_STREQ(out.result->boxId, "TB0000LAB001");
    EXPECT_EQ(ReadBytes(dir_.File("tr.args")), "-n -m 3 -4 127.0.0.4");
}

TEST_F(BoxClientTest, FindAutomaticWithoutAnAnswerFailsWith134)
{
    NEEDS_PRIVATE_NETWORK();
    StartBox();
    const std::string fake = FakeTraceroute();
    ScopedSetenv args("FAKE_TRACEROUTE_ARGS", dir_.File("tr.args"));
    ScopedSetenv host("TOVRA_BOX_HOST", "127.0.0.4");
    const struct {
        std::string traceroute;
        const char* hops;
    } cases[] = {
        {fake, "127.0.0.2,127.0.0.3,127.0.0.5"},  // no hop answers
        {fake, "*,*,127.0.0.2"},                   // hops that did not answer are skipped
        {dir_.File("no-such-traceroute"), ""},    // the traceroute cannot start
    };
    for (const auto& c : cases) {
        // The ScopedSetenv objects are inside the loop, so each case's values are restored before
        // the next case sets its own.
        ScopedSetenv tr("TOVRA_TRACEROUTE", c.traceroute);
        ScopedSetenv hops("FAKE_TRACEROUTE_HOPS", c.hops);
        ClientPtr client = MakeClient(nullptr);
        FindOutcome out;
        ASSERT_TRUE(BoxClient_FindBox(client.get(), FindOutcome::Callback, &out));
        ASSERT_TRUE(out.Wait());
        EXPECT_EQ(out.result->success, 0);
        EXPECT_EQ(out.result->error.code, 134) << c.hops << " " << Message(out.result->error);
        EXPECT_NE(out.result->error.message[0], '\0');
        // A failed search leaves no address behind.
        EXPECT_EQ(client->boxAddress, nullptr);
    }
    // No WHO reached the box in any case.
    EXPECT_EQ(Log().size(), 0u);
}

// ---------------------------------------------------------------- login

TEST_F(BoxClientTest, LoginValuesMatchTheBoxsIndependentDerivation)
{
    // Known answer of the derivation, computed by the fake box (hashlib/hmac) and openssl.
    StartBox({"--challenge", "0123456789abcdef", "--user", "user01=pass01"});
    ClientSocket sock{};
    // BoxClient_Auth is called directly on a socket the test opens itself, so the derived values
    // can be compared with what the box logged.
    ASSERT_TRUE(ClientSocket_Init(&sock, CLIENT_SOCKET_STREAM, "127.0.0.1", port_, -1, 10, nullptr));
    ASSERT_TRUE(_ClientSocket_Connect(&sock));
    Buffer* auth = nullptr;
    Buffer* key = nullptr;
    ASSERT_TRUE(BoxClient_Auth(&sock, "LIST", "user01", "pass01", &auth, &key)) << QelGetLastError()->message;
    ClientSocket_Close(&sock);
    std::string auth_text(reinterpret_cast<const char*>(auth->data));
    // 64 hex digits plus the terminating zero.
    EXPECT_EQ(auth->length, 65u);  // zero-terminated
    EXPECT_EQ(auth_text, "37ec957763b63566f7ebacc39b4c8c43827982842d75979add54dd9c4385950e");
    // The session key is raw bytes and is compared as hex with the value the box computed on its
    // own side.
    EXPECT_EQ(ToHex(Content(key)), "3437795ef86e535fd992c0fea39d892094cac73a44a3cba5bbfd0be93872b4d1");
    auto log = Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(JsonField(log[0], "expected_authenticate"), auth_text);
    EXPECT_EQ(JsonField(log[0], "session_key"), ToHex(Content(key)));
    // The login carries the user name as a User-ID header.
    EXPECT_NE(log[0].find("[[\"User-ID\", \"user01\"]]"), std::string::npos) << log[0];
    Buffer_Free(auth);
    // The session key is released with the secret variant of the free function.
    Buffer_FreeSecret(key);
}

TEST_F(BoxClientTest, LoginValuesFollowRandomChallenges)
{
    // Every login gets a new challenge; the box accepts each answer.
    StartBox({"--user", "user01=p\xc3\xa4ss w=rd"});
    for (int i = 0; i < 3; ++i) {
        ClientPtr client = MakeClient("127.0.0.1", "user01", "p\xc3\xa4ss w=rd");
        RemoveOutcome out;
        PublishedQelProfile profile{};
        profile.clientId = const_cast<char*>("C1");
        // Each pass uses a new client and a new connection, so each pass does its own login with a
        // new challenge.
        ASSERT_TRUE(BoxClient_RemoveProfile(client.get(), &profile, RemoveOutcome::Callback, &out));
        ASSERT_TRUE(out.Wait());
        EXPECT_EQ(out.result->success, 1) << Message(out.result->error);
    }
    auto requests = Requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& r : requests) EXPECT_NE(r.find("\"auth_ok\": true"), std::string::npos) << r;
}

TEST_F(BoxClientTest, LoginFailuresEndTheOperation)
{
    const struct {
        std::vector<std::string> switches;
        int32_t code;
        std::string message;
    } cases[] = {
        {{"--login-status", "LIST=406", "--status-text", "Refused %s %d"}, 135, "Refused %s %d"},
        {{"--login-status", "LIST=431", "--status-text", "Auth failed"}, 129, "Auth failed"},
        {{"--login-status", "LIST=432", "--status-text", "Expired"}, 130, "Expired"},
        {{"--login-status", "LIST=434", "--status-text", "Deleted user"}, 132, "Deleted user"},
        {{"--login-status", "LIST=439", "--status-text", "No"}, 133, "No"},
        {{"--login-status", "LIST=441", "--status-text", "Limit"}, 131, "Limit"},
        {{"--login-status", "LIST=500", "--status-text", "Broken"}, 128, "Broken"},
        {{"--login-status", "LIST=200"}, 128, "OK"},  // an answer without the challenge
        {{"--no-password-type"}, 128, "Password-Type not found"},
        {{"--password-type", "sha256"}, 128, "invalid Password-Type :sha256"},
        {{"--password-type", "MD5"}, 128, "invalid Password-Type :MD5"},
        {{"--no-challenge"}, 128, "Challenge not found"},
        {{"--user", "user01=other"}, 129, "Authentication Failed"},  // the box refuses the answer
        {{"--close", "LOGIN"}, 2, ""},
    };
    for (const auto& c : cases) {
        box_.Stop();
        StartBox(c.switches);
        ClientPtr client = MakeClient("127.0.0.1");
        ListOutcome out;
        ASSERT_TRUE(BoxClient_GetProfileList(client.get(), ListOutcome::Callback, &out));
        ASSERT_TRUE(out.Wait());
        ASSERT_NE(out.result, nullptr);
        EXPECT_EQ(out.result->success, 0);
        EXPECT_EQ(out.result->error.code, c.code) << c.switches[0] << " " << Message(out.result->error);
        if (!c.message.empty()) {
            EXPECT_EQ(Message(out.result->error), c.message);
        }
        // A failed login leaves the list empty.
        EXPECT_EQ(out.result->list.count, 0u);
        // Login and password stay for a retry.
        EXPECT_STREQ(client->loginId, "user01");
        EXPECT_STREQ(client->password, "pass01");
    }
}

// ---------------------------------------------------------------- LIST

TEST_F(BoxClientTest, ListReadsTheClientSections)
{
    // Two date forms are accepted: "YYYY-MM-DD hh:mm:ss +zone" and "YYYY/MM/DD" with an optional
    // time. LastLoginTime may also be "None".
    const std::string c1 = "[Client01]\r\nClientID=C1\r\nHostName=pc-one\r\nCreatedTime=2016-05-03 14:02:11 +0900\r\n"
                           "LastLoginTime=2016/06/01 09:10:11\r\n";
    const std::string c2 = "[Client02]\r\nClientID=C2\r\nHostName=pc-two\r\nCreatedTime=2017/01/02\r\n"
                           "LastLoginTime=None\r\n";
    const struct {
        std::string text;
        uint32_t count;
        int32_t code;  // 0: success
        std::string message;
    } cases[] = {
        {c1 + c2, 2, 0, ""},
        {c1 + c2 + "[Client03]\r\nClientID=C3\r\nHostName=x\r\nCreatedTime=2017/01/02\r\nLastLoginTime=None\r\n",
         2, 0, ""},
        {c1, 1, 0, ""},
        {"", 0, 0, ""},
        {"[Client01]\r\nHostName=pc\r\n" + c2, 0, 0, ""},  // no ClientID: the list ends
        {c2, 0, 0, ""},                                    // Client02 without Client01
        {"[Client01]\r\nClientID=C1\r\nCreatedTime=2017/01/02\r\nLastLoginTime=None\r\n", 0, 128,
         "Client01/HostName not found"},
        {"[Client01]\r\nClientID=C1\r\nHostName=pc\r\nLastLoginTime=None\r\n", 0, 128,
         "Client01/CreatedTime not found"},
        {"[Client01]\r\nClientID=C1\r\nHostName=pc\r\nCreatedTime=yesterday\r\nLastLoginTime=None\r\n", 0, 128,
         "invalid CreateTime :yesterday"},
        {"[Client01]\r\nClientID=C1\r\nHostName=pc\r\nCreatedTime=2017/01/02\r\n", 0, 128,
         "Client01/LastLoginTime not found"},
        {"[Client01]\r\nClientID=C1\r\nHostName=pc\r\nCreatedTime=2017/01/02\r\nLastLoginTime=none\r\n", 0, 128,
         "invalid LastLoginTime :none"},
        {c1 + "[Client02]\r\nClientID=C2\r\nCreatedTime=2017/01/02\r\nLastLoginTime=None\r\n", 1, 128,
         "Client02/HostName not found"},
    };
    for (const auto& c : cases) {
        box_.Stop();
        // Each case restarts the box with the list file written for it.
        StartBox({"--list-file", dir_.Write("list.ini", c.text)});
        ClientPtr client = MakeClient("127.0.0.1");
        ListOutcome out;
        ASSERT_TRUE(BoxClient_GetProfileList(client.get(), ListOutcome::Callback, &out));
        ASSERT_TRUE(out.Wait());
        ASSERT_NE(out.result, nullptr);
        EXPECT_EQ(out.result->success, c.code == 0 ? 1 : 0) << c.text << Message(out.result->error);
        EXPECT_EQ(out.result->error.code, c.code) << c.text;
        if (c.code) {
            EXPECT_EQ(Message(out.result->error), c.message);
        }
        EXPECT_EQ(out.result->list.count, c.count) << c.text;
        if (c.code == 0 && c.count >= 1) {
            const PublishedQelProfile* p = out.result->list.entries[0];
            EXPECT_STREQ(p->clientId, "C1");
            EXPECT_STREQ(p->hostName, "pc-one");
            // tm_year counts from 1900 and tm_mon from 0, so 2016-05-03 gives 116 and 4.
            EXPECT_EQ(p->createdTime.tm_year, 116);
            EXPECT_EQ(p->createdTime.tm_mon, 4);
            EXPECT_EQ(p->createdTime.tm_hour, 14);
            EXPECT_EQ(p->lastLoginTime.tm_mon, 5);
            EXPECT_EQ(p->lastLoginTime.tm_sec, 11);
        }
        if (c.code == 0 && c.count == 2) {
            const PublishedQelProfile* p = out.result->list.entries[1];
            EXPECT_STREQ(p->clientId, "C2");
            EXPECT_EQ(p->createdTime.tm_year, 117);
            // "None" leaves every field of the struct tm at zero.
            const struct tm zero{};
            EXPECT_EQ(std::memcmp(&p->lastLoginTime, &zero, sizeof zero), 0);
        }
    }
    // The request went out with its two headers, in order.
    auto requests = Requests();
    ASSERT_FALSE(requests.empty());
    // The check is against the last request only, the one from the final case. It needs
    // User-Authenticate (64 hex digits) followed by Charset, with no other headers.
    const std::regex headers(
        R"("headers": \[\["User-Authenticate", "[0-9a-f]{64}"\], \["Charset", "[a-z0-9]+"\]\])");
    EXPECT_TRUE(std::regex_search(requests.back(), headers))
        << requests.back();
}

TEST_F(BoxClientTest, ListBodyThatDoesNotDecryptIsAnError)
{
    const std::string entries = "ClientID=C1;HostName=pc;CreatedTime=2017/01/02;LastLoginTime=None";
    const std::vector<std::string> cases[] = {
        {"--list-entry", entries, "--wrong-key", "LIST"},
        {"--list-entry", entries, "--bad-base64", "LIST"},
        {"--wrong-key", "LIST"},  // even an empty list must decrypt
    };
    for (const auto& c : cases) {
        box_.Stop();
        StartBox(c);
        ClientPtr client = MakeClient("127.0.0.1");
        ListOutcome out;
        ASSERT_TRUE(BoxClient_GetProfileList(client.get(), ListOutcome::Callback, &out));
        ASSERT_TRUE(out.Wait());
        EXPECT_EQ(out.result->success, 0) << c.back();
        EXPECT_EQ(out.result->error.code, 128) << c.back() << " " << Message(out.result->error);
        EXPECT_EQ(out.result->list.count, 0u);
    }
}

TEST_F(BoxClientTest, RequestStatusesMapToCodes)
{
    struct Case {
        const char* method;
        int status;
        int32_t code;  // 0: success
    };
    const Case cases[] = {
        {"LIST", 406, 135}, {"LIST", 431, 129}, {"LIST", 432, 130}, {"LIST", 434, 132},
        {"LIST", 439, 133}, {"LIST", 441, 131}, {"LIST", 404, 128},
        {"DELETE", 434, 0}, {"DELETE", 431, 129}, {"DELETE", 441, 131}, {"DELETE", 500, 128},
        {"PUBLISH", 441, 131}, {"PUBLISH", 406, 135}, {"PUBLISH", 439, 133},
    };
    QelEnvKey* key = QelEnvKey_New(dir_.File("req.dat").c_str(), "");
    ASSERT_NE(key, nullptr);
    // A lambda with no captures converts to the plain function pointer of the GetValue slot. It
    // writes fixed text, so PUBLISH has a body without any real key.
    key->GetValue = [](QelEnvKey*, char* out, uint32_t size) {
        std::snprintf(out, size, "TRE2 1\nAAAA\n");
        return true;
    };
    for (const Case& c : cases) {
        box_.Stop();
        StartBox({"--status", std::string(c.method) + "=" + std::to_string(c.status), "--status-text",
                  "status text " + std::to_string(c.status)});
        ClientPtr client = MakeClient("127.0.0.1");
        uint8_t success = 0;
        QelError error{};
        if (std::string(c.method) == "LIST") {
            ListOutcome out;
            ASSERT_TRUE(BoxClient_GetProfileList(client.get(), ListOutcome::Callback, &out));
            ASSERT_TRUE(out.Wait());
            success = out.result->success;
            error = out.result->error;
        } else if (std::string(c.method) == "DELETE") {
            RemoveOutcome out;
            PublishedQelProfile profile{};
            profile.clientId = const_cast<char*>("C1");
            ASSERT_TRUE(BoxClient_RemoveProfile(client.get(), &profile, RemoveOutcome::Callback, &out));
            ASSERT_TRUE(out.Wait());
            success = out.result->success;
            error = out.result->error;
        } else {
            ProfileOutcome out;
            ASSERT_TRUE(BoxClient_GetProfile(client.get(), key, ProfileOutcome::Callback, &out));
            ASSERT_TRUE(out.Wait());
            success = out.result->success;
            error = out.result->error;
            EXPECT_EQ(out.result->profileText, nullptr);
        }
        EXPECT_EQ(success, c.code == 0 ? 1 : 0) << c.method << " " << c.status;
        EXPECT_EQ(error.code, c.code) << c.method << " " << c.status << " " << error.message;
        if (c.code) {
            // On failure the message is the status text sent by the box.
            EXPECT_EQ(std::string(error.message), "status text " + std::to_string(c.status));
        }
        // Whatever the operation and outcome, the per-operation fields of the client are empty
        // afterwards.
        EXPECT_EQ(client->exportText, nullptr);
        EXPECT_EQ(client->clientId, nullptr);
    }
    QelEnvKey_Destroy(key);
}

TEST_F(BoxClientTest, ClosedConnectionWithoutAnswerIsCode2)
{
    // The box closes the connection at LIST without sending a status line.
    StartBox({"--close", "LIST"});
    ClientPtr client = MakeClient("127.0.0.1");
    ListOutcome out;
    ASSERT_TRUE(BoxClient_GetProfileList(client.get(), ListOutcome::Callback, &out));
    ASSERT_TRUE(out.Wait());
    EXPECT_EQ(out.result->error.code, 2) << Message(out.result->error);
}

TEST_F(BoxClientTest, DebugLogHoldsNeitherChallengeNorEncryptedList)
{
    // Together they would let anyone with the log try passwords offline.
    const std::string challenge = "c4a11e96e0f1d2c3b4a5968778695a4b";
    StartBox({"--challenge", challenge, "--list-entry",
              "ClientID=C1;HostName=pc-one;CreatedTime=2017/01/02;LastLoginTime=None"});
    const std::string path = dir_.File("debug.log");
    // The process-wide logger is sent to a file for this test.
    ASSERT_TRUE(QelLogger_Open(QelLogger_GetInstance(), path.c_str(), 0, 0, true));
    ClientPtr client = MakeClient("127.0.0.1");
    ListOutcome out;
    ASSERT_TRUE(BoxClient_GetProfileList(client.get(), ListOutcome::Callback, &out));
    ASSERT_TRUE(out.Wait());
    // The file is read, and the logger pointed back at /dev/null, before any ASSERT. This way a
    // failing check cannot leave later tests writing to this file.
    const std::string log = ReadBytes(path);
    QelLogger_Open(QelLogger_GetInstance(), "/dev/null", 0, 0, false);
    ASSERT_EQ(out.result->success, 1) << Message(out.result->error);
    EXPECT_EQ(out.result->list.count, 1u);
    // The lines stay in the log, but the challenge is replaced by "(hidden)" and the encrypted
    // body by a byte count.
    EXPECT_NE(log.find("Recv: Challenge: (hidden)"), std::string::npos) << log;
    EXPECT_NE(log.find(" bytes hidden)"), std::string::npos) << log;
    EXPECT_EQ(log.find(challenge), std::string::npos) << log;
}

TEST_F(BoxClientTest, LoginRefusalThenCloseReportsTheRefusal)
{
    // A box that answers the login with a refusal and closes at once, before the empty line.
    const std::string script = dir_.File("refuse.py");
    // A one-shot peer: it binds a free loopback port, prints it, reads the request up to its blank
    // line, sends the given bytes and closes.
    WriteBytes(script,
               "import socket, sys\n"
               "s = socket.socket()\n"
               "s.bind(('127.0.0.1', 0))\n"
               "s.listen(1)\n"
               "print(s.getsockname()[1], flush=True)\n"
               "c, _ = s.accept()\n"
               "data = b''\n"
               "while not data.endswith(b'\\r\\n\\r\\n'):\n"
               "    chunk = c.recv(4096)\n"
               "    if not chunk: break\n"
               "    data += chunk\n"
               "c.sendall(bytes.fromhex(sys.argv[1]))\n"
               "c.close()\n");
    // Hex keeps the reply's raw bytes, escape and bell included, intact as a command-line
    // argument. For example, 'A' (0x41) becomes "41".
    auto hex = [](const std::string& text) {
        static const char kDigits[] = "0123456789abcdef";
        std::string out;
        for (unsigned char ch : text) {
            out += kDigits[ch >> 4];
            out += kDigits[ch & 15];
        }
        return out;
    };
    const struct {
        std::string reply;
        int32_t code;
        std::string message;
    } cases[] = {
        {"431 Authentication Failed\r\n", 129, "Authentication Failed"},
        {"432 Expired\r\nX-Reason: old\r\n", 130, "Expired"},
        // Control characters of the text never reach the message.
        {"431 Auth\x1b[2J\tfailed\x07\r\n\r\n", 129, "Auth?[2J failed?"},
    };
    for (const auto& c : cases) {
        // The peer is declared inside the loop, so each case's peer is killed and reaped before
        // the next one starts.
        Child peer;
        ASSERT_TRUE(peer.Start({"/usr/bin/python3", script, hex(c.reply)}));
        const std::string port = peer.ReadLine(30);
        ASSERT_FALSE(port.empty());
        // The engine is pointed at the peer's port. TearDown restores the default.
        _BoxClient_SetPort(std::stoi(port));
        ClientPtr client = MakeClient("127.0.0.1");
        ListOutcome out;
        ASSERT_TRUE(BoxClient_GetProfileList(client.get(), ListOutcome::Callback, &out));
        ASSERT_TRUE(out.Wait());
        EXPECT_EQ(out.result->success, 0);
        EXPECT_EQ(out.result->error.code, c.code) << Message(out.result->error);
        EXPECT_EQ(Message(out.result->error), c.message);
    }
}

// ---------------------------------------------------------------- PUBLISH and DELETE

namespace {

struct KeyFree {
    // The deleter lets a KeyPtr destroy its environment key on every exit path.
    void operator()(QelEnvKey* k) const { QelEnvKey_Destroy(k); }
};
using KeyPtr = std::unique_ptr<QelEnvKey, KeyFree>;

// An environment key with a fresh (small) RSA key and the real slots.
KeyPtr MakeEnvKey(const std::string& dir)
{
    // Returns the null pointer unchanged when QelEnvKey_New fails.
    KeyPtr key(QelEnvKey_New((dir + "/req.dat").c_str(), ""));
    if (!key) return key;
    // Key generation runs once for each test that calls this, so each such test has its own key
    // pair.
    key->privateKey = EVP_RSA_gen(2048);
    // Both slots point at the real functions, so GetValue produces text from this RSA key.
    key->Free = _QelEnvKeyv2_Free;
    key->GetValue = _QelEnvKeyv2_GetValue;
    return key;
}

}  // namespace

TEST_F(BoxClientTest, PublishReturnsTheDefinitionForThisPc)
{
    StartBox({"--rak-field", "client_id=CL-NEW"});
    KeyPtr key = MakeEnvKey(dir_.path().string());
    ASSERT_NE(key->privateKey, nullptr);
    std::vector<char> value(BOX_CLIENT_EXPORT_TEXT_SIZE);
    // The value is taken before the operation so it can be compared with the body the box logged.
    // The comparison relies on GetValue giving the same text each time it is called.
    ASSERT_TRUE(key->GetValue(key.get(), value.data(), static_cast<uint32_t>(value.size())));

    ClientPtr client = MakeClient("127.0.0.1");
    ProfileOutcome out;
    ASSERT_TRUE(BoxClient_GetProfile(client.get(), key.get(), ProfileOutcome::Callback, &out));
    // 120 s, longer than the default wait used elsewhere.
    ASSERT_TRUE(out.Wait(120));
    ASSERT_NE(out.result, nullptr);
    ASSERT_EQ(out.result->success, 1) << Message(out.result->error);
    // The box saves the definition it sent under this name in its save directory, published-1.rak.
    const std::string saved = ReadBytes(dir_.File("published-1.rak"));
    ASSERT_FALSE(saved.empty());
    // The body as received, its closing empty line included.
    EXPECT_EQ(std::string(out.result->profileText), saved + "\r\n");
    EXPECT_EQ(client->exportText, nullptr);

    auto log = Log();
    // One login entry, then one request entry.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_NE(log[0].find("\"method\": \"PUBLISH\""), std::string::npos);
    EXPECT_NE(log[0].find("\"phase\": \"login\""), std::string::npos);
    // SystemInfo_HostName writes into this buffer.
    char host[128];
    ASSERT_TRUE(SystemInfo_HostName(host));
    BufferPtr encoded = MakeBuf(host);
    ASSERT_TRUE(Buffer_URLEncode(encoded.get()));
    // Expects three headers in order: User-Authenticate, Charset, and Host-Name holding the
    // URL-encoded host name.
    const std::string headers = R"("headers": \[\["User-Authenticate", "[0-9a-f]{64}"\], \["Charset", ")" +
                                std::string(SystemInfo_Charset()) + R"("\], \["Host-Name", ")" +
                                std::regex_replace(Content(encoded.get()), std::regex(R"([.*+()])"), R"(\$&)") +
                                R"("\]\])";
    EXPECT_TRUE(std::regex_search(log[1], std::regex(headers))) << log[1];
    EXPECT_NE(log[1].find("\"auth_ok\": true"), std::string::npos);
    // The body posted is the environment key's value, the bytes of a key file.
    std::string posted = JsonField(log[1], "body");
    // The body field holds JSON escapes, so each "\n" pair is turned back into a newline before
    // comparing with the key's value.
    posted = std::regex_replace(posted, std::regex(R"(\\n)"), "\n");
    EXPECT_EQ(posted, std::string(value.data()));
}

// The published definition holds the PC's keys: at debug level its lines are counted, never shown.
TEST_F(BoxClientTest, DebugLogHoldsNoPublishedDefinition)
{
    StartBox({"--rak-field", "client_id=CL-SECRET"});
    KeyPtr key = MakeEnvKey(dir_.path().string());
    const std::string path = dir_.File("debug.log");
    ASSERT_TRUE(QelLogger_Open(QelLogger_GetInstance(), path.c_str(), 0, 0, true));
    ClientPtr client = MakeClient("127.0.0.1");
    ProfileOutcome out;
    ASSERT_TRUE(BoxClient_GetProfile(client.get(), key.get(), ProfileOutcome::Callback, &out));
    // The result of Wait is kept and asserted only after the logger has been reset, so a timeout
    // cannot leave the debug file open for later tests.
    const bool done = out.Wait(120);
    const std::string log = ReadBytes(path);
    QelLogger_Open(QelLogger_GetInstance(), "/dev/null", 0, 0, false);
    ASSERT_TRUE(done);
    ASSERT_EQ(out.result->success, 1) << Message(out.result->error);
    const std::string definition = ReadBytes(dir_.File("published-1.rak"));
    ASSERT_FALSE(definition.empty());
    // The PUBLISH answer did reach the log, so its absence below is due to hiding, not to missing
    // logging.
    EXPECT_NE(log.find("Recv: 200 "), std::string::npos) << log;
    EXPECT_NE(log.find(" bytes hidden)"), std::string::npos) << log;
    // Not one of its lines reaches the log.
    std::istringstream lines(definition);
    std::string leaked;
    for (std::string line; std::getline(lines, line);) {
        while (!line.empty() && line.back() == '\r') line.pop_back();
        // Lines shorter than 8 characters are skipped, because such text could appear in the log
        // by chance.
        if (line.size() >= 8 && log.find(line) != std::string::npos) leaked += line + "\n";
    }
    EXPECT_EQ(leaked, "");
}

TEST_F(BoxClientTest, PublishRefusedAtLoginSendsNoRequest)
{
    StartBox({"--login-status", "PUBLISH=432", "--status-text", "Right expired"});
    KeyPtr key = MakeEnvKey(dir_.path().string());
    ClientPtr client = MakeClient("127.0.0.1");
    ProfileOutcome out;
    ASSERT_TRUE(BoxClient_GetProfile(client.get(), key.get(), ProfileOutcome::Callback, &out));
    ASSERT_TRUE(out.Wait());
    EXPECT_EQ(out.result->success, 0);
    EXPECT_EQ(out.result->error.code, 130);
    EXPECT_STREQ(out.result->error.message, "Right expired");
    // Only the login entry is logged: the refused login sends no PUBLISH request.
    EXPECT_EQ(Log().size(), 1u);
}

TEST_F(BoxClientTest, PublishStartFailsWhenTheKeyValueFails)
{
    QelEnvKey* key = QelEnvKey_New(dir_.File("req.dat").c_str(), "");
    ASSERT_NE(key, nullptr);
    // The key's value is fetched while the operation is starting, with one byte less than
    // BOX_CLIENT_EXPORT_TEXT_SIZE. When that fetch fails, the start itself fails.
    key->GetValue = [](QelEnvKey*, char*, uint32_t size) {
        EXPECT_EQ(size, BOX_CLIENT_EXPORT_TEXT_SIZE - 1);
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "buffer too short");
    };
    ClientPtr client = MakeClient("127.0.0.1");
    ProfileOutcome out;
    EXPECT_FALSE(BoxClient_GetProfile(client.get(), key, ProfileOutcome::Callback, &out));
    // The key's own error message is passed through as the last error.
    EXPECT_STREQ(QelGetLastError()->message, "buffer too short");
    EXPECT_EQ(client->exportText, nullptr);
    // A start that failed never calls the callback.
    EXPECT_EQ(out.calls, 0);
    QelEnvKey_Destroy(key);
}

TEST_F(BoxClientTest, RemoveSendsTheClientId)
{
    StartBox();
    ClientPtr client = MakeClient("127.0.0.1");
    PublishedQelProfile profile{};
    profile.clientId = const_cast<char*>("CL-0042");
    RemoveOutcome out;
    ASSERT_TRUE(BoxClient_RemoveProfile(client.get(), &profile, RemoveOutcome::Callback, &out));
    ASSERT_TRUE(out.Wait());
    EXPECT_EQ(out.result->success, 1) << Message(out.result->error);
    auto requests = Requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::regex headers(
        R"("headers": \[\["User-Authenticate", "[0-9a-f]{64}"\], \["Client-ID", "CL-0042"\]\])");
    EXPECT_TRUE(std::regex_search(requests[0], headers))
        << requests[0];
    // clientId is used for this request only and is empty once the result is delivered.
    EXPECT_EQ(client->clientId, nullptr);
}

// ---------------------------------------------------------------- stop and join

TEST_F(BoxClientTest, StopRequestEndsAnExchangeWithCode3)
{
    const struct {
        const char* silent;
        int op;  // 0 list, 1 find
    } cases[] = {{"LIST", 0}, {"LOGIN", 0}, {"WHO", 1}};
    for (const auto& c : cases) {
        box_.Stop();
        StartBox({"--silent", c.silent});
        ClientPtr client = MakeClient("127.0.0.1");
        ListOutcome listed;
        FindOutcome found;
        if (c.op == 0) {
            ASSERT_TRUE(BoxClient_GetProfileList(client.get(), ListOutcome::Callback, &listed));
        } else {
            ASSERT_TRUE(BoxClient_FindBox(client.get(), FindOutcome::Callback, &found));
        }
        // The 1.5 s pause lets the worker reach its blocking read before the stop signal is sent.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        // The stop goes to the client's worker thread, which must end the exchange and report code
        // 3 instead of waiting for the box.
        ASSERT_TRUE(Thread_SendSignal(&client->thread));
        auto sent = Clock::now();
        const QelError* error = nullptr;
        Clock::time_point at;
        if (c.op == 0) {
            ASSERT_TRUE(listed.Wait(10));
            error = &listed.result->error;
            at = listed.at;
        } else {
            ASSERT_TRUE(found.Wait(10));
            error = &found.result->error;
            at = found.at;
        }
        EXPECT_EQ(error->code, 3) << c.silent << " " << error->message;
        // The result must arrive within 10 s of the signal.
        EXPECT_LE(at - sent, std::chrono::seconds(10)) << c.silent;
    }
}

// A search that waits for a silent traceroute's hops ends as soon as it is told to stop, and the
// traceroute does not outlive it.
TEST_F(BoxClientTest, StopRequestEndsASearchWaitingForASilentTraceroute)
{
    // The default name refuses at once: the search goes on to read the hops.
    RefusingLoopbackPort refuser;
    // Port 0 means the helper could not get a port.
    ASSERT_NE(refuser.port(), 0);
    _BoxClient_SetPort(refuser.port());
    ScopedSetenv tr("TOVRA_TRACEROUTE", FakeTraceroute());
    ScopedSetenv args("FAKE_TRACEROUTE_ARGS", dir_.File("tr.args"));
    ScopedSetenv pidFile("FAKE_TRACEROUTE_PID", dir_.File("tr.pid"));
    // No hops: the fake prints only its header, then sleeps for 30 s, so the search blocks reading
    // hops that never come.
    ScopedSetenv hops("FAKE_TRACEROUTE_HOPS", "");
    ScopedSetenv host("TOVRA_BOX_HOST", "127.0.0.1");

    ClientPtr client = MakeClient(nullptr);
    FindOutcome out;
    ASSERT_TRUE(BoxClient_FindBox(client.get(), FindOutcome::Callback, &out));
    // Polls every 10 ms for up to 3000 rounds, 30 s in all, until the fake has written its pid.
    for (int i = 0; i < 3000 && ReadBytes(dir_.File("tr.pid")).empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(ReadBytes(dir_.File("tr.pid")).empty()) << "the traceroute did not start";
    const pid_t tracer = static_cast<pid_t>(std::stol(ReadBytes(dir_.File("tr.pid"))));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the worker is in the hop read now
    {
        std::lock_guard<std::mutex> g(out.lock);
        // Checked under the lock, so the result cannot be written while it is being read. No
        // result yet means the search is still waiting for hops.
        ASSERT_EQ(out.calls, 0);
    }
    ASSERT_TRUE(Thread_SendSignal(&client->thread));
    ASSERT_TRUE(out.Wait(30));
    // Canceled by the stop: the traceroute's deadline (15 s) would end it as "no box".
    EXPECT_EQ(out.result->success, 0);
    EXPECT_EQ(out.result->error.code, 3) << out.result->error.message;
    EXPECT_EQ(client->boxAddress, nullptr);
    // Freeing the client waits for its worker to finish.
    client.reset();
    // Joined and freed: the traceroute was ended and reaped by the worker.
    EXPECT_TRUE(kill(tracer, 0) == -1 && errno == ESRCH);
}

TEST_F(BoxClientTest, NewOperationWaitsForThePreviousWorker)
{
    // LIST is silent, so each operation blocks until it is told to stop.
    StartBox({"--silent", "LIST"});
    ClientPtr client = MakeClient("127.0.0.1");
    ListOutcome first;
    ASSERT_TRUE(BoxClient_GetProfileList(client.get(), ListOutcome::Callback, &first));
    // The stop for the first operation comes from another thread, because the test thread is
    // blocked inside the second start.
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        Thread_SendSignal(&client->thread);
    });
    ListOutcome second;
    // This start blocks until the first worker has ended and delivered its result, and only then
    // starts the second worker.
    ASSERT_TRUE(BoxClient_GetProfileList(client.get(), ListOutcome::Callback, &second));
    // The start returned only after the first worker had delivered its result.
    {
        std::lock_guard<std::mutex> g(first.lock);
        EXPECT_EQ(first.calls, 1);
    }
    // The stopper is joined before the second signal, so its signal cannot arrive after the second
    // worker has started and end that worker instead.
    stopper.join();
    ASSERT_TRUE(Thread_SendSignal(&client->thread));
    ASSERT_TRUE(second.Wait(10));
    // Both operations were stopped, so both report 3.
    EXPECT_EQ(first.result->error.code, 3);
    EXPECT_EQ(second.result->error.code, 3);
}

// ---------------------------------------------------------------- namespace chain

namespace {

bool Ip(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    // Runs "ip" with the given arguments.
    return RunProgram(argv);
}

bool InNs(const std::string& ns, const std::vector<std::string>& args)
{
    // InNs runs a program inside a namespace through "ip netns exec". Its arguments start with the
    // program to run, such as "ip" or "sysctl".
    std::vector<std::string> argv = {"netns", "exec", ns};
    argv.insert(argv.end(), args.begin(), args.end());
    return Ip(argv);
}

// Network namespaces of one test, deleted with it.
class Namespaces {
public:
    ~Namespaces()
    {
        for (const std::string& n : names_) Ip({"netns", "del", n});
    }
    std::string Add(const std::string& role)
    {
        // The pid and the counter make each name unique, both between runs at the same time and
        // between calls in one run.
        static int counter = 0;
        std::string name = "tovra-t-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + "-" + role;
        // An empty name means "ip netns add" failed. Callers check for the empty name before using
        // it.
        if (!Ip({"netns", "add", name})) return "";
        // Only namespaces that were actually added are deleted by the destructor.
        names_.push_back(name);
        return name;
    }

private:
    std::vector<std::string> names_;
};

}  // namespace

// The child half of the chain test: runs inside the client namespace only (disabled
// elsewhere; the chain test runs it with the disabled tests allowed).
TEST(BoxSearchInNamespace, DISABLED_FindsTheBoxAtAHop)
{
    const char* expected = std::getenv("TOVRA_BOXSEARCH_EXPECT");
    // This check makes the test skip when it is run in the normal program. It runs only as the
    // child started by BoxSearchNetns.
    if (!expected) GTEST_SKIP() << "run by BoxSearchNetns inside its client namespace";
    // No address and no TOVRA_BOX_HOST given here; the parent set it, along with the real
    // traceroute, before starting this child.
    ClientPtr client = MakeClient(nullptr);
    FindOutcome out;
    ASSERT_TRUE(BoxClient_FindBox(client.get(), FindOutcome::Callback, &out));
    ASSERT_TRUE(out.Wait(120));
    ASSERT_NE(out.result, nullptr);
    EXPECT_EQ(out.result->success, 1) << out.result->error.code << " " << out.result->error.message;
    ASSERT_NE(client->boxAddress, nullptr);
    // The address chosen must be the one the parent expects, the box on r2.
    EXPECT_STREQ(client->boxAddress, expected);
    EXPECT_STREQ(out.result->companyName, "Chain Co.");
}

TEST(BoxSearchNetns, FindsTheBoxAtTheSecondTracerouteHop)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    // The real traceroute is used, because the hops come from real routers in the chain.
    if (access("/usr/bin/traceroute", X_OK) != 0) GTEST_SKIP() << "no traceroute";
    ASSERT_FALSE(LabPki().empty());

    // client -- router1 -- router2 (the box) -- sink (the default host, no box there)
    Namespaces ns;
    const std::string c = ns.Add("c"), r1 = ns.Add("r1"), r2 = ns.Add("r2"), s = ns.Add("s");
    ASSERT_FALSE(c.empty() || r1.empty() || r2.empty() || s.empty());
    // Each veth pair links two neighbours in the chain, with one end in each namespace.
    ASSERT_TRUE(Ip({"link", "add", "name", "c0", "netns", c, "type", "veth", "peer", "name", "r1a", "netns", r1}));
    ASSERT_TRUE(Ip({"link", "add", "name", "r1b", "netns", r1, "type", "veth", "peer", "name", "r2a", "netns", r2}));
    ASSERT_TRUE(Ip({"link", "add", "name", "r2b", "netns", r2, "type", "veth", "peer", "name", "s0", "netns", s}));
    const struct {
        std::string ns, dev, addr;
    } links[] = {{c, "c0", "198.18.1.2/24"},   {r1, "r1a", "198.18.1.1/24"}, {r1, "r1b", "198.18.2.1/24"},
                 {r2, "r2a", "198.18.2.2/24"}, {r2, "r2b", "198.18.3.1/24"}, {s, "s0", "198.18.3.9/24"}};
    for (const auto& l : links) {
        ASSERT_TRUE(InNs(l.ns, {"ip", "addr", "add", l.addr, "dev", l.dev}));
        ASSERT_TRUE(InNs(l.ns, {"ip", "link", "set", l.dev, "up"}));
    }
    for (const std::string& n : {c, r1, r2, s}) ASSERT_TRUE(InNs(n, {"ip", "link", "set", "lo", "up"}));
    ASSERT_TRUE(InNs(c, {"ip", "route", "add", "default", "via", "198.18.1.1"}));
    ASSERT_TRUE(InNs(r1, {"ip", "route", "add", "default", "via", "198.18.2.2"}));
    // r2 needs a route back to the client's subnet. Without it, its replies to the client and the
    // traceroute's answers would have no way back.
    ASSERT_TRUE(InNs(r2, {"ip", "route", "add", "198.18.1.0/24", "via", "198.18.2.1"}));
    ASSERT_TRUE(InNs(s, {"ip", "route", "add", "default", "via", "198.18.3.1"}));
    // Forwarding on both routers lets packets to the sink cross the chain, so traceroute sees r1
    // and then r2 as hops.
    for (const std::string& n : {r1, r2}) ASSERT_TRUE(InNs(n, {"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"}));

    Child box;
    ASSERT_TRUE(box.Start({"ip", "netns", "exec", r2, "/usr/bin/python3", LabToolPath("fake_box.py"), "--host", "198.18.2.2",
                           "--port", std::to_string(BOX_CLIENT_PORT), "--company", "Chain Co."}));
    // Reading the port back also shows the box is listening before the search starts.
    ASSERT_EQ(box.ReadLine(120), std::to_string(BOX_CLIENT_PORT));

    char self[PATH_MAX] = {};
    // The child is this test program itself, found through /proc/self/exe.
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    std::string output;
    int status;
    {
        ScopedSetenv expect("TOVRA_BOXSEARCH_EXPECT", "198.18.2.2");
        // The sink is the default host: the connection there fails, so the search has to go
        // through the hops.
        ScopedSetenv host("TOVRA_BOX_HOST", "198.18.3.9");
        ScopedSetenv tr("TOVRA_TRACEROUTE", "/usr/bin/traceroute");
        // The variables are set before this child starts, so it sees them. They are restored when
        // the block ends.
        Child search;
        ASSERT_TRUE(search.Start({"ip", "netns", "exec", c, self, "--gtest_filter=BoxSearchInNamespace.*", "--gtest_also_run_disabled_tests"}));
        status = search.Finish(&output);
    }
    EXPECT_EQ(status, 0) << output;
    // A skipped test also exits with 0. The OK line shows that the child test actually ran and
    // passed.
    EXPECT_NE(output.find("[       OK ] BoxSearchInNamespace.DISABLED_FindsTheBoxAtAHop"), std::string::npos) << output;
}
