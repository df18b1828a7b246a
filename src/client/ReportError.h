// The one routine that shows a failure code to the user and logs it, the message-text formatter and
// the mapping of a failed connection to the code that tells the user why.
#pragma once

#include <QString>
#include <QVariant>
#include <cstdint>
#include <vector>

#include "Presenter.h"

class CTovraDuvuvaApp;
class QWidget;
struct QelError;

// An insert of a message text: a number or a text.
using MessageInsert = QVariant;

// Formats a text in message-table syntax: "%N" or "%N!fmt!" take inserts[N-1] (printf conversion
// d, u, x, X or s), "%%" is a percent sign. A missing insert leaves the directive as it stands.
QString FormatMessageText(const QString& text, const std::vector<MessageInsert>& inserts);

// What a code shows: caption, icon, buttons and the formatted text (inserts are %2 and %3).
MessageBoxRequest DescribeCode(uint32_t code, const MessageInsert& arg1 = {}, const MessageInsert& arg2 = {});

// Shows the box for code and logs it; returns the button (IDOK for a code that is not a failure,
// without showing anything). owner null: the main window's last active popup, or none.
int ReportError(CTovraDuvuvaApp* app, QWidget* owner, uint32_t code, const MessageInsert& arg1 = {},
                const MessageInsert& arg2 = {});

// The code and inserts that tell why a connection attempt failed; code 0 means show nothing.
struct ConnectFailure {
    uint32_t code = 0;
    MessageInsert arg1;
    MessageInsert arg2;
};
ConnectFailure MapConnectFailure(const QelError& error);

// The main window's last active popup (the main window itself when no popup is up); null before the
// main window exists.
QWidget* MainFrameLastActivePopup();
