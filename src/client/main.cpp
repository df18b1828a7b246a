// tovra-duvuva: the windowed client.
#include <QApplication>
#include <QSocketNotifier>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <sys/signalfd.h>
#include <unistd.h>

#include "DialogLayout.h"
#include "EngineWrappers.h"
#include "Logger.h"
#include "Presenter.h"
#include "TovraDuvuvaApp.h"

namespace {

// SIGTERM, SIGHUP and SIGINT (log-off, shutdown, kill, Ctrl+C in the terminal that started it) end
// the session. A thread that does not block them would take them with their default action and end
// the client at once, leaving its connection up; Qt starts threads of its own (the X connection's
// reader) as soon as QApplication exists, so they are blocked before it and every thread inherits
// that. Returns the descriptor that reports them, or -1.
int BlockSessionSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGINT);
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return -1;
    return signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

// Any event loop (the main one or a box's during the start) handles them as the session's end.
void WatchSessionSignals(CTovraDuvuvaApp* app, int fd)
{
    if (fd < 0) return;
    auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, app);
    QObject::connect(notifier, &QSocketNotifier::activated, app, [app, fd] {
        signalfd_siginfo info;
        int signo = 0;
        while (read(fd, &info, sizeof info) == sizeof info) signo = static_cast<int>(info.ssi_signo);
        if (signo != 0) app->OnEndOfSession(signo);
    });
}

// The program's end: no worker may still run while the exit handlers destroy what it uses. One
// that does not end in time (a box client stuck in a peer's wait, a watch) is left to the kernel.
int Finish(int rc)
{
    CloseOpenerReports();
    if (!WaitForEngineWorkers(std::chrono::seconds(10))) {
        TheLogger().Write("[error]", "%s", "a worker still runs at the end: ending without cleanup");
        std::fflush(nullptr);
        _exit(rc);
    }
    return rc;
}

}  // namespace

int main(int argc, char** argv)
{
    const int sessionSignals = BlockSessionSignals();
    QApplication qapp(argc, argv);
    QApplication::setApplicationName(QStringLiteral("tovra-duvuva"));
    QApplication::setQuitOnLastWindowClosed(false);
    // The product's face when it is installed; Qt's own fallback otherwise.
    ApplyClientFont();

    CTovraDuvuvaApp app;
    WatchSessionSignals(&app, sessionSignals);
    if (!app.InitInstance(QApplication::arguments()) || app.SessionEnded()) {
        app.ExitInstance();
        return Finish(app.ExitCode());
    }
    int rc = qapp.exec();
    app.ExitInstance();
    return Finish(rc);
}
