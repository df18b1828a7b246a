/*
 * Derives this machine's identity and describing strings on Linux. SystemInfo_PublishFirmwareImage
 * copies the SMBIOS entry point and DMI table from a tables directory into one image file, made of
 * an 8-byte header with version bytes and a little-endian table length, followed by the table.
 * SystemInfo_GetUniqueId later reads that image, finds the first type-1 structure, and takes its
 * UUID text, or its manufacturer and serial strings. It hashes that text with SHA-256 together
 * with the store key. When the image holds no usable id, the first line of the machine-id file is
 * hashed instead; the host name, OS version, charset and user-agent helpers fill 128-byte buffers.
 */
#include "SystemInfo_linux.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <string>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>

#include <openssl/evp.h>

#include "AutoFree.h"
#include "Buffer.h"
#include "Buffer_crypt.h"
#include "ConfigFile.h"
#include "File.h"
#include "IniReader.h"
#include "PlatformPaths.h"
#include "QelError_linux.h"
#include "QelLogger.h"
#include "QelUtil.h"

namespace {

// Changing it changes every machine key and makes every stored file unreadable.
constexpr char kDefaultStoreKey[] = "8GcprS564xtDauskeEq494GCBjrzb/49";
// Callers copy exactly 32 bytes from this key, so its length is pinned at compile time.
static_assert(sizeof kDefaultStoreKey - 1 == 32, "the store key is 32 characters");

// Bytes 1 to 3 hold version bytes and bytes 4 to 7 the table length, little-endian; byte 0 is left
// zero by the publisher.
constexpr size_t kImageHeaderSize = 8;
constexpr size_t kMaxImageSize = 64u << 20;     // far above any real table
constexpr size_t kMaxEntryPointSize = 4096;
constexpr size_t kMaxMachineIdRead = 4096;
// Longest SMBIOS string copied out, not counting its terminator.
constexpr size_t kMaxSmbiosString = 65;
constexpr size_t kMaxProductIdChars = 32;

void LogInfo(const char* message) { QEL_LOG_INFO(message); }

// Reads a whole regular file (never a FIFO or device, so nothing blocks).
// false with *err set: ENOENT and the like as open gives them, EFBIG past max.
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& data, size_t max, int* err)
{
    data.clear();
    // The guard closes the descriptor on every return below. O_NONBLOCK keeps open from waiting on
    // a FIFO, which the S_ISREG check then rejects.
    UniqueFd guard(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    const int fd = guard.get();
    if (fd < 0) {
        *err = errno;
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        *err = errno;
        return false;
    }
    // A directory, FIFO or device reports EINVAL instead of being read.
    if (!S_ISREG(st.st_mode)) {
        *err = EINVAL;
        return false;
    }
    try {
        uint8_t chunk[8192];
        for (;;) {
            ssize_t n = read(fd, chunk, sizeof chunk);
            if (n < 0) {
                if (errno == EINTR) continue;
                *err = errno;
                return false;
            }
            if (n == 0) break;
            // The limit is checked before inserting, so data never grows past max; a file of
            // exactly max bytes is accepted.
            if (data.size() + static_cast<size_t>(n) > max) {
                *err = EFBIG;
                return false;
            }
            data.insert(data.end(), chunk, chunk + n);
        }
    } catch (const std::bad_alloc&) {
        *err = ENOMEM;
        return false;
    }
    return true;
}

// The published image, checked to be whole: header, then exactly the number
// of table bytes the header announces.
bool ReadFirmwareImage(std::vector<uint8_t>& image)
{
    std::string path = PlatformPaths_FirmwareImage();
    int err = 0;
    // ENOMEM is logged as an error and any other reason as info. Either way the caller gets false,
    // so a missing image does not lead to the machine-id fallback.
    if (!ReadWholeFile(path, image, kMaxImageSize, &err)) {
        if (err == ENOMEM) {
            QEL_LOG_ERROR("malloc failed");
            return QEL_SET_ERROR(QEL_ERR_SYSTEM, err, "malloc failed");
        }
        LogInfo("GetSystemFirmwareTable failed");
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, err, "GetSystemFirmwareTable failed");
    }
    if (image.size() < kImageHeaderSize) {
        LogInfo("GetSystemFirmwareTable failed");
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "GetSystemFirmwareTable failed");
    }
    // Example: header bytes 4 to 7 of 10 00 00 00 announce 16 table bytes, so the file must be
    // exactly 24 bytes long.
    uint32_t length = image[4] | (image[5] << 8) | (image[6] << 16) | (static_cast<uint32_t>(image[7]) << 24);
    // A short or padded file fails here, so only an image whose length matches its header is
    // parsed.
    if (image.size() - kImageHeaderSize != length) {
        LogInfo("GetSystemFirmwareTable failed");
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "GetSystemFirmwareTable failed");
    }
    return true;
}

// The first type-1 structure, or null. Every step stays inside the table: a
// formatted part shorter than its header or running past the end, or a string
// set without its double zero, ends the walk.
const uint8_t* FindSystemInformation(const uint8_t* p, const uint8_t* end)
{
    // Four bytes cover the smallest header: type, length and a two-byte handle.
    while (end - p >= 4) {
        uint8_t length = p[1];
        // Byte 1 is the formatted part's length. It must cover the header and fit the bytes left,
        // so the caller may read sys[1] and up to that length.
        if (length < 4 || length > end - p) return nullptr;
        if (p[0] == 1) return p;
        const uint8_t* q = p + length;
        while (end - q >= 2 && !(q[0] == 0 && q[1] == 0)) ++q;
        if (end - q < 2) return nullptr;
        // Resume right after the double zero, at the next structure's header.
        p = q + 2;
    }
    return nullptr;
}

// Machine id text from a whole image (header checked by ReadFirmwareImage).
bool SmbiosIdFromImage(const std::vector<uint8_t>& image, char out[128])
{
    const uint8_t* table = image.data() + kImageHeaderSize;
    const uint8_t* end = image.data() + image.size();
    const uint8_t* sys = FindSystemInformation(table, end);
    // Bytes 4 to 23 must lie in the formatted part; an older, shorter
    // structure has no UUID to read.
    if (!sys || sys[1] < 24) {
        LogInfo("UUID is not found");
        return false;
    }
    // Image header bytes 1 and 2 are the major and minor version; for example, 2 and 6 give
    // 0x0206, which selects the swapped UUID byte order.
    uint32_t version = image[1] * 256u + image[2];
    // sys + 8 is the 16-byte UUID, which ends at byte 23 inside the formatted part checked above.
    if (_SystemInfo_GetUuidStr(sys + 8, version, out)) return true;

    // With no usable UUID, the id is the manufacturer string (number at byte 4) followed by the
    // serial string (number at byte 7). A string number of 0 means no string.
    if (sys[4] == 0) {
        LogInfo("Manufacture is not found");
        return false;
    }
    if (!_SystemInfo_GetSmbiosString(sys, end, sys[4], out, 128)) {
        LogInfo("Failed to get manufacture");
        return false;
    }
    if (sys[7] == 0) {
        LogInfo("Serial is not found");
        return false;
    }
    // The serial goes directly after the manufacturer with no separator, into the bytes of out
    // still free.
    size_t used = std::strlen(out);
    if (!_SystemInfo_GetSmbiosString(sys, end, sys[7], out + used, 128 - used)) {
        LogInfo("Failed to get serial");
        return false;
    }
    return true;
}

bool IsStoreKeyChar(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/';
}

const char* ArchitectureName(const char* machine)
{
    if (std::strcmp(machine, "x86_64") == 0) return "x64";
    if (std::strcmp(machine, "ia64") == 0) return "IA64";
    // i386 through i686 map to x86; any other machine name gets the fallback name.
    if (std::strlen(machine) == 4 && machine[0] == 'i' && machine[1] >= '3' && machine[1] <= '6' &&
        std::strcmp(machine + 2, "86") == 0)
        return "x86";
    return "UNKOWN";
}

// Leading decimal number of *p, clamped to INT_MAX; advances *p past its digits.
int LeadingNumber(const char** p)
{
    long long value = 0;
    while (**p >= '0' && **p <= '9') {
        // Once value passes INT_MAX it stops growing, but the digits are still skipped, so *p ends
        // after the whole run.
        if (value <= INT_MAX) value = value * 10 + (**p - '0');
        ++*p;
    }
    return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

// The copy of the image being written, under a name the next writer knows.
std::string ImageCopyPath(const std::string& image) { return image + ".tmp"; }

// Replaces the image in one step, so a reader sees the old or the new one whole.
bool WriteImageAtomically(const std::string& path, const uint8_t header[8], const std::vector<uint8_t>& table)
{
    const FileChunk chunks[] = {{header, kImageHeaderSize}, {table.data(), table.size()}};
    // The header and the table go out as two chunks, with the .tmp name as the copy being written.
    return File_WriteReplace(path.c_str(), ImageCopyPath(path).c_str(), chunks, 2, 0644);
}

}  // namespace

bool _SystemInfo_GetUuidStr(const uint8_t uuid[16], uint32_t version, char out[128])
{
    // Both flags start true and any byte that differs clears one for good.
    bool all_ff = true;
    bool all_00 = true;
    for (int i = 0; i < 16; ++i) {
        all_ff = all_ff && uuid[i] == 0xFF;
        all_00 = all_00 && uuid[i] == 0x00;
    }
    // An all-0xFF or all-zero UUID yields false, so the caller falls back to manufacturer and
    // serial.
    if (all_ff) {
        LogInfo("UUID is not present");
        return false;
    }
    if (all_00) {
        LogInfo("UUID is not settable");
        return false;
    }
    // From 2.6 on the first three fields are stored little-endian.
    static const int kSwapped[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    static const int kStored[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    // Example: stored bytes 00 11 22 ... FF under version 0x0206 print as
    // 33221100-5544-7766-8899-AABBCCDDEEFF; under an older version they print in stored order.
    const int* o = version >= 0x0206 ? kSwapped : kStored;
    // The text is always 36 characters plus a terminator, well within 128.
    std::snprintf(out, 128, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", uuid[o[0]],
                  uuid[o[1]], uuid[o[2]], uuid[o[3]], uuid[o[4]], uuid[o[5]], uuid[o[6]], uuid[o[7]], uuid[o[8]],
                  uuid[o[9]], uuid[o[10]], uuid[o[11]], uuid[o[12]], uuid[o[13]], uuid[o[14]], uuid[o[15]]);
    return true;
}

bool _SystemInfo_GetSmbiosString(const uint8_t* structure, const uint8_t* table_end, uint8_t number, char* out,
                                 size_t room)
{
    if (number == 0) {
        LogInfo("specified invalid  string indext");
        return false;
    }
    // Strings begin right after the formatted part, whose length is byte 1 of the structure.
    const uint8_t* s = structure + structure[1];
    for (unsigned i = 1;; ++i) {
        // A zero at a string's start marks the end of the set, so a number past the last string
        // fails here.
        if (s >= table_end || *s == 0) {
            LogInfo("String is not found");
            return false;
        }
        // The search is bounded by table_end, so an unterminated last string is never read past
        // the table.
        const void* zero = std::memchr(s, 0, static_cast<size_t>(table_end - s));
        if (!zero) {  // unterminated string at the end of the table
            LogInfo("String is not found");
            return false;
        }
        const uint8_t* stop = static_cast<const uint8_t*>(zero);
        if (i == number) {
            size_t length = static_cast<size_t>(stop - s);
            // A string longer than 65 bytes fails even when room could hold it.
            if (length > kMaxSmbiosString) {
                LogInfo("String is execeeded over limit");
                return false;
            }
            // With a 60-byte manufacturer, the serial call gets 68 bytes of room, which is enough
            // for the 65-byte maximum plus its terminator.
            if (length + 1 > room) {
                char message[64];
                std::snprintf(message, sizeof message, "failed to copy string : %d", ERANGE);
                LogInfo(message);
                return false;
            }
            std::memcpy(out, s, length);
            out[length] = '\0';
            return true;
        }
        // Skip past this string's terminator; i counts which string s points at.
        s = stop + 1;
    }
}

bool _SystemInfo_GetSmbiosId(char out[128])
{
    std::vector<uint8_t> image;
    // Unlike SystemInfo_GetUniqueId, this returns false when the image has no id, with no
    // machine-id fallback.
    if (!ReadFirmwareImage(image)) return false;
    return SmbiosIdFromImage(image, out);
}

bool SystemInfo_GetStoreKey(uint8_t out[32])
{
    char* value = nullptr;
    // A failed read is an error, while a missing setting yields null and takes the built-in key.
    if (!ConfigFile_Read("StoreKey", &value)) return false;
    if (!value) {
        // Exactly 32 bytes are copied with no terminator, because out holds raw key bytes.
        std::memcpy(out, kDefaultStoreKey, 32);
        return true;
    }
    CharPtr owned(value);
    bool valid = std::strlen(value) == 32;
    // The setting must be exactly 32 characters, each a letter, digit or '/'.
    for (size_t i = 0; valid && i < 32; ++i) valid = IsStoreKeyChar(value[i]);
    // Another key than the one the files were stored with would make them
    // unreadable, so a bad setting is an error, never a quiet default.
    if (!valid) return QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "invalid StoreKey in %s", PlatformPaths_ConfigFile().c_str());
    std::memcpy(out, value, 32);
    return true;
}

bool _SystemInfo_Digest(const void* bytes, uint32_t length, uint8_t out[32])
{
    uint8_t store_key[32];
    if (!SystemInfo_GetStoreKey(store_key)) return false;
    BufferPtr buf(Buffer_New());
    if (!buf) return false;
    // The hash input is the given bytes followed by the 32 store-key bytes, hashed with SHA-256,
    // after which buf holds the 32-byte digest.
    if (!Buffer_Append(buf.get(), bytes, length) || !Buffer_Append(buf.get(), store_key, sizeof store_key) ||
        !Buffer_Digest(buf.get(), EVP_sha256()))
        return false;
    std::memcpy(out, buf->data, 32);
    return true;
}

bool SystemInfo_GetOldUniqueId(uint8_t out[32])
{
    std::string path = PlatformPaths_MachineId();
    UniqueFd guard(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    const int fd = guard.get();
    if (fd < 0) return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "RegOpenKeyEx failed");
    std::string text;
    char chunk[512];
    // Only the first line is used, so reading stops once at least 4096 bytes are held.
    while (text.size() < kMaxMachineIdRead) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "RegQueryValueEx failed");
        }
        if (n == 0) break;
        text.append(chunk, static_cast<size_t>(n));
    }
    // The text is cut at the first CR, then at the first LF; when neither is found, find's npos is
    // clamped to the current size.
    text.resize(std::min(text.find('\r'), text.size()));
    text.resize(std::min(text.find('\n'), text.size()));
    // The value with its terminator must fit 33 bytes; an empty id is no identity.
    if (text.size() > kMaxProductIdChars)
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, EOVERFLOW, "RegQueryValueEx failed");
    if (text.empty()) return QEL_SET_ERROR(QEL_ERR_SYSTEM, ENODATA, "RegQueryValueEx failed");
    // The terminator is hashed too (size + 1). The SMBIOS path hashes its text without one, so the
    // same text gives different digests on the two paths.
    return _SystemInfo_Digest(text.c_str(), static_cast<uint32_t>(text.size() + 1), out);
}

bool SystemInfo_GetUniqueId(uint8_t out[32])
{
    std::vector<uint8_t> image;
    // An unreadable or malformed image returns false here. Only an image without a usable id falls
    // back to the machine-id file.
    if (!ReadFirmwareImage(image)) return false;
    char id[128] = {0};
    // Only the characters are hashed, not the terminator.
    if (SmbiosIdFromImage(image, id)) return _SystemInfo_Digest(id, static_cast<uint32_t>(std::strlen(id)), out);
    LogInfo("It gets old one as fall back because of failure to get unique ID.");
    return SystemInfo_GetOldUniqueId(out);
}

const char* SystemInfo_Charset()
{
    static const char* const kNames[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    for (const char* name : kNames) {
        const char* value = std::getenv(name);
        // The first variable that is set and non-empty decides. A value starting with "ja" gives
        // cp932, any other gives utf8, and later variables are not checked.
        if (value && *value) return std::strncmp(value, "ja", 2) == 0 ? "cp932" : "utf8";
    }
    return "utf8";
}

bool SystemInfo_HostName(char out[128])
{
    // The last byte is never handed to gethostname, so name stays terminated even if the host name
    // was cut short.
    char name[256] = {0};
    if (gethostname(name, sizeof name - 1) != 0)
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "GetComputerName failed");
    size_t length = std::strlen(name);
    // 126 characters plus the terminator fit out's 128 bytes.
    if (length > 126) return QEL_SET_ERROR(QEL_ERR_SYSTEM, ENAMETOOLONG, "GetComputerName failed");
    std::memcpy(out, name, length + 1);
    QelLogger* logger = QelLogger_GetInstance();
    // The debug line is built only in debug mode, and a failed allocation just skips it.
    if (logger && logger->debug) {
        char* line = strcat_alloc("HOSTNAME: ", out);
        if (line) {
            QEL_LOG_DEBUG(line);
            std::free(line);
        }
    }
    return true;
}

void _SystemInfo_FormatOSVersion(const char* sysname, const char* release, const char* machine, char out[128])
{
    int numbers[3] = {0, 0, 0};
    const char* p = release;
    // Up to three dot-separated numbers are read, stopping at the first character that is not a
    // dot. "5.15.0-91-generic" gives 5.15.0 and "6.1" gives 6.1.0.
    for (int i = 0; i < 3; ++i) {
        numbers[i] = LeadingNumber(&p);
        if (*p != '.') break;
        ++p;
    }
    // Example: sysname Linux, release 5.15.0-91 and machine x86_64 give "Linux 5.15.0/x64".
    std::snprintf(out, 128, "%s %d.%d.%d/%s", sysname, numbers[0], numbers[1], numbers[2],
                  ArchitectureName(machine));
}

bool SystemInfo_OSVersion(char out[128])
{
    struct utsname uts {};
    if (uname(&uts) != 0) return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "GetVersionEx failed");
    _SystemInfo_FormatOSVersion(uts.sysname, uts.release, uts.machine, out);
    return true;
}

bool SystemInfo_UserAgent(char out[128], const char* text1, const char* text2, const char* text3)
{
    char os[128];
    if (!SystemInfo_OSVersion(os)) return QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "SystemInfo_OSVersion failed");
    // Each text is cut to 31 characters, and a null text becomes empty.
    auto part = [](const char* text) { return text ? std::string(text, strnlen(text, 31)) : std::string(); };
    // Example: "A", "B" and "C" give "A B /C; " followed by the OS version text.
    std::string agent = part(text1) + " " + part(text2) + " /" + part(text3) + "; " + os;
    // The agent is cut to 126 characters so the copy with its terminator fits out.
    agent.resize(std::min<size_t>(agent.size(), 126));
    std::memcpy(out, agent.c_str(), agent.size() + 1);
    return true;
}

bool SystemInfo_PublishFirmwareImage(const char* tables_dir, const char* image_path)
{
    // A null argument takes the platform default path.
    std::string dir = tables_dir ? tables_dir : PlatformPaths_FirmwareTables();
    std::string image = image_path ? image_path : PlatformPaths_FirmwareImage();
    // A copy that a writer's death cut short goes, also when this publish fails before it writes.
    unlink(ImageCopyPath(image).c_str());
    uint8_t header[kImageHeaderSize] = {0};
    std::vector<uint8_t> table;

    std::string entry_path = dir + "/smbios_entry_point";
    std::vector<uint8_t> entry;
    int err = 0;
    if (!ReadWholeFile(entry_path, entry, kMaxEntryPointSize, &err)) {
        // No firmware tables on this machine: an empty image, so both sides
        // take the fallback identity alike.
        if (err != ENOENT && err != ENOTDIR)
            return QEL_SET_ERROR(QEL_ERR_SYSTEM, err, "failed to read %s", entry_path.c_str());
        // This writes an all-zero header with length 0. ReadFirmwareImage accepts that 8-byte
        // file, and no type-1 structure is found in it.
        return WriteImageAtomically(image, header, table);
    }
    // need is the smallest entry that holds the bytes read below; for example, "_SM3_" needs 10
    // bytes to reach index 9.
    auto starts = [&](const char* anchor, size_t need) {
        return entry.size() >= need && std::memcmp(entry.data(), anchor, std::strlen(anchor)) == 0;
    };
    // Bytes 7, 8 and 9 of this entry point become header bytes 1 to 3; a "_SM_" entry supplies
    // only two version bytes.
    if (starts("_SM3_", 10)) {
        header[1] = entry[7];
        header[2] = entry[8];
        header[3] = entry[9];
    } else if (starts("_SM_", 8)) {
        header[1] = entry[6];
        header[2] = entry[7];
    } else if (starts("_DMI_", 15)) {  // legacy entry point: BCD revision only
        // The high and low halves of the revision byte become major and minor, so 0x26 gives 2 and
        // 6.
        header[1] = entry[14] >> 4;
        header[2] = entry[14] & 0x0F;
    } else {
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "invalid SMBIOS entry point: %s", entry_path.c_str());
    }

    std::string table_path = dir + "/DMI";
    // The table limit leaves room for the header within the image limit that ReadFirmwareImage
    // applies.
    if (!ReadWholeFile(table_path, table, kMaxImageSize - kImageHeaderSize, &err))
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, err, "failed to read %s", table_path.c_str());
    uint32_t length = static_cast<uint32_t>(table.size());
    // The length is stored little-endian, in the byte order ReadFirmwareImage assembles it.
    header[4] = length & 0xFF;
    header[5] = (length >> 8) & 0xFF;
    header[6] = (length >> 16) & 0xFF;
    header[7] = (length >> 24) & 0xFF;
    return WriteImageAtomically(image, header, table);
}
