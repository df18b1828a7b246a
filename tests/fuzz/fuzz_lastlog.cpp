// The tovra-box's last-login exchange: the login reply, then the LASTLOG reply.
// Input parts: the login reply, the LASTLOG reply's status line and headers, and the
// plain text of its body, sent encrypted under the session key the login leads to.
// Without the third part the second is sent as it is. A plain text that holds a
// [Session] section is read as the reply to a reconnecting client.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "BoxPeer.h"
#include "LastLogClient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 96 * 1024) return 0;
    static EVP_PKEY* ca_key = fuzz::LoadPublicKeyFromCert("ca_cert.pem");
    std::vector<std::string> parts = fuzz::Split(data, size, 3);
    std::vector<std::string> replies{parts[0]};
    int32_t flags = 0;
    if (parts.size() > 2) {
        uint8_t key[32];
        fuzz::SessionKey(parts[0], "pass01", key);
        replies.push_back(fuzz::WithBody(parts[1], fuzz::Base64Lines(fuzz::AesEncrypt(parts[2], key))));
        if (parts[2].find("[Session]") != std::string::npos) flags = LAST_LOG_CLIENT_RECONNECT;
    } else if (parts.size() > 1) {
        replies.push_back(parts[1]);
    }
    fuzz::Peer peer(replies);
    fuzz::CurrentPeer current(&peer);

    QelProfileBody body;
    std::memset(&body, 0, sizeof body);
    body.clientId = const_cast<char*>("CL0001");
    body.boxId = const_cast<char*>("TB0000LAB001");
    body.caPublicKey = ca_key;
    QelClientInfo info;
    std::memset(&info, 0, sizeof info);
    std::strcpy(info.agentName, "tovra-fuzz");
    std::strcpy(info.agentVersion, "1.0");
    std::strcpy(info.agentPlatform, "Linux");
    LastLogClient* client = LastLogClient_New("198.18.0.1", "user01", "pass01", flags, &body, &info);
    if (!client) std::abort();
    _LastLogClient_Invoke(client, nullptr);
    LastLogClient_Free(client);
    return 0;
}
