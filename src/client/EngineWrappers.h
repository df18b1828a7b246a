// The client's wrappers of the engine's profile manager and connection manager. Each wrapper call
// turns an engine failure into 0xA00C0000 + code after logging the thread's error record. The
// methods are virtual: tests put a fake engine in their place.
#pragma once

#include <QString>
#include <cstdint>

#include "QelConnMgr.h"
#include "QelEnvKey.h"
#include "QelProfileMgr.h"

// Logs "code:%02x, func:%s, message:%s" from an error record at "[error]".
void LogEngineError(const QelError& error);
// LogEngineError of the thread's record; returns 0xA00C0000 + its code.
uint32_t EngineFailureCode();

class CQelProfileMgr {
public:
    CQelProfileMgr();
    virtual ~CQelProfileMgr() = default;  // the engine object lives until the process ends
    // 0 ready, 1 no key yet, 2 the stored key was unreadable (definitions removed), 3 failure.
    virtual int Init(const QString& dataDir, const QString& rootCertDir);
    virtual int GetIndexWithBoxId(const QString& boxId);
    // The entry at index, or null (the thread's error record says why).
    virtual const QelProfileSummary* GetSummary(int index);
    virtual const QelProfileSummary* FindSummary(const QString& boxId);
    virtual int Count();
    // Starts the key's creation; 0, or the failure code.
    virtual uint32_t SetupEnvKey(QelEnvKeySetupCallback callback, void* userData);
    virtual bool Update(const QelProfileUpdateInfo* info);
    virtual QelEnvKey* EnvKey();
    QelProfileMgr* Engine() { return m_mgr; }

private:
    QelProfileMgr* m_mgr;
};

class CQelConnMgr {
public:
    CQelConnMgr();
    virtual ~CQelConnMgr() = default;
    virtual uint32_t SetConf(const QString& tempDir, const QelClientInfo& info);
    virtual uint32_t StartConn(const char* loginId, const char* password, const QelProfileSummary* entry,
                               QelEnvKey* envKey, QelConnMgrStartConnCallback callback, void* userData);
    // True when accepted; false with the thread's error record set.
    virtual bool StopConn(QelConnMgrStopConnCallback callback, void* userData);
    virtual bool SyncStopConn();
    virtual bool ObserveConn(QelConnMgrStopConnCallback callback, void* userData);

private:
    QelConnMgr* m_mgr;
};
