// Pictures of the client's windows for a person to look at, written into the build folder, and a
// check that their Japanese texts are drawn with a face that has the glyphs (not empty boxes).
#include <gtest/gtest.h>

#include <QDir>
#include <QFileDialog>
#include <QFontDatabase>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRawFont>
#include <QTest>
#include <QTimer>
#include <algorithm>

#include "AboutDlg.h"
#include "ChildView.h"
#include "ClientTestSupport.h"
#include "ConnContinuationConfirmDlg.h"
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

// Makes the build's screenshot folder on every call (mkpath also succeeds when it exists) and
// names the picture <folder>/<name>.png.
QString ShotPath(const char* name)
{
    QDir().mkpath(QStringLiteral(TOVRA_SCREENSHOT_DIR));
    return QStringLiteral(TOVRA_SCREENSHOT_DIR "/%1.png").arg(QString::fromLatin1(name));
}

void Save(QWidget* w, const char* name)
{
    // Pending layout and paint events run first, so the grab shows the widget's current state; an
    // ASSERT here ends only this helper, not the calling test.
    QApplication::processEvents();
    QPixmap shot = w->grab();
    ASSERT_FALSE(shot.isNull()) << name;
    ASSERT_TRUE(shot.save(ShotPath(name))) << name;
}

// Every character of every visible text of w has a glyph in the font it is drawn with.
void ExpectGlyphs(QWidget* root)
{
    std::vector<QWidget*> widgets = {root};
    for (QWidget* w : root->findChildren<QWidget*>()) widgets.push_back(w);
    for (QWidget* w : widgets) {
        QString text;
        if (auto* l = qobject_cast<QLabel*>(w)) text = l->text();
        if (auto* b = qobject_cast<QPushButton*>(w)) text = b->text();
        if (w == root) text += w->windowTitle();
        if (text.isEmpty()) continue;
        // The check asks the face that the widget's font resolves to, not the family name it
        // requests.
        QRawFont raw = QRawFont::fromFont(w->font());
        for (QChar c : text) {
            // Spaces and ASCII are skipped, so only the Japanese and other non-ASCII characters
            // must have glyphs.
            if (c.isSpace() || c.unicode() < 0x80) continue;
            EXPECT_TRUE(raw.supportsCharacter(c))
                << "no glyph for U+" << std::hex << static_cast<unsigned>(c.unicode()) << " in " << raw.familyName().toStdString();
        }
    }
}

class Screens : public ::testing::Test {
protected:
    // Every test starts from a shown main frame in the ready status, with two fake profiles, a
    // fake connection manager and a temporary data folder; without the face named by
    // kDialogFontFamily the glyph checks would fail, so SetUp stops first.
    void SetUp() override
    {
        App();
        ASSERT_TRUE(QFontDatabase::families().contains(QString::fromLatin1(kDialogFontFamily)))
            << "the Japanese face is not installed (fonts-noto-cjk)";
        // One profile has Japanese texts to draw and one has empty trailing fields.
        profiles = new FakeProfileMgr({{"box-a", "株式会社サンプル", "東京本社", "yamada"}, {"box-b", "Beta", "", ""}});
        conn = new FakeConnMgr;
        app = std::make_unique<CTovraDuvuvaApp>(profiles, conn);
        app->SetDataDirForTest(QString::fromStdString(dir.path().string()));
        app->CreateMainFrameForTest();
        frame = app->MainFrame();
        frame->show();
        app->ChangeStatus(APP_STATUS_READY, false);
    }

    // Members are destroyed in reverse order, so app goes first while its data folder, presenter
    // and clock still exist.
    testsupport::TempDir dir{"client-shots"};
    RecordingPresenter presenter;
    FakeClock clock;
    FakeProfileMgr* profiles = nullptr;
    FakeConnMgr* conn = nullptr;
    std::unique_ptr<CTovraDuvuvaApp> app;
    CMainFrame* frame = nullptr;
};

}  // namespace

TEST_F(Screens, FormIdleAndConnected)
{
    Save(frame, "main-frame");
    Save(frame->Form(), "form-idle");
    ExpectGlyphs(frame);
    // With a password typed, Connect starts the fake's connection, which stays pending until
    // FinishStart, so the connecting picture is taken mid-start.
    FindControlAs<QLineEdit>(frame, IDC_PASSWORD)->setText(QStringLiteral("secret"));
    QTest::mouseClick(FindControlAs<QPushButton>(frame, IDC_CONNECT), Qt::LeftButton);
    Save(frame, "main-frame-connecting");
    QelConnMgrStartConnResult* r = MakeStartResult(true);
    r->vpnConnectionConfirmInterval = 0;
    conn->FinishStart(r);
    ASSERT_TRUE(WaitFor([&] { return app->Status() == APP_STATUS_CONNECTED; }));
    frame->showNormal();
    // 3725 seconds is 1 h 2 min 5 s; the elapsed label shows hours and minutes only, 1時間2分.
    clock.Advance(3725 * 1000);
    ASSERT_TRUE(WaitFor([&] { return FindControlAs<QLabel>(frame, IDC_ELAPSED)->text() == QString::fromUtf8("1時間2分"); }));
    Save(frame, "main-frame-connected");
    Save(frame->Form(), "form-connected");
    ExpectGlyphs(frame);
}

TEST_F(Screens, AboutBoxAndContinuationDialog)
{
    CAboutDlg about(app.get(), frame);
    about.show();
    Save(&about, "about-box");
    ExpectGlyphs(&about);

    // DoModal blocks in the dialog's own loop, so the picture is queued with singleShot(0) to run
    // inside that loop after 15000 ms on the fake clock, and EndDialog(IDCANCEL) lets DoModal
    // return.
    CConnContinuationConfirmDlg dlg(1, frame);
    QTimer::singleShot(0, [&] {
        clock.Advance(15000);
        Save(&dlg, "continuation-dialog");
        ExpectGlyphs(&dlg);
        dlg.EndDialog(IDCANCEL);
    });
    dlg.DoModal();
}

TEST_F(Screens, OneMessageBoxOfEachIcon)
{
    struct Shot {
        const char* name;
        QMessageBox::Icon icon;
        int captionId, textId;
    };
    const Shot shots[] = {
        {"message-error", QMessageBox::Critical, 1000, 4129},
        {"message-warning", QMessageBox::Warning, 1003, 2011},
        {"message-information", QMessageBox::Information, 1052, 1050},
        {"message-question", QMessageBox::Question, 129, 130},
    };
    for (const Shot& s : shots) {
        // The error box as the routine formats it, with its inserts.
        const QString text = s.textId == 4129 ? DescribeCode(0xA00C0021u, 2, 5).text : LoadString(s.textId);
        QMessageBox box(s.icon, LoadString(s.captionId), text, QMessageBox::Ok, frame);
        // Plain text, so the box shows the table's line breaks and characters as they are rather
        // than as rich text.
        box.setTextFormat(Qt::PlainText);
        box.show();
        Save(&box, s.name);
        ExpectGlyphs(&box);
    }
}

// Qt's own file chooser, opened by the manager's Add, speaks Japanese like the rest of the client.
TEST_F(Screens, TheFileChooserSpeaksJapanese)
{
    SetPresenter(nullptr);  // the real chooser
    QStringList english;
    bool addClicked = false;
    bool chooserSeen = false;
    QTimer watch;
    // The 50 ms timer keeps firing inside the nested modal loops. OnCommand opens the manager, and
    // the first tick that sees it clicks Add. The chooser that opens is pictured, checked and
    // rejected. The next tick at the manager accepts it, so OnCommand returns.
    QObject::connect(&watch, &QTimer::timeout, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        if (auto* chooser = qobject_cast<QFileDialog*>(modal)) {
            // Ticks while the chooser is still open do nothing, so it is pictured and checked
            // once.
            if (chooserSeen) return;
            chooserSeen = true;
            Save(chooser, "file-chooser");
            ExpectGlyphs(chooser);
            // Every text with letters has Japanese in it ("Look in:" and "&Open" would not).
            QStringList texts;
            for (auto* l : chooser->findChildren<QLabel*>())
                if (l->isVisible()) texts << l->text();
            for (auto* b : chooser->findChildren<QPushButton*>())
                if (b->isVisible()) texts << b->text();
            for (const QString& t : texts) {
                const bool letters = std::any_of(t.begin(), t.end(), [](QChar c) { return c.isLetter(); });
                // Code points from U+3000 up count as Japanese; they include the CJK punctuation,
                // kana and ideographs.
                const bool japanese = std::any_of(t.begin(), t.end(), [](QChar c) { return c.unicode() >= 0x3000; });
                if (letters && !japanese) english << t;
            }
            // Queued, so the chooser closes after this callback returns rather than in the middle
            // of it.
            QTimer::singleShot(0, chooser, &QDialog::reject);
        } else if (auto* manager = qobject_cast<CProfileManagerDlg*>(modal)) {
            if (chooserSeen) {
                manager->accept();
            } else if (!addClicked) {
                addClicked = true;
                // Queued so that the click, which opens the chooser modally, runs outside this
                // timer callback.
                QTimer::singleShot(0, manager, [manager] {
                    QTest::mouseClick(FindControlAs<QPushButton>(manager, CProfileManagerDlg::IDC_ADD), Qt::LeftButton);
                });
            }
        }
    });
    watch.start(50);
    app->OnCommand(ID_PROFILE_MANAGER);
    EXPECT_TRUE(chooserSeen);
    EXPECT_TRUE(english.isEmpty()) << english.join(QStringLiteral(" | ")).toStdString();
}
