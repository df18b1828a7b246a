/*
 * Keeps each box's broker addresses and ports in an INI file encrypted with AES-256-CBC under the
 * store key from SystemInfo. Store builds an "[AAA]" text of CRLF lines for the present addresses
 * and ports, encrypts it and replaces the file through a ".tmp" sibling. Load first renames a
 * leftover temporary file into place when the main one is missing, then decrypts, keeps only
 * complete lines and reads the six keys back. Init marks ports -1 as absent, and Free and Move
 * both end by re-initialising, so a freed or moved-from record is fresh.
 */
#include "QelProfileUpdateInfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "AutoFree.h"
#include "Buffer.h"
#include "Buffer_crypt.h"
#include "File.h"
#include "IniReader.h"
#include "QelError_linux.h"
#include "SystemInfo_linux.h"

namespace {

constexpr const char* kSection = "AAA";

// The leading decimal number of a value, 0 when there is none; saturates instead of overflowing.
int32_t _LeadingNumber(const char* text)
{
    errno = 0;
    // strtol skips leading space, takes an optional sign and stops at the first non-digit, so
    // "443abc" gives 443 and "abc" gives 0.
    long value = std::strtol(text, nullptr, 10);
    // Where long is 64 bits, "5000000000" is clamped here to 2147483647.
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

// A missing key leaves the field alone; false only when memory runs out.
bool _ReadString(IniReader* reader, const char* key, char** field)
{
    char* value = nullptr;
    if (!IniReader_Read(reader, kSection, key, &value)) return false;
    if (value) {
        // The old string is freed only once a new value is in hand, so a repeated Load replaces it
        // instead of keeping both.
        std::free(*field);
        *field = value;
    }
    return true;
}

bool _ReadNumber(IniReader* reader, const char* key, int32_t* field)
{
    char* value = nullptr;
    if (!IniReader_Read(reader, kSection, key, &value)) return false;
    if (value) {
        *field = _LeadingNumber(value);
        std::free(value);
    }
    return true;
}

bool _BuildText(const QelProfileUpdateInfo* info, std::string* text)
{
    try {
        *text = "[AAA]\r\n";
        // d runs over 0 and 1, giving the keys Address0 to UdpPort1 that Load reads back.
        for (int d = 0; d < 2; ++d) {
            // Whole lines: a long address is never cut into another one.
            if (info->address[d]) *text += "Address" + std::to_string(d) + "=" + info->address[d] + "\r\n";
            // -1 is Init's absent mark, so such a port is never written and reads back as absent.
            if (info->port[d] != -1) *text += "Port" + std::to_string(d) + "=" + std::to_string(info->port[d]) + "\r\n";
            if (info->udpPort[d] != -1) {
                *text += "UdpPort" + std::to_string(d) + "=" + std::to_string(info->udpPort[d]) + "\r\n";
            }
        }
    } catch (const std::bad_alloc&) {
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, ENOMEM, "malloc failed");
    }
    if (text->size() > INT32_MAX) return QEL_SET_ERROR(QEL_ERR_SYSTEM, ENOMEM, "malloc failed");
    return true;
}

bool _Exists(const char* path)
{
    struct stat st;
    // Any lstat failure other than ENOENT, such as EACCES, counts as present, so Load goes on and
    // the read reports the error. lstat does not follow links, so a dangling link also counts.
    return lstat(path, &st) == 0 || errno != ENOENT;
}

}  // namespace

void QelProfileUpdateInfo_Init(QelProfileUpdateInfo* info)
{
    *info = QelProfileUpdateInfo{};
    info->port[0] = info->port[1] = -1;
    info->udpPort[0] = info->udpPort[1] = -1;
}

bool QelProfileUpdateInfo_Load(QelProfileUpdateInfo* info, const char* path)
{
    std::string tmp_path;
    try {
        tmp_path = std::string(path) + ".tmp";
    } catch (const std::bad_alloc&) {
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, ENOMEM, "malloc failed");
    }
    if (!_Exists(path)) {
        // When neither file exists, the record is left as it was and Load succeeds.
        if (!_Exists(tmp_path.c_str())) return true;
        // A store that stopped before its rename left the new content under the temporary name.
        if (rename(tmp_path.c_str(), path) != 0) return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "rename failed :%s", path);
    }

    BufferPtr data(Buffer_New());
    if (!data) return false;
    if (!File_ReadAll(path, data.get())) return false;

    uint8_t store_key[32];
    if (!SystemInfo_GetStoreKey(store_key)) return false;
    if (!Buffer_Decrypt(data.get(), EVP_aes_256_cbc(), store_key)) return false;
    // Only whole lines count: a cut last line (a damaged or half-written file) could hold
    // a shortened address or port.
    uint32_t keep = 0;
    // For "A=1\r\nB=2\r\nC=3", the last CRLF ends at index 9, so keep is 10 and "C=3" is dropped.
    // Text with no CRLF keeps 0 bytes, and every key then reads as missing.
    for (uint32_t i = 1; i < data->length; ++i) {
        if (data->data[i - 1] == '\r' && data->data[i] == '\n') keep = i + 1;
    }
    data->length = keep;
    if (!Buffer_AppendNull(data.get())) return false;

    IniReaderPtr reader(IniReader_New(reinterpret_cast<const char*>(data->data), keep));
    if (!reader) return false;
    char key[32];
    for (int d = 0; d < 2; ++d) {
        std::snprintf(key, sizeof key, "Address%d", d);
        if (!_ReadString(reader.get(), key, &info->address[d])) return false;
        std::snprintf(key, sizeof key, "Port%d", d);
        if (!_ReadNumber(reader.get(), key, &info->port[d])) return false;
        std::snprintf(key, sizeof key, "UdpPort%d", d);
        if (!_ReadNumber(reader.get(), key, &info->udpPort[d])) return false;
    }
    return true;
}

bool _QelProfileUpdateInfo_Encode(const QelProfileUpdateInfo* info, Buffer* out)
{
    std::string text;
    if (!_BuildText(info, &text)) return false;
    out->length = 0;
    if (!Buffer_Append(out, text.data(), static_cast<uint32_t>(text.size()))) return false;
    uint8_t store_key[32];
    if (!SystemInfo_GetStoreKey(store_key)) return false;
    return Buffer_Encrypt(out, EVP_aes_256_cbc(), store_key);
}

bool QelProfileUpdateInfo_Store(const QelProfileUpdateInfo* info, const char* path)
{
    std::string tmp_path;
    try {
        tmp_path = std::string(path) + ".tmp";
    } catch (const std::bad_alloc&) {
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, ENOMEM, "malloc failed");
    }

    BufferPtr data(Buffer_New());
    if (!data || !_QelProfileUpdateInfo_Encode(info, data.get())) return false;

    // rename replaces the old file in one step: at every moment one complete file is in place.
    const FileChunk chunk = {data->data, data->length};
    return File_WriteReplace(path, tmp_path.c_str(), &chunk, 1, 0600);
}

void QelProfileUpdateInfo_Free(QelProfileUpdateInfo* info)
{
    if (!info) return;
    std::free(info->boxId);
    std::free(info->companyName);
    std::free(info->siteName);
    std::free(info->previousUser);
    std::free(info->address[0]);
    std::free(info->address[1]);
    // Re-initialising nulls the freed pointers, so a second Free frees nothing twice.
    QelProfileUpdateInfo_Init(info);
}

void QelProfileUpdateInfo_Move(QelProfileUpdateInfo* src, QelProfileUpdateInfo* dst)
{
    *dst = *src;
    QelProfileUpdateInfo_Init(src);
}

void LastLogInfo_Init(LastLogInfo* info)
{
    *info = LastLogInfo{};
    // The all-zero value would leave the embedded ports at 0, and this call sets them to -1.
    QelProfileUpdateInfo_Init(&info->updateInfo);
}

void LastLogInfo_Free(LastLogInfo* info)
{
    if (!info) return;
    std::free(info->lastLoginHostName);
    std::free(info->title);
    std::free(info->text);
    std::free(info->url);
    std::free(info->sessionKey);
    std::free(info->sessionKeyExpiration);
    QelProfileUpdateInfo_Free(&info->updateInfo);
    LastLogInfo_Init(info);
}
