/*
 * Holds stateless helpers that turn the client's status and times into what the window shows. They
 * cover the status-bar text for a status change, which form controls are enabled, and elapsed-time
 * and local-time texts. They also give the period of a connection policy and the reason a
 * connection ended. Each takes its inputs as arguments and shares no state.
 */
#include "AppStatus.h"

#include <cstring>

#include "Logger.h"
#include "QelProfileList.h"
#include "ReportError.h"
#include "StringTable.h"

StatusBarChoice ChooseStatusBarText(int32_t oldStatus, int32_t newStatus)
{
    StatusBarChoice c;
    switch (newStatus) {
    case APP_STATUS_READY:
        // From initialising to ready, the done text is shown and the setup wizard is requested.
        // From none to ready, only the startup decision is flagged and no text is chosen. From
        // connected or disconnecting, the disconnected text is shown, and any other old status
        // leaves the text unchosen.
        if (oldStatus == APP_STATUS_INITIALISING) {
            c.textId = IDS_STATUS_INIT_DONE;
            c.postSetupWizard = true;
        } else if (oldStatus == APP_STATUS_NONE) {
            c.startupDecision = true;
        } else if (oldStatus == APP_STATUS_CONNECTED || oldStatus == APP_STATUS_DISCONNECTING) {
            c.textId = IDS_STATUS_DISCONNECTED;
        }
        break;
    case APP_STATUS_INITIALISING:
        c.textId = IDS_STATUS_INITIALISING;
        break;
    case APP_STATUS_CONNECTING:
        c.textId = IDS_STATUS_CONNECTING;
        break;
    case APP_STATUS_CONNECTED:
        // A repeated connected status gets the "still connected" text instead of the first one.
        c.textId = oldStatus == APP_STATUS_CONNECTED ? IDS_STATUS_STILL_CONNECTED : IDS_STATUS_CONNECTED;
        break;
    case APP_STATUS_DISCONNECTING:
        c.textId = IDS_STATUS_DISCONNECTING;
        break;
    case APP_STATUS_READY_AFTER_ERROR:
        // A failed connect and a drop while connected get different texts; any other old status
        // chooses none.
        if (oldStatus == APP_STATUS_CONNECTING) {
            c.textId = IDS_STATUS_CONNECT_FAILED;
        } else if (oldStatus == APP_STATUS_CONNECTED || oldStatus == APP_STATUS_DISCONNECTING) {
            c.textId = IDS_STATUS_DISCONNECTED;
        }
        break;
    default:
        break;
    }
    return c;
}

FormEnableState FormEnableRules(bool enable, int32_t status, bool hasSelection, bool bothTextsFilled)
{
    FormEnableState s;
    // Destinations and edits are locked while connected, and edits also need a selection. The
    // connect control needs both texts filled. The second control is forced on while connecting,
    // whatever enable says.
    s.destinations = enable && status != APP_STATUS_CONNECTED;
    s.edits = enable && status != APP_STATUS_CONNECTED && hasSelection;
    s.connect = enable && bothTextsFilled;
    s.second = status == APP_STATUS_CONNECTING ? true : enable;
    return s;
}

QString ElapsedTimeText(int64_t ms)
{
    if (ms < 0) ms = 0;
    // Example: 3,725,000 ms is 3725 s, which gives 1 h, 2 min and 5 s and uses the
    // hours-and-minutes format; seconds appear only when there is less than a minute.
    const int64_t s = ms / 1000;
    const int64_t hours = s / 3600;
    const int64_t minutes = (s % 3600) / 60;
    const int64_t seconds = s % 60;
    auto fmt = [](int id, int64_t a, int64_t b = -1) {
        // The formats are printf texts with %d.
        QString f = LoadString(id);
        // Only the first %d is replaced; the second value, when given, fills the next one.
        f.replace(f.indexOf(QLatin1String("%d")), 2, QString::number(a));
        if (b >= 0) f.replace(f.indexOf(QLatin1String("%d")), 2, QString::number(b));
        return f;
    };
    // Example: 3,600,000 ms is 1 h and 0 min, so the hours-only format is used.
    if (hours > 0) return minutes > 0 ? fmt(IDS_FMT_HOURS_MINUTES, hours, minutes) : fmt(IDS_FMT_HOURS, hours);
    return minutes > 0 ? fmt(IDS_FMT_MINUTES, minutes) : fmt(IDS_FMT_SECONDS, seconds);
}

int64_t PolicyPeriodMs(int64_t minutes, int64_t lessMs)
{
    // Zero or negative minutes mean no period and give 0.
    if (minutes <= 0) return 0;
    // Far beyond any connection: a century is enough and keeps the arithmetic in range.
    constexpr int64_t kMaxMinutes = 100LL * 366 * 24 * 60;
    if (minutes > kMaxMinutes) minutes = kMaxMinutes;
    // Example: 30 minutes less 5000 ms gives 1,795,000 ms. 1 minute less 30,000 ms gives 30,000,
    // which is raised to the 60,000 floor.
    int64_t period = minutes * 60000 - lessMs;
    constexpr int64_t kShortest = 60000;
    return period < kShortest ? kShortest : period;
}

EndReason WhyConnectionEnded(int64_t elapsedMs, int32_t maxTermMinutes, time_t expiry, time_t now)
{
    // Elapsed minutes are floored. Example: 7,260,000 ms is 121 minutes; with a maximum of 120,
    // the first reason is returned with 120 / 60 = 2.
    const int64_t minutes = (elapsedMs < 0 ? 0 : elapsedMs) / 1000 / 60;
    if (maxTermMinutes > 0 && minutes > maxTermMinutes) return {0xA000000Cu, maxTermMinutes / 60};
    // Today: the current date in UTC, at midnight read as a local time.
    struct tm today {};
    gmtime_r(&now, &today);
    today.tm_hour = 0;
    today.tm_min = 0;
    today.tm_sec = 0;
    // tm_isdst -1 lets mktime decide whether daylight saving applies to that midnight.
    today.tm_isdst = -1;
    time_t midnight = mktime(&today);
    // If either time is -1, the expiry check is skipped and the last reason is returned.
    if (expiry != static_cast<time_t>(-1) && midnight != static_cast<time_t>(-1) && expiry < midnight)
        return {0xA0000008u, 0};
    return {0xA0000009u, 0};
}

time_t LocalTmToTime(const struct tm& value)
{
    // An all-zero record means "none"; mktime would take it for 31 December 1899.
    if (value.tm_year == 0 && value.tm_mon == 0 && value.tm_mday == 0 && value.tm_hour == 0 && value.tm_min == 0 &&
        value.tm_sec == 0)
        return static_cast<time_t>(-1);
    struct tm copy = value;
    // The copy lets mktime choose daylight saving without changing the caller's record.
    copy.tm_isdst = -1;
    return mktime(&copy);
}

QString FormatLocalTime(time_t value, int formatId)
{
    // A time of -1 (none) gives an empty text.
    if (value == static_cast<time_t>(-1)) return QString();
    struct tm local {};
    if (!localtime_r(&value, &local)) return QString();
    // "%#" (no leading zeros) is "%-" for strftime here.
    QByteArray format = LoadString(formatId).toUtf8().replace("%#", "%-");
    char out[256];
    // strftime returns 0 when the result does not fit in 256 bytes, which yields an empty string.
    size_t n = strftime(out, sizeof out, format.constData(), &local);
    return QString::fromUtf8(out, static_cast<qsizetype>(n));
}

QString DestinationName(const QelProfileSummary& entry)
{
    const QString company = FromAnsi(entry.companyName ? entry.companyName : "");
    const QString site = FromAnsi(entry.siteName ? entry.siteName : "");
    // Example: company "A" with site "B" gives "A(B)"; an empty site gives "A" alone.
    return site.isEmpty() ? company : QStringLiteral("%1(%2)").arg(company, site);
}

QString PreviousLoginText(const struct tm& lastLoginTime, const char* hostName)
{
    time_t when = LocalTmToTime(lastLoginTime);
    if (when == static_cast<time_t>(-1)) return LoadString(IDS_LASTLOGIN_NONE);
    QString host = FromAnsi(hostName ? hostName : "");
    // The two marker host names are replaced by their localised texts; any other name is shown as
    // given.
    if (host == QLatin1String("(home)")) host = LoadString(IDS_HOST_HOME);
    else if (host == QLatin1String("(mobile)")) host = LoadString(IDS_HOST_MOBILE);
    QString text = LoadString(IDS_LASTLOGIN);
    // The text is a printf format with two %s.
    QString timeText = FormatLocalTime(when, IDS_FMT_DATETIME);
    qsizetype at = text.indexOf(QLatin1String("%s"));
    if (at >= 0) text.replace(at, 2, timeText);
    // The second search starts after the inserted time text, so a "%s" inside that text is not
    // replaced; if the first marker was missing, it starts from 0.
    at = text.indexOf(QLatin1String("%s"), at >= 0 ? at + timeText.size() : 0);
    if (at >= 0) text.replace(at, 2, host);
    return text;
}
