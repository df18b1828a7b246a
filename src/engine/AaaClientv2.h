// The bind of the second security architecture: the NAT-type test against the
// brokers of the connection definition, then three BIND requests on one TCP
// connection that authenticate PC and user and return the VPN parameters.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>

#include "AaaBindResponse.h"
#include "AaaClient.h"
#include "BaseProtoRequest.h"
#include "Buffer.h"
#include "ClientSocket.h"
#include "Thread_linux.h"

struct QelProfileBody;

// What the NAT-type test hands to the bind.
struct AaaNatTestResult {
    int32_t serverIndex;  // 0 or 1: the broker of the definition that answered
    int32_t transport;    // AaaTransport the test succeeded with
    int32_t localPort;    // source port the VPN must use, -1 when none was kept
    int32_t natPort;      // source port the broker saw in the deciding test
    int32_t natPattern;   // change of the seen port from the first test to the second
    char natType[32];     // "None", "StraightCone", "InflectiveCone" or "Symmetric"
    char keptAddressId[65];
};

// One TEST exchange.
struct AaaTestResult {
    int32_t localPort;    // local port of the socket that made the exchange
    int32_t natPort;      // the reply's Port
    uint8_t natDetected;  // the reply's Address differs from the socket's local address
    char alias[65];       // where the second test goes
    char keptAddressId[65];
};

// Room of a hex text of any digest (two digits per byte and the terminator).
constexpr size_t AAA_HEX_ROOM = 2 * EVP_MAX_MD_SIZE + 1;

// Time-outs of the broker exchanges, in the socket layer's one-second rounds.
struct AaaClientv2Timeouts {
    uint32_t bind;     // the BIND connection (30)
    uint32_t udpTest;  // each UDP TEST try (5)
    uint32_t tcpTest;  // the TCP TEST (10)
};
// Replaces the time-outs for the process (tests shorten them); null restores the defaults.
void _AaaClientv2_SetTimeouts(const AaaClientv2Timeouts* timeouts);
void _AaaClientv2_GetTimeouts(AaaClientv2Timeouts* timeouts);

// The bind slot of an AaaClient made for the second architecture.
AaaBindResponse* _AaaClientv2_Bind(AaaClient* client, const char* login_id, const char* password, int32_t bind_flags,
                                   const QelProfileBody* body, QelConnProto requested_proto, Thread* thread);

// One attempt against one server: connect and run the three sessions. Returns an AaaAttemptOutcome.
int32_t _BindSessions(AaaClient* client, const char* host, int32_t port, const char* lower_login_id,
                      const char* password_digest, int32_t bind_flags, const QelProfileBody* body,
                      QelConnProto requested_proto, const AaaNatTestResult* nat, Thread* thread,
                      AaaBindResponse* response);
// server_challenge receives a heap copy (free()) when the outcome is done.
int32_t _BindSession1(AaaClient* client, ClientSocket* sock, const QelProfileBody* body, char** server_challenge);
int32_t _BindSession2(AaaClient* client, ClientSocket* sock, const QelProfileBody* body,
                      const char* server_challenge);
int32_t _BindSession3(AaaClient* client, ClientSocket* sock, const QelProfileBody* body, QelConnProto requested_proto,
                      const char* server_challenge, const char* lower_login_id, const char* password_digest,
                      int32_t bind_flags, const AaaNatTestResult* nat, AaaBindResponse* response);
// Fills the response from the decrypted connection information (INI text).
bool _ReadContent(const Buffer* content, const char* lower_login_id, const char* password_digest, int32_t bind_flags,
                  const QelProfileBody* body, QelConnProto requested_proto, const AaaNatTestResult* nat,
                  AaaBindResponse* response);
// Records the error that a reply's status means.
void _SetAaaError(const BaseProtoResponse* reply);
// The outcome of an unexpected status; takes a redirect's target; records the error.
int32_t _SetAaaErrorWithReadingRedirectAndRetry(AaaClient* client, const BaseProtoResponse* reply);

// The NAT-type test of an OpenVPN bind.
bool _TestForOpenVpn(const QelProfileBody* body, Thread* thread, AaaNatTestResult* result);
// One test against one server with the transport's time-out and tries (local_port -1: none).
bool _TestWithRetry(int32_t transport, const char* host, int32_t port, int32_t local_port, Thread* thread,
                    int32_t server_index, AaaTestResult* result);
bool TestSession(int32_t transport, const char* host, int32_t port, int32_t local_port, uint32_t timeout,
                 Thread* thread, AaaTestResult* result);

// The authenticators and keys of the bind (hex texts are lower case and terminated).
// password digest: hex of the password under the digest that the password type names.
bool _AaaClientv2_PasswordDigest(const char* password_type, const char* password, char out[AAA_HEX_ROOM]);
bool _AaaClientv2_ClientAuthenticate(const QelProfileBody* body, const char* server_challenge,
                                     char out[AAA_HEX_ROOM]);
bool _AaaClientv2_AaaAuthenticate(const QelProfileBody* body, const char* client_challenge, char out[AAA_HEX_ROOM]);
bool _AaaClientv2_LoginId(const QelProfileBody* body, const char* lower_login_id, const char* server_challenge,
                          char out[AAA_HEX_ROOM]);
bool _AaaClientv2_UserAuthenticate(const QelProfileBody* body, const char* lower_login_id,
                                   const char* password_digest, int32_t bind_flags, const char* server_challenge,
                                   char out[AAA_HEX_ROOM]);
bool _AaaClientv2_ContentKey(const QelProfileBody* body, const char* server_challenge, uint8_t out[32]);
bool _AaaClientv2_ContentSignature(const uint8_t key[32], const Buffer* content, char out[AAA_HEX_ROOM]);
bool _AaaClientv2_VpnPassword(const QelProfileBody* body, const char* lower_login_id, const char* password_digest,
                              int32_t bind_flags, const char* ticket, char out[AAA_HEX_ROOM]);
