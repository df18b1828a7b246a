// Helpers of the client's tests: one offscreen QApplication per test program and a presenter that
// records message boxes instead of showing them.
#pragma once

#include <QApplication>
#include <QWidget>
#include <QString>
#include <cstdlib>
#include <deque>
#include <vector>

#include "ClientCodes.h"
#include "DialogLayout.h"
#include "Presenter.h"

namespace clienttest {

// The test program's application object, offscreen, created on first use.
inline QApplication* App()
{
    static int argc = 1;
    static char name[] = "tovra-client-test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        auto* a = new QApplication(argc, argv);
        ApplyClientFont();
        return a;
    }();
    return app;
}

// Records every request and answers with the queued buttons (IDOK when none is queued).
class RecordingPresenter : public Presenter {
public:
    RecordingPresenter() { SetPresenter(this); }
    ~RecordingPresenter() override { SetPresenter(nullptr); }

    int ShowMessage(const MessageBoxRequest& request) override
    {
        boxes.push_back(request);
        ownerVisible.push_back(request.owner && request.owner->isVisible());
        if (answers.empty()) return IDOK;
        int a = answers.front();
        answers.pop_front();
        return a;
    }
    bool Open(const QString& target) override
    {
        opened.push_back(target);
        return openResult;
    }
    QString ChooseOpenFile(QWidget*, const QString&, const QString&) override { return chosenFile; }
    QString ChooseSaveFile(QWidget*, const QString&, const QString&) override { return chosenFile; }

    std::vector<MessageBoxRequest> boxes;
    std::vector<bool> ownerVisible;
    std::deque<int> answers;
    std::vector<QString> opened;
    bool openResult = true;
    QString chosenFile;
};

}  // namespace clienttest
