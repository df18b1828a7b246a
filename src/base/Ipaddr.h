// IP addresses with their mask or prefix, as the broker's replies describe
// networks, and the tests and text forms the engine needs of them.
#pragma once

#include <cstddef>
#include <cstdint>

enum IpaddrFamily : int32_t {
    IPADDR_FAMILY_V4 = 0,
    IPADDR_FAMILY_V6 = 1,
};

// Room of the texts without mask or without address (64 characters and the
// terminating zero); the engine's buffers and the launcher's fields are this size.
constexpr size_t IPADDR_STR_ROOM = 65;
// Room of the address-with-mask text (129 characters and the terminating zero).
constexpr size_t IPADDR_STR_WITH_MASK_ROOM = 130;

struct Ipaddrv4 {
    uint32_t address;  // host byte order
    uint32_t mask;     // host byte order
};

struct Ipaddrv6 {
    uint8_t address[16];  // network byte order
    uint8_t mask[16];
};

// A host address with its mask (an interface) or a network; copied by value.
struct Ipaddr {
    int32_t family;  // IpaddrFamily
    union {
        Ipaddrv4 v4;
        Ipaddrv6 v6;
    };
};

// "ADDRESS/MASK": the mask is dotted IPv4 or IPv6 text, or a prefix length.
// The family is IPv6 when the address part holds ':'.
bool Ipaddr_InitWithStr(Ipaddr* ip, const char* str);
bool _Ipaddrv4_Init(Ipaddr* ip, const char* addr, const char* mask);
bool _Ipaddrv6_Init(Ipaddr* ip, const char* addr, const char* mask);

// Whether addr masked with network's mask equals network's address masked the same way.
bool Ipaddr_IsInNetwork(const Ipaddr* addr, const Ipaddr* network);
// Whether either lies in the other's network; false when the families differ.
bool Ipaddr_IsOverlapped(const Ipaddr* a, const Ipaddr* b);
// Address AND mask, same mask and family.
bool Ipaddr_GetNetwork(const Ipaddr* ip, Ipaddr* network);
// The two networks one prefix bit longer that make up the network.
bool Ipaddr_HalfNetwork(const Ipaddr* network, Ipaddr* first, Ipaddr* second);

// "address/mask" (at most room - 1 characters; the callers give IPADDR_STR_WITH_MASK_ROOM).
bool Ipaddr_GetStr(const Ipaddr* ip, char* out, size_t room);
bool _Ipaddrv4_GetStr(const Ipaddr* ip, char* out, size_t room);
bool _Ipaddrv6_GetStr(const Ipaddr* ip, char* out, size_t room);

// Address only / mask only; out holds IPADDR_STR_ROOM bytes.
bool Ipaddr_GetStrWithoutPrefix(const Ipaddr* ip, char* out);
bool Ipaddr_GetStrWithoutAddr(const Ipaddr* ip, char* out);
bool _Ipaddrv4_GetStrWithoutPrefix(const Ipaddr* ip, char* out, size_t room);
bool _Ipaddrv4_GetStrWithoutAddr(const Ipaddr* ip, char* out, size_t room);
// Refuse a room that cannot hold the longest IPv6 text.
bool _Ipaddrv6_GetStrWithoutPrefix(const Ipaddr* ip, char* out, size_t room);
bool _Ipaddrv6_GetStrWithoutAddr(const Ipaddr* ip, char* out, size_t room);
