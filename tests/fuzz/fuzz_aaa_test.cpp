// The broker's reply to a TEST over TCP. Input: the reply bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "AaaClientv2.h"
#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 96 * 1024) return 0;
    // One reply: the peer writes it before any request arrives and ends its sending, so no worker
    // thread runs.
    fuzz::Peer peer({std::string(reinterpret_cast<const char*>(data), size)});
    fuzz::CurrentPeer current(&peer);
    AaaTestResult result;
    std::memset(&result, 0, sizeof result);
    // On success the text fields must end inside their arrays and natPort must be a usable port, 1
    // to 65535.
    if (TestSession(AAA_TRANSPORT_TCP, "198.18.0.1", 8443, -1, 4, nullptr, &result)) {
        if (!std::memchr(result.alias, '\0', sizeof result.alias)) std::abort();
        if (!std::memchr(result.keptAddressId, '\0', sizeof result.keptAddressId)) std::abort();
        if (result.natPort < 1 || result.natPort > 65535) std::abort();
    }
    return 0;
}
