// The client's status and the decisions that follow from it, kept apart from the widgets so they
// can be tested alone: status bar texts, the form's enable rules, elapsed-time texts, why a
// connection ended, the policy timers' periods and the previous-login text.
#pragma once

#include <QString>
#include <cstdint>
#include <ctime>

enum AppStatus : int32_t {
    APP_STATUS_NONE = 0,
    APP_STATUS_READY = 1,
    APP_STATUS_READY_AFTER_ERROR = 2,
    APP_STATUS_CONNECTED = 3,
    APP_STATUS_INITIALISING = 0x10,
    APP_STATUS_CONNECTING = 0x11,
    APP_STATUS_DISCONNECTING = 0x12,
};

constexpr bool IsBusyStatus(int32_t status) { return (status & 0x10) != 0; }

// What the main window does for a status change: the status bar text (0: none), whether it opens
// the setup wizard, whether it makes the start-up decision.
struct StatusBarChoice {
    int textId = 0;
    bool postSetupWizard = false;
    bool startupDecision = false;
};
StatusBarChoice ChooseStatusBarText(int32_t oldStatus, int32_t newStatus);

// Which of the form's controls are enabled.
struct FormEnableState {
    bool destinations = false;
    bool edits = false;
    bool connect = false;
    bool second = false;
};
FormEnableState FormEnableRules(bool enable, int32_t status, bool hasSelection, bool bothTextsFilled);

// "%d秒間", "%d分間", "%d時間" or "%d時間%d分" for a duration.
QString ElapsedTimeText(int64_t ms);

// A policy timer's period in milliseconds from minutes, less lessMs; 0 means no timer. Zero or
// negative minutes mean the policy does not apply; the period is never under one minute.
int64_t PolicyPeriodMs(int64_t minutes, int64_t lessMs);

// The code that tells why a connection ended when the user did not end it: the maximum time
// (0xA000000C, with hours), the expiry date (0xA0000008) or any other reason (0xA0000009).
struct EndReason {
    uint32_t code;
    int hours;
};
EndReason WhyConnectionEnded(int64_t elapsedMs, int32_t maxTermMinutes, time_t expiry, time_t now);

// A broken-down local time to seconds; -1 when it does not convert. All zero means none: -1.
time_t LocalTmToTime(const struct tm& value);
// A time formatted with one of the date formats of the string table (local time).
QString FormatLocalTime(time_t value, int formatId);

struct QelProfileSummary;
// How a stored definition is named to the user: "company(site)", or the company alone when the
// site name is empty.
QString DestinationName(const QelProfileSummary& entry);

// The previous-login box's text: none, or the time and host ("(home)" and "(mobile)" by their names).
QString PreviousLoginText(const struct tm& lastLoginTime, const char* hostName);
