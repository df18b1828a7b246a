// The setup wizard: a sheet of nine pages that finds the office's tovra-box, logs in, has a
// connection definition published for this PC and imported, or exports the PC environment key file.
// Pages name each other by their dialog template id; each arrival runs the page's OnSetActive.
#pragma once

#include <QDialog>
#include <QEventLoop>
#include <QLineEdit>
#include <QPointer>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "DialogLayout.h"
#include "EngineWrappers.h"
#include "ResultSlot.h"

class CTovraDuvuvaApp;
class CConnectionSetupWizard;
class CTvLinkCtrl;
class QCheckBox;
class QLabel;
class QPushButton;
class QRadioButton;
class QStackedWidget;

// Four fields of an IPv4 address, typed as in the standard address control: "." or a full field
// moves on, a dotted address pasted in any way (an input method's commit too) fills the fields (any
// other text changes nothing), a field over 255 is set to 255 with a message. The input method is off
// in the fields; a commit that still comes counts as the keys it stands for (full-width digits as
// digits, "。" and "．" as the dot), and its composition is never shown in a field.
// An empty text clears it; a text that is no dotted quad shows 0.0.0.0; reading gives the dotted
// text, blank fields as 0, and empty for 0.0.0.0.
class CIpAddressCtrl : public QWidget {
    Q_OBJECT
public:
    explicit CIpAddressCtrl(QWidget* parent);
    QString Address() const;
    void SetAddress(const QString& text);
    void Clear();
    // Focus into one field (0 = the first).
    void FocusField(int field);
    QLineEdit* Field(int i) const { return m_fields[static_cast<size_t>(i)]; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    int FieldIndex(const QObject* object) const;
    void AfterEdit(int field);
    // Takes a text pasted into a field the way the paste keys do; false when it was refused.
    bool Paste(int field, const QString& text);
    // The menu's paste, the middle button, a drop and an input method's commit, sent to Paste; true
    // when the event was taken.
    bool PasteFrom(int field, QEvent* event);
    // A typed dot: on to the next field.
    void Dot(int field);
    // Sets fields over 255 to 255 and tells the user once; true when one was.
    bool CorrectFields();
    void FocusAt(int field, bool atEnd);

    std::array<QLineEdit*, 4> m_fields{};
};

// Button flags of SetWizardButtons.
enum : int { PSWIZB_BACK = 1, PSWIZB_NEXT = 2, PSWIZB_FINISH = 4 };
// The sheet's buttons.
enum : int { ID_WIZBACK = 0x3023, ID_WIZNEXT = 0x3024, ID_WIZFINISH = 0x3025, ID_WIZCANCEL = 2 };

class CWizardPage : public QWidget {
    Q_OBJECT
public:
    CWizardPage(CConnectionSetupWizard* sheet, int templateId, int titleId, int heightDlu);
    int TemplateId() const { return m_templateId; }
    int TitleId() const { return m_titleId; }
    virtual void OnSetActive() {}
    virtual void OnKillActive() {}
    // A template id to go to, 0 for the neighbour, -1 to stay.
    virtual int OnWizardNext() { return 0; }
    virtual int OnWizardBack() { return 0; }

protected:
    CConnectionSetupWizard* Sheet() const { return m_sheet; }
    // Creates the page's controls from its table.
    void Build(const std::vector<ControlSpec>& table);
    // Shows a code with the page as owner; returns the button.
    int Report(uint32_t code);

private:
    CConnectionSetupWizard* m_sheet;
    int m_templateId;
    int m_titleId;
};

class CConnectionSetupWizard : public QDialog {
    Q_OBJECT
public:
    // The box client is the wizard's (a test's fake, or null for the engine's).
    CConnectionSetupWizard(CTovraDuvuvaApp* app, QWidget* parent, CBoxClient* client = nullptr);
    ~CConnectionSetupWizard() override;

    int DoModal();
    int GetPageIndex(int templateId) const;
    int ActiveIndex() const { return m_active; }
    CWizardPage* ActivePage() const;
    CWizardPage* Page(int index) const { return m_pages[static_cast<size_t>(index)]; }
    void SetActivePage(int index);
    void SetWizardButtons(int flags);
    void EnableButton(int id, bool enabled);
    void SetFinishText(const QString& text);
    QPushButton* Button(int id) const;
    void EndDialog(int result);
    CTovraDuvuvaApp* App() const { return m_app; }

    // Box operations. FindBox returns at once (the find page follows the result); the others wait
    // for the worker while the wizard stays responsive. 0, or the failure code.
    uint32_t FindBox(const QString& address);
    uint32_t SetAuth(const QString& loginId, const QString& password);
    uint32_t GetPublishedProfileList();
    uint32_t PublishProfile();
    uint32_t RemoveProfile(const PublishedQelProfile* profile);
    // The code an operation gives when the user canceled it.
    static constexpr uint32_t kCanceled = 0x800704C7u;

    const PublishedQelProfileList* PublishedList() const;
    bool Searching() const { return m_searching; }
    bool Busy() const { return m_searching || m_waiting; }

    QString m_boxAddress;
    QString m_companyName;
    QString m_siteName;
    QString m_boxId;

    // Button clicks (also the tests' way in).
    void OnNext();
    void OnBack();
    void OnFinish();
    void OnCancel();

protected:
    void reject() override;
    void closeEvent(QCloseEvent* event) override;

private:
    void OnFindBoxResult(BoxClientFindBoxResult* result);
    uint32_t WaitForOperation(bool started);
    void FinishOperation();
    void StopWorker();
    static void FindBoxCallback(BoxClientFindBoxResult* result, void* userData);
    static void GetProfileListCallback(BoxClientGetProfileListResult* result, void* userData);
    static void GetProfileCallback(BoxClientGetProfileResult* result, void* userData);
    static void RemoveProfileCallback(BoxClientRemoveProfileResult* result, void* userData);
    template <typename Record, void (*Free)(Record*)>
    static void Deliver(void* userData, Record* record, ResultSlot<Record, Free> CConnectionSetupWizard::*slot,
                        bool search);

    // The engine's callbacks name the wizard by this token: one that comes after the wizard is
    // gone finds no wizard and frees its record.
    void* CallbackToken() const { return reinterpret_cast<void*>(m_token); }

    CTovraDuvuvaApp* m_app;
    quintptr m_token;
    std::unique_ptr<CBoxClient> m_client;
    std::vector<CWizardPage*> m_pages;
    QStackedWidget* m_stack = nullptr;
    QLabel* m_title = nullptr;
    QPushButton* m_back = nullptr;
    QPushButton* m_next = nullptr;
    QPushButton* m_finish = nullptr;
    QPushButton* m_cancel = nullptr;
    int m_active = -1;
    bool m_searching = false;
    bool m_waiting = false;
    bool m_cancelRequested = false;
    bool m_ended = false;
    QEventLoop* m_loop = nullptr;
    ResultSlot<BoxClientFindBoxResult, BoxClientFindBoxResult_Free> m_findSlot;
    ResultSlot<BoxClientGetProfileResult, BoxClientGetProfileResult_Free> m_publishSlot;
    ResultSlot<BoxClientGetProfileListResult, BoxClientGetProfileListResult_Free> m_listSlot;
    ResultSlot<BoxClientRemoveProfileResult, BoxClientRemoveProfileResult_Free> m_removeSlot;
};

// The pages, by their dialog template ids.
class CSetupTypeSelectPage : public CWizardPage {
    Q_OBJECT
public:
    enum { IDD = 141, IDC_OFFICE = 1019, IDC_AWAY = 1020, IDC_HELP_LINK = 1031 };
    explicit CSetupTypeSelectPage(CConnectionSetupWizard* sheet);
    void OnSetActive() override;
    int OnWizardNext() override;
    void OnHelpLink();

private:
    CTvLinkCtrl* m_link = nullptr;
};

class CTovraboxFindPage : public CWizardPage {
    Q_OBJECT
public:
    enum { IDD = 162, IDC_TEXT = 1007 };
    explicit CTovraboxFindPage(CConnectionSetupWizard* sheet);
    void OnSetActive() override;
    void OnKillActive() override;
    int OnWizardNext() override { return -1; }
    void OnTimer();
    int Dots() const { return m_dots; }

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    QString m_baseText;
    int m_dots = 0;
    int m_timer = 0;
};

class CTovraboxConfirmationPage : public CWizardPage {
    Q_OBJECT
public:
    enum { IDD = 144, IDC_THIS_BOX = 1020, IDC_OTHER_BOX = 1021, IDC_ADDRESS = 1022, IDC_COMPANY = 1030, IDC_SITE = 1031 };
    explicit CTovraboxConfirmationPage(CConnectionSetupWizard* sheet);
    void OnSetActive() override;
    int OnWizardNext() override;
    int OnWizardBack() override { return CSetupTypeSelectPage::IDD; }
};

class CTovraboxIpAddressInputPage : public CWizardPage {
    Q_OBJECT
public:
    enum { IDD = 145, IDC_ADDRESS = 1022 };
    explicit CTovraboxIpAddressInputPage(CConnectionSetupWizard* sheet);
    void OnSetActive() override;
    int OnWizardNext() override;
    int OnWizardBack() override { return CSetupTypeSelectPage::IDD; }
};

class CTovraboxLoginPage : public CWizardPage {
    Q_OBJECT
public:
    enum { IDD = 146, IDC_LOGIN_ID = 1001, IDC_PASSWORD = 1002 };
    static constexpr int kMaxLength = 32;
    explicit CTovraboxLoginPage(CConnectionSetupWizard* sheet);
    void OnSetActive() override;
    int OnWizardNext() override;
    int OnWizardBack() override { return CTovraboxConfirmationPage::IDD; }
};

class CPublishedProfileRemovePage : public CWizardPage {
    Q_OBJECT
public:
    enum { IDD = 147, IDC_CHECK0 = 1025, IDC_CHECK1 = 1026, IDC_PUBLISHED0 = 1027, IDC_PUBLISHED1 = 1028,
           IDC_LAST0 = 1029, IDC_LAST1 = 1030 };
    explicit CPublishedProfileRemovePage(CConnectionSetupWizard* sheet);
    void OnSetActive() override;
    int OnWizardNext() override;
    int OnWizardBack() override { return CTovraboxLoginPage::IDD; }
};

class CSetupFinishPage : public CWizardPage {
    Q_OBJECT
public:
    enum { IDD = 148 };
    explicit CSetupFinishPage(CConnectionSetupWizard* sheet);
    void OnSetActive() override;
};

class CEnvkeyFileExportPage : public CWizardPage {
    Q_OBJECT
public:
    enum { IDD = 149, IDC_EXPORT_LINK = 1028, IDC_KEY_ICON = 130 };
    explicit CEnvkeyFileExportPage(CConnectionSetupWizard* sheet);
    void OnSetActive() override;
    int OnWizardNext() override { return 0; }
    int OnWizardBack() override { return CSetupTypeSelectPage::IDD; }
    void OnExportLink();
    bool Exported() const { return m_exported; }

private:
    CTvLinkCtrl* m_link = nullptr;
    bool m_exported = false;
};

class CSetupProcedureDispPage : public CWizardPage {
    Q_OBJECT
public:
    enum { IDD = 150 };
    explicit CSetupProcedureDispPage(CConnectionSetupWizard* sheet);
    void OnSetActive() override;
    int OnWizardBack() override;
};

// The text of a box's published time or a last connection ("なし" for none).
QString PublishedTimeText(const struct tm& value, bool lastConnection);
