#include "EngineWrappers.h"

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
    return 0xA00C0000u | (static_cast<uint32_t>(error->code) & 0xFF);
}

namespace {

// The engine's objects are made once per process and live until it ends.
QelProfileMgr* ProcessProfileMgr()
{
    static QelProfileMgr* mgr = _QelProfileMgr_New();
    return mgr;
}

QelConnMgr* ProcessConnMgr()
{
    static QelConnMgr* mgr = _QelConnMgr_New();
    return mgr;
}

}  // namespace

CQelProfileMgr::CQelProfileMgr() : m_mgr(ProcessProfileMgr()) {}

int CQelProfileMgr::Init(const QString& dataDir, const QString& rootCertDir)
{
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
