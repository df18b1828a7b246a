/*
 * Implements the growable byte buffer: a calloc'd Buffer record whose data block is grown with
 * realloc to capacities that _Buffer_RoundUp rounds to whole multiples of step and keeps within 32
 * bits. Appends write at length and grow the block first when needed, keeping bytes that lie
 * inside the buffer itself valid across the move. _Buffer_Replace swaps a finished block in for
 * the old one, for Buffer_Attach and the encoding and crypto modules. Each failure sets the error
 * record and returns false or null, and leaves the buffer as it was.
 */
#include "Buffer.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "QelError_linux.h"

namespace {
// Growth step of Buffer_New, so a new buffer allocates 256 bytes at a time.
constexpr uint32_t kDefaultStep = 256;
}

bool _Buffer_RoundUp(uint64_t n, uint32_t step, uint32_t* out)
{
    if (step == 0) step = 1;
    // Worked example: n 300, step 256 gives (300 + 255) / 256 * 256 = 512; n 0 gives 0.
    uint64_t rounded = (n + step - 1) / step * step;
    if (rounded > UINT32_MAX) return false;
    *out = static_cast<uint32_t>(rounded);
    return true;
}

void _Buffer_Replace(Buffer* buf, uint8_t* block, uint32_t length, uint32_t capacity)
{
    // The old block is freed first, so block must not be the old block or point into it.
    std::free(buf->data);
    buf->data = block;
    buf->length = length;
    buf->capacity = capacity;
}

Buffer* Buffer_New()
{
    return Buffer_NewWithSize(kDefaultStep);
}

Buffer* Buffer_NewWithSize(uint32_t step)
{
    // calloc leaves data null and length and capacity zero until the first append.
    auto* buf = static_cast<Buffer*>(std::calloc(1, sizeof(Buffer)));
    if (!buf) {
        QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "malloc failed");
        return nullptr;
    }
    // A zero step would never grow the block.
    buf->step = step ? step : 1;
    return buf;
}

void Buffer_Free(Buffer* buf)
{
    if (!buf) return;
    std::free(buf->data);
    std::free(buf);
}

Buffer* Buffer_Copy(const Buffer* src)
{
    auto* buf = static_cast<Buffer*>(std::calloc(1, sizeof(Buffer)));
    if (!buf) {
        QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "malloc failed");
        return nullptr;
    }
    *buf = *src;
    buf->data = nullptr;
    if (src->capacity > 0) {
        buf->data = static_cast<uint8_t*>(std::malloc(src->capacity));
        if (!buf->data) {
            QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "malloc failed");
            std::free(buf);
            return nullptr;
        }
        // Only the used bytes are copied; the rest of the new block stays unset.
        if (src->length) std::memcpy(buf->data, src->data, src->length);
    }
    return buf;
}

bool Buffer_Append(Buffer* buf, const void* bytes, uint32_t count)
{
    // Returns before bytes is touched, so a null pointer with a zero count is accepted.
    if (count == 0) return true;
    uint64_t needed = static_cast<uint64_t>(buf->length) + count;
    if (needed > buf->capacity) {
        uint32_t capacity = 0;
        // Grows from capacity plus count, not length plus count: capacity 256, length 200, count
        // 100, step 256 gives 512.
        if (!_Buffer_RoundUp(static_cast<uint64_t>(buf->capacity) + count, buf->step, &capacity)) {
            return QEL_SET_ERROR(QEL_ERR_SYSTEM, ENOMEM, "alloc failed");
        }
        // The bytes may lie inside the block that realloc is about to move.
        const auto* src = static_cast<const uint8_t*>(bytes);
        bool inside = buf->data && src >= buf->data && src < buf->data + buf->length;
        size_t offset = inside ? static_cast<size_t>(src - buf->data) : 0;
        auto* block = static_cast<uint8_t*>(std::realloc(buf->data, capacity));
        if (!block) return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "alloc failed");
        buf->data = block;
        buf->capacity = capacity;
        // Points bytes at the same offset in the moved block.
        if (inside) bytes = block + offset;
    }
    std::memmove(buf->data + buf->length, bytes, count);
    buf->length += count;
    return true;
}

bool Buffer_AppendStr(Buffer* buf, const char* str)
{
    size_t len = std::strlen(str);
    if (len > UINT32_MAX) return QEL_SET_ERROR(QEL_ERR_SYSTEM, ENOMEM, "alloc failed");
    return Buffer_Append(buf, str, static_cast<uint32_t>(len));
}

bool Buffer_AppendNull(Buffer* buf)
{
    uint32_t capacity = 0;
    if (!_Buffer_RoundUp(static_cast<uint64_t>(buf->length) + 1, buf->step, &capacity)) {
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, ENOMEM, "realloc failed");
    }
    // A buffer with no block gets one even when capacity already claims the room.
    if (buf->capacity < capacity || !buf->data) {
        // Keeps a larger capacity so the block never shrinks.
        if (capacity < buf->capacity) capacity = buf->capacity;
        auto* block = static_cast<uint8_t*>(std::realloc(buf->data, capacity));
        if (!block) return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "realloc failed");
        buf->data = block;
        buf->capacity = capacity;
    }
    // The zero counts in length, so each call adds one more zero at the end.
    buf->data[buf->length++] = 0;
    return true;
}

void Buffer_Attach(Buffer* buf, void* block, uint32_t size)
{
    // The block's whole size becomes both length and capacity.
    _Buffer_Replace(buf, static_cast<uint8_t*>(block), size, size);
}
