// The about box: product line, maker, version, notices of the open-source components and a link to
// the licence document.
#pragma once

#include <QDialog>

class CTovraDuvuvaApp;
class CTvLinkCtrl;

enum : int { IDC_ABOUT_VERSION = 1012, IDC_ABOUT_LICENSE = 1038 };

class CAboutDlg : public QDialog {
    Q_OBJECT
public:
    CAboutDlg(CTovraDuvuvaApp* app, QWidget* parent);
    void OnLicenseLink();

private:
    CTovraDuvuvaApp* m_app;
    CTvLinkCtrl* m_link = nullptr;
};
