/*
 * Writes the client's log lines through the engine's logger, each prefixed with the kernel thread
 * id and a level tag, and traces handler entry and exit with a scoped object. Texts for the engine
 * are narrowed to CP932 only when the system charset is exactly "cp932", through iconv with '?'
 * for what does not convert. HResultToText gives English system text for codes without the
 * customer bit.
 */
#include "Logger.h"

#include <cerrno>
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iconv.h>
#include <locale.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "QelLogger.h"
#include "SystemInfo_linux.h"

namespace {

constexpr size_t kLineRoom = 1024;

unsigned ThreadId()
{
    // The kernel's thread id, printed as eight hex digits at the start of every line.
    return static_cast<unsigned>(syscall(SYS_gettid));
}

bool AnsiIsCp932()
{
    return std::strcmp(SystemInfo_Charset(), "cp932") == 0;
}

// Converts between encodings with iconv; characters that do not convert become '?'.
std::string Convert(const std::string& in, const char* to, const char* from)
{
    iconv_t cd = iconv_open(to, from);
    // When iconv cannot open the pair of encodings, the text passes through unchanged.
    if (cd == reinterpret_cast<iconv_t>(-1)) return in;
    std::string out;
    out.resize(in.size() * 4 + 16);
    char* src = const_cast<char*>(in.data());
    size_t srcLeft = in.size();
    char* dst = out.data();
    size_t dstLeft = out.size();
    while (srcLeft > 0) {
        // A return other than -1 means all the input converted; an invalid or incomplete sequence
        // instead drops one byte, writes '?' and resumes after it.
        if (iconv(cd, &src, &srcLeft, &dst, &dstLeft) != static_cast<size_t>(-1)) break;
        if (errno == E2BIG) break;  // cannot happen with four bytes a byte; keep what fits
        // Skip one unconvertible byte (or character start) and mark it.
        ++src;
        --srcLeft;
        if (dstLeft == 0) break;
        *dst++ = '?';
        --dstLeft;
    }
    // Trims the buffer to the bytes actually written.
    out.resize(out.size() - dstLeft);
    iconv_close(cd);
    return out;
}

}  // namespace

CLogger& TheLogger()
{
    static CLogger logger;
    return logger;
}

bool CLogger::Open(const QString& path, bool debug)
{
    QelLogger* logger = QelLogger_GetInstance();
    if (!logger) return false;
    m_logger = logger;
    // Seven files in all; the client's log rotates by day only.
    return QelLogger_Open(logger, ToAnsi(path).c_str(), 7, 2147483647u, debug);
}

void CLogger::Write(const char* tag, const char* format, ...)
{
    if (!m_logger) return;
    char buffer[kLineRoom];
    // The buffer holds two strings: the prefix, e.g. "00001A2B [info]" (15 characters), and, after
    // its terminating byte, the message at offset 16 with 1008 bytes of room; longer messages are
    // cut.
    int prefix = std::snprintf(buffer, sizeof buffer, "%08X %s", ThreadId(), tag);
    if (prefix < 0) return;
    // A prefix that filled the buffer is clamped so the message keeps at least one byte for its
    // terminator.
    if (static_cast<size_t>(prefix) >= sizeof buffer - 1) prefix = static_cast<int>(sizeof buffer) - 2;
    char* message = buffer + prefix + 1;
    size_t room = sizeof buffer - static_cast<size_t>(prefix) - 1;
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, room, format, args);
    va_end(args);
    // Debug lines are formatted anyway but reach the engine only when its logger has debug on.
    if (std::strcmp(tag, "[debug]") == 0) {
        if (m_logger->debug) QelLogger_Write(m_logger, buffer, message);
        return;
    }
    QelLogger_Write(m_logger, buffer, message);
}

void CLogger::WriteText(const char* tag, const char* text)
{
    Write(tag, "%s", text);
}

CTraceScope::CTraceScope(CLogger& logger, int unused, const char* format, ...)
    : m_unused(unused), m_logger(logger)
{
    va_list args;
    va_start(args, format);
    // At most 1021 characters are kept and the suffix goes right after them:
    // "CMainFrame::OnCreate" (20 characters) gives "CMainFrame::OnCreate - enter", while a text at
    // the limit keeps only part of the suffix.
    int n = std::vsnprintf(m_text, 1022, format, args);
    va_end(args);
    if (n < 0) n = 0;
    m_length = n > 1021 ? 1021 : n;
    m_text[m_length] = '\0';
    std::snprintf(m_text + m_length, sizeof m_text - static_cast<size_t>(m_length), " - enter");
    m_logger.WriteText("[info]", m_text);
}

CTraceScope::~CTraceScope()
{
    // " - leave" is as long as " - enter", so it overwrites the same bytes and the traced text
    // itself is unchanged.
    std::snprintf(m_text + m_length, sizeof m_text - static_cast<size_t>(m_length), " - leave");
    m_logger.WriteText("[info]", m_text);
}

std::string HResultToText(uint32_t code)
{
    std::string text;
    // Example: 0xA00C0003 has the customer bit, so no system text is looked up and the result is
    // "(0xa00c0003)".
    if ((code & 0x20000000u) == 0) {
        int err = static_cast<int>(code & 0xFFFF);
        // The C locale keeps the text in English whatever the session's locale.
        locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
        if (c) {
            const char* s = strerror_l(err, c);
            // "Unknown error N" means the system has no text for the number.
            if (s && std::strncmp(s, "Unknown error", 13) != 0) text = s;
            freelocale(c);
        }
    }
    char hex[16];
    std::snprintf(hex, sizeof hex, "(0x%08x)", code);
    return text + hex;
}

std::string ToAnsi(const QString& text)
{
    QByteArray utf8 = text.toUtf8();
    std::string in(utf8.constData(), static_cast<size_t>(utf8.size()));
    // Under any other charset the UTF-8 bytes already are the ANSI text.
    if (!AnsiIsCp932()) return in;
    return Convert(in, "CP932", "UTF-8");
}

QString FromAnsi(const char* text)
{
    if (!text) return QString();
    if (!AnsiIsCp932()) return QString::fromUtf8(text);
    std::string utf8 = Convert(text, "UTF-8", "CP932");
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}
