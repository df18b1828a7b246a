/*
 * Carries the client's user-facing requests to Qt and the system: message boxes, file choosers and
 * opening a document or address with xdg-open. ThePresenter hands out a process-wide Qt-backed
 * presenter unless SetPresenter has installed another. Programs start through posix_spawnp with an
 * empty signal mask; an opener is reaped by a detached thread that posts failures to the
 * application's event loop until CloseOpenerReports is called.
 */
#include "Presenter.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFileDialog>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTranslator>
#include <QUrl>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "ClientCodes.h"
#include "Logger.h"
#include "ReportError.h"

extern char** environ;

namespace {

QMessageBox::Icon ToQtIcon(BoxIcon icon)
{
    switch (icon) {
    case BoxIcon::Error: return QMessageBox::Critical;
    case BoxIcon::Warning: return QMessageBox::Warning;
    // Exclamation and Warning share Qt's warning icon; None and any other value fall through to
    // NoIcon.
    case BoxIcon::Exclamation: return QMessageBox::Warning;
    case BoxIcon::Information: return QMessageBox::Information;
    case BoxIcon::Question: return QMessageBox::Question;
    case BoxIcon::None: break;
    }
    return QMessageBox::NoIcon;
}

class RealPresenter : public Presenter {
public:
    int ShowMessage(const MessageBoxRequest& request) override
    {
        QMessageBox box(ToQtIcon(request.icon), request.caption, request.text, QMessageBox::NoButton, request.owner);
        box.setTextFormat(Qt::PlainText);
        // With no owner the box is application modal and kept above other windows so it is not
        // hidden behind them.
        if (!request.owner) {
            box.setWindowModality(Qt::ApplicationModal);
            box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
        }
        if (request.buttons == BoxButtons::YesNo) {
            box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
            box.setDefaultButton(QMessageBox::Yes);
        } else {
            // Every button set other than YesNo shows OK alone.
            box.setStandardButtons(QMessageBox::Ok);
        }
        box.exec();
        // A box ended from outside (no button pressed) must not count as the user's OK.
        QAbstractButton* pressed = box.clickedButton();
        if (!pressed) return IDCANCEL;
        switch (box.standardButton(pressed)) {
        case QMessageBox::Yes: return IDYES;
        case QMessageBox::No: return IDNO;
        case QMessageBox::Ok: return IDOK;
        default: return IDCANCEL;
        }
    }

    bool Open(const QString& target) override { return OpenDetached(target); }

    QString ChooseOpenFile(QWidget* owner, const QString& folder, const QString& filter) override
    {
        return QFileDialog::getOpenFileName(owner, QString(), folder, filter);
    }

    QString ChooseSaveFile(QWidget* owner, const QString& path, const QString& filter) override
    {
        return QFileDialog::getSaveFileName(owner, QString(), path, filter);
    }
};

Presenter* g_presenter = nullptr;

}  // namespace

Presenter& ThePresenter()
{
    static RealPresenter real;
    // The replacement, when set, wins; SetPresenter(nullptr) returns to the Qt-backed presenter.
    return g_presenter ? *g_presenter : real;
}

void SetPresenter(Presenter* presenter)
{
    g_presenter = presenter;
}

bool InstallQtTranslation()
{
    // The QPointer empties when the translator is destroyed with its application, so a later
    // application gets a fresh one.
    static QPointer<QTranslator> installed;
    if (installed) return true;
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return false;
    // The client speaks Japanese whatever the session's locale, and so must Qt's dialogs.
    auto* translator = new QTranslator(app);
    // The translator is the application's child; after a failed load or install it is deleted,
    // false is returned and the next call tries again.
    if (!translator->load(QStringLiteral("qtbase_ja"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)) ||
        !QCoreApplication::installTranslator(translator)) {
        delete translator;
        return false;
    }
    installed = translator;
    return true;
}

int SpawnProgram(const std::vector<std::string>& argv, bool newSession, pid_t* pid)
{
    std::vector<char*> args;
    // The pointers refer into argv's strings, which outlive the spawn call.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The client blocks the session's signals in every thread; the program must get them as usual.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    // POSIX_SPAWN_SETSID puts the child in a session of its own when newSession is set.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | (newSession ? POSIX_SPAWN_SETSID : 0));
    // The p variant searches PATH for args[0]; the result is 0 or an error number, not -1 with
    // errno.
    const int rc = posix_spawnp(pid, args[0], nullptr, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    return rc;
}

namespace {

// Openers' waiters report to the application only while it takes reports: the opener may end with
// the session's own signal, after the application has gone. Never destroyed, for the same reason.
struct OpenerReports {
    std::mutex mutex;
    bool closed = false;
};

OpenerReports& Reports()
{
    // Allocated once and never freed, so a waiter still running at exit finds a live mutex.
    static OpenerReports* reports = new OpenerReports;
    return *reports;
}

}  // namespace

void CloseOpenerReports()
{
    OpenerReports& reports = Reports();
    // Taking the mutex waits for a waiter already posting, after which none posts again.
    std::lock_guard<std::mutex> lock(reports.mutex);
    reports.closed = true;
}

bool OpenDetached(const QString& target)
{
    pid_t pid = 0;
    if (const int rc = SpawnProgram({"xdg-open", target.toUtf8().toStdString()}, true, &pid)) {
        // The spawn error is left in errno for the caller, as false carries no detail.
        errno = rc;
        return false;
    }
    // The opener may hand over and end at once, or run as long as the program it started: it is
    // awaited aside, never by the GUI thread.
    std::thread([pid, target] {
        int status = 0;
        pid_t r;
        do {
            // Retried when a signal interrupts the wait.
            r = waitpid(pid, &status, 0);
        } while (r < 0 && errno == EINTR);
        // A failed wait or an exit status of 0 reports nothing.
        if (r != pid || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) return;
        // Shell style: a normal exit gives its status, a death by signal gives 128 plus the
        // signal, e.g. 143 for SIGTERM (15).
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        OpenerReports& reports = Reports();
        std::lock_guard<std::mutex> lock(reports.mutex);
        QCoreApplication* app = QCoreApplication::instance();
        if (reports.closed || !app) return;
        // Logging and the error report run on the application's thread; code and target are
        // captured by value.
        QMetaObject::invokeMethod(
            app,
            [code, target] {
                TheLogger().Write("[error]", "xdg-open failed. code:%d, target:%s", code, target.toUtf8().constData());
                ReportError(nullptr, nullptr, CODE_BROWSER_FAILED);
            },
            Qt::QueuedConnection);
    }).detach();
    return true;
}

bool IsWebAddress(const QString& address)
{
    QUrl url(address, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) return false;
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}
