// Stand-ins for the client's tests: an in-memory profile store, a connection manager whose results
// arrive from another thread, and a clock whose time and timers the test moves.
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Clock.h"
#include "EngineWrappers.h"

namespace clienttest {

// Holds plain strings only; Set copies each field into heap C strings that the manager owns.
struct FakeEntry {
    std::string boxId, company, site, previousUser;
};

class FakeProfileMgr : public CQelProfileMgr {
public:
    explicit FakeProfileMgr(std::vector<FakeEntry> entries = {}) { Set(std::move(entries)); }
    ~FakeProfileMgr() override { Clear(); }

    // Clear runs first, so summary pointers from an earlier GetSummary are invalid after Set. Each
    // field, keyType included, is copied with strdup, so every pointer Clear hands to free came
    // from malloc.
    void Set(std::vector<FakeEntry> entries)
    {
        Clear();
        for (const FakeEntry& e : entries) {
            QelProfileSummary s{};
            s.boxId = strdup(e.boxId.c_str());
            s.companyName = strdup(e.company.c_str());
            s.siteName = strdup(e.site.c_str());
            s.keyType = strdup("");
            s.previousUser = strdup(e.previousUser.c_str());
            m_entries.push_back(s);
        }
    }
    // The issue time of entry index (all zero, "none", unless set).
    void SetCreateTime(int index, const struct tm& value) { m_entries.at(static_cast<size_t>(index)).createTime = value; }
    int Init(const QString&, const QString&) override { return initResult; }
    int GetIndexWithBoxId(const QString& boxId) override
    {
        // The match ignores case over the UTF-8 bytes, and the first of any duplicates wins.
        // Returning -1 makes GetSummary, and so FindSummary, yield nullptr for an unknown id.
        for (size_t i = 0; i < m_entries.size(); ++i)
            if (strcasecmp(m_entries[i].boxId, boxId.toUtf8().constData()) == 0) return static_cast<int>(i);
        return -1;
    }
    const QelProfileSummary* GetSummary(int index) override
    {
        if (index < 0 || static_cast<size_t>(index) >= m_entries.size()) return nullptr;
        return &m_entries[static_cast<size_t>(index)];
    }
    const QelProfileSummary* FindSummary(const QString& boxId) override { return GetSummary(GetIndexWithBoxId(boxId)); }
    int Count() override { return static_cast<int>(m_entries.size()); }
    // setupSucceeds is read at call time, so changing it later does not change this call's result.
    // With holdSetup nothing runs until FinishSetup, which uses the stored callback and user data.
    uint32_t SetupEnvKey(QelEnvKeySetupCallback callback, void* userData) override
    {
        ++setupCalls;
        bool ok = setupSucceeds;
        if (holdSetup) {
            heldCallback = callback;
            heldUserData = userData;
            return 0;
        }
        // The thread is detached, so the test has to wait, for example with WaitFor, before it
        // sees the callback's effect. The calloc'd result is handed to the callback and this fake
        // never frees it.
        std::thread([callback, userData, ok] {
            auto* r = static_cast<QelEnvKeySetupResult*>(std::calloc(1, sizeof(QelEnvKeySetupResult)));
            r->success = ok;
            if (!ok) r->error.code = 225;
            callback(r, userData);
        }).detach();
        return 0;
    }
    bool Update(const QelProfileUpdateInfo*) override
    {
        ++updates;
        return true;
    }
    QelEnvKey* EnvKey() override { return nullptr; }

    // The key's creation held until FinishSetup, as a slow key would be.
    void FinishSetup(bool ok)
    {
        // This is meant to follow a SetupEnvKey made while holdSetup was set, since it calls
        // heldCallback as stored. Like the direct path, it sets the error code only on failure.
        auto* r = static_cast<QelEnvKeySetupResult*>(std::calloc(1, sizeof(QelEnvKeySetupResult)));
        r->success = ok;
        if (!ok) r->error.code = 225;
        std::thread([cb = heldCallback, ud = heldUserData, r] { cb(r, ud); }).detach();
    }

    int initResult = 0;
    bool setupSucceeds = true;
    bool holdSetup = false;
    QelEnvKeySetupCallback heldCallback = nullptr;
    void* heldUserData = nullptr;
    int setupCalls = 0;
    int updates = 0;

private:
    void Clear()
    {
        for (QelProfileSummary& s : m_entries) {
            std::free(s.boxId);
            std::free(s.companyName);
            std::free(s.siteName);
            std::free(s.keyType);
            std::free(s.previousUser);
        }
        m_entries.clear();
    }
    std::vector<QelProfileSummary> m_entries;
};

// A start result as the engine makes it.
inline QelConnMgrStartConnResult* MakeStartResult(bool success, int engineCode = 0, const char* extra = "")
{
    // The expiry fields follow struct tm's rules: years count from 1900 and months from zero.
    QelConnMgrStartConnResult* r = _QelConnMgrStartConnResult_New();
    r->success = success;
    r->error.code = engineCode;
    // snprintf cuts extra to fit the fixed buffer and always ends it with a terminator.
    std::snprintf(r->error.extra, sizeof r->error.extra, "%s", extra);
    r->maxVpnConnectionTerm = 480;
    r->vpnConnectionConfirmInterval = 60;
    r->expiryDate.tm_year = 2099 - 1900;
    r->expiryDate.tm_mon = 11;
    r->expiryDate.tm_mday = 31;
    return r;
}

// Records the requests; each result is handed over from a worker thread, like the engine's.
class FakeConnMgr : public CQelConnMgr {
public:
    uint32_t SetConf(const QString&, const QelClientInfo& info) override
    {
        lastInfo = info;
        return 0;
    }
    uint32_t StartConn(const char* loginId, const char* password, const QelProfileSummary* entry, QelEnvKey*,
                       QelConnMgrStartConnCallback callback, void* userData) override
    {
        // A nonzero code returns before anything is recorded, so starts, the login fields and the
        // stored callback stay as they were.
        if (refuseStartCode) return refuseStartCode;
        lastLogin = loginId;
        lastPassword = password;
        // A null entry leaves lastBoxId empty.
        lastBoxId = entry ? entry->boxId : "";
        startCallback = callback;
        startUserData = userData;
        ++starts;
        return 0;
    }
    bool StopConn(QelConnMgrStopConnCallback callback, void* userData) override
    {
        ++stops;
        // A refusal puts a code in the shared last-error record and returns false without storing
        // the callback, so FinishStop would then use whatever callback was stored before.
        if (refuseStop) {
            QelError* e = QelGetLastError();
            e->code = 4;
            return false;
        }
        stopCallback = callback;
        stopUserData = userData;
        return true;
    }
    bool SyncStopConn() override
    {
        ++syncStops;
        return syncStopSucceeds;
    }
    bool ObserveConn(QelConnMgrStopConnCallback callback, void* userData) override
    {
        ++observes;
        if (refuseObserve) {
            QelError* e = QelGetLastError();
            e->code = 4;
            return false;
        }
        observeCallback = callback;
        observeUserData = userData;
        return true;
    }

    // Hand a result over from another thread and wait until the callback ran there.
    void FinishStart(QelConnMgrStartConnResult* r)
    {
        auto cb = startCallback;
        void* ud = startUserData;
        // join blocks the test thread until the callback has returned on the worker thread. Any
        // work the callback queues to the GUI thread still needs ProcessEvents or WaitFor.
        std::thread([cb, ud, r] { cb(r, ud); }).join();
    }
    void FinishStop(bool success, int code = 0) { Finish(stopCallback, stopUserData, success, code); }
    void FinishObserve(bool success, int code = 0) { Finish(observeCallback, observeUserData, success, code); }

    // The result comes from calloc and goes to the callback. error.code is set even when success
    // is true.
    static void Finish(QelConnMgrStopConnCallback cb, void* ud, bool success, int code)
    {
        std::thread([cb, ud, success, code] {
            auto* r = static_cast<QelConnMgrStopConnResult*>(std::calloc(1, sizeof(QelConnMgrStopConnResult)));
            r->success = success;
            r->error.code = code;
            cb(r, ud);
        }).join();
    }

    QelClientInfo lastInfo{};
    std::string lastLogin, lastPassword, lastBoxId;
    uint32_t refuseStartCode = 0;
    bool refuseStop = false;
    bool refuseObserve = false;
    bool syncStopSucceeds = true;
    int starts = 0, stops = 0, syncStops = 0, observes = 0;
    QelConnMgrStartConnCallback startCallback = nullptr;
    void* startUserData = nullptr;
    QelConnMgrStopConnCallback stopCallback = nullptr;
    void* stopUserData = nullptr;
    QelConnMgrStopConnCallback observeCallback = nullptr;
    void* observeUserData = nullptr;
};

// Time moves only when the test says so; due timers fire in order of their deadlines.
class FakeClock : public Clock {
public:
    // The fake is the installed clock for its whole lifetime; the destructor uninstalls it.
    FakeClock() { SetClock(this); }
    ~FakeClock() override { SetClock(nullptr); }
    int64_t TickMs() override { return tick; }
    // Now moves only in whole seconds of tick. tick starts at 1000000 ms, so Now begins 1000 s
    // past now, and Advance(1500) then adds 1 more second.
    time_t Now() override { return now + static_cast<time_t>(tick / 1000); }
    int StartTimer(int64_t periodMs, std::function<void()> onTick) override
    {
        // A period of zero or less gives id 0 and starts no timer. Real ids start at 1.
        if (periodMs <= 0) return 0;
        int id = ++lastId;
        timers[id] = Timer{periodMs, tick + periodMs, std::move(onTick)};
        return id;
    }
    void KillTimer(int id) override { timers.erase(id); }

    // Moves time forward by ms, firing every timer that comes due on the way.
    void Advance(int64_t ms)
    {
        // Each round fires the timer with the earliest deadline at or before end. Ties go to the
        // lowest id, because the map is ordered and the comparison is strict.
        const int64_t end = tick + ms;
        for (;;) {
            int next = 0;
            int64_t due = end + 1;
            for (auto& [id, t] : timers)
                if (t.deadline <= end && t.deadline < due) {
                    due = t.deadline;
                    next = id;
                }
            if (!next) break;
            // tick is set to the deadline before the callback runs, so the callback sees its own
            // time.
            tick = due;
            auto it = timers.find(next);
            // The deadline moves on before the call, so a periodic timer can fire several times in
            // one Advance. With period 100, Advance(350) fires it at +100, +200 and +300.
            it->second.deadline += it->second.period;
            // The callback is copied because it may KillTimer its own id, which erases the entry
            // it lives in.
            auto cb = it->second.onTick;
            cb();
        }
        // Time always ends at end, even when no timer fired.
        tick = end;
    }
    size_t Running() const { return timers.size(); }

    struct Timer {
        int64_t period;
        int64_t deadline;
        std::function<void()> onTick;
    };
    std::map<int, Timer> timers;
    int lastId = 0;
    int64_t tick = 1000000;
    time_t now = 1765000000;  // December 2025
};

// Lets queued calls from worker threads run.
inline void ProcessEvents(int rounds = 5)
{
    // Each round waits at most 10 ms for events, so the default costs about 50 ms at most.
    for (int i = 0; i < rounds; ++i) QApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Waits (processing events) until cond holds or the generous bound passes.
template <typename Cond>
bool WaitFor(Cond cond, int ms = 20000)
{
    QElapsedTimer t;
    t.start();
    // When cond already holds, this returns true at once without processing any events. Otherwise
    // it sleeps 2 ms between checks and returns false once more than ms milliseconds have passed.
    while (!cond()) {
        if (t.elapsed() > ms) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

}  // namespace clienttest
