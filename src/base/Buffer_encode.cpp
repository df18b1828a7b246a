#include "Buffer_encode.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "QelError_linux.h"

namespace {

const char kHexDigits[] = "0123456789abcdef";
const char kHexDigitsUpper[] = "0123456789ABCDEF";
const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint32_t kBase64LineChars = 64;

// The result block of an encoding: bound rounded up to the growth step, allocated once.
// Null with errno set when it cannot be had (ENOMEM when the size does not fit 32 bits).
uint8_t* _Buffer_NewBlock(const Buffer* buf, uint64_t bound, uint32_t* capacity)
{
    if (!_Buffer_RoundUp(bound, buf->step, capacity)) {
        errno = ENOMEM;
        return nullptr;
    }
    // Never hand out a null block for an empty result: callers pass data on to memcpy and friends.
    return static_cast<uint8_t*>(std::malloc(*capacity ? *capacity : 1));
}

int _Buffer_HexValue(uint8_t c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int _Buffer_Base64Value(uint8_t c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

bool _Buffer_IsUrlSafe(uint8_t c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '\'' ||
           c == '(' || c == ')' || c == '*' || c == '-' || c == '.' || c == '_';
}

// Characters printed from a text in a message; the message field holds fewer anyway.
int _Buffer_PrintLength(uint32_t length)
{
    return length > 1024 ? 1024 : static_cast<int>(length);
}

}  // namespace

bool Buffer_BinToHex(Buffer* buf)
{
    uint32_t capacity = 0;
    uint8_t* block = _Buffer_NewBlock(buf, 2ULL * buf->length, &capacity);
    if (!block) return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "malloc failed");
    for (uint32_t i = 0; i < buf->length; ++i) {
        block[2 * i] = kHexDigits[buf->data[i] >> 4];
        block[2 * i + 1] = kHexDigits[buf->data[i] & 0x0f];
    }
    _Buffer_Replace(buf, block, buf->length * 2, capacity);
    return true;
}

bool Buffer_HexToBin(Buffer* buf)
{
    uint32_t pairs = buf->length / 2;
    for (uint32_t i = 0; i < pairs; ++i) {
        uint8_t hi = buf->data[2 * i];
        uint8_t lo = buf->data[2 * i + 1];
        if (_Buffer_HexValue(hi) < 0) return QEL_SET_ERROR(QEL_ERR_ENCODING, 0, "invalid charactor :%c", hi);
        if (_Buffer_HexValue(lo) < 0) return QEL_SET_ERROR(QEL_ERR_ENCODING, 0, "invalid charactor :%c", lo);
    }
    uint32_t capacity = 0;
    uint8_t* block = _Buffer_NewBlock(buf, pairs, &capacity);
    if (!block) return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "malloc failed");
    for (uint32_t i = 0; i < pairs; ++i) {
        block[i] = static_cast<uint8_t>(_Buffer_HexValue(buf->data[2 * i]) << 4 |
                                        _Buffer_HexValue(buf->data[2 * i + 1]));
    }
    _Buffer_Replace(buf, block, pairs, capacity);
    return true;
}

bool Buffer_Base64Encode(Buffer* buf)
{
    uint64_t n = buf->length;
    uint64_t chars = (n + 2) / 3 * 4;
    uint64_t need = chars + (chars + kBase64LineChars - 1) / kBase64LineChars;
    // The usual bound of length and a half is short of the need for inputs of a few bytes
    // ("AQ==\n" for one byte), so the block is never smaller than what is written.
    uint64_t bound = n + n / 2;
    if (bound < need) bound = need;
    uint32_t capacity = 0;
    uint8_t* block = _Buffer_NewBlock(buf, bound, &capacity);
    if (!block) return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "malloc failed");

    const uint8_t* in = buf->data;
    uint32_t out = 0;
    uint32_t column = 0;
    for (uint64_t i = 0; i < n; i += 3) {
        uint64_t rest = n - i;
        uint32_t v = static_cast<uint32_t>(in[i]) << 16;
        if (rest > 1) v |= static_cast<uint32_t>(in[i + 1]) << 8;
        if (rest > 2) v |= in[i + 2];
        block[out++] = kBase64Alphabet[(v >> 18) & 0x3f];
        block[out++] = kBase64Alphabet[(v >> 12) & 0x3f];
        block[out++] = rest > 1 ? kBase64Alphabet[(v >> 6) & 0x3f] : '=';
        block[out++] = rest > 2 ? kBase64Alphabet[v & 0x3f] : '=';
        column += 4;
        if (column == kBase64LineChars) {
            block[out++] = '\n';
            column = 0;
        }
    }
    if (column > 0) block[out++] = '\n';
    _Buffer_Replace(buf, block, out, capacity);
    return true;
}

bool Buffer_Base64Decode(Buffer* buf)
{
    uint32_t capacity = 0;
    uint8_t* block = _Buffer_NewBlock(buf, buf->length, &capacity);
    if (!block) return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "malloc failed");

    // A text is groups of four characters; "=" pads the last group of the data, after which
    // only blanks or the "-" end mark may follow: a second value glued behind the padding would
    // otherwise decode into bytes nobody asked for.
    uint32_t out = 0;
    uint32_t group = 0;  // bits of the group so far
    int digits = 0;      // alphabet characters in the group
    int pads = 0;        // "=" in the group
    bool padded = false; // a padded group has ended the data
    bool ok = true;
    for (uint32_t i = 0; i < buf->length && ok; ++i) {
        uint8_t c = buf->data[i];
        if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
        if (c == '-') break;
        if (c == '=') {
            // Padding needs two characters of data before it and fills the group to four.
            if (padded || digits < 2 || digits + pads >= 4) {
                ok = false;
                break;
            }
            if (digits + ++pads == 4) {
                if (digits == 2) {
                    block[out++] = static_cast<uint8_t>(group >> 4);
                } else {
                    block[out++] = static_cast<uint8_t>(group >> 10);
                    block[out++] = static_cast<uint8_t>(group >> 2);
                }
                padded = true;
            }
            continue;
        }
        int v = _Buffer_Base64Value(c);
        if (v < 0 || pads > 0 || padded) {
            ok = false;
            break;
        }
        group = group << 6 | static_cast<uint32_t>(v);
        if (++digits == 4) {
            block[out++] = static_cast<uint8_t>(group >> 16);
            block[out++] = static_cast<uint8_t>(group >> 8);
            block[out++] = static_cast<uint8_t>(group);
            group = 0;
            digits = 0;
        }
    }
    if (!ok) {
        std::free(block);
        // The system's errno says nothing about a bad character.
        return QEL_SET_ERROR(QEL_ERR_ENCODING, 0, "EVP_DecodeUpdate failed");
    }
    // An incomplete last group is dropped.
    _Buffer_Replace(buf, block, out, capacity);
    return true;
}

bool Buffer_URLEncode(Buffer* buf)
{
    uint32_t capacity = 0;
    uint8_t* block = _Buffer_NewBlock(buf, 3ULL * buf->length, &capacity);
    if (!block) return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "malloc failed");
    uint32_t out = 0;
    for (uint32_t i = 0; i < buf->length; ++i) {
        uint8_t c = buf->data[i];
        if (_Buffer_IsUrlSafe(c)) {
            block[out++] = c;
        } else if (c == ' ') {
            block[out++] = '+';
        } else {
            block[out++] = '%';
            block[out++] = kHexDigitsUpper[c >> 4];
            block[out++] = kHexDigitsUpper[c & 0x0f];
        }
    }
    _Buffer_Replace(buf, block, out, capacity);
    return true;
}

bool Buffer_URLDecode(Buffer* buf)
{
    uint32_t capacity = 0;
    uint8_t* block = _Buffer_NewBlock(buf, buf->length, &capacity);
    if (!block) return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "malloc failed");
    uint32_t out = 0;
    for (uint32_t i = 0; i < buf->length; ++i) {
        uint8_t c = buf->data[i];
        if (c == '+') {
            block[out++] = ' ';
            continue;
        }
        if (c != '%') {
            block[out++] = c;
            continue;
        }
        if (buf->length - i - 1 < 2) {
            std::free(block);
            return QEL_SET_ERROR(QEL_ERR_ENCODING, 0, "invalid string :%.*s", _Buffer_PrintLength(buf->length),
                                 reinterpret_cast<const char*>(buf->data));
        }
        for (uint32_t k = 1; k <= 2; ++k) {
            if (_Buffer_HexValue(buf->data[i + k]) < 0) {
                uint8_t bad = buf->data[i + k];
                std::free(block);
                return QEL_SET_ERROR(QEL_ERR_ENCODING, 0, "invalid charactor :%c", bad);
            }
        }
        block[out++] = static_cast<uint8_t>(_Buffer_HexValue(buf->data[i + 1]) << 4 |
                                            _Buffer_HexValue(buf->data[i + 2]));
        i += 2;
    }
    _Buffer_Replace(buf, block, out, capacity);
    return true;
}

bool Buffer_ToLower(Buffer* buf)
{
    uint32_t capacity = 0;
    uint8_t* block = _Buffer_NewBlock(buf, buf->length, &capacity);
    if (!block) return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "malloc failed");
    for (uint32_t i = 0; i < buf->length; ++i) {
        uint8_t c = buf->data[i];
        block[i] = (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c - 'A' + 'a') : c;
    }
    _Buffer_Replace(buf, block, buf->length, capacity);
    return true;
}
