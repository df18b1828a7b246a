// Pictures of every setup wizard page and of the connection definition manager, written into the
// build folder, with a check that their Japanese texts are drawn with a face that has the glyphs.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDir>
#include <QFontDatabase>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QRawFont>
#include <QSet>

#include "ClientTestSupport.h"
#include "ConnectionSetupWizard.h"
#include "DialogLayout.h"
#include "FakeClientEngine.h"
#include "Icons.h"
#include "ProfileManagerDlg.h"
#include "StringTable.h"
#include "TestSupport.h"
#include "TovraDuvuvaApp.h"

using namespace clienttest;

namespace {

// Pictures go to TOVRA_SCREENSHOT_DIR as NAME.png. The ASSERTs here return only from this helper,
// so a failed grab or save is reported and the calling test goes on with its next page.
void Save(QWidget* w, const QString& name)
{
    QDir().mkpath(QStringLiteral(TOVRA_SCREENSHOT_DIR));
    // Pending show, layout and paint events run first, so the grab shows the page that was just
    // activated rather than the one before it.
    QApplication::processEvents();
    QPixmap shot = w->grab();
    ASSERT_FALSE(shot.isNull());
    ASSERT_TRUE(shot.save(QStringLiteral(TOVRA_SCREENSHOT_DIR "/%1.png").arg(name)));
}

// Checks every visible label and button text, and the root's window title, against the face the
// widget's font resolves to. A character that face cannot draw fails with its code point in hex.
void ExpectGlyphs(QWidget* root)
{
    std::vector<QWidget*> widgets = {root};
    // findChildren searches recursively by default, so labels and buttons inside nested pages and
    // group boxes are collected too.
    for (QWidget* w : root->findChildren<QWidget*>()) widgets.push_back(w);
    for (QWidget* w : widgets) {
        // isVisibleTo(root) keeps widgets that are shown whenever root is shown, so hidden pages
        // of the wizard are skipped. The root is kept even though it is not its own child.
        if (!w->isVisibleTo(root) && w != root) continue;
        QString text;
        if (auto* l = qobject_cast<QLabel*>(w)) text = l->text();
        if (auto* b = qobject_cast<QAbstractButton*>(w)) text = b->text();
        // Only the root contributes a window title; child widgets add only their label or button
        // text.
        if (w == root) text += w->windowTitle();
        // QRawFont::fromFont gives the physical face Qt prefers for this font. The check therefore
        // tests that face, not any fallback face Qt might pick for single characters.
        QRawFont raw = QRawFont::fromFont(w->font());
        for (QChar c : text) {
            // ASCII and whitespace are not checked; only characters from U+0080 up, such as the
            // Japanese texts, must have glyphs.
            if (c.isSpace() || c.unicode() < 0x80) continue;
            EXPECT_TRUE(raw.supportsCharacter(c)) << "no glyph for U+" << std::hex << static_cast<unsigned>(c.unicode());
        }
    }
}

// Texts of labels never run past their page.
void ExpectInside(CWizardPage* page)
{
    for (QLabel* l : page->findChildren<QLabel*>()) {
        if (!l->isVisibleTo(page) || l->text().isEmpty()) continue;
        // Measures the text as shown (ShownText, possibly shortened) without word wrapping, inside
        // a 10000×10000 rectangle so nothing is clipped. The right edge may pass the page by 4
        // pixels. Example: a label at x=20 with 400 px of text on a 420 px page gives 420 ≤ 424
        // and passes; 405 px of text fails.
        EXPECT_LE(l->x() + l->fontMetrics().boundingRect(QRect(0, 0, 10000, 10000), 0, ShownText(l)).width(),
                  page->width() + 4)
            << page->TemplateId() << ": " << l->text().left(20).toStdString();
    }
}

// How many colours an image uses (a blank one uses one).
int Colours(const QImage& image)
{
    // QRgb keeps alpha, so the same colour at two opacities counts twice. A 49×49 image takes 2401
    // inserts.
    QSet<QRgb> seen;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) seen.insert(image.pixel(x, y));
    return static_cast<int>(seen.size());
}

// A wizard over an empty store, on the engine's box client, with nothing started.
struct PlainWizard {
    // Members are built in declaration order: qt, presenter, dir, app, then wizard. The
    // constructor body runs only after all of them, so the data folder is set after the wizard
    // already exists. They are destroyed in reverse, wizard first and the folder last.
    PlainWizard() { app.SetDataDirForTest(QString::fromStdString(dir.path().string())); }
    // Declared first so the QApplication exists before any widget member is built.
    QApplication* qt = App();
    RecordingPresenter presenter;
    testsupport::TempDir dir{"wizard-plain"};
    // The profile store starts with no entries.
    CTovraDuvuvaApp app{new FakeProfileMgr(std::vector<FakeEntry>{}), new FakeConnMgr};
    CConnectionSetupWizard wizard{&app, nullptr, new CBoxClient};
};

}  // namespace

// The header bitmap and the key page's icon show pictures of their own, not a frame of the main
// window's connecting animation.
TEST(WizardScreens, HeaderBitmapAndKeyIconAreTheirOwnPictures)
{
    PlainWizard plain;
    CConnectionSetupWizard& wizard = plain.wizard;
    wizard.show();
    // The lookup returns null when no control has this ID; the ASSERTs below stop the test before
    // the pixmap is read.
    auto* header = FindControlAs<QLabel>(&wizard, 143);
    // The label is looked up on the key page itself, found through its IDD, so the page need not
    // be active.
    auto* key = FindControlAs<QLabel>(wizard.Page(wizard.GetPageIndex(CEnvkeyFileExportPage::IDD)), 130);
    ASSERT_NE(header, nullptr);
    ASSERT_NE(key, nullptr);
    const QImage headerImage = header->pixmap().toImage();
    const QImage keyImage = key->pixmap().toImage();
    EXPECT_EQ(headerImage.size(), QSize(49, 49));
    EXPECT_FALSE(headerImage.hasAlphaChannel());  // a 24-bit bitmap
    // More than four distinct colours rules out a blank or nearly flat picture.
    EXPECT_GT(Colours(headerImage), 4);
    EXPECT_GT(Colours(keyImage), 4);
    // Both sides are converted to ARGB32 so the comparison is by pixels, not by image format. Each
    // listed icon is drawn at the compared image's own width.
    for (int frame : {132, 136, 137, 138, 139}) {
        SCOPED_TRACE(frame);
        EXPECT_NE(headerImage.convertToFormat(QImage::Format_ARGB32),
                  ClientIconPixmap(frame, 49).toImage().convertToFormat(QImage::Format_ARGB32));
        EXPECT_NE(keyImage.convertToFormat(QImage::Format_ARGB32),
                  ClientIconPixmap(frame, keyImage.width()).toImage().convertToFormat(QImage::Format_ARGB32));
    }
    QDir().mkpath(QStringLiteral(TOVRA_SCREENSHOT_DIR));
    // Saved at four times 49 px, and the key icon at 128 px whatever its size, so the small
    // pictures can be looked at in the build folder.
    EXPECT_TRUE(headerImage.scaled(196, 196).save(QStringLiteral(TOVRA_SCREENSHOT_DIR "/wizard-bitmap-143.png")));
    EXPECT_TRUE(keyImage.scaled(128, 128).save(QStringLiteral(TOVRA_SCREENSHOT_DIR "/wizard-icon-130.png")));
}

// Company and site names too long for their statics end with "…"; the statics keep the whole names,
// and short names are shown whole.
TEST(WizardScreens, LongNamesEndWithAnEllipsis)
{
    PlainWizard plain;
    CConnectionSetupWizard& wizard = plain.wizard;
    // The first case fits in its statics and must be shown whole. The second is long enough in
    // both scripts to be cut.
    const struct {
        QString company, site;
    } cases[] = {
        {QString::fromUtf8("株式会社サンプル"), QString::fromUtf8("東京本社")},
        {QString::fromUtf8("株式会社サンプルエンジニアリングアンドコンサルティングサービスインターナショナルホールディングス"),
         QString("Headquarters and Research Laboratories of the Eastern Region, Building 7, Floor 12")},
    };
    // One wizard serves both cases; the names are set before the confirmation page is activated in
    // each round.
    for (const auto& c : cases) {
        wizard.m_companyName = c.company;
        wizard.m_siteName = c.site;
        wizard.show();
        wizard.SetActivePage(wizard.GetPageIndex(CTovraboxConfirmationPage::IDD));
        // The int() casts give both pairs one type, so they form a single initializer list of
        // control ID and expected full text.
        for (auto [id, full] : {std::pair{int(CTovraboxConfirmationPage::IDC_COMPANY), c.company},
                                std::pair{int(CTovraboxConfirmationPage::IDC_SITE), c.site}}) {
            SCOPED_TRACE(full.toStdString());
            auto* label = FindControlAs<QLabel>(wizard.ActivePage(), id);
            ASSERT_NE(label, nullptr);
            // The label's own text is the whole name; only ShownText is shortened.
            EXPECT_EQ(label->text(), full);
            const QString shown = ShownText(label);
            // The fit is judged against the contents rectangle, the area inside margins and frame.
            // Example: with a 300 px contents width, a name 120 px wide must be shown unchanged.
            if (label->fontMetrics().horizontalAdvance(full) <= label->contentsRect().width()) {
                EXPECT_EQ(shown, full);
                continue;
            }
            ASSERT_TRUE(shown.endsWith(QChar(0x2026)));
            // Chopping the ellipsis must leave a prefix of the full name.
            EXPECT_TRUE(full.startsWith(shown.chopped(1)));
            // Counting the ellipsis, at least six characters stay visible.
            EXPECT_GT(shown.size(), 5);
            EXPECT_LE(label->fontMetrics().horizontalAdvance(shown), label->contentsRect().width());
            EXPECT_LE(label->x() + label->width(), wizard.ActivePage()->width());
        }
    }
    Save(&wizard, QStringLiteral("wizard-144-long-names"));
    // Back to the first page before the wizard is destroyed, as in EveryPageAndTheManager.
    wizard.SetActivePage(0);
}

TEST(WizardScreens, EveryPageAndTheManager)
{
    // QFontDatabase needs a QGuiApplication, so App() has to run before the families are listed.
    App();
    // Without the dialog face installed, every glyph check below would fail for that reason alone,
    // so the test stops here with the package name.
    ASSERT_TRUE(QFontDatabase::families().contains(QString::fromLatin1(kDialogFontFamily)))
        << "the Japanese face is not installed (fonts-noto-cjk)";
    RecordingPresenter presenter;
    testsupport::TempDir dir("wizard-shots");
    auto* store = new FakeProfileMgr({{"box-a", "株式会社サンプル", "東京本社", ""}, {"box-b", "Beta", "", ""}});
    CTovraDuvuvaApp app(store, new FakeConnMgr);
    app.SetDataDirForTest(QString::fromStdString(dir.path().string()));
    {
        // Built in its own block so the wizard is gone before the manager dialog is made on the
        // same app.
        CConnectionSetupWizard wizard(&app, nullptr, new CBoxClient);
        wizard.m_companyName = QString::fromUtf8("株式会社サンプル");
        wizard.m_siteName = QString::fromUtf8("東京本社");
        wizard.show();
        for (int id : {141, 162, 144, 145, 146, 147, 148, 149, 150}) {
            SCOPED_TRACE(id);
            wizard.SetActivePage(wizard.GetPageIndex(id));
            // Checks the whole wizard, not only the page, so its title and navigation buttons are
            // covered on every page.
            ExpectGlyphs(&wizard);
            ExpectInside(wizard.ActivePage());
            Save(&wizard, QStringLiteral("wizard-%1").arg(id));
        }
        // Nothing was started: closing joins no worker.
        wizard.SetActivePage(0);
    }
    CProfileManagerDlg manager(&app, nullptr, 0, QString());
    manager.show();
    ExpectGlyphs(&manager);
    Save(&manager, QStringLiteral("profile-manager"));
    CImportProfileConfirmDlg confirm(nullptr);
    confirm.show();
    ExpectGlyphs(&confirm);
    Save(&confirm, QStringLiteral("import-confirm"));
}
