// What the lab programs that run the real client share: a presenter that prints message boxes,
// opened addresses and save requests as lines instead of showing them, and a wait that keeps the
// client's events going.
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QString>
#include <QThread>
#include <cstdio>

#include "ClientCodes.h"
#include "Presenter.h"

namespace lab {

// Prints "box: CAPTION | TEXT" (line feeds as \n), "opened: TARGET" and "save: PATH" to out; a
// Yes/No box is answered Yes, any other OK; the open chooser is canceled, the save chooser answers
// saveAs.
class PrintingPresenter : public Presenter {
public:
    explicit PrintingPresenter(FILE* out = stdout) : m_out(out) {}

    int ShowMessage(const MessageBoxRequest& r) override
    {
        QString text = r.text;
        text.replace(QLatin1Char('\n'), QLatin1String("\\n"));
        Print("box: %s | %s\n", r.caption, text);
        return r.buttons == BoxButtons::YesNo ? IDYES : IDOK;
    }
    bool Open(const QString& target) override
    {
        Print("opened: %s\n", target);
        return true;
    }
    QString ChooseOpenFile(QWidget*, const QString&, const QString&) override { return QString(); }
    QString ChooseSaveFile(QWidget*, const QString& path, const QString&) override
    {
        Print("save: %s\n", path);
        return saveAs;
    }

    QString saveAs;

private:
    template <typename... Texts>
    void Print(const char* format, const Texts&... texts)
    {
        std::fprintf(m_out, format, texts.toUtf8().constData()...);
        std::fflush(m_out);
    }
    FILE* m_out;
};

// Runs the events until cond holds; false when it still does not after the given seconds.
template <typename Cond>
bool WaitFor(Cond cond, int seconds)
{
    QElapsedTimer t;
    t.start();
    while (!cond()) {
        if (t.elapsed() > seconds * 1000LL) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    return true;
}

}  // namespace lab
