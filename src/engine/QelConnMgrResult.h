// The records in which the connection manager hands every outcome to the
// client: a start result after a connect, a stop result after a disconnect or
// the end of a watched connection. The receiver owns the record.
#pragma once

#include <cstdint>
#include <ctime>

#include "AaaBindResponse.h"
#include "Ipaddr.h"
#include "LastLogClient.h"  // QelClientInfo, the user-agent texts the manager keeps
#include "QelError_linux.h"
#include "QelProfileBody.h"
#include "QelProfileUpdateInfo.h"

// Which local network overlapped the tovra-box's networks.
enum QelConnCollisionKind : int32_t {
    QEL_CONN_COLLISION_NONE = 0,
    QEL_CONN_COLLISION_LAN = 1,              // a local network overlapped the box's LAN
    QEL_CONN_COLLISION_VIRTUAL_NETWORK = 2,  // only the virtual network was overlapped
};

struct QelConnMgrStartConnResult {
    bool success;
    char boxAddressText[IPADDR_STR_WITH_MASK_ROOM];         // "address/mask"; empty on failure
    char virtualBoxAddressText[IPADDR_STR_WITH_MASK_ROOM];  // all-zero address when the bind named none
    char* lastLoginHostName;
    struct tm lastLoginTime;  // all zero when there was no previous login
    struct tm expiryDate;
    int32_t maxVpnConnectionTerm;          // minutes
    int32_t vpnConnectionConfirmInterval;  // minutes
    int32_t messageType;                   // 0 none, 1 information, 2 warning, 3 error
    char* title;
    char* text;
    char* url;
    QelProfileUpdateInfo updateInfo;
    QelError error;         // failure: the worker's record; success: all zero
    int32_t collisionKind;  // QelConnCollisionKind
};

struct QelConnMgrStopConnResult {
    bool success;
    QelError error;  // failure: the worker's record; success: all zero
};

// Zeroed, with the update information's four ports at -1 (absent).
QelConnMgrStartConnResult* _QelConnMgrStartConnResult_New();
// A successful start. The last-login information's message and update
// information are moved into the result (its fields cleared), so the
// last-login client can be freed afterwards; info may be null.
QelConnMgrStartConnResult* QelConnMgrStartConnResult_NewWithTrueResult(const QelProfileBody* body,
                                                                       const AaaBindResponse* bind, LastLogInfo* info,
                                                                       const char* loginId, int32_t collisionKind);
void QelConnMgrStartConnResult_Free(QelConnMgrStartConnResult* result);

// Success form: success 1, error zero.
QelConnMgrStopConnResult* _QelConnMgrStopConnResult_New();
// Failure form: success 0 and a whole copy of error. Freed with free().
QelConnMgrStopConnResult* _QelConnMgrStopConnResult_New(const QelError* error);
