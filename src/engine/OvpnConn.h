// The OpenVPN connection: writes the definition's PKCS#12 bundle for OpenVPN,
// has the launcher service start OpenVPN, reads OpenVPN's output until it
// reports that its start completed or failed, and ends it again.
#pragma once

#include <cstdint>

#include "AaaBindResponse.h"
#include "ClientSocketReader.h"
#include "Ipaddr.h"
#include "List.h"
#include "QelProfileBody.h"
#include "Thread_linux.h"
#include "VpnCmdProxy_linux.h"

struct QelConn;

// Time OpenVPN has from the exec request to its completion line.
constexpr int32_t OVPN_CONN_START_DEADLINE_SECONDS = 60;

struct OvpnConn {
    VpnCmdProxy* proxy;  // the launcher client of this connection; null when none
    Ipaddr boxNetwork;   // virtual box network in virtual mode, the box LAN otherwise
    bool hasRoutes;      // routes to conflicting local networks were handed to the start
    const char* tempDir;  // the manager's folder for temporary files (not owned)
    int32_t startDeadlineSeconds;  // OVPN_CONN_START_DEADLINE_SECONDS; tests shorten it
    // While the tunnel runs this thread keeps reading OpenVPN's output, so that
    // OpenVPN never blocks on a full FIFO between two status queries.
    Thread drainThread;
};

bool _OvpnConn_Start(QelConn* conn, const QelProfileBody* body, const AaaBindResponse* bind, const List* routes,
                     Thread* thread);
bool _OvpnConn_Stop(QelConn* conn);
// up: 1 while OpenVPN runs, 0 once it has ended.
bool _OvpnConn_GetStat(QelConn* conn, int32_t* up);
// Ends the output reader and releases what the connection still holds; the
// caller then frees the record.
void _OvpnConn_Free(QelConn* conn);
// Records why the tunnel got no address on the box network.
void _OvpnConn_SetIpAssignedError(int32_t isVirtualNetwork, const char* clientAddress);
// Waits (about 12 s at most) until the network is on a local interface.
bool _OvpnConn_WaitForBoxNetwork(const Ipaddr* boxNetwork);
// Read callback over the output FIFO: OpenVPN's end of output (every writer
// gone) counts as "nothing to read", so the process check decides.
int32_t _OvpnConn_ReadOutput(ClientSocketReader* reader);
// What one output line tells the start: 0 nothing watched for, otherwise a kind of its own.
int _OvpnConn_ClassifyLine(const char* line);
