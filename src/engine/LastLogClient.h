// The last-login exchange: right after a tunnel is up the engine logs in to the
// tovra-box through it and asks for the previous login, the expiry day, the
// security policy, the server's message and the current broker addresses. The
// signed sections of the reply are verified with the definition's CA key; every
// failure is reported as code 64.
#pragma once

#include <openssl/evp.h>

#include <cstdint>

#include "IniReader.h"
#include "QelProfileBody.h"
#include "QelProfileUpdateInfo.h"
#include "Thread_linux.h"

// The client's three user-agent texts (at most 31 characters each), given to
// the connection manager before every start.
struct QelClientInfo {
    char agentName[32];
    char agentVersion[32];
    char agentPlatform[32];
};

// Bit 0 of the bind flags: the client offers reconnection.
constexpr int32_t LAST_LOG_CLIENT_RECONNECT = 1;

struct LastLogClient {
    char* boxAddress;  // numeric, inside the tunnel
    char* loginId;
    char* password;
    char* clientId;
    char* boxId;
    char userAgent[128];
    int32_t bindFlags;
    EVP_PKEY* verifyKey;  // own reference to the definition's CA key
    LastLogInfo info;
};

// Copies the texts, takes client ID and box ID from the body, forms the user
// agent and takes a reference to the CA key. Null with the error set on failure.
LastLogClient* LastLogClient_New(const char* box_address, const char* login_id, const char* password,
                                 int32_t bind_flags, const QelProfileBody* body, const QelClientInfo* client_info);
// The whole exchange on the calling thread, cancelled by the thread's stop
// event. On success the information is filled; every failure ends as code 64.
bool LastLogClient_SyncInvoke(LastLogClient* client, Thread* thread);
void LastLogClient_Free(LastLogClient* client);

bool _LastLogClient_Invoke(LastLogClient* client, Thread* thread);
bool _LastLogClient_ReadCustomerSection(LastLogInfo* info, IniReader* reader, EVP_PKEY* key);
bool _LastLogClient_ReadSecurityPolicySection(LastLogInfo* info, IniReader* reader, EVP_PKEY* key,
                                              bool reconnect_offered);
bool _LastLogClient_ReadSessionSection(LastLogInfo* info, IniReader* reader, EVP_PKEY* key);
// A stop request on the thread (null: none) ends a long list of paragraphs as canceled.
bool _LastLogClient_ReadMessageSection(LastLogInfo* info, IniReader* reader, Thread* thread = nullptr);
