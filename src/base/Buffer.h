// Growable byte buffer: the one container of byte data between the plain modules.
#pragma once

#include <cstdint>

struct Buffer {
    uint8_t* data;      // null while nothing was ever stored
    uint32_t length;    // bytes in use
    uint32_t capacity;  // size of the block
    uint32_t step;      // capacity grows in whole multiples of this
};

Buffer* Buffer_New();
Buffer* Buffer_NewWithSize(uint32_t step);
void Buffer_Free(Buffer* buf);
Buffer* Buffer_Copy(const Buffer* src);
bool Buffer_Append(Buffer* buf, const void* bytes, uint32_t count);
bool Buffer_AppendStr(Buffer* buf, const char* str);
bool Buffer_AppendNull(Buffer* buf);
// Takes ownership of a malloc'ed block: length = capacity = size.
void Buffer_Attach(Buffer* buf, void* block, uint32_t size);

// Internal helpers shared by the encoding and crypto modules.
// Rounds n up to a multiple of step; false when the result does not fit 32 bits.
bool _Buffer_RoundUp(uint64_t n, uint32_t step, uint32_t* out);
// Replaces the data with a malloc'ed block holding length bytes, capacity given.
void _Buffer_Replace(Buffer* buf, uint8_t* block, uint32_t length, uint32_t capacity);
