// The status machine and the engine bridge, driven through the real form and main frame, with a fake
// engine whose results arrive from other threads and a clock the test moves.
#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QTest>
#include <QTimer>
#include <csignal>
#include <sys/stat.h>
#include <functional>

#include "ChildView.h"
#include "ClientTestSupport.h"
#include "DialogLayout.h"
#include "FakeClientEngine.h"
#include "MainFrame.h"
#include "ProfileManagerDlg.h"
#include "ReportError.h"
#include "StringTable.h"
#include "TestSupport.h"
#include "TovraDuvuvaApp.h"

using namespace clienttest;

namespace {

class TestApp : public CTovraDuvuvaApp {
public:
    using CTovraDuvuvaApp::CTovraDuvuvaApp;
    // Records the hours each prompt is asked with and answers with continuationResult. IDOK
    // confirms the prompt. A test that sets kContinuationTimedOut makes the next prompt count as
    // unanswered, and the client then stops the connection.
    int RunContinuationDialog(int hours, QWidget*) override
    {
        continuationHours.push_back(hours);
        return continuationResult;
    }
    // Records every request as a (mode, path) pair, even when the real dialog runs afterwards. The
    // tests expect mode 0 with an empty path when the manager is opened from the menu, and mode 1
    // with the file's path for an import.
    void RunProfileManager(int mode, const QString& path, QWidget* parent) override
    {
        managerRuns.push_back({mode, path});
        // Only the hand-over test sets runRealManager. Every other test keeps the manager from
        // opening, so no real dialog loop ever blocks them.
        if (runRealManager) CTovraDuvuvaApp::RunProfileManager(mode, path, parent);
    }
    // The wizard is never shown; the tests only compare this count.
    void RunSetupWizard(QWidget*) override { ++wizardRuns; }

    std::vector<int> continuationHours;
    int continuationResult = IDOK;
    std::vector<std::pair<int, QString>> managerRuns;
    bool runRealManager = false;
    int wizardRuns = 0;
};

// Used as a ModalScript reaction and as a plain helper. ASSERT_NE fails the test when the widget
// is not a QMessageBox, and because the function returns void it also returns early instead of
// clicking.
void ClickOk(QWidget* box)
{
    auto* messageBox = qobject_cast<QMessageBox*>(box);
    ASSERT_NE(messageBox, nullptr);
    QTest::mouseClick(messageBox->button(QMessageBox::Ok), Qt::LeftButton);
}

// A presenter that can run something while its box is "up", as a modal loop would.
class ModalPresenter : public RecordingPresenter {
public:
    // The box is recorded and its answer taken first; whileShown then runs once, as if inside the
    // box's loop. The callback is moved out and cleared before it is called, so a box that the
    // callback itself causes does not run it a second time.
    int ShowMessage(const MessageBoxRequest& request) override
    {
        int r = RecordingPresenter::ShowMessage(request);
        if (whileShown) {
            auto f = std::move(whileShown);
            whileShown = nullptr;
            f();
        }
        return r;
    }
    std::function<void()> whileShown;
};

// Each test gets a new TestApp with two fake destinations, settings in its own temporary folder,
// and a shown main frame that starts in READY.
class ClientApp : public ::testing::Test {
protected:
    void SetUp() override
    {
        App();
        // The test keeps the raw pointers to the fakes so it can drive them. The first entry,
        // "box-a", is the destination that Connect starts with. The second entry has a user name
        // but no location.
        profiles = new FakeProfileMgr({{"box-a", "Alpha", "Tokyo", ""}, {"BOX-B", "Beta", "", "taro"}});
        conn = new FakeConnMgr;
        app = std::make_unique<TestApp>(profiles, conn);
        app->SetDataDirForTest(QString::fromStdString(dir.path().string()));
        app->CreateMainFrameForTest();
        frame = app->MainFrame();
        frame->show();
        // Starting in READY lets the Connect button become enabled once both fields are filled.
        app->ChangeStatus(APP_STATUS_READY, false);
    }
    void TearDown() override
    {
        // The session's end asks every loop of the process to quit, so that each later one would
        // return at once: the next test gets a process whose loops run again.
        const bool ended = app && app->SessionEnded();
        // The app is destroyed before the events are pumped, so queued work that still refers to
        // it is handled while the fakes and the presenter still exist.
        app.reset();
        ProcessEvents();
        if (ended) {
            // The exit is queued before exec. exec then takes the pending quit and returns, which
            // leaves the process's loops usable for the next test.
            QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
            QCoreApplication::exec();
        }
    }

    // Looks up a child of the main frame by its dialog control id and casts it to the requested
    // widget type.
    template <typename T>
    T* Control(int id)
    {
        return FindControlAs<T>(frame, id);
    }

    // Types the credentials and presses Connect.
    void Connect(const char* login = "hanako", const char* password = "secret")
    {
        // The fields are filled before the button's state is checked, so a Connect button that
        // stays disabled fails here. Otherwise it would show up later as a missing status change.
        Control<QLineEdit>(IDC_LOGIN_ID)->setText(QString::fromUtf8(login));
        Control<QLineEdit>(IDC_PASSWORD)->setText(QString::fromUtf8(password));
        ASSERT_TRUE(Control<QPushButton>(IDC_CONNECT)->isEnabled());
        QTest::mouseClick(Control<QPushButton>(IDC_CONNECT), Qt::LeftButton);
    }

    // Drives one start to CONNECTED; a null result means a default successful one. Because the
    // ASSERTs are inside a void helper, a failure only ends this helper and the calling test goes
    // on.
    void Connected(QelConnMgrStartConnResult* result = nullptr)
    {
        Connect();
        ASSERT_EQ(app->Status(), APP_STATUS_CONNECTING);
        // The fake delivers the result from another thread. WaitFor pumps events until the queued
        // status change has been applied.
        conn->FinishStart(result ? result : MakeStartResult(true));
        ASSERT_TRUE(WaitFor([&] { return app->Status() == APP_STATUS_CONNECTED; }));
        // The boxes shown on the way to CONNECTED, such as the previous-login box, are dropped.
        // The tests then count only what comes after.
        presenter.boxes.clear();
    }

    std::vector<QString> Texts() const
    {
        std::vector<QString> out;
        for (const auto& b : presenter.boxes) out.push_back(b.text);
        return out;
    }

    // The presenter and the clock take effect just by being fixture members. A RealBoxPresenter
    // created later in a test takes the presenter's place, which is why one test sets it back.
    testsupport::TempDir dir{"client-app"};
    ModalPresenter presenter;
    FakeClock clock;
    FakeProfileMgr* profiles = nullptr;
    FakeConnMgr* conn = nullptr;
    std::unique_ptr<TestApp> app;
    CMainFrame* frame = nullptr;
};

}  // namespace

TEST_F(ClientApp, ConnectShowsPreviousLoginAndServerMessageThenHides)
{
    // The previous-login fields and a server message with a link fill the result. All of them must
    // show up after the start finishes.
    QelConnMgrStartConnResult* r = MakeStartResult(true);
    r->lastLoginTime.tm_year = 126;
    r->lastLoginTime.tm_mon = 0;
    r->lastLoginTime.tm_mday = 2;
    r->lastLoginHostName = strdup("(home)");
    // Message type 2 is expected to give a warning icon; the other tests use type 1 for a plain
    // notice.
    r->messageType = 2;
    r->title = strdup("<b>Notice</b>");
    r->text = strdup("maintenance tonight");
    r->url = strdup("https://198.18.0.1/notice");

    Connect("hanako", "secret");
    EXPECT_EQ(conn->lastLogin, "hanako");
    EXPECT_EQ(conn->lastPassword, "secret");
    EXPECT_EQ(conn->lastBoxId, "box-a");
    EXPECT_STREQ(conn->lastInfo.agentPlatform, "x86");
    // Right after the click the status is already "connecting", and the second button reads as the
    // disconnect label and is enabled.
    EXPECT_EQ(frame->StatusText(), LoadString(1033));
    EXPECT_EQ(Control<QPushButton>(IDC_SECOND)->text(), LoadString(1038));
    EXPECT_TRUE(Control<QPushButton>(IDC_SECOND)->isEnabled());

    conn->FinishStart(r);
    // Two boxes are expected in order: the previous-login box, then the server's message.
    ASSERT_TRUE(WaitFor([&] { return presenter.boxes.size() >= 2; }));
    EXPECT_EQ(app->Status(), APP_STATUS_CONNECTED);
    EXPECT_EQ(conn->observes, 1);
    EXPECT_EQ(profiles->updates, 1);
    EXPECT_EQ(presenter.boxes[0].caption, LoadString(1052));
    // The host name the engine reported is shown in a form of its own. The test only checks that
    // the text contains that form.
    EXPECT_TRUE(presenter.boxes[0].text.contains(QString::fromUtf8("自宅用")));
    EXPECT_EQ(presenter.boxes[1].caption, QStringLiteral("<b>Notice</b>"));  // shown as plain text
    EXPECT_EQ(presenter.boxes[1].icon, BoxIcon::Warning);
    ASSERT_EQ(presenter.opened.size(), 1u);
    EXPECT_EQ(presenter.opened[0], QStringLiteral("https://198.18.0.1/notice"));
    EXPECT_EQ(frame->StatusText(), LoadString(1036));
    EXPECT_TRUE(frame->isHidden() || frame->isMinimized());
    // The default start result brings both policies, the continuation interval and the maximum
    // term, so two timers run. The zero-policy test shows that a value of 0 starts none.
    EXPECT_EQ(clock.Running(), 2u);
    // The credentials are wiped once the start is handed to the engine. With the password empty,
    // Connect is disabled again.
    EXPECT_TRUE(Control<QLineEdit>(IDC_PASSWORD)->text().isEmpty());
    EXPECT_FALSE(Control<QPushButton>(IDC_CONNECT)->isEnabled());
}

TEST_F(ClientApp, ServerAddressesOtherThanWebAreNeverOpened)
{
    // Each address has a scheme other than http or https, and none of them may reach the
    // presenter's open call.
    for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "-oProxyCommand=x", "smb://198.18.0.1/x"}) {
        SCOPED_TRACE(url);
        presenter.opened.clear();
        QelConnMgrStartConnResult* r = MakeStartResult(true);
        r->messageType = 1;
        r->title = strdup("t");
        r->text = strdup("x");
        r->url = strdup(url);
        Connected(r);
        EXPECT_TRUE(presenter.opened.empty());
        // Each round disconnects and waits for READY, so the next Connected starts from the state
        // it expects.
        app->OnCommand(ID_STOP_CONN);
        conn->FinishStop(true);
        ASSERT_TRUE(WaitFor([&] { return app->Status() == APP_STATUS_READY; }));
    }
}

TEST_F(ClientApp, FailedStartsShowTheirMessageAndReturnToReady)
{
    struct Case {
        int engineCode;
        const char* extra;
        int textId;  // 0: nothing shown
    };
    // Each case maps an engine failure code to the text the client must show. A textId of 0 means
    // no box at all. The extra "2/5" travels with code 33 into its message.
    const Case cases[] = {{3, "", 0}, {2, "", 4128}, {18, "", 4352}, {33, "2/5", 4129}, {81, "", 4177}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.engineCode);
        presenter.boxes.clear();
        Connect();
        conn->FinishStart(MakeStartResult(false, c.engineCode, c.extra));
        ASSERT_TRUE(WaitFor([&] { return app->Status() == APP_STATUS_READY_AFTER_ERROR; }));
        if (c.textId == 0) {
            EXPECT_TRUE(presenter.boxes.empty());
        } else {
            ASSERT_EQ(presenter.boxes.size(), 1u);
            // Only the first six characters of the string-table text are compared. Substitutions
            // further on, such as the extra value, do not affect the check.
            EXPECT_TRUE(presenter.boxes[0].text.startsWith(LoadString(c.textId).left(6)));
        }
        EXPECT_EQ(frame->StatusText(), LoadString(1043));
        // After an error the second button no longer reads as disconnect; it reads as the label
        // used after errors.
        EXPECT_EQ(Control<QPushButton>(IDC_SECOND)->text(), LoadString(1039));
        EXPECT_EQ(Control<QLabel>(IDC_STATUS_ICON)->property("controlId").toInt(), IDC_STATUS_ICON);
        EXPECT_EQ(frame->Form()->ShownIcon(), 134);
        // The status is set back by hand because a failed start leaves READY_AFTER_ERROR, and the
        // next case's Connect expects READY.
        app->ChangeStatus(APP_STATUS_READY, false);
    }
}

TEST_F(ClientApp, RefusedStartsLeaveTheStatus)
{
    // The fake refuses synchronously inside the start call, so the status never leaves READY and
    // the reason is shown as one box.
    conn->refuseStartCode = 0xA00C0008u;
    Connect();
    EXPECT_EQ(app->Status(), APP_STATUS_READY);
    ASSERT_EQ(presenter.boxes.size(), 1u);
    // A destination that vanished meanwhile: text 2000.
    conn->refuseStartCode = 0;
    // The destination list is emptied while "box-a" stays selected. The start then finds nothing
    // to start and shows text 2000 instead of calling the engine.
    profiles->Set({});
    presenter.boxes.clear();
    app->SetSelectedBoxId(QStringLiteral("box-a"));
    app->OnCommand(ID_START_CONN);
    EXPECT_EQ(app->Status(), APP_STATUS_READY);
    ASSERT_EQ(presenter.boxes.size(), 1u);
    EXPECT_EQ(presenter.boxes[0].text, LoadString(2000));
}

TEST_F(ClientApp, DisconnectBeforeTheStartResultWins)
{
    Connect();
    // Clicking the second button while connecting issues a stop at once, before any start result
    // has come in.
    QTest::mouseClick(Control<QPushButton>(IDC_SECOND), Qt::LeftButton);  // "切断"
    EXPECT_EQ(conn->stops, 1);
    EXPECT_EQ(app->Status(), APP_STATUS_DISCONNECTING);
    // The engine finished the start just before the stop: that result must not show "connected".
    conn->FinishStart(MakeStartResult(true));
    // The queued result gets time to be handled; the status must stay DISCONNECTING and no box may
    // appear.
    ProcessEvents(20);
    EXPECT_EQ(app->Status(), APP_STATUS_DISCONNECTING);
    EXPECT_TRUE(presenter.boxes.empty());
    EXPECT_TRUE(frame->isVisible());
    conn->FinishStop(true);
    ASSERT_TRUE(WaitFor([&] { return app->Status() == APP_STATUS_READY; }));
    EXPECT_TRUE(presenter.boxes.empty());
    // The status text after a user's disconnect is not the one shown after an error.
    EXPECT_EQ(frame->StatusText(), LoadString(1042));
}

TEST_F(ClientApp, WhyAConnectionEndedIsTold)
{
    // Any end: 2009.
    Connected();
    // Five minutes is below every default policy period, so no prompt or warning shows before the
    // end.
    clock.Advance(5 * 60000);
    conn->FinishObserve(true);
    ASSERT_TRUE(WaitFor([&] { return app->Status() == APP_STATUS_READY_AFTER_ERROR; }));
    ASSERT_EQ(presenter.boxes.size(), 1u);
    EXPECT_EQ(presenter.boxes[0].text, LoadString(2009));
    // The end of the tunnel stops both policy timers.
    EXPECT_EQ(clock.Running(), 0u);

    // After the maximum time: 2012 with the hours; the warning came ten minutes before.
    presenter.boxes.clear();
    app->ChangeStatus(APP_STATUS_READY, false);
    Connected();
    // The default term is 480 minutes here, so its warning fires at 480 − 10 = 470 minutes. The
    // continuation prompts before it are answered IDOK by TestApp and show no box.
    clock.Advance(470LL * 60000);
    ASSERT_EQ(presenter.boxes.size(), 1u);
    EXPECT_EQ(presenter.boxes[0].caption, LoadString(106));
    EXPECT_TRUE(presenter.boxes[0].text.startsWith(QString::fromUtf8("約10分後にリモートアクセスの連続接続時間が8時間")));
    presenter.boxes.clear();
    // 470 + 11 = 481 minutes, past the 480-minute term. The end reported now is therefore told as
    // the maximum-time end, with the hours in its text.
    clock.Advance(11LL * 60000);
    conn->FinishObserve(true);
    ASSERT_TRUE(WaitFor([&] { return app->Status() == APP_STATUS_READY_AFTER_ERROR; }));
    EXPECT_TRUE(Texts().back().contains(QString::fromUtf8("8時間以上")));

    // A user's disconnect says nothing.
    presenter.boxes.clear();
    app->ChangeStatus(APP_STATUS_READY, false);
    Connected();
    // A stop the user asked for sets no reason, so the successful stop shows nothing.
    app->OnCommand(ID_STOP_CONN);
    conn->FinishStop(true);
    ASSERT_TRUE(WaitFor([&] { return app->Status() == APP_STATUS_READY; }));
    EXPECT_TRUE(presenter.boxes.empty());
}

TEST_F(ClientApp, ContinuationIsAskedEachIntervalAndItsTimeOutDisconnects)
{
    Connected();
    // The first prompt comes after 60 minutes and is passed 1 hour. Because TestApp answers IDOK,
    // no stop follows.
    clock.Advance(60LL * 60000);
    ASSERT_EQ(app->continuationHours.size(), 1u);
    EXPECT_EQ(app->continuationHours[0], 1);
    EXPECT_EQ(conn->stops, 0);  // confirmed
    app->continuationResult = kContinuationTimedOut;
    // At 120 minutes the prompt times out. The client stops at once, and text 2013 is shown only
    // after the stop's result arrives.
    clock.Advance(60LL * 60000);
    ASSERT_EQ(app->continuationHours.size(), 2u);
    EXPECT_EQ(conn->stops, 1);
    EXPECT_EQ(app->Status(), APP_STATUS_DISCONNECTING);
    conn->FinishStop(true);
    ASSERT_TRUE(WaitFor([&] { return app->Status() == APP_STATUS_READY; }));
    ASSERT_EQ(presenter.boxes.size(), 1u);
    EXPECT_EQ(presenter.boxes[0].text, LoadString(2013));
}

TEST_F(ClientApp, PoliciesOfZeroOrHugeMinutesStartNoBusyTimer)
{
    QelConnMgrStartConnResult* r = MakeStartResult(true);
    // Both policies are 0 minutes, meaning none. No timer starts, so even 100 hours bring no
    // prompt.
    r->vpnConnectionConfirmInterval = 0;
    r->maxVpnConnectionTerm = 0;
    Connected(r);
    EXPECT_EQ(clock.Running(), 0u);
    clock.Advance(100LL * 3600000);
    EXPECT_TRUE(app->continuationHours.empty());
    app->OnCommand(ID_STOP_CONN);
    conn->FinishStop(true);
    ASSERT_TRUE(WaitFor([&] { return app->Status() == APP_STATUS_READY; }));

    r = MakeStartResult(true);
    // INT32_MAX minutes is converted in 64 bits: 2147483647 × 60000 = 128849018820000 ms, well
    // above INT32_MAX ms. An overflow to a small or negative period would fire the timers at once,
    // while here 30 days pass without a prompt.
    r->vpnConnectionConfirmInterval = INT32_MAX;
    r->maxVpnConnectionTerm = INT32_MAX;
    Connected(r);
    ASSERT_EQ(clock.Running(), 2u);
    for (auto& [id, t] : clock.timers) EXPECT_GT(t.period, int64_t(INT32_MAX));
    clock.Advance(30LL * 24 * 3600000);
    EXPECT_TRUE(app->continuationHours.empty());
}

TEST_F(ClientApp, ResultsArriveWhileAModalBoxIsUp)
{
    // The tunnel ends while the previous-login box is still open.
    presenter.whileShown = [&] {
        conn->FinishObserve(true);
        ProcessEvents(20);
    };
    Connect();
    conn->FinishStart(MakeStartResult(true));
    ASSERT_TRUE(WaitFor([&] { return app->Status() == APP_STATUS_READY_AFTER_ERROR; }));
    // Previous login, then the end of the connection, handled inside the box's loop.
    ASSERT_GE(presenter.boxes.size(), 2u);
    EXPECT_EQ(presenter.boxes[1].text, LoadString(2009));
    // The window is hidden only after a successful connection. Once the tunnel has ended first, it
    // stays shown.
    EXPECT_TRUE(frame->isVisible());  // never hidden after the connection was gone
}

TEST_F(ClientApp, TheServerMessageIsShownEvenWhenTheConnectionDroppedMeanwhile)
{
    QelConnMgrStartConnResult* r = MakeStartResult(true);
    r->messageType = 1;
    r->title = strdup("Lab notice");
    r->text = strdup("The office LAN is serviced on Sunday.");
    // The same drop as in the previous test. The server's message must still follow, after the
    // end-of-connection box.
    presenter.whileShown = [&] {
        conn->FinishObserve(true);
        ProcessEvents(20);
    };
    Connect();
    conn->FinishStart(r);
    // Three boxes in this order: previous login, the end of the connection from inside the first
    // box's loop, then the server's message.
    ASSERT_TRUE(WaitFor([&] { return presenter.boxes.size() >= 3; }));
    EXPECT_EQ(presenter.boxes[0].caption, LoadString(1052));
    EXPECT_EQ(presenter.boxes[1].text, LoadString(2009));
    EXPECT_EQ(presenter.boxes[2].caption, QStringLiteral("Lab notice"));
    EXPECT_EQ(presenter.boxes[2].text, QStringLiteral("The office LAN is serviced on Sunday."));
    EXPECT_EQ(app->Status(), APP_STATUS_READY_AFTER_ERROR);
    EXPECT_TRUE(frame->isVisible() && !frame->isMinimized());
}

TEST_F(ClientApp, TheMaximumTimeIsWarnedOfOnce)
{
    // A term of ten minutes or less leaves no ten minutes: the warning comes after the shortest period.
    struct Case {
        int maxMinutes;
        int64_t warnedAtMs;
    };
    // The warning fires after max(term − 10, 1) minutes: 1 → 1 minute, 10 → 1 minute, 11 → 11 − 10
    // = 1 minute, 480 → 470 minutes.
    for (const Case& c : {Case{1, 60000}, Case{10, 60000}, Case{11, 60000}, Case{480, 470LL * 60000}}) {
        SCOPED_TRACE(c.maxMinutes);
        QelConnMgrStartConnResult* r = MakeStartResult(true);
        r->maxVpnConnectionTerm = c.maxMinutes;
        // The continuation interval is 0, so the warning is the only box that can appear.
        r->vpnConnectionConfirmInterval = 0;
        Connected(r);
        // Advancing to one millisecond before the expected time and then by one more pins the
        // exact moment the warning fires.
        clock.Advance(c.warnedAtMs - 1);
        EXPECT_TRUE(presenter.boxes.empty());
        clock.Advance(1);
        ASSERT_EQ(presenter.boxes.size(), 1u);
        EXPECT_EQ(presenter.boxes[0].caption, LoadString(106));
        // The broker did not end the connection at its maximum: still one warning.
        clock.Advance(3LL * c.maxMinutes * 60000);
        EXPECT_EQ(presenter.boxes.size(), 1u);
        EXPECT_EQ(app->Status(), APP_STATUS_CONNECTED);
        app->OnCommand(ID_STOP_CONN);
        conn->FinishStop(true);
        ASSERT_TRUE(WaitFor([&] { return app->Status() == APP_STATUS_READY; }));
    }
}

// Real boxes, ended by a policy timer or by the session leaving the console while they are up: an
// ended box is no OK, so the window is not hidden and the server's link is not opened.
TEST_F(ClientApp, ABoxEndedByATimerOrTheSessionIsNoOk)
{
    // Real message boxes run their own loops. The script reacts to each box by its caption and
    // records anything it did not expect in unexpected.
    RealBoxPresenter boxes;
    ModalScript script;
    const QString lastLogin = LoadString(1052);

    // The previous-login box is up when the maximum-time warning comes (a term of 11 minutes).
    script.On(lastLogin, [&](QWidget*) { clock.Advance(60000); });
    script.On(LoadString(106), ClickOk);
    QelConnMgrStartConnResult* r = MakeStartResult(true);
    r->maxVpnConnectionTerm = 11;
    Connect();
    conn->FinishStart(r);
    ASSERT_TRUE(WaitFor([&] { return boxes.results.size() == 2; }));
    EXPECT_EQ(boxes.boxes[0].caption, lastLogin);
    // The nested warning closes first, with IDOK. The previous-login box is then ended rather than
    // answered, so it gives IDCANCEL and the window is not hidden.
    EXPECT_EQ(boxes.results, (std::vector<int>{IDOK, IDCANCEL}));  // the warning, then the ended box
    ProcessEvents(10);
    EXPECT_EQ(app->Status(), APP_STATUS_CONNECTED);
    EXPECT_TRUE(frame->isVisible() && !frame->isMinimized());
    app->OnCommand(ID_STOP_CONN);
    conn->FinishStop(true);
    ASSERT_TRUE(WaitFor([&] { return app->Status() == APP_STATUS_READY; }));

    // The server's message with a link is up when the session leaves the console.
    boxes.results.clear();
    // New reactions are registered for the second round; the previous-login box is now simply
    // confirmed.
    script.On(lastLogin, ClickOk);
    // The session leaves the console while the server's notice is up. This starts the second stop
    // and ends the notice without an OK, so its link is never opened.
    script.On(QStringLiteral("Lab notice"), [&](QWidget*) { frame->OnSessionDisconnected(); });
    script.On(LoadString(IDS_CAPTION_INFO), ClickOk);  // 2014, once the stop has completed
    r = MakeStartResult(true);
    r->messageType = 1;
    r->title = strdup("Lab notice");
    r->text = strdup("The office LAN is serviced on Sunday.");
    r->url = strdup("https://198.18.0.1/notice");
    Connect();
    conn->FinishStart(r);
    // The stop count includes the one from the first half, so 2 means the session's stop was
    // issued.
    ASSERT_TRUE(WaitFor([&] { return conn->stops == 2 && boxes.results.size() == 2; }));
    EXPECT_EQ(boxes.results[1], IDCANCEL);
    conn->FinishStop(true);
    // Text 2014 follows only once the stop has finished, as a third box that the script confirms.
    ASSERT_TRUE(WaitFor([&] { return app->Status() == APP_STATUS_READY && boxes.results.size() == 3; }));
    EXPECT_EQ(boxes.boxes.back().text, LoadString(2014));
    EXPECT_TRUE(boxes.opened.empty());
    EXPECT_TRUE(frame->isVisible() && !frame->isMinimized());
    EXPECT_TRUE(script.unexpected.empty());
}

// A refused start (the engine refuses, or the destination was deleted meanwhile) wipes the
// credentials as a started one does: the next start request carries none of them.
TEST_F(ClientApp, ARefusedStartKeepsNoCredentials)
{
    struct Case {
        const char* name;
        uint32_t refusal;
        bool destinationGone;
    };
    // One case has the engine refuse the start; in the other the selected destination is gone. In
    // both the start never reaches the engine, so starts stays 0.
    for (const Case& c : {Case{"engine refuses", 0xA00C0008u, false}, Case{"destination gone", 0, true}}) {
        SCOPED_TRACE(c.name);
        conn->refuseStartCode = c.refusal;
        if (c.destinationGone) profiles->Set({});
        Connect("hanako", "secret");
        EXPECT_EQ(conn->starts, 0);
        EXPECT_EQ(app->Status(), APP_STATUS_READY);

        conn->refuseStartCode = 0;
        profiles->Set({{"box-a", "Alpha", "Tokyo", ""}, {"BOX-B", "Beta", "", "taro"}});
        // The start is asked for directly so the form does not type the credentials in again. The
        // request must then carry an empty login and password.
        app->OnCommand(ID_START_CONN);  // not through the form, which would type them in again
        ASSERT_EQ(conn->starts, 1);
        EXPECT_EQ(conn->lastLogin, "");
        EXPECT_EQ(conn->lastPassword, "");
        // A failure with code 3 shows no box (see the failed-start cases) and returns the client
        // to a state from which the next case can start.
        conn->FinishStart(MakeStartResult(false, 3));
        ASSERT_TRUE(WaitFor([&] { return app->Status() == APP_STATUS_READY_AFTER_ERROR; }));
        app->ChangeStatus(APP_STATUS_READY, false);
        // Reset so each case counts only its own starts.
        conn->starts = 0;
    }
}

TEST_F(ClientApp, AFailedWatchEndsTheTunnel)
{
    // The watch on the tunnel is refused right after the start succeeds. The client must stop the
    // tunnel rather than stay connected without watching it.
    conn->refuseObserve = true;
    Connect();
    conn->FinishStart(MakeStartResult(true));
    ASSERT_TRUE(WaitFor([&] { return conn->stops == 1; }));
    EXPECT_EQ(app->Status(), APP_STATUS_DISCONNECTING);
    conn->FinishStop(true);
    ASSERT_TRUE(WaitFor([&] { return app->Status() == APP_STATUS_READY; }));

    // A watch that ends with a failure while the tunnel is up stops it too.
    conn->refuseObserve = false;
    Connected();
    // A watch that ends with a failure while connected also leads to a stop, in addition to the
    // earlier one.
    conn->FinishObserve(false, 4);
    ASSERT_TRUE(WaitFor([&] { return conn->stops == 2; }));
    EXPECT_EQ(app->Status(), APP_STATUS_DISCONNECTING);
}

TEST_F(ClientApp, ExitWhileConnectedAsksAndAFailedStopKeepsTheClient)
{
    Connected();
    // The presenter answers IDNO to the exit question, so nothing is stopped and the client goes
    // on.
    presenter.answers = {IDNO};
    app->OnCommand(ID_APP_EXIT);
    EXPECT_EQ(conn->stops, 0);
    ASSERT_EQ(presenter.boxes.size(), 1u);
    EXPECT_EQ(presenter.boxes[0].text, LoadString(130));

    presenter.answers = {IDYES};
    app->OnCommand(ID_APP_EXIT);
    EXPECT_EQ(conn->stops, 1);
    // A failed stop leaves the client in READY_AFTER_ERROR, and its window stays reachable instead
    // of the program ending.
    conn->FinishStop(false, 4);  // OpenVPN did not end
    ASSERT_TRUE(WaitFor([&] { return app->Status() == APP_STATUS_READY_AFTER_ERROR; }));
    ProcessEvents(20);
    EXPECT_TRUE(frame->isVisible() || frame->isMinimized());  // still there to try again
    EXPECT_FALSE(frame->isHidden() && !frame->isMinimized());
}

TEST_F(ClientApp, CommandsFollowTheirEnableRules)
{
    // While initialising every listed command is disabled, including exit and help.
    app->ChangeStatus(APP_STATUS_INITIALISING, false);
    for (int id : {ID_HELP_COMMAND, ID_APP_EXIT, ID_APP_ABOUT, ID_PROFILE_MANAGER, ID_PROFILE_SETUP_WIZARD})
        EXPECT_FALSE(app->IsCommandEnabled(id)) << id;
    app->ChangeStatus(APP_STATUS_CONNECTED, false);
    EXPECT_TRUE(app->IsCommandEnabled(ID_APP_EXIT));
    EXPECT_FALSE(app->IsCommandEnabled(ID_PROFILE_MANAGER));
    app->ChangeStatus(APP_STATUS_READY_AFTER_ERROR, false);
    // After an error the wizard is enabled again and running the command reaches the override
    // once.
    EXPECT_TRUE(app->IsCommandEnabled(ID_PROFILE_SETUP_WIZARD));
    app->OnCommand(ID_PROFILE_SETUP_WIZARD);
    EXPECT_EQ(app->wizardRuns, 1);
}

TEST_F(ClientApp, HandedOverImportsAreRefusedWhileBusy)
{
    Connect();
    // While connecting, a handed-over import is refused with a nonzero code.
    EXPECT_EQ(app->OnAppImportProfile(QStringLiteral("/tmp/x.rak")), 0xA000000Fu);
    conn->FinishStart(MakeStartResult(false, 3));
    ASSERT_TRUE(WaitFor([&] { return app->Status() == APP_STATUS_READY_AFTER_ERROR; }));
    // After the failure the import is taken (0). The manager runs later from the event loop, hence
    // the wait, and it runs in import mode with the given path.
    EXPECT_EQ(app->OnAppImportProfile(QStringLiteral("/tmp/x.rak")), 0u);
    ASSERT_TRUE(WaitFor([&] { return !app->managerRuns.empty(); }));
    EXPECT_EQ(app->managerRuns.back().first, 1);
    EXPECT_EQ(app->managerRuns.back().second, QStringLiteral("/tmp/x.rak"));
}

// A failed start's box is up before the status leaves "connecting": nothing is being connected
// then, so a handed-over import is taken (it ends the box) and the second button neither reads
// nor acts as 切断.
TEST_F(ClientApp, AFailedStartsBoxHoldsNoConnectionOpen)
{
    RealBoxPresenter boxes;
    ModalScript script;
    QelConnMgrStartConnResult* r = MakeStartResult(false, 2);
    // The caption goes through the same failure mapping the client uses, so the script matches the
    // box the client shows.
    const QString caption = DescribeCode(MapConnectFailure(r->error).code).caption;
    const QString rak = QStringLiteral("/tmp/x.rak");
    // These start with values opposite to the ones expected, so a reaction that never ran fails
    // the checks below.
    int32_t statusUnderBox = 0;
    QString secondText;
    bool secondEnabled = true;
    uint32_t reply = 1;
    script.On(caption, [&](QWidget* box) {
        statusUnderBox = app->Status();
        auto* second = Control<QPushButton>(IDC_SECOND);
        secondText = second->text();
        secondEnabled = second->isEnabled();
        // QAbstractButton::click does nothing on a disabled button, so this must not start a stop;
        // stops stays 0.
        second->click();
        reply = app->OnAppImportProfile(rak);
        // A refused import would leave the box waiting for an answer, so it is confirmed here to
        // keep the test from hanging.
        if (reply != 0) ClickOk(box);  // refused: the box would stay
    });
    Connect();
    conn->FinishStart(r);
    ASSERT_TRUE(WaitFor([&] { return app->Status() == APP_STATUS_READY_AFTER_ERROR; }));
    ProcessEvents(10);
    // The failure box is shown before the status leaves CONNECTING, yet the client already treats
    // nothing as being connected.
    EXPECT_EQ(statusUnderBox, APP_STATUS_CONNECTING);  // the box first, then the status change
    EXPECT_EQ(reply, 0u);
    EXPECT_EQ(app->managerRuns, (std::vector<std::pair<int, QString>>{{1, rak}}));
    EXPECT_EQ(secondText, LoadString(1039));
    EXPECT_FALSE(secondEnabled);
    EXPECT_EQ(conn->stops, 0);
    ASSERT_EQ(boxes.boxes.size(), 1u);
    // The accepted import ends the box without an answer, hence IDCANCEL.
    EXPECT_EQ(boxes.results, std::vector<int>{IDCANCEL});  // ended by the import, not answered
    EXPECT_TRUE(script.unexpected.empty());
    // After the status change the button ends the program as ever.
    EXPECT_EQ(Control<QPushButton>(IDC_SECOND)->text(), LoadString(1039));
    EXPECT_TRUE(Control<QPushButton>(IDC_SECOND)->isEnabled());
    EXPECT_EQ(frame->StatusText(), LoadString(1043));
}

TEST_F(ClientApp, HelpOpensTheAddressAndAFailureIsTold)
{
    app->OnCommand(ID_HELP_COMMAND);
    ASSERT_EQ(presenter.opened.size(), 1u);
    // When opening the address fails, text 2007 is shown instead.
    presenter.openResult = false;
    app->OnCommand(ID_HELP_COMMAND);
    ASSERT_EQ(presenter.boxes.size(), 1u);
    EXPECT_EQ(presenter.boxes[0].text, LoadString(2007));
}

namespace {

// The start-up sequence with its settings in a folder of the test's own.
class StartUp : public ::testing::Test {
protected:
    void SetUp() override
    {
        App();
        // Qt expects the runtime directory named by XDG_RUNTIME_DIR to have mode 0700.
        chmod(runtime.path().c_str(), 0700);
        // Both keys are written, with CRLF line ends. The failure cases show that a start without
        // either key fails.
        WriteConfig("LicensePath=/tmp/license.pdf\r\nRootCertDirPath=" + dir.File("certs") + "\r\n");
    }
    void WriteConfig(const std::string& body)
    {
        // Every config body is written under the one section header the client reads.
        testsupport::WriteBytes(dir.File("tovra-access.conf"), "[tovra-access]\r\n" + body);
    }
    // Each call builds new fakes. initResult, holdSetup and entries are copied onto the profile
    // fake before the app exists, so a test must set them before calling Start.
    bool Start(const QStringList& args = {QStringLiteral("tovra-duvuva")})
    {
        profiles = new FakeProfileMgr({{"box-a", "Alpha", "", ""}});
        profiles->initResult = initResult;
        profiles->holdSetup = holdSetup;
        profiles->Set(entries);
        app = std::make_unique<TestApp>(profiles, new FakeConnMgr);
        bool ok = app->InitInstance(args);
        // Start-up work that InitInstance queued gets time to run before the result is checked.
        ProcessEvents(10);
        return ok;
    }
    void TearDown() override
    {
        const bool ended = app && app->SessionEnded();
        // ExitInstance runs before destruction so whatever InitInstance set up is ended in order.
        if (app) app->ExitInstance();
        app.reset();
        ProcessEvents();
        if (ended) {
            QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
            QCoreApplication::exec();
        }
    }

    testsupport::TempDir dir{"client-start"};
    testsupport::TempDir runtime{"client-start-run"};
    // The data directory is a nested path that does not exist yet. The client has to create both
    // levels, and the ready test checks the mode of the inner one.
    testsupport::ScopedSetenv data{"TOVRA_DATA_DIR", dir.File("data/nested")};
    testsupport::ScopedSetenv config{"TOVRA_CONFIG", dir.File("tovra-access.conf")};
    testsupport::ScopedSetenv xdg{"XDG_RUNTIME_DIR", runtime.path().string()};
    RecordingPresenter presenter;
    int initResult = 0;
    bool holdSetup = false;
    std::vector<FakeEntry> entries{{"box-a", "Alpha", "", ""}};
    FakeProfileMgr* profiles = nullptr;
    std::unique_ptr<TestApp> app;
};

}  // namespace

TEST_F(StartUp, AReadyKeyMakesTheClientReady)
{
    ASSERT_TRUE(Start());
    EXPECT_EQ(app->Status(), APP_STATUS_READY);
    EXPECT_TRUE(presenter.boxes.empty());
    EXPECT_TRUE(QFileInfo(QString::fromStdString(dir.File("data/nested/tovra-duvuva.log"))).isFile());
    struct stat st;
    ASSERT_EQ(stat(dir.File("data/nested").c_str(), &st), 0);
    // The created data directory is private to the user: mode 0700.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(app->GetLicensePath(), QStringLiteral("/tmp/license.pdf"));
    // With definitions stored, the key counts as exported and no wizard opens.
    EXPECT_EQ(app->GetProfileInt(QStringLiteral("EnvkeyExported"), 0), 1);
    EXPECT_EQ(app->wizardRuns, 0);
    std::string log = testsupport::ReadBytes(dir.File("data/nested/tovra-duvuva.log"));
    EXPECT_NE(log.find("#  This is tovra-access log file"), std::string::npos) << log;
    EXPECT_NE(log.find("ProductVersion=" + app->ProductVersion().toStdString()), std::string::npos);
}

TEST_F(StartUp, NoKeyCreatesOneThenOpensTheWizard)
{
    initResult = 1;
    entries = {};
    // The key takes its time, as a real one does: the window shows the initialising first.
    holdSetup = true;
    // With holdSetup the fake keeps the key creation pending. The initialising status text then
    // stays visible until FinishSetup is called.
    ASSERT_TRUE(Start());
    EXPECT_EQ(profiles->setupCalls, 1);
    ASSERT_TRUE(WaitFor([&] { return app->MainFrame()->StatusText().startsWith(LoadString(1032)); }));
    profiles->FinishSetup(true);
    ASSERT_TRUE(WaitFor([&] { return app->Status() == APP_STATUS_READY; }));
    ASSERT_TRUE(WaitFor([&] { return app->wizardRuns == 1; }));
    // Once the key exists the client turns READY, opens the wizard once, and shows the status text
    // for a client without definitions.
    EXPECT_EQ(app->MainFrame()->StatusText(), LoadString(1044));
    EXPECT_TRUE(presenter.boxes.empty());
}

TEST_F(StartUp, TheSessionSignalWhileTheKeyIsMadeEndsOnceItIsDone)
{
    for (bool made : {true, false}) {
        SCOPED_TRACE(made ? "made" : "failed");
        // TearDown is called at the top of each round to end the previous round's app. In the
        // first round there is none, so it only pumps events.
        TearDown();
        initResult = 1;
        entries = {};
        holdSetup = true;
        ASSERT_TRUE(Start());
        ASSERT_EQ(profiles->setupCalls, 1);
        ASSERT_EQ(app->Status(), APP_STATUS_INITIALISING);
        // The signal comes while the worker is still creating the key.
        app->OnEndOfSession(SIGTERM);
        ProcessEvents(50);
        // The worker still makes the key: the program must not end under it.
        EXPECT_FALSE(app->HasEnded());
        // Whether the key was made or not, the put-off end happens now, without the wizard, a box
        // or a shown window.
        profiles->FinishSetup(made);
        ASSERT_TRUE(WaitFor([&] { return app->HasEnded(); }));
        ProcessEvents(50);
        EXPECT_EQ(app->wizardRuns, 0);
        EXPECT_TRUE(presenter.boxes.empty());
        EXPECT_FALSE(app->MainFrame()->isVisible());
    }
}

TEST_F(StartUp, AnUnreadableKeyIsToldFirst)
{
    // An unreadable key is reported first with text 4321, and then a new key is made as if none
    // existed.
    initResult = 2;
    ASSERT_TRUE(Start());
    ASSERT_GE(presenter.boxes.size(), 1u);
    EXPECT_EQ(presenter.boxes[0].text, LoadString(4321));
    EXPECT_EQ(profiles->setupCalls, 1);
    // Then as without a key: the new key, then the wizard.
    ASSERT_TRUE(WaitFor([&] { return app->wizardRuns == 1; }));
}

TEST_F(StartUp, FailuresEndTheStartWithTheInitialisationMessage)
{
    struct Case {
        const char* name;
        int initResult;
        const char* config;  // null: keep
    };
    // One failure comes from the profile manager's initialisation; the two others come from a
    // config missing one required key.
    const Case cases[] = {
        {"profile manager failed", 3, nullptr},
        {"no LicensePath", 0, "RootCertDirPath=/tmp\r\n"},
        {"no RootCertDirPath", 0, "LicensePath=/tmp/l\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        presenter.boxes.clear();
        initResult = c.initResult;
        if (c.config) WriteConfig(c.config);
        EXPECT_FALSE(Start());
        ASSERT_EQ(presenter.boxes.size(), 1u);
        EXPECT_EQ(presenter.boxes[0].text, LoadString(105));
        // No main window exists yet at this point, so the box carries the product caption.
        EXPECT_EQ(presenter.boxes[0].caption, QStringLiteral("tovra-access"));
        app->ExitInstance();
        app.reset();
        // The good config is written back so the next case fails only for its own reason.
        WriteConfig("LicensePath=/tmp/license.pdf\r\nRootCertDirPath=/tmp\r\n");
    }
}

TEST_F(StartUp, ArgumentsAreAPathOrExactlyTheSwitch)
{
    // A path that does not exist: text 2002 and the end.
    EXPECT_FALSE(Start({QStringLiteral("tovra-duvuva"), QString::fromStdString(dir.File("missing.rak"))}));
    ASSERT_EQ(presenter.boxes.size(), 1u);
    EXPECT_EQ(presenter.boxes[0].text, LoadString(2002));
    // Released without ExitInstance, since this start already failed.
    app.reset();

    // "/i" without a migration program is a plain start; any other "/..." is a path.
    presenter.boxes.clear();
    // "/i" is treated as the switch only when there is no migration program. Otherwise any
    // argument starting with "/" is taken as a path.
    ASSERT_TRUE(Start({QStringLiteral("tovra-duvuva"), QStringLiteral("/i")}));
    EXPECT_TRUE(presenter.boxes.empty());
    EXPECT_TRUE(app->ImportPath().isEmpty());
    app->ExitInstance();
    app.reset();

    const std::string rak = dir.Write("site.rak", "x");
    ASSERT_TRUE(Start({QStringLiteral("tovra-duvuva"), QString::fromStdString(rak)}));
    EXPECT_EQ(app->ImportPath(), QString::fromStdString(rak));
    // A readable file given at start-up is imported by the start-up decision, so the manager runs
    // in mode 1.
    ASSERT_FALSE(app->managerRuns.empty());  // the start-up decision imports it
    EXPECT_EQ(app->managerRuns[0].first, 1);
    app->ExitInstance();
    app.reset();

    // A relative path is made absolute.
    QDir::setCurrent(QString::fromStdString(dir.path().string()));
    ASSERT_TRUE(Start({QStringLiteral("tovra-duvuva"), QStringLiteral("site.rak")}));
    EXPECT_EQ(app->ImportPath(), QString::fromStdString(rak));
}

TEST_F(StartUp, ADamagedSettingsFileLosesNothingElse)
{
    ASSERT_EQ(mkdir(dir.File("data").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir.File("data/nested").c_str(), 0700), 0);
    // sizeof − 1 drops only the terminator, so the embedded NUL and every byte after it reach the
    // file.
    static const char kDamaged[] = "\xff\xfe[Glo\0bal\nSelectedBoxID=\x01\x02\n=\n[[[";
    testsupport::WriteBytes(dir.File("data/nested/tovra-duvuva.ini"), std::string(kDamaged, sizeof kDamaged - 1));
    // A damaged settings file must not stop the start, show a box, or keep the client from READY.
    ASSERT_TRUE(Start());
    EXPECT_EQ(app->Status(), APP_STATUS_READY);
    EXPECT_TRUE(presenter.boxes.empty());
}

// A definition file opened from the file manager while the manager is open: the running client
// gets it from a second start of the real program and shows one manager, for the handed-over file.
TEST_F(StartUp, AHandOverReplacesAnOpenManager)
{
    ASSERT_TRUE(Start());
    app->runRealManager = true;
    const std::string rak = dir.Write("handed.rak", "x");
    QProcess second;
    int mostManagersShown = 0;
    std::vector<QPointer<QWidget>> managers;
    QTimer watch;
    // The manager runs in its own modal loop inside trigger, so this 20 ms timer does the watching
    // from within that loop.
    QObject::connect(&watch, &QTimer::timeout, [&] {
        int shown = 0;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (qobject_cast<CProfileManagerDlg*>(w) && w->isVisible()) ++shown;
        // The largest number of managers visible at any one moment. It must stay 1: the
        // handed-over manager replaces the open one instead of showing beside it.
        mostManagersShown = std::max(mostManagersShown, shown);
        auto* modal = qobject_cast<CProfileManagerDlg*>(QApplication::activeModalWidget());
        if (!modal) return;
        // The first manager seen starts a second run of the real program with the file. That run
        // passes the file to this client, which answers by replacing the manager.
        if (managers.empty()) {
            managers.push_back(modal);
            second.start(QStringLiteral(TOVRA_CLIENT_PROGRAM), {QString::fromStdString(rak)});
        } else if (modal != managers.back()) {
            managers.push_back(modal);
        } else if (managers.size() > 1 && second.state() == QProcess::NotRunning) {
            // The replacing manager is accepted only after the second process has exited, which
            // ends the last loop and lets trigger return.
            modal->accept();
        }
    });
    watch.start(20);
    // trigger returns only when the last manager loop has ended.
    app->MainFrame()->findChild<QAction*>(QStringLiteral("cmd_%1").arg(ID_PROFILE_MANAGER))->trigger();
    watch.stop();
    // The second process gets up to 60 s, since it is a real program start.
    ASSERT_TRUE(WaitFor([&] { return second.state() == QProcess::NotRunning; }, 60000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();
    ASSERT_EQ(app->managerRuns.size(), 2u);
    // First the manager opened from the menu (mode 0, no path), then the one for the handed-over
    // file (mode 1).
    EXPECT_EQ(app->managerRuns[0], (std::pair<int, QString>{0, QString()}));
    EXPECT_EQ(app->managerRuns[1], (std::pair<int, QString>{1, QString::fromStdString(rak)}));
    EXPECT_EQ(managers.size(), 2u);
    EXPECT_EQ(mostManagersShown, 1);
}

TEST_F(StartUp, ASecondStartWhileTheFirstRunsEnds)
{
    ASSERT_TRUE(Start());
    // A second client started in the same process while the first runs.
    TestApp second(new FakeProfileMgr, new FakeConnMgr);
    // The second start declines quietly: its InitInstance returns false with exit code 0 and shows
    // no box.
    EXPECT_FALSE(second.InitInstance({QStringLiteral("tovra-duvuva")}));
    EXPECT_EQ(second.ExitCode(), 0);
    EXPECT_TRUE(presenter.boxes.empty());
}

TEST_F(ClientApp, TheSessionLeavingTheConsoleDisconnectsWithANotice)
{
    // While connecting nothing happens.
    Connect();
    // While connecting, leaving the console neither stops nor marks anything. The start then
    // completes as usual.
    frame->OnSessionDisconnected();
    EXPECT_EQ(conn->stops, 0);
    conn->FinishStart(MakeStartResult(true));
    ASSERT_TRUE(WaitFor([&] { return app->Status() == APP_STATUS_CONNECTED; }));
    presenter.boxes.clear();
    frame->OnSessionDisconnected();
    EXPECT_EQ(conn->stops, 1);
    conn->FinishStop(true);
    ASSERT_TRUE(WaitFor([&] { return app->Status() == APP_STATUS_READY; }));
    ASSERT_EQ(presenter.boxes.size(), 1u);
    // After a stop caused by the session, the reason is shown with the information icon, and only
    // once the stop has finished.
    EXPECT_EQ(presenter.boxes[0].text, LoadString(2014));
    EXPECT_EQ(presenter.boxes[0].icon, BoxIcon::Information);
}

TEST_F(ClientApp, TheEndOfTheSessionStopsTheConnectionFirstWithoutABox)
{
    Connected();
    // At the session's end the stop runs synchronously, so the status is READY on return and no
    // box is shown.
    frame->OnEndSession();
    EXPECT_EQ(conn->syncStops, 1);
    EXPECT_EQ(app->Status(), APP_STATUS_READY);
    EXPECT_TRUE(presenter.boxes.empty());
}

TEST_F(ClientApp, TheSessionSignalClosesEveryBoxAndStopsFirst)
{
    Connected();
    // A box of its own, as at start-up: no owner, its own loop.
    QDialog loose;
    loose.setModal(true);
    // The signal is queued so that it is handled inside the dialog's own loop. The dialog then has
    // to be rejected by the client, or exec would never return.
    QTimer::singleShot(0, app.get(), [&] { app->OnEndOfSession(SIGTERM); });
    EXPECT_EQ(loose.exec(), QDialog::Rejected);
    EXPECT_TRUE(app->SessionEnded());
    EXPECT_EQ(conn->syncStops, 1);
    EXPECT_EQ(app->Status(), APP_STATUS_READY);
    // The client stops synchronously and hides its window; nothing is shown.
    EXPECT_FALSE(frame->isVisible());
    EXPECT_TRUE(presenter.boxes.empty());
}

TEST_F(ClientApp, TheSessionSignalWhileTheStopsOwnBoxIsUpEndsTheClient)
{
    struct Case {
        const char* name;
        bool stopped;
        uint32_t shown;  // the box the stop's result shows
    };
    // The box the stop's result shows: the pending notice after a successful stop, or engine code
    // 4 for a failed one.
    const Case cases[] = {
        {"the notice of an unanswered continuation prompt", true, CODE_NOT_CONTINUED},
        {"a failed stop", false, QelEngineCode(4)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        // Each case needs a fresh client, because the previous case ended its session.
        SetUp();
        SetPresenter(&presenter);  // the previous round's real boxes took its place
        Connected();
        RealBoxPresenter boxes;
        ModalScript script;
        // The pending code decides what a successful stop reports. A failed stop reports its
        // engine error instead.
        app->SetPendingCode(c.stopped ? CODE_NOT_CONTINUED : 0);
        app->OnCommand(ID_STOP_CONN);
        // The signal comes while the stop's own box is up. The box must be ended (IDCANCEL) and
        // the client must end.
        script.On(DescribeCode(c.shown).caption, [&](QWidget*) { app->OnEndOfSession(SIGTERM); });
        conn->FinishStop(c.stopped, 4);
        ASSERT_TRUE(WaitFor([&] { return app->HasEnded(); }));
        ASSERT_EQ(boxes.boxes.size(), 1u);
        EXPECT_EQ(boxes.boxes[0].text, DescribeCode(c.shown).text);
        EXPECT_EQ(boxes.results, std::vector<int>{IDCANCEL});
        EXPECT_FALSE(frame->isVisible());
        EXPECT_TRUE(script.unexpected.empty());

        // A later signal, and a result that comes after the end, change nothing and show nothing.
        const QelConnMgrStartConnResult* before = app->LastStartResult();
        app->OnEndOfSession(SIGHUP);
        conn->FinishStart(MakeStartResult(false, 2));
        ProcessEvents(50);
        EXPECT_EQ(app->LastStartResult(), before);
        // The status keeps what the stop's result set; the late start result changes nothing.
        EXPECT_EQ(app->Status(), c.stopped ? APP_STATUS_READY : APP_STATUS_READY_AFTER_ERROR);
        EXPECT_EQ(boxes.boxes.size(), 1u);
    }
}

TEST_F(ClientApp, TheSessionSignalDuringAStopEndsWithItsResultWithoutBoxes)
{
    for (bool stopped : {true, false}) {
        SCOPED_TRACE(stopped ? "stopped" : "stop failed");
        TearDown();
        SetUp();
        Connected();
        // A pending notice is set so the test can show that it is not shown once the session ends.
        app->SetPendingCode(CODE_SESSION_DISCONNECTED);
        app->OnCommand(ID_STOP_CONN);
        ASSERT_EQ(app->Status(), APP_STATUS_DISCONNECTING);
        app->OnEndOfSession(SIGHUP);
        // A stop already under way is not issued again as a synchronous one, and the client waits
        // for its result with the window still shown.
        EXPECT_EQ(conn->syncStops, 0);  // the stop under way is not started again
        EXPECT_TRUE(frame->isVisible());  // and the client waits for it
        conn->FinishStop(stopped, 4);
        ASSERT_TRUE(WaitFor([&] { return !frame->isVisible(); }));
        EXPECT_EQ(app->Status(), stopped ? APP_STATUS_READY : APP_STATUS_READY_AFTER_ERROR);
        // Whatever the stop's result, neither the pending notice nor the failure is shown once the
        // session has ended.
        EXPECT_TRUE(presenter.boxes.empty());  // neither the pending notice nor the failure
    }
}
