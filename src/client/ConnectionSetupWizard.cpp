/*
 * Runs the connection setup wizard: a dialog that stacks nine pages behind Back, Next, Finish and
 * Cancel, and an IPv4 address control made of four line edits. A page's OnWizardNext or
 * OnWizardBack returns a template id to go to, 0 for the neighbouring page or a negative value to
 * stay, and the sheet switches pages with SetActivePage. Box client operations report through
 * static callbacks. Deliver posts each result to the GUI thread only while the wizard is
 * registered in g_live, and WaitForOperation runs a local event loop until that result or Cancel
 * arrives. The found box's names, id and address stay on the sheet for later pages.
 */
#include "ConnectionSetupWizard.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QSaveFile>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <QTimerEvent>
#include <QVBoxLayout>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <openssl/crypto.h>
#include <type_traits>

#include "AppStatus.h"
#include "ClientCodes.h"
#include "DialogLayout.h"
#include "Icons.h"
#include "Logger.h"
#include "Presenter.h"
#include "QelError_linux.h"
#include "ReportError.h"
#include "StringTable.h"
#include "TovraDuvuvaApp.h"
#include "TvLinkCtrl.h"

namespace {

constexpr int kPageWidth = 300;
constexpr int kFindTimer = 101;
constexpr int kHeaderHeight = 58;  // pixels: the 49-pixel bitmap and its margins
constexpr int kButtonRowHeight = 44;
// A new box is refused once the profile store holds this many definitions.
constexpr int kProfileLimit = 140;

// The address control sits beside its label, which the page's table holds.
CIpAddressCtrl* AddAddress(QWidget* page, const QFont& font, int id, int x, int y)
{
    const DialogUnits u = UnitsOf(font);
    auto* ctrl = new CIpAddressCtrl(page);
    // At least 100 dialog units wide, or wider when the control's own size hint asks for more.
    ctrl->setGeometry(u.px(x), u.py(y), std::max(u.px(100), ctrl->sizeHint().width()), ctrl->sizeHint().height());
    SetControlId(ctrl, id);
    return ctrl;
}

// Turns a "name|pattern|name|pattern" filter into Qt's ";;" list by keeping only the even-position
// parts; "Text (*.txt)|*.txt|" gives "Text (*.txt)", and an unpaired last part is dropped.
QString ChooserFilter(const QString& filter)
{
    const QStringList parts = filter.split(QLatin1Char('|'), Qt::SkipEmptyParts);
    QStringList out;
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) out << parts[i];
    return out.join(QStringLiteral(";;"));
}

// The documents folder, else the desktop; empty when neither exists. Qt names the usual folders
// whether they exist or not.
QString UserFolder()
{
    // A location is used only when Qt names it and it exists as a directory.
    auto existing = [](QStandardPaths::StandardLocation location) {
        const QString folder = QStandardPaths::writableLocation(location);
        return !folder.isEmpty() && QFileInfo(folder).isDir() ? folder : QString();
    };
    QString folder = existing(QStandardPaths::DocumentsLocation);
    if (folder.isEmpty()) {
        TheLogger().Write("[info]", "%s", "documents folder not found");
        folder = existing(QStandardPaths::DesktopLocation);
    }
    return folder;
}

// The wizards alive, by callback token. A worker posts to a wizard only under the lock, and a
// wizard leaves the map under it before it goes.
std::mutex g_liveMutex;
// Filled and emptied in the wizard's constructor and destructor under g_liveMutex.
std::map<quintptr, CConnectionSetupWizard*> g_live;
// Tokens only grow, so a late callback carrying a destroyed wizard's token never matches a newer
// wizard.
quintptr g_nextToken = 1;

// The keys a commit stands for: an input method in a Japanese mode commits full-width digits and
// the ideographic or full-width full stop for the digit and dot keys.
QString TypedKeys(const QString& commit)
{
    // For example a full-width "１９２。" becomes "192.", which Paste and Dot can then take.
    QString keys = commit;
    for (QChar& c : keys) {
        const char16_t u = c.unicode();
        if (u >= u'\uFF10' && u <= u'\uFF19') c = QChar(static_cast<char16_t>(u'0' + (u - u'\uFF10')));
        else if (u == u'\u3002' || u == u'\uFF0E') c = QLatin1Char('.');
    }
    return keys;
}

// One field of the address control. A line edit tells the platform's input context that it takes
// an input method whatever its WA_InputMethodEnabled says; this one answers by the attribute.
class AddressField : public QLineEdit {
public:
    using QLineEdit::QLineEdit;
    using QLineEdit::inputMethodQuery;
    // Answers ImEnabled from the attribute, so turning WA_InputMethodEnabled off really keeps
    // input methods away from the field.
    QVariant inputMethodQuery(Qt::InputMethodQuery query) const override
    {
        if (query == Qt::ImEnabled) return testAttribute(Qt::WA_InputMethodEnabled);
        return QLineEdit::inputMethodQuery(query);
    }
};

bool AllZero(const struct tm& t)
{
    // Every field must be zero, including the weekday, day of year and DST flag.
    return !t.tm_sec && !t.tm_min && !t.tm_hour && !t.tm_mday && !t.tm_mon && !t.tm_year && !t.tm_wday && !t.tm_yday &&
           !t.tm_isdst;
}

}  // namespace

QString PublishedTimeText(const struct tm& value, bool lastConnection)
{
    // For the last connection an all-zero time, or one that does not convert, reads as none; for
    // the published time a failed conversion shows "Unknown".
    if (lastConnection && AllZero(value)) return LoadString(IDS_WIZ_NONE);
    const time_t when = LocalTmToTime(value);
    if (when == static_cast<time_t>(-1)) return lastConnection ? LoadString(IDS_WIZ_NONE) : QStringLiteral("Unknown");
    return FormatLocalTime(when, IDS_FMT_DATETIME);
}

// ---------------------------------------------------------------------------------------------
CIpAddressCtrl::CIpAddressCtrl(QWidget* parent) : QWidget(parent)
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    for (size_t i = 0; i < m_fields.size(); ++i) {
        auto* field = new AddressField(this);
        field->setMaxLength(3);
        // The validator lets each field hold up to three digits only; values above 255 are caught
        // later by CorrectFields.
        field->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,3}")), field));
        field->setAlignment(Qt::AlignCenter);
        field->setInputMethodHints(Qt::ImhDigitsOnly);
        // A Japanese input method ignores the hint and turns digits into full-width ones: with it
        // off, the keys reach the field as they are.
        field->setAttribute(Qt::WA_InputMethodEnabled, false);
        // Room for four digits plus 8 pixels of padding.
        field->setFixedWidth(fontMetrics().horizontalAdvance(QStringLiteral("0000")) + 8);
        // The control sees each field's events first, which lets it route keys, pastes, drops and
        // input method commits.
        field->installEventFilter(this);
        m_fields[i] = field;
        layout->addWidget(field);
        // A dot label goes between neighbouring fields, three in all.
        if (i + 1 < m_fields.size()) layout->addWidget(new QLabel(QStringLiteral("."), this));
        // The field index is captured by value, so each field reports its own position to
        // AfterEdit.
        connect(field, &QLineEdit::textEdited, this, [this, i] { AfterEdit(static_cast<int>(i)); });
    }
    // Focusing the control focuses its first field.
    setFocusProxy(m_fields[0]);
}

int CIpAddressCtrl::FieldIndex(const QObject* object) const
{
    for (size_t i = 0; i < m_fields.size(); ++i)
        if (m_fields[i] == object) return static_cast<int>(i);
    return -1;
}

void CIpAddressCtrl::FocusAt(int field, bool atEnd)
{
    QLineEdit* f = m_fields[static_cast<size_t>(field)];
    f->setFocus();
    f->deselect();
    // The selection is dropped so the caret lands at the start or end, as requested.
    f->setCursorPosition(atEnd ? static_cast<int>(f->text().size()) : 0);
}

bool CIpAddressCtrl::eventFilter(QObject* watched, QEvent* event)
{
    // Events of anything other than the four fields pass on untouched.
    const int i = FieldIndex(watched);
    if (i < 0) return QWidget::eventFilter(watched, event);
    // Every non-key event is offered to PasteFrom, which takes over the field's other ways of
    // inserting text.
    if (event->type() != QEvent::KeyPress) return PasteFrom(i, event) || QWidget::eventFilter(watched, event);
    auto* key = static_cast<QKeyEvent*>(event);
    QLineEdit* f = m_fields[static_cast<size_t>(i)];
    const bool last = i + 1 == static_cast<int>(m_fields.size());
    if (key->matches(QKeySequence::Paste)) {
        Paste(i, QGuiApplication::clipboard()->text());
        return true;
    }
    if (key->text() == QLatin1String(".")) {
        Dot(i);
        return true;
    }
    // Both tests require no selection, so Backspace over a selection still deletes it instead of
    // moving to another field.
    const bool atStart = !f->hasSelectedText() && f->cursorPosition() == 0;
    const bool atEnd = !f->hasSelectedText() && f->cursorPosition() == f->text().size();
    // Backspace or Left at a field's start moves to the previous field's end without deleting
    // anything.
    if ((key->key() == Qt::Key_Backspace || key->key() == Qt::Key_Left) && atStart && i > 0) {
        FocusAt(i - 1, true);
        return true;
    }
    // Right at a field's end moves to the next field's start; the last field keeps the key.
    if (key->key() == Qt::Key_Right && atEnd && !last) {
        FocusAt(i + 1, false);
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void CIpAddressCtrl::Dot(int field)
{
    // A dot ends a field that holds something; after a full field has moved on it is ignored.
    if (field + 1 < static_cast<int>(m_fields.size()) && !m_fields[static_cast<size_t>(field)]->text().isEmpty())
        FocusField(field + 1);
}

// The field's own ways in (its menu's paste, the middle button's selection, a dropped text, an input
// method's commit) would cut a text to the field's three characters; they go through Paste like the
// paste keys.
bool CIpAddressCtrl::PasteFrom(int field, QEvent* event)
{
    QLineEdit* f = m_fields[static_cast<size_t>(field)];
    switch (event->type()) {
    case QEvent::InputMethod: {
        // The event never reaches the field, so a composition is never shown in it: the field holds
        // digits alone. A commit is taken as the keys it stands for: one dot is a typed dot, any
        // other commit a paste, over the text the input method asked to replace.
        auto* im = static_cast<QInputMethodEvent*>(event);
        const QString commit = TypedKeys(im->commitString());
        // A replacement counts only when nothing is selected; a selection is replaced by the paste
        // itself.
        const bool replacing = im->replacementLength() > 0 && !f->hasSelectedText();
        if (commit == QLatin1String(".") && !replacing) {
            Dot(field);
            return true;
        }
        const int caret = f->cursorPosition();
        if (replacing) {
            const int size = static_cast<int>(f->text().size());
            // replacementStart is relative to the caret and is clamped to the text; caret 2, start
            // -1 and length 1 select the character at position 1.
            const int from = std::clamp(caret + im->replacementStart(), 0, size);
            f->setSelection(from, std::min(im->replacementLength(), size - from));
        }
        if (!commit.isEmpty()) {
            // A refused commit changes nothing; only the selection made for it is undone by
            // putting the caret back.
            if (!Paste(field, commit) && replacing) f->setCursorPosition(caret);
        } else if (replacing) {
            f->del();  // digits taken away leave digits
        }
        return true;
    }
    case QEvent::ContextMenu: {
        QMenu* menu = f->createStandardContextMenu();
        for (QAction* action : menu->actions()) {
            // An action tied to the field's paste, by a string or a pointer connection, is moved
            // to Paste with the clipboard text, so the menu obeys the same limits as the keys.
            if (QObject::disconnect(action, nullptr, f, SLOT(paste())) ||
                QObject::disconnect(action, &QAction::triggered, f, &QLineEdit::paste))
                connect(action, &QAction::triggered, this, [this, field] { Paste(field, QGuiApplication::clipboard()->text()); });
        }
        // The menu frees itself when closed; popup does not block.
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(static_cast<QContextMenuEvent*>(event)->globalPos());
        return true;
    }
    case QEvent::MouseButtonRelease: {
        QClipboard* clipboard = QGuiApplication::clipboard();
        // Only a middle button release on a platform with a selection clipboard is taken; other
        // releases reach the field.
        if (static_cast<QMouseEvent*>(event)->button() != Qt::MiddleButton || !clipboard->supportsSelection()) return false;
        f->deselect();  // the press has put the caret where the button went down
        Paste(field, clipboard->text(QClipboard::Selection));
        return true;
    }
    case QEvent::Drop: {
        auto* drop = static_cast<QDropEvent*>(event);
        // A move inside the field stays the field's own: it never holds more than three digits.
        if (!drop->mimeData()->hasText() || drop->source() == f) return false;
        // The caret goes to the drop point, so a single number lands where the mouse let go.
        f->setCursorPosition(f->cursorPositionAt(drop->position().toPoint()));
        // The field drew a caret for the drag; a leave takes it away.
        QDragLeaveEvent leave;
        QCoreApplication::sendEvent(f, &leave);
        // A text refused is no drop, so a field it was moved from keeps it.
        if (Paste(field, drop->mimeData()->text())) drop->acceptProposedAction();
        else drop->ignore();
        return true;
    }
    default:
        return false;
    }
}

void CIpAddressCtrl::AfterEdit(int field)
{
    QLineEdit* f = m_fields[static_cast<size_t>(field)];
    if (CorrectFields()) return;  // the corrected field keeps the caret
    if (f->text().size() == 3 && f->cursorPosition() == 3 && field + 1 < static_cast<int>(m_fields.size()))
        FocusField(field + 1);
}

bool CIpAddressCtrl::Paste(int field, const QString& pasted)
{
    // No address is longer than 255.255.255.255: a longer text is refused before anything is
    // split or copied, however large it is.
    const QStringView trimmed = QStringView(pasted).trimmed();
    if (trimmed.size() > 15) return false;
    const QString text = trimmed.toString();
    static const QRegularExpression number(QStringLiteral("^[0-9]{1,3}$"));
    const QStringList parts = text.split(QLatin1Char('.'));
    // More than four parts is refused, and each part must have one to three digits, so "10.0."
    // with its empty last part is refused as well.
    if (parts.size() > static_cast<qsizetype>(m_fields.size())) return false;
    for (const QString& part : parts)
        if (!number.match(part).hasMatch()) return false;
    QLineEdit* f = m_fields[static_cast<size_t>(field)];
    if (parts.size() == 1) {
        // One number goes in at the caret, as long as the field keeps at most three digits.
        QString merged = f->text();
        int at = f->cursorPosition();
        if (f->hasSelectedText()) {
            at = f->selectionStart();
            merged.remove(at, f->selectedText().size());
        }
        merged.insert(at, parts[0]);
        // For example a field holding "12" with the caret at its end refuses "34", since "1234"
        // has four digits, and stays as it was.
        if (merged.size() > 3) return false;
        f->setText(merged);
        f->setCursorPosition(at + static_cast<int>(parts[0].size()));
        // AfterEdit may correct a value above 255 or move on to the next field.
        AfterEdit(field);
        return true;
    }
    // A dotted address fills the fields: a whole one from the first, a part of one from here on.
    const int first = parts.size() == static_cast<qsizetype>(m_fields.size()) ? 0 : field;
    if (first + parts.size() > static_cast<qsizetype>(m_fields.size())) return false;
    for (qsizetype k = 0; k < parts.size(); ++k) m_fields[static_cast<size_t>(first + k)]->setText(parts[k]);
    const int lastFilled = first + static_cast<int>(parts.size()) - 1;
    FocusAt(lastFilled, true);
    // Parts above 255 are set to 255 and reported after the fields are filled.
    CorrectFields();
    return true;
}

bool CIpAddressCtrl::CorrectFields()
{
    // Every field above 255 becomes 255, but only the first such field's value is named in the
    // message and gets focus; the result tells whether anything was corrected.
    int wrong = -1;
    QString value;
    for (size_t i = 0; i < m_fields.size(); ++i) {
        // toInt gives 0 for an empty field, so empty fields pass.
        if (m_fields[i]->text().toInt() <= 255) continue;
        if (wrong < 0) {
            wrong = static_cast<int>(i);
            value = m_fields[i]->text();
        }
        m_fields[i]->setText(QStringLiteral("255"));
    }
    if (wrong < 0) return false;
    MessageBoxRequest box;
    box.owner = window();
    box.caption = LoadString(IDS_CAPTION_ERROR);
    box.text = FormatMessageText(LoadString(IDS_WIZ_IP_RANGE), {value.toInt()});
    box.icon = BoxIcon::Exclamation;
    ThePresenter().ShowMessage(box);
    FocusField(wrong);
    return true;
}

QString CIpAddressCtrl::Address() const
{
    uint32_t value = 0;
    for (QLineEdit* f : m_fields) value = (value << 8) | static_cast<uint32_t>(std::min(255, f->text().toInt()));
    // An all-zero value and an all-empty control both give an empty string, which the pages report
    // as no address.
    if (value == 0) return QString();
    return QStringLiteral("%1.%2.%3.%4").arg(value >> 24).arg((value >> 16) & 0xFF).arg((value >> 8) & 0xFF).arg(value & 0xFF);
}

void CIpAddressCtrl::SetAddress(const QString& text)
{
    if (text.isEmpty()) {
        Clear();
        return;
    }
    int a = 0, b = 0, c = 0, d = 0;
    const QByteArray bytes = text.toLatin1();
    // Anything but four dotted integers sets all four fields to 0; each value is then clamped to
    // 0..255.
    if (std::sscanf(bytes.constData(), "%d.%d.%d.%d", &a, &b, &c, &d) != 4) a = b = c = d = 0;
    const int values[4] = {a, b, c, d};
    for (size_t i = 0; i < m_fields.size(); ++i) m_fields[i]->setText(QString::number(std::clamp(values[i], 0, 255)));
}

void CIpAddressCtrl::Clear()
{
    for (QLineEdit* f : m_fields) f->clear();
}

void CIpAddressCtrl::FocusField(int field)
{
    m_fields[static_cast<size_t>(field)]->setFocus();
    // The whole field is selected, so typing replaces its value.
    m_fields[static_cast<size_t>(field)]->selectAll();
}

// ---------------------------------------------------------------------------------------------
CWizardPage::CWizardPage(CConnectionSetupWizard* sheet, int templateId, int titleId, int heightDlu)
    : QWidget(nullptr), m_sheet(sheet), m_templateId(templateId), m_titleId(titleId)
{
    setObjectName(QStringLiteral("page_%1").arg(templateId));
    // The page's control id is its template id, the same value GetPageIndex compares.
    SetControlId(this, templateId);
    const DialogUnits u = UnitsOf(sheet->font());
    // The sheet sets its font before it makes the pages, so these sizes use its 9-point dialog
    // units.
    setMinimumSize(u.px(kPageWidth), u.py(heightDlu));
}

void CWizardPage::Build(const std::vector<ControlSpec>& table)
{
    BuildControls(this, table, UnitsOf(m_sheet->font()));
}

int CWizardPage::Report(uint32_t code)
{
    // Returns ReportError's message box result, which callers compare with IDYES.
    return ReportError(m_sheet->App(), this, code);
}

// ---------------------------------------------------------------------------------------------
CConnectionSetupWizard::CConnectionSetupWizard(CTovraDuvuvaApp* app, QWidget* parent, CBoxClient* client)
    : QDialog(parent), m_app(app), m_client(client ? client : new CBoxClient)
{
    {
        // Registered before any operation can hand out the token, so every callback can find this
        // wizard.
        std::lock_guard<std::mutex> lock(g_liveMutex);
        m_token = g_nextToken++;
        g_live[m_token] = this;
    }
    setObjectName(QStringLiteral("CConnectionSetupWizard"));
    setWindowTitle(LoadString(IDS_WIZ_CAPTION));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setFont(DialogFont(9));

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    // The header band: the page's title and the bitmap.
    auto* header = new QWidget(this);
    header->setAutoFillBackground(true);
    QPalette pal = header->palette();
    pal.setColor(QPalette::Window, Qt::white);
    header->setPalette(pal);
    header->setFixedHeight(kHeaderHeight);
    auto* headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(22, 4, 8, 4);
    m_title = new QLabel(header);
    QFont bold = font();
    bold.setBold(true);
    m_title->setFont(bold);
    headerLayout->addWidget(m_title, 1);
    auto* bitmap = new QLabel(header);
    bitmap->setPixmap(ClientIconPixmap(143, 49));
    bitmap->setFixedSize(49, 49);
    SetControlId(bitmap, 143);
    headerLayout->addWidget(bitmap);
    outer->addWidget(header);
    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    outer->addWidget(line);

    m_stack = new QStackedWidget(this);
    m_stack->setContentsMargins(22, 8, 22, 8);
    outer->addWidget(m_stack, 1);
    auto* line2 = new QFrame(this);
    line2->setFrameShape(QFrame::HLine);
    outer->addWidget(line2);

    auto* buttons = new QWidget(this);
    buttons->setFixedHeight(kButtonRowHeight);
    auto* row = new QHBoxLayout(buttons);
    row->setContentsMargins(8, 6, 8, 6);
    row->addStretch(1);
    m_back = new QPushButton(LoadString(IDS_WIZ_BACK), buttons);
    m_next = new QPushButton(LoadString(IDS_WIZ_NEXT), buttons);
    m_finish = new QPushButton(LoadString(IDS_WIZ_FINISH), buttons);
    m_cancel = new QPushButton(LoadString(IDS_WIZ_CANCEL), buttons);
    SetControlId(m_back, ID_WIZBACK);
    SetControlId(m_next, ID_WIZNEXT);
    SetControlId(m_finish, ID_WIZFINISH);
    SetControlId(m_cancel, ID_WIZCANCEL);
    for (QPushButton* b : {m_back, m_next, m_finish}) {
        // Without auto-default, only the button SetWizardButtons makes default answers Enter,
        // whichever button has focus.
        b->setAutoDefault(false);
        row->addWidget(b);
    }
    row->addSpacing(8);
    row->addWidget(m_cancel);
    m_cancel->setAutoDefault(false);
    outer->addWidget(buttons);
    connect(m_back, &QPushButton::clicked, this, [this] { OnBack(); });
    connect(m_next, &QPushButton::clicked, this, [this] { OnNext(); });
    connect(m_finish, &QPushButton::clicked, this, [this] { OnFinish(); });
    connect(m_cancel, &QPushButton::clicked, this, [this] { OnCancel(); });

    // Next with a target of 0 moves to the following page in this order, and Back with 0 to the
    // one before.
    m_pages = {new CSetupTypeSelectPage(this),      new CTovraboxFindPage(this),
               new CTovraboxConfirmationPage(this), new CTovraboxIpAddressInputPage(this),
               new CTovraboxLoginPage(this),        new CPublishedProfileRemovePage(this),
               new CSetupFinishPage(this),          new CEnvkeyFileExportPage(this),
               new CSetupProcedureDispPage(this)};
    for (CWizardPage* p : m_pages) m_stack->addWidget(p);
    // SetActivePage finds no previous page here, so only the first page is activated.
    SetActivePage(0);
}

CConnectionSetupWizard::~CConnectionSetupWizard()
{
    {
        std::lock_guard<std::mutex> lock(g_liveMutex);
        // Removed before the worker is stopped, so a callback running meanwhile finds no entry
        // under the lock and posts nothing.
        g_live.erase(m_token);
    }
    // A worker still running is told to stop; its late callback finds no wizard.
    StopWorker();
    m_client.reset();
}

int CConnectionSetupWizard::DoModal()
{
    return exec();
}

int CConnectionSetupWizard::GetPageIndex(int templateId) const
{
    // Searches from the end and returns -1 when no page has the id; SetActivePage ignores -1 and
    // keeps the current page.
    for (int i = static_cast<int>(m_pages.size()) - 1; i >= 0; --i)
        if (m_pages[static_cast<size_t>(i)]->TemplateId() == templateId) return i;
    return -1;
}

CWizardPage* CConnectionSetupWizard::ActivePage() const
{
    return m_active < 0 ? nullptr : m_pages[static_cast<size_t>(m_active)];
}

void CConnectionSetupWizard::SetActivePage(int index)
{
    // An out-of-range index, including a failed lookup, leaves the current page active.
    if (index < 0 || index >= static_cast<int>(m_pages.size())) return;
    if (CWizardPage* old = ActivePage()) old->OnKillActive();
    m_active = index;
    CWizardPage* page = ActivePage();
    m_stack->setCurrentWidget(page);
    m_title->setText(LoadString(page->TitleId()));
    // Each page starts with Back and Next and an enabled Cancel; its OnSetActive then narrows
    // these, as the finish pages do.
    SetWizardButtons(PSWIZB_BACK | PSWIZB_NEXT);
    m_cancel->setEnabled(true);
    page->OnSetActive();
}

void CConnectionSetupWizard::SetWizardButtons(int flags)
{
    // Next and Finish share one place: only one of them is visible, and the visible one is the
    // default button.
    const bool finish = (flags & PSWIZB_FINISH) != 0;
    m_back->setEnabled((flags & PSWIZB_BACK) != 0);
    m_next->setVisible(!finish);
    m_next->setEnabled((flags & PSWIZB_NEXT) != 0);
    m_finish->setVisible(finish);
    m_finish->setEnabled(finish);
    (finish ? m_finish : m_next)->setDefault(true);
    (finish ? m_next : m_finish)->setDefault(false);
}

void CConnectionSetupWizard::EnableButton(int id, bool enabled)
{
    if (QPushButton* b = Button(id)) b->setEnabled(enabled);
}

void CConnectionSetupWizard::SetFinishText(const QString& text)
{
    m_finish->setText(text);
}

QPushButton* CConnectionSetupWizard::Button(int id) const
{
    switch (id) {
    case ID_WIZBACK: return m_back;
    case ID_WIZNEXT: return m_next;
    case ID_WIZFINISH: return m_finish;
    case ID_WIZCANCEL: return m_cancel;
    default: return nullptr;
    }
}

void CConnectionSetupWizard::OnNext()
{
    CWizardPage* page = ActivePage();
    // The guards make a click while a wait is running, or on a hidden or disabled Next, do
    // nothing.
    if (!page || !m_next->isEnabled() || !m_next->isVisible() || m_waiting) return;
    const int activeBefore = m_active;
    const int target = page->OnWizardNext();
    // The page's handler may run an event loop in which a result switches pages or the wizard
    // ends; its target is then ignored.
    if (m_ended || target < 0 || m_active != activeBefore) return;
    // 0 moves to the following page; any other target is a template id.
    SetActivePage(target == 0 ? m_active + 1 : GetPageIndex(target));
}

void CConnectionSetupWizard::OnBack()
{
    CWizardPage* page = ActivePage();
    if (!page || !m_back->isEnabled() || m_waiting) return;
    const int target = page->OnWizardBack();
    if (m_ended || target < 0) return;
    // 0 moves to the previous page; any other target is looked up by template id.
    SetActivePage(target == 0 ? m_active - 1 : GetPageIndex(target));
}

void CConnectionSetupWizard::OnFinish()
{
    if (!m_finish->isEnabled() || !m_finish->isVisible()) return;
    EndDialog(IDOK);
}

void CConnectionSetupWizard::OnCancel()
{
    if (!m_cancel->isEnabled()) return;
    EndDialog(IDCANCEL);
}

void CConnectionSetupWizard::EndDialog(int result)
{
    // While a wait runs, Cancel only ends the wait; the page's handler then sees kCanceled and
    // calls EndDialog again, which closes the wizard.
    if (m_waiting) {
        // The operation's wait ends at once; the wizard closes when its page has heard of it.
        m_cancelRequested = true;
        StopWorker();
        if (m_loop) m_loop->quit();
        return;
    }
    StopWorker();
    m_ended = true;
    // The active page hears OnKillActive before the dialog closes, so a page timer stops.
    if (CWizardPage* page = ActivePage()) page->OnKillActive();
    done(result == IDOK ? QDialog::Accepted : QDialog::Rejected);
}

void CConnectionSetupWizard::reject()
{
    // Escape and the window's close are Cancel, when Cancel is available.
    if (m_cancel->isEnabled()) EndDialog(IDCANCEL);
}

void CConnectionSetupWizard::closeEvent(QCloseEvent* event)
{
    // Closing goes through reject, so the close button obeys Cancel's enabled state.
    event->ignore();
    reject();
}

void CConnectionSetupWizard::StopWorker()
{
    // Every override cursor, whether pushed by FindBox or by a wait, is popped, so none is left
    // after a stop.
    if (m_client) m_client->Stop();
    m_searching = false;
    QApplication::restoreOverrideCursor();
    while (QApplication::overrideCursor()) QApplication::restoreOverrideCursor();
}

// ---------------------------------------------------------------------------------------------
// Results reach the wizard on the GUI thread. A record whose delivery never runs (the wizard went
// first) is freed with the call.
template <typename Record, void (*Free)(Record*)>
void CConnectionSetupWizard::Deliver(void* userData, Record* record,
                                     ResultSlot<Record, Free> CConnectionSetupWizard::*slot, bool search)
{
    // Runs on the worker's thread: a failure is logged there, and the record is wrapped so it is
    // freed if no delivery takes it.
    if (record && !record->success) LogEngineError(record->error);
    auto pending = std::make_shared<PendingRecord<Record, Free>>(record);
    std::lock_guard<std::mutex> lock(g_liveMutex);
    auto it = g_live.find(reinterpret_cast<quintptr>(userData));
    // An unknown token means the wizard is gone; the wrapped record is freed when this returns.
    if (it == g_live.end()) return;
    CConnectionSetupWizard* wizard = it->second;
    // The post is made under the lock, so the wizard cannot leave g_live between the lookup and
    // the post; its slot takes the record on the GUI thread.
    QMetaObject::invokeMethod(
        wizard,
        [wizard, pending, slot, search] {
            Record* r = pending->Take();
            (wizard->*slot).Replace(r);
            // A search result goes to OnFindBoxResult; every other result ends the waiting loop.
            if constexpr (std::is_same_v<Record, BoxClientFindBoxResult>) wizard->OnFindBoxResult(r);
            else if (wizard->m_loop) wizard->m_loop->quit();
            (void)search;
        },
        Qt::QueuedConnection);
}

void CConnectionSetupWizard::FindBoxCallback(BoxClientFindBoxResult* result, void* userData)
{
    Deliver(userData, result, &CConnectionSetupWizard::m_findSlot, true);
}

void CConnectionSetupWizard::GetProfileListCallback(BoxClientGetProfileListResult* result, void* userData)
{
    Deliver(userData, result, &CConnectionSetupWizard::m_listSlot, false);
}

void CConnectionSetupWizard::GetProfileCallback(BoxClientGetProfileResult* result, void* userData)
{
    Deliver(userData, result, &CConnectionSetupWizard::m_publishSlot, false);
}

void CConnectionSetupWizard::RemoveProfileCallback(BoxClientRemoveProfileResult* result, void* userData)
{
    Deliver(userData, result, &CConnectionSetupWizard::m_removeSlot, false);
}

uint32_t CConnectionSetupWizard::FindBox(const QString& address)
{
    TRACE_SCOPE("CConnectionSetupWizard::FindBox");
    // A rejected address returns its own code before any search starts; the empty address from the
    // type page is passed on as it is.
    if (uint32_t code = m_client->SetAddress(address)) return code;
    if (!m_client->FindBox(&FindBoxCallback, CallbackToken())) return EngineFailureCode();
    // The search result arrives later through OnFindBoxResult, which pops the wait cursor pushed
    // here; StopWorker pops it too.
    m_searching = true;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    return 0;
}

void CConnectionSetupWizard::OnFindBoxResult(BoxClientFindBoxResult* result)
{
    TRACE_SCOPE("CConnectionSetupWizard::OnFindBoxResult");
    // m_searching is cleared by Cancel and StopWorker, so a result arriving after them is ignored.
    if (!m_searching) return;  // canceled meanwhile
    m_searching = false;
    QApplication::restoreOverrideCursor();
    // A failed search, or a null result, leads to the address input page; a success leads to the
    // confirmation page with the box's details.
    int target = CTovraboxIpAddressInputPage::IDD;
    if (result && result->success) {
        m_companyName = FromAnsi(result->companyName ? result->companyName : "");
        m_siteName = FromAnsi(result->siteName ? result->siteName : "");
        m_boxId = FromAnsi(result->boxId ? result->boxId : "");
        m_boxAddress = m_client->GetAddress();
        target = CTovraboxConfirmationPage::IDD;
    }
    SetActivePage(GetPageIndex(target));
}

uint32_t CConnectionSetupWizard::SetAuth(const QString& loginId, const QString& password)
{
    return m_client->SetAuth(loginId, password);
}

uint32_t CConnectionSetupWizard::WaitForOperation(bool started)
{
    // An operation that did not start fails at once, without a wait.
    if (!started) return EngineFailureCode();
    // The wizard stays responsive meanwhile; only Cancel can be used.
    const bool back = m_back->isEnabled(), next = m_next->isEnabled(), finish = m_finish->isEnabled();
    m_back->setEnabled(false);
    m_next->setEnabled(false);
    m_finish->setEnabled(false);
    m_stack->setEnabled(false);
    QApplication::setOverrideCursor(Qt::WaitCursor);
    QEventLoop loop;
    m_loop = &loop;
    m_waiting = true;
    // A nested loop, ended by a delivered result or by EndDialog when Cancel is pressed.
    loop.exec();
    m_waiting = false;
    m_loop = nullptr;
    QApplication::restoreOverrideCursor();
    m_stack->setEnabled(true);
    m_back->setEnabled(back);
    m_next->setEnabled(next);
    m_finish->setEnabled(finish);
    // kCanceled when Cancel came during the wait; otherwise 0, and the caller reads the result
    // from its slot.
    return m_cancelRequested ? kCanceled : 0;
}

const PublishedQelProfileList* CConnectionSetupWizard::PublishedList() const
{
    return m_listSlot.Last() ? &m_listSlot.Last()->list : nullptr;
}

namespace {
template <typename Record>
uint32_t RecordCode(const Record* record)
{
    // No delivered record maps to engine code 255; a failure keeps only the low byte of the
    // engine's code, so 0x81 becomes 0xA00C0081.
    if (!record) return QelEngineCode(255);
    return record->success ? 0 : QelEngineCode(static_cast<uint32_t>(record->error.code) & 0xFF);
}
}  // namespace

uint32_t CConnectionSetupWizard::GetPublishedProfileList()
{
    TRACE_SCOPE("CConnectionSetupWizard::GetPublishedProfileList");
    // Cleared first, so a previous list is never read as this call's result.
    m_listSlot.Replace(nullptr);
    if (uint32_t code = WaitForOperation(m_client->GetProfileList(&GetProfileListCallback, CallbackToken()))) return code;
    return RecordCode(m_listSlot.Last());
}

uint32_t CConnectionSetupWizard::RemoveProfile(const PublishedQelProfile* profile)
{
    TRACE_SCOPE("CConnectionSetupWizard::RemoveProfile");
    m_removeSlot.Replace(nullptr);
    if (uint32_t code = WaitForOperation(m_client->RemoveProfile(profile, &RemoveProfileCallback, CallbackToken()))) return code;
    return RecordCode(m_removeSlot.Last());
}

uint32_t CConnectionSetupWizard::PublishProfile()
{
    TRACE_SCOPE("CConnectionSetupWizard::PublishProfile");
    m_publishSlot.Replace(nullptr);
    CQelProfileMgr& store = m_app->ProfileMgr();
    if (uint32_t code = WaitForOperation(m_client->GetProfile(store.EnvKey(), &GetProfileCallback, CallbackToken()))) return code;
    if (uint32_t code = RecordCode(m_publishSlot.Last())) return code;
    // A null definition text is written as an empty file.
    const char* text = m_publishSlot.Last()->profileText ? m_publishSlot.Last()->profileText : "";
    // A private temporary file that is gone after every outcome.
    QTemporaryFile temp(QDir::tempPath() + QStringLiteral("/tovraXXXXXX"));
    // errno may be 0 after a failed open, so EIO stands in then and the code always reports a
    // failure.
    if (!temp.open()) return 0x80070000u | static_cast<uint32_t>(errno ? errno : EIO);
    const qint64 size = static_cast<qint64>(std::strlen(text));
    if (temp.write(text, size) != size || !temp.flush()) return 0x80070000u | static_cast<uint32_t>(EIO);
    // Closed before the import so the store reads the complete contents by name; the file object
    // still removes it on leaving.
    temp.close();
    int index = -1;
    if (uint32_t code = store.ImportProfile(temp.fileName(), &index, true)) return code;
    // Set only after a successful import.
    m_app->WriteProfileInt(QStringLiteral("EnvkeyExported"), 1);
    return 0;
}

// ---------------------------------------------------------------------------------------------
CSetupTypeSelectPage::CSetupTypeSelectPage(CConnectionSetupWizard* sheet)
    : CWizardPage(sheet, IDD, IDS_WIZ_TITLE_TYPE, 121)
{
    Build({
        {-1, ControlKind::Label, 0, 0, 280, 20, nullptr, IDS_WIZ141_TEXT},
        {IDC_OFFICE, ControlKind::RadioButton, 10, 30, 270, 16, nullptr, IDS_WIZ141_OFFICE},
        {IDC_AWAY, ControlKind::RadioButton, 10, 50, 270, 16, nullptr, IDS_WIZ141_AWAY},
        {IDC_HELP_LINK, ControlKind::Link, 10, 90, 200, 10, nullptr, IDS_WIZ_HELP_LINK},
    });
    // The office type is the default choice.
    FindControlAs<QRadioButton>(this, IDC_OFFICE)->setChecked(true);
    m_link = CTvLinkCtrl::Attach(FindControlAs<QLabel>(this, IDC_HELP_LINK));
    if (m_link) connect(m_link, &CTvLinkCtrl::clicked, this, [this] { OnHelpLink(); });
}

void CSetupTypeSelectPage::OnSetActive()
{
    Sheet()->SetWizardButtons(PSWIZB_NEXT);
}

int CSetupTypeSelectPage::OnWizardNext()
{
    // The away type goes to the key export page; the office type starts a search and moves to the
    // find page only if the search started.
    if (FindControlAs<QRadioButton>(this, IDC_AWAY)->isChecked()) return CEnvkeyFileExportPage::IDD;
    return Sheet()->FindBox(QString()) == 0 ? CTovraboxFindPage::IDD : -1;
}

void CSetupTypeSelectPage::OnHelpLink()
{
    if (!ThePresenter().Open(LoadString(IDS_WIZ_HELP_URL))) {
        // The errno left by the failed open is logged before the browser failure is reported.
        TheLogger().Write("[error]", "%s@%s:%d", HResultToText(HResultFromErrno(errno)).c_str(), "SetupTypeSelectPage",
                          167);
        ReportError(Sheet()->App(), nullptr, CODE_BROWSER_FAILED);
    }
}

CTovraboxFindPage::CTovraboxFindPage(CConnectionSetupWizard* sheet) : CWizardPage(sheet, IDD, IDS_SEARCH_HEADER, 127)
{
    Build({{IDC_TEXT, ControlKind::Label, 0, 40, 280, 10, nullptr, IDS_WIZ162_TEXT}});
    // The label's first text is kept so each tick appends dots to it.
    m_baseText = FindControlAs<QLabel>(this, IDC_TEXT)->text();
}

void CTovraboxFindPage::OnSetActive()
{
    // Nothing but the search's end leaves this page; Cancel stops the search.
    Sheet()->SetWizardButtons(0);
    FindControlAs<QLabel>(this, IDC_TEXT)->setText(m_baseText);
    m_dots = 0;
    if (m_timer) killTimer(m_timer);
    // The timer restarts on each activation, with any earlier one killed first.
    m_timer = startTimer(1000);
}

void CTovraboxFindPage::OnKillActive()
{
    // Cancel is enabled again when the page is left.
    Sheet()->EnableButton(ID_WIZCANCEL, true);
    m_dots = 0;
    if (m_timer) killTimer(m_timer);
    m_timer = 0;
}

void CTovraboxFindPage::timerEvent(QTimerEvent* event)
{
    if (event->timerId() == m_timer) OnTimer();
}

void CTovraboxFindPage::OnTimer()
{
    // Dots run from 0 to 99 and wrap; after 100 ticks the label shows its first text again.
    m_dots = (m_dots + 1) % 100;
    FindControlAs<QLabel>(this, IDC_TEXT)->setText(m_baseText + QString(m_dots, QLatin1Char('.')));
}

CTovraboxConfirmationPage::CTovraboxConfirmationPage(CConnectionSetupWizard* sheet)
    : CWizardPage(sheet, IDD, IDS_WIZ_TITLE_CONFIRM, 121)
{
    Build({
        {-1, ControlKind::Label, 0, 0, 280, 10, nullptr, IDS_WIZ144_FOUND},
        {-1, ControlKind::Label, 10, 14, 40, 8, nullptr, IDS_WIZ144_COMPANY},
        {IDC_COMPANY, ControlKind::EllipsisLabel, 55, 14, 220, 8, ""},
        {-1, ControlKind::Label, 10, 26, 40, 8, nullptr, IDS_WIZ144_SITE},
        {IDC_SITE, ControlKind::EllipsisLabel, 55, 26, 220, 8, ""},
        {-1, ControlKind::Label, 0, 40, 290, 20, nullptr, IDS_WIZ144_NOTE},
        {IDC_THIS_BOX, ControlKind::RadioButton, 10, 62, 270, 12, nullptr, IDS_WIZ144_THIS},
        {IDC_OTHER_BOX, ControlKind::RadioButton, 10, 76, 270, 12, nullptr, IDS_WIZ144_OTHER},
        {-1, ControlKind::Label, 22, 94, 40, 8, nullptr, IDS_WIZ_IP_LABEL},
    });
    auto* mine = FindControlAs<QRadioButton>(this, IDC_THIS_BOX);
    auto* other = FindControlAs<QRadioButton>(this, IDC_OTHER_BOX);
    auto* address = AddAddress(this, sheet->font(), IDC_ADDRESS, 64, 92);
    // The address field is editable only while the other-box choice is checked.
    connect(mine, &QRadioButton::clicked, address, [address] { address->setEnabled(false); });
    connect(other, &QRadioButton::clicked, address, [address] { address->setEnabled(true); });
}

void CTovraboxConfirmationPage::OnSetActive()
{
    Sheet()->SetWizardButtons(PSWIZB_BACK | PSWIZB_NEXT);
    // Each activation resets to the found box and an empty, disabled address.
    FindControlAs<QRadioButton>(this, IDC_THIS_BOX)->setChecked(true);
    auto* address = FindControlAs<CIpAddressCtrl>(this, IDC_ADDRESS);
    address->Clear();
    address->setEnabled(false);
    FindControlAs<QLabel>(this, IDC_COMPANY)->setText(Sheet()->m_companyName);
    FindControlAs<QLabel>(this, IDC_SITE)->setText(Sheet()->m_siteName);
}

int CTovraboxConfirmationPage::OnWizardNext()
{
    // The found box goes straight to login; another box needs a new search at the typed address.
    if (FindControlAs<QRadioButton>(this, IDC_THIS_BOX)->isChecked()) return CTovraboxLoginPage::IDD;
    auto* address = FindControlAs<CIpAddressCtrl>(this, IDC_ADDRESS);
    const QString typed = address->Address();
    // Empty means every field was zero or empty.
    if (typed.isEmpty()) {
        Report(CODE_NO_BOX_ADDRESS);
        address->FocusField(0);
        return -1;
    }
    return Sheet()->FindBox(typed) == 0 ? CTovraboxFindPage::IDD : -1;
}

CTovraboxIpAddressInputPage::CTovraboxIpAddressInputPage(CConnectionSetupWizard* sheet)
    : CWizardPage(sheet, IDD, IDS_WIZ_TITLE_ADDRESS, 121)
{
    Build({
        {-1, ControlKind::Label, 0, 0, 290, 40, nullptr, IDS_WIZ145_TEXT},
        {-1, ControlKind::Label, 10, 50, 40, 8, nullptr, IDS_WIZ_IP_LABEL},
        {-1, ControlKind::Label, 0, 70, 290, 40, nullptr, IDS_WIZ145_NOTE},
    });
    AddAddress(this, sheet->font(), IDC_ADDRESS, 52, 48);
}

void CTovraboxIpAddressInputPage::OnSetActive()
{
    Sheet()->SetWizardButtons(PSWIZB_BACK | PSWIZB_NEXT);
    auto* address = FindControlAs<CIpAddressCtrl>(this, IDC_ADDRESS);
    address->Clear();
    address->FocusField(0);
}

int CTovraboxIpAddressInputPage::OnWizardNext()
{
    auto* address = FindControlAs<CIpAddressCtrl>(this, IDC_ADDRESS);
    const QString typed = address->Address();
    if (typed.isEmpty()) {
        Report(CODE_NO_BOX_ADDRESS);
        address->FocusField(0);
        return -1;
    }
    return Sheet()->FindBox(typed) == 0 ? CTovraboxFindPage::IDD : -1;
}

CTovraboxLoginPage::CTovraboxLoginPage(CConnectionSetupWizard* sheet) : CWizardPage(sheet, IDD, IDS_WIZ_TITLE_LOGIN, 121)
{
    Build({
        {-1, ControlKind::Label, 0, 0, 290, 10, nullptr, IDS_WIZ146_TEXT},
        {-1, ControlKind::Label, 10, 24, 50, 8, nullptr, IDS_WIZ146_LOGIN},
        {-1, ControlKind::Label, 10, 42, 50, 8, nullptr, IDS_WIZ146_PASSWORD},
        {IDC_LOGIN_ID, ControlKind::Edit, 65, 22, 120, 12, ""},
        {IDC_PASSWORD, ControlKind::PasswordEdit, 65, 40, 120, 12, ""},
    });
    FindControlAs<QLineEdit>(this, IDC_LOGIN_ID)->setMaxLength(kMaxLength);
    FindControlAs<QLineEdit>(this, IDC_PASSWORD)->setMaxLength(kMaxLength);
}

void CTovraboxLoginPage::OnSetActive()
{
    Sheet()->SetWizardButtons(PSWIZB_BACK | PSWIZB_NEXT);
}

int CTovraboxLoginPage::OnWizardNext()
{
    auto* login = FindControlAs<QLineEdit>(this, IDC_LOGIN_ID);
    auto* password = FindControlAs<QLineEdit>(this, IDC_PASSWORD);
    // Both credentials are needed before anything is sent.
    if (login->text().isEmpty() || password->text().isEmpty()) {
        Report(CODE_NO_CREDENTIALS);
        login->setFocus();
        return -1;
    }
    uint32_t code = Sheet()->SetAuth(login->text(), password->text());
    // Sign in, then fetch the definitions already published for this box.
    if (code == 0) code = Sheet()->GetPublishedProfileList();
    if (code == 0) {
        const PublishedQelProfileList* list = Sheet()->PublishedList();
        // Earlier definitions go to the remove page, which publishes afterwards.
        if (list && list->count > 0) return CPublishedProfileRemovePage::IDD;
        CQelProfileMgr& store = Sheet()->App()->ProfileMgr();
        // A box already stored asks before it is overwritten, and anything but Yes stays on the
        // page; a new box is refused once the store holds kProfileLimit definitions.
        if (store.GetIndexWithBoxId(Sheet()->m_boxId) >= 0) {
            if (Report(CODE_OVERWRITE_PUBLISHED) != IDYES) return -1;
        } else if (store.Count() >= kProfileLimit) {
            Report(QelEngineCode(24));
            return -1;
        }
        code = Sheet()->PublishProfile();
        if (code == 0) return CSetupFinishPage::IDD;
    }
    // Cancel during a wait closes the wizard without reporting anything.
    if (code == CConnectionSetupWizard::kCanceled) {
        Sheet()->EndDialog(IDCANCEL);
        return -1;
    }
    // Codes with low bits 129, 130 or 132 keep the wizard open with the password cleared; low bits
    // 2 are reported as engine code 0x80; every other failure is reported and cancels the wizard.
    switch (code & 0xFFFF) {
    case 129:
    case 130:
    case 132:
        Report(code);
        password->clear();
        password->setFocus();
        return -1;
    case 2:
        Report(QelEngineCode(0x80));
        break;
    default:
        Report(code);
        break;
    }
    Sheet()->EndDialog(IDCANCEL);
    return -1;
}

CPublishedProfileRemovePage::CPublishedProfileRemovePage(CConnectionSetupWizard* sheet)
    : CWizardPage(sheet, IDD, IDS_WIZ_TITLE_REMOVE, 121)
{
    Build({
        {-1, ControlKind::Label, 0, 0, 290, 10, nullptr, IDS_WIZ147_TEXT},
        {-1, ControlKind::Label, 0, 12, 290, 10, nullptr, IDS_WIZ147_TICK},
        {-1, ControlKind::Label, 20, 30, 90, 8, nullptr, IDS_WIZ147_HOST},
        {-1, ControlKind::Label, 115, 30, 80, 8, nullptr, IDS_WIZ147_PUBLISHED},
        {-1, ControlKind::Label, 200, 30, 90, 8, nullptr, IDS_WIZ147_LAST},
        {IDC_CHECK0, ControlKind::CheckBox, 10, 42, 100, 12, ""},
        {IDC_PUBLISHED0, ControlKind::Label, 115, 44, 80, 8, ""},
        {IDC_LAST0, ControlKind::Label, 200, 44, 90, 8, ""},
        {IDC_CHECK1, ControlKind::CheckBox, 10, 56, 100, 12, ""},
        {IDC_PUBLISHED1, ControlKind::Label, 115, 58, 80, 8, ""},
        {IDC_LAST1, ControlKind::Label, 200, 58, 90, 8, ""},
        {-1, ControlKind::Label, 0, 76, 290, 10, nullptr, IDS_WIZ147_NOTE},
    });
}

void CPublishedProfileRemovePage::OnSetActive()
{
    Sheet()->SetWizardButtons(PSWIZB_BACK | PSWIZB_NEXT);
    const PublishedQelProfileList* list = Sheet()->PublishedList();
    // A missing list counts as zero entries, so both rows hide.
    const uint32_t count = list ? list->count : 0;
    const int ids[2][3] = {{IDC_CHECK0, IDC_PUBLISHED0, IDC_LAST0}, {IDC_CHECK1, IDC_PUBLISHED1, IDC_LAST1}};
    for (uint32_t i = 0; i < 2; ++i) {
        auto* check = FindControlAs<QCheckBox>(this, ids[i][0]);
        auto* published = FindControlAs<QLabel>(this, ids[i][1]);
        auto* last = FindControlAs<QLabel>(this, ids[i][2]);
        // A row hides when the list is shorter or its entry is null, so at most two earlier
        // definitions show.
        if (i >= count || !list->entries[i]) {
            check->hide();
            published->hide();
            last->hide();
            continue;
        }
        const PublishedQelProfile& entry = *list->entries[i];
        QString host = FromAnsi(entry.hostName ? entry.hostName : "");
        // The two fixed host names are shown with the string table's texts; other names appear as
        // sent.
        if (host == QLatin1String("(home)")) host = LoadString(IDS_HOST_HOME);
        else if (host == QLatin1String("(mobile)")) host = LoadString(IDS_HOST_MOBILE);
        check->setText(host);
        published->setText(PublishedTimeText(entry.createdTime, false));
        last->setText(PublishedTimeText(entry.lastLoginTime, true));
        check->show();
        published->show();
        last->show();
    }
}

int CPublishedProfileRemovePage::OnWizardNext()
{
    CQelProfileMgr& store = Sheet()->App()->ProfileMgr();
    // The same overwrite and limit checks as the login page, made before anything is removed.
    if (store.GetIndexWithBoxId(Sheet()->m_boxId) >= 0) {
        if (Report(CODE_OVERWRITE_PUBLISHED) != IDYES) return -1;
    } else if (store.Count() >= kProfileLimit) {
        Report(QelEngineCode(24));
        return -1;
    }
    const PublishedQelProfileList* list = Sheet()->PublishedList();
    uint32_t code = 0;
    auto* check0 = FindControlAs<QCheckBox>(this, IDC_CHECK0);
    auto* check1 = FindControlAs<QCheckBox>(this, IDC_CHECK1);
    // Ticked entries are removed in order; a failure stops the next removal and the publishing.
    if (list && list->count > 0 && check0->isChecked()) code = Sheet()->RemoveProfile(list->entries[0]);
    // The second row counts only when it is shown.
    if (code == 0 && list && list->count > 1 && check1->isVisibleTo(this) && check1->isChecked())
        code = Sheet()->RemoveProfile(list->entries[1]);
    if (code == 0) code = Sheet()->PublishProfile();
    if (code == 0) return CSetupFinishPage::IDD;
    if (code == CConnectionSetupWizard::kCanceled) {
        Sheet()->EndDialog(IDCANCEL);
        return -1;
    }
    Report((code & 0xFFFF) == 2 ? QelEngineCode(0x80) : code);
    // Every failure is reported; only low bits 131 keep the page open, while any other code
    // cancels the wizard.
    if ((code & 0xFFFF) == 131) return -1;
    Sheet()->EndDialog(IDCANCEL);
    return -1;
}

CSetupFinishPage::CSetupFinishPage(CConnectionSetupWizard* sheet) : CWizardPage(sheet, IDD, IDS_WIZ_TITLE_FINISH, 121)
{
    Build({{-1, ControlKind::Label, 0, 0, 290, 10, nullptr, IDS_WIZ148_TEXT}});
}

void CSetupFinishPage::OnSetActive()
{
    // Finish only: going back would lead to pages whose work is done.
    Sheet()->SetWizardButtons(PSWIZB_FINISH);
    Sheet()->SetFinishText(LoadString(IDS_FINISH_TEXT));
    // Cancel is off, so Finish is the only way out.
    Sheet()->EnableButton(ID_WIZCANCEL, false);
}

CEnvkeyFileExportPage::CEnvkeyFileExportPage(CConnectionSetupWizard* sheet)
    : CWizardPage(sheet, IDD, IDS_WIZ_TITLE_EXPORT, 121)
{
    Build({
        {IDC_KEY_ICON, ControlKind::IconLabel, 0, 0, 20, 20, ""},
        {-1, ControlKind::Label, 30, 0, 260, 20, nullptr, IDS_WIZ149_TEXT},
        {IDC_EXPORT_LINK, ControlKind::Link, 150, 40, 120, 10, nullptr, IDS_WIZ_EXPORT_LINK},
    });
    FindControlAs<QLabel>(this, IDC_KEY_ICON)->setPixmap(ClientIconPixmap(IDC_KEY_ICON, 32));
    auto* link = FindControlAs<QLabel>(this, IDC_EXPORT_LINK);
    link->setAlignment(Qt::AlignRight | Qt::AlignTop);
    m_link = CTvLinkCtrl::Attach(link);
    if (m_link) connect(m_link, &CTvLinkCtrl::clicked, this, [this] { OnExportLink(); });
}

void CEnvkeyFileExportPage::OnSetActive()
{
    // Next is available only after an export has succeeded on this page.
    Sheet()->SetWizardButtons(PSWIZB_BACK | (m_exported ? PSWIZB_NEXT : 0));
}

void CEnvkeyFileExportPage::OnExportLink()
{
    const QString filter = LoadString(IDS_RAE_FILTER);
    const QString name = LoadString(IDS_RAE_DEFAULT_NAME);
    const QString folder = UserFolder();
    // Without a documents or desktop folder there is nowhere to offer, so the export stops before
    // the chooser opens.
    if (folder.isEmpty()) {
        Report(CODE_NO_DOCUMENTS_FOLDER);
        return;
    }
    const QString chosen = ThePresenter().ChooseSaveFile(this, QDir(folder).filePath(name), ChooserFilter(filter));
    // An empty path means the chooser was cancelled; nothing is exported.
    if (chosen.isEmpty()) return;
    const uint32_t code = Sheet()->App()->ProfileMgr().ExportEnvKey(chosen);
    if (code != 0) {
        // The export's own reason: its code alone has no text for the user.
        const QString reason = QString::fromUtf8(QelGetLastError()->message);
        TheLogger().Write("[error]", "%s", HResultToText(code).c_str());
        MessageBoxRequest box;
        box.owner = this;
        box.caption = LoadString(IDS_CAPTION_ERROR);
        box.text = FormatMessageText(LoadString(IDS_WIZ149_EXPORT_FAILED), {reason}).trimmed();
        ThePresenter().ShowMessage(box);
        // A failed export ends the wizard after its message.
        Sheet()->EndDialog(IDCANCEL);
        return;
    }
    m_exported = true;
    // The flag lets the application know the key was exported.
    Sheet()->App()->WriteProfileInt(QStringLiteral("EnvkeyExported"), 1);
    // Enabled directly, because the page's buttons were set when it became active.
    Sheet()->EnableButton(ID_WIZNEXT, true);
}

CSetupProcedureDispPage::CSetupProcedureDispPage(CConnectionSetupWizard* sheet)
    : CWizardPage(sheet, IDD, IDS_WIZ_TITLE_PROCEDURE, 127)
{
    Build({
        {-1, ControlKind::Label, 0, 0, 290, 10, nullptr, IDS_WIZ150_TEXT},
        {-1, ControlKind::Label, 0, 14, 290, 20, nullptr, IDS_WIZ150_STEP1},
        {-1, ControlKind::Label, 0, 36, 290, 20, nullptr, IDS_WIZ150_STEP2},
        {-1, ControlKind::Label, 0, 58, 290, 20, nullptr, IDS_WIZ150_STEP3},
        {-1, ControlKind::Label, 0, 82, 290, 10, nullptr, IDS_WIZ150_NOTE},
        {-1, ControlKind::Label, 0, 100, 290, 10, nullptr, IDS_WIZ150_CLOSE},
    });
}

void CSetupProcedureDispPage::OnSetActive()
{
    // The last page: its Finish button says "close"; Back returns to the key export page.
    Sheet()->SetWizardButtons(PSWIZB_BACK | PSWIZB_FINISH);
    Sheet()->SetFinishText(LoadString(IDS_CLOSE_TEXT));
    // Cancel is off on this page; OnWizardBack turns it on again.
    Sheet()->EnableButton(ID_WIZCANCEL, false);
}

int CSetupProcedureDispPage::OnWizardBack()
{
    Sheet()->EnableButton(ID_WIZCANCEL, true);
    Sheet()->SetFinishText(LoadString(IDS_FINISH_TEXT));
    // 0 moves to the previous page in order, the key export page, with Cancel and the Finish text
    // restored.
    return 0;
}
