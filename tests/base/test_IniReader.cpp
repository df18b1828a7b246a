/*
 * Checks IniReader, which looks up a key in a section of INI text given by pointer and length and
 * returns a heap copy of the value or null. Lines end only at CR LF. Section and key names are
 * compared without regard to case; blanks around a key are trimmed, but those inside the brackets
 * of a header are kept. The first matching line in text order wins, across every part of a section
 * that is opened more than once. A missing key still makes IniReader_Read return true, with a null
 * value and a recorded error, and _IniReader_Key is checked on its own for a single line.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "IniReader.h"
#include "QelError_linux.h"

namespace {

// Reads one key; nullopt when it is missing.
std::optional<std::string> Read(const std::string& text, const char* section, const char* key)
{
    IniReader* reader = IniReader_New(text.c_str(), text.size());
    EXPECT_NE(reader, nullptr);
    // A sentinel that is not null, so the test sees a missing key set the value to null rather
    // than leave it alone.
    char* value = reinterpret_cast<char*>(1);
    // True even when the key is missing; only the value tells the two apart.
    EXPECT_TRUE(IniReader_Read(reader, section, key, &value));
    std::optional<std::string> result;
    if (value) result = value;
    std::free(value);
    std::free(reader);  // owners free the reader with the plain heap free
    return result;
}

struct Case {
    const char* name;
    std::string text;
    const char* section;
    const char* key;
    std::optional<std::string> expected;
};

TEST(IniReader, Syntax)
{
    // A lone LF or CR stays in a value because only the CR LF pair ends a line; for the same
    // reason, LF-only text is one long line with no header in it.
    const Case cases[] = {
        {"value keeps lone LF", "[S]\r\nkey=a\nb\r\n", "S", "key", "a\nb"},
        {"value keeps lone CR", "[S]\r\nkey=a\rb\r\n", "S", "key", "a\rb"},
        {"case-insensitive names, blanks trimmed", "[aaa]\r\n\t port  =  6654 \t\r\n", "AAA", "Port", "6654"},
        {"last line without CR LF", "[S]\r\nx=1\r\ny=2", "S", "y", "2"},
        {"key before any header", "x=1\r\n[S]\r\ny=2\r\n", "S", "x", std::nullopt},
        {"key before any header, null section", "x=1\r\n", nullptr, "x", std::nullopt},
        {"comment line skipped", "[S]\r\n;x=1\r\nx=2\r\n", "S", "x", "2"},
        {"comment with blanks skipped", "[S]\r\n  ; x = 1\r\nx=2\r\n", "S", "x", "2"},
        {"comment never matches", "[S]\r\n;x=1\r\n", "S", ";x", std::nullopt},
        {"line without equal sign skipped", "[S]\r\nx\r\nx=3\r\n", "S", "x", "3"},
        {"empty key skipped", "[S]\r\n=1\r\n", "S", "", std::nullopt},
        {"single quotes removed", "[S]\r\nx='a b'\r\n", "S", "x", "a b"},
        {"double quotes removed", "[S]\r\nx=\"a b\"\r\n", "S", "x", "a b"},
        {"quotes removed once", "[S]\r\nx=\"\"a\"\"\r\n", "S", "x", "\"a\""},
        {"mixed quotes kept", "[S]\r\nx='a\"\r\n", "S", "x", "'a\""},
        {"lone quote kept", "[S]\r\nx=\"\r\n", "S", "x", "\""},
        {"blanks inside quotes kept", "[S]\r\nx=\" a \"\r\n", "S", "x", " a "},
        {"further equal signs and semicolons kept", "[S]\r\nx=a=b;c\r\n", "S", "x", "a=b;c"},
        {"empty value", "[S]\r\nx=\r\n", "S", "x", ""},
        {"section opened twice: first part", "[S]\r\nx=1\r\n[T]\r\nx=2\r\n[S]\r\ny=3\r\n", "S", "x", "1"},
        {"section opened twice: second part", "[S]\r\nx=1\r\n[T]\r\nx=2\r\n[S]\r\ny=3\r\n", "S", "y", "3"},
        {"other section not searched", "[S]\r\nx=1\r\n[T]\r\ny=2\r\n", "S", "y", std::nullopt},
        {"blanks inside brackets kept", "[ S ]\r\nx=1\r\n", "S", "x", std::nullopt},
        {"blanks inside brackets match exactly", "[ S ]\r\nx=1\r\n", " S ", "x", "1"},
        {"indented header", "  [S]  \r\nx=1\r\n", "S", "x", "1"},
        {"LF-only text is one line", "[S]\nx=1\n", "S", "x", std::nullopt},
        {"first match wins", "[S]\r\nx=1\r\nX=2\r\n", "S", "x", "1"},
        {"key prefix is no match", "[S]\r\nPort2=1\r\n", "S", "Port", std::nullopt},
        {"null section never matches", "[S]\r\nx=1\r\n", nullptr, "x", std::nullopt},
        {"header needs closing bracket", "[S\r\nx=1\r\n", "S", "x", std::nullopt},
        {"empty text", "", "S", "x", std::nullopt},
        {"headers differing in case: first in text order",
         "[s]\r\nx=1\r\n[T]\r\nx=0\r\n[S]\r\nx=2\r\n", "S", "x", "1"},
        {"headers differing in case: later part searched", "[S]\r\ny=1\r\n[s]\r\nx=2\r\n[S]\r\nx=3\r\n", "s", "x",
         "2"},
        {"empty section name", "[]\r\nx=1\r\n", "", "x", "1"},
        {"looked-up key with blanks never matches", "[S]\r\nx=1\r\n", "S", " x", std::nullopt},
        {"null key never matches", "[S]\r\nx=1\r\n", "S", nullptr, std::nullopt},
        {"section name is a prefix of another", "[SS]\r\nx=1\r\n[S]\r\nx=2\r\n", "S", "x", "2"},
        {"key is a prefix of the looked-up one", "[S]\r\nPort=1\r\n", "S", "Port2", std::nullopt},
        {"equal sign inside the key part", "[S]\r\na b = c = d\r\n", "S", "a b", "c = d"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Read(c.text, c.section, c.key), c.expected) << c.name;
    }
}

TEST(IniReader, MissingKeyIsRecorded)
{
    EXPECT_EQ(Read("[AAA]\r\nPort=1\r\n", "AAA", "Sign"), std::nullopt);
    EXPECT_EQ(QelGetLastError()->code, QEL_ERR_SYSTEM);
    // The exact text of the recorded message is checked, with section and key as they were passed.
    EXPECT_STREQ(QelGetLastError()->message, "secion:AAA key:Sign is not found");
}

TEST(IniReader, ScanEndsAtLengthOrTerminator)
{
    const char text[] = "[S]\r\nx=123\r\ny=4";
    // The length stops the scan after "x=12", so the value is cut there, and y, beyond the length,
    // is never seen.
    IniReader* reader = IniReader_New(text, std::strlen("[S]\r\nx=12"));
    ASSERT_NE(reader, nullptr);
    char* value = nullptr;
    ASSERT_TRUE(IniReader_Read(reader, "S", "x", &value));
    EXPECT_STREQ(value, "12");
    std::free(value);
    ASSERT_TRUE(IniReader_Read(reader, "S", "y", &value));
    EXPECT_EQ(value, nullptr);
    IniReader_Free(reader);

    // A length that counts the terminator reads the same as one that does not.
    reader = IniReader_New(text, sizeof text);
    // The last line, y=4, has no CR LF and is still read.
    ASSERT_TRUE(IniReader_Read(reader, "S", "y", &value));
    EXPECT_STREQ(value, "4");
    std::free(value);
    IniReader_Free(reader);
}

TEST(IniReader, RepeatedReadsAndLongLines)
{
    // Reads in any order and repeated give the same values, long lines included.
    std::string text = "[Summary0]\r\nBoxId=short\r\nCompanyName=" + std::string(5000, 'c') + "\r\nSiteName=s\r\n";
    // The 5000-byte value sits between two short keys, so a long line must not cut or shift the
    // keys after it.
    IniReader* reader = IniReader_New(text.c_str(), text.size());
    ASSERT_NE(reader, nullptr);
    const std::pair<const char*, std::string> expected[] = {
        {"SiteName", "s"}, {"CompanyName", std::string(5000, 'c')}, {"BoxId", "short"}};
    for (int round = 0; round < 2; ++round) {
        for (const auto& [key, want] : expected) {
            char* value = nullptr;
            // "summary0" finds the header [Summary0] only because section names are compared
            // without case.
            ASSERT_TRUE(IniReader_Read(reader, "summary0", key, &value));
            ASSERT_NE(value, nullptr) << key;
            EXPECT_EQ(value, want);
            std::free(value);
        }
    }
    IniReader_Free(reader);
}

TEST(IniReader, NumberedKeysAcrossSectionsAndRepeats)
{
    // Keys of two sections interleaved in several parts, with a repeat of every tenth key
    // that must not win over its first occurrence.
    std::string text;
    // 4 parts, each with an [A] and a [b] block of 250 keys: part 0 holds 1 to 250 and part 3
    // holds 751 to 1000, so each section is opened four times.
    for (int part = 0; part < 4; ++part) {
        for (const char* section : {"[A]", "[b]"}) {
            text += std::string(section) + "\r\n";
            for (int n = part * 250 + 1; n <= (part + 1) * 250; ++n) {
                text += "Key" + std::to_string(n) + "=" + section + std::to_string(n) + "\r\n";
                // Keys 10, 20 and so on get a second line, keyN=late, after their first; the first
                // must win.
                if (n % 10 == 0) text += "key" + std::to_string(n) + "=late\r\n";
            }
        }
    }
    IniReader* reader = IniReader_New(text.c_str(), text.size());
    ASSERT_NE(reader, nullptr);
    for (int n = 1; n <= 1001; ++n) {
        // Sections "a" and "B" and keys "KEYn" match [A], [b] and Keyn only because case is
        // ignored.
        for (const char* section : {"a", "B"}) {
            char* value = nullptr;
            const std::string key = "KEY" + std::to_string(n);
            ASSERT_TRUE(IniReader_Read(reader, section, key.c_str(), &value));
            // Key1001 was never written, so it reads as null.
            if (n == 1001) {
                EXPECT_EQ(value, nullptr);
                continue;
            }
            ASSERT_NE(value, nullptr) << section << " " << n;
            // Each value is the header text plus the number, for example "[b]250".
            EXPECT_EQ(std::string(value), (*section == 'a' ? "[A]" : "[b]") + std::to_string(n));
            std::free(value);
        }
    }
    std::free(reader);
}

TEST(IniReader, KeyMatchesOneLine)
{
    char* value = nullptr;
    // Blanks around key and value are trimmed, and the key is compared without case.
    ASSERT_TRUE(_IniReader_Key("Address = box.example ", "address", &value));
    EXPECT_STREQ(value, "box.example");
    std::free(value);
    // Address2 does not match Address because the whole key must be equal, so the call succeeds
    // with a null value.
    ASSERT_TRUE(_IniReader_Key("Address2=x", "Address", &value));
    EXPECT_EQ(value, nullptr);
}

}  // namespace
