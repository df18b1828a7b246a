// The connection definition manager and the start-up import question, driven through their real
// widgets over a scripted store; the store's own import is checked against files that are no definition.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDir>
#include <QHeaderView>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <algorithm>
#include <climits>
#include <deque>
#include <sys/stat.h>
#include <unistd.h>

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
using namespace testsupport;

namespace {

// A store whose imports follow a script: each import takes the next outcome.
class ScriptedStore : public FakeProfileMgr {
public:
    // The entries go both to the base fake and to m_entries; m_entries is the list the script
    // edits, and every change is pushed back to the base with Set.
    explicit ScriptedStore(std::vector<FakeEntry> entries = {}) : FakeProfileMgr(entries), m_entries(std::move(entries)) {}

    // A scripted import result: a code other than 0 is returned as it is and leaves the entries
    // unchanged.
    struct Outcome {
        uint32_t code;   // 0: the entry is added (or replaced)
        FakeEntry entry;
    };
    // Records every call, failing ones too, and reports -1 unless the import succeeds; once the
    // script is used up it returns 0xA00C00FF. A success replaces the entry with the same boxId or
    // appends it, and reports the entry's row after any sorting.
    uint32_t ImportProfile(const QString& path, int* index, bool overwrite) override
    {
        imports.push_back({path, overwrite});
        *index = -1;
        if (outcomes.empty()) return 0xA00C00FFu;
        Outcome o = outcomes.front();
        outcomes.pop_front();
        if (o.code != 0) return o.code;
        size_t at = 0;
        while (at < m_entries.size() && m_entries[at].boxId != o.entry.boxId) ++at;
        if (at == m_entries.size()) m_entries.push_back(o.entry);
        else m_entries[at] = o.entry;
        // Example: with Alpha and Gamma listed, importing Beta appends it at 2, the sort gives
        // Alpha, Beta, Gamma, and the reported row is 1 while Gamma moves to 2.
        if (sortByCompany) {
            // As the real store keeps its list: in the order of the company names.
            std::stable_sort(m_entries.begin(), m_entries.end(),
                             [](const FakeEntry& a, const FakeEntry& b) { return a.company < b.company; });
            at = 0;
            while (m_entries[at].boxId != o.entry.boxId) ++at;
        }
        Set(m_entries);
        *index = static_cast<int>(at);
        return 0;
    }
    // The index is recorded before any check, so failed and out-of-range calls still show up in
    // removes.
    bool Remove(int index) override
    {
        removes.push_back(index);
        // A nonzero removeError makes the call fail without change; the dialog then reports the
        // failure, as the failed-removal test checks.
        if (removeError) {
            QEL_SET_ERROR(removeError, 0, "%s", "remove failed");
            return false;
        }
        // Out-of-range rows fail without setting an error.
        if (index < 0 || static_cast<size_t>(index) >= m_entries.size()) return false;
        m_entries.erase(m_entries.begin() + index);
        Set(m_entries);
        return true;
    }
    bool RemoveAll() override
    {
        // Counted before the error check, like removes.
        ++removeAlls;
        if (removeError) {
            QEL_SET_ERROR(removeError, 0, "%s", "remove failed");
            return false;
        }
        m_entries.clear();
        Set(m_entries);
        return true;
    }

    // Consumed from the front, one outcome per import call.
    std::deque<Outcome> outcomes;
    bool sortByCompany = false;
    // One pair per import call: the path and the overwrite flag.
    std::vector<std::pair<QString, bool>> imports;
    std::vector<int> removes;
    int removeAlls = 0;
    // 0 lets removals succeed; any other value makes Remove and RemoveAll fail.
    int removeError = 0;

private:
    std::vector<FakeEntry> m_entries;
};

// Records the manager, wizard and confirmation runs instead of showing them; the manager runs for
// real only when runRealManager is set.
class TestApp : public CTovraDuvuvaApp {
public:
    using CTovraDuvuvaApp::CTovraDuvuvaApp;
    void RunProfileManager(int mode, const QString& path, QWidget* parent) override
    {
        managerRuns.push_back({mode, path});
        if (runRealManager) CTovraDuvuvaApp::RunProfileManager(mode, path, parent);
    }
    void RunSetupWizard(QWidget*) override { ++wizardRuns; }
    // Counts each call and returns the scripted answer and skip choice.
    int RunImportConfirmDialog(QWidget*, bool* skip) override
    {
        ++confirmRuns;
        *skip = confirmSkip;
        return confirmAnswer;
    }
    std::vector<std::pair<int, QString>> managerRuns;
    bool runRealManager = false;
    int wizardRuns = 0;
    int confirmRuns = 0;
    bool confirmSkip = false;
    // IDCANCEL by default, so an unscripted question leads to no manager run, as the start-up
    // cases with IDCANCEL show.
    int confirmAnswer = IDCANCEL;
};

const FakeEntry kAlpha{"TBA", "Alpha", "Tokyo", ""};
// Beta has no site, so its name cell shows the company alone.
const FakeEntry kBeta{"TBB", "Beta", "", ""};

class Manager : public ::testing::Test {
protected:
    void SetUp() override { App(); }
    void Make(std::vector<FakeEntry> entries)
    {
        // A raw pointer to the store is kept so tests can script it after handing it to the app.
        store = new ScriptedStore(std::move(entries));
        app = std::make_unique<TestApp>(store, new FakeConnMgr);
        // Points the app's data folder at this test's temporary folder.
        app->SetDataDirForTest(QString::fromStdString(dir.path().string()));
    }
    QPushButton* Button(QWidget* dlg, int id) { return FindControlAs<QPushButton>(dlg, id); }
    int Rows(QWidget* dlg) { return FindControlAs<QTreeView>(dlg, CProfileManagerDlg::IDC_LIST)->model()->rowCount(); }
    QString Cell(QWidget* dlg, int row, int column)
    {
        auto* model = FindControlAs<QTreeView>(dlg, CProfileManagerDlg::IDC_LIST)->model();
        return model->data(model->index(row, column)).toString();
    }
    void Select(QWidget* dlg, int row)
    {
        auto* list = FindControlAs<QTreeView>(dlg, CProfileManagerDlg::IDC_LIST);
        // Sets the current index directly, without a mouse click.
        list->setCurrentIndex(list->model()->index(row, 0));
    }
    // A click on the row's name, as a user selects it.
    void ClickRow(QWidget* dlg, int row)
    {
        auto* list = FindControlAs<QTreeView>(dlg, CProfileManagerDlg::IDC_LIST);
        // Clicks the centre of the row's first cell; callers show the dialog first so the row has
        // a place on screen to click.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(list->model()->index(row, 0)).center());
    }

    // Members are destroyed in reverse order, so app goes first and the temporary folder outlives
    // it.
    TempDir dir{"tovra-manager"};
    // Collects every message box shown, in order, and answers them from its answers queue.
    RecordingPresenter presenter;
    ScriptedStore* store = nullptr;
    std::unique_ptr<TestApp> app;
};

TEST_F(Manager, CellsShowNamesAndIssueTimes)
{
    QelProfileSummary e{};
    e.companyName = const_cast<char*>("Alpha");
    e.siteName = const_cast<char*>("Tokyo");
    e.createTime.tm_year = 2016 - 1900;
    e.createTime.tm_mon = 4;
    e.createTime.tm_mday = 3;
    e.createTime.tm_hour = 14;
    e.createTime.tm_min = 2;
    EXPECT_EQ(CProfileManagerDlg::CellText(e, 0), QStringLiteral("Alpha(Tokyo)"));
    // tm_year counts from 1900 and tm_mon from 0, so 116 and 4 show as 2016 and 5.
    EXPECT_EQ(CProfileManagerDlg::CellText(e, 1), QString::fromUtf8("2016年5月3日 14時2分"));
    EXPECT_EQ(CProfileManagerDlg::CellText(e, 2), QString());
    e.siteName = const_cast<char*>("");
    EXPECT_EQ(CProfileManagerDlg::CellText(e, 0), QStringLiteral("Alpha"));
    e.createTime.tm_year = INT_MAX;  // beyond what the calendar conversion takes
    e.createTime.tm_mon = INT_MAX;
    e.createTime.tm_mday = INT_MAX;
    // A time the conversion cannot take gives "Unknown" rather than a date.
    EXPECT_EQ(CProfileManagerDlg::CellText(e, 1), QStringLiteral("Unknown"));
}

TEST_F(Manager, ButtonsFollowTheStoreAndTheSelection)
{
    Make({});
    {
        // The first dialog lives in its own block so it is destroyed before the app it uses is
        // reset.
        CProfileManagerDlg dlg(app.get(), nullptr, 0, QString());
        EXPECT_FALSE(Button(&dlg, CProfileManagerDlg::IDC_DELETE_ALL)->isEnabled());
        EXPECT_FALSE(Button(&dlg, CProfileManagerDlg::IDC_DELETE)->isEnabled());
        EXPECT_TRUE(Button(&dlg, CProfileManagerDlg::IDC_CLOSE)->isDefault());
        EXPECT_EQ(dlg.windowTitle(), QString::fromUtf8("接続先の管理"));
    }
    app.reset();
    Make({kAlpha, kBeta});
    CProfileManagerDlg dlg(app.get(), nullptr, 0, QString());
    EXPECT_EQ(Rows(&dlg), 2);
    EXPECT_EQ(Cell(&dlg, 0, 0), QStringLiteral("Alpha(Tokyo)"));
    EXPECT_EQ(Cell(&dlg, 1, 0), QStringLiteral("Beta"));
    EXPECT_TRUE(Button(&dlg, CProfileManagerDlg::IDC_DELETE_ALL)->isEnabled());
    // With rows but no selection, only Delete all is enabled.
    EXPECT_FALSE(Button(&dlg, CProfileManagerDlg::IDC_DELETE)->isEnabled());
    Select(&dlg, 1);
    EXPECT_EQ(dlg.SelectedRow(), 1);
    EXPECT_TRUE(Button(&dlg, CProfileManagerDlg::IDC_DELETE)->isEnabled());

    // Delete: No keeps the row, Yes removes the selected one.
    presenter.answers = {IDNO, IDYES};
    // The first answer, IDNO, is taken here and nothing is removed.
    QTest::mouseClick(Button(&dlg, CProfileManagerDlg::IDC_DELETE), Qt::LeftButton);
    EXPECT_TRUE(store->removes.empty());
    EXPECT_EQ(presenter.boxes.back().text, LoadString(IDS_CONFIRM_DELETE));
    EXPECT_EQ(presenter.boxes.back().buttons, BoxButtons::YesNo);
    // The second click takes IDYES and removes row 1, Beta; Alpha remains but is not selected, so
    // Delete turns off again.
    QTest::mouseClick(Button(&dlg, CProfileManagerDlg::IDC_DELETE), Qt::LeftButton);
    ASSERT_EQ(store->removes, std::vector<int>{1});
    EXPECT_EQ(Rows(&dlg), 1);
    EXPECT_EQ(Cell(&dlg, 0, 0), QStringLiteral("Alpha(Tokyo)"));
    EXPECT_FALSE(Button(&dlg, CProfileManagerDlg::IDC_DELETE)->isEnabled());

    // Delete all: both delete buttons end disabled.
    Select(&dlg, 0);
    presenter.answers = {IDYES};
    // The same confirmation, now with the delete-all text.
    QTest::mouseClick(Button(&dlg, CProfileManagerDlg::IDC_DELETE_ALL), Qt::LeftButton);
    EXPECT_EQ(presenter.boxes.back().text, LoadString(IDS_CONFIRM_DELETE_ALL));
    EXPECT_EQ(store->removeAlls, 1);
    EXPECT_EQ(Rows(&dlg), 0);
    EXPECT_FALSE(Button(&dlg, CProfileManagerDlg::IDC_DELETE)->isEnabled());
    // With no rows left, both delete buttons are off.
    EXPECT_FALSE(Button(&dlg, CProfileManagerDlg::IDC_DELETE_ALL)->isEnabled());
}

TEST_F(Manager, AFailedRemovalIsShownAndTheRowsStay)
{
    Make({kAlpha, kBeta});
    store->removeError = 255;
    CProfileManagerDlg dlg(app.get(), nullptr, 0, QString());
    Select(&dlg, 0);
    presenter.answers = {IDYES};
    // Called directly on the selected row 0; the one IDYES answers the confirmation.
    dlg.OnDelete();
    // The confirmation first, then the error message with the text for the failure.
    ASSERT_EQ(presenter.boxes.size(), 2u);
    EXPECT_EQ(presenter.boxes[1].text, DescribeCode(0xA00C00FFu).text);
    EXPECT_EQ(Rows(&dlg), 2);
    presenter.answers = {IDYES};
    // Delete all fails the same way and keeps both rows.
    dlg.OnDeleteAll();
    EXPECT_EQ(presenter.boxes.back().text, DescribeCode(0xA00C00FFu).text);
    EXPECT_EQ(Rows(&dlg), 2);
}

TEST_F(Manager, ImportOutcomes)
{
    struct Case {
        const char* name;
        std::vector<ScriptedStore::Outcome> outcomes;
        std::deque<int> answers;
        std::vector<bool> overwrites;  // the imports the store saw
        std::vector<QString> shown;    // the texts shown, in order
        int rows;
    };
    // A successful import is told with the name cell's text, company and site, before a fixed
    // sentence.
    const QString done = QString::fromUtf8("Gamma(Osaka)の接続定義ファイルを取り込みました。");
    const FakeEntry gamma{"TBC", "Gamma", "Osaka", ""};
    const FakeEntry alphaNew{"TBA", "Alpha", "Tokyo", ""};
    // In the two overwrite cases the first code brings up a question; Yes imports the same path
    // again with overwrite set, and alphaNew replaces Alpha by its boxId, so the rows stay at 2.
    const std::vector<Case> cases = {
        {"new", {{0, gamma}}, {}, {false}, {done}, 3},
        {"new without site", {{0, {"TBD", "Delta", "", ""}}}, {}, {false},
         {QString::fromUtf8("Deltaの接続定義ファイルを取り込みました。")}, 3},
        {"newer, overwrite", {{0xA00C0015u, {}}, {0, alphaNew}}, {IDYES}, {false, true},
         {LoadString(4117), QString::fromUtf8("Alpha(Tokyo)の接続定義ファイルを取り込みました。")}, 2},
        {"newer, keep", {{0xA00C0015u, {}}}, {IDNO}, {false}, {LoadString(4117)}, 2},
        {"newer, overwrite fails", {{0xA00C0015u, {}}, {0xA00C00FFu, {}}}, {IDYES}, {false, true},
         {LoadString(4117), DescribeCode(0xA00C00FFu).text}, 2},
        {"same", {{0xA00C0016u, {}}}, {}, {false}, {LoadString(4118)}, 2},
        {"older is told as already added", {{0xA00C0017u, {}}}, {}, {false}, {LoadString(4118)}, 2},
        {"store full", {{0xA00C0018u, {}}}, {}, {false}, {LoadString(4120)}, 2},
        {"not a definition", {{0xA00C0010u, {}}}, {}, {false}, {LoadString(4112)}, 2},
        {"another PC's", {{0xA00C0012u, {}}}, {}, {false}, {LoadString(4114)}, 2},
    };
    // Each case builds a fresh store and app with Alpha and Beta, and its dialog is destroyed at
    // the end of the loop body, before the next Make.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Make({kAlpha, kBeta});
        presenter.boxes.clear();
        presenter.answers = c.answers;
        store->outcomes.assign(c.outcomes.begin(), c.outcomes.end());
        // Mode 1 with a path: the first OnAdd imports that path without a chooser.
        CProfileManagerDlg dlg(app.get(), nullptr, 1, QStringLiteral("/x/site.rak"));
        dlg.OnAdd();
        std::vector<bool> overwrites;
        for (const auto& [path, overwrite] : store->imports) {
            EXPECT_EQ(path, QStringLiteral("/x/site.rak"));
            overwrites.push_back(overwrite);
        }
        EXPECT_EQ(overwrites, c.overwrites);
        std::vector<QString> shown;
        for (const auto& b : presenter.boxes) shown.push_back(b.text);
        EXPECT_EQ(shown, c.shown);
        EXPECT_EQ(Rows(&dlg), c.rows);
        // The path serves the first Add only: the next one asks for a file.
        store->imports.clear();
        // With no chosen file the chooser comes back empty and nothing is imported.
        presenter.chosenFile.clear();
        dlg.OnAdd();
        EXPECT_TRUE(store->imports.empty());
    }
}

// An import through Add keeps the selected definition selected, wherever the store sorts it, so
// Delete stays usable and deletes that definition.
TEST_F(Manager, TheSelectionSurvivesAnImport)
{
    const FakeEntry gamma{"TBC", "Gamma", "Osaka", ""};
    struct Case {
        const char* name;
        ScriptedStore::Outcome outcome;
        std::deque<int> answers;
        int selectedAfter;  // the row that shows Gamma
    };
    // Gamma starts at row 1 of Alpha and Gamma, with the store sorting by company. Beta sorts in
    // ahead of it and moves it to 2, Kappa sorts in behind it, the overwrite case replaces Gamma
    // in place, and a refused import leaves the list as it was.
    const std::vector<Case> cases = {
        {"sorted in before it", {0, kBeta}, {}, 2},
        {"sorted in after it", {0, {"TBK", "Kappa", "", ""}}, {}, 1},
        {"itself, overwritten", {0xA00C0015u, {}}, {IDYES}, 1},
        {"refused", {0xA00C0018u, {}}, {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Make({kAlpha, gamma});
        store->sortByCompany = true;
        // The second outcome, Gamma itself, is used only by the overwrite case after its Yes.
        store->outcomes = {c.outcome, {0, gamma}};
        CProfileManagerDlg dlg(app.get(), nullptr, 0, QString());
        // The dialog must be shown for the row to be clicked.
        dlg.show();
        ClickRow(&dlg, 1);
        ASSERT_EQ(dlg.SelectedRow(), 1);
        presenter.answers = c.answers;
        presenter.chosenFile = QStringLiteral("/x/chosen.rak");
        QTest::mouseClick(Button(&dlg, CProfileManagerDlg::IDC_ADD), Qt::LeftButton);
        ASSERT_EQ(dlg.SelectedRow(), c.selectedAfter);
        EXPECT_EQ(Cell(&dlg, c.selectedAfter, 0), QStringLiteral("Gamma(Osaka)"));
        auto* list = FindControlAs<QTreeView>(&dlg, CProfileManagerDlg::IDC_LIST);
        // The view's own selection is checked too, not only the dialog's row.
        EXPECT_EQ(list->selectionModel()->selectedRows().value(0).row(), c.selectedAfter);
        ASSERT_TRUE(Button(&dlg, CProfileManagerDlg::IDC_DELETE)->isEnabled());
        presenter.answers = {IDYES};
        QTest::mouseClick(Button(&dlg, CProfileManagerDlg::IDC_DELETE), Qt::LeftButton);
        EXPECT_EQ(store->removes, std::vector<int>{c.selectedAfter});
        // Gamma's boxId being gone proves the deleted row was Gamma.
        EXPECT_EQ(store->GetIndexWithBoxId(QStringLiteral("TBC")), -1);
    }
}

// The issue date column holds the longest date in full, also once imports have made the list scroll.
TEST_F(Manager, TheDateColumnHoldsTheLongestDate)
{
    std::vector<FakeEntry> entries;
    // Twelve entries, TB10 to TB21, named Company 0 to Company 11.
    for (int i = 0; i < 12; ++i) entries.push_back({"TB" + std::to_string(10 + i), "Company " + std::to_string(i), "Site", ""});
    // Starts with two so the list has no scroll bar; the ten imports below then make it scroll.
    Make({entries.begin(), entries.begin() + 2});
    CProfileManagerDlg dlg(app.get(), nullptr, 0, QString());
    dlg.show();
    ProcessEvents();
    auto* list = FindControlAs<QTreeView>(&dlg, CProfileManagerDlg::IDC_LIST);
    ASSERT_FALSE(list->verticalScrollBar()->isVisible());
    presenter.chosenFile = QStringLiteral("/x/chosen.rak");
    for (size_t i = 2; i < entries.size(); ++i) {
        store->outcomes.push_back({0, entries[i]});
        QTest::mouseClick(Button(&dlg, CProfileManagerDlg::IDC_ADD), Qt::LeftButton);
    }
    // Layout happens through events, so the test waits until the scroll bar appears.
    ASSERT_TRUE(WaitFor([&] { return list->verticalScrollBar()->isVisible(); }));
    struct tm longest {};  // two digits in every field but the year
    longest.tm_year = 2016 - 1900;
    longest.tm_mon = 11;
    longest.tm_hour = 20;
    longest.tm_min = 48;
    for (int i = 0; i < 12; ++i) {
        // Days 20 to 28 come from i % 9, and month 11 shows as 12, so every field but the year has
        // two digits.
        longest.tm_mday = 20 + i % 9;
        store->SetCreateTime(i, longest);
    }
    // Repaints so the rows show their new times.
    list->viewport()->update();
    ProcessEvents();
    EXPECT_EQ(Cell(&dlg, 0, 1), QString::fromUtf8("2016年12月20日 20時48分"));
    const int width = list->columnWidth(1);
    // The whole date column lies inside the viewport even with the vertical scroll bar taking its
    // room.
    EXPECT_LE(list->header()->sectionViewportPosition(1) + width, list->viewport()->width());
    EXPECT_FALSE(list->horizontalScrollBar()->isVisible());
    list->scrollToBottom();
    // A picture of the scrolled list is saved to the screenshot folder, which is created first.
    QDir().mkpath(QStringLiteral(TOVRA_SCREENSHOT_DIR));
    EXPECT_TRUE(dlg.grab().save(QStringLiteral(TOVRA_SCREENSHOT_DIR "/manager-dates.png")));
    // What the rows and the heading need, measured by the view itself.
    list->resizeColumnToContents(1);
    // The width the view needs for the longest date and the heading must fit in the width the
    // dialog gave.
    EXPECT_LE(list->columnWidth(1), width);
}

TEST_F(Manager, ImportModeWithoutAPathOpensTheChooserAndStaysOpenWhenCanceled)
{
    Make({kAlpha});
    // Mode 1 without a path opens the file chooser when the dialog runs; the presenter has no file
    // to give, so the choice is canceled.
    CProfileManagerDlg dlg(app.get(), nullptr, 1, QString());
    bool openAfterChooser = false;
    int rowsAfterChooser = -1;
    // The outer timer fires once DoModal's loop runs; the inner one, 50 ms later, records that the
    // dialog is still open with its one row and then accepts it to end DoModal.
    QTimer::singleShot(0, &dlg, [&] {
        QTimer::singleShot(50, &dlg, [&] {
            openAfterChooser = dlg.isVisible();
            rowsAfterChooser = Rows(&dlg);
            dlg.accept();
        });
    });
    dlg.DoModal();
    EXPECT_TRUE(openAfterChooser);
    EXPECT_EQ(rowsAfterChooser, 1);
    EXPECT_TRUE(store->imports.empty());
    // The canceled chooser imports nothing and shows no message.
    EXPECT_TRUE(presenter.boxes.empty());

    // A chosen file is imported without a message on success.
    presenter.chosenFile = QStringLiteral("/x/chosen.rak");
    store->outcomes.push_back({0, kBeta});
    dlg.OnAdd();
    ASSERT_EQ(store->imports.size(), 1u);
    EXPECT_EQ(store->imports[0].first, QStringLiteral("/x/chosen.rak"));
    EXPECT_TRUE(presenter.boxes.empty());
    // Beta adds a second row.
    EXPECT_EQ(Rows(&dlg), 2);
}

TEST_F(Manager, ResizingKeepsTheMarginsAndTheFirstSizeIsTheSmallest)
{
    Make({kAlpha});
    CProfileManagerDlg dlg(app.get(), nullptr, 0, QString());
    dlg.show();
    const QSize first = dlg.size();
    // The size the dialog first shows at is also its smallest.
    EXPECT_EQ(dlg.minimumSize(), first);
    // Grows by 200 by 120 pixels, then returns to the first size; the layout must hold at both.
    for (QSize size : {QSize(first.width() + 200, first.height() + 120), first}) {
        dlg.resize(size);
        ProcessEvents();
        QWidget* close = Button(&dlg, CProfileManagerDlg::IDC_CLOSE);
        QWidget* add = Button(&dlg, CProfileManagerDlg::IDC_ADD);
        auto* list = FindControlAs<QTreeView>(&dlg, CProfileManagerDlg::IDC_LIST);
        // right() is the last pixel inside, hence the -1: a width of 400 with right() at 389
        // leaves a margin of 10.
        EXPECT_EQ(dlg.width() - close->geometry().right() - 1, CProfileManagerDlg::kMargin);
        EXPECT_EQ(dlg.height() - close->geometry().bottom() - 1, CProfileManagerDlg::kMargin);
        EXPECT_EQ(add->y(), close->y());
        EXPECT_EQ(list->x(), add->x());
        EXPECT_EQ(list->geometry().right(), close->geometry().right());
        // The gap between the list's bottom and the buttons' top.
        EXPECT_EQ(close->y() - list->geometry().bottom() - 1, CProfileManagerDlg::kListGap);
        // The date column keeps the dialog's computed width at every size.
        EXPECT_EQ(list->columnWidth(1), dlg.DateColumnWidth());
    }
}

TEST(ImportConfirm, TheCheckBoxCountsWhicheverButtonEndsIt)
{
    App();
    // Both buttons, each with the check box off and on.
    for (int button : {CImportProfileConfirmDlg::IDC_IMPORT, CImportProfileConfirmDlg::IDC_NO_IMPORT}) {
        for (bool check : {false, true}) {
            CImportProfileConfirmDlg dlg(nullptr);
            EXPECT_EQ(dlg.windowTitle(), QString::fromUtf8("接続定義ファイルの取り込み確認"));
            FindControlAs<QCheckBox>(&dlg, CImportProfileConfirmDlg::IDC_SKIP)->setChecked(check);
            // The click is queued so it happens inside DoModal's loop.
            QTimer::singleShot(0, &dlg, [&] { FindControlAs<QPushButton>(&dlg, button)->click(); });
            const int result = dlg.DoModal();
            EXPECT_EQ(result, button == CImportProfileConfirmDlg::IDC_IMPORT ? IDOK : IDCANCEL);
            // Import gives IDOK and the other button IDCANCEL; the check box is kept whichever
            // button ended the dialog.
            EXPECT_EQ(dlg.SkipNextTime(), check);
        }
    }
}

// The start-up decision with an empty store after the key was exported: the question, its check box
// stored either way, and the manager in import mode only after Import.
TEST_F(Manager, StartUpAsksThenImports)
{
    struct Case {
        int answer;
        bool skip;
        bool manager;
    };
    for (const Case& c : {Case{IDOK, false, true}, Case{IDOK, true, true}, Case{IDCANCEL, true, false},
                          Case{IDCANCEL, false, false}}) {
        Make({});
        // With no entries and EnvkeyExported at 1, start-up asks the question as long as the skip
        // value is 0.
        app->WriteProfileInt(QStringLiteral("EnvkeyExported"), 1);
        app->WriteProfileInt(QStringLiteral("SkipImportProfileConfirm"), 0);
        app->confirmAnswer = c.answer;
        app->confirmSkip = c.skip;
        app->CreateMainFrameForTest();
        // Reaching the ready state makes the start-up decision.
        app->ChangeStatus(APP_STATUS_READY, false);
        EXPECT_EQ(app->confirmRuns, 1);
        // The check box is stored as 1 or 0 whatever the answer.
        EXPECT_EQ(app->GetProfileInt(QStringLiteral("SkipImportProfileConfirm"), -1), c.skip ? 1 : 0);
        ASSERT_EQ(app->managerRuns.size(), c.manager ? 1u : 0u);
        if (c.manager) {
            // Mode 1 with no path, so the manager opens the chooser itself.
            EXPECT_EQ(app->managerRuns[0].first, 1);
            EXPECT_TRUE(app->managerRuns[0].second.isEmpty());
        }
        // The old app is destroyed before Make builds the next one, so two apps never exist at
        // once.
        app.reset();
    }
    // Once skipped, no question.
    Make({});
    app->WriteProfileInt(QStringLiteral("EnvkeyExported"), 1);
    app->WriteProfileInt(QStringLiteral("SkipImportProfileConfirm"), 1);
    app->CreateMainFrameForTest();
    app->ChangeStatus(APP_STATUS_READY, false);
    // With the skip value at 1 the question is not asked.
    EXPECT_EQ(app->confirmRuns, 0);
}

// A file handed over by a second start, while idle, runs the real manager in import mode; while
// connected it is refused.
TEST_F(Manager, HandOverImportsWhileIdleAndIsRefusedWhileConnected)
{
    Make({kAlpha});
    // The real manager runs, so its modal dialog appears and the import happens.
    app->runRealManager = true;
    app->CreateMainFrameForTest();
    app->ChangeStatus(APP_STATUS_READY, false);
    // Forgets any runs made at start-up.
    app->managerRuns.clear();
    store->outcomes.push_back({0, kBeta});
    // The manager is modal: close it once the message of the import was shown.
    presenter.boxes.clear();
    QTimer::singleShot(0, [] {});
    auto closer = std::make_unique<QTimer>();
    // Every 50 ms any active modal dialog is accepted, which closes the manager once it is up.
    QObject::connect(closer.get(), &QTimer::timeout, [&] {
        if (auto* dlg = qobject_cast<QDialog*>(QApplication::activeModalWidget())) dlg->accept();
    });
    closer->start(50);
    // 0 means the handed-over file was taken while idle; the test then waits until the manager has
    // run and no modal dialog is left.
    ASSERT_EQ(app->OnAppImportProfile(QStringLiteral("/x/handed.rak")), 0u);
    ASSERT_TRUE(WaitFor([&] { return !app->managerRuns.empty() && !QApplication::activeModalWidget(); }));
    ASSERT_TRUE(WaitFor([&] { return !presenter.boxes.empty(); }));
    // Beta has no site, so the message names the company alone.
    EXPECT_EQ(presenter.boxes[0].text, QString::fromUtf8("Betaの接続定義ファイルを取り込みました。"));
    EXPECT_EQ(store->Count(), 2);
    closer->stop();

    app->ChangeStatus(APP_STATUS_CONNECTED, false);
    // While connected the call is refused with this code, and even after pending events no second
    // manager run happens.
    EXPECT_EQ(app->OnAppImportProfile(QStringLiteral("/x/other.rak")), 0xA000000Fu);
    ProcessEvents();
    EXPECT_EQ(app->managerRuns.size(), 1u);
}

// The real store's import: files that are no definition get an error, the store and its folder stay
// as they were and the copy made for the import is gone.
TEST(StoreImport, NonDefinitionsChangeNothing)
{
    App();
    TempDir dir("tovra-import");
    CQelProfileMgr mgr;
    ASSERT_NE(mgr.Engine(), nullptr);
    // A fresh, empty store folder for the list under test.
    ASSERT_EQ(mkdir(dir.File("store").c_str(), 0700), 0);
    static QelEnvKey key{};  // never reached: every case fails before a definition is decrypted
    ASSERT_TRUE(QelProfileList_Init(&mgr.Engine()->list, dir.File("store").c_str(), &key));
    const std::string empty = dir.Write("empty.rak", "");
    const std::string garbage = dir.Write("garbage.rak", "not a definition\n");
    const std::string folder = dir.File("folder.rak");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const std::string fifo = dir.File("fifo.rak");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        uint32_t code;
    };
    // An empty file, a text file, a folder and a FIFO each give 0xA00C0010; a path that does not
    // exist gives 0xA00C00FF.
    for (const Case& c : {Case{empty, 0xA00C0010u}, Case{garbage, 0xA00C0010u}, Case{folder, 0xA00C0010u},
                          Case{fifo, 0xA00C0010u}, Case{dir.File("vanished.rak"), 0xA00C00FFu}}) {
        SCOPED_TRACE(c.path);
        // Starts at 7 so the -1 checked below must have been written by the call.
        int index = 7;
        EXPECT_EQ(mgr.ImportProfile(QString::fromStdString(c.path), &index, false), c.code);
        EXPECT_EQ(index, -1);
        EXPECT_EQ(mgr.Count(), 0);
        // No copy named tmp.rak stays in the store folder, and the rak folder is still empty.
        EXPECT_FALSE(Exists(dir.File("store/tmp.rak")));
        EXPECT_TRUE(fs::is_empty(dir.File("store/rak")));
    }
    // Releases the list set up above.
    QelProfileList_Release(&mgr.Engine()->list);
}

}  // namespace
