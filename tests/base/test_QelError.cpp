/*
 * Tests the per-thread error record. QelSetLastError and QelSetLastErrorWithInfo store a code and
 * a location built from the function, the base name of the file and the line. They also store a
 * formatted message, with the system error text appended when an errno is given, and an extra
 * field that later plain sets keep. QelGetLastError reads the calling thread's record.
 * QelError_FreeThreadError discards that record, so the next read starts from an empty one. New
 * threads are used where a test needs a record that no earlier test has touched.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "QelError_linux.h"

namespace {

TEST(QelError, FreshRecordIsEmpty)
{
    // A new thread, so that no earlier test's record is read.
    std::thread([] {
        const QelError* err = QelGetLastError();
        EXPECT_EQ(err->code, 0);
        EXPECT_STREQ(err->location, "");
        EXPECT_STREQ(err->message, "");
        EXPECT_STREQ(err->extra, "");
    }).join();
}

TEST(QelError, FormatsMessageAndLocation)
{
    // The call sits on the next line, so this is the line it records.
    unsigned line = __LINE__ + 1;
    EXPECT_FALSE(QelSetLastError("connect", "/src/engine/ClientSocket.cpp", line, 2, 0, "%s timout", "connect"));
    const QelError* err = QelGetLastError();
    EXPECT_EQ(err->code, 2);
    EXPECT_STREQ(err->message, "connect timout");
    // Only the part after the last '/' of the path appears in the location.
    EXPECT_EQ(std::string(err->location), "connect at ClientSocket.cpp line " + std::to_string(line));
}

TEST(QelError, MacroNamesCallerAndBaseName)
{
    QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "boom");
    std::string location = QelGetLastError()->location;
    // The macro passes the enclosing function's name, which inside a gtest test body is TestBody.
    EXPECT_EQ(location.rfind("TestBody at test_QelError.cpp line ", 0), 0u) << location;
}

TEST(QelError, PathWithoutSeparatorIsUsedWhole)
{
    QelSetLastError("f", "plain.cpp", 7, 1, 0, "x");
    EXPECT_STREQ(QelGetLastError()->location, "f at plain.cpp line 7");
}

TEST(QelError, SystemTextIsEnglishAndAppended)
{
    setlocale(LC_ALL, "");
    // The errno text follows the formatted message after " :".
    QelSetLastError("f", "a.cpp", 1, 255, ENOENT, "fopen failed :%s", "/nowhere");
    EXPECT_STREQ(QelGetLastError()->message, "fopen failed :/nowhere :No such file or directory");
}

TEST(QelError, NullFormatKeepsPreviousMessage)
{
    QelSetLastError("f", "a.cpp", 1, 1, 0, "first");
    // A null format leaves the message alone, while the code and location are still replaced.
    QelSetLastError("g", "b.cpp", 2, 5, 0, nullptr);
    const QelError* err = QelGetLastError();
    EXPECT_EQ(err->code, 5);
    EXPECT_STREQ(err->message, "first");
    EXPECT_STREQ(err->location, "g at b.cpp line 2");
}

TEST(QelError, ExtraSurvivesLaterFailures)
{
    QelSetLastErrorWithInfo("f", "a.cpp", 1, 33, 0, "2", "wrong password");
    EXPECT_STREQ(QelGetLastError()->extra, "2");
    QelSetLastError("g", "a.cpp", 2, 2, 0, "later");
    EXPECT_STREQ(QelGetLastError()->extra, "2");
    EXPECT_STREQ(QelGetLastError()->message, "later");
}

TEST(QelError, LongTextsAreCutAndTerminated)
{
    std::string longText(5000, 'm');
    std::string longFunc(400, 'f');
    std::string longExtra(300, 'e');
    // Every field is overfilled: the 400-character function, the 5000-character text and the
    // 300-character extra.
    QelSetLastErrorWithInfo(longFunc.c_str(), "a.cpp", 1, 255, EACCES, longExtra.c_str(), "%s", longText.c_str());
    const QelError* err = QelGetLastError();
    // The lengths show each field is cut one byte short of its size and stays terminated.
    EXPECT_EQ(std::strlen(err->location), 254u);
    EXPECT_EQ(std::strlen(err->extra), 127u);
    // 1022 characters of text; the system text is cut at the field's end.
    EXPECT_EQ(std::strlen(err->message), 1023u);
    EXPECT_EQ(std::string(err->message, 1022), longText.substr(0, 1022));
}

TEST(QelError, ThreadsKeepTheirOwnRecords)
{
    // If the threads shared one record, the other thread's code or message would eventually show
    // up between a set and its read.
    auto worker = [](int code) {
        for (int i = 0; i < 1000; ++i) {
            QelSetLastError("w", "w.cpp", static_cast<unsigned>(code), code, 0, "code %d", code);
            ASSERT_EQ(QelGetLastError()->code, code);
            ASSERT_EQ(std::string(QelGetLastError()->message), "code " + std::to_string(code));
        }
        // Drops the thread's record before the thread ends.
        QelError_FreeThreadError();
    };
    std::thread a(worker, 2), b(worker, 3);
    a.join();
    b.join();
}

TEST(QelError, FreedRecordStartsAfresh)
{
    std::thread([] {
        QelSetLastError("f", "a.cpp", 1, 2, 0, "x");
        // The read after the free must see a zeroed record, not the code 2 set just before.
        QelError_FreeThreadError();
        EXPECT_EQ(QelGetLastError()->code, 0);
        EXPECT_STREQ(QelGetLastError()->message, "");
    }).join();
}

}  // namespace
