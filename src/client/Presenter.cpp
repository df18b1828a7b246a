#include "Presenter.h"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>
#include <cerrno>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "ClientCodes.h"
#include "TvLinkCtrl.h"

extern char** environ;

namespace {

QMessageBox::Icon ToQtIcon(BoxIcon icon)
{
    switch (icon) {
    case BoxIcon::Error: return QMessageBox::Critical;
    case BoxIcon::Warning: return QMessageBox::Warning;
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
        if (!request.owner) {
            box.setWindowModality(Qt::ApplicationModal);
            box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
        }
        if (request.buttons == BoxButtons::YesNo) {
            box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
            box.setDefaultButton(QMessageBox::Yes);
        } else {
            box.setStandardButtons(QMessageBox::Ok);
        }
        int r = box.exec();
        if (r == QMessageBox::Yes) return IDYES;
        if (r == QMessageBox::No) return IDNO;
        return IDOK;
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
    return g_presenter ? *g_presenter : real;
}

void SetPresenter(Presenter* presenter)
{
    g_presenter = presenter;
}

bool IsWebAddress(const QString& address)
{
    QUrl url(address, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) return false;
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}
