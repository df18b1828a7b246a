// Small helpers that the launcher's modules share: settings from the environment, texts of
// fixed-size record fields, paths in the runtime folder and tagged log lines.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "PlatformPaths.h"
#include "QelLogger.h"

namespace launcher {

// The environment's value of name, or fallback when it is unset or empty.
inline std::string Setting(const char* name, const char* fallback)
{
    const char* value = std::getenv(name);
    return value && *value ? std::string(value) : std::string(fallback);
}

// A record's text field up to its terminator, never past the field.
template <size_t N>
std::string Field(const char (&text)[N])
{
    return std::string(text, strnlen(text, N));
}

inline std::string RuntimePath(const char* name)
{
    return PlatformPaths_RuntimeDir() + "/" + name;
}

// Sets the line of key ("key ...") in the small state file at path (the pid file) to line, or
// drops it when line is empty; the other lines keep their order, a line set goes last. A file
// that does not exist is not made (false, "CreateFile failed :<path>"). The launcher's threads
// change the file one at a time.
bool SetStateLine(const std::string& path, const char* key, const std::string& line);

inline void LogTagged(const char* tag, const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));
inline void LogTagged(const char* tag, const char* fmt, va_list ap)
{
    char text[1024];
    vsnprintf(text, sizeof text, fmt, ap);
    QelLogger_Write(QelLogger_GetInstance(), tag, text);
}

inline void LogInfo(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
inline void LogInfo(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    LogTagged("[info]", fmt, ap);
    va_end(ap);
}

inline void LogWarn(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
inline void LogWarn(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    LogTagged("[warn]", fmt, ap);
    va_end(ap);
}

}  // namespace launcher
