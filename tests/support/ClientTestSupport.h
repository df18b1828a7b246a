// Helpers of the client's tests: one offscreen QApplication per test program and a presenter that
// records message boxes instead of showing them.
#pragma once

#include <QApplication>
#include <QDialog>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <QString>
#include <cstdlib>
#include <deque>
#include <functional>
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

// Shows the real message boxes (the test answers them through their buttons, see ModalScript) and
// records what they answered; the addresses it would open are only recorded.
class RealBoxPresenter : public RecordingPresenter {
public:
    RealBoxPresenter()
    {
        SetPresenter(nullptr);
        m_real = &ThePresenter();
        SetPresenter(this);
    }
    int ShowMessage(const MessageBoxRequest& request) override
    {
        boxes.push_back(request);
        ownerVisible.push_back(request.owner && request.owner->isVisible());
        const int answer = m_real->ShowMessage(request);
        results.push_back(answer);
        return answer;
    }
    std::vector<int> results;

private:
    Presenter* m_real = nullptr;
};

// Acts on real modal windows the way a user would: whenever a modal window that was not acted on
// comes up, the first unused rule for its caption runs once. The action runs after the poll that
// found the window has returned, so it may open modal windows of its own.
class ModalScript {
public:
    ModalScript()
    {
        QObject::connect(&m_poll, &QTimer::timeout, [this] { Poll(); });
        m_poll.start(20);
    }
    void On(const QString& caption, std::function<void(QWidget*)> action)
    {
        m_rules.push_back({caption, std::move(action), false});
    }
    // Modal windows for which no rule was left, by caption.
    std::vector<QString> unexpected;

private:
    struct Rule {
        QString caption;
        std::function<void(QWidget*)> action;
        bool used;
    };
    void Poll()
    {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible()) return;
        for (const QPointer<QWidget>& done : m_handled)
            if (done == modal) return;
        m_handled.push_back(modal);
        for (Rule& rule : m_rules) {
            if (rule.used || rule.caption != modal->windowTitle()) continue;
            rule.used = true;
            QPointer<QWidget> target = modal;
            auto action = rule.action;
            QTimer::singleShot(0, [target, action] {
                if (target) action(target);
            });
            return;
        }
        // Ended at once, so that a test fails instead of hanging.
        unexpected.push_back(modal->windowTitle());
        QPointer<QWidget> target = modal;
        QTimer::singleShot(0, [target] {
            if (auto* dialog = qobject_cast<QDialog*>(target.data())) dialog->reject();
        });
    }
    QTimer m_poll;
    std::vector<Rule> m_rules;
    std::vector<QPointer<QWidget>> m_handled;
};

}  // namespace clienttest
