/*
 * Tests the QelUtil helpers: heap string copies, cutting a line end, parsing dates into struct tm,
 * and reading the signed [AAA] section of INI text. Failures are read back through
 * QelGetLastError, so each check of a code or message comes right after the call that set it. The
 * AaaSection fixture makes one RSA key pair per suite. It signs the concatenated values with the
 * private half and gives read_aaa_section only the public half. Tests build INI text with Section,
 * pass it through Run, and compare the Result that Run copies out. Run also frees any addresses
 * that were stored.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "AutoFree.h"
#include "Buffer.h"
#include "IniReader.h"
#include "QelError_linux.h"
#include "QelUtil.h"

namespace {

// Reads the message of the last recorded error, so call it right after the call under test, before
// anything else can record an error.
std::string Message()
{
    return QelGetLastError()->message;
}

// ---- heap strings ----

TEST(QelUtil, HeapCopies)
{
    // Each *_alloc result is released with std::free, so these helpers return heap memory that the
    // caller owns.
    char* copy = strcpy_alloc("tovra");
    EXPECT_STREQ(copy, "tovra");
    std::free(copy);

    char* joined = strcat_alloc("HOSTNAME: ", "pc-01");
    EXPECT_STREQ(joined, "HOSTNAME: pc-01");
    std::free(joined);
    // Two empty inputs still give a fresh empty string rather than null; EXPECT_STREQ would fail
    // on a null pointer.
    joined = strcat_alloc("", "");
    EXPECT_STREQ(joined, "");
    std::free(joined);

    // n is an upper bound. The copy stops after n characters or at the text's end, whichever comes
    // first, so "abcdef",3 gives "abc", "abc",10 gives "abc", and n of 0 gives an empty string.
    const struct {
        const char* text;
        size_t n;
        const char* expected;
    } cases[] = {{"abcdef", 3, "abc"}, {"abc", 10, "abc"}, {"abc", 0, ""}, {"abc", 3, "abc"}};
    for (const auto& c : cases) {
        char* part = strncpy_alloc(c.text, c.n);
        EXPECT_STREQ(part, c.expected) << c.text << " " << c.n;
        std::free(part);
    }
}

TEST(QelUtil, CutCrLf)
{
    // The text is cut at the first CR or LF, whichever appears first. So "a\rb\nc" and "a\nb\rc"
    // both become "a", text without either stays as it is, and a bare "\r\n" becomes empty.
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {{"line\r\n", "line"}, {"line\n", "line"}, {"a\rb\nc", "a"}, {"a\nb\rc", "a"}, {"plain", "plain"},
                 {"\r\n", ""}};
    for (const auto& c : cases) {
        std::string text = c.text;
        // The cut is made in place, so a writable copy in a std::string is passed instead of the
        // literal.
        str_cut_crlf(text.data());
        EXPECT_STREQ(text.c_str(), c.expected) << c.text;
    }
    // A null pointer must be accepted without crashing.
    str_cut_crlf(nullptr);
}

// ---- dates ----

TEST(QelUtil, StrToTmAccepts)
{
    // Two forms are accepted. The dashed date with a time needs a "+" zone; the slashed date needs
    // none. The zone is parsed but not applied: "14:02:11 +0900" still gives hour 14. The fields
    // hold offsets, so 2016 gives tm_year 116 and May gives tm_mon 4.
    const struct {
        const char* text;
        int year, month, day, hour, minute, second;
    } cases[] = {
        {"2016-05-03 14:02:11 +0900", 2016, 5, 3, 14, 2, 11},
        {"2016-05-03 14:02:11 +0", 2016, 5, 3, 14, 2, 11},
        {"2016-05-03", 2016, 5, 3, 0, 0, 0},
        {"2016/05/03 14:02:11", 2016, 5, 3, 14, 2, 11},
        {"2016/5/3", 2016, 5, 3, 0, 0, 0},
        {"2016/13/40", 2016, 13, 40, 0, 0, 0},  // ranges are not checked
    };
    for (const auto& c : cases) {
        struct tm out;
        // Filling with 0x5a bytes would leave a visible value in any field the parser skips. The
        // checks below therefore show that tm_wday, tm_yday and tm_isdst are cleared to zero, and
        // that a missing time becomes 00:00:00.
        std::memset(&out, 0x5a, sizeof out);
        ASSERT_TRUE(str_to_tm(c.text, &out)) << c.text << ": " << Message();
        EXPECT_EQ(out.tm_year, c.year - 1900) << c.text;
        EXPECT_EQ(out.tm_mon, c.month - 1) << c.text;
        EXPECT_EQ(out.tm_mday, c.day) << c.text;
        EXPECT_EQ(out.tm_hour, c.hour) << c.text;
        EXPECT_EQ(out.tm_min, c.minute) << c.text;
        EXPECT_EQ(out.tm_sec, c.second) << c.text;
        EXPECT_EQ(out.tm_wday, 0) << c.text;
        EXPECT_EQ(out.tm_yday, 0) << c.text;
        EXPECT_EQ(out.tm_isdst, 0) << c.text;
    }
}

TEST(QelUtil, StrToTmRefuses)
{
    const char* cases[] = {
        "2016-05-03 14:02:11",        // zone missing
        "2016-05-03 14:02:11 -0500",  // zone without "+"
        "2016-05-03 14:02",           // seconds missing
        "2016/05/03 14:02",
        "2016/05",
        "2016-05",
        "None",
        "",
        "2016/05/03 14:02:11 -",  // a "-" selects the dashed form
        "-2147483648/1/1",        // the year offset would overflow
        "2016/-2147483648/1",
    };
    // A time without seconds and a slashed date with no day are refused as well as the zone cases.
    for (const char* text : cases) {
        struct tm out {};
        EXPECT_FALSE(str_to_tm(text, &out)) << text;
        // Every refusal records QEL_ERR_SYSTEM, with the input appended directly after "sscanf
        // failed :".
        EXPECT_EQ(QelGetLastError()->code, QEL_ERR_SYSTEM) << text;
        EXPECT_EQ(Message(), std::string("sscanf failed :") + text);
    }
}

// ---- [AAA] section ----

// One key pair for the whole program: generating RSA keys is slow.
class AaaSection : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        private_key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
        ASSERT_NE(private_key_, nullptr);
        // The verifier gets only the public half, as a certificate would give it.
        unsigned char* der = nullptr;
        // With a null output pointer, i2d_PUBKEY allocates der and encodes only the public key.
        // d2i_PUBKEY advances the pointer it reads from, so it works on the copy p and der stays
        // valid for OPENSSL_free.
        int len = i2d_PUBKEY(private_key_, &der);
        ASSERT_GT(len, 0);
        const unsigned char* p = der;
        public_key_ = d2i_PUBKEY(nullptr, &p, len);
        OPENSSL_free(der);
        ASSERT_NE(public_key_, nullptr);
    }
    static void TearDownTestSuite()
    {
        EVP_PKEY_free(private_key_);
        EVP_PKEY_free(public_key_);
        // Reset to null so that running the suite again in the same process starts clean.
        private_key_ = public_key_ = nullptr;
    }

    // SHA-256 with RSA PKCS#1 v1.5, as hexadecimal text.
    static std::string Sign(const std::string& data, EVP_PKEY* key = nullptr)
    {
        // This uses the two-call form. The first EVP_DigestSign with a null buffer gives the
        // maximum length; the second writes the signature and sets len to its real size, which the
        // hex loop uses. A 2048-bit key gives 256 bytes, or 512 lowercase hex digits.
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        size_t len = 0;
        std::vector<unsigned char> sig;
        bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key ? key : private_key_) == 1 &&
                  EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()),
                                 data.size()) == 1;
        if (ok) {
            sig.resize(len);
            ok = EVP_DigestSign(ctx, sig.data(), &len, reinterpret_cast<const unsigned char*>(data.data()),
                                data.size()) == 1;
        }
        EVP_MD_CTX_free(ctx);
        EXPECT_TRUE(ok);
        std::string hex;
        char pair[3];
        for (size_t i = 0; i < len; ++i) {
            std::snprintf(pair, sizeof pair, "%02x", sig[i]);
            hex += pair;
        }
        return hex;
    }

    using Keys = std::vector<std::pair<std::string, std::string>>;

    // Smallest valid [AAA] content: one TCP port, one UDP port and two addresses.
    static Keys BaseKeys()
    {
        return {{"Port", "443"}, {"UDPTestPort", "5004"}, {"Address", "aaa1.example.test"},
                {"Address2", "198.18.0.20"}};
    }

    static std::string SignedData(const Keys& keys)
    {
        std::map<std::string, std::string> m(keys.begin(), keys.end());
        std::string data;
        for (const char* base : {"Port", "UDPTestPort", "Address"}) {
            if (!m.count(base)) continue;
            data += m[base];
            for (int n = 2; m.count(base + std::to_string(n)); ++n) data += m[base + std::to_string(n)];
        }
        return data;
    }

    // A [Key] section comes first, so the reader must find [AAA] rather than take the first
    // section. Lines end in CR LF, and an empty sign leaves out the Sign key entirely.
    static std::string Section(const Keys& keys, const std::string& sign)
    {
        std::string text = "[Key]\r\nCreatedTime=2016-05-03\r\n[AAA]\r\n";
        for (const auto& [key, value] : keys) text += key + "=" + value + "\r\n";
        if (!sign.empty()) text += "Sign=" + sign + "\r\n";
        return text;
    }

    // Snapshot of one read_aaa_section call. It holds the outcome, the last error code and
    // message, and two address and port slots copied out so the heap strings can be freed at once.
    struct Result {
        bool ok = false;
        int code = 0;
        std::string message;
        std::string addresses[2];
        uint16_t ports[2] = {};
        uint16_t udp_ports[2] = {};
    };

    static Result Run(const std::string& text)
    {
        Result result;
        IniReader* reader = IniReader_New(text.c_str(), text.size());
        EXPECT_NE(reader, nullptr);
        char* addresses[2] = {nullptr, nullptr};
        // As the tests show, slot 0 comes from Address and slot 1 from Address2, and the single
        // Port and UDPTestPort values fill both port slots.
        result.ok = read_aaa_section(reader, public_key_, addresses, result.ports, result.udp_ports);
        result.code = QelGetLastError()->code;
        result.message = QelGetLastError()->message;
        for (int i = 0; i < 2; ++i) {
            if (addresses[i]) result.addresses[i] = addresses[i];
            std::free(addresses[i]);  // also on failure: what was stored is the caller's
        }
        IniReader_Free(reader);
        return result;
    }

    static EVP_PKEY* private_key_;
    static EVP_PKEY* public_key_;
};

EVP_PKEY* AaaSection::private_key_ = nullptr;
EVP_PKEY* AaaSection::public_key_ = nullptr;

TEST_F(AaaSection, SignedSectionIsRead)
{
    Keys keys = BaseKeys();
    Result r = Run(Section(keys, Sign(SignedData(keys))));
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.addresses[0], "aaa1.example.test");
    EXPECT_EQ(r.addresses[1], "198.18.0.20");
    EXPECT_EQ(r.ports[0], 443);
    EXPECT_EQ(r.ports[1], 443);
    EXPECT_EQ(r.udp_ports[0], 5004);
    EXPECT_EQ(r.udp_ports[1], 5004);
}

TEST_F(AaaSection, SignatureCoversValuesAsRead)
{
    // Any key order, upper-case hex, continuation keys, and the extreme ports.
    Keys keys = {{"Address2", "b.example.test"}, {"Port2", "8443"}, {"UDPTestPort", "65535"}, {"Port", "1"},
                 {"Address", "'a.example.test'"}, {"Address3", "c.example.test"}};
    // The message follows the fixed base order, not text order: Port, Port2, UDPTestPort, Address,
    // Address2, Address3. It holds the address with its single quotes removed, the same text Run
    // returns.
    std::string sign = Sign("1" "8443" "65535" "a.example.test" "b.example.test" "c.example.test");
    // Upper-case hex must decode to the same signature bytes.
    for (char& c : sign) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    Result r = Run(Section(keys, sign));
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.addresses[0], "a.example.test");
    EXPECT_EQ(r.ports[0], 1);
    EXPECT_EQ(r.udp_ports[1], 65535);
}

TEST_F(AaaSection, AnyChangeBreaksTheSignature)
{
    Keys keys = BaseKeys();
    const std::string sign = Sign(SignedData(keys));
    struct Case {
        const char* name;
        Keys keys;
    };
    std::vector<Case> cases;
    for (size_t i = 0; i < keys.size(); ++i) {
        Keys changed = keys;
        std::string& value = changed[i].second;
        value.back() = value.back() == '4' ? '5' : '4';
        cases.push_back({"changed value", changed});
    }
    Keys added = keys;
    // A continuation key the signer never saw is appended by the reader to what it verifies, so it
    // must fail the check too.
    added.push_back({"Address3", "aaa3.example.test"});
    cases.push_back({"Address3 added", added});
    Keys port2 = keys;
    port2.push_back({"Port2", "80"});
    cases.push_back({"Port2 added", port2});

    for (const Case& c : cases) {
        Result r = Run(Section(c.keys, sign));
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_EQ(r.code, QEL_ERR_CRYPT) << c.name << ": " << r.message;
    }

    // A signature made with another key does not verify either.
    PkeyPtr other(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
    ASSERT_NE(other, nullptr);
    Result r = Run(Section(keys, Sign(SignedData(keys), other.get())));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, QEL_ERR_CRYPT);
}

TEST_F(AaaSection, MissingKeys)
{
    // Each required key is removed in turn, and the signature is made over what remains, so the
    // missing key alone causes the failure. Address2 is required even though it is only a
    // continuation in the signed data. Sign is left out by passing an empty sign.
    for (const char* missing : {"Port", "UDPTestPort", "Address", "Address2", "Sign"}) {
        Keys keys;
        for (const auto& kv : BaseKeys()) {
            if (kv.first != missing) keys.push_back(kv);
        }
        std::string sign = std::string(missing) == "Sign" ? "" : Sign(SignedData(keys));
        Result r = Run(Section(keys, sign));
        EXPECT_FALSE(r.ok) << missing;
        EXPECT_EQ(r.code, QEL_ERR_MALFORMED) << missing;
        EXPECT_EQ(r.message, std::string("AAA/") + missing + " not found");
    }
}

TEST_F(AaaSection, AddressesReadBeforeAFailureStayWithTheCaller)
{
    // The addresses are stored before Sign is looked up, so the missing Sign fails with both slots
    // already filled.
    Result r = Run(Section(BaseKeys(), ""));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.addresses[0], "aaa1.example.test");
    EXPECT_EQ(r.addresses[1], "198.18.0.20");
}

TEST_F(AaaSection, BadPorts)
{
    for (const char* key : {"Port", "UDPTestPort"}) {
        // These are refused: zero in any spelling, a leading non-digit or sign, values above 65535
        // (including one too large for any integer type), and the empty value. The message appends
        // the raw value after "invalid port :".
        for (const char* port : {"0", "00", "abc", "-1", "+80", "65536", "99999999999999999999", "", "x80"}) {
            Keys keys = BaseKeys();
            for (auto& kv : keys) {
                if (kv.first == key) kv.second = port;
            }
            Result r = Run(Section(keys, Sign(SignedData(keys))));
            EXPECT_FALSE(r.ok) << key << "=" << port;
            EXPECT_EQ(r.code, QEL_ERR_MALFORMED) << key << "=" << port;
            EXPECT_EQ(r.message, std::string("invalid port :") + port);
        }
    }
}

TEST_F(AaaSection, PortIsTheLeadingNumber)
{
    Keys keys = BaseKeys();
    // Characters after the leading digits are ignored, so "6654/tcp" reads as 6654. "x80" in
    // BadPorts has no leading digit and is refused.
    keys[0].second = "6654/tcp";
    Result r = Run(Section(keys, Sign(SignedData(keys))));
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.ports[0], 6654);
}

TEST_F(AaaSection, SignThatIsNotHex)
{
    // A Sign that is not hex is reported as QEL_ERR_ENCODING, apart from QEL_ERR_CRYPT, which is
    // used for a well-formed but wrong signature.
    Result r = Run(Section(BaseKeys(), "zz"));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, QEL_ERR_ENCODING) << r.message;
}

TEST_F(AaaSection, LongContinuationListsAreReadInOnePass)
{
    // Some 40,000 continuation keys (under 1 MiB): each is found without rescanning the text,
    // and the signed data grows by doubling.
    Keys keys = BaseKeys();
    // Port2 to Port30000 and Address3 to Address10000 add 29,999 and 9,998 keys to the four base
    // keys.
    for (int n = 2; n <= 30000; ++n) keys.emplace_back("Port" + std::to_string(n), std::to_string(n));
    for (int n = 3; n <= 10000; ++n) keys.emplace_back("Address" + std::to_string(n), "198.18.0.1");
    const std::string sign = Sign(SignedData(keys));
    const std::string text = Section(keys, sign);
    ASSERT_LT(text.size(), 1024u * 1024u);
    const auto start = std::chrono::steady_clock::now();
    Result r = Run(text);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.ports[0], 443);
    // Seconds in the sanitizer build even with every core busy; a rescan per key takes longer
    // than the bound even in an optimised build.
    EXPECT_LT(seconds, 30.0);

    // One changed continuation value still fails the check.
    keys[keys.size() / 2].second += "0";
    // The old signature is kept, and index 20000 (Port19998) changes from "19998" to "199980". No
    // key is missing, so the failure must come from the signature check.
    r = Run(Section(keys, sign));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, QEL_ERR_CRYPT) << r.message;
}

// read_aaa_value appends to buf and does not replace its contents. It adds the base value, then
// base2, base3 and so on up to the first gap. So Address5, after the missing Address4, is ignored,
// and Address4 in [Other] does not count.
TEST(QelUtil, ReadAaaValueRunsContinuationKeys)
{
    const std::string text =
        "[AAA]\r\nAddress=a\r\nAddress2=b\r\nAddress3=c\r\nAddress5=e\r\nPort=1\r\n[Other]\r\nAddress4=d\r\n";
    IniReader* reader = IniReader_New(text.c_str(), text.size());
    ASSERT_NE(reader, nullptr);
    BufferPtr buf(Buffer_New());
    ASSERT_TRUE(read_aaa_value(reader, "Address", buf.get()));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf->data), buf->length), "abc");
    // A missing key still returns true and adds nothing to buf.
    ASSERT_TRUE(read_aaa_value(reader, "Missing", buf.get()));
    ASSERT_TRUE(read_aaa_value(reader, "Port", buf.get()));
    // Port's value is appended to the earlier "abc", giving "abc1".
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf->data), buf->length), "abc1");
    IniReader_Free(reader);
}

}  // namespace
