/*
 * Connects to logind on the system bus once, at construction. It looks up the login session of
 * this process and subscribes to that session's property changes and to the manager's shutdown and
 * sleep signals. A change of the session's Active property calls the frame's reconnect or
 * disconnect handler. The start of a shutdown calls the frame's end-of-session handler. Sleep and
 * resume only write a log line. Without a system bus nothing is subscribed and Watching stays
 * false.
 */
#include "SessionWatcher.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <unistd.h>

#include "Logger.h"
#include "MainFrame.h"

namespace {
constexpr char kService[] = "org.freedesktop.login1";
constexpr char kManagerPath[] = "/org/freedesktop/login1";
constexpr char kManager[] = "org.freedesktop.login1.Manager";
constexpr char kSession[] = "org.freedesktop.login1.Session";
constexpr char kProperties[] = "org.freedesktop.DBus.Properties";
// The power events' numbers as the log has always shown them.
constexpr unsigned kSuspend = 0x4;
constexpr unsigned kResume = 0x12;
}  // namespace

SessionWatcher::SessionWatcher(CMainFrame* frame) : QObject(frame), m_frame(frame)
{
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        TheLogger().Write("[info]", "%s", "no system bus: session changes are not followed");
        return;
    }
    QDBusInterface manager(QString::fromLatin1(kService), QString::fromLatin1(kManagerPath),
                           QString::fromLatin1(kManager), bus);
    // GetSessionByPID with this process's own pid gives the session's object path; the
    // subscription below is made on that path only.
    QDBusReply<QDBusObjectPath> session = manager.call(QStringLiteral("GetSessionByPID"), static_cast<uint>(getpid()));
    if (session.isValid()) {
        m_sessionPath = session.value().path();
        bus.connect(QString::fromLatin1(kService), m_sessionPath, QString::fromLatin1(kProperties),
                    QStringLiteral("PropertiesChanged"), this,
                    SLOT(OnPropertiesChanged(QString, QVariantMap, QStringList)));
    } else {
        TheLogger().Write("[info]", "no login session: %s", session.error().message().toUtf8().constData());
    }
    bus.connect(QString::fromLatin1(kService), QString::fromLatin1(kManagerPath), QString::fromLatin1(kManager),
                QStringLiteral("PrepareForShutdown"), this, SLOT(OnPrepareForShutdown(bool)));
    bus.connect(QString::fromLatin1(kService), QString::fromLatin1(kManagerPath), QString::fromLatin1(kManager),
                QStringLiteral("PrepareForSleep"), this, SLOT(OnPrepareForSleep(bool)));
    // Set even when no session was found, because the shutdown and sleep subscriptions above still
    // hold.
    m_watching = true;
}

void SessionWatcher::OnPropertiesChanged(const QString& interface, const QVariantMap& changed, const QStringList&)
{
    // PropertiesChanged arrives for every interface on the session object and for any property;
    // only the Session interface's Active counts here.
    if (interface != QLatin1String(kSession) || !changed.contains(QStringLiteral("Active"))) return;
    const bool active = changed.value(QStringLiteral("Active")).toBool();
    // m_active starts true, so a first report of an active session does nothing; only a real
    // change of state reaches the frame.
    if (active == m_active) return;
    m_active = active;
    if (active) {
        m_frame->OnSessionReconnected();
    } else {
        m_frame->OnSessionDisconnected();
    }
}

void SessionWatcher::OnPrepareForShutdown(bool starting)
{
    if (starting) m_frame->OnEndSession();
}

void SessionWatcher::OnPrepareForSleep(bool starting)
{
    // Only logged: starting true logs kSuspend, false logs kResume, with the second field always
    // zero.
    TheLogger().Write("[info]", "OnPowerBroadcast(wParam = %08x, lParam = %08x)", starting ? kSuspend : kResume, 0u);
}
