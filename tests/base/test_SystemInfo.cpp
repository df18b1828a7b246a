/*
 * Tests the Linux system-information layer: machine identity from an SMBIOS table image, the
 * machine-id fallback, the store key setting, locale charset, OS version text, user agent, host
 * name, publishing the image from a folder holding smbios_entry_point and DMI, and the launcher
 * key. The fixture points TOVRA_FIRMWARE_IMAGE, TOVRA_CONFIG and TOVRA_MACHINE_ID at a fresh
 * temporary folder for each test. SMBIOS tables are built byte by byte with Structure,
 * SystemStructure, Join and Image, then written as the image file. A global environment opens the
 * logger on one file before any test, and LogMark compares the lines written since it was made.
 * Expected keys are fixed SHA-256 answers, so the tests also pin how the key material is put
 * together.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include <openssl/evp.h>

#include "QelError_linux.h"
#include "QelLogger.h"
#include "SystemInfo_linux.h"
#include "VpnCmdProxyAuthKey.h"

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

// Exactly 32 characters from letters, digits and '/'. StoreKeySetting shows that both the length
// and the alphabet are enforced.
constexpr char kTestStoreKey[] = "TestStoreKey/0123456789abcdefXYZ";
// 32 characters, the length the machine-id reader requires; MachineIdFile shows that 33 is
// refused.
constexpr char kMachineId[] = "0123456789abcdef0123456789abcdef";
// Logged each time the machine key falls back to the machine-id file; the tests compare it
// character for character.
constexpr char kFallbackLine[] = "[info] It gets old one as fall back because of failure to get unique ID.";
// The UUID as stored in the table. Its text form depends on the SMBIOS version, as
// ByteOrderFollowsSmbiosVersion shows.
const uint8_t kUuid[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                           0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

// Known answers, computed outside the program (python hashlib / openssl dgst).
// SHA-256("33221100-5544-7766-8899-AABBCCDDEEFF" + kTestStoreKey)
constexpr char kUuidKeyHex[] = "a12a12f39b1d0c4d1f459e9cfe0b57e0560cfd3d5a51e3166d47b4b958507524";
// The same UUID text with the built-in store key: guards against the default
// ever changing, which would make every stored file unreadable.
constexpr char kUuidDefaultKeyHex[] = "e1f0ef2dec9faee7d9194f5fbe1e7e9364a20220c03562d9e9db8065c3bfa993";
// SHA-256(kMachineId + "\0" + kTestStoreKey)
constexpr char kFallbackKeyHex[] = "b5c91e1d5581fe8f0b9fc3b324018c362fc7f335bb43534e051ae70703906f4f";
// SHA-256("ACMESN-0042" + kTestStoreKey)
constexpr char kVendorKeyHex[] = "a24e397aa19f7a8794cf256bc322459c4039eab374e7eb6e6053f22abea00033";

// Lowercase, two digits per byte, high nibble first; 32 bytes give 64 characters, the form of the
// known-answer constants.
std::string Hex(const uint8_t* bytes, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 15];
    }
    return s;
}

// Hashes the raw bytes of data, zero bytes included; used for the launcher key, which has no fixed
// answer because it depends on the host name.
std::string Sha256Hex(const std::string& data)
{
    uint8_t md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr), 1);
    return Hex(md, len);
}

void WriteFile(const fs::path& path, const std::string& data)
{
    // Binary and truncating, so a rewrite replaces the whole file with no newline translation.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

void WriteFile(const fs::path& path, const Bytes& data)
{
    WriteFile(path, std::string(data.begin(), data.end()));
}

// Whole file as bytes. A missing file gives an empty vector, so LogMark before any log line starts
// at offset 0.
Bytes ReadFile(const fs::path& path)
{
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// ---- SMBIOS table building -------------------------------------------------

// One structure: header (type, length, handle), the rest of the formatted
// part, then the string set with its double zero.
Bytes Structure(uint8_t type, const Bytes& body, const std::vector<std::string>& strings)
{
    // Byte 1 is the formatted length, including the 4-byte header, so a 23-byte body gives 27. The
    // handle is fixed at 0x0100.
    Bytes s = {type, static_cast<uint8_t>(4 + body.size()), 0x00, 0x01};
    s.insert(s.end(), body.begin(), body.end());
    // With no strings, this zero and the final one form the double zero. With strings, the last
    // string's own terminator and the final zero do.
    if (strings.empty()) s.push_back(0);
    for (const auto& text : strings) {
        s.insert(s.end(), text.begin(), text.end());
        s.push_back(0);
    }
    s.push_back(0);
    return s;
}

// Type 1 as SMBIOS 2.4 lays it out (27 bytes formatted).
Bytes SystemStructure(const uint8_t uuid[16], uint8_t manufacturer, uint8_t serial,
                      const std::vector<std::string>& strings)
{
    // Body index i is structure offset i + 4, so the UUID at body 4 to 19 sits at offsets 8 to 23.
    // The manufacturer and serial bytes are string numbers counted from 1.
    Bytes body(23, 0);
    body[0] = manufacturer;  // offset 4
    body[3] = serial;        // offset 7
    std::memcpy(&body[4], uuid, 16);
    return Structure(1, body, strings);
}

Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// An 8-byte header goes in front of the table: a zero, the major and minor version, a zero, then
// the table length as 32-bit little-endian. Byte 4 is therefore the lowest length byte, which
// UnreadableImageIsAHardFailure edits.
Bytes Image(uint8_t major, uint8_t minor, const Bytes& table)
{
    uint32_t n = static_cast<uint32_t>(table.size());
    Bytes image = {0, major, minor, 0, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                   static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 24)};
    image.insert(image.end(), table.begin(), table.end());
    return image;
}

// An all-FF UUID is logged as "not present" and an all-zero one as "not settable". Both make the
// identity fall back to manufacturer plus serial.
const uint8_t kAllFF[16] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const uint8_t kAll00[16] = {};

// Type 0 with a 20-byte body and two strings, put before type 1 so the reader must step over both
// the formatted part and a string set.
Bytes BiosStructure() { return Structure(0, Bytes(20, 0x01), {"Firmware Vendor", "1.02"}); }

// ---- log capture -----------------------------------------------------------

fs::path g_log_dir;

// Opened once for the whole program before any test's SetUp, so all tests log into one file and
// LogMark offsets keep them apart.
class LogEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        char tmpl[] = "/tmp/tovra-sysinfo-log.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        g_log_dir = tmpl;
        // No generations and no size limit: the file never rotates under the test.
        ASSERT_TRUE(QelLogger_Open(QelLogger_GetInstance(), (g_log_dir / "test.log").c_str(), 0, 0, true));
    }
    void TearDown() override { fs::remove_all(g_log_dir); }
};

// Registering during static initialisation installs the environment without a custom main; gtest
// takes ownership of the object.
[[maybe_unused]] ::testing::Environment* const g_log_env =
    ::testing::AddGlobalTestEnvironment(new LogEnvironment);

// Lines written since the mark, without their time stamp.
class LogMark {
public:
    // Records the log size now. Lines reads only what was appended afterwards, which works because
    // the log never rotates.
    LogMark() : offset_(ReadFile(g_log_dir / "test.log").size()) {}
    std::vector<std::string> Lines() const
    {
        Bytes all = ReadFile(g_log_dir / "test.log");
        std::string text(all.begin() + static_cast<long>(offset_), all.end());
        std::vector<std::string> lines;
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) lines.push_back(line.size() > 20 ? line.substr(20) : line);
        return lines;
    }

private:
    size_t offset_;
};

// ---- fixture: every outside path points into a fresh folder --------------------

class SystemInfoTest : public ::testing::Test {
protected:
    // Each test gets its own folder with a valid store key and machine-id, so a test only has to
    // publish an image or change the one input it checks.
    void SetUp() override
    {
        char tmpl[] = "/tmp/tovra-sysinfo.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        setenv("TOVRA_FIRMWARE_IMAGE", Path("rsmb").c_str(), 1);
        setenv("TOVRA_CONFIG", Path("tovra-access.conf").c_str(), 1);
        setenv("TOVRA_MACHINE_ID", Path("machine-id").c_str(), 1);
        WriteFile(Path("tovra-access.conf"), std::string("[tovra-access]\nStoreKey=") + kTestStoreKey + "\n");
        WriteFile(Path("machine-id"), std::string(kMachineId) + "\n");
    }
    // The variables are unset so the next test, or a test without this fixture, does not read a
    // folder that has just been removed.
    void TearDown() override
    {
        unsetenv("TOVRA_FIRMWARE_IMAGE");
        unsetenv("TOVRA_CONFIG");
        unsetenv("TOVRA_MACHINE_ID");
        fs::remove_all(dir_);
    }
    fs::path Path(const char* name) const { return dir_ / name; }
    void PublishImage(const Bytes& image) const { WriteFile(Path("rsmb"), image); }

    // Returns 64 hex digits, or "failed: " plus the error message, so a mismatch with a known
    // answer shows why.
    static std::string MachineKeyHex()
    {
        uint8_t key[32];
        if (!SystemInfo_GetUniqueId(key)) return "failed: " + std::string(QelGetLastError()->message);
        return Hex(key, 32);
    }

    fs::path dir_;
};

// ---- UUID text -------------------------------------------------------------

TEST(SystemInfoUuid, ByteOrderFollowsSmbiosVersion)
{
    // The version packs major into the high byte. From 2.6 (0x0206) on, the first three UUID
    // fields print little-endian, so stored 00 11 22 33 prints as 33221100. Below 2.6, including
    // 0, the bytes print in stored order.
    struct Case {
        uint32_t version;
        const char* text;
    } cases[] = {
        {0x0206, "33221100-5544-7766-8899-AABBCCDDEEFF"},
        {0x0300, "33221100-5544-7766-8899-AABBCCDDEEFF"},
        {0x0205, "00112233-4455-6677-8899-AABBCCDDEEFF"},
        {0x0000, "00112233-4455-6677-8899-AABBCCDDEEFF"},
    };
    for (const auto& c : cases) {
        char out[128];
        ASSERT_TRUE(_SystemInfo_GetUuidStr(kUuid, c.version, out)) << c.version;
        EXPECT_STREQ(out, c.text) << c.version;
    }
}

TEST_F(SystemInfoTest, UsesFirstSystemStructureBehindOthers)
{
    uint8_t other[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // The walk steps over type 0 with strings and type 2 without, takes the first type 1 rather
    // than the second, and stops at type 127. Version 3.2 gives little-endian UUID text.
    PublishImage(Image(3, 2,
                       Join({BiosStructure(), Structure(2, Bytes(4, 0), {}),
                             SystemStructure(kUuid, 1, 2, {"ACME", "SN-0042"}),
                             SystemStructure(other, 1, 2, {"ACME", "SN-0042"}), Structure(127, {}, {})})));
    char id[128];
    ASSERT_TRUE(_SystemInfo_GetSmbiosId(id));
    EXPECT_STREQ(id, "33221100-5544-7766-8899-AABBCCDDEEFF");
    EXPECT_EQ(MachineKeyHex(), kUuidKeyHex);
}

TEST_F(SystemInfoTest, BuiltInStoreKeyWhenNotConfigured)
{
    // Only the store key differs from UsesFirstSystemStructureBehindOthers, so the different
    // answer comes from the built-in key alone.
    fs::remove(Path("tovra-access.conf"));
    PublishImage(Image(2, 6, SystemStructure(kUuid, 1, 2, {"ACME", "SN-0042"})));
    EXPECT_EQ(MachineKeyHex(), kUuidDefaultKeyHex);
}

TEST_F(SystemInfoTest, UnusableUuidTakesManufacturerAndSerial)
{
    struct Case {
        const uint8_t* uuid;
        const char* line;
    } cases[] = {{kAllFF, "[info] UUID is not present"}, {kAll00, "[info] UUID is not settable"}};
    for (const auto& c : cases) {
        // String numbers 2 and 3 pick "ACME" and "SN-0042" past "Board", and the identity is their
        // plain concatenation.
        PublishImage(Image(2, 8, Join({BiosStructure(), SystemStructure(c.uuid, 2, 3, {"Board", "ACME", "SN-0042"})})));
        // The mark is set after publishing, so exactly one info line from the id read is compared.
        LogMark mark;
        char id[128];
        ASSERT_TRUE(_SystemInfo_GetSmbiosId(id)) << c.line;
        EXPECT_STREQ(id, "ACMESN-0042");
        EXPECT_EQ(mark.Lines(), std::vector<std::string>{c.line});
        EXPECT_EQ(MachineKeyHex(), kVendorKeyHex) << c.line;
    }
}

// ---- every SMBIOS problem falls back to the machine-id file ----------------------

TEST_F(SystemInfoTest, SmbiosProblemsFallBackToMachineId)
{
    // 65 characters stays within the per-string limit that 66 exceeds, but manufacturer plus
    // serial makes 130, past the 127 the identity can hold, which gives ERANGE.
    const std::string s65(65, 'S');
    const std::string m65(65, 'M');
    Bytes too_short_system = Structure(1, {1, 0, 0, 2}, {"ACME", "SN"});  // SMBIOS 2.0 layout, no UUID
    Bytes unterminated_serial = SystemStructure(kAllFF, 1, 2, {"ACME", "SN"});
    unterminated_serial.resize(unterminated_serial.size() - 2);  // drop the serial's zero and the set's end
    Bytes unterminated_bios = BiosStructure();
    unterminated_bios.pop_back();  // one zero left: the set has no double zero before the end
    Bytes cut_system = SystemStructure(kUuid, 1, 2, {"ACME", "SN"});
    // 16 bytes end inside the UUID, which spans offsets 8 to 23.
    cut_system.resize(16);
    Bytes long_bios = BiosStructure();
    long_bios[1] = 200;  // formatted part runs past the table

    const std::string present = "[info] UUID is not present";
    const std::string not_found = "[info] UUID is not found";
    // Faults among the type 1 strings log the UUID line and then the string error. Faults in
    // walking the table log only "UUID is not found". Every case then logs the fallback line and
    // gives the machine-id key.
    struct Case {
        const char* name;
        Bytes table;
        std::vector<std::string> lines;
    } cases[] = {
        {"manufacturer number 0", SystemStructure(kAllFF, 0, 1, {"SN"}),
         {present, "[info] Manufacture is not found"}},
        {"serial number 0", SystemStructure(kAllFF, 1, 0, {"ACME"}), {present, "[info] Serial is not found"}},
        {"serial of 66 characters", SystemStructure(kAllFF, 1, 2, {"ACME", std::string(66, 'S')}),
         {present, "[info] String is execeeded over limit", "[info] Failed to get serial"}},
        {"manufacturer and serial past 127 characters", SystemStructure(kAllFF, 1, 2, {m65, s65}),
         {present, "[info] failed to copy string : " + std::to_string(ERANGE), "[info] Failed to get serial"}},
        {"manufacturer number past the last string", SystemStructure(kAllFF, 3, 1, {"ACME", "SN"}),
         {present, "[info] String is not found", "[info] Failed to get manufacture"}},
        {"structure without strings", SystemStructure(kAll00, 1, 2, {}),
         {"[info] UUID is not settable", "[info] String is not found", "[info] Failed to get manufacture"}},
        {"serial string runs into the table end", unterminated_serial,
         {present, "[info] String is not found", "[info] Failed to get serial"}},
        {"empty table", {}, {not_found}},
        {"no system structure", Join({BiosStructure(), Structure(127, {}, {})}), {not_found}},
        {"table shorter than a structure header", {1, 27, 0}, {not_found}},
        {"formatted length below 4", Join({{0, 3, 0, 0, 0, 0}, SystemStructure(kUuid, 1, 2, {"A", "B"})}),
         {not_found}},
        {"formatted part past the table end", Join({long_bios, SystemStructure(kUuid, 1, 2, {"A", "B"})}),
         {not_found}},
        {"strings without their double zero", unterminated_bios, {not_found}},
        {"system structure too short for the UUID", too_short_system, {not_found}},
        {"system structure cut inside its UUID", cut_system, {not_found}},
    };
    // The mark is set after publishing, so the lines compared are those of one machine-key
    // computation.
    for (const auto& c : cases) {
        PublishImage(Image(2, 8, c.table));
        LogMark mark;
        EXPECT_EQ(MachineKeyHex(), kFallbackKeyHex) << c.name;
        std::vector<std::string> expected = c.lines;
        expected.push_back(kFallbackLine);
        EXPECT_EQ(mark.Lines(), expected) << c.name;
    }
}

TEST_F(SystemInfoTest, StringNumberZeroIsRefused)
{
    Bytes s = SystemStructure(kAllFF, 1, 2, {"ACME", "SN"});
    LogMark mark;
    char out[128];
    // String number 0 means "no string" and is refused with its own log line; numbering starts at
    // 1, so 2 returns "SN".
    EXPECT_FALSE(_SystemInfo_GetSmbiosString(s.data(), s.data() + s.size(), 0, out, sizeof out));
    EXPECT_EQ(mark.Lines(), std::vector<std::string>{"[info] specified invalid  string indext"});
    ASSERT_TRUE(_SystemInfo_GetSmbiosString(s.data(), s.data() + s.size(), 2, out, sizeof out));
    EXPECT_STREQ(out, "SN");
}

// ---- the published image must be there: no silent switch of identity ---------

TEST_F(SystemInfoTest, UnreadableImageIsAHardFailure)
{
    Bytes good = Image(2, 8, SystemStructure(kUuid, 1, 2, {"A", "B"}));
    // Byte 4 is the low byte of the table length, so +1 claims one byte more than the data holds
    // and -1 leaves one byte over.
    Bytes longer_than_data = good;
    longer_than_data[4] += 1;
    Bytes shorter_than_data = good;
    shorter_than_data[4] -= 1;
    struct Case {
        const char* name;
        bool exists;
        Bytes image;
    } cases[] = {
        {"missing", false, {}},
        {"header cut short", true, Bytes(good.begin(), good.begin() + 5)},
        {"length beyond the data", true, longer_than_data},
        {"data beyond the length", true, shorter_than_data},
    };
    for (const auto& c : cases) {
        fs::remove(Path("rsmb"));
        if (c.exists) PublishImage(c.image);
        LogMark mark;
        uint8_t key[32];
        // Unlike faults inside the table, an image that is missing or inconsistent gets no
        // machine-id fallback. The call fails with QEL_ERR_SYSTEM, and its message begins with the
        // text that is also logged.
        EXPECT_FALSE(SystemInfo_GetUniqueId(key)) << c.name;
        EXPECT_EQ(QelGetLastError()->code, QEL_ERR_SYSTEM) << c.name;
        EXPECT_EQ(std::string(QelGetLastError()->message).rfind("GetSystemFirmwareTable failed", 0), 0u) << c.name;
        EXPECT_EQ(mark.Lines(), std::vector<std::string>{"[info] GetSystemFirmwareTable failed"}) << c.name;
    }
}

// ---- fallback identity from the machine-id file ------------------------------

TEST_F(SystemInfoTest, MachineIdFile)
{
    // Only the first line counts, ended by LF, CR LF or the end of the file, and it must be
    // exactly 32 characters. An empty first line fails even when the next line is valid. A missing
    // file puts the system error text after "RegOpenKeyEx failed :".
    struct Case {
        const char* name;
        bool exists;
        std::string content;
        const char* error;  // null: succeeds with kFallbackKeyHex
    } cases[] = {
        {"line with LF", true, std::string(kMachineId) + "\n", nullptr},
        {"no line end", true, kMachineId, nullptr},
        {"CR LF", true, std::string(kMachineId) + "\r\nmore\n", nullptr},
        {"33 characters", true, std::string(kMachineId) + "0\n", "RegQueryValueEx failed"},
        {"empty", true, "", "RegQueryValueEx failed"},
        {"empty first line", true, "\n" + std::string(kMachineId) + "\n", "RegQueryValueEx failed"},
        {"missing", false, "", "RegOpenKeyEx failed :No such file or directory"},
    };
    for (const auto& c : cases) {
        fs::remove(Path("machine-id"));
        if (c.exists) WriteFile(Path("machine-id"), c.content);
        uint8_t key[32];
        bool ok = SystemInfo_GetOldUniqueId(key);
        if (!c.error) {
            ASSERT_TRUE(ok) << c.name << ": " << QelGetLastError()->message;
            EXPECT_EQ(Hex(key, 32), kFallbackKeyHex) << c.name;
        } else {
            EXPECT_FALSE(ok) << c.name;
            EXPECT_EQ(QelGetLastError()->code, QEL_ERR_SYSTEM) << c.name;
            EXPECT_EQ(std::string(QelGetLastError()->message).rfind(c.error, 0), 0u)
                << c.name << ": " << QelGetLastError()->message;
        }
    }
    // Empty firmware image, broken machine-id file: the machine key fails too.
    PublishImage(Image(0, 0, {}));
    // 40 characters with no line end is longer than the 32 required, so the fallback fails after
    // the empty image has sent the read there.
    WriteFile(Path("machine-id"), std::string(40, 'a'));
    uint8_t key[32];
    EXPECT_FALSE(SystemInfo_GetUniqueId(key));
    EXPECT_EQ(QelGetLastError()->code, QEL_ERR_SYSTEM);
}

// ---- store key setting --------------------------------------------------------

TEST_F(SystemInfoTest, StoreKeySetting)
{
    uint8_t builtin[32];
    fs::remove(Path("tovra-access.conf"));
    // Without a config file, the built-in key is returned, and it keeps to the same alphabet the
    // setting is checked against.
    ASSERT_TRUE(SystemInfo_GetStoreKey(builtin));
    for (uint8_t b : builtin) {
        EXPECT_TRUE(std::isalnum(b) || b == '/') << int(b);
    }
    const std::string builtin_text(builtin, builtin + 32);
    const std::string key = kTestStoreKey;

    // Only StoreKey in [tovra-access] is read; spaces around '=', CR LF ends and double quotes are
    // accepted. A missing section, key or file gives the built-in key. A present value with the
    // wrong length or a character other than a letter, digit or '/' fails.
    struct Case {
        const char* name;
        std::string config;
        std::string expected;  // empty: fails with code 255
    } cases[] = {
        {"LF line ends", "[tovra-access]\nLicensePath=/x\nStoreKey=" + key + "\n", key},
        {"CR LF line ends", "[tovra-access]\r\nStoreKey = " + key + "\r\n", key},
        {"quoted", "[tovra-access]\nStoreKey=\"" + key + "\"\n", key},
        {"other section only", "[other]\nStoreKey=" + key + "\n", builtin_text},
        {"key missing", "[tovra-access]\nLicensePath=/x\n", builtin_text},
        {"empty file", "", builtin_text},
        {"31 characters", "[tovra-access]\nStoreKey=" + key.substr(1) + "\n", ""},
        {"33 characters", "[tovra-access]\nStoreKey=" + key + "A\n", ""},
        {"character outside the alphabet", "[tovra-access]\nStoreKey=" + key.substr(1) + "+\n", ""},
        {"empty value", "[tovra-access]\nStoreKey=\n", ""},
    };
    for (const auto& c : cases) {
        WriteFile(Path("tovra-access.conf"), c.config);
        uint8_t out[32];
        bool ok = SystemInfo_GetStoreKey(out);
        if (!c.expected.empty()) {
            ASSERT_TRUE(ok) << c.name;
            EXPECT_EQ(std::string(out, out + 32), c.expected) << c.name;
        } else {
            EXPECT_FALSE(ok) << c.name;
            EXPECT_EQ(QelGetLastError()->code, QEL_ERR_SYSTEM) << c.name;
        }
    }
    // A bad setting stops the machine key rather than giving another one.
    PublishImage(Image(2, 6, SystemStructure(kUuid, 1, 2, {"A", "B"})));
    uint8_t machine_key[32];
    // The last case left an empty StoreKey in the file, so the machine key fails instead of using
    // the built-in key.
    EXPECT_FALSE(SystemInfo_GetUniqueId(machine_key));
}

// ---- charset, OS version, user agent, host name ---------------------------------

TEST(SystemInfoText, CharsetFollowsLocale)
{
    // The first of LC_ALL, LC_MESSAGES and LANG that is set and non-empty decides. A Japanese
    // locale such as "ja" or "ja_JP.eucJP" gives cp932, and anything else, or no variable at all,
    // gives utf8. So "C" in LC_MESSAGES wins over a Japanese LANG.
    struct Case {
        const char* lc_all;
        const char* lc_messages;
        const char* lang;
        const char* charset;
    } cases[] = {
        {"ja_JP.UTF-8", nullptr, nullptr, "cp932"},
        {"", "ja_JP.eucJP", "en_US.UTF-8", "cp932"},
        {nullptr, nullptr, "ja", "cp932"},
        {"en_US.UTF-8", "ja_JP.UTF-8", "ja_JP.UTF-8", "utf8"},
        {nullptr, "C", "ja_JP.UTF-8", "utf8"},
        {nullptr, nullptr, nullptr, "utf8"},
    };
    const char* names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    // The three variables are saved and restored exactly, set or unset, so later tests see the
    // locale they started with.
    std::string saved[3];
    bool had[3];
    for (int i = 0; i < 3; ++i) {
        const char* v = std::getenv(names[i]);
        had[i] = v != nullptr;
        saved[i] = v ? v : "";
    }
    for (const auto& c : cases) {
        const char* values[] = {c.lc_all, c.lc_messages, c.lang};
        for (int i = 0; i < 3; ++i) {
            if (values[i]) setenv(names[i], values[i], 1);
            else unsetenv(names[i]);
        }
        EXPECT_STREQ(SystemInfo_Charset(), c.charset)
            << (c.lc_all ? c.lc_all : "-") << " " << (c.lc_messages ? c.lc_messages : "-") << " "
            << (c.lang ? c.lang : "-");
    }
    for (int i = 0; i < 3; ++i) {
        if (had[i]) setenv(names[i], saved[i].c_str(), 1);
        else unsetenv(names[i]);
    }
}

TEST(SystemInfoText, OSVersionShape)
{
    // The release keeps its first three numbers, a missing one becomes 0, and text after them is
    // dropped. A release with no number gives 0.0.0, and a number too large for int is capped at
    // 2147483647. x86_64 becomes x64, i386 and i686 become x86, ia64 becomes IA64, and any other
    // machine name gets the unknown marker.
    struct Case {
        const char* release;
        const char* machine;
        const char* text;
    } cases[] = {
        {"6.1.0-18-amd64", "x86_64", "Linux 6.1.0/x64"},
        {"5.15", "i686", "Linux 5.15.0/x86"},
        {"4.4.0", "i386", "Linux 4.4.0/x86"},
        {"3.10.0.1", "ia64", "Linux 3.10.0/IA64"},
        {"6.8.0-rc1", "aarch64", "Linux 6.8.0/UNKOWN"},
        {"6.8.0", "i786", "Linux 6.8.0/UNKOWN"},
        {"custom", "x86_64", "Linux 0.0.0/x64"},
        {"99999999999.1.2", "x86_64", "Linux 2147483647.1.2/x64"},
    };
    for (const auto& c : cases) {
        char out[128];
        _SystemInfo_FormatOSVersion("Linux", c.release, c.machine, out);
        EXPECT_STREQ(out, c.text);
    }
    char out[128];
    // The live call is checked only for shape, since the kernel differs from machine to machine.
    ASSERT_TRUE(SystemInfo_OSVersion(out));
    EXPECT_TRUE(std::regex_match(out, std::regex("Linux [0-9]+\\.[0-9]+\\.[0-9]+/(x64|x86|IA64|UNKOWN)"))) << out;
}

TEST(SystemInfoText, UserAgent)
{
    char os[128];
    ASSERT_TRUE(SystemInfo_OSVersion(os));
    char out[128];
    ASSERT_TRUE(SystemInfo_UserAgent(out, "", "1.0", "client"));
    // The form is "<name> <version> /<program>; <OS version>"; an empty name still leaves its
    // separating space.
    EXPECT_EQ(std::string(out), std::string(" 1.0 /client; ") + os);
    ASSERT_TRUE(SystemInfo_UserAgent(out, "tovra-access", "2.3.4", "x"));
    EXPECT_EQ(std::string(out), std::string("tovra-access 2.3.4 /x; ") + os);
    // Each text is at most 31 characters.
    std::string a(40, 'a'), b(40, 'b'), c(40, 'c');
    ASSERT_TRUE(SystemInfo_UserAgent(out, a.c_str(), b.c_str(), c.c_str()));
    EXPECT_EQ(std::string(out), a.substr(0, 31) + " " + b.substr(0, 31) + " /" + c.substr(0, 31) + "; " + os);
    // The total stays within 126 characters, inside the 128-byte buffer.
    EXPECT_LE(std::strlen(out), 126u);
}

TEST(SystemInfoText, HostNameWithDebugLine)
{
    char expected[256] = {0};
    ASSERT_EQ(gethostname(expected, sizeof expected - 1), 0);
    LogMark mark;
    char name[128];
    ASSERT_TRUE(SystemInfo_HostName(name));
    EXPECT_STREQ(name, expected);
    // Besides returning the name, the call logs exactly one debug line carrying it.
    EXPECT_EQ(mark.Lines(), std::vector<std::string>{"[debug] HOSTNAME: " + std::string(expected)});
}

// ---- publishing the image -----------------------------------------------------------

Bytes EntryPoint3(uint8_t major, uint8_t minor, uint8_t docrev)
{
    // 64-bit entry point: the "_SM3_" anchor, length 24 at offset 6, major, minor and doc revision
    // at 7 to 9, and entry revision 1 at 10. The checksum bytes stay zero and are still accepted.
    Bytes e(24, 0);
    std::memcpy(e.data(), "_SM3_", 5);
    e[6] = 24;
    e[7] = major;
    e[8] = minor;
    e[9] = docrev;
    e[10] = 1;
    return e;
}

Bytes EntryPoint2(uint8_t major, uint8_t minor)
{
    // 32-bit entry point: "_SM_" at 0, length 31 at 5, version at 6 and 7, the intermediate
    // "_DMI_" at 16, and the BCD revision at 30, so 2.8 gives 0x28.
    Bytes e(31, 0);
    std::memcpy(e.data(), "_SM_", 4);
    e[5] = 31;
    e[6] = major;
    e[7] = minor;
    std::memcpy(&e[16], "_DMI_", 5);
    e[30] = static_cast<uint8_t>(major << 4 | minor);
    return e;
}

Bytes LegacyEntryPoint(uint8_t bcd)
{
    // Legacy entry point: only "_DMI_" and the BCD revision at 14, so 0x20 is read as version 2.0.
    Bytes e(15, 0);
    std::memcpy(e.data(), "_DMI_", 5);
    e[14] = bcd;
    return e;
}

TEST_F(SystemInfoTest, PublishesImageFromTables)
{
    // The image header takes major and minor from the entry point, plus the doc revision only from
    // the 64-bit form, then the length and the DMI bytes unchanged. Versions 2.5 and legacy 2.0
    // give big-endian UUID text; 2.8 and 3.2 give little-endian.
    const Bytes table = Join({BiosStructure(), SystemStructure(kUuid, 1, 2, {"ACME", "SN-0042"})});
    struct Case {
        const char* name;
        Bytes entry;
        Bytes header;  // the first four bytes of the image
        const char* id;
    } cases[] = {
        {"64-bit entry point", EntryPoint3(3, 2, 1), {0, 3, 2, 1}, "33221100-5544-7766-8899-AABBCCDDEEFF"},
        {"32-bit entry point 2.8", EntryPoint2(2, 8), {0, 2, 8, 0}, "33221100-5544-7766-8899-AABBCCDDEEFF"},
        {"32-bit entry point 2.5", EntryPoint2(2, 5), {0, 2, 5, 0}, "00112233-4455-6677-8899-AABBCCDDEEFF"},
        {"legacy entry point", LegacyEntryPoint(0x20), {0, 2, 0, 0}, "00112233-4455-6677-8899-AABBCCDDEEFF"},
    };
    fs::create_directory(Path("tables"));
    fs::create_directory(Path("run"));
    const std::string image = Path("run").string() + "/rsmb";
    // The reader is pointed at the new path so _SystemInfo_GetSmbiosId reads the image just
    // published.
    setenv("TOVRA_FIRMWARE_IMAGE", image.c_str(), 1);
    for (const auto& c : cases) {
        WriteFile(Path("tables") / "smbios_entry_point", c.entry);
        WriteFile(Path("tables") / "DMI", table);
        ASSERT_TRUE(SystemInfo_PublishFirmwareImage(Path("tables").c_str(), image.c_str()))
            << c.name << ": " << QelGetLastError()->message;
        Bytes expected = Image(0, 0, table);
        // Overwrites the zero version bytes from Image(0, 0, ...) with the expected header and
        // keeps its length field.
        std::copy(c.header.begin(), c.header.end(), expected.begin());
        EXPECT_EQ(ReadFile(image), expected) << c.name;
        struct stat st {};
        ASSERT_EQ(stat(image.c_str(), &st), 0);
        // Permission bits must be exactly 0644, so other users can read the image.
        EXPECT_EQ(st.st_mode & 07777, 0644u) << c.name;
        char id[128];
        ASSERT_TRUE(_SystemInfo_GetSmbiosId(id)) << c.name;
        EXPECT_STREQ(id, c.id) << c.name;
    }
    // Replaced in one step: no temporary file stays beside the image.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(Path("run"))) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"rsmb"});
}

TEST_F(SystemInfoTest, PublishesEmptyImageWithoutTables)
{
    fs::create_directory(Path("no-entry"));
    const std::string image = Path("rsmb").string();
    // A missing folder and a folder without smbios_entry_point both publish an 8-byte zero header
    // with no table.
    for (const fs::path& tables : {Path("absent"), Path("no-entry")}) {
        fs::remove(image);
        ASSERT_TRUE(SystemInfo_PublishFirmwareImage(tables.c_str(), image.c_str())) << tables;
        EXPECT_EQ(ReadFile(image), Bytes(8, 0)) << tables;
        // Both sides then take the machine-id identity alike.
        EXPECT_EQ(MachineKeyHex(), kFallbackKeyHex) << tables;
    }
}

TEST_F(SystemInfoTest, PublishFailuresLeaveNoImage)
{
    fs::create_directory(Path("tables"));
    const std::string image = Path("rsmb").string();
    const Bytes entry = EntryPoint3(3, 0, 0);
    struct Case {
        const char* name;
        Bytes entry;
        bool with_dmi;
        std::string image;
    } cases[] = {
        {"unknown anchor", Bytes(24, 'x'), true, image},
        {"entry point cut short", Bytes(entry.begin(), entry.begin() + 8), true, image},
        {"table missing", entry, false, image},
        {"image folder missing", entry, true, Path("gone").string() + "/rsmb"},
    };
    for (const auto& c : cases) {
        // DMI is removed first, so the "table missing" case really lacks it after earlier cases
        // wrote one.
        fs::remove(Path("tables") / "DMI");
        WriteFile(Path("tables") / "smbios_entry_point", c.entry);
        if (c.with_dmi) WriteFile(Path("tables") / "DMI", SystemStructure(kUuid, 1, 2, {"A", "B"}));
        EXPECT_FALSE(SystemInfo_PublishFirmwareImage(Path("tables").c_str(), c.image.c_str())) << c.name;
        EXPECT_EQ(QelGetLastError()->code, QEL_ERR_SYSTEM) << c.name;
        EXPECT_FALSE(fs::exists(c.image)) << c.name;
    }
    std::vector<std::string> names;
    // The listing shows that none of the failures left a stray image or temporary file in the test
    // folder.
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"machine-id", "tables", "tovra-access.conf"}));
}

// ---- launcher key ----------------------------------------------------------------

// One test: the key is computed once per process, so only the first run of it in a process
// (a repeated run of the program runs it again) can watch the computation.
TEST_F(SystemInfoTest, LauncherKeyOncePerProcessWithRetry)
{
    static bool ranInThisProcess = false;
    // std::exchange sets the flag and returns its old value, so only the first run in a process
    // carries on.
    if (std::exchange(ranInThisProcess, true)) GTEST_SKIP() << "the key of this process is kept from an earlier run";
    // Calls from several threads at once check the first computation while other callers are
    // waiting on it.
    auto ask_from_threads = [](int n) {
        std::vector<const uint8_t*> results(n);
        std::vector<std::thread> threads;
        for (int i = 0; i < n; ++i) threads.emplace_back([&results, i] { results[i] = VpnCmdProxyAuthKey_Get(); });
        for (auto& t : threads) t.join();
        return results;
    };

    // No image yet: every caller gets null, nothing is kept.
    for (const uint8_t* key : ask_from_threads(4)) EXPECT_EQ(key, nullptr);
    EXPECT_EQ(VpnCmdProxyAuthKey_Get(), nullptr);
    // Failure is reported through the error state as QEL_ERR_SYSTEM, and the next call tries
    // again.
    EXPECT_EQ(QelGetLastError()->code, QEL_ERR_SYSTEM);

    PublishImage(Image(2, 6, SystemStructure(kUuid, 1, 2, {"A", "B"})));
    std::vector<const uint8_t*> keys = ask_from_threads(8);
    ASSERT_NE(keys[0], nullptr);
    // Every thread gets the same pointer, so one key buffer is computed and shared.
    for (const uint8_t* key : keys) EXPECT_EQ(key, keys[0]);

    char host[256] = {0};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    uint8_t machine_key[32];
    ASSERT_TRUE(SystemInfo_GetUniqueId(machine_key));
    ASSERT_EQ(Hex(machine_key, 32), kUuidKeyHex);
    // The launcher key is SHA-256 over the 32 raw machine-key bytes followed by the host name,
    // with no separator.
    EXPECT_EQ(Hex(keys[0], 32), Sha256Hex(std::string(machine_key, machine_key + 32) + host));

    // Kept for the process's lifetime, whatever the image says later.
    const std::string first = Hex(keys[0], 32);
    // An all-FF UUID would change the machine key, yet the pointer and its contents must stay as
    // first computed.
    PublishImage(Image(2, 6, SystemStructure(kAllFF, 1, 2, {"A", "B"})));
    ASSERT_EQ(VpnCmdProxyAuthKey_Get(), keys[0]);
    EXPECT_EQ(Hex(keys[0], 32), first);
}

}  // namespace
