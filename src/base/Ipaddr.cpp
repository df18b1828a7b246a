/*
 * Parses "address/mask" text into Ipaddr values, IPv4 as a host-order 32-bit address and mask,
 * IPv6 as 16 address and 16 mask bytes, and writes them back as text. The mask may be a prefix
 * length or a full mask in address notation. Containment, overlap, network and half-network
 * helpers work on these masks bit by bit. Failures are recorded through QEL_SET_ERROR and return
 * false.
 */
#include "Ipaddr.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "QelError_linux.h"

namespace {

// Longer input is cut at this many characters before parsing.
constexpr size_t kMaxInput = 129;

// A prefix length: decimal digits only, so "24abc" or "" is not taken as a number.
bool ParsePrefix(const char* text, int max, int* out)
{
    if (!*text) return false;
    int value = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + (*p - '0');
        // Checking against max inside the loop also stops overflow on long runs of digits.
        if (value > max) return false;
    }
    // A prefix of 0 is refused, so "/0" never yields an all-zero mask.
    if (value < 1) return false;
    *out = value;
    return true;
}

// inet_pton says nothing in errno for text it cannot read.
int PtonErrno(int rc) { return rc == 0 ? EINVAL : errno; }

bool V4Text(uint32_t host_order, char* out, size_t room)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(host_order);
    char host[NI_MAXHOST];
    // NI_NUMERICHOST gives the dotted text without any name lookup.
    int rc = getnameinfo(reinterpret_cast<const sockaddr*>(&sa), sizeof sa, host, sizeof host, nullptr, 0,
                         NI_NUMERICHOST);
    // errno carries a meaning only when getnameinfo reports EAI_SYSTEM.
    if (rc != 0) return QEL_SET_ERROR(QEL_ERR_SYSTEM, rc == EAI_SYSTEM ? errno : 0, "getnameinfo failed");
    // The text and its terminating zero must both fit in room.
    if (std::strlen(host) >= room) return QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "buffer size is too small");
    std::memcpy(out, host, std::strlen(host) + 1);
    return true;
}

bool V6Text(const uint8_t bytes[16], char* out, size_t room)
{
    char text[INET6_ADDRSTRLEN];
    // inet_ntop writes the compressed IPv6 form, e.g. "fe80::1".
    if (!inet_ntop(AF_INET6, bytes, text, sizeof text)) return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "inet_ntop failed");
    if (std::strlen(text) >= room) return QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "buffer size is too small");
    std::memcpy(out, text, std::strlen(text) + 1);
    return true;
}

bool JoinWithSlash(const char* left, const char* right, char* out, size_t room)
{
    int n = std::snprintf(out, room, "%s/%s", left, right);
    if (n < 0 || static_cast<size_t>(n) >= room) {
        // On overflow out is left as an empty text rather than a cut one.
        if (room) out[0] = '\0';
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "buffer size is too small");
    }
    return true;
}

bool IsV6(const Ipaddr* ip) { return ip->family == IPADDR_FAMILY_V6; }

}  // namespace

bool Ipaddr_InitWithStr(Ipaddr* ip, const char* str)
{
    char text[kMaxInput + 1] = {};
    std::strncpy(text, str ? str : "", kMaxInput);
    char* slash = std::strchr(text, '/');
    // Both address and mask are required: text without "/" is refused.
    if (!slash) return QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "invalid str :%s", text);
    *slash = '\0';
    const char* mask = slash + 1;
    // A colon anywhere before the slash selects IPv6.
    if (std::strchr(text, ':')) return _Ipaddrv6_Init(ip, text, mask);
    return _Ipaddrv4_Init(ip, text, mask);
}

bool _Ipaddrv4_Init(Ipaddr* ip, const char* addr, const char* mask)
{
    in_addr a{};
    int rc = inet_pton(AF_INET, addr, &a);
    // inet_pton returns 1 on success, 0 for unreadable text and -1 for an unknown family.
    if (rc != 1) return QEL_SET_ERROR(QEL_ERR_SYSTEM, PtonErrno(rc), "failed inet_pton : %s", addr);

    uint32_t mask_value = 0;
    if (!std::strchr(mask, '.')) {
        int prefix = 0;
        if (!ParsePrefix(mask, 32, &prefix)) return QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "invalid mask : %s/%s", addr, mask);
        // Shifting a 32-bit value by 32 is undefined, hence the separate case; for /24 the shift
        // gives ~0x000000FF = 0xFFFFFF00.
        mask_value = prefix == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> prefix);
    } else {
        in_addr m{};
        rc = inet_pton(AF_INET, mask, &m);
        if (rc != 1) return QEL_SET_ERROR(QEL_ERR_SYSTEM, PtonErrno(rc), "failed inet_pton : %s", mask);
        // Taken as it stands, contiguous or not.
        mask_value = ntohl(m.s_addr);
    }

    // ip changes only after both parts have parsed, so a failure leaves it as it was.
    std::memset(ip, 0, sizeof *ip);
    ip->family = IPADDR_FAMILY_V4;
    ip->v4.address = ntohl(a.s_addr);
    ip->v4.mask = mask_value;
    return true;
}

bool _Ipaddrv6_Init(Ipaddr* ip, const char* addr, const char* mask)
{
    uint8_t mask_bytes[16] = {};
    if (!std::strchr(mask, ':')) {
        int prefix = 0;
        if (!ParsePrefix(mask, 128, &prefix)) return QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "invalid mask : %s/%s", addr, mask);
        int i = 0;
        // Whole bytes first, then the remaining bits from the top: /20 gives FF FF F0 followed by
        // zeros.
        for (; prefix >= 8; prefix -= 8) mask_bytes[i++] = 0xFF;
        if (prefix > 0) mask_bytes[i] = static_cast<uint8_t>(0xFF << (8 - prefix));
    } else {
        // A mask containing a colon is read as a full IPv6 mask and taken as it stands.
        int rc = inet_pton(AF_INET6, mask, mask_bytes);
        if (rc != 1) return QEL_SET_ERROR(QEL_ERR_SYSTEM, PtonErrno(rc), "failed inet_pton : %s", mask);
    }

    uint8_t addr_bytes[16] = {};
    int rc = inet_pton(AF_INET6, addr, addr_bytes);
    if (rc != 1) return QEL_SET_ERROR(QEL_ERR_SYSTEM, PtonErrno(rc), "failed inet_pton : %s", addr);

    std::memset(ip, 0, sizeof *ip);
    ip->family = IPADDR_FAMILY_V6;
    std::memcpy(ip->v6.address, addr_bytes, 16);
    std::memcpy(ip->v6.mask, mask_bytes, 16);
    return true;
}

bool Ipaddr_IsInNetwork(const Ipaddr* addr, const Ipaddr* network)
{
    if (addr->family != network->family) return false;
    if (!IsV6(network)) {
        // Only the network's mask is applied to both sides; addr's own mask is ignored.
        return (addr->v4.address & network->v4.mask) == (network->v4.address & network->v4.mask);
    }
    for (int i = 0; i < 16; ++i) {
        if ((addr->v6.address[i] & network->v6.mask[i]) != (network->v6.address[i] & network->v6.mask[i])) return false;
    }
    return true;
}

bool Ipaddr_IsOverlapped(const Ipaddr* a, const Ipaddr* b)
{
    if (a->family != b->family) return false;
    return Ipaddr_IsInNetwork(a, b) || Ipaddr_IsInNetwork(b, a);
}

bool Ipaddr_GetNetwork(const Ipaddr* ip, Ipaddr* network)
{
    Ipaddr result = *ip;
    if (!IsV6(ip)) {
        result.v4.address = ip->v4.address & ip->v4.mask;
    } else {
        for (int i = 0; i < 16; ++i) result.v6.address[i] = ip->v6.address[i] & ip->v6.mask[i];
    }
    *network = result;
    return true;
}

bool Ipaddr_HalfNetwork(const Ipaddr* network, Ipaddr* first, Ipaddr* second)
{
    Ipaddr lo = *network;
    Ipaddr hi = *network;
    if (!IsV6(network)) {
        const uint32_t mask = network->v4.mask;
        // A /32 mask leaves no host bit to split.
        if (mask == 0xFFFFFFFFu) return QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "prefix is 32");
        // The highest bit the mask leaves open.
        const uint32_t bit = 0x80000000u >> __builtin_clz(~mask);
        lo.v4.address = network->v4.address & mask;
        lo.v4.mask = mask | bit;
        hi.v4.address = lo.v4.address | bit;
        hi.v4.mask = lo.v4.mask;
    } else {
        if (network->v6.mask[15] == 0xFF) return QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "prefix is 128");
        int i = 0;
        while (network->v6.mask[i] == 0xFF) ++i;  // stops at 15 at the latest
        const uint8_t mask = network->v6.mask[i];
        // The inverted byte is promoted to 32 bits, so 24 of the leading zeros are padding: for
        // mask byte 0xC0, ~mask is 0x3F, clz gives 26 and bit is 0x20.
        const uint8_t bit = static_cast<uint8_t>(0x80u >> (__builtin_clz(static_cast<uint8_t>(~mask)) - 24));
        // Address bytes after the split byte are cleared in both halves; their mask bytes stay as
        // they were.
        for (int j = i + 1; j < 16; ++j) {
            lo.v6.address[j] = 0;
            hi.v6.address[j] = 0;
        }
        // Both halves start from the network bits, so a host address whose new
        // bit is set still gives the lower half first and the upper half second.
        lo.v6.address[i] = network->v6.address[i] & mask;
        hi.v6.address[i] = static_cast<uint8_t>(lo.v6.address[i] | bit);
        lo.v6.mask[i] = static_cast<uint8_t>(mask | bit);
        hi.v6.mask[i] = lo.v6.mask[i];
    }
    *first = lo;
    *second = hi;
    return true;
}

bool Ipaddr_GetStr(const Ipaddr* ip, char* out, size_t room)
{
    return IsV6(ip) ? _Ipaddrv6_GetStr(ip, out, room) : _Ipaddrv4_GetStr(ip, out, room);
}

bool _Ipaddrv4_GetStr(const Ipaddr* ip, char* out, size_t room)
{
    char addr[IPADDR_STR_ROOM];
    char mask[IPADDR_STR_ROOM];
    if (!V4Text(ip->v4.address, addr, sizeof addr)) return false;
    if (!V4Text(ip->v4.mask, mask, sizeof mask)) return false;
    return JoinWithSlash(addr, mask, out, room);
}

bool _Ipaddrv6_GetStr(const Ipaddr* ip, char* out, size_t room)
{
    char addr[INET6_ADDRSTRLEN];
    char mask[INET6_ADDRSTRLEN];
    if (!V6Text(ip->v6.address, addr, sizeof addr)) return false;
    if (!V6Text(ip->v6.mask, mask, sizeof mask)) return false;
    return JoinWithSlash(addr, mask, out, room);
}

bool Ipaddr_GetStrWithoutPrefix(const Ipaddr* ip, char* out)
{
    // out must hold IPADDR_STR_ROOM bytes, the room both forms are given.
    return IsV6(ip) ? _Ipaddrv6_GetStrWithoutPrefix(ip, out, IPADDR_STR_ROOM)
                    : _Ipaddrv4_GetStrWithoutPrefix(ip, out, IPADDR_STR_ROOM);
}

bool Ipaddr_GetStrWithoutAddr(const Ipaddr* ip, char* out)
{
    return IsV6(ip) ? _Ipaddrv6_GetStrWithoutAddr(ip, out, IPADDR_STR_ROOM)
                    : _Ipaddrv4_GetStrWithoutAddr(ip, out, IPADDR_STR_ROOM);
}

bool _Ipaddrv4_GetStrWithoutPrefix(const Ipaddr* ip, char* out, size_t room)
{
    return V4Text(ip->v4.address, out, room);
}

bool _Ipaddrv4_GetStrWithoutAddr(const Ipaddr* ip, char* out, size_t room)
{
    return V4Text(ip->v4.mask, out, room);
}

// The longest IPv6 text the callers were sized against (with a scope id) is 65
// characters. Callers give 65 bytes, so these two forms serve IPv4 only, and the
// connection code relies on an IPv6 network failing here.
constexpr size_t kLongestIpv6TextRoom = 66;

bool _Ipaddrv6_GetStrWithoutPrefix(const Ipaddr* ip, char* out, size_t room)
{
    // The check comes before any formatting, so out is left untouched when room is short.
    if (room < kLongestIpv6TextRoom) return QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "buffer size is too small");
    return V6Text(ip->v6.address, out, room);
}

bool _Ipaddrv6_GetStrWithoutAddr(const Ipaddr* ip, char* out, size_t room)
{
    if (room < kLongestIpv6TextRoom) return QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "buffer size is too small");
    return V6Text(ip->v6.mask, out, room);
}
