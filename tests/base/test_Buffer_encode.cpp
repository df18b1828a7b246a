/*
 * Tests the Buffer encoding routines for hex, Base64, URL encoding and ASCII lower-casing. They
 * are checked against fixed cases, OpenSSL's base64 command and Python's encoders. Every operation
 * replaces the Buffer's content in place. A failure must leave the data pointer, length, capacity
 * and bytes untouched, and record an error whose location starts with the public function's name.
 * Capacity tests pin each result block to its bound rounded to the step, cover a zero step, and
 * cover lengths whose results would not fit 32 bits.
 */
#include "Buffer_encode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "QelError_linux.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace testsupport;

// Every byte value from 0 to 255 in order, including NUL and bytes above 127.
std::string AllBytes()
{
    std::string out;
    for (int i = 0; i < 256; ++i) out += static_cast<char>(i);
    return out;
}

// A failed operation leaves the Buffer exactly as it was.
void ExpectUnchanged(const Buffer* buf, const Buffer& before, const std::string& content)
{
    // Equal pointers show that no new block was allocated.
    EXPECT_EQ(buf->data, before.data);
    EXPECT_EQ(buf->length, before.length);
    EXPECT_EQ(buf->capacity, before.capacity);
    EXPECT_EQ(Content(buf), content);
}

void ExpectError(int32_t code, const std::string& message, const char* func)
{
    const QelError* err = QelGetLastError();
    EXPECT_EQ(err->code, code);
    EXPECT_EQ(std::string(err->message), message);
    // rfind with position 0 tests for a prefix; the line number after it is not fixed.
    EXPECT_EQ(std::string(err->location).rfind(std::string(func) + " at Buffer_encode.cpp line ", 0), 0u)
        << err->location;
}

// ---------------------------------------------------------------- hex

TEST(BufferEncode, BinToHex)
{
    // Output digits are lowercase, and empty input stays empty.
    const std::pair<std::string, std::string> cases[] = {
        {std::string("\x00\xab\xff", 3), "00abff"},
        {"", ""},
        {"\x01\x10\x7f\x80", "01107f80"},
    };
    for (const auto& [in, hex] : cases) {
        BufPtr buf = MakeBuf(in);
        ASSERT_TRUE(Buffer_BinToHex(buf.get()));
        EXPECT_EQ(Content(buf.get()), hex);
    }
}

TEST(BufferEncode, HexToBin)
{
    const std::pair<std::string, std::string> cases[] = {
        {"00ABff", std::string("\x00\xab\xff", 3)},
        {"00abFF", std::string("\x00\xab\xff", 3)},
        {"abc", "\xab"},  // a trailing single character is ignored...
        {"abz", "\xab"},  // ...even when it is no digit
        {"a", ""},
        {"", ""},
        {"0123456789abcdefABCDEF", "\x01\x23\x45\x67\x89\xab\xcd\xef\xab\xcd\xef"},
    };
    for (const auto& [hex, bin] : cases) {
        BufPtr buf = MakeBuf(hex);
        ASSERT_TRUE(Buffer_HexToBin(buf.get())) << hex;
        EXPECT_EQ(Content(buf.get()), bin) << hex;
    }

    // Encoding all 256 byte values and decoding them back must give the same bytes.
    std::string all = AllBytes();
    BufPtr buf = MakeBuf(all);
    ASSERT_TRUE(Buffer_BinToHex(buf.get()));
    ASSERT_TRUE(Buffer_HexToBin(buf.get()));
    EXPECT_EQ(Content(buf.get()), all);
}

TEST(BufferEncode, HexToBinNamesTheBadDigit)
{
    // The message names the offending character, e.g. only "G" in "00ab0G" and the space in "12
    // 4".
    const std::pair<std::string, char> cases[] = {
        {"zz", 'z'}, {"0z", 'z'}, {"g0", 'g'}, {"00ab0G", 'G'}, {"12 4", ' '}, {"ab-c", '-'},
    };
    for (const auto& [hex, bad] : cases) {
        BufPtr buf = MakeBuf(hex);
        Buffer before = *buf;
        EXPECT_FALSE(Buffer_HexToBin(buf.get())) << hex;
        ExpectError(QEL_ERR_ENCODING, std::string("invalid charactor :") + bad, "Buffer_HexToBin");
        ExpectUnchanged(buf.get(), before, hex);
    }
}

// ---------------------------------------------------------------- Base64

TEST(BufferEncode, Base64LineLayout)
{
    // 48 bytes make 64 Base64 characters, one full line plus its newline: 65.
    BufPtr one_line = MakeBuf(std::string(48, 'x'));
    ASSERT_TRUE(Buffer_Base64Encode(one_line.get()));
    EXPECT_EQ(one_line->length, 65u);
    std::string line;
    for (int i = 0; i < 16; ++i) line += "eHh4";
    EXPECT_EQ(Content(one_line.get()), line + "\n");

    BufPtr two_lines = MakeBuf(std::string(49, 'x'));
    ASSERT_TRUE(Buffer_Base64Encode(two_lines.get()));
    // 49 bytes make 64 characters and a newline, then "eA==" and a newline: 70.
    EXPECT_EQ(two_lines->length, 70u);
    EXPECT_EQ(Content(two_lines.get()).substr(64), "\neA==\n");

    // Empty input gives empty output, not a lone newline.
    BufPtr empty = MakeBuf("");
    ASSERT_TRUE(Buffer_Base64Encode(empty.get()));
    EXPECT_EQ(empty->length, 0u);

    const std::pair<std::string, std::string> cases[] = {
        {"f", "Zg==\n"}, {"fo", "Zm8=\n"}, {"foo", "Zm9v\n"}, {"foob", "Zm9vYg==\n"}, {"\xfb\xff", "+/8=\n"},
    };
    for (const auto& [in, out] : cases) {
        BufPtr buf = MakeBuf(in);
        ASSERT_TRUE(Buffer_Base64Encode(buf.get()));
        EXPECT_EQ(Content(buf.get()), out);
    }
}

// The layout is the one of OpenSSL's encoder, which the command-line tool shares.
TEST(BufferEncode, Base64EncodeMatchesOpensslCli)
{
    TempDir dir("bufenc");
    ASSERT_FALSE(dir.path().empty());
    // Sizes sit on both sides of the 3-byte group and of the 48-byte line, e.g. 47, 48, 49 and 95,
    // 96, 97.
    for (size_t n : {1, 2, 3, 47, 48, 49, 50, 95, 96, 97, 200, 1000, 4099}) {
        std::string bytes = RandomBytes(n, static_cast<unsigned>(n));
        fs::path file = dir.Write("in.bin", bytes);
        std::string expected = RunCommand("openssl base64 -e -in " + file.string());
        BufPtr buf = MakeBuf(bytes);
        ASSERT_TRUE(Buffer_Base64Encode(buf.get()));
        EXPECT_EQ(Content(buf.get()), expected) << n << " bytes";
    }
}

TEST(BufferEncode, Base64DecodeAcceptsAnyLineLayout)
{
    std::string bytes = RandomBytes(500, 7);
    BufPtr encoded = MakeBuf(bytes);
    ASSERT_TRUE(Buffer_Base64Encode(encoded.get()));
    std::string lf = Content(encoded.get());

    // The same text is rebuilt with no line breaks, with CRLF breaks, and with spaces and tabs
    // where the breaks were.
    std::string flat, crlf, blanks;
    for (char c : lf) {
        if (c == '\n') {
            crlf += "\r\n";
            blanks += " \t ";
        } else {
            flat += c;
            crlf += c;
            blanks += c;
        }
    }
    // 76-character lines, as other encoders write them.
    std::string python76 =
        RunCommand("/usr/bin/python3 -c 'import base64,sys; sys.stdout.write(base64.encodebytes(bytes.fromhex(sys.argv[1])).decode())' " +
            ToHex(bytes));
    // Confirms that Python breaks lines at 76 characters, so the layout really differs from the 64
    // the encoder writes.
    ASSERT_EQ(python76.find('\n'), 76u);

    for (const std::string& text : {lf, flat, crlf, blanks, python76}) {
        BufPtr buf = MakeBuf(text);
        ASSERT_TRUE(Buffer_Base64Decode(buf.get()));
        EXPECT_EQ(Content(buf.get()), bytes);
    }
}

TEST(BufferEncode, Base64RoundTrip)
{
    // Lengths 0 to 69 cover every remainder modulo 3 and the first line break at 48 bytes.
    for (size_t n = 0; n < 70; ++n) {
        std::string bytes = RandomBytes(n, static_cast<unsigned>(100 + n));
        BufPtr buf = MakeBuf(bytes);
        ASSERT_TRUE(Buffer_Base64Encode(buf.get()));
        ASSERT_TRUE(Buffer_Base64Decode(buf.get()));
        EXPECT_EQ(Content(buf.get()), bytes) << n;
    }
}

TEST(BufferEncode, Base64DecodeCases)
{
    // Spaces, tabs, CR and LF may appear anywhere, even inside a group, as the "foobar" case
    // shows.
    const std::pair<std::string, std::string> cases[] = {
        {"Zg==", "f"},
        {"Zm8=", "fo"},
        {"Zm9v", "foo"},
        {"Zm9vYg==\n", "foob"},
        {"Zm 9v\tY\r\nmF y", "foobar"},
        {"+/8=", "\xfb\xff"},
        {"", ""},
        {" \r\n\t", ""},
        {"Zm9vYg", "foo"},        // incomplete last group dropped
        {"Zm9vY", "foo"},
        {"Zm9", ""},
        {"Zm9vYg=", "foo"},       // padding that does not complete the group: still incomplete
        {"Zm9v-", "foo"},         // "-" ends the data...
        {"Zm9v-*!~", "foo"},      // ...whatever follows it
        {"Zg==-", "f"},
        {"Zg==\n\n  ", "f"},      // blanks after the padding are fine
        {"Zh==", "f"},            // stray low bits of the last digit are ignored
    };
    for (const auto& [text, bytes] : cases) {
        BufPtr buf = MakeBuf(text);
        ASSERT_TRUE(Buffer_Base64Decode(buf.get())) << text;
        EXPECT_EQ(Content(buf.get()), bytes) << text;
    }
}

TEST(BufferEncode, Base64DecodeRejectsBadText)
{
    const char* cases[] = {
        "Zm9v*",
        "Zm9v\x80",
        "Zm9v_A==",   // URL-safe alphabet is not this one
        "Z===",       // more than two "="
        "Zg===",
        "=Zg=",       // padding without data before it
        "Z=g=",
        "Zg=A",       // data after padding inside the group
        "Zg==Zm9v",   // data after the padded end: refused, not glued on
        "Zg==Zg==",
        "Zm8==",      // a third "=" after a complete padded group
    };
    for (const char* text : cases) {
        BufPtr buf = MakeBuf(text);
        Buffer before = *buf;
        EXPECT_FALSE(Buffer_Base64Decode(buf.get())) << text;
        // No system text: errno says nothing about a bad character.
        ExpectError(QEL_ERR_ENCODING, "EVP_DecodeUpdate failed", "Buffer_Base64Decode");
        ExpectUnchanged(buf.get(), before, text);
    }
}

// ---------------------------------------------------------------- URL

TEST(BufferEncode, URLEncode)
{
    // The space becomes "+", "~" becomes %7E, and escapes use uppercase hex.
    const std::pair<std::string, std::string> cases[] = {
        {"a b/c~", "a+b%2Fc%7E"},
        {"ABCXYZabcxyz0189'()*-._", "ABCXYZabcxyz0189'()*-._"},
        {"", ""},
        {std::string("\x00\xe3\x81\x82%+&=", 8), "%00%E3%81%82%25%2B%26%3D"},
    };
    for (const auto& [in, out] : cases) {
        BufPtr buf = MakeBuf(in);
        ASSERT_TRUE(Buffer_URLEncode(buf.get()));
        EXPECT_EQ(Content(buf.get()), out);
    }
}

// Python's quote_plus keeps "~" as unreserved; the rule here encodes it, so its "~" is mended
// before comparing. Everything else of the rule is the same.
TEST(BufferEncode, URLEncodeMatchesPythonOnEveryByte)
{
    std::string all = AllBytes();
    // safe adds the quote, "(", ")" and "*" to what quote_plus already keeps, matching the set
    // this encoder leaves alone.
    std::string expected = RunCommand(
        "/usr/bin/python3 -c 'import sys,urllib.parse as u; "
        "sys.stdout.write(u.quote_plus(bytes.fromhex(sys.argv[1]), safe=chr(39)+\"()*\").replace(\"~\",\"%7E\"))' " +
        ToHex(all));
    BufPtr buf = MakeBuf(all);
    ASSERT_TRUE(Buffer_URLEncode(buf.get()));
    EXPECT_EQ(Content(buf.get()), expected);

    // Decoding the encoded text must return all 256 bytes.
    ASSERT_TRUE(Buffer_URLDecode(buf.get()));
    EXPECT_EQ(Content(buf.get()), all);
}

TEST(BufferEncode, URLDecode)
{
    // Lowercase hex escapes are accepted, and "+" decodes to a space.
    const std::pair<std::string, std::string> cases[] = {
        {"a+b%2fc", "a b/c"},
        {"a+b%2Fc%7E", "a b/c~"},
        {"%E3%81%82", "\xe3\x81\x82"},
        {"%00", std::string("\0", 1)},
        {"plain-text_.*", "plain-text_.*"},
        {"%25%2B+", "%+ "},
        {"", ""},
    };
    for (const auto& [in, out] : cases) {
        BufPtr buf = MakeBuf(in);
        ASSERT_TRUE(Buffer_URLDecode(buf.get())) << in;
        EXPECT_EQ(Content(buf.get()), out) << in;
    }
}

TEST(BufferEncode, URLDecodeFailures)
{
    // A "%" with fewer than two characters after it reports the whole input. A non-hex character
    // after "%" is named alone; in "%2%41" that is the second "%".
    const std::pair<std::string, std::string> cases[] = {
        {"abc%4", "invalid string :abc%4"},
        {"abc%", "invalid string :abc%"},
        {"%", "invalid string :%"},
        {"%G1", "invalid charactor :G"},
        {"%1G", "invalid charactor :G"},
        {"ok%2", "invalid string :ok%2"},
        {"%2%41", "invalid charactor :%"},
    };
    for (const auto& [in, message] : cases) {
        BufPtr buf = MakeBuf(in);
        Buffer before = *buf;
        EXPECT_FALSE(Buffer_URLDecode(buf.get())) << in;
        ExpectError(QEL_ERR_ENCODING, message, "Buffer_URLDecode");
        ExpectUnchanged(buf.get(), before, in);
    }
}

// ---------------------------------------------------------------- lower-casing

TEST(BufferEncode, ToLowerChangesOnlyAsciiLetters)
{
    // 0xC4 is not an ASCII letter, so it stays as it is.
    BufPtr buf = MakeBuf("AbC-\xc4");
    ASSERT_TRUE(Buffer_ToLower(buf.get()));
    EXPECT_EQ(Content(buf.get()), "abc-\xc4");

    std::string all = AllBytes();
    BufPtr every = MakeBuf(all);
    ASSERT_TRUE(Buffer_ToLower(every.get()));
    ASSERT_EQ(every->length, 256u);
    for (int i = 0; i < 256; ++i) {
        int expected = (i >= 'A' && i <= 'Z') ? i + 32 : i;
        EXPECT_EQ(every->data[i], expected) << i;
    }
}

// ---------------------------------------------------------------- capacities

// Each result block is allocated once: its bound rounded up to the growth step (7 here, so
// the rounding shows).
TEST(BufferEncode, ResultCapacities)
{
    using Op = bool (*)(Buffer*);
    struct Case {
        const char* name;
        Op op;
        std::string input;
        uint32_t capacity;
    };
    // With step 7, each bound is rounded up: hex doubles 10 bytes to 20, giving 21. Base64
    // reserves length and a half, 150, giving 154. URL encoding reserves 3 per byte, 30, giving
    // 35. Decoders and ToLower reserve the input length. Empty input gets no block at all.
    const Case cases[] = {
        {"BinToHex", Buffer_BinToHex, "0123456789", 21},          // 20
        {"HexToBin", Buffer_HexToBin, "0a0b0c0d0e", 7},           // 5
        {"HexToBin odd", Buffer_HexToBin, "0a0b0c0d0e0", 7},      // 5
        {"Base64Encode", Buffer_Base64Encode, std::string(100, 'x'), 154},  // 150
        {"Base64Decode", Buffer_Base64Decode, "Zm9vYmFy", 14},    // 8
        {"URLEncode", Buffer_URLEncode, "0123456789", 35},        // 30
        {"URLDecode", Buffer_URLDecode, "%41%42%43", 14},         // 9
        {"ToLower", Buffer_ToLower, "ABCDEFGHIJ", 14},            // 10
        {"BinToHex empty", Buffer_BinToHex, "", 0},
    };
    for (const Case& c : cases) {
        BufPtr buf = MakeBuf(c.input, 7);
        ASSERT_TRUE(c.op(buf.get())) << c.name;
        EXPECT_EQ(buf->capacity, c.capacity) << c.name;
        EXPECT_LE(buf->length, buf->capacity) << c.name;
        // The step itself is never altered by an operation.
        EXPECT_EQ(buf->step, 7u) << c.name;
    }
}

// Length and a half is less than the text of a short input ("AQ==\n" for one byte): the block
// must still hold all of it. ASan catches a write past a short block.
TEST(BufferEncode, Base64EncodeBlockHoldsShortInputs)
{
    // Step 1 shows the exact block. Up to 3 bytes get 5, room for "AQ==\n". 4 and 6 bytes get 9,
    // and 45 bytes get 67, more than their 61-character text.
    const std::pair<std::string, uint32_t> cases[] = {
        {"\x01", 5}, {"ab", 5}, {"abc", 5}, {"abcd", 9}, {"abcdef", 9}, {std::string(45, 'a'), 67},
    };
    for (const auto& [in, capacity] : cases) {
        BufPtr buf = MakeBuf(in, 1);
        ASSERT_TRUE(Buffer_Base64Encode(buf.get()));
        EXPECT_EQ(buf->capacity, capacity) << in.size();
        EXPECT_LE(buf->length, buf->capacity);
    }
    BufPtr one = MakeBuf("\x01", 1);
    ASSERT_TRUE(Buffer_Base64Encode(one.get()));
    EXPECT_EQ(Content(one.get()), "AQ==\n");
}

TEST(BufferEncode, ZeroStepIsNotDividedBy)
{
    BufPtr buf = MakeBuf("AbC");
    // With step 0 nothing is rounded, so capacity 6 is exactly the 6 hex characters.
    buf->step = 0;
    ASSERT_TRUE(Buffer_BinToHex(buf.get()));
    EXPECT_EQ(Content(buf.get()), "416243");
    EXPECT_EQ(buf->capacity, 6u);
    ASSERT_TRUE(Buffer_Base64Encode(buf.get()));
    ASSERT_TRUE(Buffer_Base64Decode(buf.get()));
    EXPECT_EQ(Content(buf.get()), "416243");
}

// Results that would not fit 32 bits fail instead of wrapping to a small block. The records
// lie about their length; the operations must refuse before reading the bytes.
TEST(BufferEncode, ResultsBeyond32BitsFail)
{
    using Op = bool (*)(Buffer*);
    struct Case {
        const char* name;
        Op op;
        uint32_t length;
    };
    // Each length overflows 32 bits: 2*0x80000000 is 2^32, 0xAAAAAAAC plus half of it is
    // 0x100000002, and 3*0x55555556 is also 0x100000002.
    const Case cases[] = {
        {"BinToHex", Buffer_BinToHex, 0x80000000u},
        {"Base64Encode", Buffer_Base64Encode, 0xAAAAAAACu},
        {"URLEncode", Buffer_URLEncode, 0x55555556u},
    };
    uint8_t small[16] = {};
    for (const Case& c : cases) {
        // The record points at 16 real bytes but claims a huge length, so the refusal must come
        // before any byte is read.
        Buffer fake{small, c.length, c.length, 256};
        EXPECT_FALSE(c.op(&fake)) << c.name;
        EXPECT_EQ(QelGetLastError()->code, QEL_ERR_SYSTEM) << c.name;
        // The message ends with the system text for ENOMEM.
        EXPECT_STREQ(QelGetLastError()->message, "malloc failed :Cannot allocate memory") << c.name;
        EXPECT_EQ(fake.data, small);
        EXPECT_EQ(fake.length, c.length);
    }
}

}  // namespace
