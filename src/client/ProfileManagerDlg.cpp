/*
 * Runs the connection definition manager dialog and the start-up import question.
 * CProfileListModel shows the store's entries as two text columns and must be told the new row
 * count after every add or delete; the dialog keeps its selected row in m_selected, which Delete
 * uses and which an import restores by box id because the store may reorder its entries. Import
 * goes through ImportFile, which shows most failures itself and returns only codes the caller
 * still has to show. The confirm dialog records its check box however it is closed.
 */
#include "ProfileManagerDlg.h"

#include <QCheckBox>
#include <QDir>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QStandardPaths>
#include <QTimer>
#include <QTreeView>
#include <ctime>
#include <vector>

#include "AppStatus.h"
#include "ClientCodes.h"
#include "DialogLayout.h"
#include "EngineWrappers.h"
#include "Logger.h"
#include "Presenter.h"
#include "ReportError.h"
#include "StringTable.h"
#include "TovraDuvuvaApp.h"

namespace {

// Sizes in dialog units, turned into pixels by units.px and units.py.
constexpr int kManagerWidth = 306;
constexpr int kManagerHeight = 94;
constexpr int kConfirmWidth = 200;
constexpr int kConfirmHeight = 70;

// Builds a table whose texts come from the string table (text ids in place of the texts).
struct TextSpec {
    int id;
    ControlKind kind;
    int x, y, width, height;
    int textId;
};

// The table holds raw pointers into texts, so texts must stay alive until BuildControls returns;
// the reserve keeps its elements from being moved while those pointers are taken.
void BuildFromStrings(QWidget* parent, const std::vector<TextSpec>& specs, const DialogUnits& units)
{
    std::vector<QByteArray> texts;
    texts.reserve(specs.size());
    std::vector<ControlSpec> table;
    for (const TextSpec& s : specs) {
        texts.push_back(LoadString(s.textId).toUtf8());
        table.push_back({s.id, s.kind, s.x, s.y, s.width, s.height, texts.back().constData()});
    }
    BuildControls(parent, table, units);
}

// "name (*.x)|*.x||" as the file chooser takes it: "name (*.x)" pairs joined by ";;".
QString ChooserFilter(const QString& filter)
{
    // Example: "Files (*.x)|*.x|All (*.*)|*.*||" splits into four parts; the even ones are kept,
    // giving "Files (*.x);;All (*.*)". A last name with no pattern after it is dropped.
    const QStringList parts = filter.split(QLatin1Char('|'), Qt::SkipEmptyParts);
    QStringList out;
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) out << parts[i];
    return out.join(QStringLiteral(";;"));
}

}  // namespace

// The count is cached so the model can tell the view exactly which rows appeared or vanished when
// the store changes.
CProfileListModel::CProfileListModel(CQelProfileMgr& store, QObject* parent)
    : QAbstractTableModel(parent), m_store(store), m_count(store.Count())
{
}

int CProfileListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : m_count;
}

int CProfileListModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : 2;
}

QVariant CProfileListModel::data(const QModelIndex& index, int role) const
{
    if (role != Qt::DisplayRole || !index.isValid()) return {};
    // The row is read from the store on every request; a row the store no longer has shows as
    // empty.
    const QelProfileSummary* entry = m_store.GetSummary(index.row());
    if (!entry) return {};
    return CProfileManagerDlg::CellText(*entry, index.column());
}

QVariant CProfileListModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    if (section == 0) return LoadString(IDS_COLUMN_COMPANY);
    if (section == 1) return LoadString(IDS_COLUMN_ISSUED);
    return {};
}

void CProfileListModel::SetItemCount()
{
    // Rows are added or dropped at the end, never reset, so the view keeps its selection and its
    // columns; the store may have sorted its entries anew, so every row is read again.
    const int count = m_store.Count();
    // Example: going from 3 to 5 entries inserts rows 3..4, then rows 0..4 of both columns are
    // marked changed.
    if (count > m_count) {
        beginInsertRows(QModelIndex(), m_count, count - 1);
        m_count = count;
        endInsertRows();
    } else if (count < m_count) {
        beginRemoveRows(QModelIndex(), count, m_count - 1);
        m_count = count;
        endRemoveRows();
    }
    // Skipped at zero rows, where index(-1, …) would be invalid.
    if (m_count > 0) emit dataChanged(index(0, 0), index(m_count - 1, columnCount() - 1));
}

void CProfileListModel::DeleteRow(int row)
{
    // The store has already dropped the entry, so only the cached count and the view change here;
    // a row outside the list is ignored.
    if (row < 0 || row >= m_count) return;
    beginRemoveRows(QModelIndex(), row, row);
    --m_count;
    endRemoveRows();
}

QString CProfileManagerDlg::CellText(const QelProfileSummary& entry, int column)
{
    if (column == 0) return DestinationName(entry);
    if (column == 1) {
        // A time that cannot be converted gives -1 and the cell shows "Unknown".
        const time_t when = LocalTmToTime(entry.createTime);
        if (when == static_cast<time_t>(-1)) return QStringLiteral("Unknown");
        return FormatLocalTime(when, IDS_FMT_DATETIME);
    }
    return QString();
}

CProfileManagerDlg::CProfileManagerDlg(CTovraDuvuvaApp* app, QWidget* parent, int mode, const QString& path)
    : QDialog(parent), m_app(app), m_store(app->ProfileMgr()), m_path(path), m_mode(mode)
{
    setObjectName(QStringLiteral("CProfileManagerDlg"));
    // A caption bar and a sizing border, no system menu.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    setWindowTitle(LoadString(IDS_MANAGER_CAPTION));
    const QFont font = DialogFont(9);
    setFont(font);
    const DialogUnits units = UnitsOf(font);
    resize(units.px(kManagerWidth), units.py(kManagerHeight));
    BuildFromStrings(this,
                     {
                         {-1, ControlKind::Label, 7, 7, 60, 8, IDS_MANAGER_LABEL},
                         {IDC_ADD, ControlKind::PushButton, 7, 73, 50, 14, IDS_MANAGER_ADD},
                         {IDC_DELETE, ControlKind::PushButton, 61, 73, 50, 14, IDS_MANAGER_DELETE},
                         {IDC_DELETE_ALL, ControlKind::PushButton, 115, 73, 50, 14, IDS_MANAGER_DELETE_ALL},
                         {IDC_CLOSE, ControlKind::DefaultPushButton, 249, 73, 50, 14, IDS_MANAGER_CLOSE},
                     },
                     units);
    // The buttons are looked up by id because BuildFromStrings makes them without handing them
    // back.
    m_add = FindControlAs<QPushButton>(this, IDC_ADD);
    m_delete = FindControlAs<QPushButton>(this, IDC_DELETE);
    m_deleteAll = FindControlAs<QPushButton>(this, IDC_DELETE_ALL);
    m_close = FindControlAs<QPushButton>(this, IDC_CLOSE);

    // m_list is assigned only after the buttons are found; resizeEvent tests it so LayoutControls
    // never runs before every control it moves exists.
    m_list = new QTreeView(this);
    SetControlId(m_list, IDC_LIST);
    m_list->setGeometry(units.px(7), units.py(18), units.px(292), units.py(50));
    m_list->setRootIsDecorated(false);
    m_list->setItemsExpandable(false);
    m_list->setUniformRowHeights(true);
    m_list->setAllColumnsShowFocus(true);
    m_list->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_list->header()->setStretchLastSection(false);
    m_list->header()->setSectionsMovable(false);
    m_model = new CProfileListModel(m_store, this);
    m_list->setModel(m_model);
    connect(m_list->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { OnSelectionChanged(); });

    connect(m_add, &QPushButton::clicked, this, [this] { OnAdd(); });
    connect(m_delete, &QPushButton::clicked, this, [this] { OnDelete(); });
    connect(m_deleteAll, &QPushButton::clicked, this, [this] { OnDeleteAll(); });
    connect(m_close, &QPushButton::clicked, this, &QDialog::accept);

    // The first size, kept so showEvent can make it the minimum.
    m_clientRect = rect();
    InitList();
    UpdateDeleteAll();
    // Nothing is selected yet, so Delete starts disabled; Delete All follows the store's count.
    m_delete->setEnabled(false);
}

int CProfileManagerDlg::DoModal()
{
    // In import mode the import starts as soon as the dialog is up.
    if (m_mode == 1) QTimer::singleShot(0, this, [this] { OnAdd(); });
    return exec();
}

void CProfileManagerDlg::InitList()
{
    // The date column is as wide as the longest date it can show: every field with its most
    // digits, each digit the font's widest.
    struct tm sample {};
    sample.tm_year = 2111 - 1900;
    sample.tm_mon = 11;
    sample.tm_mday = 31;
    sample.tm_hour = 23;
    sample.tm_min = 59;
    sample.tm_sec = 59;
    // Each field at its largest value, formatted with the same format as the cells.
    QString text = FormatLocalTime(LocalTmToTime(sample), IDS_FMT_DATETIME);
    const QFontMetrics metrics(m_list->font());
    QChar widest = QLatin1Char('0');
    // Example: if '4' is wider than every other digit, every digit in the sample becomes '4', so
    // no real date can be wider.
    for (char d = '1'; d <= '9'; ++d)
        if (metrics.horizontalAdvance(QLatin1Char(d)) > metrics.horizontalAdvance(widest)) widest = QLatin1Char(d);
    for (QChar& c : text)
        if (c.isDigit()) c = widest;
    // Room for the cell's own margins besides the text.
    m_dateWidth = metrics.horizontalAdvance(text) + 12;
    m_list->setColumnWidth(1, m_dateWidth);
    // The name column takes what the date column leaves of the list's client width, after every
    // resize and also when a scroll bar comes or goes.
    m_list->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    LayoutControls();
}

void CProfileManagerDlg::LayoutControls()
{
    const QRect client = rect();
    // rect().right() is width − 1, so right() + 1 is the width: with a 600-pixel client and a
    // 75-pixel button, Close goes to x = 600 − 15 − 75 = 510.
    const QPoint closeAt(client.right() + 1 - kMargin - m_close->width(), client.bottom() + 1 - kMargin - m_close->height());
    const int dy = closeAt.y() - m_close->y();
    m_close->move(closeAt);
    // The other buttons keep their x and move down or up by the same amount as Close, so the row
    // stays level.
    for (QPushButton* b : {m_add, m_delete, m_deleteAll}) b->move(b->x(), b->y() + dy);
    const int top = m_list->y();
    const int left = m_add->x();
    const int right = m_close->geometry().right();
    const int bottom = m_close->y() - kListGap;
    // The list spans from Add's left edge to Close's right edge and ends kListGap above the
    // buttons; max keeps its height from going negative when the window is very short.
    m_list->setGeometry(left, top, right - left + 1, std::max(0, bottom - top));
}

void CProfileManagerDlg::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // Only the first show sets the minimum and lays out again; later shows keep the user's size.
    if (!m_shown) {
        // The dialog cannot become smaller than its first size.
        m_shown = true;
        setMinimumSize(m_clientRect.size());
        LayoutControls();
    }
}

void CProfileManagerDlg::resizeEvent(QResizeEvent* event)
{
    QDialog::resizeEvent(event);
    if (m_list) LayoutControls();
}

void CProfileManagerDlg::OnSelectionChanged()
{
    const QModelIndexList rows = m_list->selectionModel()->selectedRows();
    // Single selection, so at most one row; -1 means none.
    m_selected = rows.isEmpty() ? -1 : rows.first().row();
    m_delete->setEnabled(m_selected >= 0);
}

void CProfileManagerDlg::UpdateDeleteAll()
{
    m_deleteAll->setEnabled(m_store.Count() > 0);
}

void CProfileManagerDlg::OnAdd()
{
    TRACE_SCOPE("CProfileManagerDlg::OnAdd");
    int index = -1;
    uint32_t code = 0;
    // A path handed to the dialog is used once: it is cleared before importing, so later Add
    // clicks open the file chooser.
    if (!m_path.isEmpty()) {
        const QString path = m_path;
        m_path.clear();
        code = ImportFile(path, &index);
        // Only in import mode and only when the import returned a row is the success box shown,
        // naming the definition's destination.
        if (code == 0 && m_mode == 1 && index != -1) {
            const QelProfileSummary* entry = m_store.GetSummary(index);
            if (!entry) {
                code = CODE_UNKNOWN_PROFILE;
            } else {
                MessageBoxRequest box;
                box.owner = this;
                box.caption = LoadString(IDS_CAPTION_INFO);
                box.text = FormatMessageText(LoadString(IDS_IMPORT_DONE), {DestinationName(*entry)});
                box.icon = BoxIcon::Information;
                ThePresenter().ShowMessage(box);
            }
        }
    } else {
        const QString filter = LoadString(IDS_RAK_FILTER);
        const QString defaultName = LoadString(IDS_RAK_DEFAULT_NAME);
        QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
        // Falls back from the documents folder to the desktop; with neither, the error is shown
        // and nothing is imported.
        if (folder.isEmpty()) {
            TheLogger().Write("[info]", "%s", "documents folder not found");
            folder = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
        }
        if (folder.isEmpty()) {
            ReportError(m_app, this, CODE_NO_DOCUMENTS_FOLDER);
            return;
        }
        const QString initial = QDir(folder).filePath(defaultName);
        const QString chosen = ThePresenter().ChooseOpenFile(this, initial, ChooserFilter(filter));
        // An empty result means the chooser was canceled.
        if (chosen.isEmpty()) return;
        code = ImportFile(chosen, &index);
    }
    // ImportFile has already shown its own failures; only codes it passes back, or the missing
    // summary above, are shown here.
    if (code != 0) ReportError(m_app, this, code);
}

QString CProfileManagerDlg::SelectedBoxId() const
{
    const QelProfileSummary* entry = m_selected >= 0 ? m_store.GetSummary(m_selected) : nullptr;
    // Empty when nothing is selected, the store has no entry at that row, or the entry has no box
    // id.
    return entry && entry->boxId ? FromAnsi(entry->boxId) : QString();
}

void CProfileManagerDlg::Reselect(const QString& boxId)
{
    const int row = boxId.isEmpty() ? -1 : m_store.GetIndexWithBoxId(boxId);
    if (row >= 0) {
        m_list->setCurrentIndex(m_model->index(row, 0));
        m_list->scrollTo(m_model->index(row, 0));
    } else {
        m_list->clearSelection();
    }
    // Runs after either branch so m_selected and the Delete button match what the list now
    // selects.
    OnSelectionChanged();
}

uint32_t CProfileManagerDlg::ImportFile(const QString& path, int* index)
{
    *index = -1;
    // The selected definition stays selected, wherever the store sorts it after the import.
    const QString selectedBoxId = SelectedBoxId();
    // The low 16 bits choose how a failure is handled.
    uint32_t code = m_store.ImportProfile(path, index, false);
    if (code != 0) {
        switch (code & 0xFFFF) {
        case 21:
            // ReportError shows a box and returns the button; anything other than Yes leaves the
            // store as it was and returns 0 with no row.
            if (ReportError(m_app, this, code) != IDYES) {
                *index = -1;
                return 0;
            }
            // On Yes the same file is imported again with the last argument true; a failure of
            // that second try goes back to the caller to show.
            code = m_store.ImportProfile(path, index, true);
            if (code != 0) return code;
            break;
        case 23:
            // An older file counts as one already added.
            ReportError(m_app, this, QelEngineCode(22));
            *index = -1;
            return 0;
        // Shown here and answered with 0, so the caller does not show it a second time.
        default:
            ReportError(m_app, this, code);
            *index = -1;
            return 0;
        }
    }
    // The row count is refreshed before reselecting, so the restored row index is valid in the
    // view.
    m_model->SetItemCount();
    Reselect(selectedBoxId);
    UpdateDeleteAll();
    return 0;
}

void CProfileManagerDlg::OnDelete()
{
    MessageBoxRequest box;
    box.owner = this;
    box.caption = LoadString(IDS_APP_TITLE);
    box.text = LoadString(IDS_CONFIRM_DELETE);
    box.icon = BoxIcon::Exclamation;
    box.buttons = BoxButtons::YesNo;
    if (ThePresenter().ShowMessage(box) != IDYES) return;
    // The row is taken before the store changes, since the selection is cleared below.
    const int row = m_selected;
    // On failure the list and selection stay as they were.
    if (!m_store.Remove(row)) {
        ReportError(m_app, this, EngineFailureCode());
        return;
    }
    // Selection and current index are cleared before the row goes, so no index points at a row the
    // model is about to drop.
    m_list->clearSelection();
    m_list->setCurrentIndex(QModelIndex());
    m_model->DeleteRow(row);
    // Sets m_selected back to -1 and disables Delete.
    OnSelectionChanged();
    UpdateDeleteAll();
}

void CProfileManagerDlg::OnDeleteAll()
{
    MessageBoxRequest box;
    box.owner = this;
    box.caption = LoadString(IDS_APP_TITLE);
    box.text = LoadString(IDS_CONFIRM_DELETE_ALL);
    box.icon = BoxIcon::Exclamation;
    box.buttons = BoxButtons::YesNo;
    if (ThePresenter().ShowMessage(box) != IDYES) return;
    // The selection is cleared before the store empties, so no selected index refers to a removed
    // row.
    m_list->clearSelection();
    if (!m_store.RemoveAll()) {
        ReportError(m_app, this, EngineFailureCode());
        return;
    }
    // Drops every row; with zero rows no change signal follows.
    m_model->SetItemCount();
    OnSelectionChanged();
    UpdateDeleteAll();
}

CImportProfileConfirmDlg::CImportProfileConfirmDlg(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("CImportProfileConfirmDlg"));
    setWindowTitle(LoadString(IDS_CONFIRM_IMPORT_CAPTION));
    const QFont font = DialogFont(9);
    setFont(font);
    const DialogUnits units = UnitsOf(font);
    // Unlike the manager, this dialog cannot be resized.
    setFixedSize(units.px(kConfirmWidth), units.py(kConfirmHeight));
    BuildFromStrings(this,
                     {
                         {-1, ControlKind::Label, 10, 10, 180, 10, IDS_CONFIRM_IMPORT_TEXT},
                         {IDC_IMPORT, ControlKind::DefaultPushButton, 40, 28, 60, 14, IDS_CONFIRM_IMPORT_YES},
                         {IDC_NO_IMPORT, ControlKind::PushButton, 104, 28, 60, 14, IDS_CONFIRM_IMPORT_NO},
                         {IDC_SKIP, ControlKind::CheckBox, 10, 50, 180, 10, IDS_CONFIRM_IMPORT_SKIP},
                     },
                     units);
    if (auto* b = FindControlAs<QPushButton>(this, IDC_IMPORT)) connect(b, &QPushButton::clicked, this, &QDialog::accept);
    if (auto* b = FindControlAs<QPushButton>(this, IDC_NO_IMPORT))
        connect(b, &QPushButton::clicked, this, &QDialog::reject);
}

int CImportProfileConfirmDlg::DoModal()
{
    // Any way of closing other than the import button, including Escape or the close box, counts
    // as IDCANCEL.
    return exec() == QDialog::Accepted ? IDOK : IDCANCEL;
}

void CImportProfileConfirmDlg::done(int result)
{
    // Whichever way it ends, the check box counts.
    if (auto* check = FindControlAs<QCheckBox>(this, IDC_SKIP)) m_skip = check->isChecked();
    QDialog::done(result);
}
