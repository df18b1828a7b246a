// Times a paste (Ctrl+V, a real key event) into the wizard's address field: a 16 MiB clipboard
// text, which the field must refuse by its length, against an ordinary address as the reference.
// Prints the median of each and their ratio; offscreen.
//
//   tovra-paste-bench [RUNS]
#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTest>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "ConnectionSetupWizard.h"

namespace {

double MedianPasteMs(CIpAddressCtrl& address, const QString& text, int runs)
{
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        address.Clear();
        address.FocusField(0);
        QGuiApplication::clipboard()->setText(text);
        QElapsedTimer timer;
        timer.start();
        QTest::keyClick(address.Field(0), Qt::Key_V, Qt::ControlModifier);
        ms.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication qapp(argc, argv);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    QWidget window;
    CIpAddressCtrl address(&window);
    window.show();
    const double reference = MedianPasteMs(address, QStringLiteral("198.18.1.10"), runs);
    if (address.Address() != QStringLiteral("198.18.1.10")) return 1;
    const double huge = MedianPasteMs(address, QStringLiteral("1.").repeated(8 << 20), runs);
    if (!address.Address().isEmpty()) return 1;
    std::printf("address: %.3f ms\n16 MiB text: %.3f ms\nratio: %.1f\n", reference, huge, huge / reference);
    return 0;
}
