// The two control-socket records between the client's engine and the launcher
// service: little-endian integers, zero-terminated single-byte texts in
// fixed-width fields, every unused byte zero, no version field. Both programs
// are built from this one layout.
#pragma once

#include <cstddef>
#include <cstdint>

// The int16_t base type lets the value fill the two-byte method field at offset 0.
enum VpnCmdProxyRequestMethod : int16_t {
    VPN_CMD_PROXY_EXEC = 0,
    VPN_CMD_PROXY_KILL = 1,
};

#pragma pack(push, 1)
// Packed to 1 byte, the exec part is 2220 bytes: the 2256-byte request minus its 36-byte head.
struct VpnCmdProxyExecRequest {
    int32_t securityArchVer;
    int32_t connProto;
    int32_t isVirtualNetwork;
    char user[128];
    char password[128];
    char pkcs12Path[260];
    char remoteAddress[65];
    // Brings remotePort to offset 632 (564 + 65 + 3), a multiple of 4.
    uint8_t padding1[3];
    int32_t remotePort;
    int32_t localPort;
    int32_t transport;  // 2 UDP, anything else TCP
    char routeGateway[65];
    char tunnelNetmask[65];
    char dns1[65];
    char dns2[65];
    char tunnelLocalAddress[65];
    char route1Network[65];
    char route1Mask[65];
    char route2Network[65];
    char route2Mask[65];
    char options[1024];
    // options ends at byte 2217 of the exec part, and these three bytes take it to 2220.
    uint8_t padding2[3];
};

struct VpnCmdProxyRequest {
    int16_t method;  // VpnCmdProxyRequestMethod
    // Both Exec and Kill copy the 32 bytes from VpnCmdProxyAuthKey_Get here before sending.
    uint8_t key[32];
    // Puts exec at offset 36 (2 + 32 + 2).
    uint8_t padding[2];
    VpnCmdProxyExecRequest exec;
};

struct VpnCmdProxyResponse {
    uint8_t success;
    uint8_t padding[3];
    // pid and errorText share offset 4, and success picks the one to read: pid when nonzero,
    // errorText when zero.
    union {
        uint32_t pid;
        char errorText[1024];
    };
};
#pragma pack(pop)

// A field that is resized or moved fails the build here, instead of shifting every later byte on
// the socket.
static_assert(sizeof(VpnCmdProxyRequest) == 2256);
static_assert(offsetof(VpnCmdProxyRequest, method) == 0);
static_assert(offsetof(VpnCmdProxyRequest, key) == 2);
static_assert(offsetof(VpnCmdProxyRequest, exec) == 36);
static_assert(offsetof(VpnCmdProxyRequest, exec.securityArchVer) == 36);
static_assert(offsetof(VpnCmdProxyRequest, exec.connProto) == 40);
static_assert(offsetof(VpnCmdProxyRequest, exec.isVirtualNetwork) == 44);
static_assert(offsetof(VpnCmdProxyRequest, exec.user) == 48);
static_assert(offsetof(VpnCmdProxyRequest, exec.password) == 176);
static_assert(offsetof(VpnCmdProxyRequest, exec.pkcs12Path) == 304);
static_assert(offsetof(VpnCmdProxyRequest, exec.remoteAddress) == 564);
static_assert(offsetof(VpnCmdProxyRequest, exec.remotePort) == 632);
static_assert(offsetof(VpnCmdProxyRequest, exec.localPort) == 636);
static_assert(offsetof(VpnCmdProxyRequest, exec.transport) == 640);
static_assert(offsetof(VpnCmdProxyRequest, exec.routeGateway) == 644);
static_assert(offsetof(VpnCmdProxyRequest, exec.tunnelNetmask) == 709);
static_assert(offsetof(VpnCmdProxyRequest, exec.dns1) == 774);
static_assert(offsetof(VpnCmdProxyRequest, exec.dns2) == 839);
static_assert(offsetof(VpnCmdProxyRequest, exec.tunnelLocalAddress) == 904);
static_assert(offsetof(VpnCmdProxyRequest, exec.route1Network) == 969);
static_assert(offsetof(VpnCmdProxyRequest, exec.route1Mask) == 1034);
static_assert(offsetof(VpnCmdProxyRequest, exec.route2Network) == 1099);
static_assert(offsetof(VpnCmdProxyRequest, exec.route2Mask) == 1164);
static_assert(offsetof(VpnCmdProxyRequest, exec.options) == 1229);
// 1028 is the 4-byte head plus the 1024-byte errorText, the larger member of the union.
static_assert(sizeof(VpnCmdProxyResponse) == 1028);
static_assert(offsetof(VpnCmdProxyResponse, success) == 0);
static_assert(offsetof(VpnCmdProxyResponse, pid) == 4);
static_assert(offsetof(VpnCmdProxyResponse, errorText) == 4);

// Little-endian hosts only: the records are written and read as they lie in memory.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
