// The launcher's request handling: the key, the methods, and every field of an
// exec request checked as outside input. The same table of bad requests runs
// against the validation function and, as root, against the real service over
// its control socket, where nothing may be started.
#include "VpnCmdProxyService_linux.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <linux/fuse.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ChildProcess_linux.h"
#include "HostRoute_linux.h"
#include "NetshCmd_linux.h"
#include "OvpnCmd_linux.h"
#include "QelError_linux.h"
#include "SystemInfo_linux.h"
#include "TestSupport.h"
#include "VpnCmdProxyAuthKey.h"

extern char** environ;

namespace {

using namespace testsupport;
using Clock = std::chrono::steady_clock;

std::string g_env_dir;
std::string g_marker;  // written by the stand-in OpenVPN when anything starts it

// One environment for the whole program: the firmware image (empty tables fall
// back to the machine-id file, so every service started here computes the same
// key as this process), and a stand-in OpenVPN that only records being run.
class ServiceEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        g_env_dir = MakeTempDir("tovra-svc-");
        ASSERT_FALSE(g_env_dir.empty());
        chmod(g_env_dir.c_str(), 0755);
        setenv("TOVRA_CONFIG", (g_env_dir + "/absent.conf").c_str(), 1);
        ASSERT_EQ(mkdir((g_env_dir + "/tables").c_str(), 0755), 0);
        setenv("TOVRA_FIRMWARE_TABLES", (g_env_dir + "/tables").c_str(), 1);
        ASSERT_EQ(mkdir((g_env_dir + "/run").c_str(), 0755), 0);
        setenv("TOVRA_RUNTIME_DIR", (g_env_dir + "/run").c_str(), 1);
        ASSERT_TRUE(SystemInfo_PublishFirmwareImage(nullptr, nullptr)) << QelGetLastError()->message;
        ASSERT_NE(VpnCmdProxyAuthKey_Get(), nullptr);

        g_marker = g_env_dir + "/openvpn-was-run";
        const std::string stub = g_env_dir + "/openvpn";
        WriteBytes(stub, "#!/bin/sh\necho \"$@\" >> '" + g_marker + "'\nexit 1\n");
        chmod(stub.c_str(), 0755);
        setenv("TOVRA_OPENVPN", stub.c_str(), 1);
        WriteBytes(g_env_dir + "/gai.conf", "");
        setenv("TOVRA_GAI_CONF", (g_env_dir + "/gai.conf").c_str(), 1);
        unsetenv("NOTIFY_SOCKET");
        unsetenv("LOGS_DIRECTORY");
    }
    void TearDown() override { RemoveTree(g_env_dir); }
};

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new ServiceEnvironment);

bool IsRoot()
{
    return geteuid() == 0;
}

// This process as the requester.
VpnProxyServicePeer SelfPeer()
{
    VpnProxyServicePeer peer;
    peer.cred = {getpid(), geteuid(), getegid()};
    peer.startTime = 0;
    (void)ChildProcess_ReadStartTime(getpid(), &peer.startTime);
    int n = getgroups(0, nullptr);
    peer.groups.resize(n > 0 ? static_cast<size_t>(n) : 0);
    if (n > 0) peer.groups.resize(static_cast<size_t>(getgroups(n, peer.groups.data())));
    return peer;
}

// An IPv4 address of one of this machine's interfaces other than loopback; empty when none.
std::string OwnAddress()
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return "";
    std::string found;
    for (ifaddrs* ifa = list; ifa && found.empty(); ifa = ifa->ifa_next) {
        if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ifa->ifa_addr)->sin_addr, text, sizeof text);
        if (std::string(text).rfind("127.", 0) != 0) found = text;
    }
    freeifaddrs(list);
    return found;
}

// A throw-away user: a uid (and gid of the same number) that no account and no
// process has. Each run starts its search elsewhere, so parallel runs differ.
uid_t UnusedUid(uid_t other = 0)
{
    for (uid_t uid = 61000 + static_cast<uid_t>(getpid() % 3000); uid < 65000; ++uid) {
        if (uid == other || getpwuid(uid) || getgrgid(uid) || _VpnProxyService_UserHasProcess(uid)) continue;
        return uid;
    }
    return 0;
}

// Runs body in a child process as uid (gid the same, no supplementary groups) and
// returns the child's pid at once; ready is written by the body when it wants the
// parent to go on. The caller kills and reaps the child.
pid_t ForkAs(uid_t uid, const std::function<int(int ready)>& body, bool wait_ready = true)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(ends[0]);
        if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(120);
        _exit(body(ends[1]));
    }
    close(ends[1]);
    char byte;
    if (wait_ready && pid > 0) (void)!read(ends[0], &byte, 1);
    close(ends[0]);
    return pid;
}

// A process of uid that stays until it is killed: the user is "on the machine".
pid_t HoldAs(uid_t uid)
{
    return ForkAs(uid, [](int ready) {
        (void)!write(ready, "r", 1);
        for (;;) pause();
        return 0;
    });
}

void EndChild(pid_t pid)
{
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

template <size_t N>
void Set(char (&field)[N], const std::string& text)
{
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), std::min(text.size(), N));
}

// PKCS#12 stand-ins in one folder: the requester's own file and the bad kinds.
struct Pkcs12Files {
    std::string dir, good, symlink, fifo, folder, foreign, large;

    explicit Pkcs12Files(const std::string& base)
    {
        dir = base + "/p12";
        mkdir(dir.c_str(), 0755);
        good = dir + "/tmp";
        WriteBytes(good, "pkcs12 bytes");
        symlink = dir + "/link";
        ::symlink(good.c_str(), symlink.c_str());
        fifo = dir + "/fifo";
        mkfifo(fifo.c_str(), 0600);
        folder = dir + "/folder";
        mkdir(folder.c_str(), 0700);
        foreign = dir + "/foreign";
        WriteBytes(foreign, "someone else's");
        if (IsRoot()) (void)!chown(foreign.c_str(), 65534, 65534);
        large = dir + "/large";
        WriteBytes(large, std::string(VPN_PROXY_SERVICE_PKCS12_MAX + 1, 'L'));
    }
};

// A request that passes every check.
VpnCmdProxyRequest GoodRequest(const Pkcs12Files& files)
{
    VpnCmdProxyRequest request;
    std::memset(&request, 0, sizeof request);
    request.method = VPN_CMD_PROXY_EXEC;
    std::memcpy(request.key, VpnCmdProxyAuthKey_Get(), sizeof request.key);
    VpnCmdProxyExecRequest& e = request.exec;
    e.securityArchVer = 1;
    e.connProto = 3;
    e.isVirtualNetwork = 1;
    Set(e.user, "ticket-0123");
    Set(e.password, std::string(64, 'f'));
    Set(e.pkcs12Path, files.good);
    Set(e.remoteAddress, "198.18.0.1");
    e.remotePort = 1194;
    e.localPort = -1;
    e.transport = 2;
    Set(e.routeGateway, "198.18.100.1");
    Set(e.tunnelNetmask, "255.255.255.0");
    Set(e.options, " --cipher AES-256-CBC --auth SHA256");
    return request;
}

struct BadCase {
    std::string name;
    std::function<void(VpnCmdProxyRequest&, const Pkcs12Files&)> mutate;
    std::string expected;  // inside the error message
    bool needsRoot = false;
    bool execOnly = true;  // false: refused before the exec part is looked at
};

struct TextFieldRef {
    const char* name;
    size_t offset;
    size_t size;
};

const TextFieldRef kTextFields[] = {
    {"user", offsetof(VpnCmdProxyRequest, exec.user), 128},
    {"password", offsetof(VpnCmdProxyRequest, exec.password), 128},
    {"pkcs12Path", offsetof(VpnCmdProxyRequest, exec.pkcs12Path), 260},
    {"remoteAddress", offsetof(VpnCmdProxyRequest, exec.remoteAddress), 65},
    {"routeGateway", offsetof(VpnCmdProxyRequest, exec.routeGateway), 65},
    {"tunnelNetmask", offsetof(VpnCmdProxyRequest, exec.tunnelNetmask), 65},
    {"dns1", offsetof(VpnCmdProxyRequest, exec.dns1), 65},
    {"dns2", offsetof(VpnCmdProxyRequest, exec.dns2), 65},
    {"tunnelLocalAddress", offsetof(VpnCmdProxyRequest, exec.tunnelLocalAddress), 65},
    {"route1Network", offsetof(VpnCmdProxyRequest, exec.route1Network), 65},
    {"route1Mask", offsetof(VpnCmdProxyRequest, exec.route1Mask), 65},
    {"route2Network", offsetof(VpnCmdProxyRequest, exec.route2Network), 65},
    {"route2Mask", offsetof(VpnCmdProxyRequest, exec.route2Mask), 65},
    {"options", offsetof(VpnCmdProxyRequest, exec.options), 1024},
};

char* FieldOf(VpnCmdProxyRequest& r, const TextFieldRef& f)
{
    return reinterpret_cast<char*>(&r) + f.offset;
}

std::vector<BadCase> BadCases()
{
    std::vector<BadCase> cases;
    auto add = [&](std::string name, std::function<void(VpnCmdProxyRequest&)> mutate, std::string expected) {
        cases.push_back({std::move(name), [mutate](VpnCmdProxyRequest& r, const Pkcs12Files&) { mutate(r); },
                         std::move(expected)});
    };

    // The key and the method.
    for (int byte : {0, 1, 17, 31}) {
        cases.push_back({"key byte " + std::to_string(byte),
                         [byte](VpnCmdProxyRequest& r, const Pkcs12Files&) { r.key[byte] ^= 0x01; },
                         "0xff: Authentication failed @_VpnProxyService_Exec", false, false});
    }
    cases.push_back({"method 2", [](VpnCmdProxyRequest& r, const Pkcs12Files&) { r.method = 2; },
                     "0xff: Unkown VpnCmdProxyRequestMethod :2 @_VpnProxyService_Exec", false, false});
    cases.push_back({"method -1", [](VpnCmdProxyRequest& r, const Pkcs12Files&) { r.method = -1; },
                     "Unkown VpnCmdProxyRequestMethod :-1", false, false});

    // Every text field without its terminator.
    for (const TextFieldRef& f : kTextFields) {
        add(std::string(f.name) + " without terminator",
            [f](VpnCmdProxyRequest& r) { std::memset(FieldOf(r, f), 'A', f.size); },
            "0xff: Invalid Exec Request @_VpnProxyService_IsValidExecRequest");
    }

    // Control characters, CR and LF in the credentials above all.
    add("user with LF", [](VpnCmdProxyRequest& r) { Set(r.exec.user, "ticket\nsecond-line"); },
        "user holds a control character");
    add("user with CR", [](VpnCmdProxyRequest& r) { Set(r.exec.user, "ticket\r"); }, "user holds a control character");
    add("password with LF", [](VpnCmdProxyRequest& r) { Set(r.exec.password, "pass\nword"); },
        "password holds a control character");
    add("password with CR", [](VpnCmdProxyRequest& r) { Set(r.exec.password, "\rpassword"); },
        "password holds a control character");
    add("user with escape", [](VpnCmdProxyRequest& r) { Set(r.exec.user, "tick\x1b[2Jet"); },
        "user holds a control character");
    add("password with DEL", [](VpnCmdProxyRequest& r) { Set(r.exec.password, "pass\x7fword"); },
        "password holds a control character");
    add("options with tab", [](VpnCmdProxyRequest& r) { Set(r.exec.options, "--cipher\tAES-256-CBC"); },
        "options holds a control character");
    add("options with LF", [](VpnCmdProxyRequest& r) { Set(r.exec.options, "--cipher AES-256-CBC\n--up /x"); },
        "options holds a control character");
    add("pkcs12Path with LF", [](VpnCmdProxyRequest& r) { Set(r.exec.pkcs12Path, "/tmp/a\nb"); },
        "pkcs12Path holds a control character");
    add("dns1 with CR", [](VpnCmdProxyRequest& r) { Set(r.exec.dns1, "198.18.0.53\r"); },
        "dns1 holds a control character");

    // Addresses, masks and gateways.
    const std::pair<const char*, const char*> bad_addresses[] = {
        {"", "remoteAddress"},
        {"vpn.example.com", "remoteAddress"},
        {"198.18.0", "remoteAddress"},
        {"198.18.0.256", "remoteAddress"},
        {"::1", "remoteAddress"},
        {"198.18.0.1 --up /x", "remoteAddress"},
        {"gw", "routeGateway"},
        {"255.255.255", "tunnelNetmask"},
        {"198.18.0.53.1", "dns1"},
        {"-", "dns2"},
        {"198.18.0.20/24", "tunnelLocalAddress"},
        {"198.18.0.0/16", "route1Network"},
        {"ffff0000", "route1Mask"},
        {"a.b.c.d", "route2Network"},
        {"-1", "route2Mask"},
    };
    for (const auto& [value, field_name] : bad_addresses) {
        std::string field = field_name;
        std::string text = value;
        add(field + " '" + text + "'",
            [field, text](VpnCmdProxyRequest& r) {
                for (const TextFieldRef& f : kTextFields) {
                    if (field == f.name) {
                        std::memset(FieldOf(r, f), 0, f.size);
                        std::memcpy(FieldOf(r, f), text.data(), text.size());
                    }
                }
            },
            field + " is not an IPv4 address");
    }

    // Ports.
    for (int port : {0, -1, 65536, INT_MIN, INT_MAX}) {
        add("remotePort " + std::to_string(port), [port](VpnCmdProxyRequest& r) { r.exec.remotePort = port; },
            "remotePort out of range :" + std::to_string(port));
    }
    for (int port : {0, -2, 1, 53, 1023, 65536, INT_MIN}) {
        add("localPort " + std::to_string(port), [port](VpnCmdProxyRequest& r) { r.exec.localPort = port; },
            "localPort out of range :" + std::to_string(port));
    }

    // No host route to a special address or to this machine itself.
    std::vector<std::pair<std::string, std::string>> not_remote = {
        {"0.0.0.0", "an unspecified address"},   {"0.1.2.3", "an unspecified address"},
        {"127.0.0.1", "a loopback address"},     {"127.9.9.9", "a loopback address"},
        {"224.0.0.1", "a multicast address"},    {"239.255.255.250", "a multicast address"},
        {"255.255.255.255", "a broadcast address"},
    };
    if (const std::string own = OwnAddress(); !own.empty()) not_remote.push_back({own, "an address of this machine"});
    for (const auto& [address, kind] : not_remote) {
        std::string text = address;
        add("remoteAddress " + text, [text](VpnCmdProxyRequest& r) { Set(r.exec.remoteAddress, text); },
            "remoteAddress is " + kind + " :" + text);
    }
    add("tunnelNetmask empty with a local address",
        [](VpnCmdProxyRequest& r) {
            Set(r.exec.tunnelLocalAddress, "198.18.100.20");
            Set(r.exec.tunnelNetmask, "");
        },
        "tunnelNetmask is empty while tunnelLocalAddress is set");

    // Outside text quoted in a refusal is escaped: C1 bytes, stray UTF-8 bytes, the escape character itself.
    add("remoteAddress with C1 bytes", [](VpnCmdProxyRequest& r) { Set(r.exec.remoteAddress, "198.18.0.1\x85\x9b" "2J"); },
        "remoteAddress is not an IPv4 address :198.18.0.1\\x85\\x9b2J @");
    add("option with C1 bytes", [](VpnCmdProxyRequest& r) { Set(r.exec.options, "--\xc2\x9b\\x41"); },
        "options: option not allowed :--\\xc2\\x9b\\x5cx41 @");
    add("parameter with UTF-8 and C1 bytes", [](VpnCmdProxyRequest& r) { Set(r.exec.options, "--cipher \xc3\xa9\x80"); },
        "options: invalid parameter of --cipher :\xc3\xa9\\x80 @");

    // Options: anything that runs a program, loads a plugin, touches a file,
    // opens a management port, or overrides what the service sets.
    const char* refused_options[] = {
        "--up /tmp/x.sh",
        "--down /tmp/x.sh",
        "--script-security 2",
        "--plugin /tmp/x.so",
        "--config /etc/shadow",
        "--log /etc/passwd",
        "--log-append /etc/passwd",
        "--management 127.0.0.1 7505",
        "--cd /",
        "--writepid /etc/passwd",
        "--route-up /tmp/x.sh",
        "--ipchange /tmp/x.sh",
        "--tls-verify /tmp/x.sh",
        "--learn-address /tmp/x.sh",
        "--iproute /tmp/x.sh",
        "--status /tmp/status",
        "--setenv FOO bar",
        "--daemon",
        "--chroot /tmp",
        "--user nobody",
        "--dev tun0",
        "--remote 198.18.0.9",
        "--pkcs12 /etc/ssl/private/x.p12",
        "--auth-user-pass /etc/shadow",
        "--askpass /etc/shadow",
        "--secret /etc/shadow",
        "--tls-crypt /etc/shadow",
        "--verb 11",
        "--allow-compression yes",
        "--cipher AES-256-CBC --up /tmp/x.sh",
        "--ping-timer-rem --down /tmp/x.sh",
    };
    for (const char* text : refused_options) {
        std::string options = text;
        std::string first_refused = options.substr(options.rfind("--"));
        first_refused = first_refused.substr(0, first_refused.find(' '));
        add("options '" + options + "'", [options](VpnCmdProxyRequest& r) { Set(r.exec.options, " " + options); },
            "options: option not allowed :" + first_refused);
    }
    const std::pair<const char*, const char*> malformed_options[] = {
        {"cipher AES-256-CBC", "options: not an option :cipher"},
        {"--", "options: not an option :--"},
        {"--cipher", "options: wrong number of parameters of --cipher :0"},
        {"--cipher AES-256-CBC BF-CBC", "options: wrong number of parameters of --cipher :2"},
        {"--keepalive 10", "options: wrong number of parameters of --keepalive :1"},
        {"--ping-timer-rem now", "options: wrong number of parameters of --ping-timer-rem :1"},
        {"--cipher ../../etc/x", "options: invalid parameter of --cipher :../../etc/x"},
        {"--cipher 'AES-256-CBC'", "options: invalid parameter of --cipher :'AES-256-CBC'"},
        {"--verify-x509-name \"CN=a", "options: invalid parameter of --verify-x509-name :\"CN=a"},
        {"--cipher -AES", "options: invalid parameter of --cipher :-AES"},
        {"--cipher $(id)", "options: invalid parameter of --cipher :$(id)"},
        {"--tls-cipher ALL;id", "options: invalid parameter of --tls-cipher :ALL;id"},
        {"--cipher AES\xc3\xa9", "options: invalid parameter of --cipher"},
    };
    for (const auto& [text, expected] : malformed_options) {
        std::string options = text;
        add("options '" + options + "'", [options](VpnCmdProxyRequest& r) { Set(r.exec.options, options); }, expected);
    }

    // The PKCS#12 file: the requester's own regular file, named without links.
    cases.push_back({"pkcs12Path symlink",
                     [](VpnCmdProxyRequest& r, const Pkcs12Files& f) { Set(r.exec.pkcs12Path, f.symlink); },
                     "pkcs12Path is a symbolic link"});
    cases.push_back({"pkcs12Path FIFO",
                     [](VpnCmdProxyRequest& r, const Pkcs12Files& f) { Set(r.exec.pkcs12Path, f.fifo); },
                     "pkcs12Path is a FIFO"});
    cases.push_back({"pkcs12Path folder",
                     [](VpnCmdProxyRequest& r, const Pkcs12Files& f) { Set(r.exec.pkcs12Path, f.folder); },
                     "pkcs12Path is not a regular file"});
    add("pkcs12Path device", [](VpnCmdProxyRequest& r) { Set(r.exec.pkcs12Path, "/dev/null"); },
        "pkcs12Path is not a regular file");
    cases.push_back({"pkcs12Path owned by another user",
                     [](VpnCmdProxyRequest& r, const Pkcs12Files& f) { Set(r.exec.pkcs12Path, f.foreign); },
                     "pkcs12Path is not owned by the requesting user", true});
    cases.push_back({"pkcs12Path too large",
                     [](VpnCmdProxyRequest& r, const Pkcs12Files& f) { Set(r.exec.pkcs12Path, f.large); },
                     "pkcs12Path is too large"});
    add("pkcs12Path relative", [](VpnCmdProxyRequest& r) { Set(r.exec.pkcs12Path, "tmp/p12"); },
        "pkcs12Path is not an absolute path");
    add("pkcs12Path empty", [](VpnCmdProxyRequest& r) { Set(r.exec.pkcs12Path, ""); },
        "pkcs12Path is not an absolute path");
    cases.push_back({"pkcs12Path missing",
                     [](VpnCmdProxyRequest& r, const Pkcs12Files& f) { Set(r.exec.pkcs12Path, f.dir + "/none"); },
                     "pkcs12Path cannot be opened :No such file or directory"});
    return cases;
}

// ---------------------------------------------------------------- the validation function

class ValidationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = MakeTempDir("tovra-svc-val-");
        ASSERT_FALSE(dir_.empty());
        files_ = std::make_unique<Pkcs12Files>(dir_);
    }
    void TearDown() override { RemoveTree(dir_); }

    bool Validate(const VpnCmdProxyRequest& request)
    {
        int fd = -1;
        const VpnProxyServicePeer self = SelfPeer();
        bool ok = _VpnProxyService_IsValidExecRequest(&request.exec, &self, &fd);
        EXPECT_EQ(ok, fd >= 0);
        if (fd >= 0) close(fd);
        return ok;
    }

    std::string dir_;
    std::unique_ptr<Pkcs12Files> files_;
};

TEST_F(ValidationTest, BadRequestsAreRefused)
{
    for (const BadCase& c : BadCases()) {
        if (!c.execOnly) continue;
        if (c.needsRoot && !IsRoot()) continue;
        SCOPED_TRACE(c.name);
        VpnCmdProxyRequest request = GoodRequest(*files_);
        c.mutate(request, *files_);
        EXPECT_FALSE(Validate(request));
        EXPECT_EQ(QelGetLastError()->code, 255);
        std::string text = std::string("0xff: ") + QelGetLastError()->message + " @" + QelGetLastError()->location;
        EXPECT_NE(text.find(c.expected), std::string::npos) << text;
    }
}

TEST_F(ValidationTest, GoodRequestsPass)
{
    const std::vector<std::pair<std::string, std::function<void(VpnCmdProxyRequest&)>>> good = {
        {"as built", [](VpnCmdProxyRequest&) {}},
        {"no options", [](VpnCmdProxyRequest& r) { Set(r.exec.options, ""); }},
        {"blank options", [](VpnCmdProxyRequest& r) { Set(r.exec.options, "   "); }},
        {"every tuning option",
         [](VpnCmdProxyRequest& r) {
             Set(r.exec.options,
                 " --cipher AES-256-GCM --data-ciphers AES-256-GCM:AES-128-GCM:CHACHA20-POLY1305"
                 " --data-ciphers-fallback AES-128-CBC --auth SHA1 --tun-mtu 1400 --tun-mtu-extra 32"
                 " --link-mtu 1500 --mtu-disc yes --mssfix --fragment 1300 mtu --ping 10 --ping-restart 60"
                 " --ping-exit 120 --ping-timer-rem --keepalive 10 60 --reneg-sec 3600 300 --reneg-bytes 0"
                 " --reneg-pkts 0 --hand-window 60 --tran-window 86620 --tls-version-min 1.2 or-highest"
                 " --tls-version-max 1.3 --tls-cipher TLS-ECDHE-RSA-WITH-AES-256-GCM-SHA384:!aNULL"
                 " --tls-ciphersuites TLS_AES_256_GCM_SHA384 --remote-cert-tls server"
                 " --verify-x509-name CN=box.example name --comp-lzo no --compress lz4-v2"
                 " --sndbuf 393216 --rcvbuf 393216");
         }},
        {"the first architecture's options",
         [](VpnCmdProxyRequest& r) { Set(r.exec.options, "--cipher AES-128-CBC --reneg-sec 86620 --tran-window 86620"); }},
        {"optional addresses empty",
         [](VpnCmdProxyRequest& r) {
             for (const TextFieldRef& f : kTextFields) {
                 std::string name = f.name;
                 if (name == "routeGateway" || name == "tunnelNetmask" || name == "dns1" || name == "dns2" ||
                     name == "tunnelLocalAddress" || name.rfind("route", 0) == 0)
                     std::memset(FieldOf(r, f), 0, f.size);
             }
         }},
        {"every address set",
         [](VpnCmdProxyRequest& r) {
             Set(r.exec.dns1, "198.18.0.53");
             Set(r.exec.dns2, "198.18.0.54");
             Set(r.exec.tunnelLocalAddress, "198.18.100.20");
             Set(r.exec.route1Network, "192.168.10.0");
             Set(r.exec.route1Mask, "255.255.255.0");
             Set(r.exec.route2Network, "172.16.0.0");
             Set(r.exec.route2Mask, "255.240.0.0");
         }},
        {"port limits",
         [](VpnCmdProxyRequest& r) {
             r.exec.remotePort = 65535;
             r.exec.localPort = 1024;
         }},
        {"port limits 2",
         [](VpnCmdProxyRequest& r) {
             r.exec.remotePort = 1;
             r.exec.localPort = 65535;
         }},
        {"non-ASCII user", [](VpnCmdProxyRequest& r) { Set(r.exec.user, "\xe3\x83\xa6\xe3\x83\xbc\xe3\x82\xb6"); }},
        {"texts filling their fields",
         [](VpnCmdProxyRequest& r) {
             Set(r.exec.user, std::string(127, 'u'));
             Set(r.exec.password, std::string(127, 'p'));
         }},
    };
    for (const auto& [name, mutate] : good) {
        SCOPED_TRACE(name);
        VpnCmdProxyRequest request = GoodRequest(*files_);
        mutate(request);
        EXPECT_TRUE(Validate(request)) << QelGetLastError()->message;
    }
}

// The server's address is checked against every interface: its own address and its subnet's
// broadcast address are this machine, not a remote host. The test thread moves into a network
// namespace of its own with one interface, 198.18.7.1/24, and back after.
TEST_F(ValidationTest, InterfaceAddressesAreNoRemoteHost)
{
    if (!IsRoot()) GTEST_SKIP() << "needs root for a network namespace";
    UniqueFd home(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    ASSERT_GE(home.get(), 0);
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    struct Back {
        int fd;
        ~Back() { EXPECT_EQ(setns(fd, CLONE_NEWNET), 0) << std::strerror(errno); }
    } back{home.get()};
    ASSERT_EQ(RunShell("ip link add v0 type veth peer name v1 && ip addr add 198.18.7.1/24 brd + dev v0 && "
                       "ip link set v0 up && ip link set v1 up"),
              0);

    const struct {
        const char* address;
        const char* refusal;  // null: a remote host
    } cases[] = {
        {"198.18.7.255", "Invalid Exec Request :remoteAddress is a broadcast address :198.18.7.255"},
        {"198.18.7.1", "Invalid Exec Request :remoteAddress is an address of this machine :198.18.7.1"},
        {"198.18.7.9", nullptr},
        {"198.18.8.255", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        VpnCmdProxyRequest request = GoodRequest(*files_);
        Set(request.exec.remoteAddress, c.address);
        const bool ok = Validate(request);
        EXPECT_EQ(ok, c.refusal == nullptr) << QelGetLastError()->message;
        if (c.refusal) {
            EXPECT_STREQ(QelGetLastError()->message, c.refusal);
        }
    }
}

TEST_F(ValidationTest, CheckedFileIsTheOneOpened)
{
    VpnCmdProxyRequest request = GoodRequest(*files_);
    int fd = -1;
    const VpnProxyServicePeer self = SelfPeer();
    ASSERT_TRUE(_VpnProxyService_IsValidExecRequest(&request.exec, &self, &fd));
    UniqueFd held(fd);
    // Swapping the path for a link afterwards changes nothing for what was opened.
    ASSERT_EQ(rename(files_->good.c_str(), (dir_ + "/moved").c_str()), 0);
    ASSERT_EQ(symlink("/etc/hostname", files_->good.c_str()), 0);
    const std::string copy = dir_ + "/copy";
    ASSERT_TRUE(_VpnProxyService_CopyPkcs12(fd, copy.c_str())) << QelGetLastError()->message;
    EXPECT_EQ(ReadBytes(copy), "pkcs12 bytes");
}

TEST_F(ValidationTest, CopyIsPrivateAndNeverFollowsALink)
{
    const std::string victim = dir_ + "/victim";
    WriteBytes(victim, "keep me");
    const std::string copy = dir_ + "/copy";
    ASSERT_EQ(symlink(victim.c_str(), copy.c_str()), 0);
    UniqueFd source(open(files_->good.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(_VpnProxyService_CopyPkcs12(source.get(), copy.c_str())) << QelGetLastError()->message;
    EXPECT_EQ(ReadBytes(victim), "keep me");
    struct stat st;
    ASSERT_EQ(lstat(copy.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(ReadBytes(copy), "pkcs12 bytes");

    // A second copy replaces the first.
    WriteBytes(files_->good, "new bytes");
    UniqueFd again(open(files_->good.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(_VpnProxyService_CopyPkcs12(again.get(), copy.c_str()));
    EXPECT_EQ(ReadBytes(copy), "new bytes");
}

// The PKCS#12 path is resolved with the requester's rights: what the user could
// not open itself is refused, and the answer tells nothing about folders the
// user cannot search.
class RequesterRightsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!IsRoot()) GTEST_SKIP() << "needs a second user";
        user_ = UnusedUid();
        group_ = UnusedUid(user_);
        ASSERT_NE(user_, 0u);
        ASSERT_NE(group_, 0u);
        dir_ = MakeTempDir("tovra-svc-rights-");
        ASSERT_FALSE(dir_.empty());
        chmod(dir_.c_str(), 0755);
        peer_.cred = {getpid(), user_, user_};
    }
    void TearDown() override { RemoveTree(dir_); }

    // A file of the user with the given content in folder (made with mode, owner root).
    std::string UserFile(const std::string& folder, mode_t mode, gid_t group = 0)
    {
        const std::string path = dir_ + "/" + folder;
        mkdir(path.c_str(), mode);
        chmod(path.c_str(), mode);
        EXPECT_EQ(chown(path.c_str(), 0, group), 0);
        const std::string file = path + "/p12";
        WriteBytes(file, "user's pkcs12");
        EXPECT_EQ(chown(file.c_str(), user_, user_), 0);
        chmod(file.c_str(), 0600);
        return file;
    }

    // The refusal text, empty when accepted (then the bytes read are checked).
    std::string Check(const std::string& path)
    {
        VpnCmdProxyRequest request;
        std::memset(&request, 0, sizeof request);
        Set(request.exec.pkcs12Path, path);
        int fd = -1;
        if (!_VpnProxyService_ReadPkcs12(request.exec.pkcs12Path, &peer_, &fd)) return QelGetLastError()->message;
        UniqueFd held(fd);
        char bytes[64] = {};
        EXPECT_EQ(read(fd, bytes, sizeof bytes - 1), 13);
        EXPECT_STREQ(bytes, "user's pkcs12");
        return "";
    }

    uid_t user_ = 0;
    gid_t group_ = 0;
    std::string dir_;
    VpnProxyServicePeer peer_;
};

TEST_F(RequesterRightsTest, PathIsResolvedAsTheUser)
{
    EXPECT_EQ(Check(UserFile("open", 0755)), "");
    // The user's own file inside a folder of root that the user cannot search.
    const std::string hidden = UserFile("locked", 0700);
    EXPECT_EQ(Check(hidden), "Invalid Exec Request :pkcs12Path cannot be opened :Permission denied");
    // An existing and a missing file there get the same answer.
    EXPECT_EQ(Check(dir_ + "/locked/none"), Check(hidden));
    // A folder open to a group: only with that group among the requester's.
    const std::string grouped = UserFile("grouped", 0750, group_);
    EXPECT_EQ(Check(grouped), "Invalid Exec Request :pkcs12Path cannot be opened :Permission denied");
    peer_.groups = {group_};
    EXPECT_EQ(Check(grouped), "");
    peer_.groups.clear();
    // A file the user has made unreadable for itself (root could still read it).
    const std::string unreadable = UserFile("open2", 0755);
    chmod(unreadable.c_str(), 0000);
    EXPECT_EQ(Check(unreadable), "Invalid Exec Request :pkcs12Path cannot be opened :Permission denied");
}

// A lease on the file makes the open answer at once; it never waits for the lease break.
TEST_F(RequesterRightsTest, LeasedFileIsRefusedAtOnce)
{
    const std::string file = UserFile("leased", 0755);
    // The lease break is announced to its holder with SIGIO, fatal by default.
    struct IgnoreSigio {
        void (*old)(int) = signal(SIGIO, SIG_IGN);
        ~IgnoreSigio() { signal(SIGIO, old); }
    } ignore;
    UniqueFd lease(open(file.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_GE(lease.get(), 0);
    if (fcntl(lease.get(), F_SETLEASE, F_WRLCK) != 0) GTEST_SKIP() << "no leases here: " << std::strerror(errno);
    EXPECT_EQ(Check(file), "Invalid Exec Request :pkcs12Path is leased by another program; try again later");
    ASSERT_EQ(fcntl(lease.get(), F_SETLEASE, F_UNLCK), 0);
    EXPECT_EQ(Check(file), "");
}

// A file system that the user serves itself answers its first request and then
// nothing: the lookup of the PKCS#12 path never ends, even for a killed reader.
// The service gives the reader up at its deadline and goes on.
TEST_F(RequesterRightsTest, FileSystemThatNeverAnswersHoldsNothingUp)
{
    const std::string mnt = dir_ + "/fuse";
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    UniqueFd dev(open("/dev/fuse", O_RDWR | O_CLOEXEC));
    if (dev.get() < 0) GTEST_SKIP() << "no /dev/fuse: " << std::strerror(errno);
    const std::string options = "fd=" + std::to_string(dev.get()) + ",rootmode=40000,user_id=" +
                                std::to_string(user_) + ",group_id=" + std::to_string(user_);
    if (mount("tovra-test", mnt.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
        GTEST_SKIP() << "cannot mount FUSE: " << std::strerror(errno);
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{mnt};

    // The server: answers INIT, then reads every request and answers none until
    // the test is over; then every request fails, so the reader stuck in its
    // lookup ends and the file system can go.
    struct Server {
        int fd = -1;
        std::mutex lock;
        std::vector<uint64_t> unanswered;
        bool failAll = false;
        void Reply(uint64_t unique, int error, const void* body = nullptr, size_t size = 0)
        {
            std::vector<char> out(sizeof(fuse_out_header) + size);
            fuse_out_header h{static_cast<uint32_t>(out.size()), error, unique};
            std::memcpy(out.data(), &h, sizeof h);
            if (size) std::memcpy(out.data() + sizeof h, body, size);
            (void)!write(fd, out.data(), out.size());
        }
        void FailAll()
        {
            std::lock_guard<std::mutex> hold(lock);
            failAll = true;
            for (uint64_t unique : unanswered) Reply(unique, -EIO);
            unanswered.clear();
        }
    } server;
    server.fd = dev.get();
    std::thread serving([&server] {
        std::vector<char> buf(1 << 20);
        for (;;) {
            ssize_t n = read(server.fd, buf.data(), buf.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) return;  // unmounted
            fuse_in_header in;
            std::memcpy(&in, buf.data(), sizeof in);
            if (in.opcode == FUSE_FORGET || in.opcode == FUSE_BATCH_FORGET || in.opcode == FUSE_INTERRUPT) continue;
            std::lock_guard<std::mutex> hold(server.lock);
            if (in.opcode == FUSE_INIT) {
                fuse_init_out init{};
                init.major = FUSE_KERNEL_VERSION;
                init.minor = FUSE_KERNEL_MINOR_VERSION;
                init.max_write = 65536;
                server.Reply(in.unique, 0, &init, sizeof init);
            } else if (server.failAll) {
                server.Reply(in.unique, -EIO);
            } else {
                server.unanswered.push_back(in.unique);
            }
        }
    });
    struct Ending {
        Server& server;
        std::thread& serving;
        std::string path;
        ~Ending()
        {
            server.FailAll();
            umount2(path.c_str(), MNT_DETACH);
            serving.join();
        }
    } ending{server, serving, mnt};

    EXPECT_EQ(Check(mnt + "/p12"), "Invalid Exec Request :pkcs12Path cannot be read :Connection timed out");
    // The next request of the user is served as usual.
    EXPECT_EQ(Check(UserFile("open", 0755)), "");
}

// ---------------------------------------------------------------- request handling in this process

VpnCmdProxyRequest KillRequestHere()
{
    VpnCmdProxyRequest request;
    std::memset(&request, 0, sizeof request);
    request.method = VPN_CMD_PROXY_KILL;
    std::memcpy(request.key, VpnCmdProxyAuthKey_Get(), 32);
    return request;
}

class ExecTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = MakeTempDir("tovra-svc-exec-");
        ASSERT_FALSE(dir_.empty());
        files_ = std::make_unique<Pkcs12Files>(dir_);
        service_.stopEvent = -1;
        std::snprintf(service_.name, sizeof service_.name, "%s", SERVICE_NAME);
        peer_ = SelfPeer();
        unlink(g_marker.c_str());
    }
    void TearDown() override
    {
        EXPECT_EQ(service_.ovpnCmd, nullptr);
        EXPECT_FALSE(Exists(g_marker)) << "OpenVPN was started";
        RemoveTree(dir_);
    }

    bool Exec(const VpnCmdProxyRequest& request, VpnCmdProxyResponse* reply)
    {
        std::memset(reply, 0, sizeof *reply);
        return _VpnProxyService_Exec(&service_, &request, reply, &peer_);
    }

    std::string dir_;
    std::unique_ptr<Pkcs12Files> files_;
    Service service_{};
    VpnProxyServicePeer peer_{};
};

TEST_F(ExecTest, KeyDifferingInAnyByteIsRefused)
{
    for (size_t byte = 0; byte < 32; ++byte) {
        SCOPED_TRACE(byte);
        VpnCmdProxyRequest request = GoodRequest(*files_);
        request.method = VPN_CMD_PROXY_KILL;
        request.key[byte] ^= 0x80;
        VpnCmdProxyResponse reply;
        EXPECT_FALSE(Exec(request, &reply));
        EXPECT_EQ(reply.success, 0);
        EXPECT_EQ(std::string(reply.errorText).rfind("0xff: Authentication failed @_VpnProxyService_Exec at ", 0), 0u)
            << reply.errorText;
    }
}

TEST_F(ExecTest, UnknownMethod)
{
    VpnCmdProxyRequest request = GoodRequest(*files_);
    request.method = 2;
    VpnCmdProxyResponse reply;
    EXPECT_FALSE(Exec(request, &reply));
    EXPECT_EQ(reply.success, 0);
    EXPECT_EQ(std::string(reply.errorText).rfind("0xff: Unkown VpnCmdProxyRequestMethod :2 @_VpnProxyService_Exec", 0),
              0u)
        << reply.errorText;
}

TEST_F(ExecTest, KillWithNothingRunningSucceedsAtOnce)
{
    VpnCmdProxyRequest request;
    std::memset(&request, 0, sizeof request);
    request.method = VPN_CMD_PROXY_KILL;
    std::memcpy(request.key, VpnCmdProxyAuthKey_Get(), 32);
    VpnCmdProxyResponse reply;
    auto start = Clock::now();
    EXPECT_TRUE(Exec(request, &reply)) << QelGetLastError()->message;
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(reply.success, 1);
    EXPECT_EQ(reply.pid, 0u);
}

TEST_F(ExecTest, OptionsWithoutTerminatorStartNothing)
{
    VpnCmdProxyRequest request = GoodRequest(*files_);
    std::memset(request.exec.options, ' ', sizeof request.exec.options);
    VpnCmdProxyResponse reply;
    EXPECT_FALSE(Exec(request, &reply));
    EXPECT_EQ(reply.success, 0);
    EXPECT_EQ(std::string(reply.errorText).rfind("0xff: Invalid Exec Request @_VpnProxyService_IsValidExecRequest", 0),
              0u)
        << reply.errorText;
    EXPECT_EQ(std::string(reply.errorText + std::strlen(reply.errorText)), "");
    EXPECT_FALSE(Exists(g_env_dir + "/run/" + VPN_PROXY_SERVICE_PKCS12_NAME));
}

// Field 22 of /proc/<pid>/stat, read here independently of the service.
unsigned long long StartTimeOf(pid_t pid)
{
    std::string stat = ReadBytes("/proc/" + std::to_string(pid) + "/stat");
    std::string rest = stat.substr(stat.rfind(')') + 2);
    std::vector<std::string> fields;
    for (size_t at = 0; at < rest.size();) {
        size_t end = rest.find(' ', at);
        fields.push_back(rest.substr(at, end - at));
        at = end == std::string::npos ? rest.size() : end + 1;
    }
    return fields.size() > 19 ? std::stoull(fields[19]) : 0;
}

// A service started anew knows the running OpenVPN (a stand-in here) only from
// the pid file: the owner recorded there keeps the rule; a file of the older
// layout, without an owner, or an owner who has left, lets anyone stop it.
TEST_F(ExecTest, OwnerInThePidFileOutlivesTheService)
{
    if (!IsRoot()) GTEST_SKIP() << "needs two more users";
    const uid_t owner = UnusedUid();
    const uid_t other = UnusedUid(owner);
    ASSERT_NE(owner, 0u);
    ASSERT_NE(other, 0u);
    const std::string pidFile = g_env_dir + "/run/" + OVPN_CMD_EXIT_EVENT_NAME;
    peer_.cred.uid = other;
    peer_.groups.clear();

    struct Case {
        const char* name;
        bool ownerLine;
        bool ownerPresent;
        bool refused;
    };
    const Case cases[] = {
        {"owner still on the machine", true, true, true},
        {"owner has left", true, false, false},
        {"older pid file without an owner", false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pid_t openvpn = 0;
        char sleepArg[] = "300";
        char sleepName[] = "/bin/sleep";
        char* args[] = {sleepName, sleepArg, nullptr};
        ASSERT_EQ(posix_spawn(&openvpn, args[0], nullptr, nullptr, args, environ), 0);
        pid_t holder = c.ownerPresent ? HoldAs(owner) : 0;
        std::string text = std::to_string(openvpn) + " " + std::to_string(StartTimeOf(openvpn)) + "\n";
        if (c.ownerLine) text += "owner " + std::to_string(owner) + "\n";
        WriteBytes(pidFile, text);

        VpnCmdProxyRequest kill_request = KillRequestHere();
        VpnCmdProxyRequest exec_request = GoodRequest(*files_);
        VpnCmdProxyResponse reply;
        if (c.refused) {
            EXPECT_FALSE(Exec(kill_request, &reply));
            EXPECT_EQ(std::string(reply.errorText).rfind("0xff: Invalid Kill Request :openvpn of another user is running @", 0), 0u)
                << reply.errorText;
            EXPECT_FALSE(Exec(exec_request, &reply));
            EXPECT_EQ(std::string(reply.errorText).rfind("0xff: Invalid Exec Request :openvpn of another user is running @", 0), 0u)
                << reply.errorText;
            EXPECT_EQ(waitpid(openvpn, nullptr, WNOHANG), 0) << "the owner's OpenVPN was stopped";
            EXPECT_EQ(ReadBytes(pidFile), text);
            // Root may.
            peer_.cred.uid = 0;
        }
        EXPECT_TRUE(Exec(kill_request, &reply)) << reply.errorText;
        EXPECT_EQ(reply.success, 1);
        // The service reaps it (it is a child of this process too).
        waitpid(openvpn, nullptr, WNOHANG);
        EXPECT_NE(kill(openvpn, 0), 0);
        EXPECT_FALSE(Exists(pidFile));
        peer_.cred.uid = other;
        EndChild(holder);
    }
}

// ---------------------------------------------------------------- the real service

constexpr const char* kGdb = "/usr/bin/gdb";

// gdb's arguments (after the program's name or pid) that stop the program the moment one of its
// threads enters function.
std::vector<std::string> BreakAt(const std::string& function)
{
    return {"-ex", "set pagination off", "-ex", "break " + function};
}

// Whether gdb's output says the program reached the breakpoint ("Breakpoint 1, ", or "Breakpoint
// 1.N, " at one of several places) and was killed there.
bool KilledAtBreak(const std::string& output)
{
    return (output.find("Breakpoint 1, ") != std::string::npos || output.find("Breakpoint 1.") != std::string::npos) &&
           output.find("killed]") != std::string::npos;
}

// The built service, started as root with its paths in a folder of the test.
struct DaemonOptions {
    bool logsDirectory = true;
    bool debugMarker = false;
    // In network and mount namespaces of its own (198.18.0.2/24, default route
    // via 198.18.0.1), so routes and the gai.conf bind mount stay inside.
    bool isolated = false;
    std::vector<std::string> env;  // NAME=VALUE, replacing the test's own
};

class Daemon {
public:
    explicit Daemon(const DaemonOptions& options = {})
    {
        dir_ = MakeTempDir("tovra-svc-daemon-");
        chmod(dir_.c_str(), 0755);
        prog_ = dir_ + "/bin";
        run_ = dir_ + "/run";
        logs_ = dir_ + "/logs";
        mkdir(prog_.c_str(), 0755);
        mkdir(logs_.c_str(), 0755);
        // A copy of the program, so its folder (debug marker, default log) is the test's.
        const std::string program = prog_ + "/tovra-access-vpn-launcher";
        ok_ = RunProgram({"cp", TOVRA_LAUNCHER_PROGRAM, program});
        if (options.debugMarker) mkdir((prog_ + "/debug").c_str(), 0755);

        notify_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string notify_path = dir_ + "/notify";
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", notify_path.c_str());
        EXPECT_EQ(bind(notify_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

        std::vector<std::string> overrides = options.env;
        overrides.push_back("TOVRA_RUNTIME_DIR=" + run_);
        overrides.push_back("NOTIFY_SOCKET=" + notify_path);
        if (options.logsDirectory) overrides.push_back("LOGS_DIRECTORY=" + logs_);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            std::string name = entry.substr(0, entry.find('=') + 1);
            bool replaced = name == "LOGS_DIRECTORY=";
            for (const std::string& o : overrides) replaced = replaced || o.rfind(name, 0) == 0;
            if (!replaced) env.push_back(entry);
        }
        env.insert(env.end(), overrides.begin(), overrides.end());
        env_ = env;
        program_ = program;

        std::vector<std::string> args = {program};
        if (options.isolated) {
            // unshare and the shell exec the service: it keeps the spawned pid.
            args = {"/usr/bin/unshare", "--net", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                    "ip link set lo up && ip link add v0 type veth peer name v1 && "
                    "ip addr add 198.18.0.2/24 dev v0 && ip link set v0 up && ip link set v1 up && "
                    "ip route add default via 198.18.0.1 metric 100 && exec \"$0\"",
                    program};
        }
        ok_ = ok_ && Spawn(args);
    }

    // What a package upgrade does: the service stops (SIGTERM; what it started keeps running)
    // and a new one starts in the same namespaces; between runs while none runs. end, when
    // given, ends the service instead (a death) and says whether it ended. False when the old
    // one did not end as it should or the new one was not ready.
    bool Restart(const std::function<void()>& between = {}, const std::function<bool()>& end = {})
    {
        const Namespaces ns = HoldNamespaces();
        std::string notice;
        if (!ns.held() || (end ? !end() : Stop(&notice) != 0)) return false;
        if (between) between();
        return SpawnIn(ns, {program_}) && Notice() == "READY=1";
    }
    // A service that dies in its own start: the service stops (SIGTERM) and a new one starts in
    // the same namespaces under a debugger that kills it outright the moment it enters function.
    // True when it died there; a Restart then starts the next one.
    bool StopThenDieInStart(const std::string& function)
    {
        const Namespaces ns = HoldNamespaces();
        std::string notice;
        if (!ns.held() || Stop(&notice) != 0) return false;
        const std::string log = dir_ + "/gdb-start.log";
        std::vector<std::string> command = {"/bin/sh", "-c", "exec \"$@\" >\"$0\" 2>&1", log, kGdb, "-nx", "-batch",
                                            "-ex", "set startup-with-shell off", "-ex", "set breakpoint pending on"};
        for (const std::string& arg : BreakAt(function)) command.push_back(arg);
        command.insert(command.end(), {"-ex", "run", "-ex", "kill", "--args", program_});
        const bool ended = SpawnIn(ns, command) && WaitEnd(180000) >= 0;
        EXPECT_TRUE(ended && KilledAtBreak(ReadBytes(log))) << ReadBytes(log);
        return ended;
    }
    ~Daemon()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(notify_);
        RemoveTree(dir_);
    }

    // The next notice from the service, empty after the time-out.
    std::string Notice(int timeout_ms = 20000)
    {
        if (!ok_) return "not started";
        pollfd pfd{notify_, POLLIN, 0};
        if (poll(&pfd, 1, timeout_ms) != 1) return "";
        char text[256] = {};
        ssize_t n = recv(notify_, text, sizeof text - 1, 0);
        return n > 0 ? std::string(text, static_cast<size_t>(n)) : "";
    }

    // Stops it with SIGTERM; its exit status, -1 when it did not end within the time.
    int Stop(std::string* notice)
    {
        kill(pid_, SIGTERM);
        *notice = Notice();
        return WaitEnd();
    }

    // Waits for the service to end; its exit status (128 + the signal that ended it), -1 when it
    // did not end within the time.
    int WaitEnd(int timeout_ms = 10000)
    {
        for (int waited = 0; waited <= timeout_ms; waited += 50) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return -1;
    }

    pid_t pid() const { return pid_; }
    bool Running() const { return pid_ > 0 && kill(pid_, 0) == 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
    std::string Socket() const { return run_ + "/" + VPN_PROXY_SERVICE_CTL_NAME; }
    std::string LogFile(bool inLogs = true) const
    {
        return (inLogs ? logs_ : prog_) + "/tovra-access-vpn-launcher.log";
    }
    const std::string& dir() const { return dir_; }
    const std::string& run() const { return run_; }

    // A connected client socket; -1 when the service cannot be reached.
    int Connect() const
    {
        for (int attempt = 0; attempt < 100; ++attempt) {
            int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", Socket().c_str());
            if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
            close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return -1;
    }

    // One request and its reply; false when no whole reply came.
    bool Transact(const VpnCmdProxyRequest& request, VpnCmdProxyResponse* reply) const
    {
        UniqueFd fd(Connect());
        if (fd.get() < 0) return false;
        timeval tv{30, 0};
        setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (write(fd.get(), &request, sizeof request) != static_cast<ssize_t>(sizeof request)) return false;
        size_t got = 0;
        auto* in = reinterpret_cast<char*>(reply);
        while (got < sizeof *reply) {
            ssize_t n = read(fd.get(), in + got, sizeof *reply - got);
            if (n <= 0) return false;
            got += static_cast<size_t>(n);
        }
        return true;
    }

private:
    // The service's network and mount namespaces, held open while no service runs in them.
    struct Namespaces {
        UniqueFd net, mnt;
        bool held() const { return net.get() >= 0 && mnt.get() >= 0; }
    };
    Namespaces HoldNamespaces() const
    {
        const std::string ns = "/proc/" + std::to_string(pid_) + "/ns/";
        return {UniqueFd(open((ns + "net").c_str(), O_RDONLY | O_CLOEXEC)),
                UniqueFd(open((ns + "mnt").c_str(), O_RDONLY | O_CLOEXEC))};
    }
    // Starts command in the namespaces held.
    bool SpawnIn(const Namespaces& ns, const std::vector<std::string>& command)
    {
        const std::string held = "/proc/" + std::to_string(getpid()) + "/fd/";
        std::vector<std::string> args = {"/usr/bin/nsenter", "--net=" + held + std::to_string(ns.net.get()),
                                         "--mount=" + held + std::to_string(ns.mnt.get()), "--"};
        args.insert(args.end(), command.begin(), command.end());
        return ok_ = Spawn(args);
    }

    bool Spawn(std::vector<std::string> args)
    {
        std::vector<std::string> env = env_;
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        return posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), envp.data()) == 0;
    }

    std::string dir_, prog_, run_, logs_, program_;
    std::vector<std::string> env_;
    int notify_ = -1;
    pid_t pid_ = -1;
    bool ok_ = false;
};

VpnCmdProxyRequest KillRequest()
{
    VpnCmdProxyRequest request;
    std::memset(&request, 0, sizeof request);
    request.method = VPN_CMD_PROXY_KILL;
    std::memcpy(request.key, VpnCmdProxyAuthKey_Get(), 32);
    return request;
}

class DaemonTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!IsRoot()) GTEST_SKIP() << "the service runs as root";
        unlink(g_marker.c_str());
    }
};

TEST_F(DaemonTest, StartsServesAndStops)
{
    Daemon daemon;
    ASSERT_EQ(daemon.Notice(), "READY=1");

    struct stat st;
    ASSERT_EQ(stat(daemon.Socket().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    // The firmware image is there for every user before the first request.
    ASSERT_EQ(stat((daemon.run() + "/rsmb").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0004, 0004u);

    // The request is read as it arrives: a request left unread until the service's read deadline
    // would be answered only after that deadline.
    VpnCmdProxyResponse reply;
    const auto asked = Clock::now();
    ASSERT_TRUE(daemon.Transact(KillRequest(), &reply));
    EXPECT_LT(Clock::now() - asked, std::chrono::milliseconds(VPN_PROXY_SERVICE_IO_TIMEOUT_MS));
    EXPECT_EQ(reply.success, 1);

    std::string notice;
    EXPECT_EQ(daemon.Stop(&notice), 0);
    EXPECT_EQ(notice, "STOPPING=1");
    EXPECT_FALSE(Exists(daemon.Socket()));

    const std::string log = ReadBytes(daemon.LogFile());
    EXPECT_NE(log.find("[info] VpnCmdProxyService Start."), std::string::npos) << log;
    EXPECT_NE(log.find("request method:1 uid:0 pid:" + std::to_string(getpid())), std::string::npos) << log;
    EXPECT_NE(log.rfind("VpnCmdProxyService Stop."), std::string::npos) << log;
    EXPECT_EQ(log.find("Debug mode"), std::string::npos);
    // A clean start found nothing of an earlier run, and its log says so by saying nothing.
    for (const char* claim : {"undone", "cut short", "is stopped", "has gone", "taking over"})
        EXPECT_EQ(log.find(claim), std::string::npos) << claim << "\n" << log;
}

TEST_F(DaemonTest, DebugMarkerAndProgramFolderLog)
{
    DaemonOptions options;
    options.logsDirectory = false;
    options.debugMarker = true;
    Daemon daemon(options);
    ASSERT_EQ(daemon.Notice(), "READY=1");
    std::string notice;
    EXPECT_EQ(daemon.Stop(&notice), 0);
    const std::string log = ReadBytes(daemon.LogFile(false));
    size_t debug = log.find("[debug] VpnCmdProxyService Debug mode.");
    size_t start = log.find("[info] VpnCmdProxyService Start.");
    ASSERT_NE(debug, std::string::npos) << log;
    ASSERT_NE(start, std::string::npos) << log;
    EXPECT_LT(debug, start);
}

TEST_F(DaemonTest, BadRequestTableStartsNothing)
{
    // The service pauses 1.5 s around every client, so the table is shared out
    // among a few services of their own.
    constexpr size_t kServices = 6;
    std::vector<std::unique_ptr<Daemon>> daemons;
    for (size_t i = 0; i < kServices; ++i) {
        daemons.push_back(std::make_unique<Daemon>());
        ASSERT_EQ(daemons.back()->Notice(), "READY=1");
    }
    const std::vector<BadCase> cases = BadCases();
    struct Outcome {
        bool replied = false;
        VpnCmdProxyResponse reply{};
    };
    std::vector<Outcome> outcomes(cases.size());
    std::vector<std::thread> workers;
    for (size_t k = 0; k < kServices; ++k) {
        workers.emplace_back([&, k] {
            const Daemon& daemon = *daemons[k];
            Pkcs12Files files(daemon.dir());
            for (size_t i = k; i < cases.size(); i += kServices) {
                VpnCmdProxyRequest request = GoodRequest(files);
                cases[i].mutate(request, files);
                outcomes[i].replied = daemon.Transact(request, &outcomes[i].reply);
            }
        });
    }
    for (std::thread& worker : workers) worker.join();

    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        ASSERT_TRUE(outcomes[i].replied);
        EXPECT_EQ(outcomes[i].reply.success, 0);
        EXPECT_NE(std::string(outcomes[i].reply.errorText).find(cases[i].expected), std::string::npos)
            << outcomes[i].reply.errorText;
    }
    EXPECT_FALSE(Exists(g_marker)) << ReadBytes(g_marker);
    std::string logs;
    for (auto& daemon : daemons) {
        EXPECT_FALSE(Exists(daemon->run() + "/" + VPN_PROXY_SERVICE_PKCS12_NAME));
        ASSERT_TRUE(daemon->Running());
        std::string notice;
        EXPECT_EQ(daemon->Stop(&notice), 0);
        logs += ReadBytes(daemon->LogFile());
    }
    // The log shows outside text escaped, never the raw bytes.
    EXPECT_NE(logs.find("remoteAddress is not an IPv4 address :198.18.0.1\\x85\\x9b2J"), std::string::npos);
    EXPECT_EQ(logs.find("\x85"), std::string::npos);
    EXPECT_EQ(logs.find("\xc2\x9b"), std::string::npos);
}

TEST_F(DaemonTest, IdleAndVanishingClientsDoNotStopService)
{
    Daemon daemon;
    ASSERT_EQ(daemon.Notice(), "READY=1");

    // Connects and sends nothing: the service gives up on it after its deadline.
    UniqueFd idle(daemon.Connect());
    ASSERT_GE(idle.get(), 0);
    // Half a request, then gone.
    {
        UniqueFd half(daemon.Connect());
        ASSERT_GE(half.get(), 0);
        VpnCmdProxyRequest request = KillRequest();
        ASSERT_EQ(write(half.get(), &request, 1000), 1000);
    }
    // A whole request, gone before the reply.
    {
        UniqueFd gone(daemon.Connect());
        ASSERT_GE(gone.get(), 0);
        VpnCmdProxyRequest request = KillRequest();
        ASSERT_EQ(write(gone.get(), &request, sizeof request), static_cast<ssize_t>(sizeof request));
    }

    VpnCmdProxyResponse reply;
    ASSERT_TRUE(daemon.Transact(KillRequest(), &reply));
    EXPECT_EQ(reply.success, 1);
    // The idle client is dropped at its deadline, while it is still connected.
    const std::string timedOut = "ReadFile failed :Connection timed out";
    for (int i = 0; i < 600 && ReadBytes(daemon.LogFile()).find(timedOut) == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    idle.reset();

    std::string notice;
    EXPECT_EQ(daemon.Stop(&notice), 0);
    const std::string log = ReadBytes(daemon.LogFile());
    EXPECT_NE(log.find(timedOut), std::string::npos) << log;
    EXPECT_NE(log.find("ReadFile failed :Broken pipe"), std::string::npos) << log;
    EXPECT_NE(log.find("WriteFile failed :Broken pipe"), std::string::npos) << log;
}

// A process of uid that holds n connections to the service, sending nothing, until the object
// goes; with trickle, one more that sends a byte a second.
class IdleConnections {
public:
    IdleConnections(const Daemon& daemon, uid_t uid, int n, bool trickle)
    {
        const Daemon* d = &daemon;
        pid_ = ForkAs(uid, [d, n, trickle](int ready) {
            std::vector<int> held;
            for (int i = 0; i < n; ++i) held.push_back(d->Connect());
            const int slow = trickle ? d->Connect() : -1;
            (void)!write(ready, "r", 1);
            for (;;) {
                if (slow >= 0) (void)!write(slow, "\x01", 1);
                sleep(1);
            }
            return 0;
        });
    }
    ~IdleConnections() { EndChild(pid_); }
    IdleConnections(const IdleConnections&) = delete;
    IdleConnections& operator=(const IdleConnections&) = delete;
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// Idle connections, many more than one user's share, and a client that trickles
// its request: a whole request that arrives after them is served without waiting
// for their deadlines (read one at a time, they would hold it for 5 s each, far
// beyond the reply time-out of Transact).
TEST_F(DaemonTest, IdleClientsOfAnotherUserLockNobodyOut)
{
    const uid_t user = UnusedUid();
    ASSERT_NE(user, 0u);
    Daemon daemon;
    ASSERT_EQ(daemon.Notice(), "READY=1");

    constexpr int kIdle = 3 * static_cast<int>(VPN_PROXY_SERVICE_MAX_CLIENTS_PER_USER);
    IdleConnections idler(daemon, user, kIdle, true);
    ASSERT_GT(idler.pid(), 0);

    VpnCmdProxyResponse reply;
    ASSERT_TRUE(daemon.Transact(KillRequest(), &reply));
    EXPECT_EQ(reply.success, 1);
    const std::string log = ReadBytes(daemon.LogFile());
    const size_t served = log.find("request method:1 uid:0");
    ASSERT_NE(served, std::string::npos) << log;
    // The user's connections beyond its share pushed out its own oldest ones.
    EXPECT_NE(log.find("no request from uid:" + std::to_string(user)), std::string::npos) << log;
    EXPECT_NE(log.find("ReadFile failed :Device or resource busy"), std::string::npos) << log;
    std::string notice;
    EXPECT_EQ(daemon.Stop(&notice), 0);
}

// A user's share of waiting connections counts only its own: another user who opens many
// more never pushes out a request that is still arriving.
TEST_F(DaemonTest, ManyConnectionsOfAnotherUserNeverPushOutAHalfSentRequest)
{
    const uid_t user = UnusedUid();
    ASSERT_NE(user, 0u);
    Daemon daemon;
    ASSERT_EQ(daemon.Notice(), "READY=1");

    // Root's request, half sent.
    UniqueFd half(daemon.Connect());
    ASSERT_GE(half.get(), 0);
    const VpnCmdProxyRequest request = KillRequest();
    const auto* bytes = reinterpret_cast<const char*>(&request);
    ASSERT_EQ(write(half.get(), bytes, 1000), 1000);

    constexpr int kIdle = 3 * static_cast<int>(VPN_PROXY_SERVICE_MAX_CLIENTS_PER_USER);
    IdleConnections idler(daemon, user, kIdle, false);
    ASSERT_GT(idler.pid(), 0);
    // The service has taken them all in once it has pushed out all beyond one share.
    const std::string busy = "ReadFile failed :Device or resource busy";
    const auto count = [&] {
        const std::string log = ReadBytes(daemon.LogFile());
        size_t n = 0;
        for (size_t at = log.find(busy); at != std::string::npos; at = log.find(busy, at + 1)) ++n;
        return n;
    };
    const size_t beyond = static_cast<size_t>(kIdle) - VPN_PROXY_SERVICE_MAX_CLIENTS_PER_USER;
    for (int i = 0; i < 300 && count() < beyond; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(count(), beyond) << ReadBytes(daemon.LogFile());

    const size_t rest = sizeof request - 1000;
    // A connection pushed out would be closed: that must fail the test, not end it by SIGPIPE.
    EXPECT_EQ(send(half.get(), bytes + 1000, rest, MSG_NOSIGNAL), static_cast<ssize_t>(rest)) << std::strerror(errno);
    timeval tv{30, 0};
    setsockopt(half.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    VpnCmdProxyResponse reply{};
    size_t got = 0;
    while (got < sizeof reply) {
        ssize_t n = read(half.get(), reinterpret_cast<char*>(&reply) + got, sizeof reply - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    const std::string log = ReadBytes(daemon.LogFile());
    EXPECT_EQ(got, sizeof reply) << log;
    EXPECT_EQ(reply.success, 1);
    EXPECT_EQ(log.find("no request from uid:0 "), std::string::npos) << log;
    EXPECT_NE(log.find("no request from uid:" + std::to_string(user) + " "), std::string::npos) << log;
    std::string notice;
    EXPECT_EQ(daemon.Stop(&notice), 0);
}

// One request and its reply from a process of uid.
bool TransactAs(const Daemon& daemon, uid_t uid, const VpnCmdProxyRequest& request, VpnCmdProxyResponse* reply)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return false;
    const int out = ends[1];
    pid_t pid = ForkAs(
        uid,
        [&daemon, &request, out](int) {
            VpnCmdProxyResponse got{};
            bool ok = daemon.Transact(request, &got);
            (void)!write(out, &got, sizeof got);
            return ok ? 0 : 1;
        },
        false);
    close(ends[1]);
    size_t got = 0;
    auto* in = reinterpret_cast<char*>(reply);
    while (got < sizeof *reply) {
        ssize_t n = read(ends[0], in + got, sizeof *reply - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(ends[0]);
    int status = -1;
    if (pid > 0) waitpid(pid, &status, 0);
    return got == sizeof *reply && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A process of uid that asks the service for a tunnel and then stays, until it is killed.
class Requester {
public:
    Requester(const Daemon& daemon, const VpnCmdProxyRequest& request, uid_t uid = 0)
    {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) return;
        const int out = ends[1];
        pid_ = ForkAs(
            uid,
            [&daemon, &request, out](int) {
                VpnCmdProxyResponse got{};
                if (!daemon.Transact(request, &got)) return 1;
                (void)!write(out, &got, sizeof got);
                for (;;) pause();
                return 0;
            },
            false);
        close(ends[1]);
        size_t n = 0;
        while (pid_ > 0 && n < sizeof reply_) {
            ssize_t r = read(ends[0], reinterpret_cast<char*>(&reply_) + n, sizeof reply_ - n);
            if (r <= 0) break;
            n += static_cast<size_t>(r);
        }
        close(ends[0]);
        answered_ = n == sizeof reply_;
    }
    ~Requester() { Kill(); }
    Requester(const Requester&) = delete;
    Requester& operator=(const Requester&) = delete;

    void Kill()
    {
        EndChild(pid_);
        pid_ = -1;
    }
    bool answered() const { return answered_; }
    const VpnCmdProxyResponse& reply() const { return reply_; }

private:
    pid_t pid_ = -1;
    VpnCmdProxyResponse reply_{};
    bool answered_ = false;
};

// The OpenVPN stand-in for a daemon, the folder where it records what it got, and the machine's
// gai.conf. Whatever happens, no stand-in noted in started outlives the test.
struct OpenVpnStandIn {
    explicit OpenVpnStandIn(const char* prefix)
        : dir(prefix),
          record(dir.File("record")),
          openvpn(dir.Write("openvpn", ReadBytes(std::string(TOVRA_TEST_DATA_DIR) + "/stub_openvpn.py"))),
          gai(dir.Write("gai.conf", "# the machine's own\n")),
          made(mkdir(record.c_str(), 0755) == 0 && chmod(openvpn.c_str(), 0755) == 0)
    {
    }
    ~OpenVpnStandIn()
    {
        for (pid_t pid : started) {
            if (pid <= 0) continue;
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);  // reaped here where this process is their subreaper
        }
    }

    TempDir dir;
    const std::string record, openvpn, gai;
    const bool made;
    std::vector<pid_t> started;
};

// While the user who started OpenVPN is on the machine, another user can neither
// stop nor replace it; the user itself and root can. Once the user has left (and with
// it the requester, whose end ends the tunnel), anyone may start one.
TEST_F(DaemonTest, RunningOpenVpnBelongsToItsStarter)
{
    const uid_t owner = UnusedUid();
    const uid_t other = UnusedUid(owner);
    ASSERT_NE(owner, 0u);
    ASSERT_NE(other, 0u);
    OpenVpnStandIn stub("tovra-svc-owner");
    ASSERT_TRUE(stub.made);
    const std::string& record = stub.record;
    const std::string& openvpn = stub.openvpn;
    const std::string& gai = stub.gai;
    std::vector<pid_t>& started = stub.started;
    Daemon daemon({.isolated = true,
                   .env = {"TOVRA_OPENVPN=" + openvpn, "STUB_DIR=" + record, "TOVRA_GAI_CONF=" + gai}});
    ASSERT_EQ(daemon.Notice(), "READY=1");

    pid_t holder = HoldAs(owner);
    struct Ender {
        pid_t& holder;
        ~Ender() { EndChild(holder); }
    } ender{holder};

    // Each user's own PKCS#12 file, in a folder both can search.
    const std::string users = daemon.dir() + "/users";
    ASSERT_EQ(mkdir(users.c_str(), 0755), 0);
    auto requestOf = [&](uid_t uid) {
        const std::string file = users + "/" + std::to_string(uid) + ".p12";
        WriteBytes(file, "pkcs12 bytes");
        EXPECT_EQ(chown(file.c_str(), uid, uid), 0);
        chmod(file.c_str(), 0600);
        Pkcs12Files unused(daemon.dir());
        VpnCmdProxyRequest request = GoodRequest(unused);
        Set(request.exec.pkcs12Path, file);
        Set(request.exec.remoteAddress, "198.18.7.7");
        return request;
    };
    const VpnCmdProxyRequest ownerExec = requestOf(owner), otherExec = requestOf(other);
    const std::string pidFile = daemon.run() + "/" + OVPN_CMD_EXIT_EVENT_NAME;

    VpnCmdProxyResponse reply;
    auto first = std::make_unique<Requester>(daemon, ownerExec, owner);
    ASSERT_TRUE(first->answered());
    ASSERT_EQ(first->reply().success, 1) << first->reply().errorText;
    started.push_back(static_cast<pid_t>(first->reply().pid));
    EXPECT_NE(ReadBytes(pidFile).find("\nowner " + std::to_string(owner) + "\n"), std::string::npos)
        << ReadBytes(pidFile);

    ASSERT_TRUE(TransactAs(daemon, other, KillRequest(), &reply));
    EXPECT_EQ(reply.success, 0);
    EXPECT_NE(std::string(reply.errorText).find("Invalid Kill Request :openvpn of another user is running"),
              std::string::npos)
        << reply.errorText;
    ASSERT_TRUE(TransactAs(daemon, other, otherExec, &reply));
    EXPECT_EQ(reply.success, 0);
    EXPECT_NE(std::string(reply.errorText).find("Invalid Exec Request :openvpn of another user is running"),
              std::string::npos)
        << reply.errorText;
    EXPECT_EQ(kill(started.back(), 0), 0) << "another user stopped it";

    // The starter replaces its own; the tunnel now goes with the second requester only.
    Requester second(daemon, ownerExec, owner);
    ASSERT_TRUE(second.answered());
    ASSERT_EQ(second.reply().success, 1) << second.reply().errorText;
    EXPECT_NE(kill(started.back(), 0), 0);
    started.push_back(static_cast<pid_t>(second.reply().pid));
    first.reset();
    ASSERT_TRUE(TransactAs(daemon, other, KillRequest(), &reply));
    EXPECT_EQ(reply.success, 0) << "the first requester's end stopped the second's tunnel";

    // The starter leaves: now the other user may start one.
    EndChild(holder);
    holder = 0;
    second.Kill();
    ASSERT_TRUE(TransactAs(daemon, other, otherExec, &reply));
    ASSERT_EQ(reply.success, 1) << reply.errorText;
    EXPECT_NE(kill(started.back(), 0), 0);
    started.push_back(static_cast<pid_t>(reply.pid));
    EXPECT_NE(ReadBytes(pidFile).find("\nowner " + std::to_string(other) + "\n"), std::string::npos);

    // Root may always stop it.
    ASSERT_TRUE(daemon.Transact(KillRequest(), &reply));
    EXPECT_EQ(reply.success, 1) << reply.errorText;
    EXPECT_NE(kill(started.back(), 0), 0);
    EXPECT_FALSE(Exists(pidFile));
    std::string notice;
    EXPECT_EQ(daemon.Stop(&notice), 0);
    const std::string log = ReadBytes(daemon.LogFile());
    EXPECT_NE(log.find("has ended while its openVPN runs: openVPN is stopped"), std::string::npos) << log;
}

bool WaitForFile(const std::string& path, int timeout_ms)
{
    for (int waited = 0; waited < timeout_ms; waited += 20) {
        if (Exists(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return Exists(path);
}

// An exec starts OpenVPN with what was checked; an exec while it runs stops it
// first (the prefix policy restored before), and a kill stops the second.
TEST_F(DaemonTest, ExecWhileOpenVpnRunsStopsItFirst)
{
    OpenVpnStandIn stub("tovra-svc-stub");
    ASSERT_TRUE(stub.made);
    const std::string& record = stub.record;
    const std::string& openvpn = stub.openvpn;
    const std::string& gai = stub.gai;
    std::vector<pid_t>& started = stub.started;
    Daemon daemon({.isolated = true,
                   .env = {"TOVRA_OPENVPN=" + openvpn, "STUB_DIR=" + record, "TOVRA_GAI_CONF=" + gai}});
    ASSERT_EQ(daemon.Notice(), "READY=1");


    Pkcs12Files files(daemon.dir());
    VpnCmdProxyRequest request = GoodRequest(files);
    Set(request.exec.remoteAddress, "198.18.7.7");
    const std::string daemonRoot = "/proc/" + std::to_string(daemon.pid()) + "/root";
    const std::string copy = daemon.run() + "/" + VPN_PROXY_SERVICE_PKCS12_NAME;
    const std::string hostRoute =
        "nsenter --net=/proc/" + std::to_string(daemon.pid()) + "/ns/net ip -4 route show 198.18.7.7";

    VpnCmdProxyResponse first;
    ASSERT_TRUE(daemon.Transact(request, &first));
    ASSERT_EQ(first.success, 1) << first.errorText;
    started.push_back(static_cast<pid_t>(first.pid));
    // OpenVPN's first line waited in the output FIFO for the client.
    UniqueFd output(open((daemon.run() + "/brenmoor.tovra.tovra-duvuva.pipe_stdout").c_str(),
                         O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_GE(output.get(), 0);
    pollfd pfd{output.get(), POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 5000), 1);
    char lines[256] = {};
    ASSERT_GT(read(output.get(), lines, sizeof lines - 1), 0);
    EXPECT_EQ(std::string(lines).rfind("early line\n", 0), 0u) << lines;

    ASSERT_TRUE(WaitForFile(record + "/auth.txt", 5000));
    EXPECT_EQ(ReadBytes(record + "/auth.txt"), "ticket-0123\n" + std::string(64, 'f') + "\n");
    // OpenVPN reads the root-only copy of what was checked, not the requester's path.
    const std::string argv = ReadBytes(record + "/argv.json");
    EXPECT_NE(argv.find("\"--pkcs12\", \"" + copy + "\""), std::string::npos) << argv;
    EXPECT_NE(argv.find("\"--cipher\", \"AES-256-CBC\", \"--auth\", \"SHA256\""), std::string::npos) << argv;
    EXPECT_EQ(ReadBytes(copy), "pkcs12 bytes");
    struct stat st;
    ASSERT_EQ(stat(copy.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The prefix policy is raised (in the service's mount namespace) and the host route set.
    EXPECT_NE(ReadBytes(daemonRoot + gai).find("precedence ::ffff:0:0/96"), std::string::npos);
    EXPECT_NE(RunCommand(hostRoute).find("via 198.18.0.1"), std::string::npos);

    output.reset();
    VpnCmdProxyResponse second;
    ASSERT_TRUE(daemon.Transact(request, &second));
    ASSERT_EQ(second.success, 1) << second.errorText;
    started.push_back(static_cast<pid_t>(second.pid));
    EXPECT_NE(second.pid, first.pid);
    EXPECT_TRUE(Exists(record + "/term"));  // the first one got its SIGTERM
    EXPECT_NE(kill(static_cast<pid_t>(first.pid), 0), 0);

    ASSERT_EQ(unlink((record + "/term").c_str()), 0);
    VpnCmdProxyResponse killed;
    ASSERT_TRUE(daemon.Transact(KillRequest(), &killed));
    EXPECT_EQ(killed.success, 1) << killed.errorText;
    EXPECT_TRUE(Exists(record + "/term"));
    EXPECT_NE(kill(static_cast<pid_t>(second.pid), 0), 0);
    EXPECT_EQ(ReadBytes(daemonRoot + gai), "# the machine's own\n");
    EXPECT_EQ(RunCommand(hostRoute), "");
    EXPECT_FALSE(Exists(copy));

    std::string notice;
    EXPECT_EQ(daemon.Stop(&notice), 0);
    // Restore before each stop, raise before each start.
    const std::string log = ReadBytes(daemon.LogFile());
    size_t raise1 = log.find("precedence 10 -> ");
    size_t restore1 = log.find("restored", raise1);
    size_t raise2 = log.find("precedence 10 -> ", restore1);
    size_t restore2 = log.find("restored", raise2);
    EXPECT_NE(raise1, std::string::npos) << log;
    EXPECT_NE(restore1, std::string::npos) << log;
    EXPECT_NE(raise2, std::string::npos) << log;
    EXPECT_NE(restore2, std::string::npos) << log;
}


// Gone, or a zombie that nobody has reaped yet.
bool ProcessEnded(pid_t pid)
{
    const std::string stat = ReadBytes("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close == std::string::npos || stat.compare(close, 3, ") Z") == 0;
}

// This process as the subreaper of what the services it starts leave: OpenVPN of a service
// that was stopped or died comes to it, and it reaps it.
struct Subreaper {
    Subreaper() { EXPECT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
    ~Subreaper() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
    Subreaper(const Subreaper&) = delete;
    Subreaper& operator=(const Subreaper&) = delete;
};

// gai.conf as the service sees it, in its mount namespace.
std::string ServedGai(const Daemon& daemon, const std::string& gai)
{
    return ReadBytes("/proc/" + std::to_string(daemon.pid()) + "/root" + gai);
}

// The service's host route to the VPN server in its network namespace; empty when there is none.
std::string HostRouteOf(const Daemon& daemon)
{
    return RunCommand("nsenter --net=/proc/" + std::to_string(daemon.pid()) + "/ns/net ip -4 route show 198.18.7.7");
}

// Fails the test for what a tunnel of the service left: gai.conf (as the service sees it) other
// than machines, the table, the pid file, the PKCS#12 copy, the host route.
void ExpectNothingLeft(const Daemon& daemon, const std::string& gai, const std::string& machines)
{
    const std::string pidFile = daemon.run() + "/" + OVPN_CMD_EXIT_EVENT_NAME;
    EXPECT_EQ(ServedGai(daemon, gai), machines);
    EXPECT_FALSE(Exists(daemon.run() + "/" + NETSH_CMD_GAI_FILE_NAME));
    EXPECT_FALSE(Exists(pidFile)) << ReadBytes(pidFile);
    EXPECT_FALSE(Exists(daemon.run() + "/" + VPN_PROXY_SERVICE_PKCS12_NAME));
    EXPECT_EQ(HostRouteOf(daemon), "");
}

// The first line of the pid file ("<pid> <start time>"): the OpenVPN it names, 0 when none.
pid_t PidFileProcess(const std::string& pidFile)
{
    return static_cast<pid_t>(std::atoi(ReadBytes(pidFile).c_str()));
}

// The stand-in's settings for a daemon: OpenVPN and resolvectl stand-ins, gai.conf, and a file
// that stands for resolved's socket.
std::vector<std::string> StandInEnv(const OpenVpnStandIn& stub)
{
    const std::string resolvectl =
        stub.dir.Write("resolvectl", ReadBytes(std::string(TOVRA_TEST_DATA_DIR) + "/stub_resolvectl.py"));
    chmod(resolvectl.c_str(), 0755);
    return {"TOVRA_OPENVPN=" + stub.openvpn, "STUB_DIR=" + stub.record, "TOVRA_GAI_CONF=" + stub.gai,
            "TOVRA_RESOLVECTL=" + resolvectl, "TOVRA_RESOLVED_SOCKET=" + stub.dir.Write("resolved", "")};
}

// The tunnel ends with the process that asked for it, when that one never asked for the
// end: killed outright, also while the service was being restarted (a process that has its
// pid since is not it), when the service started anew ends it before it is ready; one that
// lives keeps it, across a restart too, with IPv4 still
// preferred. A pid file of an older service, which names no requester, ties the tunnel to
// nobody. A tunnel whose OpenVPN has gone while no service ran (reaped or not, or never
// started) is undone whole by the service started anew before it is ready: prefix policy,
// route, DNS and pid file. Whoever ends the tunnel, the prefix policy is the machine's own
// again and its table is gone.
TEST_F(DaemonTest, TunnelEndsWithItsRequester)
{
    OpenVpnStandIn stub("tovra-svc-requester");
    ASSERT_TRUE(stub.made);
    const std::string& record = stub.record;
    const std::string& gai = stub.gai;
    std::vector<pid_t>& started = stub.started;
    const std::vector<std::string> env = StandInEnv(stub);

    Subreaper subreaper;

    enum class Restart {
        kNone,
        kWhileItLives,
        kAfterItHasGone,
        kPidReused,
        kOpenVpnGone,
        kOpenVpnEndedUnreaped,
        kNamesNoProcess,
        kOlderPidFile,
        kOlderRouteLine
    };
    enum class Outcome { kKept, kEndsWithRequester, kEndedAtReady, kUndoneAtReady };
    struct Case {
        const char* name;
        Restart restart;
        bool killRequester;  // after the restart when there is one, else after the exec
        Outcome outcome;
    };
    const Case cases[] = {
        {"requester killed", Restart::kNone, true, Outcome::kEndsWithRequester},
        {"requester lives", Restart::kNone, false, Outcome::kKept},
        {"requester killed after a restart", Restart::kWhileItLives, true, Outcome::kEndsWithRequester},
        {"requester lives through a restart", Restart::kWhileItLives, false, Outcome::kKept},
        {"requester gone before the restart", Restart::kAfterItHasGone, false, Outcome::kEndedAtReady},
        {"requester gone and its pid another process's before the restart", Restart::kPidReused, false,
         Outcome::kEndedAtReady},
        {"OpenVPN gone before the restart", Restart::kOpenVpnGone, false, Outcome::kUndoneAtReady},
        {"OpenVPN ended and not reaped before the restart", Restart::kOpenVpnEndedUnreaped, false,
         Outcome::kUndoneAtReady},
        {"pid file naming no process", Restart::kNamesNoProcess, false, Outcome::kUndoneAtReady},
        {"older pid file, requester gone", Restart::kOlderPidFile, false, Outcome::kKept},
        // A launcher before the route protocol noted four words and added a static route.
        {"older route line, its route static", Restart::kOlderRouteLine, false, Outcome::kKept},
    };
    const std::string machines = ReadBytes(gai);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Daemon daemon({.isolated = true, .env = env});
        ASSERT_EQ(daemon.Notice(), "READY=1");
        unlink((record + "/term").c_str());
        unlink((record + "/resolvectl.txt").c_str());
        Pkcs12Files files(daemon.dir());
        VpnCmdProxyRequest request = GoodRequest(files);
        Set(request.exec.remoteAddress, "198.18.7.7");
        const std::string pidFile = daemon.run() + "/" + OVPN_CMD_EXIT_EVENT_NAME;
        const std::string copy = daemon.run() + "/" + VPN_PROXY_SERVICE_PKCS12_NAME;
        const std::string table = daemon.run() + "/" + NETSH_CMD_GAI_FILE_NAME;
        auto served = [&] { return ServedGai(daemon, gai); };
        // What the tunnel set-up notes once it has set the DNS servers of a link (v0 here).
        const std::string dnsNote = "dns v0 " + RunCommand("nsenter --net=/proc/" + std::to_string(daemon.pid()) +
                                                           "/ns/net ip -o link show v0 | cut -d: -f1");

        Requester requester(daemon, request);
        ASSERT_TRUE(requester.answered());
        ASSERT_EQ(requester.reply().success, 1) << requester.reply().errorText;
        const pid_t tunnel = static_cast<pid_t>(requester.reply().pid);
        started.push_back(tunnel);
        ASSERT_TRUE(WaitForFile(record + "/auth.txt", 5000));
        EXPECT_NE(served().find("precedence ::ffff:0:0/96 60\n"), std::string::npos) << served();
        // The start is over once its reply is written.
        const auto written = Clock::now();
        while (ReadBytes(pidFile).find("\nstart ") != std::string::npos && Clock::now() - written < std::chrono::seconds(30))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const std::string noted = ReadBytes(pidFile);
        EXPECT_EQ(noted.find("\nstart "), std::string::npos) << noted;
        EXPECT_NE(noted.find("\nprecedence ::ffff:0:0/96 10\n"), std::string::npos) << noted;
        ASSERT_NE(HostRouteOf(daemon), "");

        // Lines of the pid file, some of them replaced.
        auto rewritePidFile = [&](const std::string& first, const std::vector<std::string>& dropped,
                                  const std::string& added) {
            std::string text = ReadBytes(pidFile);
            if (!first.empty()) text.replace(0, text.find('\n'), first);
            for (const std::string& key : dropped) {
                const size_t line = text.find("\n" + key + " ");
                ASSERT_NE(line, std::string::npos) << text;
                text.erase(line + 1, text.find('\n', line + 1) - line);
            }
            WriteBytes(pidFile, text + added);
        };
        switch (c.restart) {
        case Restart::kNone:
            break;
        case Restart::kWhileItLives:
            ASSERT_TRUE(daemon.Restart());
            // IPv4 stays preferred for the rest of the connection.
            EXPECT_NE(served().find("precedence ::ffff:0:0/96 60\n"), std::string::npos) << served();
            EXPECT_TRUE(Exists(table));
            break;
        case Restart::kAfterItHasGone:
            ASSERT_TRUE(daemon.Restart([&] { requester.Kill(); }));
            break;
        case Restart::kPidReused:
            // This process, which started at another time, now has the requester's pid.
            ASSERT_TRUE(daemon.Restart([&] {
                requester.Kill();
                rewritePidFile("", {"requester"}, "requester " + std::to_string(getpid()) + " 1\n");
            }));
            break;
        case Restart::kOpenVpnGone:
            ASSERT_TRUE(daemon.Restart([&] {
                EndChild(started.back());  // this process is its subreaper now
                started.back() = 0;
                rewritePidFile("", {}, dnsNote);
            }));
            break;
        case Restart::kOpenVpnEndedUnreaped:
            // As under a PID 1 that reaps nothing: it keeps its pid and start time.
            ASSERT_TRUE(daemon.Restart([&] {
                kill(tunnel, SIGKILL);
                const auto deadline = Clock::now() + std::chrono::seconds(60);
                while (!ProcessEnded(tunnel) && Clock::now() < deadline)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                ASSERT_TRUE(ProcessEnded(tunnel));
                rewritePidFile("", {}, dnsNote);
            }));
            break;
        case Restart::kNamesNoProcess:
            // A service that ended after it raised the policy, before it started OpenVPN.
            ASSERT_TRUE(daemon.Restart([&] {
                EndChild(started.back());
                started.back() = 0;
                rewritePidFile("0 0", {"owner", "requester"}, "");
            }));
            break;
        case Restart::kOlderPidFile:
            ASSERT_TRUE(daemon.Restart([&] {
                requester.Kill();
                rewritePidFile("", {"requester", "precedence"}, "");
            }));
            break;
        case Restart::kOlderRouteLine: {
            std::string text = ReadBytes(pidFile);
            const size_t line = text.find("\nroute ");
            ASSERT_NE(line, std::string::npos) << text;
            char dst[32] = "", gw[32] = "";
            int ifindex = 0;
            unsigned metric = 0, protocol = 0;
            ASSERT_EQ(std::sscanf(text.c_str() + line + 1, "route %31s %31s %d %u %u", dst, gw, &ifindex, &metric,
                                  &protocol),
                      5)
                << text;
            ASSERT_EQ(protocol, HOST_ROUTE_PROTOCOL);
            // The route as that launcher added it, while the service idles.
            const std::string in = "nsenter --net=/proc/" + std::to_string(daemon.pid()) + "/ns/net ip route ";
            const std::string route = std::string(dst) + "/32 via " + gw + " metric " + std::to_string(metric);
            ASSERT_EQ(RunShell(in + "del " + route), 0);
            ASSERT_EQ(RunShell(in + "add " + route + " proto static"), 0);
            ASSERT_NE(HostRouteOf(daemon).find(" proto static "), std::string::npos) << HostRouteOf(daemon);
            ASSERT_TRUE(daemon.Restart([&] {
                std::string text = ReadBytes(pidFile);
                const size_t end = text.find('\n', line + 1);
                text.replace(line + 1, end - line - 1,
                             "route " + std::string(dst) + " " + gw + " " + std::to_string(ifindex) + " " +
                                 std::to_string(metric));
                WriteBytes(pidFile, text);
            }));
            break;
        }
        }
        if (c.killRequester) requester.Kill();

        switch (c.outcome) {
        case Outcome::kEndsWithRequester: {
            const auto deadline = Clock::now() + std::chrono::seconds(60);
            // The copy goes last, after the pid file.
            while ((!ProcessEnded(tunnel) || Exists(pidFile) || Exists(copy)) && Clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_TRUE(ProcessEnded(tunnel)) << ReadBytes(daemon.LogFile());
            EXPECT_TRUE(Exists(record + "/term"));  // a SIGTERM, as a kill request sends
            EXPECT_FALSE(Exists(pidFile)) << ReadBytes(pidFile);
            EXPECT_FALSE(Exists(copy));
            const std::string log = ReadBytes(daemon.LogFile());
            EXPECT_NE(log.find("has ended while its openVPN runs: openVPN is stopped"), std::string::npos) << log;
            break;
        }
        case Outcome::kEndedAtReady: {
            // What the ready promises is true at the ready: no tunnel for a requester that has gone.
            EXPECT_TRUE(ProcessEnded(tunnel)) << ReadBytes(daemon.LogFile());
            EXPECT_TRUE(Exists(record + "/term"));  // a SIGTERM, as a kill request sends
            ExpectNothingLeft(daemon, gai, machines);
            const std::string log = ReadBytes(daemon.LogFile());
            EXPECT_NE(log.find("VpnCmdProxyService requester pid:"), std::string::npos) << log;
            EXPECT_NE(log.find(" of openVPN PID: " + std::to_string(tunnel) + " has gone: its openVPN is stopped"),
                      std::string::npos)
                << log;
            break;
        }
        case Outcome::kUndoneAtReady: {
            // Nothing of it is left by the time the service is ready.
            ExpectNothingLeft(daemon, gai, machines);
            if (c.restart != Restart::kNamesNoProcess) {
                EXPECT_NE(ReadBytes(record + "/resolvectl.txt").find("revert v0\n"), std::string::npos)
                    << ReadBytes(daemon.LogFile());
            }
            const std::string log = ReadBytes(daemon.LogFile());
            EXPECT_NE(log.find("openVPN of the previous run has gone: what it set up is undone"), std::string::npos)
                << log;
            break;
        }
        case Outcome::kKept: {
            // A request served after the restart or the exec: the service has looked at the
            // requester by then.
            VpnCmdProxyRequest wrongKey = KillRequest();
            wrongKey.key[0] ^= 1;
            VpnCmdProxyResponse refused;
            ASSERT_TRUE(daemon.Transact(wrongKey, &refused));
            EXPECT_EQ(refused.success, 0);
            EXPECT_FALSE(ProcessEnded(tunnel)) << ReadBytes(daemon.LogFile());
            EXPECT_TRUE(Exists(pidFile));
            EXPECT_FALSE(Exists(record + "/term"));
            VpnCmdProxyResponse killed;
            ASSERT_TRUE(daemon.Transact(KillRequest(), &killed));
            EXPECT_EQ(killed.success, 1) << killed.errorText;
            EXPECT_TRUE(ProcessEnded(tunnel));
            // Whoever added it, the route that the pid file noted goes with the tunnel.
            EXPECT_EQ(HostRouteOf(daemon), "") << ReadBytes(daemon.LogFile());
            break;
        }
        }
        // Only an older service's pid file leaves the raise to the next start, which drops it.
        if (c.restart != Restart::kOlderPidFile) {
            EXPECT_EQ(served(), machines);
            EXPECT_FALSE(Exists(table));
        }
        // The next exec is served at once.
        Requester next(daemon, request);
        ASSERT_TRUE(next.answered());
        EXPECT_EQ(next.reply().success, 1) << next.reply().errorText;
        started.push_back(static_cast<pid_t>(next.reply().pid));
        VpnCmdProxyResponse killed;
        ASSERT_TRUE(daemon.Transact(KillRequest(), &killed));
        EXPECT_EQ(killed.success, 1) << killed.errorText;
        ExpectNothingLeft(daemon, gai, machines);
        std::string notice;
        EXPECT_EQ(daemon.Stop(&notice), 0);
    }
}

// A debugger that holds the service and kills it outright the moment one of its threads enters
// function (after skip entries that pass), or returns from it (atReturn): a service that dies
// there (SIGKILL, a crash, the OOM killer).
class DeathAt {
public:
    DeathAt(pid_t service, const std::string& function, const std::string& log, int skip = 0, bool atReturn = false)
        : service_(service), log_(log)
    {
        std::vector<std::string> args = {kGdb, "-nx", "-batch", "-p", std::to_string(service)};
        for (const std::string& arg : BreakAt(function)) args.push_back(arg);
        if (skip > 0) args.insert(args.end(), {"-ex", "ignore 1 " + std::to_string(skip)});
        args.insert(args.end(), {"-ex", "continue"});
        if (atReturn) args.insert(args.end(), {"-ex", "finish"});
        args.insert(args.end(), {"-ex", "kill"});
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~DeathAt() { EndChild(pid_); }
    DeathAt(const DeathAt&) = delete;
    DeathAt& operator=(const DeathAt&) = delete;

    // Whether the breakpoint is set and the service runs on (no longer stopped by the debugger,
    // whose output to a file comes late); attaching to a sanitized program takes a while.
    bool Armed()
    {
        const auto deadline = Clock::now() + std::chrono::seconds(180);
        while (pid_ > 0 && Clock::now() < deadline) {
            const std::string stat = ReadBytes("/proc/" + std::to_string(service_) + "/stat");
            const size_t state = stat.rfind(')');
            if (ReadBytes(log_).find("Breakpoint 1 at ") != std::string::npos && state != std::string::npos &&
                stat.compare(state, 3, ") t") != 0)
                return true;
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // Whether the service was killed there, once the debugger has ended.
    bool Killed()
    {
        const auto deadline = Clock::now() + std::chrono::seconds(120);
        while (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0 && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const std::string log = ReadBytes(log_);
        return KilledAtBreak(log);
    }

private:
    pid_t service_;
    std::string log_;
    pid_t pid_ = -1;
};

// Whether pid is blocked in an open (of the credential FIFO, here).
bool BlockedInOpen(pid_t pid)
{
    const std::string call = ReadBytes("/proc/" + std::to_string(pid) + "/syscall");
    return call.rfind(std::to_string(SYS_openat) + " ", 0) == 0 || call.rfind(std::to_string(SYS_open) + " ", 0) == 0;
}

// A start that the service's death cuts short at any moment leaves no tunnel: its requester
// was never told it succeeded, so the tunnel would serve nobody, and no later service could
// end it. The service started anew stops its OpenVPN with SIGTERM before it is ready, also
// one blocked in the open of the credential FIFO, which ignores SIGTERM there, and undoes route,
// prefix policy and pid file; the next connect then works and leaves nothing behind.
TEST_F(DaemonTest, StartCutShortByTheServiceDeathLeavesNoTunnel)
{
    if (access(kGdb, X_OK) != 0) GTEST_SKIP() << "no gdb to hold the service at a point of its start";
    OpenVpnStandIn stub("tovra-svc-cut-short");
    ASSERT_TRUE(stub.made);
    const std::string& record = stub.record;
    const std::string& gai = stub.gai;
    std::vector<pid_t>& started = stub.started;
    const std::vector<std::string> env = StandInEnv(stub);
    Subreaper subreaper;

    enum class Moment { kBeforeTheSpawn, kAfterTheSpawn, kAfterTheHandOver, kBeforeTheReply };
    struct Case {
        const char* name;
        const char* function;  // the service dies as it enters it
        Moment moment;
    };
    const Case cases[] = {
        {"after the raise and the route, before OpenVPN runs", "ChildProcess_SpawnHeld", Moment::kBeforeTheSpawn},
        {"after the spawn, OpenVPN blocked in the open of its credentials", "_OvpnCmd_HandOverCredentials",
         Moment::kAfterTheSpawn},
        {"after the hand-over of the credentials", "TunnelSetup_Start", Moment::kAfterTheHandOver},
        {"after the tunnel set-up, before the reply", "_VpnProxyService_RecordOwner", Moment::kBeforeTheReply},
        // After the pause before the reply: the start is not over until its reply is written.
        {"at the write of the reply", "WriteReply", Moment::kBeforeTheReply},
    };
    const std::string machines = ReadBytes(gai);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Daemon daemon({.isolated = true, .env = env});
        ASSERT_EQ(daemon.Notice(), "READY=1");
        unlink((record + "/term").c_str());
        unlink((record + "/auth.txt").c_str());
        Pkcs12Files files(daemon.dir());
        VpnCmdProxyRequest request = GoodRequest(files);
        Set(request.exec.remoteAddress, "198.18.7.7");
        const std::string pidFile = daemon.run() + "/" + OVPN_CMD_EXIT_EVENT_NAME;
        const std::string auth = daemon.run() + "/" + OVPN_CMD_AUTH_PIPE_NAME;
        auto served = [&] { return ServedGai(daemon, gai); };

        pid_t openvpn = 0;
        ASSERT_TRUE(daemon.Restart(
            [&] {
                // What the dead service left: the start noted, the raise and the route made.
                const std::string left = ReadBytes(pidFile);
                EXPECT_NE(left.find("\nstart "), std::string::npos) << left;
                EXPECT_NE(left.find("\nprecedence ::ffff:0:0/96 10\n"), std::string::npos) << left;
                EXPECT_NE(left.find("\nroute 198.18.7.7 "), std::string::npos) << left;
                openvpn = PidFileProcess(pidFile);
                if (c.moment == Moment::kBeforeTheSpawn) {
                    EXPECT_EQ(left.rfind("0 0\n", 0), 0u) << left;
                    return;
                }
                ASSERT_GT(openvpn, 0) << left;
                started.push_back(openvpn);
                EXPECT_FALSE(ProcessEnded(openvpn));
                if (c.moment == Moment::kAfterTheSpawn) {
                    const auto deadline = Clock::now() + std::chrono::seconds(60);
                    while (!BlockedInOpen(openvpn) && Clock::now() < deadline)
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    ASSERT_TRUE(BlockedInOpen(openvpn));
                    EXPECT_FALSE(Exists(record + "/auth.txt"));
                } else {
                    EXPECT_TRUE(Exists(record + "/auth.txt"));
                }
            },
            [&] {
                DeathAt death(daemon.pid(), c.function, daemon.dir() + "/gdb.log");
                if (!death.Armed()) {
                    ADD_FAILURE() << "gdb did not attach: " << ReadBytes(daemon.dir() + "/gdb.log");
                    return false;
                }
                Requester requester(daemon, request);
                EXPECT_FALSE(requester.answered()) << "the start was not cut short";
                EXPECT_TRUE(death.Killed()) << ReadBytes(daemon.dir() + "/gdb.log");
                return daemon.WaitEnd() == 128 + SIGKILL;
            }));

        // By the ready, no OpenVPN of that start runs and nothing of it is left.
        if (openvpn > 0) {
            EXPECT_TRUE(ProcessEnded(openvpn));
            EXPECT_TRUE(Exists(record + "/term"));  // ended by SIGTERM, as a kill request ends it
        }
        ExpectNothingLeft(daemon, gai, machines);
        EXPECT_FALSE(Exists(auth));
        std::string log = ReadBytes(daemon.LogFile());
        EXPECT_NE(log.find(c.moment == Moment::kBeforeTheSpawn
                               ? "a start of the previous run was cut short before its openVPN ran: what it set up "
                                 "is undone"
                               : "a start of the previous run was cut short: its openVPN is stopped"),
                  std::string::npos)
            << log;

        // The next connect works, and its disconnect leaves nothing.
        Requester next(daemon, request);
        ASSERT_TRUE(next.answered());
        EXPECT_EQ(next.reply().success, 1) << next.reply().errorText;
        started.push_back(static_cast<pid_t>(next.reply().pid));
        EXPECT_NE(served().find("precedence ::ffff:0:0/96 60\n"), std::string::npos) << served();
        VpnCmdProxyResponse killed;
        ASSERT_TRUE(daemon.Transact(KillRequest(), &killed));
        EXPECT_EQ(killed.success, 1) << killed.errorText;
        EXPECT_TRUE(ProcessEnded(started.back()));
        ExpectNothingLeft(daemon, gai, machines);
        std::string notice;
        EXPECT_EQ(daemon.Stop(&notice), 0);
    }
}

// What a tunnel looks like at a service's ready: whole for a requester that lives, or gone whole.
struct TunnelAtReady {
    const Daemon& daemon;
    const OpenVpnStandIn& stub;
    const std::string& machines;

    std::string PidFile() const { return daemon.run() + "/" + OVPN_CMD_EXIT_EVENT_NAME; }

    // No OpenVPN of it (ended by SIGTERM when it ran), no route, DHCP client, DNS, cover of gai.conf,
    // pid file, half-written file, key copy or credential FIFO.
    void ExpectGone(pid_t openvpn, pid_t dhcp, const std::string& dnsDevice) const
    {
        if (openvpn > 0) {
            EXPECT_TRUE(ProcessEnded(openvpn)) << ReadBytes(daemon.LogFile());
            EXPECT_TRUE(Exists(stub.record + "/term"));
        }
        if (dhcp > 0) {
            EXPECT_TRUE(ProcessEnded(dhcp)) << ReadBytes(daemon.LogFile());
        }
        if (!dnsDevice.empty()) {
            EXPECT_NE(ReadBytes(stub.record + "/resolvectl.txt").find("revert " + dnsDevice + "\n"),
                      std::string::npos);
        }
        ExpectNothingLeft(daemon, stub.gai, machines);
        // Nor a copy of the firmware image that a start was writing.
        EXPECT_EQ(RunCommand("ls -A " + daemon.run() + " | grep '^rsmb\\.' || true"), "");
        // Nor one that nothing noted: no program runs with the service's runtime folder in its arguments.
        // (The bracket keeps the pattern from matching the shell that runs pgrep.)
        const std::string run = daemon.run();
        const std::string pattern = "'[" + run.substr(0, 1) + "]" + run.substr(1) + "/'";
        const std::string unnoted = RunCommand("pgrep -af " + pattern + " || true");
        EXPECT_EQ(unnoted, "");
        if (!unnoted.empty()) RunShell("pkill -KILL -f " + pattern);  // nothing of the test outlives it
        EXPECT_FALSE(Exists(PidFile() + ".tmp"));
        EXPECT_FALSE(Exists(daemon.run() + "/" + NETSH_CMD_GAI_FILE_NAME + ".tmp"));
        EXPECT_FALSE(Exists(daemon.run() + "/" + OVPN_CMD_AUTH_PIPE_NAME));
    }

    // OpenVPN, its route, DHCP client, key copy and the raised prefix policy, all noted for the
    // next service, and nothing of a start or stop under way.
    void ExpectWhole(pid_t openvpn, pid_t dhcp) const
    {
        EXPECT_FALSE(ProcessEnded(openvpn)) << ReadBytes(daemon.LogFile());
        EXPECT_FALSE(Exists(stub.record + "/term"));
        if (dhcp > 0) {
            EXPECT_FALSE(ProcessEnded(dhcp));
        }
        EXPECT_NE(HostRouteOf(daemon).find("via 198.18.0.1"), std::string::npos);
        const std::string served = ServedGai(daemon, stub.gai);
        EXPECT_NE(served.find("precedence ::ffff:0:0/96 60\n"), std::string::npos) << served;
        EXPECT_TRUE(Exists(daemon.run() + "/" + VPN_PROXY_SERVICE_PKCS12_NAME));
        const std::string left = ReadBytes(PidFile());
        EXPECT_EQ(PidFileProcess(PidFile()), openvpn) << left;
        for (const char* note : {"\nroute 198.18.7.7 ", "\nprecedence ", "\nrequester "})
            EXPECT_NE(left.find(note), std::string::npos) << note << "\n" << left;
        if (dhcp > 0) {
            EXPECT_NE(left.find("\ndhcp " + std::to_string(dhcp) + " "), std::string::npos) << left;
        }
        for (const char* note : {"\nstart ", "\nstop "}) EXPECT_EQ(left.find(note), std::string::npos) << left;
    }
};

// The number in a line "key <number> ..." of text; 0 when there is none.
pid_t NotedPid(const std::string& text, const std::string& key)
{
    const size_t at = text.find("\n" + key + " ");
    return at == std::string::npos ? 0 : static_cast<pid_t>(std::atoi(text.c_str() + at + key.size() + 2));
}

// The service dies at any step of a connect, a disconnect, a connect that replaces a running
// tunnel or its own start. Every change is noted before it is made, so the service started anew
// undoes what the dead one made and nothing else (never someone else's route); a start or a stop
// under way is completed, and a tunnel whose requester has gone is ended, before the ready. What
// is half written goes, and no key copy or raise outlives its tunnel. At the ready a tunnel runs whole for its
// requester or is gone whole; the next connect works and its disconnect leaves nothing.
TEST_F(DaemonTest, ServiceDeathAtAnyStepLeavesATunnelWholeOrGone)
{
    if (access(kGdb, X_OK) != 0) GTEST_SKIP() << "no gdb to hold the service at a step";
    OpenVpnStandIn stub("tovra-svc-death");
    ASSERT_TRUE(stub.made);
    const std::string& record = stub.record;
    std::vector<pid_t>& started = stub.started;
    const std::string dhclient = stub.dir.Write("dhclient",
                                                "#!/usr/bin/python3\n"
                                                "import os, signal, sys, time\n"
                                                "signal.signal(signal.SIGTERM, lambda *a: sys.exit(0))\n"
                                                "pid = os.path.join(os.environ['STUB_DIR'], 'dhclient.pid')\n"
                                                "open(pid + '.tmp', 'w').write(str(os.getpid()))\n"
                                                "os.rename(pid + '.tmp', pid)\n"
                                                "while True:\n"
                                                "    time.sleep(0.05)\n");
    ASSERT_EQ(chmod(dhclient.c_str(), 0755), 0);
    Subreaper subreaper;

    // kStart: the service's own start, with no tunnel.
    enum class Op { kConnect, kReplace, kDisconnect, kStart };
    // The OpenVPN stand-in: a tunnel; LAN mode, with a DHCP client on the tunnel's device; or, once,
    // one that ends before its credentials, which fails the start.
    enum class OpenVpn { kTun, kLan, kEndsOnce };
    enum class Then { kGone, kWhole, kWholeOrGone };
    struct Case {
        const char* name;
        Op op;
        const char* function;  // the service dies as it enters it
        int skip;              // entries that pass first
        bool atReturn;         // as it returns from it instead
        OpenVpn openvpn;
        bool foreignRoute;     // someone else's route to the server stands before
        bool requesterGone;    // the first requester ends while no service runs
        Then then;
        const char* leftBehind;  // a file of the runtime folder that the dead service left, or ""
    };
    const std::string pidTmp = std::string(OVPN_CMD_EXIT_EVENT_NAME) + ".tmp";
    const std::string gaiTmp = std::string(NETSH_CMD_GAI_FILE_NAME) + ".tmp";
    const Case cases[] = {
        {"a connect, at the note of the route", Op::kConnect, "WritePidFile", 0, false, OpenVpn::kTun, false, false,
         Then::kGone, ""},
        {"a connect, the route just added", Op::kConnect, "Netlink_AddHostRoute", 0, true, OpenVpn::kTun, false, false,
         Then::kGone, ""},
        {"a connect, someone else's route to the server there", Op::kConnect, "Netlink_AddHostRoute", 0, false,
         OpenVpn::kTun, true, false, Then::kGone, ""},
        {"a connect, the start note half-written", Op::kConnect, "File_WriteSynced", 0, true, OpenVpn::kTun, false, false,
         Then::kGone, pidTmp.c_str()},
        {"a connect, the raised gai.conf half-written", Op::kConnect, "File_WriteSynced", 2, true, OpenVpn::kTun, false,
         false, Then::kGone, gaiTmp.c_str()},
        // The first release lets OpenVPN run, the second the DHCP client.
        {"a connect, OpenVPN just started", Op::kConnect, "ChildProcess_Release", 0, true, OpenVpn::kTun, false, false,
         Then::kGone, ""},
        {"a connect, the DHCP client just started", Op::kConnect, "ChildProcess_Release", 1, true, OpenVpn::kLan, false, false,
         Then::kWholeOrGone, ""},
        {"a disconnect, once the pid file is gone", Op::kDisconnect, "OvpnCmd_Free", 0, false, OpenVpn::kTun, false, false,
         Then::kGone, VPN_PROXY_SERVICE_PKCS12_NAME},
        {"a replacing connect, between the prefix policy put back and OpenVPN's end", Op::kReplace, "OvpnCmd_Kill", 0,
         false, OpenVpn::kTun, false, false, Then::kGone, ""},
        {"a disconnect, between the prefix policy put back and OpenVPN's end", Op::kDisconnect, "OvpnCmd_Kill", 0,
         false, OpenVpn::kTun, false, false, Then::kGone, ""},
        {"a disconnect before the SIGTERM, its requester gone by the next start", Op::kDisconnect,
         "ChildProcess_Signal", 0, false, OpenVpn::kTun, false, true, Then::kGone, ""},
        {"a disconnect before its stop begins", Op::kDisconnect, "_VpnProxyService_StopOpenVpn", 0, false, OpenVpn::kTun,
         false, false, Then::kWhole, ""},
        // The stop is noted before the prefix policy goes back: a tunnel is never kept without its raise.
        {"a replacing connect, the prefix policy just put back", Op::kReplace, "NetshCmd_RestorePrefixPolicy", 0, true,
         OpenVpn::kTun, false, false, Then::kGone, ""},
        // The first entry is the stop of a tunnel that is not there; the second, the failed start's, comes after
        // the pid file with its notes has gone.
        {"a failed connect, before its prefix policy is put back", Op::kConnect, "NetshCmd_RestorePrefixPolicy", 1,
         false, OpenVpn::kEndsOnce, false, false, Then::kGone, NETSH_CMD_GAI_FILE_NAME},
        {"the service's start, inside the write of the firmware image", Op::kStart, "rename", 0, false, OpenVpn::kTun,
         false, false, Then::kGone, "rsmb.tmp"},
    };
    const std::string machines = ReadBytes(stub.gai);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> env = StandInEnv(stub);
        env.push_back("TOVRA_DHCLIENT=" + dhclient);
        const bool lan = c.openvpn == OpenVpn::kLan;
        env.push_back(std::string("STUB_MODE=") + (lan ? "tap" : "normal"));
        Daemon daemon({.isolated = true, .env = env});
        ASSERT_EQ(daemon.Notice(), "READY=1");
        for (const char* name : {"term", "auth.txt", "dhclient.pid", "resolvectl.txt", "mode.once"})
            unlink((record + "/" + name).c_str());
        Pkcs12Files files(daemon.dir());
        VpnCmdProxyRequest request = GoodRequest(files);
        Set(request.exec.remoteAddress, "198.18.7.7");
        if (lan) request.exec.isVirtualNetwork = 0;
        const TunnelAtReady tunnel{daemon, stub, machines};
        const std::string pidFile = tunnel.PidFile();

        // The tunnel that the operation stops.
        std::unique_ptr<Requester> first;
        pid_t running = 0;
        if (c.op == Op::kReplace || c.op == Op::kDisconnect) {
            first = std::make_unique<Requester>(daemon, request);
            ASSERT_TRUE(first->answered());
            ASSERT_EQ(first->reply().success, 1) << first->reply().errorText;
            running = static_cast<pid_t>(first->reply().pid);
            started.push_back(running);
            ASSERT_TRUE(WaitForFile(record + "/auth.txt", 5000));
            unlink((record + "/auth.txt").c_str());
        }
        const std::string foreign = "198.18.7.7 via 198.18.0.1 dev v0 proto static metric 100 \n";
        if (c.foreignRoute) {
            ASSERT_EQ(RunShell("nsenter --net=/proc/" + std::to_string(daemon.pid()) +
                               "/ns/net ip route add 198.18.7.7/32 via 198.18.0.1 metric 100 proto static"),
                      0);
        }

        std::unique_ptr<Requester> second;
        bool answered = false;
        std::string left;
        pid_t cutShort = 0, dhcp = 0;
        std::string dnsDevice;
        ASSERT_TRUE(daemon.Restart(
            [&] {
                left = ReadBytes(pidFile);
                if (*c.leftBehind) {
                    EXPECT_TRUE(Exists(daemon.run() + "/" + c.leftBehind)) << "the step left nothing to clean up";
                }
                if (c.op == Op::kConnect && !answered) {
                    cutShort = PidFileProcess(pidFile);
                    if (cutShort > 0) started.push_back(cutShort);
                }
                dhcp = NotedPid(left, "dhcp");
                if (lan) {
                    EXPECT_GT(dhcp, 0) << "the DHCP client was not noted before it ran: " << left;
                    // It runs: the very process that was noted.
                    EXPECT_TRUE(WaitForFile(record + "/dhclient.pid", 20000));
                    EXPECT_EQ(std::atoi(ReadBytes(record + "/dhclient.pid").c_str()), dhcp);
                }
                const size_t dns = left.find("\ndns ");
                if (dns != std::string::npos) dnsDevice = left.substr(dns + 5, left.find(' ', dns + 5) - dns - 5);
                if (c.requesterGone) first->Kill();
            },
            [&] {
                if (c.op == Op::kStart) return daemon.StopThenDieInStart(c.function);
                if (c.openvpn == OpenVpn::kEndsOnce) WriteBytes(record + "/mode.once", "exit");
                DeathAt death(daemon.pid(), c.function, daemon.dir() + "/gdb.log", c.skip, c.atReturn);
                if (!death.Armed()) {
                    ADD_FAILURE() << "gdb did not attach: " << ReadBytes(daemon.dir() + "/gdb.log");
                    return false;
                }
                if (c.op == Op::kDisconnect) {
                    VpnCmdProxyResponse reply;
                    answered = daemon.Transact(KillRequest(), &reply);
                } else {
                    second = std::make_unique<Requester>(daemon, request);
                    answered = second->answered();
                }
                EXPECT_TRUE(death.Killed()) << ReadBytes(daemon.dir() + "/gdb.log");
                return daemon.WaitEnd() == 128 + SIGKILL;
            }));

        // At the ready. Someone else's route stays, whatever was noted.
        if (c.foreignRoute) {
            EXPECT_EQ(HostRouteOf(daemon), foreign) << ReadBytes(daemon.LogFile());
            RunShell("nsenter --net=/proc/" + std::to_string(daemon.pid()) +
                     "/ns/net ip route del 198.18.7.7/32 via 198.18.0.1 metric 100 proto static");
        }
        const bool whole = c.then == Then::kWhole || (c.then == Then::kWholeOrGone && answered);
        if (c.then == Then::kWholeOrGone) std::printf("  %s: %s at the ready\n", c.name, whole ? "whole" : "gone");
        if (c.then != Then::kWholeOrGone) {
            EXPECT_FALSE(answered) << "the service did not die before its reply";
        }
        if (whole) {
            const pid_t openvpn = running ? running : static_cast<pid_t>(second->reply().pid);
            if (!running) started.push_back(openvpn);
            tunnel.ExpectWhole(openvpn, dhcp);
        } else {
            tunnel.ExpectGone(running ? running : cutShort, dhcp, dnsDevice);
        }
        if (c.openvpn == OpenVpn::kEndsOnce) {
            const std::string log = ReadBytes(daemon.LogFile());
            EXPECT_NE(log.find("a raise of the prefix policy that no tunnel notes is dropped"), std::string::npos) << log;
        }

        // The next connect works, and its disconnect leaves nothing.
        for (const char* name : {"term", "dhclient.pid"}) unlink((record + "/" + name).c_str());
        Requester next(daemon, request);
        ASSERT_TRUE(next.answered());
        EXPECT_EQ(next.reply().success, 1) << next.reply().errorText;
        started.push_back(static_cast<pid_t>(next.reply().pid));
        EXPECT_NE(ServedGai(daemon, stub.gai).find("precedence ::ffff:0:0/96 60\n"), std::string::npos);
        EXPECT_NE(HostRouteOf(daemon).find("proto 77"), std::string::npos) << HostRouteOf(daemon);
        const pid_t nextDhcp =
            lan && WaitForFile(record + "/dhclient.pid", 20000) ? std::atoi(ReadBytes(record + "/dhclient.pid").c_str()) : 0;
        EXPECT_EQ(nextDhcp > 0, lan);
        VpnCmdProxyResponse killed;
        ASSERT_TRUE(daemon.Transact(KillRequest(), &killed));
        EXPECT_EQ(killed.success, 1) << killed.errorText;
        tunnel.ExpectGone(started.back(), nextDhcp, "");
        std::string notice;
        EXPECT_EQ(daemon.Stop(&notice), 0);
    }
}

// A start that fails after the service noted it, raised the prefix policy or made the route
// leaves none of it behind, the pid file with its notes included: a note left would have the
// next start put back what is no longer there.
TEST_F(DaemonTest, FailedStartLeavesNothing)
{
    OpenVpnStandIn stub("tovra-svc-failed-start");
    ASSERT_TRUE(stub.made);
    std::vector<std::string> env = StandInEnv(stub);
    Subreaper subreaper;

    struct Case {
        const char* name;
        const char* mode;  // of the OpenVPN stand-in
        bool tableBlocked;  // a folder stands where the table is written
        bool noProgram;     // no OpenVPN where the setting says
        const char* error;
    };
    const Case cases[] = {
        {"the table cannot be written", "normal", true, false, "rename failed :"},
        {"OpenVPN cannot be started", "normal", false, true, "CreateProcess failed :"},
        {"OpenVPN ends before its credentials", "exit", false, false, "openvpn ended before reading its credentials"},
    };
    const std::string machines = ReadBytes(stub.gai);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> caseEnv = env;
        caseEnv.push_back(std::string("STUB_MODE=") + c.mode);
        if (c.noProgram) caseEnv[0] = "TOVRA_OPENVPN=" + stub.dir.File("absent-openvpn");
        Daemon daemon({.isolated = true, .env = caseEnv});
        ASSERT_EQ(daemon.Notice(), "READY=1");
        Pkcs12Files files(daemon.dir());
        VpnCmdProxyRequest request = GoodRequest(files);
        Set(request.exec.remoteAddress, "198.18.7.7");
        const std::string pidFile = daemon.run() + "/" + OVPN_CMD_EXIT_EVENT_NAME;
        const std::string table = daemon.run() + "/" + NETSH_CMD_GAI_FILE_NAME;
        if (c.tableBlocked) {
            ASSERT_EQ(mkdir(table.c_str(), 0700), 0);
        }

        VpnCmdProxyResponse reply;
        ASSERT_TRUE(daemon.Transact(request, &reply));
        EXPECT_EQ(reply.success, 0);
        EXPECT_NE(std::string(reply.errorText).find(c.error), std::string::npos) << reply.errorText;
        if (c.tableBlocked) {
            ASSERT_EQ(rmdir(table.c_str()), 0);
        }
        ExpectNothingLeft(daemon, stub.gai, machines);
        std::string notice;
        EXPECT_EQ(daemon.Stop(&notice), 0);
    }
}

}  // namespace
