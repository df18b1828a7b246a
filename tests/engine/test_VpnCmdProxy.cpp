// The engine's client of the launcher's control socket: the request bytes it
// sends, how it reads the service's replies and what it opens afterwards. A
// small fake service in the test stands in for the launcher.
#include "VpnCmdProxy_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "AaaBindResponse.h"
#include "AutoFree.h"
#include "QelError_linux.h"
#include "SystemInfo_linux.h"
#include "TestSupport.h"
#include "VpnCmdProxyAuthKey.h"

namespace {

using namespace testsupport;
using Clock = std::chrono::steady_clock;

// Folder for the empty firmware image, shared by all tests and removed after the last.
std::string g_env_dir;

// The launcher key needs a firmware image: an empty one falls back to the machine-id file.
class ProxyEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        g_env_dir = MakeTempDir("tovra-proxy-");
        ASSERT_FALSE(g_env_dir.empty());
        ASSERT_TRUE(UseEmptyFirmwareImage(g_env_dir));
        // The launcher key is derived once before any test. Request checks compare its 32 bytes
        // with what reaches the fake launcher.
        ASSERT_NE(VpnCmdProxyAuthKey_Get(), nullptr);
    }
    void TearDown() override { RemoveTree(g_env_dir); }
};

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new ProxyEnvironment);

// Wraps raw bytes, zeros included, in a std::string for byte-exact comparisons.
std::string Bytes(const void* p, size_t n)
{
    return std::string(static_cast<const char*>(p), n);
}

// A zeroed reply with success set and the given pid. After an exec reply, the proxy opens this pid
// as the running process.
VpnCmdProxyResponse SuccessReply(uint32_t pid)
{
    VpnCmdProxyResponse reply;
    std::memset(&reply, 0, sizeof reply);
    reply.success = 1;
    reply.pid = pid;
    return reply;
}

// success stays 0. At most sizeof errorText - 1 characters are copied, so the memset leaves a
// terminating zero in the field.
VpnCmdProxyResponse FailureReply(const std::string& text)
{
    VpnCmdProxyResponse reply;
    std::memset(&reply, 0, sizeof reply);
    std::memcpy(reply.errorText, text.data(), std::min(text.size(), sizeof reply.errorText - 1));
    return reply;
}

// The launcher's control socket, answering each connection with the next scripted reply.
class FakeLauncher {
public:
    struct Step {
        VpnCmdProxyResponse reply;
        // With answer false the step reads the request and closes without writing, which the
        // client sees as a connection closed with no reply.
        bool answer = true;  // false: close after reading the request
    };

    // With listening false the socket file exists and is bound but accepts nothing, so connects to
    // it are refused.
    FakeLauncher(const std::string& path, int backlog = 4, bool listening = true) : path_(path)
    {
        fd_ = BindUnixSocket(path);
        if (listening) Listen(backlog);
    }
    ~FakeLauncher()
    {
        // The serving thread is joined before its socket is closed, so it never polls a closed
        // descriptor. The socket file is then unlinked so the path is free again.
        Join();
        close(fd_);
        unlink(path_.c_str());
    }
    void Listen(int backlog) { EXPECT_EQ(listen(fd_, backlog), 0); }

    // Serves one connection per step on a thread of its own, after an optional pause.
    void Serve(std::vector<Step> steps, std::chrono::milliseconds pause = std::chrono::milliseconds(0))
    {
        // steps and pause are copied into the thread. Each step accepts one connection, reads up
        // to one full request, records what arrived and answers as scripted.
        thread_ = std::thread([this, steps, pause] {
            std::this_thread::sleep_for(pause);
            for (const Step& step : steps) {
                pollfd pfd{fd_, POLLIN, 0};
                // Waits at most 15 s for each connection. A timeout or error ends serving quietly,
                // and the test then sees fewer recorded requests than steps.
                if (poll(&pfd, 1, 15000) != 1) return;
                int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) return;
                std::string request(sizeof(VpnCmdProxyRequest), '\0');
                size_t got = 0;
                while (got < request.size()) {
                    ssize_t n = read(client, &request[got], request.size() - got);
                    // EOF or an error stops the read early. Only the bytes received are recorded,
                    // so a short request shows up as a shorter string.
                    if (n <= 0) break;
                    got += static_cast<size_t>(n);
                }
                {
                    std::lock_guard<std::mutex> hold(lock_);
                    requests_.push_back(request.substr(0, got));
                }
                // The reply is sent as the raw struct. The write's result is deliberately ignored,
                // since the tests judge only what the client did.
                if (step.answer) (void)!write(client, &step.reply, sizeof step.reply);
                close(client);
            }
        });
    }
    void Join()
    {
        if (thread_.joinable()) thread_.join();
    }
    std::vector<std::string> Requests()
    {
        // Joining first means every step has finished and the list is complete before it is copied
        // out.
        Join();
        std::lock_guard<std::mutex> hold(lock_);
        return requests_;
    }
    int fd() const { return fd_; }

private:
    std::string path_;
    int fd_ = -1;
    std::thread thread_;
    std::mutex lock_;
    std::vector<std::string> requests_;
};

struct ProxyDeleter {
    void operator()(VpnCmdProxy* p) const { VpnCmdProxy_Free(p); }
};
using ProxyPtr = std::unique_ptr<VpnCmdProxy, ProxyDeleter>;

using BindPtr = std::unique_ptr<AaaBindResponse, AutoFreeDeleter<&AaaBindResponse_Free>>;

// A bind of virtual-network mode with everything set.
BindPtr FullBind()
{
    // Every field is set, so a fill test can clear or replace one at a time. Strings are heap
    // copies because tests std::free and replace them.
    BindPtr bind(AaaBindResponse_New());
    bind->connProto = QEL_CONN_PROTO_OPENVPN;
    bind->isVirtualNetwork = 1;
    bind->user = strdup("ticket-user");
    bind->password = strdup(std::string(64, 'a').c_str());
    bind->dstAddress = strdup("198.18.0.1");
    // Address and mask in one text. In virtual-network mode, virtualBoxAddress rather than
    // boxAddress supplies the tunnel address and mask.
    bind->boxAddress = ParseIpaddr("198.19.5.10/255.255.255.0");
    bind->virtualBoxAddress = ParseIpaddr("198.18.100.1/255.255.255.0");
    bind->dstPort = 1194;
    bind->localPort = 40000;
    bind->transport = AAA_TRANSPORT_UDP;
    bind->gateway = strdup("198.19.5.1");
    bind->dns1 = strdup("198.19.5.2");
    bind->dns2 = strdup("198.19.5.3");
    bind->clientAddress = strdup("198.18.100.20");
    bind->options = strdup(" --cipher AES-256-CBC --auth SHA256");
    return bind;
}

class VpnCmdProxyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = MakeTempDir("tovra-proxy-run-");
        ASSERT_FALSE(dir_.empty());
        // The proxy finds its control socket and output FIFO in TOVRA_RUNTIME_DIR. ctl_ and fifo_
        // are the names the tests expect it to use there.
        setenv("TOVRA_RUNTIME_DIR", dir_.c_str(), 1);
        ctl_ = dir_ + "/brenmoor.tovra.tovra-duvuva.pipe_ctl";
        fifo_ = dir_ + "/brenmoor.tovra.tovra-duvuva.pipe_stdout";
        body_.securityArchVer = QEL_SECURITY_ARCH_2;
    }
    void TearDown() override
    {
        unsetenv("TOVRA_RUNTIME_DIR");
        RemoveTree(dir_);
    }

    std::string dir_, ctl_, fifo_;
    QelProfileBody body_{};
};

// ---------------------------------------------------------------- request bytes

TEST_F(VpnCmdProxyTest, KillRequestIsMethodKeyAndZeros)
{
    FakeLauncher launcher(ctl_);
    launcher.Serve({{SuccessReply(0)}});
    ProxyPtr proxy(VpnCmdProxy_New());
    ASSERT_TRUE(proxy);
    EXPECT_EQ(proxy->process, -1);
    EXPECT_EQ(proxy->outputPipe, -1);
    EXPECT_EQ(proxy->timer, -1);
    // The write end stays here: once no reader is left it reports an error, which no
    // descriptor that another thread opens under the freed number can fake.
    int fds[2];
    // The proxy is handed the read end. The test keeps the write end so it can tell whether the
    // read end was closed.
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    UniqueFd writeEnd(fds[1]);
    auto readerGone = [&] {
        pollfd pfd{writeEnd.get(), POLLOUT, 0};
        return poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLERR);
    };
    EXPECT_FALSE(readerGone());
    proxy->outputPipe = fds[0];

    ASSERT_TRUE(VpnCmdProxy_Kill(proxy.get())) << QelGetLastError()->message;
    EXPECT_EQ(proxy->outputPipe, -1);  // the output was closed before the request
    // After Kill the proxy's read end is closed, so polling the write end reports POLLERR.
    EXPECT_TRUE(readerGone());

    auto requests = launcher.Requests();
    ASSERT_EQ(requests.size(), 1u);
    // A kill request is 2256 bytes: byte 0 is 1, bytes 2 to 33 hold the launcher key, and every
    // other byte is zero. Comparing in hex makes any differing byte readable in the failure
    // output.
    std::string expected(2256, '\0');
    expected[0] = 1;
    std::memcpy(&expected[2], VpnCmdProxyAuthKey_Get(), 32);
    EXPECT_EQ(ToHex(requests[0]), ToHex(expected));
}

TEST_F(VpnCmdProxyTest, ExecRequestOnTheWire)
{
    FakeLauncher launcher(ctl_);
    launcher.Serve({{SuccessReply(static_cast<uint32_t>(getpid()))}});
    // The FIFO has to exist beforehand: after a successful reply, Exec opens it as the process's
    // output.
    ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
    BindPtr bind = FullBind();
    IpaddrList routes;
    routes.Add("192.168.10.0/255.255.255.0");
    ProxyPtr proxy(VpnCmdProxy_New());
    ASSERT_TRUE(VpnCmdProxy_Exec(proxy.get(), &body_, bind.get(), "/tmp/some/tmp", &routes.list))
        << QelGetLastError()->message;

    auto requests = launcher.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string& r = requests[0];
    // An exec request has the same 2256-byte size as a kill request. The checks below walk each
    // field by its offset.
    ASSERT_EQ(r.size(), 2256u);
    // Reads a native-endian int32 at the given offset.
    auto i32 = [&](size_t off) {
        int32_t v;
        std::memcpy(&v, &r[off], 4);
        return v;
    };
    // A text field must hold a terminating zero, and every byte after the value must be zero too.
    // The result is the value before the first zero.
    auto text = [&](size_t off, size_t size) {
        std::string field = r.substr(off, size);
        EXPECT_NE(field.find('\0'), std::string::npos);
        std::string value = field.substr(0, field.find('\0'));
        // the rest of the field is zero
        EXPECT_EQ(field.substr(value.size()), std::string(size - value.size(), '\0')) << value;
        return value;
    };
    // Byte 0 is 0 for exec, where a kill sends 1. The key follows at offset 2, then two zero bytes
    // before the first int32 at 36.
    EXPECT_EQ(r.substr(0, 2), std::string("\0\0", 2));
    EXPECT_EQ(r.substr(2, 32), Bytes(VpnCmdProxyAuthKey_Get(), 32));
    EXPECT_EQ(r.substr(34, 2), std::string(2, '\0'));
    EXPECT_EQ(i32(36), 1);
    EXPECT_EQ(i32(40), 3);
    EXPECT_EQ(i32(44), 1);
    // user and password take 128 bytes each, the PKCS#12 path 260 and the remote address 65. Three
    // zero bytes follow so the int32 fields start at 632.
    EXPECT_EQ(text(48, 128), "ticket-user");
    EXPECT_EQ(text(176, 128), std::string(64, 'a'));
    EXPECT_EQ(text(304, 260), "/tmp/some/tmp");
    EXPECT_EQ(text(564, 65), "198.18.0.1");
    EXPECT_EQ(r.substr(629, 3), std::string(3, '\0'));
    EXPECT_EQ(i32(632), 1194);
    EXPECT_EQ(i32(636), 40000);
    EXPECT_EQ(i32(640), 2);
    // Each address-like field is 65 bytes, ending with two route pairs from 969 to 1228.
    EXPECT_EQ(text(644, 65), "198.18.100.1");  // virtual mode: the virtual box address
    EXPECT_EQ(text(709, 65), "255.255.255.0");
    EXPECT_EQ(text(774, 65), "198.19.5.2");
    EXPECT_EQ(text(839, 65), "198.19.5.3");
    EXPECT_EQ(text(904, 65), "198.18.100.20");
    EXPECT_EQ(text(969, 65), "192.168.10.0");
    EXPECT_EQ(text(1034, 65), "255.255.255.0");
    EXPECT_EQ(r.substr(1099, 130), std::string(130, '\0'));  // one route: the second stays empty
    // Options fill 1024 bytes ending at 2253. Three trailing zero bytes bring the request to 2256.
    EXPECT_EQ(text(1229, 1024), " --cipher AES-256-CBC --auth SHA256");
    EXPECT_EQ(r.substr(2253, 3), std::string(3, '\0'));

    // After success, the output FIFO and the process are open descriptors, and the line reader
    // reads from outputPipe.
    EXPECT_GE(proxy->outputPipe, 0);
    EXPECT_GE(proxy->process, 0);
    EXPECT_EQ(proxy->reader.context, &proxy->outputPipe);
}

// Fills of the exec part from the bind response and the routes list.
TEST_F(VpnCmdProxyTest, FillEdgeCases)
{
    // Zeroes the struct and calls the fill directly, so field contents can be checked without any
    // socket.
    auto fill = [&](const AaaBindResponse* bind, const List* routes, VpnCmdProxyExecRequest* exec) {
        std::memset(exec, 0, sizeof *exec);
        return _VpnCmdProxy_FillExecRequest(exec, &body_, bind, "/tmp/p12", routes);
    };
    VpnCmdProxyExecRequest exec;

    {  // no routes: every route byte zero
        BindPtr bind = FullBind();
        ASSERT_TRUE(fill(bind.get(), nullptr, &exec));
        // The two route pairs lie together, 4 × 65 = 260 bytes starting at route1Network. A null
        // list and an empty list both leave them all zero.
        const char* routes = exec.route1Network;
        EXPECT_EQ(Bytes(routes, 260), std::string(260, '\0'));
        IpaddrList empty;
        ASSERT_TRUE(fill(bind.get(), &empty.list, &exec));
        EXPECT_EQ(Bytes(exec.route1Network, 260), std::string(260, '\0'));
    }
    {  // three routes: only the first two are sent
        BindPtr bind = FullBind();
        IpaddrList routes;
        routes.Add("192.168.10.0/24");
        routes.Add("172.16.0.0/12");
        routes.Add("10.0.0.0/8");
        ASSERT_TRUE(fill(bind.get(), &routes.list, &exec));
        EXPECT_STREQ(exec.route1Network, "192.168.10.0");
        EXPECT_STREQ(exec.route1Mask, "255.255.255.0");
        EXPECT_STREQ(exec.route2Network, "172.16.0.0");
        EXPECT_STREQ(exec.route2Mask, "255.240.0.0");
    }
    {  // no DNS servers, no client address, LAN mode without gateway
        BindPtr bind = FullBind();
        bind->isVirtualNetwork = 0;
        // Each null string becomes an empty field, and the fill still succeeds.
        for (char** field : {&bind->dns1, &bind->dns2, &bind->clientAddress, &bind->gateway}) {
            std::free(*field);
            *field = nullptr;
        }
        ASSERT_TRUE(fill(bind.get(), nullptr, &exec));
        EXPECT_STREQ(exec.dns1, "");
        EXPECT_STREQ(exec.dns2, "");
        EXPECT_STREQ(exec.tunnelLocalAddress, "");
        EXPECT_STREQ(exec.routeGateway, "");
        // In LAN mode the tunnel mask comes from boxAddress, even with no gateway to send.
        EXPECT_STREQ(exec.tunnelNetmask, "255.255.255.0");  // the box address's mask
    }
    {  // LAN mode: the gateway text
        BindPtr bind = FullBind();
        bind->isVirtualNetwork = 0;
        bind->boxAddress = ParseIpaddr("198.19.5.10/255.255.0.0");
        ASSERT_TRUE(fill(bind.get(), nullptr, &exec));
        // In LAN mode routeGateway carries bind->gateway, and the mask follows boxAddress, here
        // 255.255.0.0.
        EXPECT_STREQ(exec.routeGateway, "198.19.5.1");
        EXPECT_STREQ(exec.tunnelNetmask, "255.255.0.0");
    }
    {  // long texts are cut to their fields
        BindPtr bind = FullBind();
        std::free(bind->user);
        bind->user = strdup(std::string(200, 'u').c_str());
        std::free(bind->options);
        bind->options = strdup(std::string(1500, 'o').c_str());
        std::free(bind->dstAddress);
        bind->dstAddress = strdup(std::string(80, 'd').c_str());
        ASSERT_TRUE(fill(bind.get(), nullptr, &exec));
        // A cut keeps the terminating zero: 200 characters into 128 bytes leave 127 and a zero,
        // and the same holds for options and the remote address.
        EXPECT_EQ(Bytes(exec.user, 128), std::string(127, 'u') + '\0');
        EXPECT_EQ(Bytes(exec.options, 1024), std::string(1023, 'o') + '\0');
        EXPECT_EQ(Bytes(exec.remoteAddress, 65), std::string(64, 'd') + '\0');
    }
}

TEST_F(VpnCmdProxyTest, Ipv6NetworksAndLongPaths)
{
    VpnCmdProxyExecRequest exec;
    {  // IPv6 box network, virtual mode: gateway and mask stay empty, the rest is filled
        BindPtr bind = FullBind();
        bind->virtualBoxAddress = ParseIpaddr("2001:db8::1/64");
        std::memset(&exec, 0, sizeof exec);
        // The thread error is cleared first, so the error checked below comes from this fill.
        QelError_FreeThreadError();
        EXPECT_TRUE(_VpnCmdProxy_FillExecRequest(&exec, &body_, bind.get(), "/tmp/p12", nullptr));
        // The fill returns true yet records code 255 with "buffer size is too small", because an
        // IPv6 mask has no text in this field.
        EXPECT_EQ(QelGetLastError()->code, 255);
        EXPECT_STREQ(QelGetLastError()->message, "buffer size is too small");
        EXPECT_STREQ(exec.routeGateway, "");
        EXPECT_STREQ(exec.tunnelNetmask, "");
        EXPECT_STREQ(exec.dns1, "198.19.5.2");
        EXPECT_STREQ(exec.options, " --cipher AES-256-CBC --auth SHA256");
    }
    {  // IPv6 box network, LAN mode: only the mask stays empty
        BindPtr bind = FullBind();
        bind->isVirtualNetwork = 0;
        bind->boxAddress = ParseIpaddr("2001:db8::1/64");
        std::memset(&exec, 0, sizeof exec);
        EXPECT_TRUE(_VpnCmdProxy_FillExecRequest(&exec, &body_, bind.get(), "/tmp/p12", nullptr));
        EXPECT_STREQ(exec.routeGateway, "198.19.5.1");
        EXPECT_STREQ(exec.tunnelNetmask, "");
    }
    {  // an IPv6 route cannot be sent
        BindPtr bind = FullBind();
        IpaddrList routes;
        routes.Add("2001:db8::/32");
        std::memset(&exec, 0, sizeof exec);
        // Unlike the box network, an IPv6 route makes the whole fill fail.
        EXPECT_FALSE(_VpnCmdProxy_FillExecRequest(&exec, &body_, bind.get(), "/tmp/p12", &routes.list));
    }
    {  // a path that does not fit is refused, never cut to another file's name
        BindPtr bind = FullBind();
        std::memset(&exec, 0, sizeof exec);
        // 260 characters plus the terminating zero do not fit the 260-byte field, so the fill
        // fails. One character less fits exactly.
        std::string path = "/" + std::string(259, 'p');
        EXPECT_FALSE(_VpnCmdProxy_FillExecRequest(&exec, &body_, bind.get(), path.c_str(), nullptr));
        EXPECT_EQ(QelGetLastError()->code, 255);
        path.pop_back();
        EXPECT_TRUE(_VpnCmdProxy_FillExecRequest(&exec, &body_, bind.get(), path.c_str(), nullptr));
        EXPECT_EQ(std::string(exec.pkcs12Path), path);
    }
}

// ---------------------------------------------------------------- replies

TEST_F(VpnCmdProxyTest, FailureRepliesAreWrapped)
{
    const std::string service_text = "0xff: Authentication failed @_VpnProxyService_Exec at x.cpp line 1";
    FakeLauncher launcher(ctl_);
    launcher.Serve({{FailureReply(service_text)}, {FailureReply("0xff: WaitForSingleObject failed @k")}});
    BindPtr bind = FullBind();
    ProxyPtr proxy(VpnCmdProxy_New());
    EXPECT_FALSE(VpnCmdProxy_Exec(proxy.get(), &body_, bind.get(), "/tmp/p12", nullptr));
    EXPECT_EQ(QelGetLastError()->code, 255);
    // The service's text is kept as it arrives after the prefix "VpnCmdProxyServer Exec failed :".
    // Nothing is opened on a refusal.
    EXPECT_EQ(std::string(QelGetLastError()->message), "VpnCmdProxyServer Exec failed :" + service_text);
    EXPECT_EQ(proxy->outputPipe, -1);
    EXPECT_EQ(proxy->process, -1);

    EXPECT_FALSE(VpnCmdProxy_Kill(proxy.get()));
    // The second step's refusal is reported by Kill with the same wrapping, under "Kill".
    EXPECT_STREQ(QelGetLastError()->message, "VpnCmdProxyServer Kill failed :0xff: WaitForSingleObject failed @k");
}

TEST_F(VpnCmdProxyTest, ErrorTextWithoutTerminatorStaysInsideItsField)
{
    VpnCmdProxyResponse reply;
    // Every byte is 'x', so errorText holds no terminating zero at all.
    std::memset(&reply, 'x', sizeof reply);
    reply.success = 0;
    FakeLauncher launcher(ctl_);
    launcher.Serve({{reply}});
    ProxyPtr proxy(VpnCmdProxy_New());
    EXPECT_FALSE(VpnCmdProxy_Kill(proxy.get()));
    // The text ends with its field (no read past it); the error record keeps what fits.
    const std::string expected = "VpnCmdProxyServer Kill failed :" + std::string(1023, 'x');
    EXPECT_EQ(std::string(QelGetLastError()->message), expected.substr(0, sizeof(QelError::message) - 2));
}

// The service started OpenVPN, so a failure to open its output still sends the kill.
TEST_F(VpnCmdProxyTest, ExecWithoutOutputPipeNamesItAndStopsOpenVpn)
{
    FakeLauncher launcher(ctl_);
    // The first step answers the exec. The second answers the kill that the proxy sends after
    // failing to open the output.
    launcher.Serve({{SuccessReply(static_cast<uint32_t>(getpid()))}, {SuccessReply(0)}});
    BindPtr bind = FullBind();
    ProxyPtr proxy(VpnCmdProxy_New());
    EXPECT_FALSE(VpnCmdProxy_Exec(proxy.get(), &body_, bind.get(), "/tmp/p12", nullptr));
    EXPECT_EQ(QelGetLastError()->code, 255);
    // No FIFO was made, so opening it fails with ENOENT. The message has the form "CreateFile
    // failed :" + path + " :" + the system's text.
    EXPECT_EQ(std::string(QelGetLastError()->message),
              "CreateFile failed :" + fifo_ + " :No such file or directory");
    auto requests = launcher.Requests();
    ASSERT_EQ(requests.size(), 2u);
    // The first connection carried an exec (0) and the second a kill (1).
    EXPECT_EQ(requests[0][0], 0);
    EXPECT_EQ(requests[1][0], 1);
}

TEST_F(VpnCmdProxyTest, ExecOpensOutputAndProcess)
{
    // OpenVPN's stand-in: a child that lives until the test ends it.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child waits for a signal, so its pid stays valid until the test kills it.
        pause();
        _exit(0);
    }
    ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
    FakeLauncher launcher(ctl_);
    launcher.Serve({{SuccessReply(static_cast<uint32_t>(child))}});
    BindPtr bind = FullBind();
    ProxyPtr proxy(VpnCmdProxy_New());
    ASSERT_TRUE(VpnCmdProxy_Exec(proxy.get(), &body_, bind.get(), "/tmp/p12", nullptr))
        << QelGetLastError()->message;

    // The output FIFO delivers lines through the reader.
    int writer = open(fifo_.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(write(writer, "Initialization Sequence Completed\n", 34), 34);
    char line[CLIENT_SOCKET_READER_LINE_MAX];
    // Read returns the line's length, newline included. It returns 0 when no full line is waiting,
    // and it does not block.
    EXPECT_EQ(ClientSocketReader_Read(&proxy->reader, line), 34);
    EXPECT_EQ(std::string(line, 34), "Initialization Sequence Completed\n");
    EXPECT_EQ(ClientSocketReader_Read(&proxy->reader, line), 0);  // nothing more yet
    close(writer);

    // The process handle tells when OpenVPN has ended.
    pollfd pfd{proxy->process, POLLIN, 0};
    EXPECT_EQ(poll(&pfd, 1, 0), 0);
    kill(child, SIGTERM);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(poll(&pfd, 1, 2000), 1);
}

TEST_F(VpnCmdProxyTest, ExecWithAGonePidFails)
{
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child exits and is reaped, so its pid names no process by the time the reply arrives.
    if (child == 0) _exit(0);
    waitpid(child, nullptr, 0);
    ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
    FakeLauncher launcher(ctl_);
    launcher.Serve({{SuccessReply(static_cast<uint32_t>(child))}, {SuccessReply(0)}});
    BindPtr bind = FullBind();
    ProxyPtr proxy(VpnCmdProxy_New());
    EXPECT_FALSE(VpnCmdProxy_Exec(proxy.get(), &body_, bind.get(), "/tmp/p12", nullptr));
    // The message must start with "OpenProcess failed :" followed by that pid.
    EXPECT_EQ(std::string(QelGetLastError()->message).rfind("OpenProcess failed :" + std::to_string(child), 0), 0u)
        << QelGetLastError()->message;
    // The kill went out, the output closed before it.
    EXPECT_EQ(launcher.Requests().size(), 2u);
    EXPECT_EQ(proxy->outputPipe, -1);
}

TEST_F(VpnCmdProxyTest, RefusedExecSendsNoKill)
{
    FakeLauncher launcher(ctl_);
    // A refused exec started nothing, so the proxy must not open a second connection to send a
    // kill.
    launcher.Serve({{FailureReply("0xff: Invalid Exec Request @x")}});
    BindPtr bind = FullBind();
    ProxyPtr proxy(VpnCmdProxy_New());
    EXPECT_FALSE(VpnCmdProxy_Exec(proxy.get(), &body_, bind.get(), "/tmp/p12", nullptr));
    // Another connection would be refused: nobody listens after the one step.
    EXPECT_EQ(launcher.Requests().size(), 1u);
}

TEST_F(VpnCmdProxyTest, ServiceClosingWithoutReply)
{
    FakeLauncher launcher(ctl_);
    launcher.Serve({{SuccessReply(0), false}});
    ProxyPtr proxy(VpnCmdProxy_New());
    EXPECT_FALSE(VpnCmdProxy_Kill(proxy.get()));
    // A service that closes without replying makes the call fail with a message starting "ReadFile
    // failed".
    EXPECT_EQ(std::string(QelGetLastError()->message).rfind("ReadFile failed", 0), 0u) << QelGetLastError()->message;
}

// ---------------------------------------------------------------- busy service

TEST_F(VpnCmdProxyTest, NotListeningCountsAsBusyThenGivesUp)
{
    // Backlog 0 with no listen: every connect is refused while the socket file exists.
    FakeLauncher launcher(ctl_, 0, false);  // the socket exists but nobody listens
    ProxyPtr proxy(VpnCmdProxy_New());
    auto start = Clock::now();
    EXPECT_FALSE(VpnCmdProxy_Kill(proxy.get()));
    auto elapsed = Clock::now() - start;
    // A refused connection counts as busy and is retried. After the last attempt it fails with the
    // connect error in the "CreateFile failed :" form.
    EXPECT_EQ(std::string(QelGetLastError()->message), "CreateFile failed :" + ctl_ + " :Connection refused");
    // Ten attempts with 500 ms between them.
    EXPECT_GE(elapsed, std::chrono::milliseconds(4400));
    // The lower bound shows the retries really waited; the upper bound keeps the test from
    // hanging.
    EXPECT_LT(elapsed, std::chrono::seconds(20));
}

TEST_F(VpnCmdProxyTest, BusyWhileAnotherClientIsServed)
{
    // Backlog 0 with one client waiting: the next connect finds the service busy
    // until the fake service takes the waiting client.
    FakeLauncher launcher(ctl_, 0);
    // This client takes the only pending slot that backlog 0 leaves, so the proxy's connects are
    // refused until the fake accepts it.
    int waiting = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", ctl_.c_str());
    ASSERT_EQ(connect(waiting, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    VpnCmdProxyRequest kill_request{};
    kill_request.method = VPN_CMD_PROXY_KILL;
    // A whole kill request is sent, so the fake's first step reads a complete request before
    // answering.
    ASSERT_EQ(write(waiting, &kill_request, sizeof kill_request), static_cast<ssize_t>(sizeof kill_request));

    // Serving starts after 1.6 s. The first step serves the waiting client and the second the
    // proxy, which keeps retrying until a slot frees up.
    launcher.Serve({{SuccessReply(0)}, {SuccessReply(0)}}, std::chrono::milliseconds(1600));
    ProxyPtr proxy(VpnCmdProxy_New());
    auto start = Clock::now();
    EXPECT_TRUE(VpnCmdProxy_Kill(proxy.get())) << QelGetLastError()->message;
    // At least 1 s passed, which shows the proxy retried instead of failing on the first refusal.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1000));
    EXPECT_EQ(launcher.Requests().size(), 2u);
    close(waiting);
}

TEST_F(VpnCmdProxyTest, NoServiceFailsAtOnce)
{
    ProxyPtr proxy(VpnCmdProxy_New());
    auto start = Clock::now();
    // With no socket file the connect fails with ENOENT, which is not retried as busy, so the call
    // returns well inside 2 s.
    EXPECT_FALSE(VpnCmdProxy_Kill(proxy.get()));
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2000));
    EXPECT_EQ(std::string(QelGetLastError()->message), "CreateFile failed :" + ctl_ + " :No such file or directory");
}

// ---------------------------------------------------------------- start deadline

TEST_F(VpnCmdProxyTest, SetTimeoutArmsSixtySeconds)
{
    ProxyPtr proxy(VpnCmdProxy_New());
    // SetTimeout creates a timer descriptor and arms it once for 60 seconds.
    ASSERT_TRUE(VpnCmdProxy_SetTimeout(proxy.get()));
    ASSERT_GE(proxy->timer, 0);
    pollfd pfd{proxy->timer, POLLIN, 0};
    EXPECT_EQ(poll(&pfd, 1, 0), 0);  // not signalled yet
    itimerspec left{};
    ASSERT_EQ(timerfd_gettime(proxy->timer, &left), 0);
    // Between 58 and 60 seconds remain. A zero interval means the timer fires only once.
    EXPECT_GT(left.it_value.tv_sec, 58);
    EXPECT_LE(left.it_value.tv_sec, 60);
    EXPECT_EQ(left.it_interval.tv_sec, 0);
    EXPECT_EQ(left.it_interval.tv_nsec, 0);
}

}  // namespace
