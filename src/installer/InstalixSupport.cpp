/*
 * Helpers shared by the custom actions: environment-overridable settings, wide/narrow conversion
 * in the process locale, escaping of outside text for log lines, action-data parsing, property
 * reading, error records and error texts, and the logger. CLoggerT::Log formats a prefixed line
 * and hands it to MsiOutputTraits::Write, which sends it through SendText as an info message to
 * the stored session. LogAndShow and CLogScope both go through g_logger, so they follow its
 * session and threshold.
 */
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <locale.h>
#include <vector>

#include "InstalixModule.h"

// The single logger; with threshold left at 0, Log drops every level except LOG_BANNER.
CLoggerT<MsiOutputTraits> g_logger;

namespace {

// An unset variable and an empty one both give fallback, so TOVRA_PASSWD set to "" acts like
// leaving it unset.
std::string Setting(const char* name, const char* fallback)
{
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : std::string(fallback);
}

struct Win32Text {
    uint32_t code;
    const char* text;
};

// The Windows texts of the codes these actions produce.
constexpr Win32Text kWin32Texts[] = {
    {2, "The system cannot find the file specified. "},
    {5, "Access is denied. "},
    {8, "Not enough memory resources are available to process this command. "},
    {14, "Not enough memory resources are available to complete this operation. "},
    {87, "The parameter is incorrect. "},
    {1155, "No application is associated with the specified file for this operation. "},
    {1629, "Data supplied is of wrong type. "},
    {3010, "The requested operation is successful. Changes will not be effective until the system is rebooted. "},
};

// One text to the session as a message of kind type.
void SendText(MSIHANDLE session, int type, const char* text)
{
    MSIHANDLE record = MsiCreateRecord(1);
    // Without a record the text is dropped and nothing reports it.
    if (!record) return;
    MsiRecordSetStringA(record, 1, text);
    MsiProcessMessage(session, type, record);
    MsiCloseHandle(record);
}

}  // namespace

std::string InstalixPaths_StateDir() { return Setting("TOVRA_STATE_DIR", "/var/lib/tovra-access"); }
std::string InstalixPaths_InstallLock() { return Setting("TOVRA_INSTALL_LOCK", "/run/tovra-access-install.lock"); }
std::string InstalixPaths_Passwd() { return Setting("TOVRA_PASSWD", ""); }
std::string InstalixPaths_XdgOpen() { return Setting("TOVRA_XDG_OPEN", "/usr/bin/xdg-open"); }
std::string InstalixPaths_Sessions() { return Setting("TOVRA_LOGIN_SESSIONS", "/run/systemd/sessions"); }
std::string InstalixPaths_Proc() { return Setting("TOVRA_PROC", "/proc"); }

std::string Narrow(const std::wstring& text)
{
    std::string out;
    mbstate_t state{};
    char buf[MB_LEN_MAX];
    for (wchar_t c : text) {
        size_t n = wcrtomb(buf, c, &state);
        // wcrtomb gives -1 for a character the locale cannot encode; the shift state is reset
        // because it is unspecified after that error, and each such character becomes one '?'.
        if (n == static_cast<size_t>(-1)) {
            out += '?';
            state = mbstate_t{};
        } else {
            out.append(buf, n);
        }
    }
    return out;
}

std::wstring Wide(const std::string& text)
{
    std::wstring out;
    mbstate_t state{};
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        wchar_t c;
        size_t n = mbrtowc(&c, p, left, &state);
        // -1 is an invalid byte and -2 an incomplete sequence at the end of the input; either way
        // one '?' is added and only one byte is skipped, so the rest is decoded again.
        if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) {
            out += L'?';
            state = mbstate_t{};
            n = 1;
        } else if (n == 0) {
            out += L'\0';
            n = 1;
        } else {
            out += c;
        }
        p += n;
        left -= n;
    }
    return out;
}

std::string EscapeText(const std::string& text)
{
    std::string out;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        // The backslash is escaped as well, so a literal "\x41" in the input cannot pass for an
        // escape the function produced.
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // A well-formed UTF-8 sequence stays, unless it is a C1 control (U+0080-U+009F).
        size_t len = 0;
        uint32_t code = 0;
        // 0xc0 and 0xc1 are left out because they could only start overlong two-byte forms; 0xf5
        // and above would exceed U+10FFFF.
        if (c >= 0xc2 && c <= 0xdf) len = 2, code = c & 0x1f;
        else if (c >= 0xe0 && c <= 0xef) len = 3, code = c & 0x0f;
        else if (c >= 0xf0 && c <= 0xf4) len = 4, code = c & 0x07;
        bool whole = len > 0 && i + len <= n;
        for (size_t k = 1; whole && k < len; ++k) {
            whole = (p[i + k] & 0xc0) == 0x80;
            code = code << 6 | (p[i + k] & 0x3f);
        }
        // Overlong three- and four-byte forms, code points above U+10FFFF, surrogates and C1
        // controls are refused. Example: C2 85 decodes to 0x85, a C1 control, so "\xc2" is
        // written; 0x85 is no lead byte and becomes "\x85".
        whole = whole && !(len == 3 && code < 0x800) && !(len == 4 && (code < 0x10000 || code > 0x10ffff)) &&
                !(code >= 0xd800 && code <= 0xdfff) && !(code >= 0x80 && code <= 0x9f);
        if (!whole) {
            char hex[5];
            // Five bytes hold the four characters of "\xNN" and the terminator.
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
            ++i;
            continue;
        }
        out.append(text, i, len);
        i += len;
    }
    return out;
}

std::wstring ActionData_Get(const ActionDataMap& map, const char* key)
{
    auto it = map.find(key);
    return it == map.end() ? std::wstring() : it->second;
}

HRESULT ParseActionData(const wchar_t* text, ActionDataMap* map)
{
    // Example: /a=1 /b="x y" stores a="1" and b="x y". Input ending inside a key or an open quote
    // returns E_INVALIDARG, and pairs stored before that point stay in map. A repeated key keeps
    // its last value, and any character other than a space or '/' after a closing quote is
    // refused.
    enum { Idle, Key, Value, Quoted } state = Idle;
    if (!text) text = L"";
    std::wstring key, value;
    auto store = [&] { (*map)[Narrow(key)] = value; };
    for (const wchar_t* p = text;; ++p) {
        const wchar_t c = *p;
        const bool end = c == L'\0';
        switch (state) {
        case Idle:
            if (c == L'/') {
                key.clear();
                state = Key;
            } else if (c != L' ' && !end) {
                return E_INVALIDARG;
            }
            break;
        case Key:
            if (c == L'=') {
                value.clear();
                state = Value;
            } else if (!end) {
                key += c;
            }
            break;
        case Value:
            if (c == L' ' || end) {
                store();
                state = Idle;
            } else if (c == L'"') {
                value.clear();
                state = Quoted;
            } else {
                value += c;
            }
            break;
        case Quoted:
            if (c == L'"') {
                store();
                state = Idle;
            } else if (!end) {
                value += c;
            }
            break;
        }
        if (end) break;
    }
    return state == Idle ? S_OK : E_INVALIDARG;
}

HRESULT GetMsiProperty(MSIHANDLE session, const wchar_t* name, std::wstring* value)
{
    value->clear();
    std::vector<wchar_t> buf(1024);
    uint32_t cch = static_cast<uint32_t>(buf.size());
    unsigned rc = MsiGetPropertyW(session, name, buf.data(), &cch);
    // The retry buffer is the reported length plus one, which leaves room for the terminator.
    if (rc == ERROR_MORE_DATA) {
        buf.resize(static_cast<size_t>(cch) + 1);
        cch = static_cast<uint32_t>(buf.size());
        rc = MsiGetPropertyW(session, name, buf.data(), &cch);
    }
    if (rc != ERROR_SUCCESS) return HResultFromWin32(rc);
    // After a successful call cch holds the number of characters copied, without the terminator.
    value->assign(buf.data(), cch);
    return S_OK;
}

int ReportMsiError(MSIHANDLE session, int type, HRESULT hr)
{
    int number = 25000;
    if (hr == HR_SECOND_INSTALLATION) number = 25001;
    else if (hr == HR_CERT_WRONG_USAGE) number = 25003;
    MSIHANDLE record = MsiCreateRecord(2);
    if (!record) return 0;
    // A field that cannot be set is only logged; the message is still sent.
    if (unsigned rc = MsiRecordSetInteger(record, 1, number)) g_logger.Log(LOG_WARNING, "MsiRecordSetInteger(1) = %d", rc);
    if (unsigned rc = MsiRecordSetInteger(record, 2, hr)) g_logger.Log(LOG_WARNING, "MsiRecordSetInteger(2) = %d", rc);
    MsiProcessMessage(session, type, record);
    MsiCloseHandle(record);
    return 0;
}

std::string FormatErrorText(HRESULT hr)
{
    const uint32_t code = static_cast<uint32_t>(hr);
    std::string text;
    // Errno codes are put into words in the C locale, so the text stays English whatever the
    // process locale; that locale is created once and then reused.
    if ((code & 0xffff0000u) == kErrnoFacility) {
        static locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
        text = c ? strerror_l(static_cast<int>(code & 0xffffu), c) : strerror(static_cast<int>(code & 0xffffu));
        text += ' ';
    } else {
        // Any other code is matched on its low 16 bits, e.g. 0x80070002 gives "The system cannot
        // find the file specified. (0x80070002)"; an unmatched code gives only the number.
        for (const auto& t : kWin32Texts)
            if (t.code == (code & 0xffffu)) text = t.text;
    }
    char number[16];
    snprintf(number, sizeof number, "(0x%08x)", code);
    return text + number;
}

void MsiOutputTraits::Write(MSIHANDLE session, const char* line)
{
    SendText(session, INSTALLMESSAGE_INFO, line);
}

template <class Traits>
void CLoggerT<Traits>::Log(int32_t level, const char* format, ...)
{
    if (level > threshold) return;
    char line[1024];
    size_t used = 0;
    if (level != LOG_BANNER) {
        timeval tv{};
        gettimeofday(&tv, nullptr);
        tm local{};
        localtime_r(&tv.tv_sec, &local);
        // The prefix holds local time to the millisecond, the thread id in hex and the low byte of
        // the level as a character, e.g. 0x457 gives 'W'.
        int n = snprintf(line, sizeof line, "%04d-%02d-%02d %02d:%02d:%02d.%03d %08X %c ", local.tm_year + 1900,
                         local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                         static_cast<int>(tv.tv_usec / 1000), static_cast<unsigned>(syscall(SYS_gettid)),
                         static_cast<char>(level & 0xff));
        used = n > 0 ? static_cast<size_t>(n) : 0;
    }
    // Three bytes stay free for the line end.
    const size_t room = sizeof line - 3 - used;
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line + used, room + 1, format, args);
    va_end(args);
    if (n < 0) {
        // A wide argument this locale cannot show.
        n = snprintf(line + used, room + 1, "(a message not shown in this locale: %s)", format);
    }
    used += std::min(static_cast<size_t>(n < 0 ? 0 : n), room);
    line[used] = '\0';
    if (used == 0 || line[used - 1] != '\n') {
        line[used++] = '\r';
        line[used++] = '\n';
        line[used] = '\0';
    }
    // Any trailing "\r\n", whether added above or written by the caller, is cut off before the
    // write, while a line that ends in '\n' alone keeps it.
    if (used >= 2 && line[used - 2] == '\r') line[used - 2] = '\0';
    Traits::Write(session, line);
}

// Log is defined only in this file, so this instantiation is what lets other files call
// g_logger.Log.
template class CLoggerT<MsiOutputTraits>;

void LogAndShow(int32_t level, const char* format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // A message that fails to format is neither logged nor shown.
    if (n < 0) return;
    g_logger.LogText(level, text);
    // The same threshold test as in Log, so the user is shown only what also went into the log.
    if (level > g_logger.threshold) return;
    SendText(g_logger.session, INSTALLMESSAGE_WARNING, text);
}

CLogScope::CLogScope(const char* name, int32_t level) : level_(level)
{
    // The name is capped at 1021 bytes; the suffix written after it is cut to whatever room is
    // left.
    snprintf(line_, 1022, "%s", name);
    nameLength_ = strlen(line_);
    snprintf(line_ + nameLength_, sizeof line_ - nameLength_, " - enter");
    g_logger.Log(level_, "%s", line_);
}

CLogScope::~CLogScope()
{
    // Only the suffix is rewritten, after the name already stored in line_.
    snprintf(line_ + nameLength_, sizeof line_ - nameLength_, " - leave");
    g_logger.Log(level_, "%s", line_);
}
