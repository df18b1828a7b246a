#include "QelConnMgr.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "AaaClientFactory.h"
#include "IfIpaddrs.h"
#include "Ipaddr.h"
#include "QelConnFactory.h"
#include "QelLogger.h"
#include "QelUtil.h"

// What the start worker records itself names it as the location.
#define START_WORKER_ERROR(code, ...) QelSetLastError("_StartConnThread", __FILE__, __LINE__, (code), 0, __VA_ARGS__)

bool (*_QelConnMgr_TestHookAllocResult)() = nullptr;

namespace {

// Seconds the user has to cancel before the VPN starts. One wait against one
// deadline: five waits of a second each would add up their overshoots, and a
// stop request ends the wait at once either way.
constexpr unsigned kCancelWaitSeconds = 5;
// After a failure: a stop request that came meanwhile turns it into "canceled".
constexpr unsigned kFinalWaitSeconds = 1;
constexpr unsigned kObservePeriodSeconds = 15;
constexpr auto kSyncStopPoll = std::chrono::milliseconds(300);
constexpr int kLastLogAttempts = 3;
constexpr int kIcmpEchoes = 3;

void SetState(QelConnMgr* mgr, int32_t state)
{
    std::lock_guard<std::mutex> hold(mgr->lock);
    mgr->state = state;
}

// The code refusing a request made while the manager is in `state`, 0 when `state` is the one
// the request needs (or none the manager knows).
int32_t StateRefusal(int32_t state, int32_t needed)
{
    if (state == needed) return 0;
    switch (state) {
    case QEL_CONN_MGR_IDLE:
        return QEL_ERR_STATE_IDLE;
    case QEL_CONN_MGR_STARTING:
        return QEL_ERR_STATE_STARTING;
    case QEL_CONN_MGR_CONNECTED:
        return QEL_ERR_STATE_CONNECTED;
    case QEL_CONN_MGR_STOPPING:
        return QEL_ERR_STATE_STOPPING;
    default:
        return 0;
    }
}

bool ResultAllowed()
{
    if (!_QelConnMgr_TestHookAllocResult || _QelConnMgr_TestHookAllocResult()) return true;
    return QEL_SET_ERROR(QEL_ERR_SYSTEM, ENOMEM, "malloc failed");
}

QelConnMgrStopConnResult* NewStopResult(bool success)
{
    if (!ResultAllowed()) return nullptr;
    return success ? _QelConnMgrStopConnResult_New() : _QelConnMgrStopConnResult_New(QelGetLastError());
}

// The end of a stop or observe worker: its result goes to the caller's callback
// (or is dropped when there is none).
unsigned FinishStopWorker(QelConnMgr* mgr, bool ok)
{
    QelConnMgrStopConnResult* result = NewStopResult(ok);
    QelConnMgrStopConnCallback callback = mgr->callback.stop;
    void* userData = mgr->userData;
    if (callback) {
        callback(result, userData);
    } else {
        std::free(result);
    }
    QelError_FreeThreadError();
    return 0;
}

// A failed start result with a copy of the worker's error record.
QelConnMgrStartConnResult* NewFailedStartResult()
{
    const QelError failure = *QelGetLastError();
    if (!ResultAllowed()) return nullptr;
    QelConnMgrStartConnResult* result = _QelConnMgrStartConnResult_New();
    if (!result) return nullptr;
    result->success = false;
    result->error = failure;
    return result;
}

void FreeConn(QelConnMgr* mgr)
{
    if (!mgr->conn) return;
    mgr->conn->Free(mgr->conn);
    std::free(mgr->conn);
    mgr->conn = nullptr;
}

// Ends a tunnel the start had already brought up. A successful stop keeps the
// start's own failure in the record; a failed one leaves its error and the
// connection, which still runs and must stay within reach of a stop command.
bool StopStartedConn(QelConnMgr* mgr)
{
    const QelError failure = *QelGetLastError();
    if (!mgr->conn->Stop(mgr->conn)) return false;
    *QelGetLastError() = failure;
    return true;
}

// "[warn]" line for a local network that overlaps one of the box's networks.
void LogCollision(const char* what, const Ipaddr* local)
{
    char text[IPADDR_STR_WITH_MASK_ROOM] = "";
    Ipaddr network{};
    const QelError kept = *QelGetLastError();
    if (!Ipaddr_GetNetwork(local, &network) || !Ipaddr_GetStr(&network, text, sizeof text)) text[0] = '\0';
    *QelGetLastError() = kept;
    char line[256];
    std::snprintf(line, sizeof line, "Collision %s collision :%.64s", what, text);
    QEL_LOG_WARN(line);
}

// Looks for one of the box's addresses among this machine's own; a hit is logged and
// becomes the collision reported and the local network taken over. False when the
// lookup fails.
bool FindCollision(const Ipaddr* boxAddress, const char* what, int32_t kind, int32_t* collisionKind, Ipaddr* local)
{
    Ipaddr found{};
    IfIpaddrsFindResult match{false, &found};
    if (!_IfIpaddrs_Find(boxAddress, &match)) return false;
    if (match.found) {
        LogCollision(what, &found);
        *collisionKind = kind;
        *local = found;
    }
    return true;
}

// Code 64 or 89 after a collision: the conflicting network is the likely cause, so
// the user is told which one.
void ReplaceWithCollisionError(const AaaBindResponse* bind, int32_t collisionKind)
{
    QelError* err = QelGetLastError();
    if (err->code != QEL_ERR_LAN_UNREACHABLE && err->code != QEL_ERR_CONFLICT_ROUTES) return;
    if (collisionKind == QEL_CONN_COLLISION_NONE) return;
    const bool lan = collisionKind == QEL_CONN_COLLISION_LAN;
    const Ipaddr* address = lan ? &bind->boxAddress : &bind->virtualBoxAddress;
    char message[sizeof err->message];
    std::memcpy(message, err->message, sizeof message);
    message[sizeof message - 1] = '\0';
    Ipaddr network{};
    char text[IPADDR_STR_WITH_MASK_ROOM] = "";
    if (!Ipaddr_GetNetwork(address, &network) || !Ipaddr_GetStr(&network, text, sizeof text)) text[0] = '\0';
    QelSetLastErrorWithInfo("_StartConnThread", __FILE__, __LINE__, lan ? QEL_ERR_LAN_CONFLICT : QEL_ERR_VNET_CONFLICT,
                            0, text, "%s", message);
}

// What the start worker owns besides the manager's fields.
struct StartWork {
    List routes{0, 0, static_cast<int32_t>(sizeof(Ipaddr)), nullptr, nullptr};
    int32_t collisionKind = QEL_CONN_COLLISION_NONE;
    AaaClient* aaa = nullptr;
    AaaBindResponse* bind = nullptr;
    LastLogClient* lastLog = nullptr;
    bool tunnelUp = false;       // a connection may run: its Start was called and no stop has ended it since
    bool keepConn = false;       // the tunnel could not be stopped: the connection stays
};

// The main road up to the last-login reply; false with the error recorded.
bool RunStart(QelConnMgr* mgr, StartWork* work)
{
    QelLogger* logger = QelLogger_GetInstance();
    if (!mgr->profileBody) {
        *QelGetLastError() = mgr->savedError;
        return false;
    }
    const QelProfileBody* body = mgr->profileBody;

    work->aaa = AaaClientFactory_Create(body->securityArchVer);
    if (!work->aaa) return false;
    work->bind = work->aaa->bind(work->aaa, mgr->loginId, mgr->password, mgr->bindFlags, body,
                                 static_cast<QelConnProto>(mgr->requestedProto), &mgr->thread);
    if (!work->bind) return false;
    const AaaBindResponse* bind = work->bind;
    if (!_QelConnMgr_ValidateStaticIp(bind)) return false;
    if (!_QelConnMgr_CheckCollision(bind, &work->routes, &work->collisionKind)) return false;

    {
        int waited = Thread_WaitForSignal(&mgr->thread, kCancelWaitSeconds);
        if (waited == 0) return START_WORKER_ERROR(QEL_ERR_CANCELED, "%s", "");
        if (waited < 0) return false;
    }

    mgr->conn = QelConnFactoryCreate(bind->connProto, mgr->tempDir);
    if (!mgr->conn) return false;
    // A failed start may leave an OpenVPN that did not end on its kill: the
    // stop below tries again, and nothing started makes that stop a no-op.
    work->tunnelUp = true;
    if (!mgr->conn->Start(mgr->conn, body, bind, &work->routes, &mgr->thread)) return false;

    // A colliding virtual network is not reachable through the tunnel; its LAN is.
    const Ipaddr* box = bind->isVirtualNetwork && work->collisionKind != QEL_CONN_COLLISION_VIRTUAL_NETWORK
                            ? &bind->virtualBoxAddress
                            : &bind->boxAddress;
    char boxText[IPADDR_STR_ROOM];
    if (!Ipaddr_GetStrWithoutPrefix(box, boxText)) return false;

    for (int attempt = 0; attempt < kLastLogAttempts; ++attempt) {
        work->lastLog = LastLogClient_New(boxText, mgr->loginId, mgr->password, mgr->bindFlags, body,
                                          &mgr->clientInfo);
        if (!work->lastLog) return false;
        if (LastLogClient_SyncInvoke(work->lastLog, &mgr->thread)) {
            QelLogger_DumpRoutingTable(logger);
            return true;
        }
        LastLogClient_Free(work->lastLog);
        work->lastLog = nullptr;
        QEL_LOG_WARN("LastLogClient_SyncInvoke failed");
        if (attempt == 0) {
            // Diagnostics only: what they record must not replace the exchange's failure.
            const QelError failure = *QelGetLastError();
            QelLogger_DumpRoutingTable(logger);
            for (int echo = 0; echo < kIcmpEchoes; ++echo) _QelLogger_IcmpEcho(logger, boxText);
            *QelGetLastError() = failure;
        }
    }
    return false;
}

// Waits until the callback of the synchronous stop has run.
struct SyncStopWait {
    std::atomic<bool> done{false};
    QelConnMgrStopConnResult* result = nullptr;
};

}  // namespace

QelConnMgr* _QelConnMgr_New()
{
    auto* mgr = new (std::nothrow) QelConnMgr();
    if (!mgr) {
        QEL_SET_ERROR(QEL_ERR_SYSTEM, ENOMEM, "malloc failed");
        return nullptr;
    }
    mgr->state = QEL_CONN_MGR_IDLE;
    mgr->requestedProto = 0;
    return mgr;
}

bool QelConnMgr_SetConf(QelConnMgr* mgr, const char* tempDir, const QelClientInfo* clientInfo)
{
    const char* dir = tempDir ? tempDir : "";
    const size_t length = std::strlen(dir);
    // A cut folder would put the bundle somewhere else.
    if (length >= sizeof mgr->tempDir) return QEL_SET_ERROR(QEL_ERR_SYSTEM, ENAMETOOLONG, "%.200s", dir);
    std::memcpy(mgr->tempDir, dir, length + 1);
    mgr->requestedProto = QEL_CONN_PROTO_OPENVPN;
    if (clientInfo) mgr->clientInfo = *clientInfo;
    return true;
}

bool QelConnMgr_StartConn(QelConnMgr* mgr, const char* loginId, const char* password,
                          const QelProfileSummary* entry, QelEnvKey* envKey, QelConnMgrStartConnCallback callback,
                          void* userData)
{
    {
        std::lock_guard<std::mutex> hold(mgr->lock);
        const int32_t refusal = StateRefusal(mgr->state, QEL_CONN_MGR_IDLE);
        if (refusal) return QEL_SET_ERROR(refusal, 0, "%s", "");
        mgr->state = QEL_CONN_MGR_STARTING;
    }

    if (mgr->thread.running && !Thread_Join(&mgr->thread)) {
        SetState(mgr, QEL_CONN_MGR_IDLE);
        return false;
    }

    mgr->loginId = strcpy_alloc(loginId ? loginId : "");
    mgr->password = mgr->loginId ? strcpy_alloc(password ? password : "") : nullptr;
    if (!mgr->loginId || !mgr->password) {
        std::free(mgr->loginId);
        mgr->loginId = nullptr;
        SetState(mgr, QEL_CONN_MGR_IDLE);
        return false;
    }

    mgr->callback.start = callback;
    mgr->userData = userData;
    mgr->bindFlags = 0;

    mgr->profileBody = QelProfileBody_New(entry, envKey);
    if (!mgr->profileBody) mgr->savedError = *QelGetLastError();

    if (!Thread_Create(&mgr->thread, _StartConnThread, mgr)) {
        const QelError failure = *QelGetLastError();
        std::free(mgr->loginId);
        std::free(mgr->password);
        mgr->loginId = mgr->password = nullptr;
        QelProfileBody_Free(mgr->profileBody);
        mgr->profileBody = nullptr;
        SetState(mgr, QEL_CONN_MGR_IDLE);
        *QelGetLastError() = failure;
        return false;
    }
    return true;
}

unsigned _StartConnThread(void* arg)
{
    auto* mgr = static_cast<QelConnMgr*>(arg);
    StartWork work;
    QelConnMgrStartConnResult* result = nullptr;

    bool ok = RunStart(mgr, &work);
    if (!ok && work.tunnelUp) {
        // Nothing may keep running behind an idle manager.
        work.keepConn = !StopStartedConn(mgr);
        work.tunnelUp = false;
    }

    if (ok) {
        SetState(mgr, QEL_CONN_MGR_CONNECTED);
        if (ResultAllowed()) {
            result = QelConnMgrStartConnResult_NewWithTrueResult(mgr->profileBody, work.bind, &work.lastLog->info,
                                                                 mgr->loginId, work.collisionKind);
        }
    } else {
        SetState(mgr, work.keepConn ? QEL_CONN_MGR_CONNECTED : QEL_CONN_MGR_IDLE);
        int waited = Thread_WaitForSignal(&mgr->thread, kFinalWaitSeconds);
        if (waited == 0) {
            START_WORKER_ERROR(QEL_ERR_CANCELED, "%s", "");
        } else if (waited > 0) {
            ReplaceWithCollisionError(work.bind, work.collisionKind);
        }
        result = NewFailedStartResult();
        if (!work.keepConn) FreeConn(mgr);
    }

    std::free(mgr->loginId);
    std::free(mgr->password);
    mgr->loginId = mgr->password = nullptr;
    QelConnMgrStartConnCallback callback = mgr->callback.start;
    void* userData = mgr->userData;
    if (callback) {
        callback(result, userData);
    } else if (result) {
        QelConnMgrStartConnResult_Free(result);
    }

    for (uint32_t i = 0; i < work.routes.count; ++i) {
        if (work.routes.free_element) work.routes.free_element(List_Get(&work.routes, static_cast<int>(i)));
    }
    std::free(work.routes.data);
    QelProfileBody_Free(mgr->profileBody);
    mgr->profileBody = nullptr;
    if (work.aaa) {
        std::free(work.aaa->redirectAddress);
        std::free(work.aaa);
    }
    AaaBindResponse_Free(work.bind);
    LastLogClient_Free(work.lastLog);
    QelError_FreeThreadError();
    return 0;
}

bool _QelConnMgr_ValidateStaticIp(const AaaBindResponse* bind)
{
    if (!bind->clientAddress || !bind->clientAddress[0]) return true;
    const Ipaddr* reference = bind->isVirtualNetwork ? &bind->virtualBoxAddress : &bind->boxAddress;
    char mask[IPADDR_STR_ROOM];
    // IPv6 networks do not occur here; their mask text does not fit and fails.
    if (!Ipaddr_GetStrWithoutAddr(reference, mask)) return false;
    Ipaddr client{};
    bool made = std::strchr(bind->clientAddress, ':') ? _Ipaddrv6_Init(&client, bind->clientAddress, mask)
                                                        : _Ipaddrv4_Init(&client, bind->clientAddress, mask);
    if (!made) return false;
    if (!Ipaddr_IsInNetwork(reference, &client))
        return QEL_SET_ERROR_INFO(QEL_ERR_STATIC_ADDR_OUTSIDE, 0, bind->clientAddress, "%s", "");
    return true;
}

bool _QelConnMgr_CheckCollision(const AaaBindResponse* bind, List* routes, int32_t* collisionKind)
{
    *collisionKind = QEL_CONN_COLLISION_NONE;
    Ipaddr local{};
    // The LAN is looked at last: its collision is the one reported when both occur.
    if (bind->isVirtualNetwork &&
        !FindCollision(&bind->virtualBoxAddress, "Virtual Network", QEL_CONN_COLLISION_VIRTUAL_NETWORK, collisionKind,
                       &local))
        return false;
    if (!FindCollision(&bind->boxAddress, "LAN", QEL_CONN_COLLISION_LAN, collisionKind, &local)) return false;
    if (*collisionKind == QEL_CONN_COLLISION_NONE) return true;

    // Routes to the two halves are more specific than the local network's own
    // route, so the tunnel wins for the whole of it. A host prefix has no halves.
    Ipaddr network{}, first{}, second{};
    const QelError kept = *QelGetLastError();
    if (!Ipaddr_GetNetwork(&local, &network) || !Ipaddr_HalfNetwork(&network, &first, &second)) {
        *QelGetLastError() = kept;
        return true;
    }
    if (!List_Add(routes, &first)) return false;
    if (!List_Add(routes, &second)) return false;
    return true;
}

bool QelConnMgr_StopConn(QelConnMgr* mgr, QelConnMgrStopConnCallback callback, void* userData)
{
    {
        std::lock_guard<std::mutex> hold(mgr->lock);
        if (mgr->state == QEL_CONN_MGR_STOPPING) return QEL_SET_ERROR(QEL_ERR_STATE_STOPPING, 0, "%s", "");
    }

    // A running start delivers its own (canceled or finished) result before the stop begins.
    if (mgr->thread.running) {
        if (!Thread_SendSignal(&mgr->thread)) return false;
        if (!Thread_Join(&mgr->thread)) return false;
    }

    int32_t previous;
    {
        std::lock_guard<std::mutex> hold(mgr->lock);
        previous = mgr->state;
        mgr->state = QEL_CONN_MGR_STOPPING;
    }

    mgr->callback.stop = callback;
    mgr->userData = userData;
    if (!Thread_Create(&mgr->thread, _StopConnThread, mgr)) {
        SetState(mgr, previous);
        return false;
    }
    return true;
}

unsigned _StopConnThread(void* arg)
{
    auto* mgr = static_cast<QelConnMgr*>(arg);
    bool ok = true;
    if (mgr->conn) {
        if (mgr->conn->Stop(mgr->conn)) {
            FreeConn(mgr);
        } else {
            ok = false;  // the connection stays, so the user can try again
        }
    }
    SetState(mgr, ok ? QEL_CONN_MGR_IDLE : QEL_CONN_MGR_CONNECTED);

    return FinishStopWorker(mgr, ok);
}

void _SyncStopConnCallback(QelConnMgrStopConnResult* result, void* userData)
{
    auto* wait = static_cast<SyncStopWait*>(userData);
    wait->result = result;
    // The waiter reads the result once it sees this; after it, the record is gone.
    wait->done.store(true, std::memory_order_release);
}

bool QelConnMgr_SyncStopConn(QelConnMgr* mgr)
{
    SyncStopWait wait;
    if (!QelConnMgr_StopConn(mgr, _SyncStopConnCallback, &wait)) return false;
    // Waiting for "done", not for a record: a result that could not be allocated
    // arrives as null and must not keep the caller here for ever.
    while (!wait.done.load(std::memory_order_acquire)) std::this_thread::sleep_for(kSyncStopPoll);

    QelConnMgrStopConnResult* result = wait.result;
    if (!result) return QEL_SET_ERROR(QEL_ERR_SYSTEM, ENOMEM, "malloc failed");
    if (result->success) {
        std::free(result);
        return true;
    }
    *QelGetLastError() = result->error;
    std::free(result);
    return false;
}

bool QelConnMgr_ObserveConn(QelConnMgr* mgr, QelConnMgrStopConnCallback callback, void* userData)
{
    {
        std::lock_guard<std::mutex> hold(mgr->lock);
        const int32_t refusal = StateRefusal(mgr->state, QEL_CONN_MGR_CONNECTED);
        if (refusal) return QEL_SET_ERROR(refusal, 0, "%s", "");
    }
    // The worker still marked running is the finished start: no stop signal.
    if (mgr->thread.running && !Thread_Join(&mgr->thread)) return false;

    mgr->callback.stop = callback;
    mgr->userData = userData;
    return Thread_Create(&mgr->thread, _ObserveConnThread, mgr);
}

unsigned _ObserveConnThread(void* arg)
{
    auto* mgr = static_cast<QelConnMgr*>(arg);
    bool ok = false;
    for (;;) {
        int waited = Thread_WaitForSignal(&mgr->thread, kObservePeriodSeconds);
        if (waited == 0) {
            ok = true;  // asked to stop watching
            break;
        }
        if (waited < 0) break;

        std::unique_lock<std::mutex> hold(mgr->lock);
        int32_t up = 0;
        if (mgr->conn && !mgr->conn->GetStat(mgr->conn, &up)) break;
        if (up) continue;
        // The tunnel has ended: let the launcher clean up after it.
        if (mgr->conn) {
            if (!mgr->conn->Stop(mgr->conn)) break;
            FreeConn(mgr);
        }
        mgr->state = QEL_CONN_MGR_IDLE;
        ok = true;
        break;
    }

    return FinishStopWorker(mgr, ok);
}
