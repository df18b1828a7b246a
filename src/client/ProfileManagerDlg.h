// The connection definition manager: lists the store's definitions, adds one from a file, deletes
// one or all. Mode 1 imports at once (a handed-over file, or the file chooser when none was given).
// Also the start-up question whether to import definition files now.
#pragma once

#include <QAbstractTableModel>
#include <QDialog>
#include <QRect>
#include <cstdint>

class CQelProfileMgr;
class CTovraDuvuvaApp;
class QPushButton;
class QTreeView;

// The list's rows are the store's entries, read on request.
class CProfileListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit CProfileListModel(CQelProfileMgr& store, QObject* parent = nullptr);
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    // Takes the store's count after a change made outside the model.
    void SetItemCount();
    // Drops one row that the store has just removed.
    void DeleteRow(int row);

private:
    CQelProfileMgr& m_store;
    int m_count = 0;
};

class CProfileManagerDlg : public QDialog {
    Q_OBJECT
public:
    enum { IDD = 136, IDC_LIST = 1011, IDC_ADD = 4, IDC_DELETE = 3, IDC_DELETE_ALL = 5, IDC_CLOSE = 1 };
    static constexpr int kMargin = 15;   // pixels from the window's right and bottom edges
    static constexpr int kListGap = 8;   // pixels between the list and the buttons

    CProfileManagerDlg(CTovraDuvuvaApp* app, QWidget* parent, int mode, const QString& path);

    // Shows the dialog modally; the result is not used by callers.
    int DoModal();
    // The text of one cell, as the list shows it.
    static QString CellText(const struct QelProfileSummary& entry, int column);
    int SelectedRow() const { return m_selected; }
    int DateColumnWidth() const { return m_dateWidth; }

    void OnAdd();
    void OnDelete();
    void OnDeleteAll();
    // Imports path; 0 (also after a failure already shown), or a code for the caller to show.
    uint32_t ImportFile(const QString& path, int* index);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void InitList();
    void LayoutControls();
    void OnSelectionChanged();
    void UpdateDeleteAll();
    // The box id of the selected row (empty: none), and the row of a box id selected again.
    QString SelectedBoxId() const;
    void Reselect(const QString& boxId);

    CTovraDuvuvaApp* m_app;
    CQelProfileMgr& m_store;
    CProfileListModel* m_model = nullptr;
    QTreeView* m_list = nullptr;
    QPushButton* m_add = nullptr;
    QPushButton* m_delete = nullptr;
    QPushButton* m_deleteAll = nullptr;
    QPushButton* m_close = nullptr;
    QRect m_clientRect;
    int m_selected = -1;
    int m_dateWidth = 0;
    QString m_path;
    int m_mode;
    bool m_shown = false;
};

class CImportProfileConfirmDlg : public QDialog {
    Q_OBJECT
public:
    enum { IDD = 157, IDC_IMPORT = 1, IDC_NO_IMPORT = 2, IDC_SKIP = 1029 };
    explicit CImportProfileConfirmDlg(QWidget* parent);
    // IDOK (import) or IDCANCEL; the check box's state is read either way.
    int DoModal();
    bool SkipNextTime() const { return m_skip; }

protected:
    void done(int result) override;

private:
    bool m_skip = false;
};
