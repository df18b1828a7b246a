// The request protocol's reply as a peer sends it: status line, headers, body.
// Input: the reply bytes; the first byte says whether a body is expected.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "BaseProtoRequest.h"
#include "FuzzSupport.h"

namespace {

const char* const kHeaders[] = {"Challenge", "Port", "Address", "Remain", "Password-Type", "Alias",
                                "AAA-Authenticate", "Connection-Info-Signature", "Kept-Address-ID", ""};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 96 * 1024) return 0;
    const bool body_expected = data[0] & 1;
    fuzz::Peer peer({std::string(reinterpret_cast<const char*>(data) + 1, size - 1)});
    ClientSocket sock;
    fuzz::InitSocket(&sock, &peer);

    BaseProtoRequestPtr request(BaseProtoRequset_New("TEST"));
    if (!request || !BaseProtoRequset_AddHeader(request.get(), "Keep-Address", "true")) std::abort();
    BaseProtoResponse* reply = BaseProtoRequset_Invoke(request.get(), &sock, body_expected);
    const BaseProtoResponse* response = &request->response;
    if (reply && reply != response) std::abort();
    // Lookups run on whatever was read, complete or not.
    for (const char* name : kHeaders) {
        const char* value = BaseProtoResponse_GetHeader(response, name);
        if (value) {
            const char* begin = reinterpret_cast<const char*>(response->headers->data);
            if (value < begin || value > begin + response->headers->length) std::abort();
            (void)std::strlen(value);
        }
    }
    ClientSocket_Close(&sock);
    return 0;
}
