/*
 * Builds the client's main window around the connection form and routes its menus, tray icon and
 * session events to the application object's commands. Status changes arrive through
 * OnAppStatusChanged, which passes them to the form, picks the status bar text, animates busy
 * states with a one-second timer and, when the chosen text asks for it, makes the start-up
 * decision between importing a definition, running the setup wizard or offering the profile
 * manager. The close button only hides the window; CloseFrame is the one path that really closes
 * it and ends the event loop.
 */
#include "MainFrame.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTimer>

#include "AppStatus.h"
#include "ChildView.h"
#include "ClientCodes.h"
#include "DialogLayout.h"
#include "Icons.h"
#include "Logger.h"
#include "SessionWatcher.h"
#include "StringTable.h"
#include "TovraDuvuvaApp.h"

namespace {

constexpr int kStatusBarId = 0xE8FF;
constexpr int kFormId = 0xE900;
constexpr int kBusyTimerMs = 1000;

struct MenuItemSpec {
    const char* popup;  // a new popup starts where this is set
    const char* text;
    int id;
};

// Each entry with popup set opens a new menu and the entries after it join that menu, so the first
// entry must name a popup: CreateMenus would otherwise add to a null menu.
const MenuItemSpec kMenu[] = {
    {"セットアップ(&S)", "接続のセットアップ(&S)...", ID_PROFILE_SETUP_WIZARD},
    {nullptr, "接続先の管理(&M)...", ID_PROFILE_MANAGER},
    {nullptr, "終了(&X)", ID_APP_EXIT},
    {"ヘルプ(&H)", "ヘルプ(&H)", ID_HELP_COMMAND},
    {nullptr, "バージョン情報(&A)...", ID_APP_ABOUT},
};

}  // namespace

CMainFrame::CMainFrame(CTovraDuvuvaApp* app) : m_app(app)
{
    // The trace covers the whole construction, writing " - leave" when the constructor returns.
    TRACE_SCOPE("CMainFrame::OnCreate");
    setObjectName(QStringLiteral("CMainFrame"));
    setWindowTitle(LoadString(IDS_MAINFRAME_TITLE));
    setWindowIcon(ClientIcon(128));
    // Only the close button stays: the window can be neither minimised nor maximised from its
    // title bar.
    setWindowFlags((windowFlags() | Qt::CustomizeWindowHint | Qt::WindowCloseButtonHint | Qt::WindowTitleHint) &
                   ~(Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
    CreateMenus();
    m_form = new CChildView(app, this);
    SetControlId(m_form, kFormId);
    setCentralWidget(m_form);
    CreateStatusBar();
    // The frame fits the form: as wide at least, never higher.
    adjustSize();
    // The menu bar's and status bar's heights are added to the form's so the form itself is never
    // squeezed; minimum size and maximum height both take this size.
    const QSize size = sizeHint().expandedTo(m_form->size() + QSize(0, menuBar()->sizeHint().height() + statusBar()->sizeHint().height()));
    resize(size);
    setMinimumSize(size);
    setMaximumHeight(size.height());
    CreateTrayIcon();
    m_busyTimer = new QTimer(this);
    connect(m_busyTimer, &QTimer::timeout, this, &CMainFrame::OnBusyTimer);
    m_busyTimer->start(kBusyTimerMs);
    // Parented to the frame, the watcher lives as long as the frame does.
    new SessionWatcher(this);
}

CMainFrame::~CMainFrame()
{
    if (m_tray) m_tray->hide();
}

void CMainFrame::CreateMenus()
{
    QMenu* popup = nullptr;
    for (const MenuItemSpec& item : kMenu) {
        if (item.popup) popup = menuBar()->addMenu(QString::fromUtf8(item.popup));
        QAction* action = popup->addAction(QString::fromUtf8(item.text));
        // The command id rides in the action's data, read back by the enable rule below, and names
        // the action "cmd_" followed by the id.
        action->setData(item.id);
        action->setObjectName(QStringLiteral("cmd_%1").arg(item.id));
        const int id = item.id;
        connect(action, &QAction::triggered, this, [this, id] { m_app->OnCommand(id); });
    }
    // Menu items follow the commands' enable rules each time a popup opens.
    for (QMenu* menu : menuBar()->findChildren<QMenu*>()) {
        connect(menu, &QMenu::aboutToShow, this, [this, menu] {
            for (QAction* a : menu->actions()) a->setEnabled(m_app->IsCommandEnabled(a->data().toInt()));
        });
    }
}

void CMainFrame::CreateStatusBar()
{
    m_statusPane = new QLabel(this);
    m_statusPane->setTextFormat(Qt::PlainText);
    QFont bold = m_statusPane->font();
    bold.setWeight(QFont::Bold);
    m_statusPane->setFont(bold);
    SetControlId(statusBar(), kStatusBarId);
    statusBar()->addWidget(m_statusPane, 1);
    // No size grip, as the frame's height is fixed.
    statusBar()->setSizeGripEnabled(false);
}

void CMainFrame::CreateTrayIcon()
{
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
    m_tray = new QSystemTrayIcon(ClientIcon(128), this);
    QString tip;
    try {
        // InternalName from the version information, cut to 127 characters; a lookup that throws
        // HResultError leaves the tooltip empty.
        tip = m_app->Version().GetString(QStringLiteral("InternalName")).left(127);
    } catch (const HResultError&) {
    }
    m_tray->setToolTip(tip);
    connect(m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // Only a plain activation (a click) restores the window; other reasons such as a double
        // click or the context menu do nothing.
        if (reason == QSystemTrayIcon::Trigger) BringToFront();
    });
    m_tray->show();
}

void CMainFrame::BringToFront()
{
    showNormal();
    raise();
    activateWindow();
}

void CMainFrame::HideToTray()
{
    // Without a tray there would be no way back: minimise instead.
    if (m_tray) {
        hide();
    } else {
        showMinimized();
    }
}

void CMainFrame::closeEvent(QCloseEvent* event)
{
    // Set only by CloseFrame, so only that path lets the window close.
    if (m_closing) {
        event->accept();
        return;
    }
    // The close button hides; the program ends through the exit command only.
    event->ignore();
    HideToTray();
}

void CMainFrame::CloseFrame()
{
    m_closing = true;
    // close() now passes closeEvent, and quit() ends the event loop even if other top-level
    // windows remain.
    close();
    QApplication::quit();
}

QString CMainFrame::StatusText() const
{
    return m_statusPane ? m_statusPane->text() : QString();
}

void CMainFrame::OnBusyTimer()
{
    if (!IsBusyStatus(m_status)) return;
    // One dot per tick, wrapping from 99 dots back to none; after three ticks the pane shows the
    // status text followed by "...".
    m_dots = (m_dots + 1) % 100;
    m_statusPane->setText(m_statusText + QString(m_dots, QLatin1Char('.')));
}

void CMainFrame::OnAppStatusChanged(int oldStatus, int newStatus)
{
    // Stored first so FrameStatus and the busy timer already see the new status while the form
    // handles it.
    m_status = newStatus;
    // Leaving APP_STATUS_NONE, the first change of status, brings the window up.
    if (oldStatus == APP_STATUS_NONE) BringToFront();
    m_form->OnAppStatusChanged(oldStatus, newStatus);
    const StatusBarChoice choice = ChooseStatusBarText(oldStatus, newStatus);
    m_statusText = choice.textId ? LoadString(choice.textId) : QString();
    m_statusPane->setText(m_statusText);
    // The busy dots restart with each new status text.
    m_dots = 0;
    if (choice.postSetupWizard)
        QMetaObject::invokeMethod(this, [this] { m_app->OnCommand(ID_PROFILE_SETUP_WIZARD); }, Qt::QueuedConnection);
    if (choice.startupDecision) StartupDecision();
}

void CMainFrame::StartupDecision()
{
    // The checks run in order and the first that applies ends the decision: an import path given
    // at start, existing profiles, a key never exported, the stored choice to skip the
    // confirmation, then the confirmation itself.
    if (!m_app->ImportPath().isEmpty()) {
        TRACE_SCOPE("%s(%s)", "CMainFrame::OnAppStatusChanged", ToAnsi(m_app->ImportPath()).c_str());
        m_app->RunProfileManager(1, m_app->ImportPath(), this);
        ReloadProfiles();
        return;
    }
    if (m_app->ProfileMgr().Count() > 0) {
        // With profiles present the key counts as exported, so a later start with none asks about
        // importing instead of opening the wizard.
        m_app->WriteProfileInt(QStringLiteral("EnvkeyExported"), 1);
        return;
    }
    if (m_app->GetProfileInt(QStringLiteral("EnvkeyExported"), 0) == 0) {
        QMetaObject::invokeMethod(this, [this] { m_app->OnCommand(ID_PROFILE_SETUP_WIZARD); }, Qt::QueuedConnection);
        return;
    }
    if (m_app->GetProfileInt(QStringLiteral("SkipImportProfileConfirm"), 0) != 0) return;
    bool skip = false;
    const int answer = m_app->RunImportConfirmDialog(this, &skip);
    // The check box is stored whatever the answer, so a cancelled dialog can still turn the
    // question off.
    m_app->WriteProfileInt(QStringLiteral("SkipImportProfileConfirm"), skip ? 1 : 0);
    if (answer != IDOK) return;
    TRACE_SCOPE("%s", "CProfileManagerDlg");
    m_app->RunProfileManager(1, QString(), this);
    ReloadProfiles();
}

void CMainFrame::ReloadProfiles()
{
    m_form->ReloadProfiles();
}

void CMainFrame::RestoreAndDismissPopups()
{
    if (!isVisible() || isMinimized()) BringToFront();
    DismissModalWindows(this);
    setEnabled(true);
}

void DismissModalWindows(const QWidget* owner)
{
    // Innermost first: each one's loop returns before the next is ended.
    for (int guard = 0; guard < 32; ++guard) {
        QWidget* modal = QApplication::activeModalWidget();
        // Stops at the first modal window that is the owner itself or not below it in the parent
        // chain; with a null owner every modal window counts.
        if (!modal || modal == owner) break;
        bool owned = !owner;
        for (QWidget* p = modal->parentWidget(); p && !owned; p = p->parentWidget())
            if (p == owner) owned = true;
        if (!owned) break;
        if (auto* dialog = qobject_cast<QDialog*>(modal)) {
            dialog->done(QDialog::Rejected);
        } else {
            modal->close();
        }
        // Hiding also takes away a window whose close was refused, so the next round sees the
        // window beneath it.
        modal->hide();
    }
}

void CMainFrame::OnSessionDisconnected()
{
    // The line keeps the form of a session change event, with 2 for a disconnection; reconnection
    // logs 1.
    TheLogger().Write("[info]", "OnWtsSessionChange(wParam = %08x, lParam = %08x)", 2u, 0u);
    // Only an established connection is stopped here; one still being set up is left alone, unlike
    // in OnEndSession.
    if (m_status != APP_STATUS_CONNECTED) return;
    RestoreAndDismissPopups();
    // The pending code is stored before the stop command runs, so it is in place for that command.
    m_app->SetPendingCode(CODE_SESSION_DISCONNECTED);
    m_app->OnCommand(ID_STOP_CONN);
}

void CMainFrame::OnSessionReconnected()
{
    TheLogger().Write("[info]", "OnWtsSessionChange(wParam = %08x, lParam = %08x)", 1u, 0u);
    if (isVisible()) update();
}

void CMainFrame::OnEndSession()
{
    TheLogger().Write("[info]", "CMainFrame::OnEndSession(bEnding = %d)", 1);
    if (m_status == APP_STATUS_CONNECTING || m_status == APP_STATUS_CONNECTED) {
        RestoreAndDismissPopups();
        // The synchronous stop is used here, whereas a disconnected session uses the ordinary
        // ID_STOP_CONN.
        m_app->OnCommand(ID_STOP_CONN_BY_SYNC);
    }
}
