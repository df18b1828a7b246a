// The last-login client against the fake tovra-box (tests/lab/fake_box.py), whose signed
// sections are made with the lab PKI's customer CA key.
#include "LastLogClient.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "BoxClient.h"
#include "Buffer_encode.h"
#include "QelError_linux.h"
#include "SystemInfo_linux.h"
#include "TestSupport.h"
#include "Thread_linux.h"

extern char** environ;

namespace {

using namespace testsupport;
using Clock = std::chrono::steady_clock;

// A failed connect falls back to the NAT64 form of the address, which would leave the machine
// through its IPv6 route: as root the program runs in a network namespace of its own with only
// loopback (made before any thread starts).
const bool g_private_network = EnterLoopbackOnlyNetwork();

// The fake box as a child process; its first output line is its port.
class BoxProcess {
public:
    // Stop runs on destruction as well, so a test that returns early on a failed assertion still
    // ends the box process.
    ~BoxProcess() { Stop(); }

    // Spawns the box with its standard output on a pipe and takes the first line as the port. For
    // example, "40123" gives port 40123, while an empty line gives 0 and Start returns false.
    // std::stoi throws on a line with no leading digits.
    bool Start(const std::vector<std::string>& args)
    {
        int out = -1;
        if (!SpawnWithOutputPipe(args, &pid_, &out)) return false;
        std::string line = ReadLineWithin(out, 120);
        // Only the first line is wanted, so the read end is closed at once.
        close(out);
        port_ = line.empty() ? 0 : std::stoi(line);
        return port_ > 0;
    }

    // Resetting pid_ to 0 makes a second call do nothing, so StartBox and the destructor can both
    // call Stop on a box that is already gone.
    void Stop()
    {
        if (pid_ > 0) StopChild(pid_, "fake box");
        pid_ = 0;
    }

    int port() const { return port_; }

private:
    pid_t pid_ = 0;
    int port_ = 0;
};

// SetUp asserts that this path is not empty before any key is read from it.
const std::string& LabPki()
{
    return SmallLabPki("tovra-lastlogpki");
}

// The customer CA's public key: the key a connection definition of the lab PKI carries.
PkeyPtr CaPublicKey()
{
    // Every failure along the way (no file, no PEM certificate) ends in an empty PkeyPtr, which
    // SetUp's ASSERT_NE turns into a test failure.
    FilePtr file(std::fopen((LabPki() + "/ca-normal.pem").c_str(), "r"));
    if (!file) return PkeyPtr();
    X509Ptr cert(PEM_read_X509(file.get(), nullptr, nullptr, nullptr));
    // X509_get_pubkey returns a reference of its own, so the key outlives the certificate, which
    // is freed when cert goes out of scope.
    return PkeyPtr(cert ? X509_get_pubkey(cert.get()) : nullptr);
}

// Lets a ClientPtr release the client through LastLogClient_Free rather than delete.
struct ClientFree {
    void operator()(LastLogClient* c) const { LastLogClient_Free(c); }
};
using ClientPtr = std::unique_ptr<LastLogClient, ClientFree>;

// Runs the exchange on a worker, as the connection manager's start thread does.
struct Invocation {
    // Borrowed, not owned: the ClientPtr in the test keeps the client alive until after Join.
    LastLogClient* client;
    Thread thread{};
    std::atomic<bool> done{false};
    // ok and error are written by the worker and read only after Join, which orders the write
    // before the read.
    bool ok = false;
    QelError error{};
    // The moment the exchange returned on the worker, so the stop test can measure from the signal
    // to the end of the exchange rather than to the end of Join.
    Clock::time_point at;

    // Thread entry point. It copies the worker's last error into the struct before
    // QelError_FreeThreadError releases that thread's error state.
    static unsigned Run(void* arg)
    {
        auto* self = static_cast<Invocation*>(arg);
        // The client gets the Thread it runs on, so Thread_SendSignal on run.thread reaches the
        // exchange in progress.
        self->ok = LastLogClient_SyncInvoke(self->client, &self->thread);
        if (!self->ok) self->error = *QelGetLastError();
        self->at = Clock::now();
        self->done = true;
        QelError_FreeThreadError();
        return 0;
    }
    // client must be set before Start. Join must follow before the Invocation leaves scope,
    // because Run writes into it.
    bool Start() { return Thread_Create(&thread, Run, this); }
    void Join()
    {
        Thread_Join(&thread);
        Thread_Close(&thread);
    }
};

class LastLogClientTest : public ::testing::Test {
protected:
    // body_ only borrows the strings and ca_key_. The const_casts hand literals to the client,
    // which must read them and never write them. The key lives in the fixture for the whole test.
    void SetUp() override
    {
        ASSERT_FALSE(LabPki().empty());
        ca_key_ = CaPublicKey();
        ASSERT_NE(ca_key_, nullptr);
        body_.clientId = const_cast<char*>("CL0001");
        body_.boxId = const_cast<char*>("TB0000LAB001");
        body_.caPublicKey = ca_key_.get();
        // An empty agent name; test FillsTheInformationFromTheReply checks that the User-Agent
        // then begins with a space.
        std::snprintf(info_.agentName, sizeof info_.agentName, "%s", "");
        std::snprintf(info_.agentVersion, sizeof info_.agentVersion, "%s", "1.2.3");
        std::snprintf(info_.agentPlatform, sizeof info_.agentPlatform, "%s", "x86");
    }
    // StartBox points the client's box port at the fake box, so every test ends by putting back
    // BOX_CLIENT_PORT.
    void TearDown() override { _BoxClient_SetPort(BOX_CLIENT_PORT); }

    void StartBox(std::vector<std::string> switches)
    {
        // Only one box at a time: a previous one is stopped, and its log is removed so that log
        // checks see only this box's exchange.
        box_.Stop();
        std::remove(LogPath().c_str());
        std::vector<std::string> args = {"/usr/bin/python3", LabToolPath("fake_box.py"), "--pki", LabPki(), "--log", LogPath()};
        args.insert(args.end(), switches.begin(), switches.end());
        ASSERT_TRUE(box_.Start(args));
        // The port setting is global, so every client made after this call talks to this box.
        _BoxClient_SetPort(box_.port());
    }

    // Returns null when LastLogClient_New fails, as NewTakesItsOwnKeyReference shows for a non-RSA
    // or null key.
    ClientPtr NewClient(int32_t flags = 0)
    {
        return ClientPtr(LastLogClient_New("127.0.0.1", "user01", "pass01", flags, &body_, &info_));
    }

    // One exchange against a box with the switches; the client for a look at its information.
    ClientPtr Exchange(const std::vector<std::string>& switches, int32_t flags, bool* ok, QelError* error)
    {
        // A fresh box for each exchange, so the switches of one case never carry over to the next.
        StartBox(switches);
        ClientPtr client = NewClient(flags);
        EXPECT_NE(client, nullptr);
        // Callers must check for null themselves before they look at client->info.
        if (!client) return client;
        Invocation run;
        run.client = client.get();
        EXPECT_TRUE(run.Start());
        // Joined at once: the worker only mirrors the thread the exchange runs on in the
        // connection manager.
        run.Join();
        *ok = run.ok;
        *error = run.error;
        return client;
    }

    std::string LogPath() const { return dir_.File("box.log"); }

    // Members are destroyed in reverse order, so box_ stops its process before dir_ removes the
    // folder that holds the box log.
    TempDir dir_{"tovra-lastlog"};
    BoxProcess box_;
    PkeyPtr ca_key_;
    QelProfileBody body_{};
    QelClientInfo info_{};
};

// Compares every byte of the struct against a value-initialised one. A Last-Login-Time of None is
// expected to leave the time all zero.
bool IsZero(const struct tm& t)
{
    const struct tm zero{};
    return std::memcmp(&t, &zero, sizeof zero) == 0;
}

}  // namespace

TEST_F(LastLogClientTest, FillsTheInformationFromTheReply)
{
    bool ok = false;
    QelError error{};
    ClientPtr client = Exchange({"--company", "ACME", "--site", "HQ", "--last-login-host", "office pc/1%",
                                 "--policy-interval", "15", "--policy-term", "480", "--aaa", "Port=8443",
                                 "--aaa", "UDPTestPort=8444", "--aaa", "Address=198.18.0.10", "--aaa",
                                 "Address2=aaa2.lab.test", "--message", "Type=warning", "--message", "Title=Notice",
                                 "--message", "Paragraph=first", "--message", "Paragraph2=second", "--message",
                                 "URL=https://lab.test/notice"},
                                0, &ok, &error);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(ok) << error.code << " " << error.message;
    const LastLogInfo& info = client->info;
    EXPECT_STREQ(info.lastLoginHostName, "office pc/1%");
    // tm_year counts from 1900 and tm_mon from 0, so 116 and 4 mean May of 2016.
    EXPECT_EQ(info.lastLoginTime.tm_year, 116);
    EXPECT_EQ(info.lastLoginTime.tm_mon, 4);
    EXPECT_EQ(info.lastLoginTime.tm_mday, 3);
    EXPECT_EQ(info.lastLoginTime.tm_hour, 14);
    EXPECT_EQ(info.lastLoginTime.tm_sec, 11);
    // Likewise 130, 2 and 31 are 31 March 2030.
    EXPECT_EQ(info.expiryDay.tm_year, 130);
    EXPECT_EQ(info.expiryDay.tm_mon, 2);
    EXPECT_EQ(info.expiryDay.tm_mday, 31);
    EXPECT_EQ(info.vpnConnectionConfirmInterval, 15);
    EXPECT_EQ(info.maxVpnConnectionTerm, 480);
    EXPECT_EQ(info.messageType, 2);
    EXPECT_STREQ(info.title, "Notice");
    // Each paragraph is followed by CR LF: "first" and "second" become "first\r\nsecond\r\n".
    EXPECT_STREQ(info.text, "first\r\nsecond\r\n");
    EXPECT_STREQ(info.url, "https://lab.test/notice");
    EXPECT_STREQ(info.updateInfo.companyName, "ACME");
    EXPECT_STREQ(info.updateInfo.siteName, "HQ");
    EXPECT_STREQ(info.updateInfo.boxId, "TB0000LAB001");
    EXPECT_STREQ(info.updateInfo.previousUser, "user01");
    EXPECT_STREQ(info.updateInfo.address[0], "198.18.0.10");
    EXPECT_STREQ(info.updateInfo.address[1], "aaa2.lab.test");
    EXPECT_EQ(info.updateInfo.port[0], 8443);
    // A single Port value fills both address slots; UDPTestPort does the same for udpPort.
    EXPECT_EQ(info.updateInfo.port[1], 8443);
    EXPECT_EQ(info.updateInfo.udpPort[0], 8444);
    EXPECT_EQ(info.updateInfo.udpPort[1], 8444);
    // Not offered: not read.
    EXPECT_EQ(info.sessionKey, nullptr);
    EXPECT_EQ(info.autoReconnectTermSinceDisconnection, 0);

    // The request: login for LASTLOG, then the five headers in order.
    const std::string log = ReadBytes(LogPath());
    // The box log records the login made for the LASTLOG method, with the user as User-ID.
    EXPECT_NE(log.find("\"method\": \"LASTLOG\", \"headers\": [[\"User-ID\", \"user01\"]]"), std::string::npos) << log;
    char host[128];
    ASSERT_TRUE(SystemInfo_HostName(host));
    // The host name is expected URL-encoded in the Host-Name header.
    BufferPtr encoded = MakeBuf(host);
    ASSERT_TRUE(Buffer_URLEncode(encoded.get()));
    char agent[128];
    ASSERT_TRUE(SystemInfo_UserAgent(agent, "", "1.2.3", "x86"));
    const std::string expected = "[\"Client-ID\", \"CL0001\"], [\"Charset\", \"" + std::string(SystemInfo_Charset()) +
                                 "\"], [\"Host-Name\", \"" + Content(encoded.get()) + "\"], [\"User-Agent\", \"" +
                                 agent + "\"]]";
    EXPECT_NE(log.find(expected), std::string::npos) << log << "\n" << expected;
    EXPECT_NE(log.find("\"auth_ok\": true"), std::string::npos);
    // With the empty agent name the User-Agent starts with " 1.2.3 /x86; ", followed by whatever
    // SystemInfo_UserAgent puts after the first "; ".
    EXPECT_EQ(std::string(agent), " 1.2.3 /x86; " + std::string(agent).substr(std::string(agent).find("; ") + 2));
}

TEST_F(LastLogClientTest, ReconnectOfferReadsSessionAndReconnectTerm)
{
    bool ok = false;
    QelError error{};
    ClientPtr client = Exchange({"--reconnect-term", "10", "--session", "s3ss10n-key", "2030-01-01 00:00:00 +0900"},
                                LAST_LOG_CLIENT_RECONNECT, &ok, &error);
    ASSERT_TRUE(ok) << error.message;
    EXPECT_STREQ(client->info.sessionKey, "s3ss10n-key");
    EXPECT_STREQ(client->info.sessionKeyExpiration, "2030-01-01 00:00:00 +0900");
    EXPECT_EQ(client->info.autoReconnectTermSinceDisconnection, 10);

    // Without the offer [Session] is neither read nor checked.
    client = Exchange({"--session", "k", "e", "--tamper", "Session"}, 0, &ok, &error);
    EXPECT_TRUE(ok) << error.message;
    EXPECT_EQ(client->info.sessionKey, nullptr);
}

TEST_F(LastLogClientTest, ValuesAsTheyStand)
{
    const struct {
        std::vector<std::string> switches;
        std::function<void(const LastLogInfo&)> check;
    } cases[] = {
        {{"--last-login-time", "None"}, [](const LastLogInfo& i) { EXPECT_TRUE(IsZero(i.lastLoginTime)); }},
        // Control characters brought back by the decoding are replaced.
        {{"--last-login-host", "pc\x1b[2J\x07x"},
         [](const LastLogInfo& i) { EXPECT_STREQ(i.lastLoginHostName, "pc?[2J?x"); }},
        {{"--last-login-time", "2016/5/3"},
         [](const LastLogInfo& i) {
             // A date with no time of day leaves the hour at 0.
             EXPECT_EQ(i.lastLoginTime.tm_mday, 3);
             EXPECT_EQ(i.lastLoginTime.tm_hour, 0);
         }},
        {{"--expiry-day", "2031-12-01"}, [](const LastLogInfo& i) { EXPECT_EQ(i.expiryDay.tm_year, 131); }},
        // The numbers are the leading digits; the signature covers the texts.
        {{"--policy-interval", "15min", "--policy-term", "unlimited"},
         [](const LastLogInfo& i) {
             EXPECT_EQ(i.vpnConnectionConfirmInterval, 15);
             // "unlimited" has no leading digit, so the term is 0.
             EXPECT_EQ(i.maxVpnConnectionTerm, 0);
         }},
        {{},
         [](const LastLogInfo& i) {
             // With no [Message] section the type is 0 and all three texts stay null.
             EXPECT_EQ(i.messageType, 0);
             EXPECT_EQ(i.title, nullptr);
             EXPECT_EQ(i.text, nullptr);
             EXPECT_EQ(i.url, nullptr);
         }},
        {{"--message", "Title=no type"}, [](const LastLogInfo& i) { EXPECT_EQ(i.messageType, 0); }},
        {{"--message", "Type=error", "--message", "Title=T"},
         [](const LastLogInfo& i) {
             EXPECT_EQ(i.messageType, 3);
             // A title with no paragraph gives an empty text, not null; a missing URL stays null.
             EXPECT_STREQ(i.text, "");
             EXPECT_EQ(i.url, nullptr);
         }},
        {{"--message", "Type=Warning", "--message", "Title=T", "--message", "Paragraph=a", "--message",
          "Paragraph3=c"},
         [](const LastLogInfo& i) {
             // A capitalised Warning gives 1, unlike the 2 that warning gives in the first test.
             // Paragraph3 without Paragraph2 is not read, so the text stops after "a".
             EXPECT_EQ(i.messageType, 1);
             EXPECT_STREQ(i.text, "a\r\n");
         }},
        {{"--message", "Type=info", "--message", "Title=T", "--message", "Paragraph=a", "--message",
          "Paragraph2=b", "--message", "Paragraph3=c"},
         [](const LastLogInfo& i) {
             EXPECT_EQ(i.messageType, 1);
             EXPECT_STREQ(i.text, "a\r\nb\r\nc\r\n");
         }},
    };
    for (const auto& c : cases) {
        bool ok = false;
        QelError error{};
        ClientPtr client = Exchange(c.switches, 0, &ok, &error);
        std::string what;
        for (const std::string& w : c.switches) what += w + " ";
        // ASSERT stops at the first failing case, with its switches printed.
        ASSERT_TRUE(ok) << what << error.message;
        c.check(client->info);
    }
}

TEST_F(LastLogClientTest, EveryFailureIsCode64)
{
    const struct {
        std::vector<std::string> switches;
        int32_t flags;
        // Compared whole when not empty; an empty message accepts any text, because those cases
        // only pin the code to 64.
        std::string message;  // empty: any
    } cases[] = {
        {{"--tamper", "Customer"}, 0, "EVP_VerifyFinal failed"},
        {{"--tamper", "SecurityPolicy"}, 0, "EVP_VerifyFinal failed"},
        {{"--tamper", "AAA"}, 0, "EVP_VerifyFinal failed"},
        {{"--reconnect-term", "10", "--session", "k", "e", "--tamper", "Session"}, 1, "EVP_VerifyFinal failed"},
        {{"--sign-joiner", "Customer= "}, 0, "EVP_VerifyFinal failed"},
        // Signed over three values, read with the offer off: two.
        {{"--reconnect-term", "10"}, 0, "EVP_VerifyFinal failed"},
        {{"--aaa", "Address3=198.18.0.12", "--omit", "AAA/Address3"}, 0, "EVP_VerifyFinal failed"},
        {{"--omit", "Customer/CompanyName"}, 0, "Customer/CompanyName not found"},
        {{"--omit", "Customer/SiteName"}, 0, "Customer/SiteName not found"},
        {{"--omit", "Customer/Sign"}, 0, "Customer/Sign not found"},
        {{"--omit", "Customer"}, 0, "Customer/CompanyName not found"},
        {{"--omit", "SecurityPolicy/VpnConnectionConfirmInterval"}, 0,
         "SecurityPolicy/VpnConnectionConfirmInterval not found"},
        {{"--omit", "SecurityPolicy/MaxVpnConnectionTerm"}, 0, "SecurityPolicy/MaxVpnConnectionTerm not found"},
        {{"--omit", "SecurityPolicy/Sign"}, 0, "SecurityPolicy/Sign not found"},
        {{"--session", "k", "e"}, 1, "SecurityPolicy/AutoReconnectTermSinceDisconnection not found"},
        {{"--reconnect-term", "10"}, 1, "Session/SessionKey not found"},
        {{"--reconnect-term", "10", "--session", "k", "e", "--omit", "Session/Sign"}, 1, "Session/Sign not found"},
        {{"--omit", "AAA"}, 0, "AAA/Port not found"},
        {{"--omit", "AAA/Address2"}, 0, "AAA/Address2 not found"},
        {{"--message", "Type=error"}, 0, "Message/Title not found"},
        {{"--no-expiry-day"}, 0, "Expiry-Day not found"},
        {{"--expiry-day", "tomorrow"}, 0, "invalid Expiry-Day :tomorrow"},
        {{"--no-last-login-time"}, 0, "Last-Login-Time not found"},
        {{"--last-login-time", "none"}, 0, "invalid Last-Login-Time :none"},
        {{"--no-last-login-host"}, 0, "Last-Login-Host-Name not found"},
        {{"--status", "LASTLOG=500", "--status-text", "busy %s"}, 0, "busy %s"},
        {{"--login-status", "LASTLOG=431", "--status-text", "Authentication failed"}, 0, "Authentication failed"},
        {{"--user", "user01=another"}, 0, ""},
        {{"--wrong-key", "LASTLOG"}, 0, "EVP_DecryptFinal_ex failed"},
        {{"--bad-base64", "LASTLOG"}, 0, ""},
        {{"--close", "LASTLOG"}, 0, ""},
        {{"--password-type", "sha256"}, 0, "invalid Password-Type :sha256"},
    };
    for (const auto& c : cases) {
        // ok starts true, so a false can only come from the exchange itself.
        bool ok = true;
        QelError error{};
        ClientPtr client = Exchange(c.switches, c.flags, &ok, &error);
        std::string what;
        for (const std::string& w : c.switches) what += w + " ";
        EXPECT_FALSE(ok) << what;
        EXPECT_EQ(error.code, 64) << what << " " << error.message;
        if (!c.message.empty()) {
            // The message is compared in full: "busy %s" must come back as written, not used as a
            // format.
            EXPECT_EQ(std::string(error.message), c.message) << what;
        }
    }
}

TEST_F(LastLogClientTest, AnotherCaKeyDoesNotVerify)
{
    // A definition of another PKI: none of the sections verifies.
    TempDir other("tovra-otherpki");
    ASSERT_TRUE(RunProgram({"/usr/bin/python3", LabToolPath("definition_maker.py"), "ca", other.File("pki"), "--bits", "1024"}));
    FilePtr file(std::fopen(other.File("pki/ca-normal.pem").c_str(), "r"));
    ASSERT_NE(file, nullptr);
    X509Ptr cert(PEM_read_X509(file.get(), nullptr, nullptr, nullptr));
    PkeyPtr key(X509_get_pubkey(cert.get()));
    // Swapped in before Exchange, because NewClient reads body_ when it makes the client.
    body_.caPublicKey = key.get();
    bool ok = true;
    QelError error{};
    ClientPtr client = Exchange({}, 0, &ok, &error);
    EXPECT_FALSE(ok);
    EXPECT_EQ(error.code, 64);
    EXPECT_STREQ(error.message, "EVP_VerifyFinal failed");
}

TEST_F(LastLogClientTest, StopRequestEndsTheExchangeAs64)
{
    // The box falls silent either on the LASTLOG request or on the login before it, so both waits
    // are cut short by a signal.
    for (const char* phase : {"LASTLOG", "LOGIN"}) {
        StartBox({"--silent", phase});
        ClientPtr client = NewClient();
        ASSERT_NE(client, nullptr);
        Invocation run;
        run.client = client.get();
        ASSERT_TRUE(run.Start());
        // The stop comes once the box has fallen silent on the request.
        const Clock::time_point give_up = Clock::now() + std::chrono::seconds(60);
        // Polls every 20 ms for up to 60 s. If the marker never appears, the signal is still sent
        // and the checks below report the outcome.
        while (ReadBytes(LogPath()).find("\"status\": null") == std::string::npos && Clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(Thread_SendSignal(&run.thread));
        auto sent = Clock::now();
        run.Join();
        EXPECT_FALSE(run.ok);
        EXPECT_EQ(run.error.code, 64) << phase;
        EXPECT_STREQ(run.error.message, "recv canceled") << phase;
        // Measured from the signal to the end of the exchange on the worker, so slow joining does
        // not count.
        EXPECT_LE(run.at - sent, std::chrono::seconds(10)) << phase;
    }
}

// Reads a message of that many paragraphs from its INI text; the seconds the read took.
double ReadMessageSeconds(int paragraphs)
{
    // Each "p" paragraph adds "p\r\n", three bytes, to the text, which is why the length check
    // expects 3 times the paragraph count.
    std::string text = "[Message]\r\nType=info\r\nTitle=T\r\nParagraph=p\r\n";
    for (int n = 2; n <= paragraphs; ++n) text += "Paragraph" + std::to_string(n) + "=p\r\n";
    // URL follows every paragraph and an [AAA] section follows the message, so the reader must
    // find a key past all the paragraphs and stop at the next section.
    text += "URL=https://lab.test/\r\n[AAA]\r\nPort=1\r\n";
    EXPECT_LT(text.size(), 1024u * 1024u);

    const Clock::time_point start = Clock::now();
    IniReaderPtr reader(IniReader_New(text.c_str(), text.size()));
    EXPECT_NE(reader, nullptr);
    if (!reader) return 0;
    // Init before the read and Free after it: the read fills the info, and Free releases what it
    // filled.
    LastLogInfo info;
    LastLogInfo_Init(&info);
    EXPECT_TRUE(_LastLogClient_ReadMessageSection(&info, reader.get()));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(info.text ? std::strlen(info.text) : 0, 3u * static_cast<size_t>(paragraphs));
    EXPECT_STREQ(info.url, "https://lab.test/");
    LastLogInfo_Free(&info);
    return seconds;
}

TEST(LastLogClientParse, AMessageOf40000ParagraphsIsReadQuickly)
{
    // Some 730 KB of plain text, under the reply's 1 MiB cap: every numbered key is found
    // without rescanning the text. An eighth of it, read in the same run, is the measure, so
    // that a busy machine slows both alike: eight times the paragraphs take about ten times
    // as long, where rescanning would take 64 times.
    constexpr int kParagraphs = 40000;
    // The best of up to three rounds, so that a moment without the processor does not count.
    double eighth = 0, whole = 0;
    // Each round times both sizes back to back, so both meet the same load on the machine.
    for (int round = 0; round < 3; ++round) {
        const double e = ReadMessageSeconds(kParagraphs / 8);
        const double w = ReadMessageSeconds(kParagraphs);
        if (HasFailure()) return;
        // Keeps the fastest time of each size across rounds.
        eighth = round ? std::min(eighth, e) : e;
        whole = round ? std::min(whole, w) : w;
        // The threshold of 30 lies between the expected 10 and the 64 of rescanning. For example,
        // with an eighth taking 0.01 s, the whole must take under 0.3 s.
        if (whole < 30 * eighth) break;
    }
    EXPECT_LT(whole, 30 * eighth) << "an eighth: " << eighth << " s, the whole: " << whole << " s";
}

TEST(LastLogClientParse, StopRequestEndsALongMessage)
{
    std::string text = "[Message]\r\nType=info\r\nTitle=T\r\nParagraph=p\r\n";
    for (int n = 2; n <= 5000; ++n) text += "Paragraph" + std::to_string(n) + "=p\r\n";
    IniReaderPtr reader(IniReader_New(text.c_str(), text.size()));
    ASSERT_NE(reader, nullptr);

    // The stop event stays set once the worker has ended.
    Thread thread{};
    // A worker that returns at once gives a Thread whose stop event can be set without a running
    // exchange.
    ASSERT_TRUE(Thread_Create(&thread, [](void*) -> unsigned { return 0; }, nullptr));
    ASSERT_TRUE(Thread_Join(&thread));
    LastLogInfo info;
    LastLogInfo_Init(&info);
    // Without a signal the whole 5000-paragraph message is read: 15000 bytes of text.
    ASSERT_TRUE(_LastLogClient_ReadMessageSection(&info, reader.get(), &thread));
    EXPECT_EQ(std::strlen(info.text), 3u * 5000);

    // The signal goes to the already-joined thread; the same reader serves a second read.
    ASSERT_TRUE(Thread_SendSignal(&thread));
    LastLogInfo stopped;
    LastLogInfo_Init(&stopped);
    // The stopped read fails as canceled and leaves the second info untouched: type 0 and no text.
    EXPECT_FALSE(_LastLogClient_ReadMessageSection(&stopped, reader.get(), &thread));
    EXPECT_EQ(QelGetLastError()->code, QEL_ERR_CANCELED);
    EXPECT_EQ(stopped.messageType, 0);
    EXPECT_EQ(stopped.text, nullptr);
    LastLogInfo_Free(&info);
    LastLogInfo_Free(&stopped);
    Thread_Close(&thread);
}

TEST_F(LastLogClientTest, NoBoxIsCode64)
{
    // Without the loopback-only namespace, a failing connect could leave the machine, so the test
    // is skipped.
    if (!g_private_network) GTEST_SKIP() << "needs root: failing connects stay local";
    StartBox({});
    // The box ran only to find a free port; once it is stopped, that port refuses the client.
    box_.Stop();  // its port is free again: nothing answers there
    ClientPtr client = NewClient();
    Invocation run;
    run.client = client.get();
    ASSERT_TRUE(run.Start());
    run.Join();
    EXPECT_FALSE(run.ok);
    EXPECT_EQ(run.error.code, 64);
}

TEST_F(LastLogClientTest, NewTakesItsOwnKeyReference)
{
    {
        ClientPtr client = NewClient(0);
        ASSERT_NE(client, nullptr);
        // The client holds the definition's key object itself rather than a copy of it.
        EXPECT_EQ(client->verifyKey, ca_key_.get());
        EXPECT_STREQ(client->clientId, "CL0001");
        EXPECT_STREQ(client->boxId, "TB0000LAB001");
        // Ports read -1 until an exchange fills them from the reply.
        EXPECT_EQ(client->info.updateInfo.port[0], -1);
        EXPECT_EQ(client->info.updateInfo.udpPort[1], -1);
    }
    // The definition's key stays usable after the client is gone.
    EXPECT_EQ(EVP_PKEY_get_base_id(ca_key_.get()), EVP_PKEY_RSA);

    // A non-RSA key: making a client fails with code 255 and the EVP_PKEY_set1_RSA message.
    PkeyPtr ec(EVP_EC_gen("P-256"));
    ASSERT_NE(ec, nullptr);
    body_.caPublicKey = ec.get();
    EXPECT_EQ(NewClient(), nullptr);
    EXPECT_EQ(QelGetLastError()->code, 255);
    EXPECT_STREQ(QelGetLastError()->message, "EVP_PKEY_set1_RSA failed");
    // A null key fails the same way, with the same message.
    body_.caPublicKey = nullptr;
    EXPECT_EQ(NewClient(), nullptr);
    EXPECT_STREQ(QelGetLastError()->message, "EVP_PKEY_set1_RSA failed");
}
