/*
 * Checks the Ipaddr helpers, which parse "address/mask" text for IPv4 and IPv6, print it back,
 * compare networks and split a network in two. It also checks IfIpaddrs_Find, which looks for a
 * local interface on a given network. Parse and Str wrap the parse and print calls so that
 * failures show the recorded message, and most cases are tables of input with the expected printed
 * text or message prefix. IPv4 addresses and masks are held in host byte order and IPv6 ones as 16
 * bytes; the printed mask is always in dotted or colon form, never a prefix length. The interface
 * test forks a child that enters a fresh network namespace, builds links with the ip command and
 * reports one line per case through a pipe.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "IfIpaddrs.h"
#include "Ipaddr.h"
#include "QelError_linux.h"

namespace {

Ipaddr Parse(const char* text)
{
    // Zero-initialized so that memcmp between two parses sees no stray bytes.
    Ipaddr ip{};
    EXPECT_TRUE(Ipaddr_InitWithStr(&ip, text)) << text << ": " << QelGetLastError()->message;
    return ip;
}

std::string Str(const Ipaddr& ip)
{
    // Zeroed, so a failed print gives an empty string.
    char out[IPADDR_STR_WITH_MASK_ROOM] = {};
    EXPECT_TRUE(Ipaddr_GetStr(&ip, out, sizeof out)) << QelGetLastError()->message;
    return out;
}

struct ParseCase {
    const char* input;
    const char* text;     // Ipaddr_GetStr of the result; null when the parse fails
    const char* message;  // start of the recorded message when it fails
};

TEST(Ipaddr, ParsesTextForms)
{
    const ParseCase cases[] = {
        {"10.0.0.1/8", "10.0.0.1/255.0.0.0", nullptr},
        {"10.0.0.1/255.0.0.0", "10.0.0.1/255.0.0.0", nullptr},
        {"10.0.0.1/32", "10.0.0.1/255.255.255.255", nullptr},
        {"10.0.0.1/1", "10.0.0.1/128.0.0.0", nullptr},
        {"192.168.1.77/255.0.255.0", "192.168.1.77/255.0.255.0", nullptr},  // not contiguous: kept
        {"10.0.0.1/0", nullptr, "invalid mask : 10.0.0.1/0"},
        {"10.0.0.1/33", nullptr, "invalid mask : 10.0.0.1/33"},
        {"10.0.0.1/", nullptr, "invalid mask : 10.0.0.1/"},
        {"10.0.0.1/24abc", nullptr, "invalid mask : 10.0.0.1/24abc"},
        {"10.0.0.1/ffff::", nullptr, "invalid mask : 10.0.0.1/ffff::"},
        {"10.0.0.1", nullptr, "invalid str :10.0.0.1"},
        {"10.0.0.256/24", nullptr, "failed inet_pton : 10.0.0.256 :"},
        {"10.0.0.1/255.0.0.x", nullptr, "failed inet_pton : 255.0.0.x :"},
        {"fe80::1/64", "fe80::1/ffff:ffff:ffff:ffff::", nullptr},
        {"fe80::1/65", "fe80::1/ffff:ffff:ffff:ffff:8000::", nullptr},
        {"fe80::1/128", "fe80::1/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", nullptr},
        {"fe80::1/ffff:ffff::", "fe80::1/ffff:ffff::", nullptr},
        {"fe80::1/129", nullptr, "invalid mask : fe80::1/129"},
        {"fe80::1/0", nullptr, "invalid mask : fe80::1/0"},
        {"fe80::zz/64", nullptr, "failed inet_pton : fe80::zz :"},
        {"fe80::1/ffff::zz", nullptr, "failed inet_pton : ffff::zz :"},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.input);
        Ipaddr ip{};
        bool ok = Ipaddr_InitWithStr(&ip, c.input);
        ASSERT_EQ(ok, c.text != nullptr) << QelGetLastError()->message;
        if (ok) {
            // A colon anywhere marks IPv6, which holds here because no IPv4 input contains one.
            EXPECT_EQ(ip.family, std::strchr(c.input, ':') ? IPADDR_FAMILY_V6 : IPADDR_FAMILY_V4);
            EXPECT_EQ(Str(ip), c.text);
        } else {
            EXPECT_EQ(QelGetLastError()->code, QEL_ERR_SYSTEM);
            // Only the start is compared, since the inet_pton messages continue with further text.
            EXPECT_EQ(std::string(QelGetLastError()->message).rfind(c.message, 0), 0u) << QelGetLastError()->message;
        }
    }
}

TEST(Ipaddr, Ipv4FieldsAreHostOrderAndPrefixMaskIsExact)
{
    Ipaddr ip = Parse("10.0.0.1/8");
    EXPECT_EQ(ip.v4.address, 0x0A000001u);
    EXPECT_EQ(ip.v4.mask, 0xFF000000u);
    Ipaddr dotted = Parse("10.0.0.1/255.0.0.0");
    EXPECT_EQ(std::memcmp(&ip, &dotted, sizeof ip), 0);

    Ipaddr v6 = Parse("fe80::1/64");
    // /64 sets the first 8 of the 16 mask bytes.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(v6.v6.mask[i], i < 8 ? 0xFF : 0x00) << i;
    EXPECT_EQ(v6.v6.address[0], 0xFE);
    EXPECT_EQ(v6.v6.address[15], 0x01);
}

TEST(Ipaddr, NetworkAndOverlap)
{
    Ipaddr wide = Parse("192.168.0.0/16");
    Ipaddr lan = Parse("192.168.1.0/24");
    Ipaddr other = Parse("192.168.2.0/24");
    Ipaddr host = Parse("192.168.1.77/24");
    Ipaddr v6 = Parse("fe80::1/64");
    Ipaddr v6net = Parse("fe80::/10");

    // Overlap is symmetric and holds when either network contains the other, while .1.0/24 and
    // .2.0/24 are disjoint.
    EXPECT_TRUE(Ipaddr_IsOverlapped(&wide, &lan));
    EXPECT_TRUE(Ipaddr_IsOverlapped(&lan, &wide));
    EXPECT_FALSE(Ipaddr_IsOverlapped(&lan, &other));
    EXPECT_FALSE(Ipaddr_IsOverlapped(&other, &lan));
    // A host address with its own /24 overlaps the network it sits in.
    EXPECT_TRUE(Ipaddr_IsOverlapped(&host, &lan));
    // Networks of different families never overlap.
    EXPECT_FALSE(Ipaddr_IsOverlapped(&lan, &v6));
    EXPECT_FALSE(Ipaddr_IsOverlapped(&v6, &lan));
    EXPECT_TRUE(Ipaddr_IsOverlapped(&v6, &v6net));

    // The address is masked with the network's mask, not its own.
    EXPECT_TRUE(Ipaddr_IsInNetwork(&lan, &wide));
    EXPECT_FALSE(Ipaddr_IsInNetwork(&wide, &lan));
    EXPECT_FALSE(Ipaddr_IsInNetwork(&v6, &wide));

    Ipaddr net{};
    // GetNetwork clears the host bits and keeps the mask, so .77 becomes .0.
    ASSERT_TRUE(Ipaddr_GetNetwork(&host, &net));
    EXPECT_EQ(Str(net), "192.168.1.0/255.255.255.0");
    ASSERT_TRUE(Ipaddr_GetNetwork(&v6, &net));
    EXPECT_EQ(Str(net), "fe80::/ffff:ffff:ffff:ffff::");
}

struct HalfCase {
    const char* network;
    const char* first;   // null: the split fails
    const char* second;  // or the message
};

TEST(Ipaddr, HalfNetwork)
{
    const HalfCase cases[] = {
        {"192.168.1.77/24", "192.168.1.0/255.255.255.128", "192.168.1.128/255.255.255.128"},
        {"192.168.1.200/25", "192.168.1.128/255.255.255.192", "192.168.1.192/255.255.255.192"},
        {"198.18.0.0/31", "198.18.0.0/255.255.255.255", "198.18.0.1/255.255.255.255"},
        {"0.0.0.0/0.0.0.0", "0.0.0.0/128.0.0.0", "128.0.0.0/128.0.0.0"},
        {"10.0.0.1/32", nullptr, "prefix is 32"},
        {"2001:db8::/32", "2001:db8::/ffff:ffff:8000::", "2001:db8:8000::/ffff:ffff:8000::"},
        {"2001:db8::1/64", "2001:db8::/ffff:ffff:ffff:ffff:8000::", "2001:db8:0:0:8000::/ffff:ffff:ffff:ffff:8000::"},
        // A host address whose new bit is set: still lower half, then upper half.
        {"2001:db8::8000:0:0:1/64", "2001:db8::/ffff:ffff:ffff:ffff:8000::",
         "2001:db8:0:0:8000::/ffff:ffff:ffff:ffff:8000::"},
        {"2001:db8::ff/121", "2001:db8::80/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffc0",
         "2001:db8::c0/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffc0"},
        {"2001:db8::1/127", "2001:db8::/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
         "2001:db8::1/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        {"2001:db8::1/128", nullptr, "prefix is 128"},
    };
    for (const HalfCase& c : cases) {
        SCOPED_TRACE(c.network);
        Ipaddr net = Parse(c.network);
        Ipaddr first{}, second{};
        bool ok = Ipaddr_HalfNetwork(&net, &first, &second);
        ASSERT_EQ(ok, c.first != nullptr);
        if (ok) {
            EXPECT_EQ(Str(first), c.first);
            EXPECT_EQ(Str(second), c.second);
            EXPECT_EQ(first.family, net.family);
        } else {
            EXPECT_EQ(QelGetLastError()->code, QEL_ERR_SYSTEM);
            // On failure, the message gives the prefix that cannot be split.
            EXPECT_STREQ(QelGetLastError()->message, c.second);
        }
    }
}

TEST(Ipaddr, TextFormsWithoutMaskOrAddress)
{
    Ipaddr v4 = Parse("192.168.1.77/24");
    char out[IPADDR_STR_ROOM] = {};
    ASSERT_TRUE(Ipaddr_GetStrWithoutPrefix(&v4, out));
    EXPECT_STREQ(out, "192.168.1.77");
    ASSERT_TRUE(Ipaddr_GetStrWithoutAddr(&v4, out));
    EXPECT_STREQ(out, "255.255.255.0");

    // The callers' 65-byte room is refused for IPv6 even when the text would fit;
    // a room for the longest IPv6 text works.
    Ipaddr v6 = Parse("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/ffff:ffff:ffff:ffff:ffff:ffff:ffff:fff0");
    Ipaddr shortv6 = Parse("fe80::1/64");
    for (const Ipaddr* ip : {&v6, &shortv6}) {
        EXPECT_FALSE(Ipaddr_GetStrWithoutPrefix(ip, out));
        EXPECT_STREQ(QelGetLastError()->message, "buffer size is too small");
        EXPECT_EQ(QelGetLastError()->code, QEL_ERR_SYSTEM);
        EXPECT_FALSE(Ipaddr_GetStrWithoutAddr(ip, out));
        EXPECT_STREQ(QelGetLastError()->message, "buffer size is too small");
    }
    // 66 bytes, one more than the refused room, are accepted by the variants that take a size.
    char wide[66] = {};
    ASSERT_TRUE(_Ipaddrv6_GetStrWithoutPrefix(&v6, wide, sizeof wide));
    EXPECT_STREQ(wide, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
    ASSERT_TRUE(_Ipaddrv6_GetStrWithoutAddr(&v6, wide, sizeof wide));
    EXPECT_STREQ(wide, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fff0");
}

TEST(Ipaddr, AddressWithMaskNeverOverrunsTheRoom)
{
    Ipaddr v4 = Parse("255.255.255.255/32");
    char out[32];
    // The 'X' fill shows whether anything was written at index 31.
    std::memset(out, 'X', sizeof out);
    EXPECT_FALSE(Ipaddr_GetStr(&v4, out, 31));  // needs 32 bytes with the zero
    EXPECT_STREQ(QelGetLastError()->message, "buffer size is too small");
    // The refused call wrote nothing into out[31], the byte past the 31-byte room.
    EXPECT_EQ(out[31], 'X');
    // 31 characters plus the zero fit exactly in 32 bytes.
    ASSERT_TRUE(Ipaddr_GetStr(&v4, out, 32));
    EXPECT_STREQ(out, "255.255.255.255/255.255.255.255");
}

// ---- local interfaces, inside a network namespace of the test's own ----

struct FindCase {
    const char* network;
    int expected;
    // Null when no interface is expected; the child prints "-" then.
    const char* found;  // Ipaddr_GetStr of the matching interface
};

bool Run(const char* cmd)
{
    // Output is discarded; only the exit status counts, and system returns 0 only when the shell
    // command exits with 0.
    std::string line = std::string(cmd) + " >/dev/null 2>&1";
    return std::system(line.c_str()) == 0;
}

// In a child that owns a fresh namespace: loopback up, v0 198.18.5.1/24 up,
// v2 198.18.7.1/24 down. Writes one result line per case to fd.
[[noreturn]] void ChildInNamespace(int fd, const FindCase* cases, size_t n)
{
    std::string report;
    // Moves the child out of the test process's namespace; a failure here becomes a skip in the
    // parent.
    if (unshare(CLONE_NEWNET) != 0) {
        report = "unshare\n";
    } else if (!Run("ip link set lo up") || !Run("ip link add v0 type veth peer name v1") ||
               !Run("ip addr add 198.18.5.1/24 dev v0") || !Run("ip link set v0 up") || !Run("ip link set v1 up") ||
               !Run("ip link add v2 type veth peer name v3") || !Run("ip addr add 198.18.7.1/24 dev v2") ||
               !Run("ip link set v3 up")) {
        // v0 is usable because both ends of its pair are up, while v2 keeps its address but stays
        // down, so this case tests the up check alone.
        report = "setup\n";
    } else {
        for (size_t i = 0; i < n; ++i) {
            Ipaddr net{};
            Ipaddr found{};
            // "-" stays when no interface is found.
            char text[IPADDR_STR_WITH_MASK_ROOM] = "-";
            // -2 marks a network text that failed to parse, distinct from the results of Find
            // itself.
            int r = Ipaddr_InitWithStr(&net, cases[i].network) ? IfIpaddrs_Find(&net, &found) : -2;
            if (r == 0) Ipaddr_GetStr(&found, text, sizeof text);
            // The same answer when the caller does not want the interface.
            if (IfIpaddrs_Find(&net, nullptr) != r) r = -3;
            // A -3 in the line marks a case where passing null for the output changed the answer.
            report += std::to_string(r) + " " + text + "\n";
        }
    }
    (void)!write(fd, report.data(), report.size());
    // _exit skips the exit handlers of the forked copy, so only the parent reports gtest results.
    _exit(0);
}

TEST(IfIpaddrs, FindsOnlyInterfacesThatAreUp)
{
    // unshare with CLONE_NEWNET needs root.
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";

    const FindCase cases[] = {
        {"198.18.5.0/24", 0, "198.18.5.1/255.255.255.0"},
        {"198.18.5.128/25", 0, "198.18.5.1/255.255.255.0"},  // a part of the local network
        {"198.18.0.0/15", 0, "198.18.5.1/255.255.255.0"},    // a network holding it
        {"198.19.5.0/24", 1, nullptr},                       // unrelated
        {"198.18.7.0/24", 1, nullptr},                       // only on an interface that is down
        {"127.0.0.0/8", 0, "127.0.0.1/255.0.0.0"},
        {"fe80::/10", 1, nullptr},  // IPv6 networks never match
    };
    const size_t n = sizeof cases / sizeof cases[0];

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child closes the read end and never returns, so the parent's reads reach end of file
    // once the child exits.
    if (pid == 0) {
        close(fds[0]);
        ChildInNamespace(fds[1], cases, n);
    }
    // The parent must close its own write end, or read would never see end of file.
    close(fds[1]);
    std::string report;
    char buf[512];
    ssize_t got;
    while ((got = read(fds[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<size_t>(got));
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);  // the namespace goes with the child

    if (report == "unshare\n") GTEST_SKIP() << "no network namespaces here";
    ASSERT_NE(report, "setup\n") << "ip commands failed in the namespace";

    // The report holds one line per case in table order, each "result text".
    size_t pos = 0;
    for (const FindCase& c : cases) {
        SCOPED_TRACE(c.network);
        size_t end = report.find('\n', pos);
        ASSERT_NE(end, std::string::npos);
        std::string line = report.substr(pos, end - pos);
        pos = end + 1;
        // Result 0 with the interface's address and mask, or 1 with "-".
        std::string expected = std::to_string(c.expected) + " " + (c.found ? c.found : "-");
        EXPECT_EQ(line, expected);
    }
}

}  // namespace
