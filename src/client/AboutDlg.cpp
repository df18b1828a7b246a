/*
 * Builds the about dialog from a table of control specs laid out in dialog units. It then sets the
 * icon and version text, wires the OK button and turns the licence label into a link. Clicking the
 * link asks the presenter to open the licence path taken from the app. A missing path or a failed
 * open is logged and reported to the user.
 */
#include "AboutDlg.h"

#include <QLabel>
#include <QPushButton>
#include <cerrno>
#include <vector>

#include "ClientCodes.h"
#include "DialogLayout.h"
#include "Icons.h"
#include "Logger.h"
#include "Presenter.h"
#include "ReportError.h"
#include "TovraDuvuvaApp.h"
#include "TvLinkCtrl.h"

namespace {

constexpr int kWidth = 239;
constexpr int kHeight = 189;
constexpr int kIconId = 1101;

// Each spec holds the id, kind, x, y, width, height and text, all positions in dialog units; -1
// means no id, and id 1 is the button looked up later for OK.
const std::vector<ControlSpec> kControls = {
    {-1, ControlKind::Label, 40, 10, 190, 10, "tovra-access for Windows"},
    {-1, ControlKind::Label, 40, 22, 190, 10, "Copyright (C) HALVANE Corporation. All rights reserved."},
    {IDC_ABOUT_VERSION, ControlKind::Label, 40, 34, 190, 10, "version"},
    {-1, ControlKind::Label, 10, 54, 220, 10, "This product includes the following open source software."},
    {-1, ControlKind::Label, 10, 68, 220, 36,
     "OpenVPN - a secure tunnel daemon.\nCopyright (C) OpenVPN Inc. Licensed under the GNU General Public License version 2."},
    {-1, ControlKind::Label, 10, 106, 220, 36,
     "OpenSSL - a toolkit for the TLS and SSL protocols and general-purpose cryptography.\nCopyright (C) The OpenSSL "
     "Project Authors. Licensed under the Apache License 2.0."},
    {IDC_ABOUT_LICENSE, ControlKind::Label, 95, 148, 50, 10, "License"},
    {1, ControlKind::DefaultPushButton, 95, 166, 50, 14, "OK"},
};

}  // namespace

CAboutDlg::CAboutDlg(CTovraDuvuvaApp* app, QWidget* parent) : QDialog(parent), m_app(app)
{
    setObjectName(QStringLiteral("CAboutDlg"));
    setWindowTitle(QString::fromUtf8("バージョン情報"));
    const QFont font = DialogFont(9);
    setFont(font);
    const DialogUnits units = UnitsOf(font);
    // The size is given in dialog units and converted through the font's metrics, so the dialog
    // scales with the font.
    setFixedSize(units.px(kWidth), units.py(kHeight));
    BuildControls(this, kControls, units);
    // Word wrap is turned on for every label, including the two notices that span several lines.
    for (QLabel* label : findChildren<QLabel*>()) label->setWordWrap(true);

    auto* icon = new QLabel(this);
    icon->setPixmap(ClientIconPixmap(128, 32));
    // The position is in dialog units, but the size is a fixed 32 pixels to match the pixmap.
    icon->setGeometry(units.px(10), units.py(10), 32, 32);
    SetControlId(icon, kIconId);

    // The version line: "version " and the product version.
    if (auto* version = FindControlAs<QLabel>(this, IDC_ABOUT_VERSION))
        version->setText(QStringLiteral("version ") + (app ? app->ProductVersion() : QString()));
    auto* license = FindControlAs<QLabel>(this, IDC_ABOUT_LICENSE);
    if (license) license->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    // When Attach gives null, m_link stays null and no click handler is connected.
    m_link = CTvLinkCtrl::Attach(license);
    if (m_link) connect(m_link, &CTvLinkCtrl::clicked, this, [this] { OnLicenseLink(); });
    if (auto* ok = FindControlAs<QPushButton>(this, 1)) connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}

void CAboutDlg::OnLicenseLink()
{
    const QString path = m_app ? m_app->GetLicensePath() : QString();
    if (path.isEmpty() || !ThePresenter().Open(path)) {
        // With no path, ENOENT is logged; otherwise the errno value left after Open returned false
        // is logged.
        const int err = path.isEmpty() ? ENOENT : errno;
        TheLogger().Write("[error]", "%s@%s:%d", HResultToText(HResultFromErrno(err)).c_str(), "AboutDlg", 66);
        ReportError(m_app, nullptr, CODE_BROWSER_FAILED);
    }
}
