// The client's log writer (thread id before the level tag), the handler trace and the HRESULT text.
#pragma once

#include <QString>
#include <cstdint>
#include <string>

struct QelLogger;

class CLogger {
public:
    virtual ~CLogger() = default;  // the log file stays open for the process
    // Opens the process log at path; false when the file did not open (writes are then silent).
    bool Open(const QString& path, bool debug);
    // One line at the level of tag ("[debug]", "[info]", "[warn]", "[error]" or "#"); printf format.
    void Write(const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // Writes text as it is: a percent sign in it is never a directive.
    void WriteText(const char* tag, const char* text);

private:
    QelLogger* m_logger = nullptr;
};

// The process's one client logger.
CLogger& TheLogger();

// Writes " - enter" when a handler starts and " - leave" on every way out of it.
class CTraceScope {
public:
    CTraceScope(CLogger& logger, int unused, const char* format, ...) __attribute__((format(printf, 4, 5)));
    ~CTraceScope();
    CTraceScope(const CTraceScope&) = delete;
    CTraceScope& operator=(const CTraceScope&) = delete;

private:
    char m_text[1024];
    int m_length;
    int m_unused;
    CLogger& m_logger;
};

#define TRACE_SCOPE(...) CTraceScope traceScope__(TheLogger(), 0, __VA_ARGS__)

// A short English text of a code: the system text of its low 16 bits (codes without the customer
// bit) followed by "(0x%08x)".
std::string HResultToText(uint32_t code);

// Texts narrowed to the system's ANSI code page (CP932 under a Japanese locale, else UTF-8), and back.
std::string ToAnsi(const QString& text);
QString FromAnsi(const char* text);
