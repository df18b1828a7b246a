// The tovra-box's WHO reply. Input parts: the status line and headers, then the
// plain text that the box sends Base64-encoded. Without the second part the first
// is sent as it is.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "BoxClient.h"
#include "BoxClientResult.h"
#include "BoxPeer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 96 * 1024) return 0;
    std::vector<std::string> parts = fuzz::Split(data, size, 2);
    std::string reply = parts.size() > 1 ? fuzz::WithBody(parts[0], fuzz::Base64Lines(parts[1])) : parts[0];
    fuzz::Peer peer({reply});
    fuzz::CurrentPeer current(&peer);
    BoxClientFindBoxResult* result = BoxClientFindBoxResult_New();
    if (!result) std::abort();
    char* host = _BoxClient_Who(result, "198.18.0.1", nullptr);
    std::free(host);
    BoxClientFindBoxResult_Free(result);
    return 0;
}
