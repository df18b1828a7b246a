/*
 * Keeps an in-process table of installer sessions and records, each reached through a numeric
 * handle, with one mutex guarding the table and every object in it. A runner opens a session and
 * may seed properties; custom actions then read and set properties, fill records and pass them to
 * MsiProcessMessage, which turns them into lines on the session's log descriptor or standard
 * error. Afterwards the runner lists the properties that actions set, and each handle is freed
 * with MsiCloseHandle.
 */
#include "MsiSession.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace {

struct Property {
    std::wstring value;
    // Once true it stays true, so seeding a property after an action has set it does not hide that
    // action's change.
    bool setByAction = false;
};

struct Session {
    int logFd = -1;
    std::map<std::wstring, Property> properties;
};

struct Record {
    std::vector<std::string> fields;  // index 0 unused, as in the installer's records
};

// Objects made here carry either a session or a record, never both; MsiCloseHandle deletes
// whichever is present.
struct Object {
    Session* session = nullptr;
    Record* record = nullptr;
};

std::mutex g_lock;
std::map<MSIHANDLE, Object> g_handles;
// Starts at 1 and only counts up, so 0 can serve as the failure result and a closed handle's
// number is not handed out again.
MSIHANDLE g_next = 1;

MSIHANDLE Add(Object obj)
{
    std::lock_guard<std::mutex> guard(g_lock);
    try {
        MSIHANDLE h = g_next++;
        // If the map insertion throws, g_next has already moved on and the objects are freed here,
        // so the caller must not touch them after a 0 result.
        g_handles[h] = obj;
        return h;
    } catch (...) {
        delete obj.session;
        delete obj.record;
        return 0;
    }
}

// Does not lock: callers must already hold g_lock, because the pointer is only valid while no
// other thread can close the handle.
Session* FindSession(MSIHANDLE h)
{
    auto it = g_handles.find(h);
    return it == g_handles.end() ? nullptr : it->second.session;
}

Record* FindRecord(MSIHANDLE h)
{
    auto it = g_handles.find(h);
    return it == g_handles.end() ? nullptr : it->second.record;
}

// One write per line, so lines of child processes sharing the descriptor stay whole.
void WriteLine(int fd, const std::string& line)
{
    std::string out = line;
    if (out.empty() || out.back() != '\n') out += '\n';
    const char* p = out.data();
    size_t left = out.size();
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

struct ErrorEntry {
    int number;
    const char* text;
};

// The package's error table.
constexpr ErrorEntry kErrors[] = {
    {25000, "The installation of tovra-access failed."},
    {25001, "Another installation of tovra-access is running. Wait until it has finished and try again."},
    {25003, "A certificate is not valid for the requested usage."},
};

}  // namespace

extern "C" {

unsigned MsiGetPropertyW(MSIHANDLE h, const wchar_t* name, wchar_t* buf, uint32_t* cch)
{
    if (!name || !cch) return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> guard(g_lock);
    Session* s = FindSession(h);
    if (!s) return ERROR_INVALID_HANDLE;
    std::wstring value;
    if (auto it = s->properties.find(name); it != s->properties.end()) value = it->second.value;
    // The buffer must also fit the NUL, so "abc" needs *cch of at least 4. With *cch 3 the call
    // returns ERROR_MORE_DATA, sets *cch to 3 and empties the buffer.
    if (!buf || *cch <= value.size()) {
        if (buf && *cch > 0) buf[0] = L'\0';
        *cch = static_cast<uint32_t>(value.size());
        return ERROR_MORE_DATA;
    }
    wmemcpy(buf, value.c_str(), value.size() + 1);
    *cch = static_cast<uint32_t>(value.size());
    return ERROR_SUCCESS;
}

namespace {

unsigned SetProperty(MSIHANDLE h, const wchar_t* name, const wchar_t* value, bool byAction)
{
    if (!name || !*name) return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> guard(g_lock);
    Session* s = FindSession(h);
    if (!s) return ERROR_INVALID_HANDLE;
    try {
        // operator[] creates a missing property, so a first set and a later overwrite take the
        // same path.
        Property& p = s->properties[name];
        p.value = value ? value : L"";
        p.setByAction = p.setByAction || byAction;
    } catch (...) {
        return 8;  // ERROR_NOT_ENOUGH_MEMORY
    }
    return ERROR_SUCCESS;
}

}  // namespace

unsigned MsiSetPropertyW(MSIHANDLE h, const wchar_t* name, const wchar_t* value)
{
    return SetProperty(h, name, value, true);
}

unsigned MsiSession_SetPropertyW(MSIHANDLE h, const wchar_t* name, const wchar_t* value)
{
    return SetProperty(h, name, value, false);
}

MSIHANDLE MsiCreateRecord(unsigned fields)
{
    auto* r = new (std::nothrow) Record;
    if (!r) return 0;
    try {
        // One extra slot for the unused index 0, so fields 1 through the requested count are
        // valid.
        r->fields.resize(fields + 1);
    } catch (...) {
        delete r;
        return 0;
    }
    return Add(Object{nullptr, r});
}

unsigned MsiRecordSetInteger(MSIHANDLE h, unsigned field, int value)
{
    std::lock_guard<std::mutex> guard(g_lock);
    Record* r = FindRecord(h);
    if (!r) return ERROR_INVALID_HANDLE;
    if (field >= r->fields.size()) return ERROR_INVALID_PARAMETER;
    r->fields[field] = std::to_string(value);
    return ERROR_SUCCESS;
}

unsigned MsiRecordSetStringA(MSIHANDLE h, unsigned field, const char* value)
{
    std::lock_guard<std::mutex> guard(g_lock);
    Record* r = FindRecord(h);
    if (!r) return ERROR_INVALID_HANDLE;
    if (field >= r->fields.size()) return ERROR_INVALID_PARAMETER;
    try {
        r->fields[field] = value ? value : "";
    } catch (...) {
        return 8;
    }
    return ERROR_SUCCESS;
}

int MsiProcessMessage(MSIHANDLE h, int type, MSIHANDLE record)
{
    std::string f1, f2;
    int fd = 2;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        Record* r = FindRecord(record);
        // A record needs at least field 1; field 2 is optional and is read as empty when absent.
        if (!r || r->fields.size() < 2) return -1;
        f1 = r->fields[1];
        if (r->fields.size() > 2) f2 = r->fields[2];
        // The fields and the descriptor are copied under the lock and written after it is
        // released, so a slow write blocks no other call.
        if (h != 0) {
            Session* s = FindSession(h);
            if (!s) return -1;
            if (s->logFd >= 0) fd = s->logFd;
        }
    }
    // Only the high byte selects the kind; the low bits of type are ignored.
    switch (type & 0xff000000) {
    case INSTALLMESSAGE_INFO:
        WriteLine(fd, f1);
        return 0;
    case INSTALLMESSAGE_WARNING:
        // What the user must see even when the log is kept in a file.
        if (fd != 2) WriteLine(2, "tovra-access: " + f1);
        return 0;
    case INSTALLMESSAGE_ERROR: {
        int number = atoi(f1.c_str());
        char code[32] = "";
        // Field 2 is parsed as decimal and shown as 32-bit hex, so "-1" becomes " (0xffffffff)".
        if (!f2.empty()) snprintf(code, sizeof code, " (0x%08x)", static_cast<unsigned>(strtol(f2.c_str(), nullptr, 10)));
        std::string text = "tovra-access: error " + f1 + ": " + MsiSession_ErrorText(number) + code;
        WriteLine(2, text);
        if (fd != 2) WriteLine(fd, text);
        return 0;
    }
    default:
        return -1;
    }
}

unsigned MsiCloseHandle(MSIHANDLE h)
{
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = g_handles.find(h);
    if (it == g_handles.end()) return ERROR_INVALID_HANDLE;
    delete it->second.session;
    delete it->second.record;
    g_handles.erase(it);
    return ERROR_SUCCESS;
}

MSIHANDLE MsiSession_Open(int logFd)
{
    auto* s = new (std::nothrow) Session;
    if (!s) return 0;
    s->logFd = logFd;
    return Add(Object{s, nullptr});
}

void MsiSession_ForEachSetProperty(MSIHANDLE h, void (*fn)(const wchar_t*, const wchar_t*, void*), void* ctx)
{
    std::vector<std::pair<std::wstring, std::wstring>> set;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        Session* s = FindSession(h);
        if (!s) return;
        for (const auto& [name, p] : s->properties)
            if (p.setByAction) set.emplace_back(name, p.value);
    }
    // fn runs after the lock is released, so it may call the Msi* functions without deadlocking;
    // names arrive in map order.
    for (const auto& [name, value] : set) fn(name.c_str(), value.c_str(), ctx);
}

const char* MsiSession_ErrorText(int number)
{
    // A linear search over the small table; unknown numbers get the generic failure text.
    for (const auto& e : kErrors)
        if (e.number == number) return e.text;
    return "The installation of tovra-access failed.";
}
}
