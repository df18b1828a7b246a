/*
 * Turns a failure code into a message box and a log line. DescribeCode picks the text from the
 * string table by the code's facility and number and sets the caption, icon and buttons;
 * FormatMessageText fills %n placeholders, each optionally followed by a printf spec in '!' marks,
 * from the inserts. ReportError shows the box through the presenter unless the session has ended,
 * then logs the code, the button and the text. MapConnectFailure turns an engine error into a
 * client code with its inserts.
 */
#include "ReportError.h"

#include <QApplication>
#include <QWidget>
#include <cstdio>
#include <cstring>

#include "ClientCodes.h"
#include "Logger.h"
#include "QelError_linux.h"
#include "StringTable.h"
#include "TovraDuvuvaApp.h"

namespace {

// The printf conversion of a "!fmt!" part applied to one insert.
QString FormatInsert(const MessageInsert& insert, const QString& spec)
{
    // Example: "%1!04x!" with 255 gives spec "04x", flags "04", format "%04llx", text "00ff". A
    // length letter such as the 'l' in "ld" is not an allowed flag, so that insert is shown as
    // plain text.
    if (spec.isEmpty() || spec == QLatin1String("s") || spec == QLatin1String("ls")) return insert.toString();
    QChar conv = spec.back();
    QByteArray flags = spec.left(spec.size() - 1).toLatin1();
    // Only width/precision/flag characters may stand before the conversion.
    for (char c : flags)
        if (!(c == '-' || c == '+' || c == ' ' || c == '#' || c == '0' || c == '.' || (c >= '1' && c <= '9')))
            return insert.toString();
    char out[128];
    QByteArray fmt = "%" + flags;
    switch (conv.toLatin1()) {
    case 'd':
    case 'i':
        std::snprintf(out, sizeof out, (fmt + "lld").constData(), insert.toLongLong());
        return QString::fromLatin1(out);
    case 'u':
        std::snprintf(out, sizeof out, (fmt + "llu").constData(), insert.toULongLong());
        return QString::fromLatin1(out);
    case 'x':
        std::snprintf(out, sizeof out, (fmt + "llx").constData(), insert.toULongLong());
        return QString::fromLatin1(out);
    case 'X':
        std::snprintf(out, sizeof out, (fmt + "llX").constData(), insert.toULongLong());
        return QString::fromLatin1(out);
    default:
        return insert.toString();
    }
}

// "\r\n" is replaced first, so a Windows line end becomes one \n and not two.
QString LogText(QString text)
{
    // One log line per message: line ends are written as the two characters \ and n.
    text.replace(QLatin1String("\r\n"), QLatin1String("\\n"));
    text.replace(QLatin1Char('\n'), QLatin1String("\\n"));
    text.replace(QLatin1Char('\r'), QLatin1String("\\n"));
    return text;
}

}  // namespace

QString FormatMessageText(const QString& text, const std::vector<MessageInsert>& inserts)
{
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        QChar c = text[i];
        if (c != QLatin1Char('%') || i + 1 >= text.size()) {
            out += c;
            continue;
        }
        QChar next = text[i + 1];
        if (next == QLatin1Char('%')) {
            out += QLatin1Char('%');
            ++i;
            continue;
        }
        // A '%' followed by '0' or by any non-digit is kept as a literal '%'.
        if (!next.isDigit() || next == QLatin1Char('0')) {
            out += c;
            continue;
        }
        qsizetype j = i + 1;
        int number = 0;
        while (j < text.size() && text[j].isDigit() && j < i + 3) number = number * 10 + text[j++].digitValue();
        QString spec;
        qsizetype end = j;
        if (j < text.size() && text[j] == QLatin1Char('!')) {
            qsizetype close = text.indexOf(QLatin1Char('!'), j + 1);
            // With no closing '!' there is no spec and the '!' stays in the output as ordinary
            // text.
            if (close > j) {
                spec = text.mid(j + 1, close - j - 1);
                end = close + 1;
            }
        }
        // A placeholder with no usable insert is copied unchanged, spec included.
        if (number < 1 || static_cast<size_t>(number) > inserts.size() || !inserts[number - 1].isValid()) {
            out += text.mid(i, end - i);
        } else {
            out += FormatInsert(inserts[number - 1], spec);
        }
        // end − 1, since the loop's own increment moves i onto end.
        i = end - 1;
    }
    return out;
}

MessageBoxRequest DescribeCode(uint32_t code, const MessageInsert& arg1, const MessageInsert& arg2)
{
    MessageBoxRequest request;
    request.caption = LoadString(IDS_CAPTION_ERROR);
    request.icon = BoxIcon::Error;
    request.buttons = BoxButtons::Ok;
    // Without the customer bit, or with an unknown facility, the request has an error caption and
    // icon and an empty text.
    if ((code & CODE_CUSTOMER_BIT) == 0) return request;
    const uint32_t facility = CodeFacility(code);
    const uint32_t number = code & 0xFFFF;
    QString text;
    if (facility == FACILITY_QEL_CLIENT) {
        text = LoadString(IDS_CLIENT_BASE + static_cast<int>(number));
    } else if (facility == FACILITY_QEL_ENGINE) {
        text = LoadString(IDS_ENGINE_BASE + static_cast<int>(number));
    } else {
        return request;
    }
    qsizetype start = 0;
    while (start < text.size() && text[start].isSpace()) ++start;
    text = text.mid(start);
    if (text.isEmpty()) text = LoadString(IDS_CLIENT_BASE);
    // %1 belongs to the code itself; the caller's inserts are %2 and %3.
    request.text = FormatMessageText(text, {MessageInsert(), arg1, arg2});
    if (code == CODE_OVERWRITE_PUBLISHED || (facility == FACILITY_QEL_ENGINE && number == 21)) {
        request.caption = LoadString(IDS_CAPTION_WARNING);
        request.icon = BoxIcon::Warning;
        request.buttons = BoxButtons::YesNo;
    } else if (code == CODE_SESSION_DISCONNECTED) {
        request.caption = LoadString(IDS_CAPTION_INFO);
        request.icon = BoxIcon::Information;
    }
    return request;
}

QWidget* MainFrameLastActivePopup()
{
    QWidget* frame = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->objectName() == QLatin1String("CMainFrame")) {
            frame = w;
            break;
        }
    }
    if (!frame) return nullptr;
    // The innermost modal window that the frame owns, else the frame.
    QWidget* popup = QApplication::activeModalWidget();
    // A modal window is used only if the frame is among its parents; no frame at all gives null.
    for (QWidget* p = popup; p; p = p->parentWidget())
        if (p == frame) return popup;
    return frame;
}

int ReportError(CTovraDuvuvaApp* /*app*/, QWidget* owner, uint32_t code, const MessageInsert& arg1,
                const MessageInsert& arg2)
{
    // A code that does not count as a failure returns IDOK without a box or a log line.
    if (!CodeFailed(code)) return IDOK;
    MessageBoxRequest request = DescribeCode(code, arg1, arg2);
    // After the session's end nobody answers a box, and one shown now would hold the end: the
    // failure is only logged.
    const CTovraDuvuvaApp* running = CTovraDuvuvaApp::Instance();
    int button = IDCANCEL;
    if (!running || !running->SessionEnded()) {
        request.owner = owner ? owner : MainFrameLastActivePopup();
        // A hidden owner is shown and raised first so the modal box has a visible window to sit
        // on.
        if (request.owner && !request.owner->isVisible()) {
            request.owner->showNormal();
            request.owner->raise();
            request.owner->activateWindow();
        }
        button = ThePresenter().ShowMessage(request);
    }
    // The log is written whether or not a box was shown; without a box the button is IDCANCEL.
    QByteArray text = ToAnsi(LogText(request.text)).c_str();
    TheLogger().Write("[error]", "code:%08X, ret:%d, msg:%s", code, button, text.constData());
    return button;
}

ConnectFailure MapConnectFailure(const QelError& error)
{
    ConnectFailure f;
    const int engineCode = error.code;
    switch (engineCode) {
    case 3:
        // f is returned as default-constructed.
        return f;  // canceled by the user: nothing to say
    case 2:
        f.code = CODE_BROKER_UNREACHABLE;
        return f;
    case 16:
    case 17:
    case 18:
        f.code = CODE_DEFINITION_BROKEN;
        return f;
    case 33:
    case 37: {
        int left = 0, limit = 0;
        // One byte more than the field, zero-filled, so the copied text is terminated even when
        // the field is full.
        char extra[sizeof error.extra + 1] = {};
        std::memcpy(extra, error.extra, sizeof error.extra);
        // Parses "left/limit"; a value the parse does not reach stays 0.
        std::sscanf(extra, "%d/%d", &left, &limit);
        f.code = QelEngineCode(static_cast<uint32_t>(engineCode));
        f.arg1 = left;
        f.arg2 = limit;
        return f;
    }
    default: {
        char extra[sizeof error.extra + 1] = {};
        std::memcpy(extra, error.extra, sizeof error.extra);
        // Only the low byte of the engine's code is kept as the message number.
        f.code = QelEngineCode(static_cast<uint32_t>(engineCode) & 0xFF);
        f.arg1 = FromAnsi(extra);
        return f;
    }
    }
}
