// A VPN connection as the connection manager drives it: the variant's own
// fields, then four function slots. OpenVPN is the one variant.
#pragma once

#include <cstdint>

#include "AaaBindResponse.h"
#include "List.h"
#include "OvpnConn.h"
#include "QelProfileBody.h"
#include "Thread_linux.h"

typedef void (*QelConnFreeFunc)(QelConn* conn);
// thread: the manager's start worker; its stop event cancels the start.
typedef bool (*QelConnStartFunc)(QelConn* conn, const QelProfileBody* body, const AaaBindResponse* bind,
                                 const List* routes, Thread* thread);
typedef bool (*QelConnStopFunc)(QelConn* conn);
typedef bool (*QelConnGetStatFunc)(QelConn* conn, int32_t* up);

struct QelConn {
    OvpnConn ovpn;
    QelConnFreeFunc Free;  // releases what the variant holds; the caller then frees the record
    QelConnStartFunc Start;
    QelConnStopFunc Stop;
    QelConnGetStatFunc GetStat;
};

// The OpenVPN connection, zeroed, with tempDir referenced (not copied).
QelConn* QelConn_New(const char* tempDir);
