/*
 * Keeps one error record per thread, allocated on first use and freed at thread exit or on
 * request. The setters format the message, then let _QelError_SetLocation store the code and the
 * place and append the system error text, and always return false so a caller can return their
 * result directly. QelGetLastError hands out a shared static record when the thread's record
 * cannot be allocated.
 */
#include "QelError_linux.h"

#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>

namespace {

struct ThreadErrorSlot {
    QelError* record = nullptr;
    ~ThreadErrorSlot() { std::free(record); }
};

// The slot's destructor frees the record when the thread ends, even if QelError_FreeThreadError
// was never called.
thread_local ThreadErrorSlot t_slot;
QelError g_fallback;

const char* BaseName(const char* path)
{
    if (!path) return "";
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// English text whatever locale the process runs under.
void SystemText(int err, char* out, size_t room)
{
    // The C locale is created once and reused; if that fails the system text stays empty.
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    const char* text = c_locale ? strerror_l(err, c_locale) : nullptr;
    snprintf(out, room, "%s", text ? text : "");
    // The text is cut at its first carriage return or line feed so an error always fits on one log
    // line.
    out[strcspn(out, "\r")] = '\0';
    out[strcspn(out, "\n")] = '\0';
}

bool SetV(const char* func, const char* file, unsigned line, int32_t code, int sys_errno, const char* extra,
          const char* format, va_list ap)
{
    // Without a record nothing is stored, yet the caller still gets false.
    QelError* err = _QelError_GetThreadError();
    if (!err) return false;
    if (extra) {
        std::memset(err->extra, 0, sizeof err->extra);
        std::strncpy(err->extra, extra, sizeof err->extra - 1);
    }
    err->code = 0;
    if (format) {
        // The message is formatted before the location step, because that step appends the system
        // text after it.
        vsnprintf(err->message, 1023, format, ap);
    }
    _QelError_SetLocation(err, func, file, line, code, sys_errno);
    return false;
}

}  // namespace

QelError* _QelError_GetThreadError()
{
    if (!t_slot.record) {
        t_slot.record = static_cast<QelError*>(std::calloc(1, sizeof(QelError)));
    }
    return t_slot.record;
}

QelError* QelGetLastError()
{
    QelError* err = _QelError_GetThreadError();
    if (err) return err;
    // The fallback record is shared by all threads and is rewritten on every call that lands here.
    std::memset(&g_fallback, 0, sizeof g_fallback);
    std::snprintf(g_fallback.message, sizeof g_fallback.message, "returns null pointer");
    _QelError_SetLocation(&g_fallback, __func__, __FILE__, __LINE__, QEL_ERR_SYSTEM, 0);
    return &g_fallback;
}

void _QelError_SetLocation(QelError* err, const char* func, const char* file, unsigned line, int32_t code,
                           int sys_errno)
{
    if (!err) return;
    err->code = code;
    std::snprintf(err->location, 255, "%s at %s line %u", func ? func : "", BaseName(file), line);
    if (sys_errno != 0) {
        char text[1024];
        SystemText(sys_errno, text, sizeof text);
        size_t used = std::strlen(err->message);
        // The appended text is cut by snprintf when the message is already near its 1024 bytes.
        std::snprintf(err->message + used, sizeof err->message - used, " :%s", text);
    }
}

bool QelSetLastError(const char* func, const char* file, unsigned line, int32_t code, int sys_errno,
                     const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    SetV(func, file, line, code, sys_errno, nullptr, format, ap);
    va_end(ap);
    return false;
}

bool QelSetLastErrorWithInfo(const char* func, const char* file, unsigned line, int32_t code, int sys_errno,
                             const char* extra, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    SetV(func, file, line, code, sys_errno, extra ? extra : "", format, ap);
    va_end(ap);
    return false;
}

void QelError_FreeThreadError()
{
    std::free(t_slot.record);
    t_slot.record = nullptr;
}
