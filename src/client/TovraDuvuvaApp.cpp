/*
 * Runs the client's application object: the start-up sequence, the connection status machine, the
 * menu commands and the engine's asynchronous results. Engine callbacks arrive on worker threads
 * and are queued to the GUI thread through HandOver; each record goes into its ResultSlot, and the
 * matching result handler reads it back with Last. ChangeStatus is where the status changes: it
 * reports why a connection ended, writes the single-instance block and notifies the frame. The end
 * of the login session sets m_sessionEnded, which silences boxes and dialogs and ends the program
 * once no stop or key creation is pending.
 */
#include "TovraDuvuvaApp.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QMetaObject>
#include <QWidget>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstring>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "AboutDlg.h"
#include "Clock.h"
#include "ChildView.h"
#include "ClientCodes.h"
#include "ConfigFile.h"
#include "ConnContinuationConfirmDlg.h"
#include "ConnectionSetupWizard.h"
#include "ProfileManagerDlg.h"
#include "Logger.h"
#include "MainFrame.h"
#include "PlatformPaths.h"
#include "Presenter.h"
#include "ReportError.h"
#include "SingleInstance.h"
#include "StringTable.h"

namespace {

// The one application object: set by the constructor, returned by Instance, and cleared by the
// destructor only while it still names that object.
CTovraDuvuvaApp* g_app = nullptr;

constexpr char kDefaultHelpUrl[] = "https://www.tovra-access.net/help/";
constexpr char kMigrationProgram[] = "tovra-access-migration";

// The start ends with the initialisation failure message.
struct StartFailure {
    // Logged as text through HResultToText by InitInstance, which then shows the generic
    // initialisation failure box.
    uint32_t code;
};

// Creates each missing folder of the path with mode 0700, then checks that the whole path is a
// folder. A folder is made at each '/' after the first byte and at the end: "/a/b" makes "/a",
// then "/a/b". EEXIST counts as success, so a folder that already exists keeps its own mode.
bool MakeFolders(const QString& path)
{
    QByteArray p = QFile::encodeName(path);
    std::string partial;
    for (size_t i = 0; i <= static_cast<size_t>(p.size()); ++i) {
        if (i == static_cast<size_t>(p.size()) || (p[static_cast<qsizetype>(i)] == '/' && i > 0)) {
            if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
        }
        if (i < static_cast<size_t>(p.size())) partial += p[static_cast<qsizetype>(i)];
    }
    struct stat st;
    // EEXIST is also what a plain file of that name gives, so this last check is what refuses one;
    // stat follows links, so a link to a folder passes.
    return stat(p.constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Runs a program (argument vector) and waits for its end when limitMs is not 0 (-1: no limit).
uint32_t RunProgramAndWait(const std::vector<std::string>& argv, int64_t limitMs)
{
    pid_t pid = 0;
    const int rc = SpawnProgram(argv, false, &pid);
    if (rc != 0) return HResultFromErrno(rc);
    // With limitMs 0 the call returns at once; any other value, -1 included, waits until the
    // program ends.
    if (limitMs == 0) {
        // Not waited for: reap it aside so it leaves no zombie.
        std::thread([pid] {
            int status = 0;
            // Retries on EINTR; any other error ends the reaping thread.
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        }).detach();
        return 0;
    }
    int status = 0;
    // The child's exit status is not examined: only a failing spawn or wait gives a nonzero
    // result.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return HResultFromErrno(errno);
    }
    return 0;
}

// *present is true only when ConfigFile_Read succeeds and yields a value, so an absent key differs
// from an empty one. The buffer it returns is converted from UTF-8 and then released with
// std::free.
QString ReadSetting(const char* key, bool* present)
{
    char* value = nullptr;
    *present = false;
    if (!ConfigFile_Read(key, &value)) return QString();
    if (!value) return QString();
    *present = true;
    QString text = QString::fromUtf8(value);
    std::free(value);
    return text;
}

}  // namespace

// Releases a stop or observe record with std::free; ResultSlot and PendingRecord take it as
// FreeRecord for those records.
void FreeStopConnResult(QelConnMgrStopConnResult* result)
{
    std::free(result);
}

// A null profile or connection manager is replaced by a new one. The version is read here without
// failing, so m_productVersion has a value before StartUp reads it again.
CTovraDuvuvaApp::CTovraDuvuvaApp(CQelProfileMgr* profileMgr, CQelConnMgr* connMgr)
    : m_profileMgr(profileMgr ? profileMgr : new CQelProfileMgr),
      m_connMgr(connMgr ? connMgr : new CQelConnMgr)
{
    g_app = this;
    InstallQtTranslation();
    // Read again, with its failure handled, by the start-up sequence.
    try {
        // Any HResultError from loading or reading the version is swallowed here; StartUp's own
        // read lets it end the start.
        CVersionHelper version;
        version.Load(QStringLiteral("/proc/self/exe"));
        m_productVersion = version.GetString(QStringLiteral("ProductVersion"));
    } catch (const HResultError&) {
    }
}

CTovraDuvuvaApp::~CTovraDuvuvaApp()
{
    // The frame and its form call back into the application: they go first.
    delete m_mainFrame.data();
    // Wiped after the frame is gone, because the frame and its form may still use the credentials
    // while they are destroyed.
    WipeCredentials();
    if (g_app == this) g_app = nullptr;
}

CMainFrame* CTovraDuvuvaApp::MainFrame() const
{
    return m_mainFrame.data();
}

CTovraDuvuvaApp* CTovraDuvuvaApp::Instance()
{
    return g_app;
}

void CTovraDuvuvaApp::WipeCredentials()
{
    // The whole fixed buffers are overwritten, not just up to the terminator, so nothing of a
    // longer earlier text remains.
    OPENSSL_cleanse(m_loginId, sizeof m_loginId);
    OPENSSL_cleanse(m_password, sizeof m_password);
}

void CTovraDuvuvaApp::SetCredentials(const QString& loginId, const QString& password)
{
    // Both texts are converted with ToAnsi and copied with snprintf, which truncates a longer text
    // to the buffer size minus one and always terminates it.
    std::string login = ToAnsi(loginId);
    std::string pass = ToAnsi(password);
    std::snprintf(m_loginId, sizeof m_loginId, "%s", login.c_str());
    std::snprintf(m_password, sizeof m_password, "%s", pass.c_str());
    // The temporary copy of the password is overwritten before the string is destroyed.
    OPENSSL_cleanse(pass.data(), pass.size());
}

// ---------------------------------------------------------------- start-up

bool CTovraDuvuvaApp::InitInstance(const QStringList& arguments)
{
    // Every start-up failure ends here with one box. StartFailure carries a code raised by StartUp
    // itself, and HResultError one thrown by a callee such as the version helper. Both are logged
    // as text and give exit code 1.
    try {
        return StartUp(arguments);
    } catch (const StartFailure& f) {
        TheLogger().Write("[error]", "%s", HResultToText(f.code).c_str());
        MessageBoxRequest box;
        box.caption = LoadString(IDS_APP_TITLE);
        box.text = LoadString(IDS_INIT_FAILED);
        box.icon = BoxIcon::Exclamation;
        ThePresenter().ShowMessage(box);
        m_exitCode = 1;
        return false;
    } catch (const HResultError& e) {
        TheLogger().Write("[error]", "%s", HResultToText(e.code).c_str());
        MessageBoxRequest box;
        box.caption = LoadString(IDS_APP_TITLE);
        box.text = LoadString(IDS_INIT_FAILED);
        box.icon = BoxIcon::Exclamation;
        ThePresenter().ShowMessage(box);
        m_exitCode = 1;
        return false;
    }
}

bool CTovraDuvuvaApp::StartUp(const QStringList& arguments)
{
    // 1. Data folder.
    m_dataDir = QString::fromStdString(PlatformPaths_DataDir());
    // errno is kept when MakeFolders set it; an empty path may leave it 0, and ENOENT is used
    // then.
    if (m_dataDir.isEmpty() || !MakeFolders(m_dataDir)) throw StartFailure{HResultFromErrno(errno ? errno : ENOENT)};

    // 2., 3. Debug marker and log.
    const QString programDir = QString::fromStdString(PlatformPaths_ProgramDir());
    // A file named debug in the program's folder turns debug logging on.
    const bool debug = QFileInfo::exists(programDir + QStringLiteral("/debug"));
    TheLogger().Open(m_dataDir + QStringLiteral("/tovra-duvuva.log"), debug);

    // 4. Version.
    m_version.Load(QStringLiteral("/proc/self/exe"));
    m_productVersion = m_version.GetString(QStringLiteral("ProductVersion"));

    // 5., 6. Locale and banner.
    const char* localeName = std::setlocale(LC_ALL, "");
    // setlocale returns null when the environment names a locale that cannot be set; the banner
    // then logs C.
    const std::string locale = localeName ? localeName : "C";
    const QString title = LoadString(IDS_APP_TITLE);
    const QStringList rest = arguments.mid(1);
    TheLogger().Write("#", " ");
    TheLogger().Write("#", " This is %s log file", ToAnsi(title).c_str());
    // ThreadLocale is always logged as 0.
    TheLogger().Write("#", "     PID=%08X, TID=%08X, Locale=%s, ThreadLocale=%d", static_cast<unsigned>(getpid()),
                      static_cast<unsigned>(syscall(SYS_gettid)), locale.c_str(), 0);
    TheLogger().Write("#", "     Path=%s", ToAnsi(arguments.value(0)).c_str());
    TheLogger().Write("#", "     CommandLine=%s", ToAnsi(rest.join(QLatin1Char(' '))).c_str());
    TheLogger().Write("#", "     ProductVersion=%s", ToAnsi(m_productVersion).c_str());
    TheLogger().Write("#", "     DEBUG=%d", debug ? 1 : 0);
    TheLogger().Write("#", " ");

    // 7. Migration program.
    const QString migration = programDir + QLatin1Char('/') + QLatin1String(kMigrationProgram);

    // 8. Command line: "/i" exactly is the switch; anything else names a file or folder.
    const QString first = arguments.value(1);
    // Only exactly "/i" is the switch, which is later passed to the migration program. Any other
    // first argument must exist and is made absolute, so a relative path handed to a running
    // client still names the same file.
    if (!first.isEmpty() && first != QLatin1String("/i")) {
        QFileInfo info(first);
        if (!info.exists()) {
            // Checked before the single-instance lock, so a bad argument shows its box even when
            // another client already runs.
            ReportError(this, nullptr, CODE_BAD_ARGUMENT);
            m_exitCode = 1;
            return false;
        }
        m_importPath = info.absoluteFilePath();
    }

    // 9. Single instance.
    m_single = std::make_unique<SingleInstance>();
    // Failed ends the start through the generic box with the lock's error code. Second hands over
    // and ends with exit code 0, showing only a refusal the running client returns.
    SingleInstance::Role role = m_single->Acquire();
    if (role == SingleInstance::Role::Failed) throw StartFailure{m_single->LastError()};
    if (role == SingleInstance::Role::Second) {
        uint32_t code = m_single->HandOver(m_importPath);
        if (CodeFailed(code)) ReportError(this, nullptr, code);
        m_exitCode = 0;
        return false;
    }
    // The signal is emitted inside SingleInstance's socket handler, which reads *reply right
    // after. OnAppImportProfile answers at once and defers the manager to a queued call.
    connect(m_single.get(), &SingleInstance::importRequested, this,
            [this](const QString& path, uint32_t* reply) { *reply = OnAppImportProfile(path); });
    // Ignored while no main window exists yet.
    connect(m_single.get(), &SingleInstance::activateRequested, this, [this] {
        if (m_mainFrame) m_mainFrame->BringToFront();
    });

    // 10. Migration.
    if (QFileInfo(migration).isFile()) {
        // Run without a limit, so the start waits for the migration before the settings are read;
        // a failure is only logged.
        std::vector<std::string> argv = {QFile::encodeName(migration).toStdString()};
        if (first == QLatin1String("/i")) argv.push_back("/i");
        uint32_t rc = RunProgramAndWait(argv, -1);
        if (rc != 0)
            TheLogger().Write("[error]", "%s Create failed = %s", argv[0].c_str(), HResultToText(rc).c_str());
    }

    // 11. Settings file.
    m_settings = std::make_unique<QSettings>(m_dataDir + QStringLiteral("/tovra-duvuva.ini"), QSettings::IniFormat);

    // 12., 13. Help page address, licence document and root certificate folder from the settings file.
    bool present = false;
    // HelpUrl falls back to the default address when absent or empty. LicensePath and
    // RootCertDirPath must be present, though an empty value passes.
    m_helpUrl = ReadSetting("HelpUrl", &present);
    if (!present || m_helpUrl.isEmpty()) m_helpUrl = QString::fromLatin1(kDefaultHelpUrl);
    m_licensePath = ReadSetting("LicensePath", &present);
    if (!present) throw StartFailure{HResultFromErrno(ENOENT)};
    m_rootCertDir = ReadSetting("RootCertDirPath", &present);
    if (!present) throw StartFailure{HResultFromErrno(ENOENT)};

    // 17. Engine.
    m_initResult = m_profileMgr->Init(m_dataDir, m_rootCertDir);
    // Only QEL_PROFILE_MGR_FAILED ends the start here, after logging the engine's last error; the
    // other results are decided once the window is shown.
    if (m_initResult == QEL_PROFILE_MGR_FAILED) {
        LogEngineError(*QelGetLastError());
        throw StartFailure{E_ABORT_CODE};
    }

    // 18. Main window.
    m_mainFrame = new CMainFrame(this);
    // From here the block carries the pid, and a second start hands over instead of ending
    // silently.
    m_single->SetWindowReady();
    m_single->SetStatus(Status());
    m_mainFrame->show();

    // 19. Decide by the initialisation result.
    switch (m_initResult) {
    // ENVKEY_RESET shows its box and then continues as NO_ENVKEY.
    case QEL_PROFILE_MGR_ENVKEY_RESET:
        ReportError(this, nullptr, CODE_ENVKEY_RESET);
        // Ended while the box was up: the next start makes the key.
        if (m_sessionEnded) return false;
        [[fallthrough]];
    // Key creation runs asynchronously. m_envKeyPending holds a session end off until its result,
    // and the status stays initialising, which disables help, exit and about.
    case QEL_PROFILE_MGR_NO_ENVKEY: {
        uint32_t rc = m_profileMgr->SetupEnvKey(&CTovraDuvuvaApp::EnvKeySetupCallback, this);
        if (rc != 0) throw StartFailure{rc};
        m_envKeyPending = true;
        ChangeStatus(APP_STATUS_INITIALISING, true);
        break;
    }
    default:
        // Any other initialisation result is ready at once; posted, so the frame hears of it after
        // StartUp returns.
        ChangeStatus(APP_STATUS_READY, true);
        break;
    }
    return true;
}

void CTovraDuvuvaApp::ExitInstance()
{
    // Releases the lock, the block and the socket while the process still holds them, so the next
    // start begins clean.
    if (m_single) m_single->Release();
}

void CTovraDuvuvaApp::OnEndOfSession(int signo)
{
    // A repeated end signal only retries the end, since a stop or key creation started by the
    // first may still be pending.
    TheLogger().Write("[info]", "end of session (signal %d), status %02x", signo, static_cast<unsigned>(Status()));
    if (m_sessionEnded) {
        EndIfSessionEnded();
        return;
    }
    // Set before the frame's end handling and the dismissals, so any box they raise returns
    // IDCANCEL at once through ShowMessage.
    m_sessionEnded = true;
    // A connecting or connected client stops its connection here and now, as at log-off.
    if (m_mainFrame) m_mainFrame->OnEndSession();
    // Every box goes, also those of the start-up that have no owner; their loops return.
    DismissModalWindows(nullptr);
    EndIfSessionEnded();
}

void CTovraDuvuvaApp::EndIfSessionEnded()
{
    // m_ended keeps EndAfterSession to a single call, however many results arrive later.
    if (!m_sessionEnded || m_ended) return;
    // A stop or the key's creation under way ends the client with its result: the worker must not
    // outlive the program, nor OpenVPN the client.
    if (m_stopPending || m_envKeyPending) return;
    // Reached directly from OnEndOfSession, or from the stop or key result handler once its
    // pending flag is cleared.
    EndAfterSession();
}

void CTovraDuvuvaApp::EndAfterSession()
{
    // Set first; HandOver's queued deliveries check HasEnded before handing a record over.
    m_ended = true;
    if (m_mainFrame) m_mainFrame->CloseFrame();
    // Every running loop returns; during the start-up none is the main one and the start ends.
    QCoreApplication::exit(0);
}

void CTovraDuvuvaApp::CreateMainFrameForTest()
{
    // Builds only what is missing, without the start-up sequence, lock or engine initialisation.
    if (!m_settings) m_settings = std::make_unique<QSettings>(m_dataDir + QStringLiteral("/tovra-duvuva.ini"), QSettings::IniFormat);
    if (!m_mainFrame) m_mainFrame = new CMainFrame(this);
}

void CTovraDuvuvaApp::SetDataDirForTest(const QString& dir)
{
    m_dataDir = dir;
    // Replaces any earlier settings object, so later reads and writes use the new folder's file.
    m_settings = std::make_unique<QSettings>(m_dataDir + QStringLiteral("/tovra-duvuva.ini"), QSettings::IniFormat);
}

// ---------------------------------------------------------------- settings

int CTovraDuvuvaApp::GetProfileInt(const QString& key, int defaultValue)
{
    if (!m_settings) return defaultValue;
    bool ok = false;
    // Values are stored as text under Global/; " 12 " gives 12, while "12a" or a missing key gives
    // defaultValue.
    int value = m_settings->value(QStringLiteral("Global/") + key).toString().trimmed().toInt(&ok);
    return ok ? value : defaultValue;
}

QString CTovraDuvuvaApp::GetProfileString(const QString& key, const QString& defaultValue)
{
    if (!m_settings) return defaultValue;
    QVariant v = m_settings->value(QStringLiteral("Global/") + key);
    // A stored empty string is returned as it is; only a missing key gives the default.
    return v.isValid() ? v.toString() : defaultValue;
}

void CTovraDuvuvaApp::WriteProfileInt(const QString& key, int value)
{
    if (!m_settings) return;
    m_settings->setValue(QStringLiteral("Global/") + key, QString::number(value));
    // Synced after each write, so the file on disk is current right away rather than only when the
    // settings object flushes.
    m_settings->sync();
}

void CTovraDuvuvaApp::WriteProfileString(const QString& key, const QString& value)
{
    if (!m_settings) return;
    m_settings->setValue(QStringLiteral("Global/") + key, value);
    m_settings->sync();
}

// ---------------------------------------------------------------- status machine

void CTovraDuvuvaApp::ChangeStatus(int32_t newStatus, bool post)
{
    TRACE_SCOPE("ChangeStatus(%02x, %s)", static_cast<unsigned>(newStatus), post ? "TRUE" : "FALSE");
    // exchange gives the old and new status in one atomic step. Setting the same status again
    // still notifies the frame, which OnStartConnResult uses to refresh the window.
    const int32_t oldStatus = m_status.exchange(newStatus);
    if (oldStatus != newStatus) {
        // Leaving connected: the policy timers stop, and an open continuation dialog is closed
        // with IDCANCEL.
        if (oldStatus == APP_STATUS_CONNECTED) {
            KillPolicyTimers();
            if (m_continuationDlg) m_continuationDlg->EndDialog(IDCANCEL);
            // Any change other than to disconnecting means the tunnel ended without the user's
            // stop. WhyConnectionEnded turns elapsed time, maximum term, expiry and now into the
            // code shown; only the maximum-time code takes the hours as insert.
            if (newStatus != APP_STATUS_DISCONNECTING) {
                const QelConnMgrStartConnResult* last = m_startSlot.Last();
                EndReason why = WhyConnectionEnded(TheClock().TickMs() - m_connectStartTick,
                                                   last ? last->maxVpnConnectionTerm : 0, m_expiryTime,
                                                   TheClock().Now());
                if (why.code == CODE_MAX_TIME_REACHED) {
                    ReportError(this, nullptr, why.code, why.hours);
                } else {
                    ReportError(this, nullptr, why.code);
                }
            }
        }
        // The shared block is written only on a real change.
        if (m_single) m_single->SetStatus(newStatus);
    }
    if (!m_mainFrame) return;
    if (post) {
        // post queues the frame's notice until the current call returns; the QPointer drops it if
        // the frame is gone by then.
        QPointer<CMainFrame> frame = m_mainFrame;
        QMetaObject::invokeMethod(
            this,
            [frame, oldStatus, newStatus] {
                if (frame) frame->OnAppStatusChanged(oldStatus, newStatus);
            },
            Qt::QueuedConnection);
    } else {
        m_mainFrame->OnAppStatusChanged(oldStatus, newStatus);
    }
    // Emitted at once in both cases, also when the status did not change.
    emit statusChanged(oldStatus, newStatus);
}

// ---------------------------------------------------------------- commands

bool CTovraDuvuvaApp::IsCommandEnabled(int id) const
{
    const int32_t status = Status();
    // Help, exit and about wait for the end of initialisation. The profile manager and wizard run
    // only in either ready state. Every other id is enabled here.
    switch (id) {
    case ID_HELP_COMMAND:
    case ID_APP_EXIT:
    case ID_APP_ABOUT:
        return status != APP_STATUS_INITIALISING;
    case ID_PROFILE_MANAGER:
    case ID_PROFILE_SETUP_WIZARD:
        return status == APP_STATUS_READY || status == APP_STATUS_READY_AFTER_ERROR;
    default:
        return true;
    }
}

void CTovraDuvuvaApp::OnCommand(int id)
{
    if (!IsCommandEnabled(id)) return;
    // After the session only its own stop runs; a queued command would open a window nobody sees.
    if (m_sessionEnded && id != ID_STOP_CONN_BY_SYNC) return;
    switch (id) {
    case ID_HELP_COMMAND: OnHelp(); break;
    case ID_APP_EXIT: OnAppExit(); break;
    case ID_APP_ABOUT: OnAppAbout(); break;
    case ID_PROFILE_MANAGER: OnProfileManager(); break;
    case ID_PROFILE_SETUP_WIZARD: OnProfileSetupWizard(); break;
    case ID_START_CONN: OnStartConn(); break;
    case ID_STOP_CONN: OnStopConn(); break;
    case ID_STOP_CONN_BY_SYNC: OnStopConnBySync(); break;
    default: break;
    }
}

void CTovraDuvuvaApp::OnStartConn()
{
    TRACE_SCOPE("CTovraDuvuvaApp::OnStartConn");
    uint32_t code = 0;
    QelClientInfo info{};
    // The selected box id is looked up afresh; a profile removed meanwhile gives
    // CODE_UNKNOWN_PROFILE.
    const int index = m_profileMgr->GetIndexWithBoxId(m_selectedBoxId);
    const QelProfileSummary* entry = index < 0 ? nullptr : m_profileMgr->GetSummary(index);
    if (!entry) {
        code = CODE_UNKNOWN_PROFILE;
    } else {
        // Each field is filled by snprintf, which truncates to the field's buffer; agentName comes
        // from m_emptyText.
        std::snprintf(info.agentName, sizeof info.agentName, "%s", ToAnsi(m_emptyText).c_str());
        std::snprintf(info.agentVersion, sizeof info.agentVersion, "%s", ToAnsi(m_productVersion).c_str());
        std::snprintf(info.agentPlatform, sizeof info.agentPlatform, "%s", "x86");
        code = m_connMgr->SetConf(m_dataDir, info);
        if (code == 0) {
            code = m_connMgr->StartConn(m_loginId, m_password, entry, m_profileMgr->EnvKey(),
                                        &CTovraDuvuvaApp::StartConnCallback, this);
        }
    }
    // The credentials are not kept beyond the request, whatever its outcome.
    WipeCredentials();
    if (code != 0) {
        ReportError(this, nullptr, code);
        return;
    }
    // Cleared when the result is delivered, just before OnStartConnResult runs; until then an
    // import from a second start is refused.
    m_startPending = true;
    ChangeStatus(APP_STATUS_CONNECTING, false);
}

void CTovraDuvuvaApp::OnStopConn()
{
    TRACE_SCOPE("CTovraDuvuvaApp::OnStopConn");
    // A second stop while one runs is ignored.
    if (Status() == APP_STATUS_DISCONNECTING) return;
    // On a false return no callback comes, so neither m_stopPending nor the status changes.
    if (!m_connMgr->StopConn(&CTovraDuvuvaApp::StopConnCallback, this)) {
        uint32_t code = EngineFailureCode();
        ReportError(this, nullptr, code);
        return;
    }
    // Holds a session end off until the stop result arrives.
    m_stopPending = true;
    ChangeStatus(APP_STATUS_DISCONNECTING, false);
}

void CTovraDuvuvaApp::OnStopConnBySync()
{
    TRACE_SCOPE("CTovraDuvuvaApp::OnStopConnBySync");
    // Alone among commands, this stop is still accepted after the session's end. Passing through
    // disconnecting means leaving connected reports no unexpected end, and the later change from
    // disconnecting reports nothing either.
    if (Status() == APP_STATUS_DISCONNECTING) return;
    ChangeStatus(APP_STATUS_DISCONNECTING, false);
    if (m_connMgr->SyncStopConn()) {
        ChangeStatus(APP_STATUS_READY, false);
    } else {
        LogEngineError(*QelGetLastError());
        ChangeStatus(APP_STATUS_READY_AFTER_ERROR, false);
    }
}

void CTovraDuvuvaApp::OnAppExit()
{
    TheLogger().Write("[info]", "%s", "CTovraDuvuvaApp::OnAppExit");
    const int32_t status = Status();
    // Connected or connecting: after a yes, the exit waits for the stop result through
    // m_exitPending, and OnStopConnResult calls this again.
    if (status == APP_STATUS_CONNECTED || status == APP_STATUS_CONNECTING) {
        int answer = ShowMessage(LoadString(IDS_CONFIRM_EXIT), LoadString(IDS_CONFIRM_CAPTION),
                                 static_cast<int>(BoxIcon::Question), true);
        if (answer == IDYES) {
            m_exitPending = true;
            OnStopConn();
        }
        return;
    }
    // While disconnecting, the exit is only noted; the stop result carries it out.
    if (status == APP_STATUS_DISCONNECTING) {
        m_exitPending = true;
        return;
    }
    // Queued, so the frame closes from the event loop after the current command has returned.
    if (m_mainFrame) QMetaObject::invokeMethod(m_mainFrame.data(), "CloseFrame", Qt::QueuedConnection);
}

void CTovraDuvuvaApp::OnHelp()
{
    TRACE_SCOPE("CTovraDuvuvaApp::OnHelp");
    // The source name and line go into the log line, so failures from different callers can be
    // told apart.
    OpenWithDesktop(m_helpUrl, false, "TovraDuvuva", __LINE__);
}

void CTovraDuvuvaApp::OpenWithDesktop(const QString& target, bool fromNetwork, const char* source, int line)
{
    // Addresses that came from the network are opened only when they are web addresses.
    if (fromNetwork && !IsWebAddress(target)) {
        TheLogger().Write("[error]", "%s@%s:%d", HResultToText(HResultFromErrno(EINVAL)).c_str(), source, line);
        ReportError(this, nullptr, CODE_BROWSER_FAILED);
        return;
    }
    if (!ThePresenter().Open(target)) {
        // The log line carries errno as it stands after Open failed, then a browser-failure box
        // follows.
        TheLogger().Write("[error]", "%s@%s:%d", HResultToText(HResultFromErrno(errno)).c_str(), source, line);
        ReportError(this, nullptr, CODE_BROWSER_FAILED);
    }
}

void CTovraDuvuvaApp::OnAppAbout()
{
    TRACE_SCOPE("CTovraDuvuvaApp::OnAppAbout");
    CAboutDlg dlg(this, m_mainFrame);
    dlg.exec();
}

void CTovraDuvuvaApp::OnProfileManager()
{
    TRACE_SCOPE("CTovraDuvuvaApp::OnProfileManager");
    // Owned by the main window like every other popup, so that a hand-over or a policy timer
    // dismisses it instead of stacking a second manager over it.
    RunProfileManager(0, QString(), m_mainFrame);
    // Profiles are reloaded after the dialog, since it may have added, changed or removed some.
    if (m_mainFrame) m_mainFrame->ReloadProfiles();
}

void CTovraDuvuvaApp::OnProfileSetupWizard()
{
    TRACE_SCOPE("CTovraDuvuvaApp::OnProfileSetupWizard");
    // While set, an import from a second start is refused with CODE_IMPORT_WHILE_WIZARD; it spans
    // the wizard's whole modal loop.
    m_wizardOpen = true;
    RunSetupWizard(m_mainFrame);
    m_wizardOpen = false;
    if (m_mainFrame) m_mainFrame->ReloadProfiles();
}

void CTovraDuvuvaApp::RunProfileManager(int mode, const QString& path, QWidget* parent)
{
    // After the session's end no dialog opens.
    if (m_sessionEnded) return;
    CProfileManagerDlg dlg(this, parent, mode, path);
    dlg.DoModal();
}

int CTovraDuvuvaApp::RunImportConfirmDialog(QWidget* parent, bool* skipNextTime)
{
    *skipNextTime = false;
    // After the session's end no dialog opens, and the caller gets IDCANCEL with skipNextTime
    // false.
    if (m_sessionEnded) return IDCANCEL;
    CImportProfileConfirmDlg dlg(parent);
    const int result = dlg.DoModal();
    *skipNextTime = dlg.SkipNextTime();
    return result;
}

void CTovraDuvuvaApp::RunSetupWizard(QWidget* parent)
{
    if (m_sessionEnded) return;
    CConnectionSetupWizard wizard(this, parent);
    wizard.DoModal();
}

int CTovraDuvuvaApp::RunContinuationDialog(int hours, QWidget* parent)
{
    if (m_sessionEnded) return IDCANCEL;
    CConnContinuationConfirmDlg dlg(hours, parent);
    // Known for the dialog's lifetime: ChangeStatus can close it with IDCANCEL, and the policy
    // timer opens no second one.
    m_continuationDlg = &dlg;
    int result = dlg.DoModal();
    m_continuationDlg = nullptr;
    return result;
}

uint32_t CTovraDuvuvaApp::OnAppImportProfile(const QString& path)
{
    TRACE_SCOPE("CMainFrame::OnAppImportProfile");
    // Uses the frame's own status when a frame exists, the application's otherwise.
    const int32_t status = m_mainFrame ? m_mainFrame->FrameStatus() : Status();
    // A start whose result has come is over, also while its failure's box is up before the status
    // leaves "connecting".
    const bool starting = status == APP_STATUS_CONNECTING && m_startPending;
    // Refused while a start request is outstanding, while connected, and while disconnecting.
    if (starting || status == APP_STATUS_CONNECTED || status == APP_STATUS_DISCONNECTING)
        return CODE_IMPORT_WHILE_CONNECTED;
    if (m_wizardOpen) return CODE_IMPORT_WHILE_WIZARD;
    // Answered at once so the second start ends while the manager runs.
    QPointer<CMainFrame> frame = m_mainFrame;
    // Queued, so the reply goes back over the socket before the manager's modal loop starts. The
    // QPointer covers a frame closed meanwhile, and the manager opens in mode 1 with the path.
    QMetaObject::invokeMethod(
        this,
        [this, frame, path] {
            if (frame) frame->RestoreAndDismissPopups();
            RunProfileManager(1, path, frame);
            if (frame) frame->ReloadProfiles();
        },
        Qt::QueuedConnection);
    return 0;
}

int CTovraDuvuvaApp::ShowMessage(const QString& text, const QString& caption, int icon, bool yesNo)
{
    // Nobody is left to answer: a box now would hold the end.
    if (m_sessionEnded) return IDCANCEL;
    MessageBoxRequest box;
    // The owner is the main window's last active popup, so the box stacks over an open dialog. A
    // hidden owner, such as a frame in the tray, is shown and raised first.
    box.owner = MainFrameLastActivePopup();
    if (box.owner && !box.owner->isVisible()) {
        box.owner->showNormal();
        box.owner->raise();
        box.owner->activateWindow();
    }
    box.caption = caption;
    box.text = text;
    box.icon = static_cast<BoxIcon>(icon);
    box.buttons = yesNo ? BoxButtons::YesNo : BoxButtons::Ok;
    // The answer is an id such as IDOK or IDYES; callers compare against it.
    return ThePresenter().ShowMessage(box);
}

// ---------------------------------------------------------------- engine callbacks (worker threads)

namespace {

// A worker's record: its failure is logged there; slot and handler are touched on the GUI thread only.
template <auto Free, typename Record, typename Deliver>
void HandOver(CTovraDuvuvaApp* app, Record* result, Deliver deliver)
{
    // Logged on the worker thread, as soon as the result arrives.
    if (result && !result->success) LogEngineError(result->error);
    // Shared because the lambda is copied into the queued call. A record never taken is released
    // by PendingRecord's destructor with Free when the last copy goes.
    auto pending = std::make_shared<PendingRecord<Record, Free>>(result);
    // A result that comes after the client has ended is only freed.
    QMetaObject::invokeMethod(
        app,
        [app, deliver, pending] {
            // Take hands the record to the deliverer; a null record is still delivered and then
            // handled as a failure.
            if (!app->HasEnded()) deliver(pending->Take());
        },
        Qt::QueuedConnection);
}

}  // namespace

void CTovraDuvuvaApp::EnvKeySetupCallback(QelEnvKeySetupResult* result, void* userData)
{
    auto* app = static_cast<CTovraDuvuvaApp*>(userData);
    HandOver<QelEnvKeySetupResult_Free>(app, result, [app](QelEnvKeySetupResult* r) {
        // Cleared before the handler, so EndIfSessionEnded, called from it after a session end, is
        // no longer held off.
        app->m_envKeyPending = false;
        app->m_envKeySlot.Replace(r);
        app->OnEnvKeySetupResult();
    });
}

void CTovraDuvuvaApp::StartConnCallback(QelConnMgrStartConnResult* result, void* userData)
{
    auto* app = static_cast<CTovraDuvuvaApp*>(userData);
    HandOver<QelConnMgrStartConnResult_Free>(app, result, [app](QelConnMgrStartConnResult* r) {
        // Cleared before the handler, so an import arriving while the failure box is up is no
        // longer refused as starting.
        app->m_startPending = false;
        app->m_startSlot.Replace(r);
        app->OnStartConnResult();
    });
}

void CTovraDuvuvaApp::StopConnCallback(QelConnMgrStopConnResult* result, void* userData)
{
    auto* app = static_cast<CTovraDuvuvaApp*>(userData);
    HandOver<FreeStopConnResult>(app, result, [app](QelConnMgrStopConnResult* r) {
        // Cleared before the handler, so the session end it may trigger is no longer held off.
        app->m_stopPending = false;
        app->m_stopSlot.Replace(r);
        app->OnStopConnResult();
    });
}

void CTovraDuvuvaApp::ObserveConnCallback(QelConnMgrStopConnResult* result, void* userData)
{
    auto* app = static_cast<CTovraDuvuvaApp*>(userData);
    HandOver<FreeStopConnResult>(app, result, [app](QelConnMgrStopConnResult* r) {
        // No pending flag: nothing waits for the watch's result.
        app->m_observeSlot.Replace(r);
        app->OnObserveConnResult();
    });
}

// ---------------------------------------------------------------- engine results (GUI thread)

namespace {

// A record that could not be allocated is a failure with code 255.
QelError MissingRecordError()
{
    QelError e{};
    e.code = QEL_ERR_SYSTEM;
    // Callers keep only the low byte of this code for QelEngineCode.
    std::snprintf(e.message, sizeof e.message, "%s", "malloc failed");
    return e;
}

}  // namespace

void CTovraDuvuvaApp::OnEnvKeySetupResult()
{
    TRACE_SCOPE("CTovraDuvuvaApp::OnEnvKeySetupResult");
    const QelEnvKeySetupResult* r = m_envKeySlot.Last();
    if (m_sessionEnded) {
        // Ended while the key was made: no start-up decision, no window; the failure is logged.
        EndIfSessionEnded();
        return;
    }
    if (r && r->success) {
        ChangeStatus(APP_STATUS_READY, false);
        return;
    }
    const QelError e = r ? r->error : MissingRecordError();
    // Only the low byte of the engine code selects the message: a code of 0x1FF is reported as
    // 0xFF.
    ReportError(this, nullptr, QelEngineCode(static_cast<uint32_t>(e.code) & 0xFF));
    // Posted false, so the frame is told before this returns.
    ChangeStatus(APP_STATUS_READY_AFTER_ERROR, false);
}

void CTovraDuvuvaApp::ReportConnectFailure(const QelError& error)
{
    ConnectFailure f = MapConnectFailure(error);
    // A mapped code of 0 means the failure is not shown at all.
    if (f.code != 0) ReportError(this, nullptr, f.code, f.arg1, f.arg2);
}

void CTovraDuvuvaApp::StartPolicyTimers(const QelConnMgrStartConnResult* r)
{
    const int64_t periodA = PolicyPeriodMs(r->vpnConnectionConfirmInterval, 0);
    // A period of 0 starts no timer and leaves the id 0, which KillPolicyTimers then skips.
    m_timerA = periodA ? TheClock().StartTimer(periodA, [this] { OnPolicyTimer(1); }) : 0;
    TheLogger().Write("[info]", "vpn_connection_confirm_interval=%d, SetTimer(%lld) = %d", r->vpnConnectionConfirmInterval,
                      static_cast<long long>(periodA), m_timerA);
    const int64_t periodB = PolicyPeriodMs(r->maxVpnConnectionTerm, 600000);
    m_timerB = periodB ? TheClock().StartTimer(periodB, [this] { OnPolicyTimer(2); }) : 0;
    TheLogger().Write("[info]", "max_vpn_connection_term=%d, SetTimer(%lld) = %d", r->maxVpnConnectionTerm,
                      static_cast<long long>(periodB), m_timerB);
}

void CTovraDuvuvaApp::KillPolicyTimers()
{
    if (m_timerA) TheClock().KillTimer(m_timerA);
    if (m_timerB) TheClock().KillTimer(m_timerB);
    // Zeroed, so a later call or log line never names a timer that was already killed.
    m_timerA = m_timerB = 0;
}

void CTovraDuvuvaApp::OnStartConnResult()
{
    TRACE_SCOPE("CTovraDuvuvaApp::OnStartConnResult");
    const QelConnMgrStartConnResult* r = m_startSlot.Last();
    if (!r || !r->success) {
        // The box comes before the status change; meanwhile the form has no connect to cancel.
        if (m_mainFrame) m_mainFrame->Form()->OnStartEnded();
        ReportConnectFailure(r ? r->error : MissingRecordError());
        // From connecting, not connected, so ChangeStatus reports no unexpected end on top of the
        // connect failure.
        ChangeStatus(APP_STATUS_READY_AFTER_ERROR, false);
        return;
    }
    // Server updates to the profiles are applied even when the user pressed disconnect meanwhile;
    // a failure is only logged.
    if (!m_profileMgr->Update(&r->updateInfo)) LogEngineError(*QelGetLastError());
    if (m_mainFrame) m_mainFrame->ReloadProfiles();
    // A disconnect pressed before this result arrived wins: the stop result follows.
    if (Status() == APP_STATUS_DISCONNECTING) return;

    // The watch's callback reports the tunnel's end through OnObserveConnResult.
    if (!m_connMgr->ObserveConn(&CTovraDuvuvaApp::ObserveConnCallback, this)) {
        // Without a watch nobody would notice the tunnel's end: do not keep it up unwatched.
        uint32_t code = EngineFailureCode();
        ReportError(this, nullptr, code);
        OnStopConn();
        return;
    }
    // Converted as local time; -1 marks an invalid date, which is only logged and still reaches
    // WhyConnectionEnded.
    m_expiryTime = LocalTmToTime(r->expiryDate);
    if (m_expiryTime == static_cast<time_t>(-1)) TheLogger().Write("[info]", "%s", "expiryDate is invalid");
    // The tick from which ChangeStatus measures the connection's length when it drops.
    m_connectStartTick = TheClock().TickMs();
    StartPolicyTimers(r);
    // Changed before the previous-login box, so the window shows connected while the box is up.
    ChangeStatus(APP_STATUS_CONNECTED, false);

    const QString lastLogin = PreviousLoginText(r->lastLoginTime, r->lastLoginHostName);
    int answer = ShowMessage(lastLogin, LoadString(IDS_LASTLOGIN_CAPTION), static_cast<int>(BoxIcon::Information), false);
    // Set again only if still connected, which renotifies the frame after the box's nested loop.
    if (Status() == APP_STATUS_CONNECTED) ChangeStatus(APP_STATUS_CONNECTED, false);

    // The record may have been replaced while the box was up (a nested loop): read it again.
    r = m_startSlot.Last();
    bool shownServerMessage = false;
    // The server's message is shown even when the connection ended while the previous box was up.
    if (r && r->messageType >= 1 && r->messageType <= 3) {
        // messageType 1, 2 and 3 pick information, warning and error; any other value shows no
        // server message.
        const BoxIcon icons[] = {BoxIcon::Information, BoxIcon::Warning, BoxIcon::Error};
        const QString url = FromAnsi(r->url);
        int ok = ShowMessage(FromAnsi(r->text), FromAnsi(r->title), static_cast<int>(icons[r->messageType - 1]), false);
        shownServerMessage = true;
        if (ok == IDOK) {
            // The address came from the server, so fromNetwork true lets OpenWithDesktop refuse
            // anything that is not a web address.
            if (!url.isEmpty()) OpenWithDesktop(url, true, "TovraDuvuva", __LINE__);
            if (m_mainFrame && Status() == APP_STATUS_CONNECTED) m_mainFrame->HideToTray();
        }
    }
    // Hidden to the tray only when the previous-login box was closed with OK, no server message
    // was shown and the connection still holds.
    if (!shownServerMessage && answer == IDOK && m_mainFrame && Status() == APP_STATUS_CONNECTED)
        m_mainFrame->HideToTray();
}

void CTovraDuvuvaApp::OnStopConnResult()
{
    TRACE_SCOPE("CTovraDuvuvaApp::OnStopConnResult");
    const QelConnMgrStopConnResult* r = m_stopSlot.Last();
    int32_t next;
    if (r && r->success) {
        // A code stored by the continuation timeout is shown only once the stop succeeded, and
        // then cleared.
        if (m_pendingCode) {
            uint32_t code = m_pendingCode;
            m_pendingCode = 0;
            ReportError(this, nullptr, code);
        }
        next = APP_STATUS_READY;
    } else {
        const QelError e = r ? r->error : MissingRecordError();
        ReportError(this, nullptr, QelEngineCode(static_cast<uint32_t>(e.code) & 0xFF));
        next = APP_STATUS_READY_AFTER_ERROR;
        // OpenVPN may still run: the client stays, so the user can stop it again.
        m_exitPending = false;
    }
    // Leaving disconnecting, not connected, so ChangeStatus reports no unexpected end.
    ChangeStatus(next, false);
    // After the session's end (also while the result's own box was up) the boxes above were only
    // logged, and the client ends now.
    if (m_sessionEnded) {
        EndIfSessionEnded();
        return;
    }
    if (m_exitPending) {
        m_exitPending = false;
        // The status is now ready or ready after error, so OnAppExit closes the frame.
        OnAppExit();
    }
}

void CTovraDuvuvaApp::OnObserveConnResult()
{
    TRACE_SCOPE("CTovraDuvuvaApp::OnObserveConnResult");
    // During a stop the stop result decides, and the watch's report is ignored.
    if (Status() == APP_STATUS_DISCONNECTING) return;
    const QelConnMgrStopConnResult* r = m_observeSlot.Last();
    // A failed watch is shown with its engine code; while still connected the tunnel is then
    // stopped, and the stop result sets the status.
    if (!r || !r->success) {
        const QelError e = r ? r->error : MissingRecordError();
        ReportError(this, nullptr, QelEngineCode(static_cast<uint32_t>(e.code) & 0xFF));
        // The watch failed, not necessarily the tunnel: end it rather than show ready with it up.
        if (Status() == APP_STATUS_CONNECTED) {
            OnStopConn();
            return;
        }
    }
    // A successful report means the tunnel ended by itself; leaving connected makes ChangeStatus
    // report why.
    ChangeStatus(APP_STATUS_READY_AFTER_ERROR, false);
}

void CTovraDuvuvaApp::OnPolicyTimer(int which)
{
    QWidget* popup = MainFrameLastActivePopup();
    // Logs the timer's id and the class of whatever popup is on top when it fires.
    TheLogger().Write("[info]", "CTovraDuvuvaApp::OnTimer(nIDEvent = %d) : LastActivePopup = %s",
                      which == 1 ? m_timerA : m_timerB, popup ? popup->metaObject()->className() : "(null)");
    // A timer that fires after the connection left connected, or after the session's end, does
    // nothing.
    if (Status() != APP_STATUS_CONNECTED || m_sessionEnded) return;
    const QelConnMgrStartConnResult* r = m_startSlot.Last();
    if (!r) return;
    if (which == 1) {
        // No second continuation dialog while one is already up.
        if (m_continuationDlg) return;
        if (m_mainFrame) m_mainFrame->RestoreAndDismissPopups();
        // The interval divided by 60 is passed as hours: 120 gives 2, and 90 gives 1, since the
        // division drops the remainder.
        int result = RunContinuationDialog(r->vpnConnectionConfirmInterval / 60, m_mainFrame);
        // Only a timeout stops the connection, not the user's own answer; the not-continued code
        // is shown once the stop succeeds.
        if (result == kContinuationTimedOut && Status() == APP_STATUS_CONNECTED) {
            m_pendingCode = CODE_NOT_CONTINUED;
            OnStopConn();
        }
    } else if (which == 2) {
        // One warning per connection: a short maximum time would otherwise repeat it every minute.
        TheClock().KillTimer(m_timerB);
        // Zeroed, so KillPolicyTimers does not kill this timer a second time.
        m_timerB = 0;
        if (m_mainFrame) m_mainFrame->RestoreAndDismissPopups();
        // Inserts are %1 = 10 and %2 = maxVpnConnectionTerm / 60, so a term of 480 gives 8.
        QString text = FormatMessageText(LoadString(IDS_MAXTIME_TEXT), {10, r->maxVpnConnectionTerm / 60});
        ShowMessage(text, LoadString(IDS_MAXTIME_CAPTION), static_cast<int>(BoxIcon::Information), false);
    }
}
