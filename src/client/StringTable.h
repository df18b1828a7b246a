// The client's one string table: every Japanese text of the client, keyed by its resource id.
#pragma once

#include <QString>

// Ranges of the ids: client failures are 2000 + n, engine failures 4096 + engine code.
enum : int {
    IDS_INIT_FAILED = 105,
    IDS_MAXTIME_CAPTION = 106,
    IDS_CONTINUE_CAPTION = 107,
    IDS_CONTINUE_BUTTON = 108,
    IDS_MAINFRAME_TITLE = 128,
    IDS_CONFIRM_CAPTION = 129,
    IDS_CONFIRM_EXIT = 130,
    IDS_HOST_HOME = 131,
    IDS_HOST_MOBILE = 132,
    IDS_SEARCH_HEADER = 202,
    IDS_CAPTION_ERROR = 1000,
    IDS_CAPTION_INFO = 1002,
    IDS_CAPTION_WARNING = 1003,
    IDS_PASSWORD_TIP = 1014,
    IDS_STATUS_INITIALISING = 1032,
    IDS_STATUS_CONNECTING = 1033,
    IDS_STATUS_DISCONNECTING = 1034,
    IDS_STATUS_CONNECTED = 1035,
    IDS_STATUS_STILL_CONNECTED = 1036,
    IDS_BUTTON_DISCONNECT = 1038,
    IDS_BUTTON_EXIT = 1039,
    IDS_STATUS_DISCONNECTED = 1042,
    IDS_STATUS_CONNECT_FAILED = 1043,
    IDS_STATUS_INIT_DONE = 1044,
    IDS_LASTLOGIN_NONE = 1050,
    IDS_LASTLOGIN = 1051,
    IDS_LASTLOGIN_CAPTION = 1052,
    IDS_FMT_SECONDS = 1500,
    IDS_FMT_MINUTES = 1501,
    IDS_FMT_HOURS = 1502,
    IDS_FMT_COUNTDOWN = 1503,
    IDS_FMT_HOURS_MINUTES = 1504,
    IDS_FMT_DATE = 1505,
    IDS_FMT_DATETIME = 1506,
    IDS_CONTINUE_TEXT = 1507,
    IDS_MAXTIME_TEXT = 1508,
    IDS_IMPORT_DONE = 1510,
    IDS_CLIENT_BASE = 2000,
    IDS_ENGINE_BASE = 4096,
    IDS_APP_TITLE = 57344,
};

// The text of a string id; empty when the table has none.
QString LoadString(int id);
// Whether the table holds a text for the id (a single blank counts).
bool HasString(int id);
