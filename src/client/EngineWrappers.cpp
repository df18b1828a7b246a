/*
 * Wraps the engine's C objects in classes the client uses. The profile manager and connection
 * manager are shared by the whole process, while each owner has its own box client whose worker
 * thread may outlive it. Engine failures are logged and folded into 32-bit codes through
 * EngineFailureCode. A box client destroyed while its worker runs is freed on a detached thread
 * and counted in a process-wide tally. WaitForEngineWorkers waits for that tally to reach zero and
 * then joins the managers' threads, all within one time limit.
 */
#include "EngineWrappers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <openssl/crypto.h>
#include <mutex>
#include <string>
#include <thread>

#include "File.h"
#include "Logger.h"

void LogEngineError(const QelError& error)
{
    TheLogger().Write("[error]", "code:%02x, func:%s, message:%s", static_cast<unsigned>(error.code), error.location,
                      error.message);
}

uint32_t EngineFailureCode()
{
    const QelError* error = QelGetLastError();
    LogEngineError(*error);
    // Only the low byte of the engine code is kept. For example, code 0x1F becomes 0xA00C001F.
    return 0xA00C0000u | (static_cast<uint32_t>(error->code) & 0xFF);
}

namespace {

// The engine's objects are made once per process and live until it ends.
QelProfileMgr* ProcessProfileMgr()
{
    // The object is created on the first call, and C++ makes that initialisation thread-safe. It
    // can be null if creation failed, which is why every wrapper checks m_mgr.
    static QelProfileMgr* mgr = _QelProfileMgr_New();
    return mgr;
}

QelConnMgr* ProcessConnMgr()
{
    static QelConnMgr* mgr = _QelConnMgr_New();
    return mgr;
}

// Box clients being joined and freed aside; the program's end waits for them. Never destroyed, so
// that a late one can still count itself out.
struct PendingFrees {
    std::mutex mutex;
    std::condition_variable done;
    int count = 0;
};

PendingFrees& Pending()
{
    // The tally is heap-allocated and never deleted, so a detached free thread still running
    // during static destruction keeps a valid mutex.
    static PendingFrees* pending = new PendingFrees;
    return *pending;
}

}  // namespace

bool WaitForEngineWorkers(std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto left = [deadline] {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // left() returns the milliseconds until the one deadline, clamped at 0, so each later join
        // gets whatever time the earlier waits left over.
        return static_cast<unsigned>(ms.count() > 0 ? ms.count() : 0);
    };
    PendingFrees& pending = Pending();
    {
        std::unique_lock<std::mutex> lock(pending.mutex);
        // If pending frees have not finished by the deadline, the thread joins are not tried at
        // all.
        if (!pending.done.wait_until(lock, deadline, [&pending] { return pending.count == 0; })) return false;
    }
    QelProfileMgr* profiles = ProcessProfileMgr();
    if (profiles && profiles->envKey && !Thread_JoinFor(&profiles->envKey->setupThread, left())) return false;
    QelConnMgr* connections = ProcessConnMgr();
    return !connections || Thread_JoinFor(&connections->thread, left());
}

CQelProfileMgr::CQelProfileMgr() : m_mgr(ProcessProfileMgr()) {}

int CQelProfileMgr::Init(const QString& dataDir, const QString& rootCertDir)
{
    // Returns QEL_PROFILE_MGR_FAILED when the shared manager could not be created.
    if (!m_mgr) return QEL_PROFILE_MGR_FAILED;
    return QelProfileMgr_Init(m_mgr, ToAnsi(dataDir).c_str(), ToAnsi(rootCertDir).c_str());
}

int CQelProfileMgr::GetIndexWithBoxId(const QString& boxId)
{
    if (!m_mgr) return -1;
    return QelProfileList_GetIndexWithBodId(&m_mgr->list, ToAnsi(boxId).c_str());
}

const QelProfileSummary* CQelProfileMgr::GetSummary(int index)
{
    // The index is checked by the engine before an entry's address is handed out; an invalid index
    // gives null.
    if (!m_mgr || !_QelProfileList_CheckIndex(&m_mgr->list, index)) return nullptr;
    return &m_mgr->list.entries[index];
}

const QelProfileSummary* CQelProfileMgr::FindSummary(const QString& boxId)
{
    int index = GetIndexWithBoxId(boxId);
    return index < 0 ? nullptr : GetSummary(index);
}

int CQelProfileMgr::Count()
{
    return m_mgr ? static_cast<int>(m_mgr->list.count) : 0;
}

uint32_t CQelProfileMgr::SetupEnvKey(QelEnvKeySetupCallback callback, void* userData)
{
    QelEnvKey* key = EnvKey();
    if (!key || !key->Setup) {
        // An error is recorded first so that EngineFailureCode has something to log and fold.
        QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "environment key is not initialised");
        return EngineFailureCode();
    }
    if (!key->Setup(key, callback, userData)) return EngineFailureCode();
    return 0;
}

bool CQelProfileMgr::Update(const QelProfileUpdateInfo* info)
{
    return m_mgr && QelProfileList_Update(&m_mgr->list, info);
}

QelEnvKey* CQelProfileMgr::EnvKey()
{
    return m_mgr ? m_mgr->envKey : nullptr;
}

uint32_t CQelProfileMgr::ImportProfile(const QString& path, int* index, bool overwrite)
{
    *index = -1;
    if (!m_mgr || !m_mgr->list.dir[0]) {
        QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "%s", "profile store is not initialised");
        return EngineFailureCode();
    }
    const std::string source = ToAnsi(path);
    char temp[PATH_MAX];
    // The copy goes to "<store dir>/tmp.rak"; a return of at least the buffer size means the path
    // was truncated and is rejected.
    if (std::snprintf(temp, sizeof temp, "%s%ctmp.rak", m_mgr->list.dir, '/') >= static_cast<int>(sizeof temp)) {
        QEL_SET_ERROR(QEL_ERR_SYSTEM, ENAMETOOLONG, "path too long :%s", m_mgr->list.dir);
        return EngineFailureCode();
    }
    // Only a regular file is copied: a folder is no definition, and a pipe or a device would make
    // the copy wait forever.
    struct stat st {};
    bool copied = false;
    if (stat(source.c_str(), &st) != 0) {
        QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "stat failed :%s", source.c_str());
    } else if (!S_ISREG(st.st_mode)) {
        QEL_SET_ERROR(QEL_ERR_NOT_PROFILE, 0, "not a regular file :%s", source.c_str());
    } else {
        copied = File_Copy(source.c_str(), temp);
    }
    // The store imports only a successful copy; on any earlier failure *index stays -1, so a
    // failure code is returned.
    if (copied) *index = _QelProfileList_ImportWithTempFile(&m_mgr->list, temp, overwrite);
    // After a successful import the store has moved the copy away; after any other outcome it goes.
    unlink(temp);
    return *index < 0 ? EngineFailureCode() : 0;
}

bool CQelProfileMgr::Remove(int index)
{
    return m_mgr && QelProfileList_Remove(&m_mgr->list, index);
}

uint32_t CQelProfileMgr::ExportEnvKey(const QString& path)
{
    QelEnvKey* key = EnvKey();
    if (!key || !key->ExportValue) {
        QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "%s", "environment key is not initialised");
    } else if (key->ExportValue(key, ToAnsi(path).c_str())) {
        return 0;
    }
    // Unlike the other wrappers, the full engine code is only logged, in hex, and the caller
    // always gets 0x80004005.
    const QelError* error = QelGetLastError();
    TheLogger().Write("[error]", "%s failed. code:%08X, message:%s", error->location,
                      static_cast<unsigned>(error->code), error->message);
    return 0x80004005u;
}

bool CQelProfileMgr::RemoveAll()
{
    return m_mgr && QelProfileList_RemoveAll(&m_mgr->list);
}

CQelConnMgr::CQelConnMgr() : m_mgr(ProcessConnMgr()) {}

uint32_t CQelConnMgr::SetConf(const QString& tempDir, const QelClientInfo& info)
{
    if (!m_mgr || !QelConnMgr_SetConf(m_mgr, ToAnsi(tempDir).c_str(), &info)) return EngineFailureCode();
    return 0;
}

uint32_t CQelConnMgr::StartConn(const char* loginId, const char* password, const QelProfileSummary* entry,
                                QelEnvKey* envKey, QelConnMgrStartConnCallback callback, void* userData)
{
    if (!m_mgr || !QelConnMgr_StartConn(m_mgr, loginId, password, entry, envKey, callback, userData))
        return EngineFailureCode();
    return 0;
}

bool CQelConnMgr::StopConn(QelConnMgrStopConnCallback callback, void* userData)
{
    return m_mgr && QelConnMgr_StopConn(m_mgr, callback, userData);
}

bool CQelConnMgr::SyncStopConn()
{
    return m_mgr && QelConnMgr_SyncStopConn(m_mgr);
}

bool CQelConnMgr::ObserveConn(QelConnMgrStopConnCallback callback, void* userData)
{
    return m_mgr && QelConnMgr_ObserveConn(m_mgr, callback, userData);
}

CBoxClient::CBoxClient() : m_client(BoxClient_New())
{
    // A failed creation leaves m_client null. Every method then fails: SetAddress and SetAuth
    // return 0x80070057, and the others return false.
    if (!m_client) LogEngineError(*QelGetLastError());
}

CBoxClient::~CBoxClient()
{
    if (!m_client) return;
    // With no running worker the client is freed at once on this thread.
    if (!m_client->thread.running) {
        BoxClient_Free(m_client);
        return;
    }
    // A worker may still be on its way out: it is told to stop, and joined and freed aside, so
    // that the GUI thread never waits for it.
    Stop();
    PendingFrees& pending = Pending();
    {
        std::lock_guard<std::mutex> lock(pending.mutex);
        // The count is raised before the thread starts, so WaitForEngineWorkers cannot see zero
        // while a free is still about to run.
        ++pending.count;
    }
    std::thread([client = m_client, &pending] {
        BoxClient_Free(client);
        std::lock_guard<std::mutex> lock(pending.mutex);
        --pending.count;
        // The decrement and notify happen under the lock, so a waiter checking count == 0 cannot
        // miss the wake-up.
        pending.done.notify_all();
    }).detach();
}

uint32_t CBoxClient::SetAddress(const QString& address)
{
    if (!m_client) return 0x80070057u;
    // The previous address is freed first, so an empty address leaves none set and returns 0.
    std::free(m_client->boxAddress);
    m_client->boxAddress = nullptr;
    if (address.isEmpty()) return 0;
    m_client->boxAddress = strdup(ToAnsi(address).c_str());
    return m_client->boxAddress ? 0 : 0x80070057u;
}

QString CBoxClient::GetAddress()
{
    return m_client && m_client->boxAddress ? FromAnsi(m_client->boxAddress) : QString();
}

uint32_t CBoxClient::SetAuth(const QString& loginId, const QString& password)
{
    std::string id = ToAnsi(loginId);
    std::string pass = ToAnsi(password);
    const bool ok = m_client && BoxClient_SetAuth(m_client, id.c_str(), pass.c_str());
    // The ANSI copy of the password is wiped once the engine has been given it; the login id copy
    // is not.
    OPENSSL_cleanse(pass.data(), pass.size());
    return ok ? 0 : 0x80070057u;
}

bool CBoxClient::FindBox(BoxClientFindBoxCallback callback, void* userData)
{
    return m_client && BoxClient_FindBox(m_client, callback, userData);
}

bool CBoxClient::GetProfileList(BoxClientGetProfileListCallback callback, void* userData)
{
    return m_client && BoxClient_GetProfileList(m_client, callback, userData);
}

bool CBoxClient::GetProfile(QelEnvKey* key, BoxClientGetProfileCallback callback, void* userData)
{
    return m_client && BoxClient_GetProfile(m_client, key, callback, userData);
}

bool CBoxClient::RemoveProfile(const PublishedQelProfile* profile, BoxClientRemoveProfileCallback callback,
                               void* userData)
{
    return m_client && BoxClient_RemoveProfile(m_client, profile, callback, userData);
}

void CBoxClient::Stop()
{
    if (!m_client || !m_client->thread.running) return;
    // Only signals the worker to stop and returns without waiting; the destructor relies on the
    // detached free to finish it.
    Thread_SendSignal(&m_client->thread);
}
