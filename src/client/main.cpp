// tovra-duvuva: the windowed client.
#include <QApplication>
#include <QSocketNotifier>
#include <csignal>
#include <sys/signalfd.h>
#include <unistd.h>

#include "DialogLayout.h"
#include "MainFrame.h"
#include "TovraDuvuvaApp.h"

namespace {

// SIGTERM (the session ends, the system shuts down): stop a connection first, then quit.
void WatchTermination(CTovraDuvuvaApp* app)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
    int fd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd < 0) return;
    auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, app);
    QObject::connect(notifier, &QSocketNotifier::activated, app, [app, fd] {
        signalfd_siginfo info;
        while (read(fd, &info, sizeof info) == sizeof info) {}
        if (CMainFrame* frame = app->MainFrame()) {
            frame->OnEndSession();
            frame->CloseFrame();
        } else {
            QApplication::quit();
        }
    });
}

}  // namespace

int main(int argc, char** argv)
{
    QApplication qapp(argc, argv);
    QApplication::setApplicationName(QStringLiteral("tovra-duvuva"));
    QApplication::setQuitOnLastWindowClosed(false);
    // The product's face when it is installed; Qt's own fallback otherwise.
    ApplyClientFont();

    CTovraDuvuvaApp app;
    WatchTermination(&app);
    if (!app.InitInstance(QApplication::arguments())) {
        app.ExitInstance();
        return app.ExitCode();
    }
    int rc = qapp.exec();
    app.ExitInstance();
    return rc;
}
