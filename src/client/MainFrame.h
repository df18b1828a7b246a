// The client's only top-level window: the connection form, a one-pane status bar, the tray icon.
// It hides to the tray instead of closing and makes the start-up decision.
#pragma once

#include <QMainWindow>
#include <QPointer>

class CChildView;
class CTovraDuvuvaApp;
class QLabel;
class QSystemTrayIcon;
class QTimer;

class CMainFrame : public QMainWindow {
    Q_OBJECT
public:
    explicit CMainFrame(CTovraDuvuvaApp* app);
    ~CMainFrame() override;

    void OnAppStatusChanged(int oldStatus, int newStatus);
    void ReloadProfiles();
    void RestoreAndDismissPopups();
    void HideToTray();
    void BringToFront();
    int FrameStatus() const { return m_status; }
    QString StatusText() const;
    CChildView* Form() const { return m_form; }
    bool HasTray() const { return m_tray != nullptr; }

    // Busy dots: one more every second while the status is busy.
    void OnBusyTimer();
    // The console session went away or came back; the system is shutting down.
    void OnSessionDisconnected();
    void OnSessionReconnected();
    void OnEndSession();

public slots:
    void CloseFrame();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void CreateMenus();
    void CreateStatusBar();
    void CreateTrayIcon();
    void StartupDecision();

    CTovraDuvuvaApp* m_app;
    CChildView* m_form = nullptr;
    QLabel* m_statusPane = nullptr;
    QSystemTrayIcon* m_tray = nullptr;
    QTimer* m_busyTimer = nullptr;
    int m_status = 0;
    int m_dots = 0;
    QString m_statusText;
    bool m_closing = false;
};

// Ends the modal windows that owner owns (every one when owner is null), innermost first;
// a dialog answers Rejected.
void DismissModalWindows(const QWidget* owner);
