/*
 * Builds the timed continuation prompt on QMessageBox. DoModal records a start tick, fills the
 * text and runs exec while a one-second clock timer calls OnTimer. OnTimer rebuilds the countdown
 * text and ends the box with kTimedOut once no time is left. Escape, Alt+F4, the close button and
 * reject are all swallowed until EndDialog sets m_ending. So only the single button, the countdown
 * or an outside EndDialog can end it.
 */
#include "ConnContinuationConfirmDlg.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>

#include "ClientCodes.h"
#include "Clock.h"
#include "DialogLayout.h"
#include "Logger.h"
#include "ReportError.h"
#include "StringTable.h"

namespace {
constexpr int kButtonId = 1;  // the message box's OK button
constexpr int kTextId = 0xFFFF;  // its static text
}  // namespace

CConnContinuationConfirmDlg::CConnContinuationConfirmDlg(int hours, QWidget* parent)
    : QMessageBox(parent), m_hours(hours)
{
    setObjectName(QStringLiteral("CConnContinuationConfirmDlg"));
    setIcon(QMessageBox::NoIcon);
    setTextFormat(Qt::PlainText);
    setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    // No close button: only the button or the countdown ends it.
    setWindowFlags((windowFlags() | Qt::CustomizeWindowHint | Qt::WindowTitleHint) & ~Qt::WindowCloseButtonHint);
    m_button = addButton(LoadString(IDS_CONTINUE_BUTTON), QMessageBox::AcceptRole);
    SetControlId(m_button, kButtonId);
    setEscapeButton(static_cast<QAbstractButton*>(nullptr));
    if (auto* label = findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))) SetControlId(label, kTextId);
}

CConnContinuationConfirmDlg::~CConnContinuationConfirmDlg()
{
    if (m_timer) TheClock().KillTimer(m_timer);
}

bool CConnContinuationConfirmDlg::UpdateText()
{
    // Elapsed whole seconds on the monotonic counter.
    int64_t elapsed = (TheClock().TickMs() - m_startTick) / 1000;
    // Kept within 0 to 180 seconds: with 185 seconds elapsed 0 remain, and a tick earlier than the
    // start is cut back to 180.
    int64_t remaining = elapsed >= kCountdownSeconds ? 0 : kCountdownSeconds - elapsed;
    if (remaining > kCountdownSeconds) remaining = kCountdownSeconds;
    QString left = LoadString(IDS_FMT_COUNTDOWN);
    // The format's two %d are filled in order with minutes and seconds; 125 seconds left gives 2
    // and 5.
    left.replace(left.indexOf(QLatin1String("%d")), 2, QString::number(remaining / 60));
    left.replace(left.indexOf(QLatin1String("%d")), 2, QString::number(remaining % 60));
    // Once no time is left the text keeps its last value, since the box is about to close.
    if (remaining > 0) m_messageText = FormatMessageText(LoadString(IDS_CONTINUE_TEXT), {m_hours, 3, left});
    return remaining > 0;
}

void CConnContinuationConfirmDlg::OnTimer()
{
    if (m_ending) return;
    if (UpdateText()) {
        setText(m_messageText);
        return;
    }
    m_timedOut = true;
    EndDialog(kTimedOut);
}

int CConnContinuationConfirmDlg::DoModal()
{
    TRACE_SCOPE("CConnContinuationConfirmDlg::DoModal");
    m_startTick = TheClock().TickMs();
    m_timedOut = false;
    setWindowTitle(LoadString(IDS_CONTINUE_CAPTION));
    UpdateText();
    setText(m_messageText);
    if (QWidget* owner = parentWidget()) {
        // A hidden or minimised owner is brought back first, so the prompt is not left behind an
        // invisible window.
        if (!owner->isVisible() || owner->isMinimized()) {
            owner->showNormal();
            owner->raise();
            owner->activateWindow();
        }
    }
    m_timer = TheClock().StartTimer(1000, [this] { OnTimer(); });
    int r = exec();
    // The timer is killed here as well as in the destructor, so no tick reaches a box that is no
    // longer running.
    if (m_timer) TheClock().KillTimer(m_timer);
    m_timer = 0;
    if (m_timedOut) return kTimedOut;
    if (m_ending) return m_result;
    (void)r;
    // exec's own result is not used; which button was clicked decides.
    return clickedButton() == m_button ? IDOK : IDCANCEL;
}

void CConnContinuationConfirmDlg::EndDialog(int result)
{
    // m_ending is set before done, so closeEvent and reject let this close through.
    m_ending = true;
    m_result = result;
    done(result);
}

void CConnContinuationConfirmDlg::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape || (event->key() == Qt::Key_F4 && (event->modifiers() & Qt::AltModifier))) {
        event->accept();
        return;
    }
    QMessageBox::keyPressEvent(event);
}

void CConnContinuationConfirmDlg::closeEvent(QCloseEvent* event)
{
    if (m_ending) {
        QMessageBox::closeEvent(event);
        return;
    }
    event->ignore();
}

void CConnContinuationConfirmDlg::reject()
{
    if (m_ending) QMessageBox::reject();
}
