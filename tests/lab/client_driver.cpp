// Drives the real client (application object, main frame, form, real engine and launcher) the way a
// user would, offscreen: imports a definition, types the login ID and password into the form,
// presses Connect, waits, presses the second button, and prints every status change and message
// box as a line on standard output ("status: OLD->NEW", "box: CAPTION | TEXT", "opened: TARGET").
//
//   tovra-client-driver --rak FILE --login ID [--shots DIR] [--stay SECONDS]      < password
//   tovra-client-driver --wizard ADDRESS --login ID [--shots DIR]                 < password
//   tovra-client-driver --export FILE [--shots DIR]      (the way for a PC away from the office)
//
// The password is the first line of standard input, never an argument (arguments show in ps).
// Without a definition the client opens the setup wizard by itself at start-up. With --wizard the
// driver goes through it as a user: the office network, the box found by the search (or, when none
// answers, by ADDRESS), the login, and the definition the box publishes; it prints "wizard: PAGE"
// for every page reached and "store: N" at the end. Otherwise the wizard is closed at once.
//
// Exit status: 0 connected and disconnected (wizard: finished with a definition), 2 the connection
// failed, 1 anything else.
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <string>

#include "ChildView.h"
#include "ClientCodes.h"
#include "ConnectionSetupWizard.h"
#include "DialogLayout.h"
#include "LabClientSupport.h"
#include "MainFrame.h"
#include "QelProfileList.h"
#include "TovraDuvuvaApp.h"

using lab::WaitFor;

namespace {

void Shot(QWidget* w, const std::string& dir, const char* name)
{
    if (dir.empty()) return;
    QApplication::processEvents();
    w->grab().save(QString::fromStdString(dir + "/" + name + ".png"));
}

// The client whose start-up wizard the driver goes through, or closes.
class DriverApp : public CTovraDuvuvaApp {
public:
    std::string address, login, password, shots, exportPath;
    bool wizardMode = false;
    bool finished = false;
    bool ran = false;

    void RunSetupWizard(QWidget* parent) override
    {
        CConnectionSetupWizard wizard(this, parent);
        int last = -1;
        int step = 0;
        QTimer timer;
        QObject::connect(&timer, &QTimer::timeout, [&] {
            if (!wizard.isVisible() || !wizard.ActivePage()) return;
            const int page = wizard.ActivePage()->TemplateId();
            if (page != last) {
                std::printf("wizard: %d\n", page);
                std::fflush(stdout);
                Shot(&wizard, shots, ("wizard-" + std::to_string(page)).c_str());
                last = page;
                step = 0;
            }
            if (!wizardMode) {
                wizard.Button(ID_WIZCANCEL)->click();
                return;
            }
            ++step;
            // A page that keeps the user (a refused login, say) ends the run: the user gives up.
            if (step == 80 && page != CTovraboxFindPage::IDD) {
                std::printf("wizard: stays\n");
                wizard.Button(ID_WIZCANCEL)->click();
                return;
            }
            if (step != 3) return;  // let the page settle first
            switch (page) {
            case CSetupTypeSelectPage::IDD:
                if (!exportPath.empty())
                    FindControlAs<QRadioButton>(wizard.ActivePage(), CSetupTypeSelectPage::IDC_AWAY)->setChecked(true);
                wizard.OnNext();
                break;
            case CEnvkeyFileExportPage::IDD:
                static_cast<CEnvkeyFileExportPage*>(wizard.ActivePage())->OnExportLink();
                wizard.OnNext();
                break;
            case CSetupProcedureDispPage::IDD:
                finished = true;
                wizard.OnFinish();
                break;
            case CTovraboxIpAddressInputPage::IDD:
                FindControlAs<CIpAddressCtrl>(wizard.ActivePage(), CTovraboxIpAddressInputPage::IDC_ADDRESS)
                    ->SetAddress(QString::fromStdString(address));
                wizard.OnNext();
                break;
            case CTovraboxLoginPage::IDD:
                FindControlAs<QLineEdit>(wizard.ActivePage(), CTovraboxLoginPage::IDC_LOGIN_ID)
                    ->setText(QString::fromStdString(login));
                FindControlAs<QLineEdit>(wizard.ActivePage(), CTovraboxLoginPage::IDC_PASSWORD)
                    ->setText(QString::fromStdString(password));
                wizard.OnNext();
                break;
            case CSetupFinishPage::IDD:
                finished = true;
                wizard.OnFinish();
                break;
            case CTovraboxFindPage::IDD:
                break;
            default:
                wizard.OnNext();
                break;
            }
        });
        timer.start(100);
        wizard.DoModal();
        ran = true;
        std::printf("wizard: closed\n");
        std::fflush(stdout);
    }
};

}  // namespace

int main(int argc, char** argv)
{
    std::string rak, login, password, shots, wizardAddress, exportPath;
    bool wizard = false;
    int stay = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--rak") rak = v;
        else if (k == "--login") login = v;
        else if (k == "--shots") shots = v;
        else if (k == "--stay") stay = std::atoi(v.c_str());
        else if (k == "--wizard") wizardAddress = v, wizard = true;
        else if (k == "--export") exportPath = v, wizard = true;
    }
    char line[256];
    if (std::fgets(line, sizeof line, stdin)) {
        password = line;
        while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
    }
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication qapp(argc, argv);
    ApplyClientFont();
    lab::PrintingPresenter presenter;
    SetPresenter(&presenter);

    DriverApp app;
    app.wizardMode = wizard;
    app.address = wizardAddress;
    app.login = login;
    app.password = password;
    app.shots = shots;
    app.exportPath = exportPath;
    presenter.saveAs = QString::fromStdString(exportPath);
    QObject::connect(&app, &CTovraDuvuvaApp::statusChanged, [](int o, int n) {
        if (o == n) return;
        std::printf("status: %02x->%02x\n", o, n);
        std::fflush(stdout);
    });
    if (!app.InitInstance({QStringLiteral("tovra-duvuva")})) return 1;
    if (!WaitFor([&] { return app.Status() == APP_STATUS_READY; }, 120)) {
        std::printf("not ready: %02x\n", app.Status());
        return 1;
    }
    if (wizard) {
        // The wizard opens by itself on a PC without definitions.
        // The wizard runs modally inside this wait; it is over once the flag is back down.
        const bool ended = WaitFor([&] { return app.ran && !app.WizardOpen(); }, 400);
        std::printf("store: %d\n", app.ProfileMgr().Count());
        std::fflush(stdout);
        if (const QelProfileSummary* entry = app.ProfileMgr().GetSummary(0))
            std::printf("definition: %s %s\n", entry->boxId, entry->companyName);
        app.ExitInstance();
        return ended && app.finished && (app.ProfileMgr().Count() > 0 || !exportPath.empty()) ? 0 : 1;
    }
    // The definition goes into the store as the connection definition manager would put it there.
    if (!rak.empty()) {
        // Through the client's own import, as the connection definition manager runs it.
        int index = -1;
        const uint32_t code = app.ProfileMgr().ImportProfile(QString::fromStdString(rak), &index, true);
        std::printf("import: %s %s\n", code == 0 ? "ok" : "failed", code == 0 ? "" : QelGetLastError()->message);
        app.MainFrame()->ReloadProfiles();
    }
    CMainFrame* frame = app.MainFrame();
    frame->show();
    auto* loginEdit = FindControlAs<QLineEdit>(frame, IDC_LOGIN_ID);
    auto* passwordEdit = FindControlAs<QLineEdit>(frame, IDC_PASSWORD);
    auto* connect = FindControlAs<QPushButton>(frame, IDC_CONNECT);
    auto* second = FindControlAs<QPushButton>(frame, IDC_SECOND);
    frame->activateWindow();
    std::printf("form login: %s\n", loginEdit->text().toUtf8().constData());
    std::fflush(stdout);
    // Typed as keys into the focused field, as a user does; over what the form put there (the
    // previous user of a stored definition), which the user selects first.
    for (auto [edit, text] : {std::pair{loginEdit, login}, std::pair{passwordEdit, password}}) {
        edit->setFocus();
        QApplication::processEvents();
        QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(edit, QString::fromStdString(text));
    }
    Shot(frame, shots, "client-ready");
    if (!connect->isEnabled()) {
        std::printf("connect is disabled (login %s %d, password %d %d)\n", loginEdit->text().toUtf8().constData(),
                    loginEdit->isEnabled(), int(passwordEdit->text().size()), passwordEdit->isEnabled());
        return 1;
    }
    QTest::mouseClick(connect, Qt::LeftButton);
    WaitFor([&] { return app.Status() != APP_STATUS_CONNECTING; }, 180);
    if (app.Status() != APP_STATUS_CONNECTED) {
        std::printf("result: failed %02x\n", app.Status());
        std::printf("password field empty: %d\n", passwordEdit->text().isEmpty() ? 1 : 0);
        app.ExitInstance();
        return 2;
    }
    std::printf("result: connected\n");
    std::fflush(stdout);
    frame->showNormal();
    WaitFor([] { return false; }, stay);
    Shot(frame, shots, "client-connected");
    QTest::mouseClick(second, Qt::LeftButton);
    bool stopped = WaitFor([&] { return !IsBusyStatus(app.Status()) && app.Status() != APP_STATUS_CONNECTED; }, 120);
    std::printf("result: %s %02x\n", stopped ? "disconnected" : "stop timed out", app.Status());
    app.ExitInstance();
    return stopped && app.Status() == APP_STATUS_READY ? 0 : 1;
}
