/*
 * Reads the signed AAA section of an IniReader and supplies small malloc-based string helpers and
 * a date parser. ReadRequired and ParsePort read single keys for read_aaa_section.
 * CollectAaaValues joins the values of a key and its numbered continuations into one std::string.
 * read_aaa_value appends that string to a Buffer, and read_aaa_section hashes it with SHA-256 and
 * checks it against the hex Sign value. Each failure path records an error through QEL_SET_ERROR.
 */
#include "QelUtil.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "AutoFree.h"
#include "Buffer_crypt.h"
#include "Buffer_encode.h"
#include "QelError_linux.h"

namespace {

// Every key this file reads lives in this one section.
constexpr const char* kSection = "AAA";

// A missing key is recorded as code 1 under its own name; a failed read keeps
// the reader's record.
bool ReadRequired(IniReader* reader, const char* key, CharPtr* out)
{
    char* value = nullptr;
    // A false here is a failed read. A missing key comes back as success with value still null,
    // which the next line turns into an error.
    if (!IniReader_Read(reader, kSection, key, &value)) return false;
    if (!value) return QEL_SET_ERROR(QEL_ERR_MALFORMED, 0, "AAA/%s not found", key);
    // out takes ownership of the heap string from here on.
    out->reset(value);
    return true;
}

// A port is the leading decimal number of its text and must lie in 1-65535.
bool ParsePort(const char* text, uint16_t* port)
{
    unsigned long value = 0;
    const char* p = text;
    // An empty text, or one that starts with a sign or a space, is rejected, so "-1" never wraps
    // to a large port.
    if (*p < '0' || *p > '9') return QEL_SET_ERROR(QEL_ERR_MALFORMED, 0, "invalid port :%s", text);
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + static_cast<unsigned long>(*p - '0');
        // Checking after every digit keeps value bounded however many digits follow; "65536" fails
        // on its last digit.
        if (value > 65535) return QEL_SET_ERROR(QEL_ERR_MALFORMED, 0, "invalid port :%s", text);
    }
    // Text after the digits is ignored, so "8080abc" gives 8080, while "0" or "000" fails here.
    if (value == 0) return QEL_SET_ERROR(QEL_ERR_MALFORMED, 0, "invalid port :%s", text);
    *port = static_cast<uint16_t>(value);
    return true;
}

bool ReadPort(IniReader* reader, const char* key, uint16_t* port)
{
    CharPtr value;
    // The port is parsed only if the value was read, and the value is freed when this returns.
    return ReadRequired(reader, key, &value) && ParsePort(value.get(), port);
}

}  // namespace

char* strcpy_alloc(const char* text)
{
    // Passing the string's own length to strncpy_alloc copies it whole.
    return strncpy_alloc(text, std::strlen(text));
}

char* strcat_alloc(const char* first, const char* second)
{
    size_t len1 = std::strlen(first);
    size_t len2 = std::strlen(second);
    size_t total = 0;
    // Both additions are overflow-checked, so two huge lengths report ENOMEM instead of allocating
    // a block that is too small.
    if (__builtin_add_overflow(len1, len2, &total) || __builtin_add_overflow(total, 1, &total)) {
        QEL_SET_ERROR(QEL_ERR_SYSTEM, ENOMEM, "malloc failed");
        return nullptr;
    }
    auto* out = static_cast<char*>(std::malloc(total));
    if (!out) {
        QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "malloc failed");
        return nullptr;
    }
    std::memcpy(out, first, len1);
    std::memcpy(out + len1, second, len2);
    out[len1 + len2] = '\0';
    return out;
}

char* strncpy_alloc(const char* text, size_t n)
{
    // strnlen stops at n, so text needs no terminator within its first n bytes.
    size_t len = strnlen(text, n);
    auto* out = static_cast<char*>(std::malloc(len + 1));
    if (!out) {
        QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "malloc failed");
        return nullptr;
    }
    std::memcpy(out, text, len);
    out[len] = '\0';
    return out;
}

void str_cut_crlf(char* text)
{
    if (!text) return;
    // Cutting at CR first turns "a\r\nb" into "a"; the LF pass then handles a text with only a
    // bare LF.
    text[std::strcspn(text, "\r")] = '\0';
    text[std::strcspn(text, "\n")] = '\0';
}

bool str_to_tm(const char* text, struct tm* out)
{
    // Which separators are present picks the format. Text with both '-' and ' ' must match all
    // seven fields including "+Z", and sscanf's count must equal want exactly.
    const bool dash = std::strchr(text, '-') != nullptr;
    const bool blank = std::strchr(text, ' ') != nullptr;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, zone = 0;
    int want = 0;
    int got = 0;
    if (dash && blank) {
        want = 7;
        got = std::sscanf(text, "%d-%d-%d %d:%d:%d +%d", &year, &month, &day, &hour, &minute, &second, &zone);
    } else if (dash) {
        want = 3;
        got = std::sscanf(text, "%d-%d-%d", &year, &month, &day);
    } else if (blank) {
        want = 6;
        got = std::sscanf(text, "%d/%d/%d %d:%d:%d", &year, &month, &day, &hour, &minute, &second);
    } else {
        want = 3;
        got = std::sscanf(text, "%d/%d/%d", &year, &month, &day);
    }
    // The year and month offsets must not overflow.
    if (got != want || year < INT_MIN + 1900 || month == INT_MIN) {
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "sscanf failed :%s", text);
    }
    *out = tm{};
    out->tm_year = year - 1900;
    out->tm_mon = month - 1;
    out->tm_mday = day;
    out->tm_hour = hour;
    out->tm_min = minute;
    out->tm_sec = second;
    return true;
}

namespace {

// The values of key, key2, key3, ... up to the first missing one, run together. A
// string grows by doubling, so a long list is copied a few times, not once per value.
bool CollectAaaValues(IniReader* reader, const char* key, std::string* out)
{
    char* value = nullptr;
    if (!IniReader_Read(reader, kSection, key, &value)) return false;
    try {
        // key itself is read before the loop and n starts at 2, so the names tried are key, key2,
        // key3 and so on, until a read yields null.
        for (int n = 2; value; ++n) {
            // held owns this value and value is cleared at once. The catch below then frees only a
            // value not yet handed to held, and nothing is freed twice.
            CharPtr held(value);
            value = nullptr;
            out->append(held.get());
            const std::string next = std::string(key) + std::to_string(n);
            // A failed read returns false, leaving whatever was already appended in out.
            if (!IniReader_Read(reader, kSection, next.c_str(), &value)) return false;
        }
    } catch (const std::bad_alloc&) {
        std::free(value);
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, ENOMEM, "malloc failed");
    }
    return true;
}

bool AppendString(Buffer* buf, const std::string& text)
{
    // Buffer_Append takes a 32-bit length, so longer text is refused here.
    if (text.size() > UINT32_MAX) return QEL_SET_ERROR(QEL_ERR_SYSTEM, ENOMEM, "alloc failed");
    // An empty list succeeds without touching buf.
    return text.empty() || Buffer_Append(buf, text.data(), static_cast<uint32_t>(text.size()));
}

}  // namespace

bool read_aaa_value(IniReader* reader, const char* key, Buffer* buf)
{
    std::string values;
    return CollectAaaValues(reader, key, &values) && AppendString(buf, values);
}

bool read_aaa_section(IniReader* reader, EVP_PKEY* public_key, char* addresses[2], uint16_t ports[2],
                      uint16_t udp_ports[2])
{
    uint16_t port = 0;
    uint16_t udp_port = 0;
    // Both ports are parsed before any address is allocated, so a port error leaves addresses
    // untouched.
    if (!ReadPort(reader, "Port", &port)) return false;
    if (!ReadPort(reader, "UDPTestPort", &udp_port)) return false;

    CharPtr address;
    if (!ReadRequired(reader, "Address", &address)) return false;
    // release hands the copy to the caller and empties address for the Address2 read. If a later
    // step fails, addresses[0] already belongs to the caller.
    addresses[0] = address.release();
    if (!ReadRequired(reader, "Address2", &address)) return false;
    addresses[1] = address.release();
    // Only the base Port and UDPTestPort keys are parsed, and both slots get the same value.
    ports[0] = ports[1] = port;
    udp_ports[0] = udp_ports[1] = udp_port;

    CharPtr sign;
    if (!ReadRequired(reader, "Sign", &sign)) return false;
    BufferPtr signature(Buffer_New());
    if (!signature || !Buffer_AppendStr(signature.get(), sign.get())) return false;
    // Sign holds hex text, which is converted in place to the raw signature bytes.
    if (!Buffer_HexToBin(signature.get())) return false;

    // Signed: every Port value, then every UDPTestPort value, then every Address value, run together.
    std::string values;
    // The values are read again from the reader. This includes continuations such as Port2 or
    // Address3, which the single-key reads above did not use.
    for (const char* key : {"Port", "UDPTestPort", "Address"}) {
        if (!CollectAaaValues(reader, key, &values)) return false;
    }
    BufferPtr data(Buffer_New());
    if (!data || !AppendString(data.get(), values)) return false;
    // The verification result becomes the function's result; addresses and ports are already
    // filled by then.
    return Buffer_VerifySign(data.get(), EVP_sha256(), public_key, signature.get()->data,
                             signature.get()->length);
}
