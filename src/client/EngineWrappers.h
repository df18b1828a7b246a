// The client's wrappers of the engine's profile manager and connection manager. Each wrapper call
// turns an engine failure into 0xA00C0000 + code after logging the thread's error record. The
// methods are virtual: tests put a fake engine in their place.
#pragma once

#include <QString>
#include <chrono>
#include <cstdint>

#include "BoxClient.h"
#include "QelConnMgr.h"
#include "QelEnvKey.h"
#include "QelProfileMgr.h"

// Logs "code:%02x, func:%s, message:%s" from an error record at "[error]".
void LogEngineError(const QelError& error);
// LogEngineError of the thread's record; returns 0xA00C0000 + its code.
uint32_t EngineFailureCode();

// Waits up to limit for every worker of the engine (the key's creation, the connection's, box
// clients freed aside) to end; false when one still runs, and the program must then end without
// running its exit handlers.
bool WaitForEngineWorkers(std::chrono::milliseconds limit);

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
    // Imports one definition file through a copy in the store's folder; the copy is gone afterwards
    // whatever happened. 0 with the new entry's index, or 0xA00C0000 + the engine's code (index -1).
    virtual uint32_t ImportProfile(const QString& path, int* index, bool overwrite);
    // Removes one entry or all of them; false with the thread's error record set.
    virtual bool Remove(int index);
    virtual bool RemoveAll();
    // Writes the PC environment key file; 0 or 0x80004005 (logged).
    virtual uint32_t ExportEnvKey(const QString& path);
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

// The box client of one setup wizard run. Operations start the engine's worker and end with one
// callback on it; Stop asks a running worker to end and returns at once (its callback still
// comes). Credentials are wiped when freed; a worker still running then is joined on a thread of
// its own.
class CBoxClient {
public:
    CBoxClient();
    virtual ~CBoxClient();
    CBoxClient(const CBoxClient&) = delete;
    CBoxClient& operator=(const CBoxClient&) = delete;
    // 0, or 0x80070057 when the copy cannot be made; an empty text asks for a search without address.
    virtual uint32_t SetAddress(const QString& address);
    virtual QString GetAddress();
    virtual uint32_t SetAuth(const QString& loginId, const QString& password);
    // True when the worker started (one callback follows); false with the thread's error record set.
    virtual bool FindBox(BoxClientFindBoxCallback callback, void* userData);
    virtual bool GetProfileList(BoxClientGetProfileListCallback callback, void* userData);
    virtual bool GetProfile(QelEnvKey* key, BoxClientGetProfileCallback callback, void* userData);
    virtual bool RemoveProfile(const PublishedQelProfile* profile, BoxClientRemoveProfileCallback callback,
                               void* userData);
    virtual void Stop();
    bool Valid() const { return m_client != nullptr; }

private:
    BoxClient* m_client;
};
