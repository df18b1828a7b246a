#include "TvLinkCtrl.h"

#include <QCoreApplication>
#include <QEvent>
#include <QMouseEvent>
#include <cerrno>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

#include "ClientCodes.h"
#include "DialogLayout.h"
#include "Logger.h"
#include "ReportError.h"

extern char** environ;

CTvLinkCtrl::CTvLinkCtrl(QWidget* parent) : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
    setCursor(Qt::PointingHandCursor);
    QPalette p = palette();
    p.setColor(QPalette::WindowText, QColor(0, 0, 255));
    setPalette(p);
    ApplyLinkFont();
}

CTvLinkCtrl* CTvLinkCtrl::Attach(QLabel* label)
{
    if (!label) return nullptr;
    auto* link = new CTvLinkCtrl(label->parentWidget());
    link->setText(label->text());
    link->setAlignment(label->alignment());
    link->setGeometry(label->geometry());
    link->setFont(label->font());
    link->ApplyLinkFont();
    SetControlId(link, ControlIdOf(label));
    label->setProperty(kControlIdProperty, QVariant());
    label->setObjectName(QString());
    label->hide();
    label->deleteLater();
    link->show();
    return link;
}

void CTvLinkCtrl::ApplyLinkFont()
{
    // The control's own face and size, underlined.
    QFont f = font();
    if (!f.underline()) {
        f.setUnderline(true);
        setFont(f);
    }
}

void CTvLinkCtrl::changeEvent(QEvent* event)
{
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange) ApplyLinkFont();
}

void CTvLinkCtrl::mouseReleaseEvent(QMouseEvent* event)
{
    QLabel::mouseReleaseEvent(event);
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) emit clicked(ControlIdOf(this));
}

bool OpenDetached(const QString& target)
{
    const QByteArray arg = target.toUtf8();
    const char* argv[] = {"xdg-open", arg.constData(), nullptr};
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "xdg-open", nullptr, &attr, const_cast<char* const*>(argv), environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        errno = rc;
        return false;
    }
    // The opener may hand over and end at once, or run as long as the program it started: it is
    // awaited aside, never by the GUI thread.
    std::thread([pid, target] {
        int status = 0;
        pid_t r;
        do {
            r = waitpid(pid, &status, 0);
        } while (r < 0 && errno == EINTR);
        if (r != pid || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) return;
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        QCoreApplication* app = QCoreApplication::instance();
        if (!app) return;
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
