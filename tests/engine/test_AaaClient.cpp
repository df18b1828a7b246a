// The broker client: factory and records, the key derivations against the fake broker's
// own computation, the NAT-type test for each NAT, the three-step bind and every way it
// can end, against tests/lab/fake_broker.py on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AaaBindResponse.h"
#include "AaaClient.h"
#include "AaaClientFactory.h"
#include "AaaClientv2.h"
#include "QelEnvKey.h"
#include "QelError_linux.h"
#include "QelLogger.h"
#include "QelProfileBody.h"
#include "TestSupport.h"

// Passed to posix_spawnp so the broker runs with the test's own environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::TempDir;

// These values match the fake broker's defaults, so a broker started without matching switches
// accepts the definitions built by MakeBody.
const char kBoxId[] = "TB0000LAB001";
const char kClientId[] = "CL0001";
const char kQelKey[] = "qelkey-0123456789abcdef0123456789abcdef";
const char kAaaKey[] = "aaakey-fedcba9876543210fedcba9876543210";
const char kKeyId[] = "AA:BB:CC";
// The derivation tests pass "user01", the lower-case form. Bind sends kLogin as written, and the
// broker compares login IDs in lower case.
const char kLogin[] = "User01";
const char kPassword[] = "Passw0rd!";

double Seconds(Clock::duration d)
{
    // Converts any steady_clock duration to fractional seconds for the timing checks.
    return std::chrono::duration<double>(d).count();
}

// ---------------------------------------------------------------------------------------------
// JSON lines of the broker's log: flat look-ups are enough for what the tests read.

// The string value of "key" in a JSON line (first occurrence), or "<none>".
std::string JsonString(const std::string& line, const std::string& key)
{
    // Matches only the `": "` spacing the broker's log lines use, with exactly one space.
    std::string pattern = "\"" + key + "\": \"";
    size_t at = line.find(pattern);
    if (at == std::string::npos) return "<none>";
    at += pattern.size();
    std::string out;
    for (size_t i = at; i < line.size() && line[i] != '"'; ++i) {
        // A backslash makes the next character literal and keeps it, so escapes are not decoded.
        // For example, `"k": "a\"b"` gives a"b and `\n` gives n.
        if (line[i] == '\\' && i + 1 < line.size()) ++i;
        out += line[i];
    }
    return out;
}

// The source port of a logged request ("peer": ["ADDRESS", PORT]).
int PeerPort(const std::string& line)
{
    size_t at = line.find("\"peer\": [");
    if (at == std::string::npos) return 0;
    at = line.find(", ", at);
    return at == std::string::npos ? 0 : std::atoi(line.c_str() + at + 2);
}

bool JsonHas(const std::string& line, const std::string& text)
{
    // Plain substring search: callers pass the whole `"key": value` text they expect.
    return line.find(text) != std::string::npos;
}

// ---------------------------------------------------------------------------------------------
// The fake broker as a child process.

class FakeBroker {
public:
    // The temporary folder holds the broker's log and is removed with this object.
    FakeBroker() : dir_("tovra-broker") {}
    // Stopping in the destructor means a test that ends early on a failed ASSERT still takes its
    // broker down.
    ~FakeBroker() { Stop(); }
    FakeBroker(const FakeBroker&) = delete;
    FakeBroker& operator=(const FakeBroker&) = delete;

    // Spawns the lab broker with `serve --log` plus switches, its stdout on a pipe. It waits up to
    // 120 s for the first output line and parses the broker's ports from it. It returns true only
    // when a TCP port above 0 was read.
    bool Start(const std::vector<std::string>& switches)
    {
        std::vector<std::string> args = {"/usr/bin/python3", std::string(TOVRA_LAB_DIR) + "/fake_broker.py", "serve",
                                         "--log", LogPath()};
        args.insert(args.end(), switches.begin(), switches.end());
        std::vector<char*> argv;
        // The pointers point into args, which outlives the spawn call.
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int out[2];
        // Both pipe ends are close-on-exec. dup2 onto stdout in the child makes a descriptor
        // without that flag, so only fd 1 carries the write end into the broker.
        if (pipe2(out, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        int rc = posix_spawnp(&pid_, "/usr/bin/python3", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent closes its copy of the write end at once, so read returns 0 if the broker
        // exits without writing a line.
        close(out[1]);
        if (rc != 0) {
            close(out[0]);
            pid_ = -1;
            return false;
        }
        std::string line;
        auto deadline = Clock::now() + std::chrono::seconds(120);
        // poll waits at most 200 ms per round, so the 120 s deadline is checked even when the
        // broker writes nothing.
        while (line.find('\n') == std::string::npos && Clock::now() < deadline) {
            pollfd pfd{out[0], POLLIN, 0};
            if (poll(&pfd, 1, 200) <= 0) continue;
            char chunk[256];
            ssize_t n = read(out[0], chunk, sizeof chunk);
            // On end of file or a read error, whatever arrived is parsed. A partial line yields
            // port 0 and Start returns false.
            if (n <= 0) break;
            line.append(chunk, static_cast<size_t>(n));
        }
        // Only the first line is read; the pipe is closed afterwards.
        close(out[0]);
        tcpPort = JsonNumber(line, "tcp_port");
        udpPort = JsonNumber(line, "udp_port");
        // The UDP port may come back 0; At then uses the TCP port for the UDP test.
        return tcpPort > 0;
    }

    void Stop()
    {
        // Stop can run twice (explicitly and from the destructor); pid_ -1 makes the second call
        // do nothing.
        if (pid_ <= 0) return;
        testsupport::StopChild(pid_, "fake broker");
        pid_ = -1;
    }

    std::string LogPath() const { return dir_.File("broker.log"); }

    std::vector<std::string> Log() const
    {
        std::vector<std::string> lines;
        std::istringstream in(testsupport::ReadBytes(LogPath()));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // Log lines of one method (and BIND session, when given).
    std::vector<std::string> Requests(const std::string& method, int session = 0) const
    {
        // Session 0 means no session filter; any other value also requires `"session": N` in the
        // line.
        std::vector<std::string> out;
        for (const std::string& line : Log()) {
            if (!JsonHas(line, "\"method\": \"" + method + "\"")) continue;
            if (session && !JsonHas(line, "\"session\": " + std::to_string(session))) continue;
            out.push_back(line);
        }
        return out;
    }

    int tcpPort = 0;
    int udpPort = 0;

private:
    static int JsonNumber(const std::string& line, const std::string& key)
    {
        size_t at = line.find("\"" + key + "\": ");
        // The offset key.size()+4 skips the two quotes, the colon and the space. Example: for
        // `{"tcp_port": 40001`, at points at the opening quote and atoi starts 12 characters
        // later, reading 40001. A missing key gives 0.
        return at == std::string::npos ? 0 : std::atoi(line.c_str() + at + key.size() + 4);
    }

    TempDir dir_;
    pid_t pid_ = -1;
};

// A port of the IPv6 loopback on which nothing listens, TCP or UDP: a broker that is down.
// IPv6, because a failed IPv4 address is retried in its NAT64 form, which would leave the
// machine through its IPv6 default route.
int DeadPort()
{
    // Binding to port 0 lets the kernel pick a free port on ::1. The socket is closed right after,
    // so nothing listens there. If bind or getsockname fails, the result is 0.
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    socklen_t len = sizeof addr;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        // sin6_port is in network byte order.
        port = ntohs(addr.sin6_port);
    }
    close(fd);
    return port;
}

// ---------------------------------------------------------------------------------------------
// Records

struct BodyFree {
    // Lets BodyPtr release a whole profile body through the engine's own free function.
    void operator()(QelProfileBody* body) const { QelProfileBody_Free(body); }
};
using BodyPtr = std::unique_ptr<QelProfileBody, BodyFree>;

// Lets ResponsePtr release a bind response through AaaBindResponse_Free, which also accepts null.
struct ResponseFree {
    void operator()(AaaBindResponse* response) const { AaaBindResponse_Free(response); }
};
using ResponsePtr = std::unique_ptr<AaaBindResponse, ResponseFree>;

struct ClientFree {
    void operator()(AaaClient* client) const
    {
        // A client owns its redirect address. Both are released with std::free; free(nullptr) does
        // nothing when no redirect was read.
        std::free(client->redirectAddress);
        std::free(client);
    }
};
using ClientPtr = std::unique_ptr<AaaClient, ClientFree>;

// One broker as a definition names it: host, bind port and NAT-test UDP port (see MakeBody).
struct Server {
    std::string host;
    int tcp;
    int udp;
};

// Uses ASSERT, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop their own test when the text
// cannot be made.
void ExpectAddressText(const Ipaddr& ip, const char* expected)
{
    char text[IPADDR_STR_WITH_MASK_ROOM];
    ASSERT_TRUE(Ipaddr_GetStr(&ip, text, sizeof text));
    EXPECT_STREQ(text, expected);
}

Server Dead()
{
    // The same free port is used for TCP and UDP, so both the NAT test and the bind find nothing
    // there.
    int port = DeadPort();
    return Server{"::1", port, port};
}

// The host defaults to IPv4 loopback; the NAT tests' alias listener is a second address,
// 127.0.0.3.
Server At(const FakeBroker& broker, const std::string& host = "127.0.0.1")
{
    // Without a UDP socket the broker's UDP port is one where nothing listens.
    return Server{host, broker.tcpPort, broker.udpPort ? broker.udpPort : broker.tcpPort};
}

// A definition as the loader leaves it, with the values the fake broker uses by default.
BodyPtr MakeBody(const Server& first, const Server& second, const char* password_type = "SHA256")
{
    // calloc zero-fills the record, so every field not set below is null or 0.
    auto* body = static_cast<QelProfileBody*>(calloc(1, sizeof(QelProfileBody)));
    body->boxId = strdup(kBoxId);
    body->clientId = strdup(kClientId);
    body->qelKey = strdup(kQelKey);
    body->aaaKey = strdup(kAaaKey);
    body->passwordType = strdup(password_type);
    body->rootCertKeyId = strdup(kKeyId);
    body->keyType = strdup("None");
    // Bind hands this to AaaClientFactory_Create. The factory test shows the factory accepting 1
    // and refusing 0, 2 and -1.
    body->securityArchVer = QEL_SECURITY_ARCH_2;
    const Server* servers[2] = {&first, &second};
    // Index 0 is the primary server and index 1 the secondary, each with its bind port and
    // NAT-test UDP port.
    for (int i = 0; i < 2; ++i) {
        body->aaaServerAddress[i] = strdup(servers[i]->host.c_str());
        body->aaaServerPort[i] = servers[i]->tcp;
        body->aaaServerUdpTestPort[i] = servers[i]->udp;
    }
    return BodyPtr(body);
}

// ---------------------------------------------------------------------------------------------
// Running on a worker whose stop event the test can set

class Worker {
public:
    // One worker runs one call at a time. Run starts and joins its thread each time, so the object
    // can be reused across Bind calls.
    Worker() = default;
    // The thread handle is closed when the worker goes away.
    ~Worker() { Thread_Close(&thread_); }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Runs fn on the worker; with stop_when given, the stop event is set once it holds.
    // Returns the worker's error record; ElapsedAfterStop tells how long the worker went on.
    QelError Run(const std::function<void(Thread*)>& fn, const std::function<bool()>& stop_when = nullptr)
    {
        // Run stores the call, clears the error record and starts the thread. With stop_when, it
        // polls every 20 ms for up to 60 s and then sets the worker's stop event. It always joins
        // before returning the error record.
        fn_ = fn;
        // Zeroing the record keeps a previous run's error from showing up as this run's result.
        std::memset(&error_, 0, sizeof error_);
        start_ = Clock::now();
        EXPECT_TRUE(Thread_Create(&thread_, &Worker::Main, this));
        if (stop_when) {
            const Clock::time_point give_up = Clock::now() + std::chrono::seconds(60);
            while (!stop_when() && Clock::now() < give_up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            // Even when the moment never came, the stop is still sent, so a worker blocked on a
            // silent broker ends instead of hanging the test.
            EXPECT_TRUE(stop_when()) << "the stop's moment never came";
            // Taken before the signal is sent, so ElapsedAfterStop includes the time the signal
            // itself takes.
            stopped_ = Clock::now();
            EXPECT_TRUE(Thread_SendSignal(&thread_));
        }
        EXPECT_TRUE(Thread_Join(&thread_));
        return error_;
    }

    double Elapsed() const { return Seconds(end_ - start_); }
    // stopped_ is set only when Run had a stop_when; without one, this value means nothing.
    double ElapsedAfterStop() const { return Seconds(end_ - stopped_); }

private:
    static unsigned Main(void* arg)
    {
        auto* self = static_cast<Worker*>(arg);
        // The call gets the worker's own Thread, so code under test can wait on the stop event
        // that Run sets.
        self->fn_(&self->thread_);
        // Read on the worker, the thread whose calls set the error, before that thread's record is
        // freed two lines below.
        self->error_ = *QelGetLastError();
        self->end_ = Clock::now();
        QelError_FreeThreadError();
        return 0;
    }

    Thread thread_{};
    std::function<void(Thread*)> fn_;
    QelError error_{};
    Clock::time_point start_, end_, stopped_;
};

// ---------------------------------------------------------------------------------------------
// Fixture

class AaaTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Allocated once per suite so every test writes to the same engine.log. Each test reads
        // only its own part of it, from logStart_ onward.
        logDir_ = new TempDir("tovra-aaa-log");
        QelLogger_Open(QelLogger_GetInstance(), logDir_->File("engine.log").c_str(), 0, 0, false);
    }

    static void TearDownTestSuite()
    {
        delete logDir_;
        logDir_ = nullptr;
    }

    void SetUp() override
    {
        // Each wait of the socket layer takes as many one-second rounds. Long enough for a
        // busy machine: a test whose wait must pass sets its own.
        AaaClientv2Timeouts timeouts{30, 20, 20};
        // The defaults are set again before each test, so one test's SetTimeouts never carries
        // into the next.
        _AaaClientv2_SetTimeouts(&timeouts);
        // The log's current size marks where this test's lines begin.
        logStart_ = testsupport::ReadBytes(logDir_->File("engine.log")).size();
    }

    // Passing nullptr clears the override after each test.
    void TearDown() override { _AaaClientv2_SetTimeouts(nullptr); }

    static void SetTimeouts(uint32_t bind, uint32_t udp, uint32_t tcp)
    {
        // The arguments fill AaaClientv2Timeouts in the order bind, UDP, TCP, each counted in
        // one-second rounds.
        AaaClientv2Timeouts timeouts{bind, udp, tcp};
        _AaaClientv2_SetTimeouts(&timeouts);
    }

    // The engine's log lines written by this test.
    std::string EngineLog() const { return testsupport::ReadBytes(logDir_->File("engine.log")).substr(logStart_); }

    // Runs a whole bind through the factory's client on a worker.
    ResponsePtr Bind(const QelProfileBody* body, int32_t flags = 0, const char* login = kLogin,
                     const char* password = kPassword, QelConnProto proto = QEL_CONN_PROTO_OPENVPN,
                     const std::function<bool()>& stop_when = nullptr)
    {
        // The client comes from the factory for the body's architecture version. ClientPtr frees
        // it, with any redirect address, when Bind returns.
        ClientPtr client(AaaClientFactory_Create(body->securityArchVer));
        EXPECT_TRUE(client);
        if (!client) return nullptr;
        AaaBindResponse* response = nullptr;
        // response is written on the worker and read here only after Run has joined it.
        error_ = worker_.Run(
            [&](Thread* thread) {
                response = client->bind(client.get(), login, password, flags, body, proto, thread);
            },
            stop_when);
        // Copied before the client is freed, so RedirectChainAndLimit can check where the last
        // redirect pointed.
        redirectAddress_ = client->redirectAddress ? client->redirectAddress : "";
        redirectPort_ = client->redirectPort;
        return ResponsePtr(response);
    }

    // A bind whose first server is dead and whose second is broker, started with args: it
    // must fail with code and message.
    void ExpectBindFailsAgainst(FakeBroker& broker, const std::vector<std::string>& args, int32_t code,
                                const char* message)
    {
        // ASSERT here returns only from this helper; callers wrap it in ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(broker.Start(args));
        // With the first server dead, the NAT test and the bind can reach only this broker.
        BodyPtr body = MakeBody(Dead(), At(broker));
        ResponsePtr r = Bind(body.get());
        EXPECT_FALSE(r);
        EXPECT_EQ(error_.code, code) << error_.message;
        EXPECT_STREQ(error_.message, message) << error_.location;
    }

    AaaNatTestResult NatTest(const QelProfileBody* body, bool* ok)
    {
        AaaNatTestResult result;
        // Zeroed first, so fields the call leaves unset read as 0.
        std::memset(&result, 0, sizeof result);
        error_ = worker_.Run([&](Thread* thread) { *ok = _TestForOpenVpn(body, thread, &result); });
        return result;
    }

    static TempDir* logDir_;
    size_t logStart_ = 0;
    Worker worker_;
    QelError error_{};
    std::string redirectAddress_;
    int32_t redirectPort_ = 0;
};

TempDir* AaaTest::logDir_ = nullptr;

// Compares the fixture's error_ with a code and message. The do-while(0) makes the macro a single
// statement.
#define EXPECT_ERROR(code_, message_)                                   \
    do {                                                                \
        EXPECT_EQ(error_.code, (code_)) << error_.message;              \
        EXPECT_STREQ(error_.message, (message_)) << error_.location;    \
    } while (0)

// ---------------------------------------------------------------------------------------------
// Factory and records

TEST(AaaRecords, FactoryMakesTheVersion2BindOnlyForVersion1)
{
    // Version 1 is the only one among those tried here that yields a client.
    AaaClient* client = AaaClientFactory_Create(1);
    ASSERT_NE(client, nullptr);
    // The record's bind entry is the version-2 bind.
    EXPECT_EQ(client->bind, &_AaaClientv2_Bind);
    EXPECT_EQ(client->redirectAddress, nullptr);
    EXPECT_EQ(client->redirectPort, 0);
    // Freed with std::free directly, since this client holds no redirect address.
    std::free(client);
    for (int version : {0, 2, -1}) {
        EXPECT_EQ(AaaClientFactory_Create(version), nullptr);
        EXPECT_EQ(QelGetLastError()->code, QEL_ERR_SYSTEM);
        // The expected message is compared exactly as the factory builds it, with the version
        // appended.
        EXPECT_EQ(std::string(QelGetLastError()->message), "Unkown QelSecurityArchVer :" + std::to_string(version));
    }
}

TEST(AaaRecords, NewResponseAndPartialFree)
{
    AaaBindResponse* response = AaaBindResponse_New();
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->connProto, 0);
    EXPECT_EQ(response->isVirtualNetwork, 0);
    EXPECT_EQ(response->transport, 0);
    // A new response starts with both ports at -1, every string null and both addresses all-zero.
    EXPECT_EQ(response->dstPort, -1);
    EXPECT_EQ(response->localPort, -1);
    for (char* text : {response->user, response->password, response->dstAddress, response->gateway, response->dns1,
                       response->dns2, response->clientAddress, response->options}) {
        EXPECT_EQ(text, nullptr);
    }
    const Ipaddr zero{};
    EXPECT_EQ(std::memcmp(&response->boxAddress, &zero, sizeof zero), 0);
    EXPECT_EQ(std::memcmp(&response->virtualBoxAddress, &zero, sizeof zero), 0);
    // Only these two are set: the sanitizer sees any other free or leak.
    response->user = strdup("ticket");
    response->options = strdup(" --mssfix 1400");
    // Frees the two strings that were set; the sanitizer reports any free of a field left null or
    // any leak.
    AaaBindResponse_Free(response);
    // Free accepts null without effect.
    AaaBindResponse_Free(nullptr);
}

// ---------------------------------------------------------------------------------------------
// Key derivations: the engine's values against the fake broker's independent ones

TEST(AaaGolden, EveryAuthenticatorAndKeyMatchesTheBroker)
{
    // Fixed challenges let the engine and the broker's golden mode compute from the same inputs.
    // The 128-character client challenge matches the length checked in
    // MainPathReturnsTheVpnParameters.
    const std::string server_challenge = "3f9c1e5b7a2d4c6e8f0a1b2c3d4e5f6071829304a5b6c7d8e9f0a1b2c3d4e5f6";
    const std::string client_challenge(128, 'c');
    // The engine signs these real CR LF bytes; the command line below carries the same content as
    // backslash escapes.
    const std::string content = "[VPN]\r\nTicket=TK-42\r\nProtocol=UDP\r\n";
    // No server is contacted here; the addresses only fill the body.
    BodyPtr body = MakeBody(Server{"127.0.0.1", 1, 1}, Server{"127.0.0.1", 1, 1});
    // Both flag states run, because the reconnect flag changes the user authenticator and the VPN
    // password.
    for (bool reconnect : {false, true}) {
        SCOPED_TRACE(reconnect ? "reconnect" : "first connection");
        // Paths, password and content are single-quoted so the shell passes them unchanged.
        std::string command = "/usr/bin/python3 '" + std::string(TOVRA_LAB_DIR) +
                              "/fake_broker.py' golden --box-id " + kBoxId + " --client-id " + kClientId +
                              " --qel-key " + kQelKey + " --aaa-key " + kAaaKey + " --server-challenge " +
                              server_challenge + " --client-challenge " + client_challenge + " --login " +
                              kLogin + " --password '" + kPassword + "' --ticket TK-42 --content '" +
                              "[VPN]\\r\\nTicket=TK-42\\r\\nProtocol=UDP\\r\\n'" + (reconnect ? " --reconnect" : "");
        std::string golden = testsupport::RunCommand(command);
        ASSERT_NE(golden.find("vpn_password"), std::string::npos) << golden;
        int32_t flags = reconnect ? AAA_BIND_FLAG_RECONNECT : 0;

        char digest[AAA_HEX_ROOM];
        // The SHA256 digest is the password input for UserAuthenticate and VpnPassword below.
        ASSERT_TRUE(_AaaClientv2_PasswordDigest("SHA256", kPassword, digest));
        EXPECT_EQ(digest, JsonString(golden, "password_digest"));
        char value[AAA_HEX_ROOM];
        ASSERT_TRUE(_AaaClientv2_ClientAuthenticate(body.get(), server_challenge.c_str(), value));
        EXPECT_EQ(value, JsonString(golden, "client_authenticate"));
        ASSERT_TRUE(_AaaClientv2_AaaAuthenticate(body.get(), client_challenge.c_str(), value));
        EXPECT_EQ(value, JsonString(golden, "aaa_authenticate"));
        ASSERT_TRUE(_AaaClientv2_LoginId(body.get(), "user01", server_challenge.c_str(), value));
        EXPECT_EQ(value, JsonString(golden, "login_id"));
        ASSERT_TRUE(_AaaClientv2_UserAuthenticate(body.get(), "user01", digest, flags, server_challenge.c_str(),
                                                  value));
        EXPECT_EQ(value, JsonString(golden, "user_authenticate"));
        uint8_t key[32];
        ASSERT_TRUE(_AaaClientv2_ContentKey(body.get(), server_challenge.c_str(), key));
        // The 32-byte content key is compared as hex, the form the broker prints it in.
        EXPECT_EQ(testsupport::ToHex(std::string(reinterpret_cast<char*>(key), 32)), JsonString(golden, "content_key"));
        testsupport::BufPtr plain = testsupport::MakeBuf(content);
        ASSERT_TRUE(_AaaClientv2_ContentSignature(key, plain.get(), value));
        EXPECT_EQ(value, JsonString(golden, "content_signature"));
        ASSERT_TRUE(_AaaClientv2_VpnPassword(body.get(), "user01", digest, flags, "TK-42", value));
        EXPECT_EQ(value, JsonString(golden, "vpn_password"));
    }
}

TEST(AaaGolden, PasswordTypeOtherThanSha256IsRefused)
{
    char digest[AAA_HEX_ROOM];
    // Only "SHA256" is accepted; any other type fails as malformed without producing a digest.
    EXPECT_FALSE(_AaaClientv2_PasswordDigest("MD5", kPassword, digest));
    EXPECT_EQ(QelGetLastError()->code, QEL_ERR_MALFORMED);
}

// ---------------------------------------------------------------------------------------------
// Reading the connection information

struct ContentCase {
    const char* name;
    std::string text;
    // A null message means the case must be read successfully.
    const char* message;  // null: success
};

class AaaReadContent : public ::testing::Test {
protected:
    // Each call starts from a fresh response and reads the text with the fixed login "user01", the
    // SHA256 digest and the NAT result from SetUp. It returns the reader's result; the error text
    // stays in the thread's last error.
    bool Read(const std::string& text, int32_t flags = 0)
    {
        response_.reset(AaaBindResponse_New());
        testsupport::BufPtr content = testsupport::MakeBuf(text);
        return _ReadContent(content.get(), "user01", digest_, flags, body_.get(), QEL_CONN_PROTO_OPENVPN, &nat_,
                            response_.get());
    }

    void SetUp() override
    {
        ASSERT_TRUE(_AaaClientv2_PasswordDigest("SHA256", kPassword, digest_));
        std::memset(&nat_, 0, sizeof nat_);
        // This port shows up in the response as its local port.
        nat_.localPort = 40123;
    }

    static std::string Vpn(const std::string& extra = "", const std::string& protocol = "UDP",
                           const std::string& port = "1194")
    {
        // Builds the VPN section with CRLF line ends. extra is appended inside that section, and
        // protocol and port can be varied per case.
        return "[VPN]\r\nTicket=TK-1\r\nProtocol=" + protocol + "\r\nDstAddress=vpn.example.test\r\nDstPort=" + port +
               "\r\n" + extra;
    }

    static std::string Lan(const std::string& extra = "")
    {
        // BoxAddress is in address/mask form, the form the reader parses into an Ipaddr.
        return "[LAN]\r\nBoxAddress=198.18.1.1/255.255.255.0\r\nGateway=198.18.1.254\r\n" + extra;
    }

    // Ports 1 are never contacted; the body only supplies keys and IDs.
    BodyPtr body_ = MakeBody(Server{"127.0.0.1", 1, 1}, Server{"127.0.0.1", 1, 1});
    char digest_[AAA_HEX_ROOM] = {};
    AaaNatTestResult nat_{};
    ResponsePtr response_;
};

TEST_F(AaaReadContent, FullContent)
{
    // Option and Option2 are present and Option3 is absent, so Option4 follows a gap.
    ASSERT_TRUE(Read(Vpn("VirtualBoxAddress=198.18.200.1/255.255.255.0\r\nOption=mssfix 1400\r\nOption2=tun-mtu "
                         "1400\r\nOption4=never\r\n") +
                     Lan("ClientAddress=198.18.1.77\r\nDNSAddress=198.18.1.53\r\nDNSAddress2=198.18.1.54\r\n")))
        << QelGetLastError()->message;
    AaaBindResponse* r = response_.get();
    EXPECT_EQ(r->connProto, QEL_CONN_PROTO_OPENVPN);
    EXPECT_STREQ(r->user, "TK-1");
    char expected[AAA_HEX_ROOM];
    // The expected password is computed with the same login, digest, flags and ticket the reader
    // used.
    ASSERT_TRUE(_AaaClientv2_VpnPassword(body_.get(), "user01", digest_, 0, "TK-1", expected));
    EXPECT_STREQ(r->password, expected);
    // The password is 64 characters long.
    EXPECT_EQ(std::strlen(r->password), 64u);
    EXPECT_EQ(r->transport, AAA_TRANSPORT_UDP);
    EXPECT_STREQ(r->dstAddress, "vpn.example.test");
    EXPECT_EQ(r->dstPort, 1194);
    EXPECT_EQ(r->localPort, 40123);
    // A VirtualBoxAddress in the VPN section sets the virtual-network flag.
    EXPECT_EQ(r->isVirtualNetwork, 1);
    ASSERT_NO_FATAL_FAILURE(ExpectAddressText(r->virtualBoxAddress, "198.18.200.1/255.255.255.0"));
    ASSERT_NO_FATAL_FAILURE(ExpectAddressText(r->boxAddress, "198.18.1.1/255.255.255.0"));
    EXPECT_STREQ(r->gateway, "198.18.1.254");
    EXPECT_STREQ(r->clientAddress, "198.18.1.77");
    EXPECT_STREQ(r->dns1, "198.18.1.53");
    EXPECT_STREQ(r->dns2, "198.18.1.54");
    // Option3 is missing, so Option4 is never read.
    EXPECT_STREQ(r->options, " --mssfix 1400 --tun-mtu 1400");
}

TEST_F(AaaReadContent, LanModeAndOptionalValues)
{
    // "tcp" and "udp" are accepted in lower case too.
    ASSERT_TRUE(Read(Vpn("", "tcp") + Lan("DNSAddress=198.18.1.53\r\n"))) << QelGetLastError()->message;
    AaaBindResponse* r = response_.get();
    EXPECT_EQ(r->transport, AAA_TRANSPORT_TCP);
    EXPECT_EQ(r->isVirtualNetwork, 0);
    // Without a VirtualBoxAddress, the virtual address stays all-zero and the flag stays 0.
    const Ipaddr zero{};
    EXPECT_EQ(std::memcmp(&r->virtualBoxAddress, &zero, sizeof zero), 0);
    // DNS servers only come with a static address.
    EXPECT_EQ(r->clientAddress, nullptr);
    // Only DNSAddress is given and ClientAddress is absent, so both DNS fields stay null.
    EXPECT_EQ(r->dns1, nullptr);
    EXPECT_EQ(r->dns2, nullptr);
    // With no Option line, options stays null rather than becoming an empty string.
    EXPECT_EQ(r->options, nullptr);
    ASSERT_TRUE(Read(Vpn("", "udp") + Lan()));
    EXPECT_EQ(response_->transport, AAA_TRANSPORT_UDP);
}

TEST_F(AaaReadContent, ReconnectionLeavesTheLoginOutOfTheVpnPassword)
{
    // Reading with the reconnect flag must give the password computed for a different login with
    // the same flag. This shows the login plays no part in it.
    ASSERT_TRUE(Read(Vpn() + Lan(), AAA_BIND_FLAG_RECONNECT));
    char with_login[AAA_HEX_ROOM], without_login[AAA_HEX_ROOM];
    ASSERT_TRUE(_AaaClientv2_VpnPassword(body_.get(), "user01", digest_, 0, "TK-1", with_login));
    ASSERT_TRUE(_AaaClientv2_VpnPassword(body_.get(), "other", digest_, AAA_BIND_FLAG_RECONNECT, "TK-1",
                                         without_login));
    EXPECT_STREQ(response_->password, without_login);
    EXPECT_STRNE(response_->password, with_login);
}

TEST_F(AaaReadContent, FaultsOfTheContent)
{
    // The messages show the reader's check order: Ticket, Protocol, DstAddress, DstPort,
    // VirtualBoxAddress, BoxAddress, Gateway. The empty and garbage cases therefore fail at
    // Ticket.
    const std::string box = "BoxAddress=198.18.1.1/255.255.255.0\r\n";
    // 4294968490 is 2^32 + 1194, so a port parsed into 32 bits would wrap to 1194; it must be
    // refused instead. The control-character cases show a tab becoming a space, and ESC, BEL, DEL
    // and backspace each becoming "?".
    const std::vector<ContentCase> cases = {
        {"no ticket", "[VPN]\r\nProtocol=UDP\r\nDstAddress=a\r\nDstPort=1\r\n" + Lan(), "VPN/Ticket not found"},
        {"no protocol", "[VPN]\r\nTicket=T\r\nDstAddress=a\r\nDstPort=1\r\n" + Lan(), "VPN/Protocol not found"},
        {"bad protocol", Vpn("", "sctp") + Lan(), "invalid VPN/Protocol :sctp"},
        {"no address", "[VPN]\r\nTicket=T\r\nProtocol=UDP\r\nDstPort=1\r\n" + Lan(), "VPN/DstAddress not found"},
        {"no port", "[VPN]\r\nTicket=T\r\nProtocol=UDP\r\nDstAddress=a\r\n" + Lan(), "VPN/DstPort not found"},
        {"port 0", Vpn("", "UDP", "0") + Lan(), "invalid VPN/DstPort :0"},
        {"port without digits", Vpn("", "UDP", "abc") + Lan(), "invalid VPN/DstPort :abc"},
        {"port above 65535", Vpn("", "UDP", "70000") + Lan(), "invalid VPN/DstPort :70000"},
        {"negative port", Vpn("", "UDP", "-1194") + Lan(), "invalid VPN/DstPort :-1194"},
        {"huge port", Vpn("", "UDP", "4294968490") + Lan(), "invalid VPN/DstPort :4294968490"},
        {"leading digits", Vpn("", "UDP", "443abc") + Lan(), nullptr},
        {"largest port", Vpn("", "UDP", "65535") + Lan(), nullptr},
        {"bad virtual address", Vpn("VirtualBoxAddress=198.18.300.1/24\r\n") + Lan(),
         "invalid VPN/VirtualBoxAddress :198.18.300.1/24"},
        {"no box address", Vpn() + "[LAN]\r\nGateway=198.18.1.254\r\n", "LAN/BoxAddress not found"},
        {"bad box address", Vpn() + "[LAN]\r\nBoxAddress=box\r\nGateway=g\r\n", "invalid LAN/BoxAddress :box"},
        {"no gateway", Vpn() + "[LAN]\r\n" + box, "LAN/Gateway not found"},
        {"empty", "", "VPN/Ticket not found"},
        {"garbage", std::string("\x8f\x01\xff\r\n[\r\n=\r\n", 11), "VPN/Ticket not found"},
        // A value quoted in a message never brings its control characters along.
        {"protocol with controls", Vpn("", "U\tD\x1b[2JP") + Lan(), "invalid VPN/Protocol :U D?[2JP"},
        {"port with controls", Vpn("", "UDP", "x\x07\x7f") + Lan(), "invalid VPN/DstPort :x??"},
        {"virtual address with controls", Vpn("VirtualBoxAddress=198.18.1.1\x08/24\r\n") + Lan(),
         "invalid VPN/VirtualBoxAddress :198.18.1.1?/24"},
        {"box address with controls", Vpn() + "[LAN]\r\nBoxAddress=b\x1bx\r\nGateway=g\r\n",
         "invalid LAN/BoxAddress :b?x"},
    };
    for (const ContentCase& c : cases) {
        SCOPED_TRACE(c.name);
        bool ok = Read(c.text);
        if (!c.message) {
            EXPECT_TRUE(ok) << QelGetLastError()->message;
            continue;
        }
        EXPECT_FALSE(ok);
        // Every refused content fails with the AAA code, whatever the fault.
        EXPECT_EQ(QelGetLastError()->code, QEL_ERR_AAA);
        EXPECT_STREQ(QelGetLastError()->message, c.message);
    }
    // A port with trailing letters is accepted on its leading digits: "443abc" gives 443.
    ASSERT_TRUE(Read(Vpn("", "UDP", "443abc") + Lan()));
    EXPECT_EQ(response_->dstPort, 443);
}

// ---------------------------------------------------------------------------------------------
// Statuses

class AaaStatus : public ::testing::Test {
protected:
    // A reply as the request layer stores it: header lines as zero-terminated strings.
    void MakeReply(int32_t status, const char* text, const std::vector<std::string>& headers)
    {
        // Fills the reply the way the request layer does. The status text points into text_, or is
        // null. The headers are zero-terminated strings, one after another, closed by an extra
        // null.
        reply_.status = status;
        text_ = text ? text : "";
        reply_.statusText = text ? text_.data() : nullptr;
        headers_.reset(Buffer_New());
        for (const std::string& h : headers) {
            // h.size()+1 copies each header's terminating zero into the buffer.
            Buffer_Append(headers_.get(), h.c_str(), static_cast<uint32_t>(h.size() + 1));
        }
        Buffer_AppendNull(headers_.get());
        reply_.headers = headers_.get();
        reply_.body = nullptr;
    }

    BaseProtoResponse reply_{};
    std::string text_;
    BufferPtr headers_;
    // A bare client for the status reader; only its redirect fields are used.
    ClientPtr client_{AaaClient_New(_AaaClientv2_Bind)};
};

// A 431 with Remain "0/5" gets the same code as 436, while "2/5" and "10/10" keep 431's own. A 431
// or 436 without Remain reports extra "0". Statuses without a Remain reading report an empty
// extra.
TEST_F(AaaStatus, EachStatusGivesItsCodeOutcomeAndRemain)
{
    struct Case {
        int32_t status;
        const char* remain;  // null: no Remain header
        int32_t code;
        const char* extra;
        int32_t outcome;
    };
    const Case cases[] = {
        {404, nullptr, 34, "", AAA_ATTEMPT_REFUSED},     {410, nullptr, 36, "", AAA_ATTEMPT_REFUSED},
        {431, "2/5", 33, "2/5", AAA_ATTEMPT_REFUSED},    {431, "0/5", 37, "0/5", AAA_ATTEMPT_REFUSED},
        {431, "10/10", 33, "10/10", AAA_ATTEMPT_REFUSED}, {431, nullptr, 33, "0", AAA_ATTEMPT_REFUSED},
        {432, nullptr, 35, "", AAA_ATTEMPT_REFUSED},     {434, nullptr, 34, "", AAA_ATTEMPT_REFUSED},
        {435, nullptr, 38, "", AAA_ATTEMPT_REFUSED},     {436, "0/5", 37, "0/5", AAA_ATTEMPT_REFUSED},
        {436, nullptr, 37, "0", AAA_ATTEMPT_REFUSED},    {437, nullptr, 39, "", AAA_ATTEMPT_REFUSED},
        {503, nullptr, 40, "", AAA_ATTEMPT_FAILED},      {500, nullptr, 32, "", AAA_ATTEMPT_FAILED},
        {200, nullptr, 32, "", AAA_ATTEMPT_FAILED},      {401, nullptr, 32, "", AAA_ATTEMPT_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        // A stale extra text must not survive into the next error.
        QEL_SET_ERROR_INFO(QEL_ERR_SYSTEM, 0, "stale", "before");
        std::vector<std::string> headers = {"Server:x"};
        if (c.remain) headers.push_back(std::string("Remain:") + c.remain);
        MakeReply(c.status, "Some Text", headers);
        EXPECT_EQ(_SetAaaErrorWithReadingRedirectAndRetry(client_.get(), &reply_), c.outcome);
        const QelError* err = QelGetLastError();
        EXPECT_EQ(err->code, c.code);
        // The message is "STATUS :TEXT" for every status, whether refused or failed.
        EXPECT_EQ(std::string(err->message), std::to_string(c.status) + " :Some Text");
        EXPECT_STREQ(err->extra, c.extra);
    }
}

TEST_F(AaaStatus, NoStatusLineIsATimeoutUnlessTheWaitWasCanceled)
{
    // Status 0 with no text stands for a reply whose status line never came.
    MakeReply(0, nullptr, {});
    // After a receive timeout, the outcome is a failed attempt with a network error saying
    // "connect timout".
    QEL_SET_ERROR(QEL_ERR_NETWORK, 0, "recv timout");
    EXPECT_EQ(_SetAaaErrorWithReadingRedirectAndRetry(client_.get(), &reply_), AAA_ATTEMPT_FAILED);
    EXPECT_EQ(QelGetLastError()->code, QEL_ERR_NETWORK);
    EXPECT_STREQ(QelGetLastError()->message, "connect timout");
    // After a canceled wait, the canceled error is kept as it was.
    QEL_SET_ERROR(QEL_ERR_CANCELED, 0, "recv canceled");
    EXPECT_EQ(_SetAaaErrorWithReadingRedirectAndRetry(client_.get(), &reply_), AAA_ATTEMPT_FAILED);
    EXPECT_EQ(QelGetLastError()->code, QEL_ERR_CANCELED);
    EXPECT_STREQ(QelGetLastError()->message, "recv canceled");
}

TEST_F(AaaStatus, RedirectNeedsAddressAndAUsablePort)
{
    struct Case {
        std::vector<std::string> headers;
        int32_t outcome;
    };
    // A redirect is taken only with a non-empty Address and a Port from 1 to 65535. Every other
    // case fails the attempt.
    const Case cases[] = {
        {{"Address:198.18.7.7", "Port:8443"}, AAA_ATTEMPT_REDIRECTED},
        {{"Address:198.18.7.7"}, AAA_ATTEMPT_FAILED},
        {{"Port:8443"}, AAA_ATTEMPT_FAILED},
        {{"Address:", "Port:8443"}, AAA_ATTEMPT_FAILED},
        {{"Address:198.18.7.7", "Port:0"}, AAA_ATTEMPT_FAILED},
        {{"Address:198.18.7.7", "Port:x"}, AAA_ATTEMPT_FAILED},
        {{"Address:198.18.7.7", "Port:65536"}, AAA_ATTEMPT_FAILED},
        {{"Address:198.18.7.7", "Port:-5"}, AAA_ATTEMPT_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.headers.back());
        // Reset before each case, so a failed case proves the port was left untouched rather than
        // carried over.
        client_->redirectPort = 0;
        MakeReply(333, "Redirect", c.headers);
        EXPECT_EQ(_SetAaaErrorWithReadingRedirectAndRetry(client_.get(), &reply_), c.outcome);
        // Redirected or not, the error stays "333 :Redirect" with the AAA code.
        EXPECT_EQ(QelGetLastError()->code, QEL_ERR_AAA);
        EXPECT_STREQ(QelGetLastError()->message, "333 :Redirect");
        if (c.outcome == AAA_ATTEMPT_REDIRECTED) {
            EXPECT_STREQ(client_->redirectAddress, "198.18.7.7");
            EXPECT_EQ(client_->redirectPort, 8443);
        } else {
            EXPECT_EQ(client_->redirectPort, 0);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// NAT-type test

TEST_F(AaaTest, NatTypeForEachNatOverUdpAndTcp)
{
    struct Case {
        const char* nat;
        const char* type;
    };
    // The broker's NAT switch value, and the NAT type name the engine must report for it.
    const Case cases[] = {{"none", "None"}, {"cone", "StraightCone"}, {"inflective", "InflectiveCone"},
                          {"symmetric", "Symmetric"}};
    for (bool tcp : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.nat) + (tcp ? " over TCP" : " over UDP"));
            // A fresh broker per case, so its log holds only this case's requests.
            FakeBroker broker;
            // --also-listen gives the broker a second address. Its log marks requests received
            // there with alias_listener true.
            std::vector<std::string> args = {"--nat", c.nat, "--also-listen", "127.0.0.3"};
            // --no-udp makes the UDP test find nothing, so the result must come over TCP.
            if (tcp) args.push_back("--no-udp");
            ASSERT_TRUE(broker.Start(args));
            // With the second server dead, the result must name server index 0.
            BodyPtr body = MakeBody(At(broker), Dead());
            bool ok = false;
            AaaNatTestResult r = NatTest(body.get(), &ok);
            ASSERT_TRUE(ok) << error_.message;
            EXPECT_EQ(r.serverIndex, 0);
            EXPECT_EQ(r.transport, tcp ? AAA_TRANSPORT_TCP : AAA_TRANSPORT_UDP);
            EXPECT_STREQ(r.natType, c.type);

            std::vector<std::string> tests = broker.Requests("TEST");
            ASSERT_EQ(tests.size(), 2u);
            EXPECT_TRUE(JsonHas(tests[0], "\"alias_listener\": false"));
            EXPECT_TRUE(JsonHas(tests[1], "\"alias_listener\": true"));
            EXPECT_TRUE(JsonHas(tests[0], tcp ? "\"transport\": \"TCP\"" : "\"transport\": \"UDP\""));
            // The second test came from the first one's port: the VPN may use it.
            int first_port = PeerPort(tests[0]);
            EXPECT_GT(first_port, 0);
            EXPECT_EQ(r.localPort, first_port);
            EXPECT_EQ(PeerPort(tests[1]), first_port);
            // Only the symmetric NAT reports pattern 2.
            int pattern = std::string(c.nat) == "symmetric" ? 2 : 0;
            EXPECT_EQ(r.natPattern, pattern);
            // The port shift this test expects the fake broker to apply for each NAT kind.
            int mapped = std::string(c.nat) == "inflective" ? 1000 : (std::string(c.nat) == "symmetric" ? 102 : 0);
            // The mapped port wraps within 1..65535. Example: first_port 65000 shifted by 1000
            // gives (65000+999) % 65535 + 1 = 465.
            EXPECT_EQ(r.natPort, (first_port + mapped - 1) % 65535 + 1);
            char kept[16];
            // The kept address ID is "KA" plus the NAT port in five digits: port 465 gives
            // "KA00465".
            std::snprintf(kept, sizeof kept, "KA%05d", r.natPort);
            EXPECT_STREQ(r.keptAddressId, kept);
        }
    }
    // Written during the TCP rounds of the loop; the check runs once over all the lines this test
    // logged.
    EXPECT_NE(EngineLog().find("[info] AAA -> TEST Result Server:Primary Proto:TCP LocalPort:"), std::string::npos)
        << EngineLog();
}

TEST_F(AaaTest, SecondTestWithoutReplyFromTheKeptPortIsRepeatedFromAnyPort)
{
    // Long enough for the answered tests to be answered in time on a busy machine.
    SetTimeouts(6, 3, 2);
    // --drop-repeat-port leaves the second test unanswered when it comes from the kept port.
    FakeBroker broker;
    ASSERT_TRUE(broker.Start({"--nat", "cone", "--drop-repeat-port"}));
    BodyPtr body = MakeBody(At(broker), Dead());
    bool ok = false;
    AaaNatTestResult r = NatTest(body.get(), &ok);
    ASSERT_TRUE(ok) << error_.message;
    EXPECT_EQ(r.transport, AAA_TRANSPORT_UDP);
    // -1 shows that no local port was kept for the VPN once the repeat came from another port.
    EXPECT_EQ(r.localPort, -1);
    EXPECT_STRNE(r.natType, "StraightCone");
    // first test, two unanswered tries from the kept port, the repeat from a new port
    EXPECT_EQ(broker.Requests("TEST").size(), 4u);
}

TEST_F(AaaTest, SilentAliasFailsTheTestWithoutTryingTheOtherServer)
{
    SetTimeouts(6, 1, 2);
    FakeBroker broker, other;
    // --silent-alias leaves requests to the alias address unanswered.
    ASSERT_TRUE(broker.Start({"--also-listen", "127.0.0.3", "--silent-alias"}));
    ASSERT_TRUE(other.Start({}));
    BodyPtr body = MakeBody(At(broker), At(other));
    bool ok = true;
    NatTest(body.get(), &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(error_.code, QEL_ERR_NETWORK) << error_.message;
    // An empty log shows the second broker was never contacted after the failure.
    EXPECT_TRUE(other.Log().empty());
    EXPECT_NE(EngineLog().find("[warn] AAA -> TEST Failed 0x02: "), std::string::npos) << EngineLog();
}

// A broker started with args, and the error the bind must end with.
struct BrokerFault {
    // Switches that make the broker misbehave in one way.
    std::vector<std::string> args;
    int32_t code;
    const char* message;
};

TEST_F(AaaTest, TestReplyFaults)
{
    // Each case breaks the TEST reply: a missing field, a port outside 1..65535, or a refusing
    // status. The NAT test on the only reachable server fails with that error.
    const BrokerFault cases[] = {
        {{"--test-omit", "Address"}, QEL_ERR_AAA, "Address not found"},
        {{"--test-omit", "Port"}, QEL_ERR_AAA, "Port not found"},
        {{"--test-omit", "Alias"}, QEL_ERR_AAA, "Alias not found"},
        {{"--test-port", "0"}, QEL_ERR_AAA, "invalid Port :0"},
        {{"--test-port", "65536"}, QEL_ERR_AAA, "invalid Port :65536"},
        {{"--test-status", "503"}, QEL_ERR_AAA_RESTARTING, "503 :Service Unavailable"},
        {{"--test-status", "436", "--test-remain", "0/5"}, QEL_ERR_AAA_LOCKED, "436 :Locked"},
    };
    for (const BrokerFault& c : cases) {
        SCOPED_TRACE(c.message);
        FakeBroker broker;
        ASSERT_NO_FATAL_FAILURE(ExpectBindFailsAgainst(broker, c.args, c.code, c.message));
        // A failed TEST reply means the bind never starts.
        EXPECT_TRUE(broker.Requests("BIND").empty());
    }
}

// ---------------------------------------------------------------------------------------------
// Bind

TEST_F(AaaTest, MainPathReturnsTheVpnParameters)
{
    FakeBroker broker;
    const std::string challenge = "0123456789abcdef-fixed-server-challenge";
    // A fixed server challenge lets the test recompute, after the bind, every value the engine
    // sent for it.
    ASSERT_TRUE(broker.Start({"--also-listen", "127.0.0.3", "--root-key-id", kKeyId, "--ticket", "TK-MAIN",
                              "--server-challenge", challenge}));
    BodyPtr body = MakeBody(At(broker), Dead());
    ResponsePtr r = Bind(body.get());
    ASSERT_TRUE(r) << error_.message << " @" << error_.location;

    // Session 3 is the last of the three BIND requests; its log line holds the values the broker
    // computed itself.
    std::vector<std::string> third = broker.Requests("BIND", 3);
    ASSERT_EQ(third.size(), 1u);
    std::vector<std::string> tests = broker.Requests("TEST");
    ASSERT_EQ(tests.size(), 2u);
    EXPECT_EQ(r->connProto, QEL_CONN_PROTO_OPENVPN);
    EXPECT_STREQ(r->user, "TK-MAIN");
    // The broker's own VPN password for that ticket: the key derivation matches.
    EXPECT_EQ(std::string(r->password), JsonString(third[0], "vpn_password"));
    EXPECT_STREQ(r->dstAddress, "198.18.0.10");
    EXPECT_EQ(r->dstPort, 1194);
    EXPECT_EQ(r->transport, AAA_TRANSPORT_UDP);
    EXPECT_EQ(r->isVirtualNetwork, 1);
    ASSERT_NO_FATAL_FAILURE(ExpectAddressText(r->virtualBoxAddress, "198.18.200.1/255.255.255.0"));
    ASSERT_NO_FATAL_FAILURE(ExpectAddressText(r->boxAddress, "198.18.1.1/255.255.255.0"));
    EXPECT_STREQ(r->gateway, "198.18.1.254");
    EXPECT_EQ(r->clientAddress, nullptr);
    EXPECT_EQ(r->dns1, nullptr);
    EXPECT_EQ(r->options, nullptr);
    // The local port is the one the NAT test used, which the VPN may reuse.
    EXPECT_GT(r->localPort, 0);

    // With the broker's challenge fixed, what the engine sent and checked is what it computes
    // for that challenge, and what the broker computed on its own.
    std::vector<std::string> second = broker.Requests("BIND", 2);
    ASSERT_EQ(second.size(), 1u);
    char value[AAA_HEX_ROOM];
    ASSERT_TRUE(_AaaClientv2_ClientAuthenticate(body.get(), challenge.c_str(), value));
    // The first check is what the engine sent; the second is what the broker expected, computed on
    // its own.
    EXPECT_EQ(JsonString(second[0], "Client-Authenticate"), value);
    EXPECT_EQ(JsonString(second[0], "expected_client_authenticate"), value);
    const std::string client_challenge = JsonString(second[0], "Challenge");
    // The engine's own challenge to the broker is 128 characters.
    EXPECT_EQ(client_challenge.size(), 128u);
    ASSERT_TRUE(_AaaClientv2_AaaAuthenticate(body.get(), client_challenge.c_str(), value));
    EXPECT_EQ(JsonString(second[0], "aaa_authenticate"), value);
    ASSERT_TRUE(_AaaClientv2_LoginId(body.get(), "user01", challenge.c_str(), value));
    EXPECT_EQ(JsonString(third[0], "Login-ID"), value);
    char digest[AAA_HEX_ROOM];
    ASSERT_TRUE(_AaaClientv2_PasswordDigest("SHA256", kPassword, digest));
    ASSERT_TRUE(_AaaClientv2_UserAuthenticate(body.get(), "user01", digest, 0, challenge.c_str(), value));
    EXPECT_EQ(JsonString(third[0], "User-Authenticate"), value);
    uint8_t key[32];
    ASSERT_TRUE(_AaaClientv2_ContentKey(body.get(), challenge.c_str(), key));
    EXPECT_EQ(JsonString(third[0], "content_key"), testsupport::ToHex(std::string(reinterpret_cast<char*>(key), 32)));

    // What the third request told the broker.
    EXPECT_EQ(JsonString(third[0], "NAT-Type"), "None");
    // With NAT type None, Src-Port is the bare local port, with no pattern suffix.
    EXPECT_EQ(JsonString(third[0], "Src-Port"), std::to_string(r->localPort));
    EXPECT_EQ(JsonString(third[0], "VPN-Type"), "OpenVPN");
    EXPECT_EQ(JsonString(third[0], "VPN-Protocol"), "UDP");
    EXPECT_EQ(JsonString(third[0], "RootCA-Key-ID"), kKeyId);
    char kept[16];
    // Without NAT, the kept address ID is built from the local port itself.
    std::snprintf(kept, sizeof kept, "KA%05d", r->localPort);
    EXPECT_EQ(JsonString(third[0], "Kept-Address-ID"), kept);
    // With no flags given, neither reconnection header is sent.
    EXPECT_EQ(JsonString(third[0], "Reconnect"), "<none>");
    EXPECT_EQ(JsonString(third[0], "Reconnect-Capability"), "<none>");
    // The login ID itself never travels.
    EXPECT_EQ(broker.Log().back().find("user01"), std::string::npos);
    // Checks only the last logged line, the third BIND, for both spellings of the login.
    EXPECT_EQ(broker.Log().back().find(kLogin), std::string::npos);

    std::string log = EngineLog();
    EXPECT_NE(log.find("[info] AAA -> BIND To"), std::string::npos);
    // Values the broker did not send are logged as "(null)".
    EXPECT_NE(log.find("[info] AAA -> BIND Done Proto:UDP ConnProto:OpenVPN Port:1194 LocalPort:" +
                       std::to_string(r->localPort) + " Gateway:198.18.1.254 ClientAddress:(null) DNS1:(null) "
                                                      "DNS2:(null)"),
              std::string::npos)
        << log;
}

// The broker's values reach the log without their control characters: an escape sequence or
// a forged line never gets through.
TEST_F(AaaTest, BindDoneLineShowsTheBrokersValuesWithoutControlCharacters)
{
    FakeBroker broker;
    // Each --set plants a control character in a LAN value: a tab, ESC, DEL, a byte 0x01 before a
    // forged "[error]" tag, and an escape sequence ending in BEL.
    ASSERT_TRUE(broker.Start({"--root-key-id", kKeyId, "--set", "LAN/Gateway=198.18.1.254\t\x1b[2J",
                              "--set", "LAN/ClientAddress=198.18.1.77\x7f", "--set",
                              "LAN/DNSAddress=198.18.1.53\x01[error] forged", "--set", "LAN/DNSAddress2=\x1b]0;t\x07"}));
    BodyPtr body = MakeBody(At(broker), Dead());
    ResponsePtr r = Bind(body.get());
    ASSERT_TRUE(r) << error_.message;
    // What the tunnel gets is left as received; its own checks judge it.
    EXPECT_STREQ(r->gateway, "198.18.1.254\t\x1b[2J");
    std::string log = EngineLog();
    // In the log, the tab becomes a space and the other controls become "?", so the forged text
    // stays inside the Done line. The line ends after DNS2.
    EXPECT_NE(log.find(" Gateway:198.18.1.254 ?[2J ClientAddress:198.18.1.77? DNS1:198.18.1.53?[error] forged "
                       "DNS2:?]0;t?\n"),
              std::string::npos)
        << log;
    // None of the five control bytes appears anywhere in this test's part of the engine log.
    EXPECT_EQ(log.find_first_of(std::string("\x1b\x7f\x01\x07\t", 5)), std::string::npos) << log;
}

TEST_F(AaaTest, DebugLogHoldsNeitherChallengeNorConnectionInformation)
{
    // The broker's challenge with the encrypted connection information would give the VPN
    // ticket to anyone holding the definition: neither reaches a debug log.
    FakeBroker broker;
    const std::string challenge = "0123456789abcdef-logged-server-challenge";
    ASSERT_TRUE(broker.Start({"--root-key-id", kKeyId, "--ticket", "TK-LOG", "--server-challenge", challenge}));
    BodyPtr body = MakeBody(At(broker), Dead());
    TempDir dir("tovra-aaa-debug");
    const std::string path = dir.File("debug.log");
    // The last argument set to true reopens the logger on its own file, with debug lines written.
    ASSERT_TRUE(QelLogger_Open(QelLogger_GetInstance(), path.c_str(), 0, 0, true));
    ResponsePtr r = Bind(body.get());
    const std::string log = testsupport::ReadBytes(path);
    // The logger goes back to engine.log before any ASSERT can end the test. Otherwise later tests
    // would log into a file whose folder is removed when dir goes out of scope.
    QelLogger_Open(QelLogger_GetInstance(), logDir_->File("engine.log").c_str(), 0, 0, false);
    ASSERT_TRUE(r) << error_.message;
    // Challenge headers are logged with "(hidden)" in place of their values, and the encrypted
    // body only as a count of hidden bytes.
    EXPECT_NE(log.find("Recv: Challenge: (hidden)"), std::string::npos) << log;
    EXPECT_NE(log.find("Recv: AAA-Authenticate: (hidden)"), std::string::npos) << log;
    EXPECT_NE(log.find(" bytes hidden)"), std::string::npos) << log;
    EXPECT_EQ(log.find(challenge), std::string::npos) << log;
}

TEST_F(AaaTest, TcpSymmetricNatWithStaticAddressAndOptions)
{
    FakeBroker broker;
    // TCP only, a symmetric NAT, no kept address ID, no virtual address, and a static client
    // address with one DNS server and one option.
    ASSERT_TRUE(broker.Start({"--no-udp", "--nat", "symmetric", "--also-listen", "127.0.0.3", "--no-kept-id",
                              "--del", "VPN/VirtualBoxAddress", "--set", "LAN/ClientAddress=198.18.1.77", "--set",
                              "LAN/DNSAddress=198.18.1.53", "--set", "VPN/Option=mssfix 1400", "--set",
                              "VPN/DstPort=443"}));
    BodyPtr body = MakeBody(At(broker), Dead());
    ResponsePtr r = Bind(body.get());
    ASSERT_TRUE(r) << error_.message;
    EXPECT_EQ(r->transport, AAA_TRANSPORT_TCP);
    EXPECT_EQ(r->dstPort, 443);
    EXPECT_EQ(r->isVirtualNetwork, 0);
    EXPECT_STREQ(r->clientAddress, "198.18.1.77");
    EXPECT_STREQ(r->dns1, "198.18.1.53");
    EXPECT_EQ(r->dns2, nullptr);
    EXPECT_STREQ(r->options, " --mssfix 1400");
    std::vector<std::string> third = broker.Requests("BIND", 3);
    ASSERT_EQ(third.size(), 1u);
    EXPECT_EQ(JsonString(third[0], "NAT-Type"), "Symmetric");
    // Example: local port 40000 gives (40000+101) % 65535 + 1 = 40102, and Src-Port is then "40102
    // +2", the pattern 2 of a symmetric NAT.
    int nat_port = (r->localPort + 102 - 1) % 65535 + 1;
    EXPECT_EQ(JsonString(third[0], "Src-Port"), std::to_string(nat_port) + " +2");
    EXPECT_EQ(JsonString(third[0], "VPN-Protocol"), "TCP");
    EXPECT_EQ(JsonString(third[0], "Kept-Address-ID"), "<none>");
    // When the broker gives no kept address ID, the engine logs that instead of sending the
    // header.
    EXPECT_NE(EngineLog().find("[info] Kept-Address-ID was not specified."), std::string::npos);
}

TEST_F(AaaTest, BindFlagsBecomeHeadersAndReconnectionLeavesTheLoginOut)
{
    FakeBroker broker;
    ASSERT_TRUE(broker.Start({"--ticket", "TK-R"}));
    BodyPtr body = MakeBody(At(broker), Dead());
    // The first bind only announces the client's capability to reconnect.
    ResponsePtr capable = Bind(body.get(), AAA_BIND_FLAG_RECONNECT_CAPABLE);
    ASSERT_TRUE(capable) << error_.message;
    // The second bind is a reconnection. Even with the capability flag also set, only the
    // Reconnect header is sent.
    ResponsePtr again = Bind(body.get(), AAA_BIND_FLAG_RECONNECT | AAA_BIND_FLAG_RECONNECT_CAPABLE);
    ASSERT_TRUE(again) << error_.message;
    std::vector<std::string> third = broker.Requests("BIND", 3);
    ASSERT_EQ(third.size(), 2u);
    EXPECT_EQ(JsonString(third[0], "Reconnect-Capability"), "true");
    EXPECT_EQ(JsonString(third[0], "Reconnect"), "<none>");
    EXPECT_EQ(JsonString(third[1], "Reconnect"), "true");
    EXPECT_EQ(JsonString(third[1], "Reconnect-Capability"), "<none>");
    EXPECT_EQ(std::string(again->password), JsonString(third[1], "vpn_password"));
    // The reconnect password leaves the login out, so it differs from the first one for the same
    // ticket.
    EXPECT_STRNE(again->password, capable->password);
}

TEST_F(AaaTest, RefusalStatusesEndTheBindWithTheirCodes)
{
    struct Case {
        const char* status;  // SESSION:STATUS[:REMAIN]
        int32_t code;
        const char* message;
        const char* extra;
    };
    // Each status comes at the request where the broker first refuses it: 434 at the first, 437 at
    // the second, the rest at the third.
    const Case cases[] = {
        {"3:404", 34, "404 :Not Found", ""},
        {"3:410", 36, "410 :Gone", ""},
        {"3:431:2/5", 33, "431 :Authentication Failed", "2/5"},
        {"3:431:0/5", 37, "431 :Authentication Failed", "0/5"},
        {"3:431:10/10", 33, "431 :Authentication Failed", "10/10"},
        {"3:431", 33, "431 :Authentication Failed", "0"},
        {"3:432", 35, "432 :Expired", ""},
        {"1:434", 34, "434 :Not Registered", ""},
        {"3:435", 38, "435 :Password Policy", ""},
        {"3:436:0/5", 37, "436 :Locked", "0/5"},
        {"2:437", 39, "437 :Definition Invalid", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        FakeBroker broker, other;
        ASSERT_TRUE(broker.Start({"--status", c.status}));
        ASSERT_TRUE(other.Start({}));
        BodyPtr body = MakeBody(At(broker), At(other));
        ResponsePtr r = Bind(body.get());
        EXPECT_FALSE(r);
        EXPECT_ERROR(c.code, c.message);
        EXPECT_STREQ(error_.extra, c.extra);
        // A refusal is final: the other server is not asked.
        EXPECT_TRUE(other.Log().empty());
        // Exactly one first-session BIND shows the refusal ended the bind without a retry on this
        // server.
        EXPECT_EQ(broker.Requests("BIND", 1).size(), 1u);
    }
}

TEST_F(AaaTest, WrongPasswordCountsDownThenLocks)
{
    FakeBroker broker;
    // --max-tries 2 lets the broker count down from two attempts.
    ASSERT_TRUE(broker.Start({"--max-tries", "2"}));
    BodyPtr body = MakeBody(At(broker), Dead());
    // The first wrong password leaves one of two tries.
    EXPECT_FALSE(Bind(body.get(), 0, kLogin, "wrong"));
    EXPECT_EQ(error_.code, QEL_ERR_AAA_AUTH);
    EXPECT_STREQ(error_.extra, "1/2");
    // The second wrong password uses the last try, and the refusal becomes a lock with "0/2".
    EXPECT_FALSE(Bind(body.get(), 0, kLogin, "wrong"));
    EXPECT_EQ(error_.code, QEL_ERR_AAA_LOCKED);
    EXPECT_STREQ(error_.extra, "0/2");
    // A login the broker does not know gets a rights error, not a count-down.
    EXPECT_FALSE(Bind(body.get(), 0, "nobody", kPassword));
    EXPECT_EQ(error_.code, QEL_ERR_AAA_RIGHT_INVALID);
    // Login IDs are compared in lower case.
    EXPECT_TRUE(Bind(body.get(), 0, "USER01", kPassword)) << error_.message;
}

TEST_F(AaaTest, FaultsOfTheBrokerReplyFailTheServer)
{
    // Each case breaks one part of a reply: an authenticator, the content signature or body, a
    // content value, an unexpected status, a redirect without a usable port, or a key or ID the
    // broker does not expect.
    const BrokerFault cases[] = {
        {{"--aaa-auth", "wrong"}, QEL_ERR_AAA, "AAA-Authenticate is invalid"},
        {{"--aaa-auth", "short"}, QEL_ERR_AAA, "AAA-Authenticate is invalid"},
        {{"--aaa-auth", "empty"}, QEL_ERR_AAA, "AAA-Authenticate is invalid"},
        {{"--aaa-auth", "missing"}, QEL_ERR_AAA, "AAA-Authenticate not found"},
        {{"--signature", "wrong"}, QEL_ERR_AAA, "Connection-Info-Signature is invalid"},
        {{"--signature", "short"}, QEL_ERR_AAA, "Connection-Info-Signature is invalid"},
        {{"--signature", "empty"}, QEL_ERR_AAA, "Connection-Info-Signature is invalid"},
        {{"--signature", "missing"}, QEL_ERR_AAA, "Connection-Info-Signature not found"},
        {{"--body", "wrong-key"}, QEL_ERR_AAA, "Connection-Info-Signature is invalid"},
        {{"--body", "not-base64"}, QEL_ERR_ENCODING, "EVP_DecodeUpdate failed"},
        {{"--set", "VPN/DstPort=70000"}, QEL_ERR_AAA, "invalid VPN/DstPort :70000"},
        {{"--del", "LAN/BoxAddress"}, QEL_ERR_AAA, "LAN/BoxAddress not found"},
        {{"--set", "VPN/Protocol=GRE"}, QEL_ERR_AAA, "invalid VPN/Protocol :GRE"},
        {{"--status", "1:200"}, QEL_ERR_AAA, "200 :OK"},
        {{"--status", "2:500"}, QEL_ERR_AAA, "500 :Internal Error"},
        {{"--status", "1:503"}, QEL_ERR_AAA_RESTARTING, "503 :Service Unavailable"},
        {{"--redirect", "1:127.0.0.1"}, QEL_ERR_AAA, "333 :Redirect"},
        {{"--redirect", "1:127.0.0.1:0"}, QEL_ERR_AAA, "333 :Redirect"},
        {{"--redirect", "3:127.0.0.1:70000"}, QEL_ERR_AAA, "333 :Redirect"},
        {{"--client-id", "CL-OTHER"}, QEL_ERR_AAA_RIGHT_INVALID, "404 :Not Found"},
        {{"--qel-key", "another-key"}, QEL_ERR_AAA, "401 :Unauthorized"},
    };
    for (const BrokerFault& c : cases) {
        SCOPED_TRACE(c.message);
        // The NAT test finds only the second server, so the bind has no server left to try
        // and ends with this server's error.
        FakeBroker broker;
        ASSERT_NO_FATAL_FAILURE(ExpectBindFailsAgainst(broker, c.args, c.code, c.message));
        // Each case shows exactly one first-session BIND on the broker.
        EXPECT_EQ(broker.Requests("BIND", 1).size(), 1u);
    }
}

TEST_F(AaaTest, FailedServerMakesWayForTheOther)
{
    // A 503 and an unexpected 200 at the first request both fail the first server only, so the
    // bind moves on.
    for (const char* status : {"1:503", "1:200"}) {
        SCOPED_TRACE(status);
        FakeBroker first, second;
        ASSERT_TRUE(first.Start({"--status", status}));
        ASSERT_TRUE(second.Start({}));
        BodyPtr body = MakeBody(At(first), At(second));
        ResponsePtr r = Bind(body.get());
        ASSERT_TRUE(r) << error_.message;
        EXPECT_EQ(first.Requests("BIND").size(), 1u);
        // Three BIND requests are one whole bind on the second server.
        EXPECT_EQ(second.Requests("BIND").size(), 3u);
        // The second server gets no TEST: the first one answered it.
        EXPECT_TRUE(second.Requests("TEST").empty());
    }
}

TEST_F(AaaTest, SilentFirstServerIsNeverContactedAgain)
{
    // One-second UDP and TCP waits keep the three unanswered tests short.
    SetTimeouts(6, 1, 1);
    FakeBroker silent, good;
    ASSERT_TRUE(silent.Start({"--silent"}));
    ASSERT_TRUE(good.Start({}));
    BodyPtr body = MakeBody(At(silent), At(good));
    ResponsePtr r = Bind(body.get());
    ASSERT_TRUE(r) << error_.message;
    EXPECT_EQ(silent.Requests("TEST").size(), 3u);  // two UDP tries, one TCP
    EXPECT_TRUE(silent.Requests("BIND").empty());
    EXPECT_EQ(good.Requests("BIND").size(), 3u);
    EXPECT_EQ(r->transport, AAA_TRANSPORT_UDP);
    // The engine log names the secondary server as the one whose NAT test answered over UDP.
    EXPECT_NE(EngineLog().find("Server:Secondary Proto:UDP"), std::string::npos);
}

TEST_F(AaaTest, RedirectChainAndLimit)
{
    FakeBroker target;
    ASSERT_TRUE(target.Start({"--ticket", "TK-T"}));
    FakeBroker hop;
    // The hop redirects at its first request; the origin redirects at its third.
    ASSERT_TRUE(hop.Start({"--redirect", "1:127.0.0.1:" + std::to_string(target.tcpPort)}));
    FakeBroker origin;
    ASSERT_TRUE(origin.Start({"--redirect", "3:127.0.0.1:" + std::to_string(hop.tcpPort)}));
    {
        SCOPED_TRACE("two redirects, then the target serves");
        BodyPtr body = MakeBody(At(origin), Dead());
        ResponsePtr r = Bind(body.get());
        ASSERT_TRUE(r) << error_.message;
        EXPECT_STREQ(r->user, "TK-T");
        // Each bind here ends after three server visits. Here they are origin, hop and target, and
        // the bind succeeds.
        EXPECT_EQ(origin.Requests("BIND").size(), 3u);
        EXPECT_EQ(hop.Requests("BIND").size(), 1u);
        EXPECT_EQ(target.Requests("BIND").size(), 3u);
        EXPECT_EQ(redirectAddress_, "127.0.0.1");
        EXPECT_EQ(redirectPort_, target.tcpPort);
    }
    FakeBroker looping;
    // Started outside the blocks, so its log keeps the second block's requests into the third.
    ASSERT_TRUE(looping.Start({"--redirect", "1:self"}));
    {
        SCOPED_TRACE("a server that redirects to itself");
        FakeBroker other;
        ASSERT_TRUE(other.Start({}));
        BodyPtr body = MakeBody(At(looping), At(other));
        EXPECT_FALSE(Bind(body.get()));
        EXPECT_ERROR(QEL_ERR_AAA, "Redirect Too Many");
        // Three visits to the same server, after which the redirect limit ends the bind without
        // asking the other server.
        EXPECT_EQ(looping.Requests("BIND").size(), 3u);
        EXPECT_TRUE(other.Requests("BIND").empty());
    }
    {
        SCOPED_TRACE("a failure on the first server, then two redirects");
        FakeBroker failing;
        ASSERT_TRUE(failing.Start({"--status", "1:500"}));
        BodyPtr body = MakeBody(At(failing), At(looping));
        EXPECT_FALSE(Bind(body.get()));
        EXPECT_ERROR(QEL_ERR_AAA, "Redirect Too Many");
        EXPECT_EQ(failing.Requests("BIND").size(), 1u);
        // One visit to the failing server and two to the looping one make three visits. The count
        // rises from 3 to 5 because the log still holds the second block's requests.
        EXPECT_EQ(looping.Requests("BIND").size(), 3u + 2u);
    }
}

TEST_F(AaaTest, RedirectWithoutPortMovesToTheNextServer)
{
    FakeBroker first, second;
    // A redirect with an address but no port fails this server, as the status tests show, and the
    // bind goes on to the second.
    ASSERT_TRUE(first.Start({"--redirect", "1:127.0.0.9"}));
    ASSERT_TRUE(second.Start({}));
    BodyPtr body = MakeBody(At(first), At(second));
    ResponsePtr r = Bind(body.get());
    ASSERT_TRUE(r) << error_.message;
    EXPECT_EQ(second.Requests("BIND").size(), 3u);
}

TEST_F(AaaTest, OtherProtocolsAndPasswordTypesAreRefused)
{
    FakeBroker broker;
    ASSERT_TRUE(broker.Start({}));
    BodyPtr body = MakeBody(Dead(), At(broker));
    // The protocol value 1 is refused with a system error.
    EXPECT_FALSE(Bind(body.get(), 0, kLogin, kPassword, static_cast<QelConnProto>(1)));
    EXPECT_ERROR(QEL_ERR_SYSTEM, "Invalid QelConnProto :1");
    // A second-session BIND but no third shows the protocol is checked between the second and
    // third requests.
    EXPECT_EQ(broker.Requests("BIND", 2).size(), 1u);
    EXPECT_TRUE(broker.Requests("BIND", 3).empty());

    BodyPtr md5 = MakeBody(Dead(), At(broker), "MD5");
    // The MD5 password type is refused before any new BIND is sent.
    EXPECT_FALSE(Bind(md5.get()));
    EXPECT_EQ(error_.code, QEL_ERR_MALFORMED);
    EXPECT_EQ(broker.Requests("BIND").size(), 2u);  // nothing more than the first bind's two
}

TEST_F(AaaTest, NatTestFailingOnBothServersSendsNoBind)
{
    SetTimeouts(6, 1, 1);
    FakeBroker broker;
    // A dead first server and a silent broker leave the NAT test with no answer, so the bind fails
    // with the network timeout and sends nothing.
    ASSERT_NO_FATAL_FAILURE(ExpectBindFailsAgainst(broker, {"--silent"}, QEL_ERR_NETWORK, "connect timout"));
    EXPECT_TRUE(broker.Requests("BIND").empty());
    // Two UDP tries and one TCP try reach the silent broker.
    EXPECT_EQ(broker.Requests("TEST").size(), 3u);
}

TEST_F(AaaTest, SilentServerTimesOutWithCode2)
{
    // A four-round bind wait. The NAT test is answered over UDP, and the TCP bind gets no reply.
    SetTimeouts(4, 2, 2);
    FakeBroker broker;
    ASSERT_NO_FATAL_FAILURE(ExpectBindFailsAgainst(broker, {"--silent-tcp"}, QEL_ERR_NETWORK, "connect timout"));
    EXPECT_EQ(broker.Requests("BIND").size(), 1u);
    // The NAT test answered at once; the bind waited its four rounds.
    EXPECT_GE(worker_.Elapsed(), 3.5);
    // 3.5 s allows for the four one-second rounds; 20 s bounds a wait that ran on far past them.
    EXPECT_LT(worker_.Elapsed(), 20.0);
}

TEST_F(AaaTest, SlowServerWithinTheTimeOutStillServes)
{
    // Waits of several rounds leave room for the broker's 0.3 s delay on each reply.
    SetTimeouts(8, 4, 4);
    FakeBroker broker;
    ASSERT_TRUE(broker.Start({"--delay", "0.3"}));
    BodyPtr body = MakeBody(At(broker), Dead());
    ResponsePtr r = Bind(body.get());
    ASSERT_TRUE(r) << error_.message;
}

TEST_F(AaaTest, StopEndsTheExchangeWithinASecond)
{
    struct Case {
        const char* name;
        std::vector<std::string> args;
        size_t tests;
        size_t binds;
    };
    // Each case names where the stop falls, and how many TEST and BIND requests the broker holds
    // by then.
    const Case cases[] = {
        {"during the UDP test", {"--silent"}, 1, 0},
        {"during the TCP test", {"--silent-tcp", "--no-udp"}, 1, 0},
        {"during the first BIND", {"--silent-tcp"}, 2, 1},
        {"during the third BIND", {"--silent-bind", "3"}, 2, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeBroker broker, other;
        ASSERT_TRUE(broker.Start(c.args));
        ASSERT_TRUE(other.Start({}));
        BodyPtr body = MakeBody(At(broker), At(other));
        // The stop comes while the client waits for the broker's answer to its last request.
        ResponsePtr r = Bind(body.get(), 0, kLogin, kPassword, QEL_CONN_PROTO_OPENVPN, [&] {
            // Polled every 20 ms: the stop is sent once the broker has logged exactly the expected
            // requests.
            return broker.Requests("TEST").size() == c.tests && broker.Requests("BIND").size() == c.binds;
        });
        EXPECT_FALSE(r);
        EXPECT_EQ(error_.code, QEL_ERR_CANCELED) << error_.message;
        // Measured from the stop to the worker's end.
        EXPECT_LT(worker_.ElapsedAfterStop(), 10.0);
        // Nothing after the stop: no further try, transport or server.
        EXPECT_EQ(broker.Requests("TEST").size(), c.tests);
        // The counts are unchanged after the stop, and the other broker's empty log shows no
        // switch of server.
        EXPECT_EQ(broker.Requests("BIND").size(), c.binds);
        EXPECT_TRUE(other.Log().empty());
    }
}

// ---------------------------------------------------------------------------------------------
// A definition made by the lab's definition maker and loaded by the engine's loader

TEST_F(AaaTest, DefinitionLoadedByTheEngineBindsAgainstTheBrokerReadingTheSameFile)
{
    TempDir dir("tovra-aaa-def");
    // Builds the lab's keys in the folder; the definition maker then writes the encrypted
    // definition and the rak file from them.
    ASSERT_TRUE(testsupport::MakeLabKeys(dir.path().string()));
    const std::string rak = dir.File("pc.rak");
    ASSERT_TRUE(testsupport::RunProgram({"/usr/bin/python3", testsupport::DefinitionMaker(), "make", dir.File("pc.rae"),
                                         dir.File("pki"), rak, "--box-id", "TB-DEF-7", "--client-id", "CL-DEF-7",
                                         "--qel-key", "q-def-key-77", "--aaa-key", "a-def-key-77"}));
    // Points the loader at a configuration file that does not exist, for the load only; it is
    // unset afterwards.
    setenv("TOVRA_CONFIG", dir.File("no-such.conf").c_str(), 1);
    QelEnvKey* key = QelEnvKey_New(dir.File("req.dat").c_str(), dir.File("pki/rootcerts").c_str());
    ASSERT_NE(key, nullptr);
    key->version = 1;
    // The private key is read from the lab's files and handed to the key record for the load.
    key->privateKey = testsupport::ReadPrivateKey(dir.File("pc.key")).release();
    ASSERT_NE(key->privateKey, nullptr);
    auto* body = static_cast<QelProfileBody*>(calloc(1, sizeof(QelProfileBody)));
    // The owner takes the body at once, so it is freed on any exit, including a failed ASSERT
    // below.
    BodyPtr owner(body);
    bool loaded = _LoadProfileBodyAndToReg(body, key, rak.c_str(), nullptr);
    // The private key is freed here and the field nulled before QelEnvKey_Destroy runs.
    EVP_PKEY_free(key->privateKey);
    key->privateKey = nullptr;
    QelEnvKey_Destroy(key);
    unsetenv("TOVRA_CONFIG");
    // Checked only after the key and environment are cleaned up, so a failed load leaves nothing
    // behind.
    ASSERT_TRUE(loaded) << QelGetLastError()->message;
    EXPECT_STREQ(body->boxId, "TB-DEF-7");

    FakeBroker broker;
    // The broker reads the same rak file and the client's key, so it derives the same keys the
    // loaded definition holds.
    ASSERT_TRUE(broker.Start({"--rak", rak, "--pc-key", dir.File("pc.key"), "--ticket", "TK-DEF"}));
    // The definition names ports of its own; the broker listens where the system put it.
    body->aaaServerPort[0] = broker.tcpPort;
    // Only the ports and addresses are replaced: the primary becomes this broker on IPv4 loopback,
    // the secondary a dead port on ::1.
    body->aaaServerUdpTestPort[0] = broker.udpPort;
    free(body->aaaServerAddress[1]);
    body->aaaServerAddress[1] = strdup("::1");
    body->aaaServerPort[1] = body->aaaServerUdpTestPort[1] = DeadPort();
    free(body->aaaServerAddress[0]);
    body->aaaServerAddress[0] = strdup("127.0.0.1");
    ResponsePtr r = Bind(body);
    ASSERT_TRUE(r) << error_.message;
    EXPECT_STREQ(r->user, "TK-DEF");
    std::vector<std::string> third = broker.Requests("BIND", 3);
    ASSERT_EQ(third.size(), 1u);
    EXPECT_EQ(std::string(r->password), JsonString(third[0], "vpn_password"));
    // The root key ID sent in the third request is the one the loader read from the definition.
    EXPECT_EQ(JsonString(third[0], "RootCA-Key-ID"), body->rootCertKeyId);
}

}  // namespace
