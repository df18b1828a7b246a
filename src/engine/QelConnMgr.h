// The connection manager: the engine's one entry point for making, watching and
// ending a VPN connection. Every command checks the state under the lock, starts
// one worker in the shared thread record and returns at once; the worker ends by
// handing a heap result record to the caller's callback.
#pragma once

#include <linux/limits.h>

#include <cstdint>
#include <mutex>

#include "AaaBindResponse.h"
#include "LastLogClient.h"
#include "List.h"
#include "QelConn.h"
#include "QelConnMgrResult.h"
#include "QelEnvKey.h"
#include "QelError_linux.h"
#include "QelProfileBody.h"
#include "QelProfileList.h"
#include "Thread_linux.h"

enum QelConnMgrState : int32_t {
    QEL_CONN_MGR_IDLE = 0,
    QEL_CONN_MGR_STARTING = 1,
    QEL_CONN_MGR_CONNECTED = 2,
    QEL_CONN_MGR_STOPPING = 3,
};

// Run on the worker thread; the receiver owns the record (null when it could not
// be allocated: a failure with code 255). They must not call back into the manager.
typedef void (*QelConnMgrStartConnCallback)(QelConnMgrStartConnResult* result, void* userData);
typedef void (*QelConnMgrStopConnCallback)(QelConnMgrStopConnResult* result, void* userData);

// The callback of the running command: the start worker uses the first, the stop
// and observe workers the second.
union QelConnMgrCallback {
    QelConnMgrStartConnCallback start;
    QelConnMgrStopConnCallback stop;
};

struct QelConnMgr {
    QelConn* conn;          // the current connection; cleared by whoever ends it
    int32_t state;          // QelConnMgrState, guarded by lock
    Thread thread;          // the one worker record: start, stop and observe run in it in turn
    std::mutex lock;        // guards state; the observer also holds it around its use of conn
    char* loginId;          // copies for the running start, freed by its worker
    char* password;
    int32_t bindFlags;
    QelProfileBody* profileBody;  // loaded for the running start; null when the load failed
    QelError savedError;          // why the load failed, reported by the start worker
    QelConnMgrCallback callback;
    void* userData;
    int32_t requestedProto;  // QelConnProto asked of the broker; 0 until SetConf
    QelClientInfo clientInfo;
    char tempDir[PATH_MAX];  // folder for temporary files (the OpenVPN bundle)
};

// The record lives until the process ends: there is no destructor.
QelConnMgr* _QelConnMgr_New();
// Before every start. A folder too long for tempDir fails with code 255.
bool QelConnMgr_SetConf(QelConnMgr* mgr, const char* tempDir, const QelClientInfo* clientInfo);
// True: the start callback will come exactly once.
bool QelConnMgr_StartConn(QelConnMgr* mgr, const char* loginId, const char* password,
                          const QelProfileSummary* entry, QelEnvKey* envKey, QelConnMgrStartConnCallback callback,
                          void* userData);
// Ends a running worker first (a start delivers its own result), then stops the connection.
bool QelConnMgr_StopConn(QelConnMgr* mgr, QelConnMgrStopConnCallback callback, void* userData);
// QelConnMgr_StopConn, waiting on the calling thread for its result.
bool QelConnMgr_SyncStopConn(QelConnMgr* mgr);
// Watches the running connection; the callback comes when the tunnel is gone or
// the watch was stopped (both successes).
bool QelConnMgr_ObserveConn(QelConnMgr* mgr, QelConnMgrStopConnCallback callback, void* userData);

unsigned _StartConnThread(void* arg);
unsigned _StopConnThread(void* arg);
unsigned _ObserveConnThread(void* arg);
void _SyncStopConnCallback(QelConnMgrStopConnResult* result, void* userData);

// A static client address must lie in the tovra-box's network (code 82).
bool _QelConnMgr_ValidateStaticIp(const AaaBindResponse* bind);
// Local networks overlapping the box's networks: the kind (QelConnCollisionKind) and,
// for a conflict, the two halves of the conflicting local network in routes (Ipaddr).
bool _QelConnMgr_CheckCollision(const AaaBindResponse* bind, List* routes, int32_t* collisionKind);

// Test hook, null in normal runs: asked before each result record is made; false
// makes that allocation fail as an exhausted heap would.
extern bool (*_QelConnMgr_TestHookAllocResult)();
