// The custom-action module: the actions the installer package calls, their
// action data, result codes and the logger that writes into the installer's log.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "MsiSession.h"

using HRESULT = int32_t;

constexpr HRESULT MakeHr(uint32_t v) { return static_cast<HRESULT>(v); }
constexpr HRESULT S_OK = 0;
constexpr HRESULT E_FAIL = MakeHr(0x80004005);
constexpr HRESULT E_INVALIDARG = MakeHr(0x80070057);
constexpr HRESULT E_OUTOFMEMORY = MakeHr(0x8007000E);
constexpr HRESULT HR_SECOND_INSTALLATION = MakeHr(0x8000400E);
constexpr HRESULT HR_FILE_NOT_FOUND = MakeHr(0x80070002);
constexpr HRESULT HR_REBOOT_REQUIRED = MakeHr(0x80070BC2);
constexpr HRESULT HR_CERT_WRONG_USAGE = MakeHr(0x800B0110);
constexpr HRESULT HR_DATATYPE_MISMATCH = MakeHr(0x8007065D);
constexpr HRESULT HR_NO_ASSOCIATION = MakeHr(0x80070483);
constexpr HRESULT CO_E_CLASSSTRING = MakeHr(0x800401F3);
constexpr uint32_t ERROR_INSTALL_FAILURE = 1603;

inline HRESULT HResultFromWin32(uint32_t e) { return e ? MakeHr(0x80070000u | (e & 0xffffu)) : S_OK; }
// Linux error numbers get a facility of their own, so their texts are not
// mistaken for Windows error texts.
constexpr uint32_t kErrnoFacility = 0xA00E0000u;
inline HRESULT HResultFromErrno(int e) { return e > 0 ? MakeHr(kErrnoFacility | (static_cast<uint32_t>(e) & 0xffffu)) : E_FAIL; }

// Parsed action data: narrow key -> wide value, case-sensitive keys.
using ActionDataMap = std::unordered_map<std::string, std::wstring>;

// The value of key, empty when absent.
std::wstring ActionData_Get(const ActionDataMap& map, const char* key);
// Parses '/key=value /key="value" ...' into map; 0 or E_INVALIDARG.
HRESULT ParseActionData(const wchar_t* text, ActionDataMap* map);
// Reads an installer property whole; 0, else the HRESULT of the session's error (value empty).
HRESULT GetMsiProperty(MSIHANDLE session, const wchar_t* name, std::wstring* value);
// Sends the error record (25001, 25003 or 25000, and hr) for hr; always 0.
int ReportMsiError(MSIHANDLE session, int type, HRESULT hr);
// The English text of hr followed by "(0x%08x)".
std::string FormatErrorText(HRESULT hr);

// Wide <-> narrow in the process's locale; an unconvertible character becomes '?'.
std::string Narrow(const std::wstring& text);
std::wstring Wide(const std::string& text);

// Outside text (process paths, file names) for a log line: printable ASCII and
// well-formed UTF-8 as they are, everything else (controls, C1, stray bytes,
// backslash) as \xNN, so that it can neither forge a line nor reach a terminal.
std::string EscapeText(const std::string& text);

enum LogLevel : int32_t {
    LOG_BANNER = 0,
    LOG_ERROR = 0x345,
    LOG_WARNING = 0x457,
    LOG_INFO = 0x549,
};

// Where the logger's lines go: the installer log of the stored session.
struct MsiOutputTraits {
    static void Write(MSIHANDLE session, const char* line);
};

template <class Traits>
class CLoggerT {
public:
    virtual ~CLoggerT() = default;
    void Log(int32_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // A finished text, never used as a format.
    void LogText(int32_t level, const std::string& text) { Log(level, "%s", text.c_str()); }

    MSIHANDLE session = 0;
    int32_t threshold = 0;
};

extern CLoggerT<MsiOutputTraits> g_logger;

// A log line that the installer also shows the user (its warning message), for
// what the user must learn even when the log itself is deleted afterwards.
void LogAndShow(int32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Logs "<name> - enter" now and "<name> - leave" when the scope ends.
class CLogScope {
public:
    explicit CLogScope(const char* name, int32_t level = LOG_INFO);
    ~CLogScope();
    CLogScope(const CLogScope&) = delete;
    CLogScope& operator=(const CLogScope&) = delete;

private:
    char line_[1024];
    size_t nameLength_;
    int32_t level_;
};

class CInstalixModule {
public:
    HRESULT InstallDevice(void* parent, const ActionDataMap& data);
    HRESULT UninstallDevice(void* parent, const ActionDataMap& data);
    // ifname: the adapter to remove; 0 when removed, else why it was kept.
    HRESULT RemoveDevice(void* parent, const std::string& ifname);
    // Sets the alias of adapter ifname; 0, HR_FILE_NOT_FOUND when there is no such adapter.
    HRESULT SetConnectionName(void* parent, const std::wstring& classGuid, const std::string& ifname,
                              const std::wstring& name);
    HRESULT CheckMultiExec(void* parent, const ActionDataMap& data);
    HRESULT ShowHelp(void* parent, const ActionDataMap& data);
    HRESULT RemoveRakAll(void* parent, const ActionDataMap& data);
};

extern CInstalixModule g_module;

// CheckQelExec's work (the export of that name only adds the entry frame).
uint32_t CheckQelExecWork(MSIHANDLE session);

// Settings with a default, each overridable by an environment variable.
std::string InstalixPaths_StateDir();     // TOVRA_STATE_DIR, /var/lib/tovra-access
std::string InstalixPaths_InstallLock();  // TOVRA_INSTALL_LOCK, /run/tovra-access-install.lock
std::string InstalixPaths_Passwd();       // TOVRA_PASSWD, "" = the password database
std::string InstalixPaths_XdgOpen();      // TOVRA_XDG_OPEN, /usr/bin/xdg-open
std::string InstalixPaths_Sessions();     // TOVRA_LOGIN_SESSIONS, /run/systemd/sessions
std::string InstalixPaths_Proc();         // TOVRA_PROC, /proc

// Re-creates every recorded adapter that is missing (at boot); the number that
// could not be made.
int TapAdapter_RestoreAll();
