/*
 * Builds the connection form from a table of control specs and keeps it in step with the
 * application's status. The constructor fills the destination list from the profile manager,
 * restores the stored selection and wires the buttons, the edits and two one-second timers.
 * OnAppStatusChanged is the hub: for each status it sets the cursor, applies FormEnableRules,
 * changes the second button's text, picks the icon and starts or stops the timers. Connect and the
 * second button only hand commands to the application. The selected box id goes back to the
 * application's profile store when the view is destroyed.
 */
#include "ChildView.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QToolTip>
#include <vector>

#include "AppStatus.h"
#include "Clock.h"
#include "DialogLayout.h"
#include "Icons.h"
#include "Logger.h"
#include "StringTable.h"
#include "TovraDuvuvaApp.h"

namespace {

// The form: 287 x 147 dialog units in a 10-point font.
constexpr int kFormWidth = 287;
constexpr int kFormHeight = 147;
constexpr int kFontPoints = 10;
// Both credential edits are capped at this many characters.
constexpr int kMaxCredential = 32;

// Each row gives the control id (-1 for labels nothing looks up), its kind, x, y, width and height
// in dialog units, and fixed text; the constructor finds controls again by these ids.
const std::vector<ControlSpec> kControls = {
    {-1, ControlKind::Label, 17, 12, 39, 8, "接続先："},
    {-1, ControlKind::Label, 17, 32, 39, 8, "ログインＩＤ："},
    {-1, ControlKind::Label, 17, 53, 39, 8, "パスワード："},
    {-1, ControlKind::Label, 17, 72, 39, 8, "接続時間："},
    {-1, ControlKind::Label, 17, 91, 39, 8, "有効期限："},
    {IDC_DESTINATIONS, ControlKind::DropDownList, 67, 11, 196, 30, ""},
    {IDC_LOGIN_ID, ControlKind::Edit, 67, 31, 108, 12, ""},
    {IDC_PASSWORD, ControlKind::PasswordEdit, 67, 51, 108, 13, ""},
    {IDC_ELAPSED, ControlKind::Label, 67, 72, 108, 11, ""},
    {IDC_EXPIRY, ControlKind::Label, 67, 91, 108, 11, ""},
    {IDC_CONNECT, ControlKind::DefaultPushButton, 73, 114, 53, 19, "接続"},
    {IDC_SECOND, ControlKind::PushButton, 156, 114, 53, 19, "終了"},
    {IDC_STATUS_ICON, ControlKind::IconLabel, 199, 43, 20, 20, ""},
};

// The connecting animation's frames, by step modulo 8.
const int kAnimation[8] = {132, 136, 137, 138, 139, 138, 137, 136};

}  // namespace

CChildView::CChildView(CTovraDuvuvaApp* app, QWidget* parent) : QWidget(parent), m_app(app)
{
    setObjectName(QStringLiteral("CChildView"));
    const QFont font = DialogFont(kFontPoints);
    setFont(font);
    // Dialog units scale with the font, so the pixel size follows kFontPoints: the height is
    // fixed, while the width may grow, and resizeEvent stretches the destination list to match.
    const DialogUnits units = UnitsOf(font);
    setFixedHeight(units.py(kFormHeight));
    setMinimumWidth(units.px(kFormWidth));
    resize(units.px(kFormWidth), units.py(kFormHeight));
    BuildControls(this, kControls, units);

    m_destinations = FindControlAs<QComboBox>(this, IDC_DESTINATIONS);
    m_loginId = FindControlAs<QLineEdit>(this, IDC_LOGIN_ID);
    m_password = FindControlAs<QLineEdit>(this, IDC_PASSWORD);
    m_elapsed = FindControlAs<QLabel>(this, IDC_ELAPSED);
    m_expiry = FindControlAs<QLabel>(this, IDC_EXPIRY);
    m_connect = FindControlAs<QPushButton>(this, IDC_CONNECT);
    m_second = FindControlAs<QPushButton>(this, IDC_SECOND);
    m_icon = FindControlAs<QLabel>(this, IDC_STATUS_ICON);
    // Connect starts disabled; UpdateConnectButton enables it only once both edits hold text.
    m_connect->setEnabled(false);
    m_loginId->setMaxLength(kMaxCredential);
    m_password->setMaxLength(kMaxCredential);
    m_password->setToolTip(LoadString(IDS_PASSWORD_TIP));
    // The tooltip duration is in milliseconds, so the password hint stays up for about 32.7
    // seconds.
    m_password->setToolTipDuration(32767);
    ShowIcon(131);

    // Steps the connecting icon once a second; it runs only while the status is connecting.
    m_animation = new QTimer(this);
    m_animation->setInterval(1000);
    connect(m_animation, &QTimer::timeout, this, &CChildView::OnAnimationTimer);
    // Refreshes the elapsed-time label once a second; OnElapsedTimer does nothing outside the
    // connected status.
    m_elapsedTimer = new QTimer(this);
    m_elapsedTimer->setInterval(1000);
    connect(m_elapsedTimer, &QTimer::timeout, this, &CChildView::OnElapsedTimer);

    connect(m_connect, &QPushButton::clicked, this, &CChildView::OnConnect);
    connect(m_second, &QPushButton::clicked, this, &CChildView::OnSecondButton);
    // activated is emitted only for a user's choice, not for setCurrentIndex, so code that changes
    // the selection must call OnSelectionChanged itself.
    connect(m_destinations, qOverload<int>(&QComboBox::activated), this, [this] { OnSelectionChanged(); });
    connect(m_loginId, &QLineEdit::textChanged, this, &CChildView::UpdateConnectButton);
    connect(m_password, &QLineEdit::textChanged, this, &CChildView::UpdateConnectButton);
    // Enter connects only when the button itself would, so an empty login ID or password never
    // starts a connection.
    connect(m_loginId, &QLineEdit::returnPressed, this, [this] { if (m_connect->isEnabled()) OnConnect(); });
    connect(m_password, &QLineEdit::returnPressed, this, [this] { if (m_connect->isEnabled()) OnConnect(); });

    // The first update: the stored selection, the list, the labels.
    FillDestinations(m_app->GetProfileString(QStringLiteral("SelectedBoxID")));
    // Needed because filling the list emits no activated signal.
    OnSelectionChanged();
    m_elapsed->clear();
    m_expiry->clear();
}

CChildView::~CChildView()
{
    // Saved on destruction, so the next start preselects the same destination.
    m_app->WriteProfileString(QStringLiteral("SelectedBoxID"), m_selectedBoxId);
}

void CChildView::ShowIcon(int id)
{
    m_shownIcon = id;
    // The pixmap is sized to the label's smaller side, or 32 pixels while the label has no height
    // yet.
    m_icon->setPixmap(ClientIconPixmap(id, m_icon->height() > 0 ? std::min(m_icon->width(), m_icon->height()) : 32));
}

// Rebuilds the combo box and m_boxIds together, so combo index i always names m_boxIds[i]; a null
// summary is skipped in both.
void CChildView::FillDestinations(const QString& boxIdToSelect)
{
    m_destinations->clear();
    m_boxIds.clear();
    CQelProfileMgr& profiles = m_app->ProfileMgr();
    const int count = profiles.Count();
    // With no profiles the selection is forgotten and both edits stay disabled until a later fill
    // finds entries.
    if (count == 0) {
        m_selectedBoxId.clear();
        m_loginId->setEnabled(false);
        m_password->setEnabled(false);
        return;
    }
    int selected = -1;
    for (int i = 0; i < count; ++i) {
        const QelProfileSummary* entry = profiles.GetSummary(i);
        if (!entry) continue;
        const QString boxId = FromAnsi(entry->boxId);
        m_destinations->addItem(DestinationName(*entry));
        m_boxIds << boxId;
        // Only the first case-insensitive match counts; for example a stored "abc" selects the
        // first entry whose box id is "ABC".
        if (selected < 0 && boxId.compare(boxIdToSelect, Qt::CaseInsensitive) == 0) selected = m_boxIds.size() - 1;
    }
    // Without a match the first entry is chosen; an empty list leaves no selection at all.
    m_destinations->setCurrentIndex(selected >= 0 ? selected : (m_boxIds.isEmpty() ? -1 : 0));
    // The edits open only in the two ready statuses, so a refill while connecting or connected
    // keeps them locked.
    const bool editable = m_status == APP_STATUS_READY || m_status == APP_STATUS_READY_AFTER_ERROR;
    m_loginId->setEnabled(editable);
    m_password->setEnabled(editable);
}

void CChildView::OnSelectionChanged()
{
    const int index = m_destinations->currentIndex();
    // Without a valid selection both edits are blanked, but m_selectedBoxId keeps its last value.
    if (index < 0 || index >= m_boxIds.size()) {
        TheLogger().Write("[info]", "%s", "selection changed. box_id=none");
        m_loginId->clear();
        m_password->clear();
        return;
    }
    // Found by box id; when no summary matches, the edits and m_selectedBoxId are left as they
    // were and only the icon is reset.
    const QelProfileSummary* entry = m_app->ProfileMgr().FindSummary(m_boxIds[index]);
    if (entry) {
        const QString site = DestinationName(*entry);
        m_selectedBoxId = FromAnsi(entry->boxId);
        TheLogger().Write("[info]", "selection changed. box_id=%s, site=%s", ToAnsi(m_selectedBoxId).c_str(),
                          ToAnsi(site).c_str());
        const QString previous = FromAnsi(entry->previousUser);
        // A remembered user fills the login ID and puts focus on the password; otherwise focus
        // goes to the empty login ID.
        if (!previous.isEmpty()) {
            m_loginId->setText(previous);
            m_password->clear();
            m_password->setFocus();
        } else {
            m_loginId->clear();
            m_password->clear();
            m_loginId->setFocus();
        }
    }
    ShowIcon(131);
}

void CChildView::UpdateConnectButton()
{
    m_connect->setEnabled(!m_loginId->text().isEmpty() && !m_password->text().isEmpty());
}

void CChildView::EnableControls(bool enable)
{
    const bool hasSelection = m_destinations->currentIndex() >= 0;
    const bool filled = !m_loginId->text().isEmpty() && !m_password->text().isEmpty();
    // m_status must already hold the new status, which OnAppStatusChanged sets before it calls
    // here.
    const FormEnableState s = FormEnableRules(enable, m_status, hasSelection, filled);
    m_destinations->setEnabled(s.destinations);
    m_loginId->setEnabled(s.edits);
    m_password->setEnabled(s.edits);
    m_connect->setEnabled(s.connect);
    m_second->setEnabled(s.second);
}

void CChildView::OnConnect()
{
    // The credentials and box id are handed over before the command, so they are in place when the
    // application handles ID_START_CONN.
    m_app->SetCredentials(m_loginId->text(), m_password->text());
    m_app->SetSelectedBoxId(m_selectedBoxId);
    m_app->OnCommand(ID_START_CONN);
}

void CChildView::OnSecondButton()
{
    // While connecting or connected the button stops the connection; in any other status it exits
    // the application.
    if (m_status == APP_STATUS_CONNECTING || m_status == APP_STATUS_CONNECTED) {
        m_app->OnCommand(ID_STOP_CONN);
    } else if (window()) {
        m_app->OnCommand(ID_APP_EXIT);
    }
}

void CChildView::OnAppStatusChanged(int oldStatus, int newStatus)
{
    // A repeated status is ignored, so timers and texts are not reset twice.
    if (oldStatus == newStatus) return;
    m_status = newStatus;
    // The cursor changes only when the 0x10 busy bit flips; for example INITIALISING (0x10) to
    // CONNECTING (0x11) keeps the wait cursor.
    if (IsBusyStatus(oldStatus) != IsBusyStatus(newStatus)) {
        m_waitCursor = IsBusyStatus(newStatus);
        if (m_waitCursor) {
            setCursor(Qt::WaitCursor);
            m_second->setCursor(Qt::ArrowCursor);  // a connect can still be cancelled
        } else {
            unsetCursor();
            m_second->unsetCursor();
        }
    }
    // Leaving a status undoes what entering it set up: the animation stops after connecting, and
    // the texts set while connected are reset.
    if (oldStatus == APP_STATUS_CONNECTING) m_animation->stop();
    if (oldStatus == APP_STATUS_CONNECTED) {
        m_second->setText(LoadString(IDS_BUTTON_EXIT));
        m_elapsed->clear();
        m_expiry->clear();
    }
    // All controls are off in the three transitional statuses; otherwise FormEnableRules decides
    // each one.
    EnableControls(newStatus != APP_STATUS_INITIALISING && newStatus != APP_STATUS_CONNECTING &&
                   newStatus != APP_STATUS_DISCONNECTING);
    switch (newStatus) {
    case APP_STATUS_READY:
        ShowIcon(131);
        break;
    case APP_STATUS_READY_AFTER_ERROR:
        m_second->setText(LoadString(IDS_BUTTON_EXIT));
        m_password->clear();
        ShowIcon(134);
        break;
    case APP_STATUS_CONNECTED: {
        m_elapsedTimer->start();
        m_password->clear();
        const time_t expiry = m_app->ExpiryTime();
        // An expiry date that did not convert shows nothing rather than a made-up date.
        m_expiry->setText(expiry == static_cast<time_t>(-1) ? QString() : FormatLocalTime(expiry, IDS_FMT_DATE));
        ShowIcon(133);
        // Called once at once, so the elapsed label is filled now rather than a second later.
        OnElapsedTimer();
        break;
    }
    case APP_STATUS_CONNECTING:
        m_second->setText(LoadString(IDS_BUTTON_DISCONNECT));
        // Each connect attempt starts the animation from its first frame.
        m_step = 0;
        m_animation->start();
        break;
    default:
        break;
    }
}

void CChildView::OnStartEnded()
{
    if (m_status != APP_STATUS_CONNECTING) return;
    m_second->setText(LoadString(IDS_BUTTON_EXIT));
    // Disabled so the button cannot exit while the status still says connecting; EnableControls
    // decides again at the next status change.
    m_second->setEnabled(false);
}

void CChildView::OnAnimationTimer()
{
    ShowIcon(kAnimation[m_step % 8]);
    // Wraps over the eight frames; after eight ticks the first frame returns.
    m_step = (m_step + 1) % 8;
}

void CChildView::OnElapsedTimer()
{
    if (m_status != APP_STATUS_CONNECTED) return;
    // Both ticks come from the monotonic counter, so changing the wall clock does not alter the
    // elapsed text.
    m_elapsed->setText(ElapsedTimeText(TheClock().TickMs() - m_app->ConnectStartTick()));
}

void CChildView::ReloadProfiles()
{
    // Keeps the current box selected if it is still among the profiles after the reload.
    FillDestinations(m_selectedBoxId);
    OnSelectionChanged();
}

void CChildView::paintEvent(QPaintEvent*)
{
    // An etched line along the top edge.
    QPainter p(this);
    // A grey line on the top row with a white one a pixel lower gives the etched look.
    p.setPen(QColor(128, 128, 128));
    p.drawLine(0, 0, width() - 2, 0);
    p.setPen(Qt::white);
    p.drawLine(1, 1, width() - 1, 1);
}

void CChildView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // A resize can arrive before the constructor has found the controls.
    if (!m_destinations) return;
    QRect r = m_destinations->geometry();
    // The list ends 20 pixels before the form's right edge but keeps at least 40 pixels of width;
    // at width 500 its right edge is 480.
    r.setRight(std::max(r.left() + 40, width() - 20));
    m_destinations->setGeometry(r);
}
