// The setup wizard's navigation, driven by its buttons against a fake box client whose results
// arrive late from another thread, as null records or with each error code.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <QClipboard>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <dirent.h>
#include <csignal>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "ClientTestSupport.h"
#include "ConnectionSetupWizard.h"
#include "DialogLayout.h"
#include "FakeClientEngine.h"
#include "ReportError.h"
#include "StringTable.h"
#include "TestSupport.h"
#include "TovraDuvuvaApp.h"
#include "TvLinkCtrl.h"

using namespace clienttest;
using namespace testsupport;

namespace {

// What the fake box answers to each kind of operation: an engine code (0 success), or no record.
struct BoxScript {
    bool found = true;
    int findCode = 0;
    int listCode = 0;
    int listCount = 0;
    std::vector<int> publishCodes;  // one per publication; empty: success
    int removeCode = 0;
    bool nullRecord = false;        // the engine could not allocate the list record
    int delayMs = 30;
};

// What an input method sends the focused field: a composition (its caret at its end), a commit and
// the text before or after the caret the commit replaces.
void SendInputMethod(QWidget* to, const QString& preedit, const QString& commit, int replaceFrom = 0, int replaceLength = 0)
{
    QList<QInputMethodEvent::Attribute> attributes;
    if (!preedit.isEmpty())
        attributes << QInputMethodEvent::Attribute(QInputMethodEvent::Cursor, static_cast<int>(preedit.size()), 1);
    QInputMethodEvent event(preedit, attributes);
    event.setCommitString(commit, replaceFrom, replaceLength);
    QApplication::sendEvent(to, &event);
}

// What a Japanese input method commits for the keys: full-width digits, and dot as the full stop.
QString FullWidth(const QString& keys, QChar dot)
{
    QString out;
    for (QChar c : keys) {
        if (c.isDigit()) out += QChar(static_cast<char16_t>(0xFF10 + c.digitValue()));
        else out += c == QLatin1Char('.') ? dot : c;
    }
    return out;
}

BoxScript With(void (*set)(BoxScript&))
{
    BoxScript s;
    set(s);
    return s;
}

class FakeBox : public CBoxClient {
public:
    explicit FakeBox(BoxScript script) : script(std::move(script)) {}
    ~FakeBox() override { Stop(); }

    uint32_t SetAddress(const QString& address) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        addresses.push_back(address);
        current = address.isEmpty() ? QStringLiteral("198.18.0.10") : address;
        return 0;
    }
    QString GetAddress() override
    {
        std::lock_guard<std::mutex> lock(mutex);
        return current;
    }
    uint32_t SetAuth(const QString& login, const QString& password) override
    {
        auths.push_back({login, password});
        return 0;
    }
    bool FindBox(BoxClientFindBoxCallback cb, void* ud) override
    {
        ++finds;
        const bool found = script.found;
        const int code = script.findCode;
        Run([cb, ud, found, code] {
            BoxClientFindBoxResult* r = BoxClientFindBoxResult_New();
            r->success = found;
            r->error.code = found ? 0 : code ? code : 2;
            if (found) {
                r->companyName = strdup("Alpha");
                r->siteName = strdup("Tokyo");
                r->boxId = strdup("TBA");
            }
            cb(r, ud);
        });
        return true;
    }
    bool GetProfileList(BoxClientGetProfileListCallback cb, void* ud) override
    {
        ++lists;
        const BoxScript s = script;
        Run([cb, ud, s] {
            if (s.nullRecord) return cb(nullptr, ud);
            BoxClientGetProfileListResult* r = BoxClientGetProfileListResult_New();
            r->success = s.listCode == 0;
            r->error.code = s.listCode;
            for (int i = 0; r->success && i < s.listCount; ++i) {
                PublishedQelProfile* p = PublishedQelProfile_New();
                p->clientId = strdup(i == 0 ? "c0" : "c1");
                p->hostName = strdup(i == 0 ? "(mobile)" : "desk");
                p->createdTime.tm_year = 116;
                p->createdTime.tm_mon = 4;
                p->createdTime.tm_mday = 3;
                PublishedQelProfileList_Add(&r->list, p);
            }
            cb(r, ud);
        });
        return true;
    }
    bool GetProfile(QelEnvKey*, BoxClientGetProfileCallback cb, void* ud) override
    {
        int code = 0;
        if (!script.publishCodes.empty()) {
            code = script.publishCodes.front();
            script.publishCodes.erase(script.publishCodes.begin());
        }
        ++publishes;
        Run([cb, ud, code] {
            BoxClientGetProfileResult* r = BoxClientGetProfileResult_New();
            r->success = code == 0;
            r->error.code = code;
            if (code == 0) r->profileText = strdup("TRK 2 1\npublished\n\n");
            cb(r, ud);
        });
        return true;
    }
    bool RemoveProfile(const PublishedQelProfile* p, BoxClientRemoveProfileCallback cb, void* ud) override
    {
        removed.push_back(p->clientId);
        const int code = script.removeCode;
        Run([cb, ud, code] {
            BoxClientRemoveProfileResult* r = BoxClientRemoveProfileResult_New();
            r->success = code == 0;
            r->error.code = code;
            cb(r, ud);
        });
        return true;
    }
    void Stop() override
    {
        stopped = true;
        if (worker.joinable()) worker.join();
        stopped = false;
    }

    BoxScript script;
    std::mutex mutex;
    QString current;
    std::vector<QString> addresses;
    std::vector<std::pair<QString, QString>> auths;
    std::vector<std::string> removed;
    int finds = 0, lists = 0, publishes = 0;
    std::atomic<bool> stopped{false};

private:
    template <typename F>
    void Run(F f)
    {
        if (worker.joinable()) worker.join();
        const int delay = script.delayMs;
        worker = std::thread([this, f, delay] {
            // A stop request cuts the wait short; the callback still comes, as the engine's does.
            for (int waited = 0; waited < delay && !stopped; waited += 5) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            f();
        });
    }
    std::thread worker;
};

// A store that records imports (and the file's content at that moment) and key exports.
class WizardStore : public FakeProfileMgr {
public:
    using FakeProfileMgr::FakeProfileMgr;
    uint32_t ImportProfile(const QString& path, int* index, bool overwrite) override
    {
        std::ifstream in(path.toStdString());
        importedText.assign(std::istreambuf_iterator<char>(in), {});
        importedPaths.push_back(path);
        overwrites.push_back(overwrite);
        *index = importCode ? -1 : 0;
        return importCode;
    }
    uint32_t ExportEnvKey(const QString& path) override
    {
        exports.push_back(path);
        // A failing export leaves its reason in the thread's error record, as the engine's does.
        if (exportCode) QEL_SET_ERROR(QEL_ERR_SYSTEM, EACCES, "fopen failed :%s", path.toUtf8().constData());
        return exportCode;
    }
    std::string importedText;
    std::vector<QString> importedPaths;
    std::vector<bool> overwrites;
    std::vector<QString> exports;
    uint32_t importCode = 0;
    uint32_t exportCode = 0;
};

int ThreadCount()
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

// Also records where the file chooser was opened, and can start the real opener.
class WizardPresenter : public RecordingPresenter {
public:
    bool Open(const QString& target) override
    {
        return realOpener ? OpenDetached(target) : RecordingPresenter::Open(target);
    }
    bool realOpener = false;
    QString ChooseSaveFile(QWidget* owner, const QString& path, const QString& filter) override
    {
        proposed.push_back(path);
        return RecordingPresenter::ChooseSaveFile(owner, path, filter);
    }
    std::vector<QString> proposed;
};

class Wizard : public ::testing::Test {
protected:
    void SetUp() override { App(); }
    // A wizard over the fake box, or over the given box client (then box stays null).
    void Make(BoxScript script, std::vector<FakeEntry> entries = {}, CBoxClient* client = nullptr)
    {
        store = new WizardStore(std::move(entries));
        app = std::make_unique<CTovraDuvuvaApp>(store, new FakeConnMgr);
        app->SetDataDirForTest(QString::fromStdString(dir.path().string()));
        box = client ? nullptr : new FakeBox(std::move(script));
        wizard = std::make_unique<CConnectionSetupWizard>(app.get(), nullptr, client ? client : box);
        wizard->show();
    }
    void TearDown() override
    {
        wizard.reset();
        app.reset();
        ProcessEvents();
    }
    int Page() const { return wizard->ActivePage()->TemplateId(); }
    QPushButton* Button(int id) const { return wizard->Button(id); }
    // Clicks a sheet button as the user does.
    void Click(int id) { QTest::mouseClick(Button(id), Qt::LeftButton); }
    template <typename T>
    T* Control(int id) const
    {
        return FindControlAs<T>(wizard->ActivePage(), id);
    }
    // Which of Back, Next, Finish, Cancel can be pressed: "BNFC" with '-' for the others.
    std::string Buttons() const
    {
        std::string s;
        for (auto [id, c] : {std::pair{ID_WIZBACK, 'B'}, std::pair{ID_WIZNEXT, 'N'}, std::pair{ID_WIZFINISH, 'F'},
                             std::pair{ID_WIZCANCEL, 'C'}}) {
            QPushButton* b = Button(id);
            s += b->isVisible() && b->isEnabled() ? c : '-';
        }
        return s;
    }
    bool WaitPage(int id) { return WaitFor([&] { return wizard->isVisible() && Page() == id; }); }
    // A program of the test's own in its folder, run by /usr/bin/python3; its path.
    std::string StandIn(const std::string& name, const std::string& body)
    {
        const std::string path = dir.Write(name, "#!/usr/bin/python3\n" + body);
        chmod(path.c_str(), 0755);
        return path;
    }
    void ToConfirmation()
    {
        ASSERT_EQ(Page(), 141);
        Click(ID_WIZNEXT);
        ASSERT_EQ(Page(), 162);
        ASSERT_TRUE(WaitPage(144));
    }
    void ToLogin()
    {
        ToConfirmation();
        Click(ID_WIZNEXT);
        ASSERT_EQ(Page(), 146);
    }
    void Login(const char* id = "hanako", const char* password = "secret")
    {
        Control<QLineEdit>(CTovraboxLoginPage::IDC_LOGIN_ID)->setText(QString::fromUtf8(id));
        Control<QLineEdit>(CTovraboxLoginPage::IDC_PASSWORD)->setText(QString::fromUtf8(password));
        Click(ID_WIZNEXT);
    }
    std::vector<QString> Shown() const
    {
        std::vector<QString> out;
        for (const auto& b : presenter.boxes) out.push_back(b.text);
        return out;
    }

    TempDir dir{"tovra-wizard"};
    // A home of the test's own, with a documents folder (tests that need another make their own).
    TempDir home{"tovra-wizard-home"};
    ScopedSetenv homeVar{"HOME", home.path().string()};
    ScopedSetenv configVar{"XDG_CONFIG_HOME", home.File(".config")};
    bool documents = fs::create_directories(home.path() / "Documents");
    WizardPresenter presenter;
    WizardStore* store = nullptr;
    FakeBox* box = nullptr;
    std::unique_ptr<CTovraDuvuvaApp> app;
    std::unique_ptr<CConnectionSetupWizard> wizard;
};

TEST_F(Wizard, OfficeWayFindsLogsInPublishesAndFinishes)
{
    Make({});
    EXPECT_EQ(wizard->windowTitle(), LoadString(IDS_WIZ_CAPTION));
    EXPECT_EQ(Buttons(), "-N-C");
    Click(ID_WIZNEXT);
    EXPECT_EQ(Page(), 162);
    EXPECT_EQ(Buttons(), "---C");  // only Cancel, which stops the search
    ASSERT_TRUE(WaitPage(144));
    EXPECT_EQ(box->addresses, std::vector<QString>{QString()});
    EXPECT_EQ(wizard->m_boxAddress, QStringLiteral("198.18.0.10"));
    EXPECT_EQ(Control<QLabel>(CTovraboxConfirmationPage::IDC_COMPANY)->text(), QStringLiteral("Alpha"));
    EXPECT_EQ(Buttons(), "BN-C");
    EXPECT_FALSE(Control<CIpAddressCtrl>(CTovraboxConfirmationPage::IDC_ADDRESS)->isEnabled());
    // Back goes to the type page; forward again searches again.
    Click(ID_WIZBACK);
    EXPECT_EQ(Page(), 141);
    ToLogin();
    EXPECT_EQ(box->finds, 2);  // the first choice logs in to the box found, without a new search
    EXPECT_EQ(Buttons(), "BN-C");
    Click(ID_WIZBACK);
    EXPECT_EQ(Page(), 144);
    Click(ID_WIZNEXT);
    // Empty credentials never reach the box.
    Login("hanako", "");
    EXPECT_EQ(Page(), 146);
    EXPECT_EQ(Shown(), std::vector<QString>{LoadString(2004)});
    EXPECT_TRUE(box->auths.empty());
    Login();
    ASSERT_EQ(Page(), 148);
    EXPECT_EQ(box->lists, 1);
    EXPECT_EQ(box->publishes, 1);
    EXPECT_EQ(store->importedText, "TRK 2 1\npublished\n\n");
    ASSERT_EQ(store->importedPaths.size(), 1u);
    EXPECT_FALSE(Exists(store->importedPaths[0].toStdString()));  // the temporary file is gone
    EXPECT_EQ(store->overwrites, std::vector<bool>{true});
    EXPECT_EQ(app->GetProfileInt(QStringLiteral("EnvkeyExported"), 0), 1);
    // The finish page: only Finish, labelled "完了"; it closes the wizard.
    EXPECT_EQ(Buttons(), "--F-");
    EXPECT_EQ(Button(ID_WIZFINISH)->text(), QString::fromUtf8("完了"));
    Click(ID_WIZFINISH);
    EXPECT_FALSE(wizard->isVisible());
    EXPECT_EQ(wizard->result(), QDialog::Accepted);
}

TEST_F(Wizard, NoBoxFoundAsksForAnAddress)
{
    Make(With([](BoxScript& s) { s.found = false; }));
    Click(ID_WIZNEXT);
    ASSERT_TRUE(WaitPage(145));
    EXPECT_EQ(Buttons(), "BN-C");
    auto* address = Control<CIpAddressCtrl>(CTovraboxIpAddressInputPage::IDC_ADDRESS);
    // 0.0.0.0 counts as empty.
    address->SetAddress(QStringLiteral("0.0.0.0"));
    Click(ID_WIZNEXT);
    EXPECT_EQ(Page(), 145);
    EXPECT_EQ(Shown(), std::vector<QString>{LoadString(2003)});
    EXPECT_EQ(box->finds, 1);
    box->script.found = true;
    address->Field(0)->setText(QStringLiteral("198"));
    address->Field(1)->setText(QStringLiteral("18"));  // the blank fields read as 0
    Click(ID_WIZNEXT);
    EXPECT_EQ(box->addresses.back(), QStringLiteral("198.18.0.0"));
    ASSERT_TRUE(WaitPage(144));
    // Another box from the confirmation page: empty address first, then a search by address.
    Control<QRadioButton>(CTovraboxConfirmationPage::IDC_OTHER_BOX)->click();
    EXPECT_TRUE(Control<CIpAddressCtrl>(CTovraboxConfirmationPage::IDC_ADDRESS)->isEnabled());
    Click(ID_WIZNEXT);
    EXPECT_EQ(Page(), 144);
    EXPECT_EQ(Shown().back(), LoadString(2003));
    Control<CIpAddressCtrl>(CTovraboxConfirmationPage::IDC_ADDRESS)->SetAddress(QStringLiteral("198.18.5.6"));
    Click(ID_WIZNEXT);
    EXPECT_EQ(box->addresses.back(), QStringLiteral("198.18.5.6"));
    ASSERT_TRUE(WaitPage(144));
    // Arriving again resets the choice.
    EXPECT_TRUE(Control<QRadioButton>(CTovraboxConfirmationPage::IDC_THIS_BOX)->isChecked());
    Click(ID_WIZBACK);
    EXPECT_EQ(Page(), 141);
}

TEST_F(Wizard, IpAddressExchange)
{
    Make({});
    CIpAddressCtrl ctrl(nullptr);
    struct Case {
        QString in, out;
    };
    for (const Case& c : {Case{"", ""}, Case{"198.18.0.1", "198.18.0.1"}, Case{"garbage", ""}, Case{"1.2.3", ""},
                          Case{"0.0.0.0", ""}, Case{"255.255.255.255", "255.255.255.255"}}) {
        ctrl.SetAddress(c.in);
        EXPECT_EQ(ctrl.Address(), c.out) << c.in.toStdString();
    }
    ctrl.SetAddress(QStringLiteral("garbage"));
    EXPECT_EQ(ctrl.Field(0)->text(), QStringLiteral("0"));  // anything else shows 0.0.0.0
    ctrl.SetAddress(QString());
    EXPECT_TRUE(ctrl.Field(0)->text().isEmpty());
}

// The address page's control, typed into and pasted into as a user does: every key goes to the
// field that has the focus at that moment, as a key or as an input method's commit of it (as it is,
// or as a Japanese input method commits it: full-width, with "。" or "．" for the dot).
TEST_F(Wizard, AddressControlTakesTypedAndPastedAddresses)
{
    Make(With([](BoxScript& s) { s.found = false; }));
    Click(ID_WIZNEXT);
    ASSERT_TRUE(WaitPage(145));
    auto* address = Control<CIpAddressCtrl>(CTovraboxIpAddressInputPage::IDC_ADDRESS);
    enum Way { Keyed, Committed, FullWidthIdeographic, FullWidthStop } way = Keyed;
    auto type = [&](const QString& keys) {
        for (QChar c : keys) {
            QWidget* focus = wizard->focusWidget();
            ASSERT_NE(focus, nullptr);
            if (c == QLatin1Char('<')) QTest::keyClick(focus, Qt::Key_Backspace);
            else if (way == Keyed) QTest::keyClicks(focus, QString(c));
            else if (way == Committed) SendInputMethod(focus, QString(), QString(c));
            else SendInputMethod(focus, QString(), FullWidth(c, way == FullWidthStop ? u'\uFF0E' : u'\u3002'));
        }
    };
    auto paste = [&](const QString& text) {
        QGuiApplication::clipboard()->setText(text);
        QTest::keyClick(wizard->focusWidget(), Qt::Key_V, Qt::ControlModifier);
    };
    const struct {
        const char* typed;   // '<' is Backspace
        const char* pasted;  // null: nothing pasted afterwards
        const char* address;
        int corrected;       // the value told to be out of range, 0 for none
    } cases[] = {
        {"192.168.1.10", nullptr, "192.168.1.10", 0},
        {"198.18.0.1", nullptr, "198.18.0.1", 0},
        {"1.2.3.4", nullptr, "1.2.3.4", 0},
        {"1..2", nullptr, "1.2.0.0", 0},         // a dot in an empty field does nothing
        {"12345", nullptr, "123.45.0.0", 0},     // a full field moves on
        {"999", nullptr, "255.0.0.0", 999},
        {"300.1.1.1", nullptr, "255.1.1.1", 300},
        {"198.18<<<<", nullptr, "19.0.0.0", 0},  // Backspace in an empty field goes back
        {"", "192.168.1.10", "192.168.1.10", 0},
        {"", " 198.18.7.9\n", "198.18.7.9", 0},
        {"", "198.18.999.4", "198.18.255.4", 999},
        {"", "abc", "", 0},
        {"", "1.2.3.4.5", "", 0},
        {"198.18.", "7", "198.18.7.0", 0},
        {"198.", "18.5.6", "198.18.5.6", 0},
    };
    const char* const wayNames[] = {"keyed", "committed", "committed full-width with 。", "committed full-width with ．"};
    for (Way w : {Keyed, Committed, FullWidthIdeographic, FullWidthStop}) {
        way = w;
        SCOPED_TRACE(wayNames[w]);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.typed) + " / " + (c.pasted ? c.pasted : ""));
            presenter.boxes.clear();
            address->Clear();
            address->FocusField(0);
            type(QString::fromLatin1(c.typed));
            if (c.pasted) paste(QString::fromLatin1(c.pasted));
            EXPECT_EQ(address->Address().toStdString(), c.address);
            if (c.corrected) {
                ASSERT_EQ(presenter.boxes.size(), 1u);
                EXPECT_EQ(presenter.boxes[0].text, FormatMessageText(LoadString(IDS_WIZ_IP_RANGE), {c.corrected}));
                EXPECT_TRUE(presenter.boxes[0].text.contains(QStringLiteral("255")));
            } else {
                EXPECT_TRUE(presenter.boxes.empty());
            }
        }
    }
    // What was typed is what the search is asked for.
    way = Keyed;
    address->Clear();
    address->FocusField(0);
    type(QStringLiteral("198.18.3.4"));
    Click(ID_WIZNEXT);
    EXPECT_EQ(box->addresses.back(), QStringLiteral("198.18.3.4"));
}

// Every way into a field takes a text as the paste keys do: the field's menu, the middle button's
// selection (on a platform that has one) and a drop included. A dotted address fills the fields;
// anything else changes nothing, however large.
TEST_F(Wizard, AddressControlTakesAPasteAlikeEveryWay)
{
    Make(With([](BoxScript& s) { s.found = false; }));
    Click(ID_WIZNEXT);
    ASSERT_TRUE(WaitPage(145));
    auto* address = Control<CIpAddressCtrl>(CTovraboxIpAddressInputPage::IDC_ADDRESS);
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        EXPECT_TRUE(clipboard->supportsSelection());
    }
    auto focused = [&] { return qobject_cast<QLineEdit*>(wizard->focusWidget()); };
    auto type = [&](const char* keys) {
        for (const char* k = keys; *k; ++k) QTest::keyClicks(focused(), QString(QLatin1Char(*k)));
    };
    // Right of the text, so a click leaves the caret at the end of what was typed.
    auto spot = [](QLineEdit* f) { return QPoint(f->width() - 3, f->height() / 2); };
    auto click = [&](Qt::MouseButton button) {
        QLineEdit* f = focused();
        QTest::mouseClick(wizard->windowHandle(), button, {}, f->mapTo(wizard.get(), spot(f)));
    };
    bool dropTaken = false;
    const struct {
        const char* name;
        std::function<void(const QString&)> paste;
    } routes[] = {
        {"Ctrl+V",
         [&](const QString& text) {
             clipboard->setText(text);
             QTest::keyClick(focused(), Qt::Key_V, Qt::ControlModifier);
         }},
        {"Shift+Insert",
         [&](const QString& text) {
             clipboard->setText(text);
             QTest::keyClick(focused(), Qt::Key_Insert, Qt::ShiftModifier);
         }},
        {"menu",
         [&](const QString& text) {
             clipboard->setText(text);
             click(Qt::RightButton);
             QMenu* menu = nullptr;
             ASSERT_TRUE(WaitFor([&] { return (menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())); }));
             QAction* paste = nullptr;
             for (QAction* a : menu->actions())
                 if (a->text().startsWith(QString::fromUtf8("貼り付け"))) paste = a;
             ASSERT_NE(paste, nullptr);
             ASSERT_TRUE(paste->isEnabled());
             QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(paste).center());
             ASSERT_TRUE(WaitFor([] { return !QApplication::activePopupWidget(); }));
         }},
        {"middle button",
         [&](const QString& text) {
             clipboard->setText(text, QClipboard::Selection);
             click(Qt::MiddleButton);
         }},
        {"drop",
         [&](const QString& text) {
             QLineEdit* f = focused();
             QMimeData data;
             data.setText(text);
             const QPoint at = spot(f);
             QDragEnterEvent enter(at, Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
             QApplication::sendEvent(f, &enter);
             QDropEvent drop(at, Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
             QApplication::sendEvent(f, &drop);
             dropTaken = drop.isAccepted();
         }},
        {"input method", [&](const QString& text) { SendInputMethod(focused(), QString(), text); }},
    };
    const struct {
        const char* typed;
        const char* pasted;
        const char* address;
        int corrected;  // the value told to be out of range, 0 for none
    } cases[] = {
        {"", "192.168.1.10", "192.168.1.10", 0},
        {"", " 198.18.7.9\n", "198.18.7.9", 0},
        {"198.18.5.6", "198.18.0.1", "198.18.0.1", 0},  // a whole address from the last field
        {"", "198.18.999.4", "198.18.255.4", 999},
        {"198.", "18.5.6", "198.18.5.6", 0},
        {"198.18.", "7", "198.18.7.0", 0},
        {"198.18.5.6", "abc", "198.18.5.6", 0},
        {"198.18.5.6", "1.2.3.4.5", "198.18.5.6", 0},
        {"198.18.5", "1234", "198.18.5.0", 0},  // no part of a number too long goes in
        {"198.18.5", "12a", "198.18.5.0", 0},
    };
    for (const auto& route : routes) {
        SCOPED_TRACE(route.name);
        if (std::string(route.name) == "middle button" && !clipboard->supportsSelection()) continue;  // xcb has it
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.typed) + " / " + c.pasted);
            address->Clear();
            address->FocusField(0);
            type(c.typed);
            const QString before = address->Address();
            presenter.boxes.clear();
            route.paste(QString::fromLatin1(c.pasted));
            EXPECT_EQ(address->Address().toStdString(), c.address);
            std::vector<QString> told;
            if (c.corrected) told.push_back(FormatMessageText(LoadString(IDS_WIZ_IP_RANGE), {c.corrected}));
            EXPECT_EQ(Shown(), told);
            // A refused drop is no move: the field it came from keeps its text.
            if (std::string(route.name) == "drop") {
                EXPECT_EQ(dropTaken, address->Address() != before);
            }
        }
        // A huge text is refused by its length, dotted or not (its speed is measured by
        // tests/lab/paste_bench).
        for (const QString& huge : {QStringLiteral("1.").repeated(8 << 20), QString(16 << 20, QLatin1Char('1'))}) {
            address->Clear();
            address->FocusField(0);
            type("198.18.5.6");
            presenter.boxes.clear();
            route.paste(huge);
            EXPECT_EQ(address->Address(), QStringLiteral("198.18.5.6"));
            EXPECT_TRUE(presenter.boxes.empty());
        }
    }
    // Full-width digits and stops are taken from an input method's commit, as the keys a Japanese
    // input method commits them for; any other way they are a text like any other, refused.
    const struct {
        const char* text;
        const char* committed;  // the address when the input method commits the text
    } fullWidth[] = {
        {"\uFF11\uFF19\uFF18\uFF0E\uFF11\uFF18\uFF0E\uFF12\uFF10\uFF11\uFF0E\uFF15", "198.18.201.5"},
        {"\uFF11\uFF19\uFF18", "198.0.0.0"},
        {"198\u300218", "198.18.0.0"},
    };
    for (const auto& route : routes) {
        SCOPED_TRACE(route.name);
        if (std::string(route.name) == "middle button" && !clipboard->supportsSelection()) continue;
        for (const auto& c : fullWidth) {
            SCOPED_TRACE(c.text);
            address->Clear();
            address->FocusField(0);
            route.paste(QString::fromUtf8(c.text));
            EXPECT_EQ(address->Address().toStdString(), std::string(route.name) == "input method" ? c.committed : "");
        }
    }
    EXPECT_TRUE(presenter.boxes.empty());
    clipboard->clear();
    if (clipboard->supportsSelection()) clipboard->clear(QClipboard::Selection);
    // What was pasted is what the search is asked for.
    address->Clear();
    address->FocusField(0);
    routes[2].paste(QStringLiteral("198.18.1.10"));
    Click(ID_WIZNEXT);
    EXPECT_EQ(box->addresses.back(), QStringLiteral("198.18.1.10"));
}

// An input method's composition is never shown in a field, whatever it holds; the commit that ends
// it goes in as a paste, over the digits the input method asks to replace.
TEST_F(Wizard, AddressControlShowsNoCompositionAndReplacesWhatTheInputMethodAsks)
{
    Make(With([](BoxScript& s) { s.found = false; }));
    Click(ID_WIZNEXT);
    ASSERT_TRUE(WaitPage(145));
    auto* address = Control<CIpAddressCtrl>(CTovraboxIpAddressInputPage::IDC_ADDRESS);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(address->Field(i)->inputMethodQuery(Qt::ImHints).toInt() & Qt::ImhDigitsOnly, Qt::ImhDigitsOnly);
        // Off, asked as the platform asks: its input context lets the keys through to the field.
        QInputMethodQueryEvent query(Qt::ImEnabled);
        QApplication::sendEvent(address->Field(i), &query);
        EXPECT_FALSE(query.value(Qt::ImEnabled).toBool());
    }
    QLineEdit* f = address->Field(1);
    QLineEdit* elsewhere = address->Field(3);
    for (const char* preedit : {"\u3072\u3083\u304f", "192.168.1.10", "7"}) {
        SCOPED_TRACE(preedit);
        address->SetAddress(QStringLiteral("198.18.5.6"));
        elsewhere->setFocus();  // no caret in the field looked at
        const QImage before = f->grab().toImage();
        f->setFocus();
        f->setCursorPosition(1);
        SendInputMethod(f, QString::fromUtf8(preedit), QString());
        elsewhere->setFocus();
        const QImage during = f->grab().toImage();
        if (during != before) {
            QDir().mkpath(QStringLiteral(TOVRA_SCREENSHOT_DIR));
            during.save(QStringLiteral(TOVRA_SCREENSHOT_DIR "/wizard-address-composition.png"));
            ADD_FAILURE() << "the field shows the composition";
        }
        EXPECT_EQ(address->Address().toStdString(), "198.18.5.6");
        // Ended by a commit of a whole address.
        f->setFocus();
        SendInputMethod(f, QString(), QStringLiteral("198.18.7.9"));
        EXPECT_EQ(address->Address().toStdString(), "198.18.7.9");
        EXPECT_TRUE(presenter.boxes.empty());
    }
    const struct {
        const char* commit;
        int from, length;  // what is replaced, from the caret after "12" in the first field
        const char* address;
    } cases[] = {
        {"", -1, 1, "1.0.0.0"},
        {"5", -1, 1, "15.0.0.0"},
        {"34", -2, 2, "34.0.0.0"},
        {"9", -5, 9, "9.0.0.0"},  // no further than the field's text
        {"1.2.3.4", -2, 2, "1.2.3.4"},
        {"a", -1, 1, "12.0.0.0"},  // refused: nothing is replaced
        {"345", -1, 1, "12.0.0.0"},
        {".", -1, 1, "12.0.0.0"},
        {"\uFF15", -1, 1, "15.0.0.0"},  // full-width, as a Japanese input method commits the keys
        {"\uFF11\u3002\uFF12\uFF0E\uFF13\u3002\uFF14", -2, 2, "1.2.3.4"},
        {"\u3002", -1, 1, "12.0.0.0"},
        {"\uFF0E", -1, 1, "12.0.0.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.commit) + " over " + std::to_string(c.from) + "," + std::to_string(c.length));
        address->Clear();
        address->FocusField(0);
        QTest::keyClicks(address->Field(0), QStringLiteral("12"));
        SendInputMethod(wizard->focusWidget(), QString(), QString::fromUtf8(c.commit), c.from, c.length);
        EXPECT_EQ(address->Address().toStdString(), c.address);
        // A refused commit leaves the caret where it was.
        if (std::string(c.address) == "12.0.0.0") {
            QTest::keyClicks(wizard->focusWidget(), QStringLiteral("3"));
            EXPECT_EQ(address->Address().toStdString(), "123.0.0.0");
        }
    }
    EXPECT_TRUE(presenter.boxes.empty());
}

TEST_F(Wizard, LoginFailuresStayOrClose)
{
    struct Case {
        const char* name;
        BoxScript script;
        uint32_t shown;  // the code whose text is shown
        bool closes;
    };
    const std::vector<Case> cases = {
        {"wrong credentials", With([](BoxScript& s) { s.listCode = 129; }), 0xA00C0081u, false},
        {"right expired", With([](BoxScript& s) { s.listCode = 130; }), 0xA00C0082u, false},
        {"user removed", With([](BoxScript& s) { s.listCode = 132; }), 0xA00C0084u, false},
        {"box unreachable", With([](BoxScript& s) { s.listCode = 2; }), 0xA00C0080u, true},
        {"other failure", With([](BoxScript& s) { s.listCode = 5; }), 0xA00C0005u, true},
        {"no record", With([](BoxScript& s) { s.nullRecord = true; }), 0xA00C00FFu, true},
        {"publication refused", With([](BoxScript& s) { s.publishCodes = {131}; }), 0xA00C0083u, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        presenter.boxes.clear();
        Make(c.script);
        ToLogin();
        Login();
        ASSERT_EQ(Shown().size(), 1u);
        EXPECT_EQ(Shown()[0], DescribeCode(c.shown).text);
        EXPECT_EQ(wizard->isVisible(), !c.closes);
        if (!c.closes) {
            EXPECT_EQ(Page(), 146);
            EXPECT_EQ(Control<QLineEdit>(CTovraboxLoginPage::IDC_LOGIN_ID)->text(), QStringLiteral("hanako"));
            EXPECT_TRUE(Control<QLineEdit>(CTovraboxLoginPage::IDC_PASSWORD)->text().isEmpty());
        }
        EXPECT_TRUE(store->importedPaths.empty());
        wizard.reset();
    }
}

TEST_F(Wizard, StoredBoxAndFullStoreAreAskedFirst)
{
    Make({}, {{"TBA", "Alpha", "Tokyo", ""}});
    ToLogin();
    presenter.answers = {IDNO};
    Login();
    EXPECT_EQ(Page(), 146);
    EXPECT_EQ(Shown().back(), LoadString(2011));
    EXPECT_EQ(box->publishes, 0);
    presenter.answers = {IDYES};
    Click(ID_WIZNEXT);
    EXPECT_EQ(Page(), 148);
    EXPECT_EQ(box->publishes, 1);

    std::vector<FakeEntry> many;
    for (int i = 0; i < 140; ++i) many.push_back({"B" + std::to_string(i), "C", "", ""});
    Make({}, many);
    ToLogin();
    Login();
    EXPECT_EQ(Page(), 146);
    EXPECT_EQ(Shown().back(), LoadString(4120));
    EXPECT_EQ(box->publishes, 0);
}

TEST_F(Wizard, RemovalPageInvalidatesThenPublishes)
{
    Make(With([](BoxScript& s) { s.listCount = 2; s.publishCodes = {131}; }));
    ToLogin();
    Login();
    ASSERT_EQ(Page(), 147);
    EXPECT_EQ(Buttons(), "BN-C");
    auto* check0 = Control<QCheckBox>(CPublishedProfileRemovePage::IDC_CHECK0);
    auto* check1 = Control<QCheckBox>(CPublishedProfileRemovePage::IDC_CHECK1);
    EXPECT_EQ(check0->text(), QString::fromUtf8("モバイル用"));
    EXPECT_EQ(check1->text(), QStringLiteral("desk"));
    EXPECT_EQ(Control<QLabel>(CPublishedProfileRemovePage::IDC_LAST0)->text(), QString::fromUtf8("なし"));
    // Nothing ticked while two are published: the box refuses, the page stays.
    Click(ID_WIZNEXT);
    EXPECT_EQ(Page(), 147);
    EXPECT_EQ(Shown().back(), DescribeCode(0xA00C0083u).text);
    check1->setChecked(true);
    Click(ID_WIZNEXT);
    EXPECT_EQ(box->removed, std::vector<std::string>{"c1"});
    ASSERT_EQ(Page(), 148);
    EXPECT_EQ(box->lists, 1);  // not fetched again
}

// The box published, but the definition could not be imported: the user is told why, and the wizard
// neither reaches its finish page nor records the setup as done.
TEST_F(Wizard, AFailedImportAfterPublishingNeverReachesTheFinishPage)
{
    const struct {
        const char* name;
        int published;  // definitions the box lists: 0 publishes from the login page, 1 from the removal page
        uint32_t importCode;
    } cases[] = {
        {"store full, from the login page", 0, 0xA00C0018u},
        {"store full, from the removal page", 1, 0xA00C0018u},
        {"not a definition, from the login page", 0, 0xA00C0010u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        presenter.boxes.clear();
        Make(With([](BoxScript&) {}));
        box->script.listCount = c.published;
        store->importCode = c.importCode;
        ToLogin();
        Login();
        if (c.published) {
            ASSERT_EQ(Page(), 147);
            Click(ID_WIZNEXT);
        }
        EXPECT_EQ(box->publishes, 1);
        EXPECT_EQ(store->importedPaths.size(), 1u);
        EXPECT_EQ(Shown(), std::vector<QString>{DescribeCode(c.importCode).text});
        EXPECT_NE(Page(), 148);
        EXPECT_FALSE(wizard->isVisible());
        EXPECT_EQ(wizard->result(), QDialog::Rejected);
        EXPECT_EQ(app->GetProfileInt(QStringLiteral("EnvkeyExported"), 0), 0);
        wizard.reset();
    }
}

TEST_F(Wizard, OneEntryHidesTheSecondRowAndBackReturnsToLogin)
{
    Make(With([](BoxScript& s) { s.listCount = 1; }));
    ToLogin();
    Login();
    ASSERT_EQ(Page(), 147);
    EXPECT_FALSE(Control<QCheckBox>(CPublishedProfileRemovePage::IDC_CHECK1)->isVisibleTo(wizard->ActivePage()));
    Click(ID_WIZBACK);
    EXPECT_EQ(Page(), 146);
}

TEST_F(Wizard, KeyExportWay)
{
    Make({});
    Control<QRadioButton>(CSetupTypeSelectPage::IDC_AWAY)->click();
    Click(ID_WIZNEXT);
    ASSERT_EQ(Page(), 149);
    EXPECT_EQ(box->finds, 0);
    EXPECT_EQ(Buttons(), "B--C");
    auto* page = static_cast<CEnvkeyFileExportPage*>(wizard->ActivePage());
    // A canceled chooser changes nothing.
    page->OnExportLink();
    EXPECT_TRUE(store->exports.empty());
    EXPECT_EQ(Buttons(), "B--C");
    presenter.chosenFile = QString::fromStdString(dir.File("key.rae"));
    page->OnExportLink();
    EXPECT_EQ(store->exports, std::vector<QString>{presenter.chosenFile});
    EXPECT_EQ(Buttons(), "BN-C");
    EXPECT_EQ(app->GetProfileInt(QStringLiteral("EnvkeyExported"), 0), 1);
    // Back to the type page and again: Next stays available.
    Click(ID_WIZBACK);
    EXPECT_EQ(Page(), 141);
    Click(ID_WIZNEXT);
    EXPECT_EQ(Buttons(), "BN-C");
    Click(ID_WIZNEXT);
    ASSERT_EQ(Page(), 150);
    // The last page: its Finish button says "閉じる"; Back leads to the key page with Cancel again.
    EXPECT_EQ(Buttons(), "B-F-");
    EXPECT_EQ(Button(ID_WIZFINISH)->text(), QString::fromUtf8("閉じる"));
    Click(ID_WIZBACK);
    EXPECT_EQ(Page(), 149);
    EXPECT_EQ(Buttons(), "BN-C");
    Click(ID_WIZNEXT);
    Click(ID_WIZFINISH);
    EXPECT_FALSE(wizard->isVisible());
}

TEST_F(Wizard, AFailedKeyExportIsToldWithItsReasonBeforeTheWizardCloses)
{
    Make({});
    store->exportCode = 0x80004005u;
    Control<QRadioButton>(CSetupTypeSelectPage::IDC_AWAY)->click();
    Click(ID_WIZNEXT);
    presenter.chosenFile = QString::fromStdString(dir.File("key.rae"));
    QTest::mouseClick(Control<QLabel>(CEnvkeyFileExportPage::IDC_EXPORT_LINK), Qt::LeftButton);
    ASSERT_EQ(presenter.boxes.size(), 1u);
    const QString text = presenter.boxes[0].text;
    EXPECT_TRUE(text.startsWith(QString::fromUtf8("PC環境キーファイルを保存できませんでした。"))) << text.toStdString();
    EXPECT_TRUE(text.contains(presenter.chosenFile)) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("Permission denied"))) << text.toStdString();
    EXPECT_EQ(presenter.boxes[0].caption, LoadString(IDS_CAPTION_ERROR));
    EXPECT_FALSE(wizard->isVisible());
    EXPECT_EQ(app->GetProfileInt(QStringLiteral("EnvkeyExported"), 0), 0);
}

// The chooser opens in the documents folder, else on the desktop, and only in a folder that exists.
TEST_F(Wizard, KeyFileChooserOpensInAFolderThatExists)
{
    const QString name = LoadString(IDS_RAE_DEFAULT_NAME);
    const struct {
        const char* name;
        bool documents, desktop;
        const char* folder;  // null: no chooser, the message instead
    } cases[] = {
        {"both", true, true, "Documents"},
        {"desktop only", false, true, "Desktop"},
        {"neither", false, false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir caseHome("tovra-wizard-home");
        ScopedSetenv homeVar("HOME", caseHome.path().string());
        ScopedSetenv config("XDG_CONFIG_HOME", caseHome.File(".config"));
        if (c.documents) fs::create_directories(caseHome.path() / "Documents");
        if (c.desktop) fs::create_directories(caseHome.path() / "Desktop");
        presenter.boxes.clear();
        presenter.proposed.clear();
        Make({});
        Control<QRadioButton>(CSetupTypeSelectPage::IDC_AWAY)->click();
        Click(ID_WIZNEXT);
        QTest::mouseClick(Control<QLabel>(CEnvkeyFileExportPage::IDC_EXPORT_LINK), Qt::LeftButton);
        if (c.folder) {
            ASSERT_EQ(presenter.proposed.size(), 1u);
            EXPECT_EQ(presenter.proposed[0].toStdString(), (caseHome.path() / c.folder / name.toStdString()).string());
            EXPECT_TRUE(presenter.boxes.empty());
        } else {
            EXPECT_TRUE(presenter.proposed.empty());
            EXPECT_EQ(Shown(), std::vector<QString>{LoadString(2017)});
        }
        EXPECT_EQ(Page(), 149);
        EXPECT_TRUE(wizard->isVisible());
        wizard.reset();
    }
}

TEST_F(Wizard, CancelDuringASearchOrAnOperationStopsTheWorker)
{
    // During the search.
    Make(With([](BoxScript& s) { s.delayMs = 5000; }));
    Click(ID_WIZNEXT);
    ASSERT_EQ(Page(), 162);
    Click(ID_WIZCANCEL);
    EXPECT_FALSE(wizard->isVisible());
    ProcessEvents();
    EXPECT_EQ(Page(), 162);  // the late result moves nothing
    wizard.reset();

    // During the login: the wait ends, the wizard closes without a message.
    Make(With([](BoxScript& s) { s.delayMs = 30; }));
    ToLogin();
    box->script.delayMs = 5000;
    QTimer::singleShot(100, [&] { wizard->Button(ID_WIZCANCEL)->click(); });
    Login();
    EXPECT_FALSE(wizard->isVisible());
    EXPECT_TRUE(presenter.boxes.empty());
    EXPECT_EQ(box->publishes, 0);
    wizard.reset();

    // Destroyed while searching: the late result reaches no wizard.
    Make(With([](BoxScript& s) { s.delayMs = 200; }));
    Click(ID_WIZNEXT);
    wizard.reset();
    ProcessEvents();
}

TEST_F(Wizard, FindPageCountsDots)
{
    Make(With([](BoxScript& s) { s.delayMs = 5000; }));
    Click(ID_WIZNEXT);
    auto* page = static_cast<CTovraboxFindPage*>(wizard->ActivePage());
    auto* text = Control<QLabel>(CTovraboxFindPage::IDC_TEXT);
    const QString base = LoadString(IDS_WIZ162_TEXT);
    for (int i = 0; i < 99; ++i) page->OnTimer();
    EXPECT_EQ(text->text(), base + QString(99, QLatin1Char('.')));
    page->OnTimer();
    EXPECT_EQ(text->text(), base);
}

// The help link starts the desktop's opener and returns without waiting for it: the opener
// waits for the test's word, so a click that waited for it would only return with it ended.
// An opener that fails is told afterwards, and every opener is reaped.
TEST_F(Wizard, HelpLinkStartsTheOpenerWithoutWaitingForIt)
{
    const std::string log = dir.File("opener.log");
    const std::string release = dir.File("opener.release");
    fs::create_directories(dir.path() / "bin");
    StandIn("bin/xdg-open", "import os, sys, time\n"
                            "open(os.environ['OPENER_LOG'], 'a').write('%d %s\\n' % (os.getpid(), sys.argv[1]))\n"
                            "for _ in range(1200):\n"
                            "    if os.path.exists(os.environ['OPENER_RELEASE']): break\n"
                            "    time.sleep(0.05)\n"
                            "sys.exit(int(os.environ['OPENER_EXIT']))\n");
    ScopedSetenv path("PATH", dir.File("bin") + ":" + std::getenv("PATH"));
    ScopedSetenv logVar("OPENER_LOG", log);
    ScopedSetenv releaseVar("OPENER_RELEASE", release);
    presenter.realOpener = true;
    const struct {
        const char* name;
        const char* exit;
        bool told;
    } cases[] = {{"opener succeeds", "0", false}, {"opener fails", "4", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(log.c_str());
        std::remove(release.c_str());
        presenter.boxes.clear();
        ScopedSetenv exitVar("OPENER_EXIT", c.exit);
        Make({});
        QTest::mouseClick(Control<QLabel>(CSetupTypeSelectPage::IDC_HELP_LINK), Qt::LeftButton);
        EXPECT_TRUE(presenter.boxes.empty());
        ASSERT_TRUE(WaitFor([&] { return !ReadBytes(log).empty(); }));
        const std::string line = ReadBytes(log);
        EXPECT_EQ(line.substr(line.find(' ') + 1), LoadString(IDS_WIZ_HELP_URL).toStdString() + "\n");
        const pid_t pid = static_cast<pid_t>(std::stol(line));
        // The click has returned while the opener still waits.
        EXPECT_EQ(kill(pid, 0), 0);
        WriteBytes(release, "");
        // Reaped once it has ended: no zombie stays behind.
        EXPECT_TRUE(WaitFor([&] { return kill(pid, 0) == -1 && errno == ESRCH; }));
        ProcessEvents();
        if (c.told) {
            EXPECT_TRUE(WaitFor([&] { return !presenter.boxes.empty(); }));
            EXPECT_EQ(Shown(), std::vector<QString>{LoadString(2007)});
        } else {
            EXPECT_TRUE(presenter.boxes.empty());
        }
        EXPECT_TRUE(wizard->isVisible());
        wizard.reset();
    }
}

// The engine's own box client, with a traceroute that stays silent: Cancel on the find page closes
// the wizard at once while the event loop keeps running, and nothing of the search is left behind,
// whether the worker's result comes before or after the wizard is gone.
TEST_F(Wizard, CancelDuringARealSearchClosesAtOnceAndLeavesNothing)
{
    // The default name refuses at once, so the search waits for the traceroute's hops.
    RefusingLoopbackPort refuser;
    ASSERT_NE(refuser.port(), 0);
    _BoxClient_SetPort(refuser.port());
    const std::string pidFile = dir.File("traceroute.pid");
    // It also outlasts SIGTERM, so its end takes the worker a while: nobody may wait for that.
    ScopedSetenv tr("TOVRA_TRACEROUTE", StandIn("traceroute", "import os, signal, sys, time\n"
                                                              "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                                                              "open(sys.argv[0] + '.pid', 'w').write(str(os.getpid()))\n"
                                                              "time.sleep(60)\n"));
    ScopedSetenv host("TOVRA_BOX_HOST", "127.0.0.1");
    const int threadsBefore = ThreadCount();

    const struct {
        const char* name;
        int lingerMs;  // events processed between Cancel and the wizard's end
    } cases[] = {{"wizard gone before the result", 0}, {"result reaches the closed wizard", 500}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(pidFile.c_str());
        Make({}, {}, new CBoxClient);
        Click(ID_WIZNEXT);
        ASSERT_EQ(Page(), 162);
        ASSERT_TRUE(WaitFor([&] { return !ReadBytes(pidFile).empty(); }));
        const pid_t pid = static_cast<pid_t>(std::stol(ReadBytes(pidFile)));
        ProcessEvents();

        int ticks = 0;
        QTimer ticker;
        QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
        ticker.start(20);
        // The worker gives a traceroute that ignores SIGTERM two seconds before it kills it: a
        // Cancel or an end of the wizard that waited for the worker would return with it gone.
        Click(ID_WIZCANCEL);
        EXPECT_EQ(kill(pid, 0), 0) << "Cancel waited for the search to end";
        EXPECT_FALSE(wizard->isVisible());
        const int ticksAtCancel = ticks;
        EXPECT_TRUE(WaitFor([&] { return ticks >= ticksAtCancel + 5; }, 5000));  // the loop runs on
        if (c.lingerMs) WaitFor([] { return false; }, c.lingerMs);
        const bool searching = kill(pid, 0) == 0;
        wizard.reset();
        if (searching) {
            EXPECT_EQ(kill(pid, 0), 0) << "the wizard's end waited for the search to end";
        }
        // The worker ends, the traceroute is ended and reaped, and no thread stays.
        EXPECT_TRUE(WaitFor([&] { return ThreadCount() <= threadsBefore && kill(pid, 0) == -1; }))
            << ThreadCount() << " threads, " << threadsBefore << " before";
        ProcessEvents();
    }
    _BoxClient_SetPort(BOX_CLIENT_PORT);
}

}  // namespace
