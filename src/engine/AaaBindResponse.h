// What a bind hands back: the parameters of the VPN that the broker gave out.
#pragma once

#include <cstdint>

#include "Ipaddr.h"

// The VPN protocols a bind can be asked for; OpenVPN is the one the engine requests.
enum QelConnProto : int32_t {
    QEL_CONN_PROTO_OPENVPN = 3,
};

enum AaaTransport : int32_t {
    AAA_TRANSPORT_TCP = 1,
    AAA_TRANSPORT_UDP = 2,
};

struct AaaBindResponse {
    QelConnProto connProto;
    int32_t isVirtualNetwork;  // 1 when the reply named a virtual box address
    char* user;                // the ticket for OpenVPN
    char* password;            // 64 lower-case hex digits
    char* dstAddress;
    Ipaddr boxAddress;         // LAN address of the tovra-box with its mask
    Ipaddr virtualBoxAddress;  // all zero when absent
    int32_t dstPort;
    int32_t localPort;         // source port the VPN must use; -1 for none
    int32_t transport;         // AaaTransport
    char* gateway;
    char* dns1;
    char* dns2;
    char* clientAddress;
    char* options;             // " --OPTION" for each option, joined
};

AaaBindResponse* AaaBindResponse_New();
void AaaBindResponse_Free(AaaBindResponse* response);
