// In-place encodings of a Buffer. On success the data is replaced by a new block
// holding the result; on failure the Buffer keeps its input.
#pragma once

#include "Buffer.h"

bool Buffer_BinToHex(Buffer* buf);
bool Buffer_HexToBin(Buffer* buf);
bool Buffer_Base64Encode(Buffer* buf);
bool Buffer_Base64Decode(Buffer* buf);
bool Buffer_URLEncode(Buffer* buf);
bool Buffer_URLDecode(Buffer* buf);
bool Buffer_ToLower(Buffer* buf);
