// The connection form: destination, login ID and password, Connect, the status icon, the elapsed
// connection time and the expiry date; its second button disconnects or ends the program.
#pragma once

#include <QStringList>
#include <QWidget>

class CTovraDuvuvaApp;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;

enum : int {
    IDC_DESTINATIONS = 1000,
    IDC_LOGIN_ID = 1001,
    IDC_PASSWORD = 1002,
    IDC_ELAPSED = 1003,
    IDC_EXPIRY = 1004,
    IDC_CONNECT = 1005,
    IDC_SECOND = 1006,
    IDC_STATUS_ICON = 1007,
};

class CChildView : public QWidget {
    Q_OBJECT
public:
    CChildView(CTovraDuvuvaApp* app, QWidget* parent);
    ~CChildView() override;

    void FillDestinations(const QString& boxIdToSelect);
    void EnableControls(bool enable);
    void UpdateConnectButton();
    void OnAppStatusChanged(int oldStatus, int newStatus);
    // The start's result has come while the status still says connecting (its box is up first):
    // the second button no longer disconnects, and waits for the status change.
    void OnStartEnded();
    void ReloadProfiles();
    void OnSelectionChanged();
    QString SelectedBoxId() const { return m_selectedBoxId; }
    int ShownIcon() const { return m_shownIcon; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void OnConnect();
    void OnSecondButton();
    void OnAnimationTimer();
    void OnElapsedTimer();
    void ShowIcon(int id);

    CTovraDuvuvaApp* m_app;
    QComboBox* m_destinations = nullptr;
    QLineEdit* m_loginId = nullptr;
    QLineEdit* m_password = nullptr;
    QLabel* m_elapsed = nullptr;
    QLabel* m_expiry = nullptr;
    QPushButton* m_connect = nullptr;
    QPushButton* m_second = nullptr;
    QLabel* m_icon = nullptr;
    QTimer* m_animation = nullptr;
    QTimer* m_elapsedTimer = nullptr;
    int m_step = 0;
    int m_shownIcon = 0;
    QString m_selectedBoxId;
    QStringList m_boxIds;
    int m_status = 0;
    bool m_waitCursor = false;
};
