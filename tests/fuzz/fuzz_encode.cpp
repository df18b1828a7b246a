// Hex, Base64 and URL decoding of outside text; each encoding must also give its input back.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "AutoFree.h"
#include "Buffer.h"
#include "Buffer_encode.h"

namespace {

BufferPtr Make(const uint8_t* data, size_t size)
{
    BufferPtr buf(Buffer_New());
    if (!buf || !Buffer_Append(buf.get(), data, static_cast<uint32_t>(size))) std::abort();
    return buf;
}

// Encodes, then decodes one copy of the input; anything but the same length and bytes aborts, and
// an empty input is checked by length alone since memcmp is skipped.
void RoundTrip(const uint8_t* data, size_t size, bool (*encode)(Buffer*), bool (*decode)(Buffer*))
{
    BufferPtr buf = Make(data, size);
    if (!encode(buf.get())) std::abort();
    if (!decode(buf.get())) std::abort();
    if (buf->length != size || (size && std::memcmp(buf->data, data, size) != 0)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 256 * 1024) return 0;
    // Each function gets its own fresh copy from Make, so one call's changes never reach the next;
    // Buffer_ToLower is held to the same rule.
    for (bool (*decode)(Buffer*) : {&Buffer_HexToBin, &Buffer_Base64Decode, &Buffer_URLDecode, &Buffer_ToLower}) {
        BufferPtr buf = Make(data, size);
        if (!decode(buf.get())) {
            // A refused text stays as it was.
            if (buf->length != size || (size && std::memcmp(buf->data, data, size) != 0)) std::abort();
        }
    }
    // The round trips start from the raw input, so every byte value must survive each encoding.
    RoundTrip(data, size, &Buffer_BinToHex, &Buffer_HexToBin);
    RoundTrip(data, size, &Buffer_Base64Encode, &Buffer_Base64Decode);
    RoundTrip(data, size, &Buffer_URLEncode, &Buffer_URLDecode);
    return 0;
}
