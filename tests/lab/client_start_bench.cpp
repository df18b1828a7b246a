// Times the client's start until its form lists the stored definitions, and a bare Qt window with a
// list of the same length as the reference (client_start_benchmark.py runs both and compares).
//
//   tovra-client-start-bench --import RAKDIR   fills the store (not timed)
//   tovra-client-start-bench --measure N       one start; prints "ms: X" once the list holds N
//   tovra-client-start-bench --reference N     the reference; prints "ms: X"
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMainWindow>
#include <QThread>
#include <chrono>
#include <cstdio>
#include <string>

#include "ChildView.h"
#include "ClientCodes.h"
#include "DialogLayout.h"
#include "LabClientSupport.h"
#include "MainFrame.h"
#include "QelProfileList.h"
#include "TovraDuvuvaApp.h"

namespace {

const auto g_start = std::chrono::steady_clock::now();

double SinceStart()
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - g_start).count();
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) return 1;
    const std::string mode = argv[1];
    const QString arg = QString::fromLocal8Bit(argv[2]);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication qapp(argc, argv);
    ApplyClientFont();
    if (mode == "--reference") {
        QMainWindow window;
        auto* list = new QComboBox(&window);
        for (int i = 0; i < arg.toInt(); ++i) list->addItem(QStringLiteral("Company %1(Site)").arg(i));
        window.setCentralWidget(list);
        window.show();
        QApplication::processEvents();
        std::printf("ms: %.1f\n", SinceStart());
        return 0;
    }
    lab::PrintingPresenter presenter(stderr);
    SetPresenter(&presenter);
    CTovraDuvuvaApp app;
    if (!app.InitInstance({QStringLiteral("tovra-duvuva")})) return 1;
    if (mode == "--import") {
        if (!lab::WaitFor([&] { return app.Status() == APP_STATUS_READY; }, 600)) return 1;
        int done = 0;
        for (const QString& name : QDir(arg).entryList({QStringLiteral("*.rak")}, QDir::Files, QDir::Name)) {
            const QString copy = app.DataDir() + QStringLiteral("/tmp.rak");
            QFile::remove(copy);
            QFile::copy(arg + QLatin1Char('/') + name, copy);
            int rc = _QelProfileList_ImportWithTempFile(&app.ProfileMgr().Engine()->list, copy.toUtf8().constData(), true);
            if (rc >= 0) {  // the index of the new entry
                ++done;
            } else {
                std::fprintf(stderr, "%s: %d %s\n", name.toUtf8().constData(), rc, QelGetLastError()->message);
            }
        }
        std::printf("imported: %d\n", done);
        app.ExitInstance();
        return 0;
    }
    const int expected = arg.toInt();
    auto* list = FindControlAs<QComboBox>(app.MainFrame(), IDC_DESTINATIONS);
    if (!lab::WaitFor([&] { return list->count() >= expected && app.MainFrame()->isVisible(); }, 60)) return 1;
    QApplication::processEvents();
    std::printf("ms: %.1f\n", SinceStart());
    app.ExitInstance();
    return 0;
}
