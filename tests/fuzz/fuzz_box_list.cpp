// The tovra-box's LIST exchange: the login reply, then the LIST reply. Input parts:
// the login reply, the LIST reply's status line and headers, and the plain list text,
// which is sent encrypted under the session key the login leads to. Without the third
// part the second is sent as it is.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "BoxClient.h"
#include "BoxClientResult.h"
#include "BoxPeer.h"
#include "QelUtil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 96 * 1024) return 0;
    std::vector<std::string> parts = fuzz::Split(data, size, 3);
    std::vector<std::string> replies{parts[0]};
    if (parts.size() > 2) {
        uint8_t key[32];
        fuzz::SessionKey(parts[0], "pass01", key);
        replies.push_back(fuzz::WithBody(parts[1], fuzz::Base64Lines(fuzz::AesEncrypt(parts[2], key))));
    } else if (parts.size() > 1) {
        replies.push_back(parts[1]);
    }
    fuzz::Peer peer(replies);
    fuzz::CurrentPeer current(&peer);

    BoxClient* client = BoxClient_New();
    if (!client || !BoxClient_SetAuth(client, "user01", "pass01")) std::abort();
    client->boxAddress = strcpy_alloc("198.18.0.1");
    BoxClientGetProfileListResult* result = BoxClientGetProfileListResult_New();
    if (!client->boxAddress || !result) std::abort();
    _BoxClient_GetProfileList(client, result, nullptr);
    BoxClientGetProfileListResult_Free(result);
    BoxClient_Free(client);
    return 0;
}
