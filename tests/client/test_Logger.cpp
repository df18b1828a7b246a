// The client's log lines (thread id before the tag), the handler trace, HRESULT texts and the
// narrowing of texts to the system's code page.
#include <gtest/gtest.h>

#include <QString>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

#include "Logger.h"
#include "QelLogger.h"
#include "TestSupport.h"

namespace {

// Reads the whole log file into one string so a test can search it after its writes; a file that
// cannot be opened gives an empty string.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void TracedHandler(bool fail)
{
    // The path is passed as an argument, not as the format, so its percent signs must reach the
    // log unchanged in both the enter and the leave line.
    TRACE_SCOPE("CSomething::%s(%s)", "OnThing", "/tmp/a%20b%s");
    // With fail set, the scope is left by the exception, and it must still write its leave line.
    if (fail) throw std::runtime_error("leave through an exception");
}

}  // namespace

TEST(ClientLogger, WritesNothingBeforeOpenAndThenThreadIdAndTag)
{
    testsupport::TempDir dir("client-log");
    const std::string path = dir.File("tovra-duvuva.log");
    CLogger logger;
    logger.Write("[info]", "before open %d", 1);  // no logger yet: nothing, no crash
    ASSERT_TRUE(logger.Open(QString::fromStdString(path), false));
    logger.Write("[info]", "hello %s %d", "world", 7);
    // The logger was opened with false as its second argument, and this debug line is expected to
    // be dropped.
    logger.Write("[debug]", "hidden without debug");
    logger.Write("#", " This is %ls log file", L"tovra-access");
    std::string log = ReadFile(path);
    EXPECT_EQ(log.find("before open"), std::string::npos);
    EXPECT_EQ(log.find("hidden without debug"), std::string::npos);
    char expected[64];
    // The line starts with the thread id as eight upper-case hex digits: thread 4660 gives
    // "00001234 [info] hello world 7".
    std::snprintf(expected, sizeof expected, "%08X [info] hello world 7\n", static_cast<unsigned>(gettid()));
    EXPECT_NE(log.find(expected), std::string::npos) << log;
    // The tag "#" is followed by a space and by a message that starts with one, hence two spaces;
    // %ls writes the wide string as narrow text.
    EXPECT_NE(log.find(" #  This is tovra-access log file"), std::string::npos) << log;
}

TEST(ClientLogger, LongMessagesAreCutToTheLine)
{
    testsupport::TempDir dir("client-log");
    const std::string path = dir.File("tovra-duvuva.log");
    CLogger logger;
    // Opened with true, so the debug line below is written.
    ASSERT_TRUE(logger.Open(QString::fromStdString(path), true));
    logger.Write("[debug]", "%s", std::string(5000, 'x').c_str());
    std::string log = ReadFile(path);
    // Only x characters are counted, since the thread id and the tag hold none; 5000 in must give
    // between 901 and 1023 out, so the message is cut and not dropped.
    size_t xs = std::count(log.begin(), log.end(), 'x');
    EXPECT_GT(xs, 900u);
    EXPECT_LT(xs, 1024u);
}

TEST(ClientLogger, TraceScopeWritesEnterAndLeaveOnEveryWayOut)
{
    testsupport::TempDir dir("client-log");
    const std::string path = dir.File("trace.log");
    // TRACE_SCOPE writes through TheLogger(), so that shared logger is the one opened here.
    ASSERT_TRUE(TheLogger().Open(QString::fromStdString(path), false));
    TracedHandler(false);
    EXPECT_THROW(TracedHandler(true), std::runtime_error);
    std::string log = ReadFile(path);
    const std::string name = "CSomething::OnThing(/tmp/a%20b%s)";
    size_t enters = 0, leaves = 0;
    // Each found position is passed by one before the next search, so every occurrence is counted
    // once.
    for (size_t at = 0; (at = log.find(name + " - enter", at)) != std::string::npos; ++at) ++enters;
    for (size_t at = 0; (at = log.find(name + " - leave", at)) != std::string::npos; ++at) ++leaves;
    EXPECT_EQ(enters, 2u) << log;  // the percent signs of the path are written as they are
    EXPECT_EQ(leaves, 2u) << log;
}

TEST(ClientLogger, HResultTexts)
{
    struct Case {
        uint32_t code;
        const char* expected;
    };
    const Case cases[] = {
        {0xA0000007u, "(0xa0000007)"},
        {0xA00C0021u, "(0xa00c0021)"},
        {0x80070002u, "No such file or directory(0x80070002)"},
        {0x80004004u, "(0x80004004)"},  // number 0x4004 has no system text
        {0x80070000u | 13, "Permission denied(0x8007000d)"},
    };
    // Codes 0x80070002 and 0x8007000d get the system's texts for error numbers 2 and 13 before the
    // lower-case hex code; the other codes give the parenthesised code alone.
    for (const Case& c : cases) EXPECT_EQ(HResultToText(c.code), c.expected);
}

TEST(ClientLogger, TextsNarrowToTheCodePageOfTheLocale)
{
    const QString text = QString::fromUtf8("接続中です。");
    {
        testsupport::ScopedSetenv locale("LC_ALL", "C.UTF-8");
        // Under a UTF-8 C locale the narrowed text is the UTF-8 bytes unchanged.
        EXPECT_EQ(ToAnsi(text), text.toUtf8().toStdString());
    }
    // The first setting is undone when its block ends, before this one is made.
    testsupport::ScopedSetenv locale("LC_ALL", "ja_JP.UTF-8");
    std::string cp932 = ToAnsi(text);
    EXPECT_EQ(cp932, std::string("\x90\xDA\x91\xB1\x92\x86\x82\xC5\x82\xB7\x81\x42"));
    // The bytes are compared as a whole, and widening them again must give back the original text.
    EXPECT_EQ(FromAnsi(cp932.c_str()), text);
}
