// The connection form, driven by its control ids: the destination list, the enable rules, the
// elapsed time and the status icon.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "ChildView.h"
#include "ClientTestSupport.h"
#include "DialogLayout.h"
#include "FakeClientEngine.h"
#include "MainFrame.h"
#include "StringTable.h"
#include "TestSupport.h"
#include "TovraDuvuvaApp.h"

using namespace clienttest;

namespace {

// Start builds the application over fake profile and connection managers, with its data folder in
// a temporary directory. It optionally stores a previous selection, creates and shows the main
// frame, then sets status READY. The fixture keeps the raw fake pointers so tests can change
// entries and finish operations.
class Form : public ::testing::Test {
protected:
    // A null storedSelection (the default) writes nothing; an empty but non-null string would
    // still be written.
    void Start(std::vector<FakeEntry> entries, const QString& storedSelection = QString())
    {
        App();
        profiles = new FakeProfileMgr(std::move(entries));
        conn = new FakeConnMgr;
        app = std::make_unique<CTovraDuvuvaApp>(profiles, conn);
        app->SetDataDirForTest(QString::fromStdString(dir.path().string()));
        // This must come before the frame is created, because the form picks its selection when it
        // fills the list.
        if (!storedSelection.isNull()) app->WriteProfileString(QStringLiteral("SelectedBoxID"), storedSelection);
        app->CreateMainFrameForTest();
        frame = app->MainFrame();
        frame->show();
        // The enable and status tests all start from READY.
        app->ChangeStatus(APP_STATUS_READY, false);
    }
    template <typename T>
    T* Control(int id)
    {
        return FindControlAs<T>(frame, id);
    }

    // Each test gets its own data folder; the ini file read in the selection test is written here.
    testsupport::TempDir dir{"client-form"};
    RecordingPresenter presenter;
    // Advancing this clock moves the time the elapsed text is computed from, so no real hour
    // passes.
    FakeClock clock;
    FakeProfileMgr* profiles = nullptr;
    FakeConnMgr* conn = nullptr;
    // Held by unique_ptr so a test can destroy the application mid-test and then read what it
    // wrote to disk.
    std::unique_ptr<CTovraDuvuvaApp> app;
    CMainFrame* frame = nullptr;
};

}  // namespace

TEST_F(Form, EveryControlCarriesItsId)
{
    Start({});
    for (int id : {IDC_DESTINATIONS, IDC_LOGIN_ID, IDC_PASSWORD, IDC_ELAPSED, IDC_EXPIRY, IDC_CONNECT, IDC_SECOND,
                   IDC_STATUS_ICON})
        EXPECT_NE(FindControl(frame, id), nullptr) << id;
    EXPECT_EQ(Control<QPushButton>(IDC_CONNECT)->text(), QString::fromUtf8("接続"));
    EXPECT_EQ(Control<QPushButton>(IDC_SECOND)->text(), QString::fromUtf8("終了"));
    EXPECT_EQ(Control<QLineEdit>(IDC_LOGIN_ID)->maxLength(), 32);
    EXPECT_EQ(Control<QLineEdit>(IDC_PASSWORD)->echoMode(), QLineEdit::Password);
    EXPECT_EQ(Control<QLineEdit>(IDC_PASSWORD)->toolTip(), LoadString(1014));
}

TEST_F(Form, NoDefinitionsMeansNothingToType)
{
    Start({});
    EXPECT_EQ(Control<QComboBox>(IDC_DESTINATIONS)->count(), 0);
    EXPECT_FALSE(Control<QLineEdit>(IDC_LOGIN_ID)->isEnabled());
    EXPECT_FALSE(Control<QLineEdit>(IDC_PASSWORD)->isEnabled());
    EXPECT_FALSE(Control<QPushButton>(IDC_CONNECT)->isEnabled());
    // After the first import the list fills and selects the first entry.
    profiles->Set({{"b1", "Alpha", "", ""}});
    // Changing the fake's entries has no effect until ReloadProfiles refills the list.
    frame->ReloadProfiles();
    EXPECT_EQ(Control<QComboBox>(IDC_DESTINATIONS)->count(), 1);
    EXPECT_EQ(Control<QComboBox>(IDC_DESTINATIONS)->currentIndex(), 0);
    EXPECT_TRUE(Control<QLineEdit>(IDC_LOGIN_ID)->isEnabled());
}

TEST_F(Form, TheStoredSelectionWinsIgnoringCaseAndNamesShowTheSite)
{
    // Box ids match ignoring case: the stored "box-b" selects "BOX-B". SelectedBoxId then returns
    // the entry's own spelling.
    Start({{"box-a", "Alpha", "Tokyo", ""}, {"BOX-B", "Beta", "", "taro"}}, QStringLiteral("box-b"));
    auto* list = Control<QComboBox>(IDC_DESTINATIONS);
    ASSERT_EQ(list->count(), 2);
    // A non-empty site is appended in parentheses; an empty one leaves the bare name, as in
    // "Beta".
    EXPECT_EQ(list->itemText(0), QStringLiteral("Alpha(Tokyo)"));
    EXPECT_EQ(list->itemText(1), QStringLiteral("Beta"));
    EXPECT_EQ(list->currentIndex(), 1);
    // The recorded previous user fills the login ID; the password gets the focus.
    EXPECT_EQ(Control<QLineEdit>(IDC_LOGIN_ID)->text(), QStringLiteral("taro"));
    EXPECT_EQ(frame->Form()->SelectedBoxId(), QStringLiteral("BOX-B"));
    // The selection is kept for the next start.
    app.reset();
    QSettings ini(QString::fromStdString(dir.File("tovra-duvuva.ini")), QSettings::IniFormat);
    EXPECT_EQ(ini.value(QStringLiteral("Global/SelectedBoxID")).toString(), QStringLiteral("BOX-B"));
}

TEST_F(Form, ConnectNeedsBothTexts)
{
    Start({{"box-a", "Alpha", "", ""}});
    auto* login = Control<QLineEdit>(IDC_LOGIN_ID);
    auto* password = Control<QLineEdit>(IDC_PASSWORD);
    auto* connect = Control<QPushButton>(IDC_CONNECT);
    struct Case {
        const char* login;
        const char* password;
        bool enabled;
    };
    // Both texts are set in every case, so nothing carries over from the previous one. Only the
    // case with both non-empty enables Connect.
    for (const Case& c : {Case{"", "", false}, Case{"a", "", false}, Case{"", "p", false}, Case{"a", "p", true}}) {
        login->setText(QString::fromUtf8(c.login));
        password->setText(QString::fromUtf8(c.password));
        EXPECT_EQ(connect->isEnabled(), c.enabled) << c.login << "/" << c.password;
    }
}

TEST_F(Form, StatusesDriveTheControlsIconAndTimes)
{
    Start({{"box-a", "Alpha", "", ""}});
    Control<QLineEdit>(IDC_LOGIN_ID)->setText(QStringLiteral("a"));
    Control<QLineEdit>(IDC_PASSWORD)->setText(QStringLiteral("p"));
    QTest::mouseClick(Control<QPushButton>(IDC_CONNECT), Qt::LeftButton);
    ASSERT_EQ(app->Status(), APP_STATUS_CONNECTING);
    EXPECT_FALSE(Control<QComboBox>(IDC_DESTINATIONS)->isEnabled());
    EXPECT_FALSE(Control<QLineEdit>(IDC_LOGIN_ID)->isEnabled());
    EXPECT_TRUE(Control<QPushButton>(IDC_SECOND)->isEnabled());
    // While connecting, the form shows a wait cursor, but the second button keeps an arrow so it
    // can still be clicked.
    EXPECT_EQ(Control<QPushButton>(IDC_SECOND)->cursor().shape(), Qt::ArrowCursor);
    EXPECT_EQ(frame->Form()->cursor().shape(), Qt::WaitCursor);

    QelConnMgrStartConnResult* r = MakeStartResult(true);
    r->vpnConnectionConfirmInterval = 0;  // no confirmation within the hour this test waits
    conn->FinishStart(r);
    // The start result is delivered asynchronously, so the status is polled rather than checked at
    // once.
    ASSERT_TRUE(WaitFor([&] { return app->Status() == APP_STATUS_CONNECTED; }));
    EXPECT_EQ(frame->Form()->ShownIcon(), 133);
    EXPECT_EQ(Control<QLabel>(IDC_EXPIRY)->text(), QString::fromUtf8("2099年12月31日"));
    // 3661 s is the same value ElapsedTimeText maps to "1時間1分" in the AppStatus tests.
    clock.Advance(3661 * 1000);
    ASSERT_TRUE(WaitFor([&] { return Control<QLabel>(IDC_ELAPSED)->text() == QString::fromUtf8("1時間1分"); }));
    EXPECT_FALSE(Control<QComboBox>(IDC_DESTINATIONS)->isEnabled());
    EXPECT_FALSE(Control<QPushButton>(IDC_CONNECT)->isEnabled());
    EXPECT_EQ(Control<QPushButton>(IDC_SECOND)->text(), LoadString(1038));

    QTest::mouseClick(Control<QPushButton>(IDC_SECOND), Qt::LeftButton);
    // The click only issues the stop request; FinishStop completes it afterwards.
    EXPECT_EQ(conn->stops, 1);
    conn->FinishStop(true);
    ASSERT_TRUE(WaitFor([&] { return app->Status() == APP_STATUS_READY; }));
    EXPECT_TRUE(Control<QLabel>(IDC_ELAPSED)->text().isEmpty());
    EXPECT_TRUE(Control<QLabel>(IDC_EXPIRY)->text().isEmpty());
    EXPECT_EQ(Control<QPushButton>(IDC_SECOND)->text(), LoadString(1039));
    EXPECT_EQ(frame->Form()->ShownIcon(), 131);
    EXPECT_TRUE(Control<QComboBox>(IDC_DESTINATIONS)->isEnabled());
}

TEST_F(Form, BusyDotsGrowEverySecond)
{
    Start({{"box-a", "Alpha", "", ""}});
    app->ChangeStatus(APP_STATUS_CONNECTING, false);
    const QString base = LoadString(1033);
    EXPECT_EQ(frame->StatusText(), base);
    // OnBusyTimer is called directly instead of waiting a second per tick. Three ticks give three
    // dots.
    for (int i = 1; i <= 3; ++i) frame->OnBusyTimer();
    EXPECT_EQ(frame->StatusText(), base + QStringLiteral("..."));
    // After 100 ticks in all, the text is back to the base: the dot count runs 0 to 99 and wraps.
    for (int i = 4; i <= 100; ++i) frame->OnBusyTimer();
    EXPECT_EQ(frame->StatusText(), base);  // starts again after 99
}

TEST_F(Form, TheCloseButtonHidesAndTheWidthOnlyGrows)
{
    Start({});
    const QSize initial = frame->size();
    // Closing keeps the frame alive, hidden or minimized. Its width cannot shrink below the
    // initial one and its height cannot grow past it.
    frame->close();
    EXPECT_TRUE(frame->isHidden() || frame->isMinimized());
    EXPECT_EQ(frame->minimumWidth(), initial.width());
    EXPECT_EQ(frame->maximumHeight(), initial.height());
}
