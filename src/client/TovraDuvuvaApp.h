// The client's application object: start-up and single instance, the status machine, the engine
// bridge, the command handlers and the security-policy timers.
#pragma once

#include <QObject>
#include <QPointer>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>

#include "AppStatus.h"
#include "EngineWrappers.h"
#include "ResultSlot.h"
#include "VersionHelper.h"

class CMainFrame;
class CConnContinuationConfirmDlg;
class SingleInstance;
class QWidget;

void FreeStopConnResult(QelConnMgrStopConnResult* result);

// Command ids of the menu and the form.
enum : int {
    ID_HELP_COMMAND = 57670,
    ID_APP_EXIT = 57665,
    ID_APP_ABOUT = 57664,
    ID_PROFILE_MANAGER = 32793,
    ID_PROFILE_SETUP_WIZARD = 32792,
    ID_START_CONN = 32794,
    ID_STOP_CONN = 32795,
    ID_STOP_CONN_BY_SYNC = 32796,
};

constexpr int kContinuationTimedOut = 32000;

class CTovraDuvuvaApp : public QObject {
    Q_OBJECT
public:
    // The engine wrappers are the real ones unless a test hands in its own (owned by the app).
    explicit CTovraDuvuvaApp(CQelProfileMgr* profileMgr = nullptr, CQelConnMgr* connMgr = nullptr);
    ~CTovraDuvuvaApp() override;
    static CTovraDuvuvaApp* Instance();

    // The start-up sequence; false ends the process (exitCode then says how).
    bool InitInstance(const QStringList& arguments);
    int ExitCode() const { return m_exitCode; }
    void ExitInstance();
    // The session ends (SIGTERM, SIGHUP): a connection is stopped, every box closed, then the
    // client ends; during the start-up it ends the start.
    void OnEndOfSession(int signo);
    bool SessionEnded() const { return m_sessionEnded; }
    // The client has ended after the session: results that still arrive are dropped.
    bool HasEnded() const { return m_ended; }

    // Status machine.
    int32_t Status() const { return m_status.load(); }
    void ChangeStatus(int32_t newStatus, bool post);

    // Commands.
    bool IsCommandEnabled(int id) const;
    void OnCommand(int id);
    void OnStartConn();
    void OnStopConn();
    void OnStopConnBySync();
    void OnAppExit();
    void OnHelp();
    void OnAppAbout();
    void OnProfileManager();
    void OnProfileSetupWizard();

    // What the form fills in before a connect.
    void SetSelectedBoxId(const QString& boxId) { m_selectedBoxId = boxId; }
    void SetCredentials(const QString& loginId, const QString& password);
    QString SelectedBoxId() const { return m_selectedBoxId; }

    // Settings of the user ("tovra-duvuva.ini", section "Global").
    int GetProfileInt(const QString& key, int defaultValue);
    QString GetProfileString(const QString& key, const QString& defaultValue = QString());
    void WriteProfileInt(const QString& key, int value);
    void WriteProfileString(const QString& key, const QString& value);

    QString DataDir() const { return m_dataDir; }
    QString GetLicensePath() const { return m_licensePath; }
    QString HelpUrl() const { return m_helpUrl; }
    QString ProductVersion() const { return m_productVersion; }
    QString ImportPath() const { return m_importPath; }
    int64_t ConnectStartTick() const { return m_connectStartTick; }
    time_t ExpiryTime() const { return m_expiryTime; }
    bool WizardOpen() const { return m_wizardOpen; }
    void SetPendingCode(uint32_t code) { m_pendingCode = code; }
    uint32_t PendingCode() const { return m_pendingCode; }
    CQelProfileMgr& ProfileMgr() { return *m_profileMgr; }
    CQelConnMgr& ConnMgr() { return *m_connMgr; }
    CMainFrame* MainFrame() const;
    const CVersionHelper& Version() const { return m_version; }
    QelConnMgrStartConnResult* LastStartResult() const { return m_startSlot.Last(); }

    // The handover from a second start: 0 accepted, else the refusal code.
    uint32_t OnAppImportProfile(const QString& path);

    // Hooks of the connection definition manager and the setup wizard (mode 0 manage, 1 import).
    virtual void RunProfileManager(int mode, const QString& path, QWidget* parent);
    virtual void RunSetupWizard(QWidget* parent);
    // The start-up question whether to import definition files now: IDOK or IDCANCEL, and the
    // state of its "do not ask again" check box.
    virtual int RunImportConfirmDialog(QWidget* parent, bool* skipNextTime);
    // The continuation dialog; returns its result. A test may replace it.
    virtual int RunContinuationDialog(int hours, QWidget* parent);

    // For tests: create the main frame without the rest of the start-up.
    void CreateMainFrameForTest();
    void SetDataDirForTest(const QString& dir);

    // Engine results, on the GUI thread.
    void OnEnvKeySetupResult();
    void OnStartConnResult();
    void OnStopConnResult();
    void OnObserveConnResult();
    void OnPolicyTimer(int timerId);

    // The engine's callbacks: run on a worker thread, hand the record to the GUI thread.
    static void EnvKeySetupCallback(QelEnvKeySetupResult* result, void* userData);
    static void StartConnCallback(QelConnMgrStartConnResult* result, void* userData);
    static void StopConnCallback(QelConnMgrStopConnResult* result, void* userData);
    static void ObserveConnCallback(QelConnMgrStopConnResult* result, void* userData);

signals:
    void statusChanged(int oldStatus, int newStatus);

private:
    bool StartUp(const QStringList& arguments);
    void StartPolicyTimers(const QelConnMgrStartConnResult* result);
    void KillPolicyTimers();
    void ReportConnectFailure(const QelError& error);
    int ShowMessage(const QString& text, const QString& caption, int icon, bool yesNo);
    void OpenWithDesktop(const QString& target, bool fromNetwork, const char* source, int line);
    void WipeCredentials();
    void EndAfterSession();
    void EndIfSessionEnded();

    std::unique_ptr<CQelProfileMgr> m_profileMgr;
    std::unique_ptr<CQelConnMgr> m_connMgr;
    std::unique_ptr<SingleInstance> m_single;
    std::unique_ptr<QSettings> m_settings;
    QPointer<CMainFrame> m_mainFrame;
    QPointer<CConnContinuationConfirmDlg> m_continuationDlg;
    CVersionHelper m_version;

    QString m_dataDir;
    QString m_helpUrl;
    QString m_licensePath;
    QString m_rootCertDir;
    QString m_selectedBoxId;
    char m_loginId[256] = {};
    char m_password[256] = {};
    std::atomic<int32_t> m_status{APP_STATUS_NONE};
    int64_t m_connectStartTick = 0;
    time_t m_expiryTime = 0;
    int m_timerA = 0;
    int m_timerB = 0;
    uint32_t m_pendingCode = 0;
    bool m_exitPending = false;
    bool m_wizardOpen = false;
    bool m_sessionEnded = false;
    bool m_ended = false;
    bool m_startPending = false;   // a start was accepted and its result has not come yet
    bool m_stopPending = false;    // a stop was accepted and its result has not come yet
    bool m_envKeyPending = false;  // the key is being made and its result has not come yet
    int m_initResult = 3;
    int m_exitCode = 0;
    QString m_productVersion;
    QString m_emptyText;
    QString m_importPath;

    ResultSlot<QelEnvKeySetupResult, QelEnvKeySetupResult_Free> m_envKeySlot;
    ResultSlot<QelConnMgrStartConnResult, QelConnMgrStartConnResult_Free> m_startSlot;
    ResultSlot<QelConnMgrStopConnResult, FreeStopConnResult> m_stopSlot;
    ResultSlot<QelConnMgrStopConnResult, FreeStopConnResult> m_observeSlot;
};
