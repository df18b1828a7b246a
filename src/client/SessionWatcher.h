// Follows the login session through logind on the system bus: the session leaving the console
// (inactive), coming back, the system shutting down or going to sleep. Without a system bus or
// logind it watches nothing and says so in the log.
#pragma once

#include <QObject>
#include <QString>

class CMainFrame;

class SessionWatcher : public QObject {
    Q_OBJECT
public:
    explicit SessionWatcher(CMainFrame* frame);
    bool Watching() const { return m_watching; }

private slots:
    void OnPropertiesChanged(const QString& interface, const QVariantMap& changed, const QStringList& invalidated);
    void OnPrepareForShutdown(bool starting);
    void OnPrepareForSleep(bool starting);

private:
    CMainFrame* m_frame;
    QString m_sessionPath;
    bool m_watching = false;
    bool m_active = true;
};
