// Asks the user to confirm a running connection within 180 seconds; the text counts down and the
// dialog ends by itself with 32000 when time runs out. Neither Esc nor the window manager closes it.
#pragma once

#include <QMessageBox>
#include <cstdint>

class CConnContinuationConfirmDlg : public QMessageBox {
    Q_OBJECT
public:
    static constexpr int kCountdownSeconds = 180;
    static constexpr int kTimedOut = 32000;

    CConnContinuationConfirmDlg(int hours, QWidget* parent);
    ~CConnContinuationConfirmDlg() override;

    // 32000 when the countdown ran out, IDOK for the button, or what EndDialog was given.
    int DoModal();
    // Ends the dialog from outside (the connection ended meanwhile).
    void EndDialog(int result);
    // Recomputes the text; true while time is left.
    bool UpdateText();
    QString MessageText() const { return m_messageText; }
    // One tick of the countdown (the timer's, or a test's).
    void OnTimer();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void reject() override;

private:
    int m_hours;
    int64_t m_startTick = 0;
    bool m_timedOut = false;
    bool m_ending = false;
    int m_result = 0;
    int m_timer = 0;
    QString m_messageText;
    QAbstractButton* m_button = nullptr;
};
