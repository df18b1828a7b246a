// The broker's replies to the three BIND requests. Input parts: the reply to the first
// request, the reply to the second, the status line and headers of the third, and the
// plain connection information, which is sent encrypted and signed as the broker would.
// Without the fourth part the third part is sent as it is.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "AaaClient.h"
#include "AaaClientv2.h"
#include "AutoFree.h"
#include "Buffer.h"
#include "FuzzSupport.h"
#include "QelProfileBody.h"

namespace {

QelProfileBody MakeBody()
{
    QelProfileBody body;
    std::memset(&body, 0, sizeof body);
    body.boxId = const_cast<char*>("TB0000LAB001");
    body.clientId = const_cast<char*>("CL0001");
    body.qelKey = const_cast<char*>("qelkey-0123456789abcdef0123456789abcdef");
    body.aaaKey = const_cast<char*>("aaakey-fedcba9876543210fedcba9876543210");
    body.passwordType = const_cast<char*>("SHA256");
    body.rootCertKeyId = const_cast<char*>("");
    return body;
}

// One exchange on a fresh connection whose peer sends reply.
template <typename Session>
int32_t WithPeer(const std::string& reply, Session session)
{
    fuzz::Peer peer({reply});
    ClientSocket sock;
    fuzz::InitSocket(&sock, &peer, 4);
    int32_t outcome = session(&sock);
    ClientSocket_Close(&sock);
    return outcome;
}

std::string ThirdReply(const std::vector<std::string>& parts, const QelProfileBody* body, const char* challenge)
{
    if (parts.size() < 4) return parts.size() > 2 ? parts[2] : std::string();
    const std::string& content = parts[3];
    uint8_t key[32];
    if (!_AaaClientv2_ContentKey(body, challenge, key)) std::abort();
    BufferPtr plain(Buffer_New());
    if (!plain || !Buffer_Append(plain.get(), content.data(), static_cast<uint32_t>(content.size()))) std::abort();
    char signature[AAA_HEX_ROOM];
    if (!_AaaClientv2_ContentSignature(key, plain.get(), signature)) std::abort();
    return parts[2] + "Connection-Info-Signature:" + signature + "\r\n\r\n" +
           fuzz::Base64Lines(fuzz::AesEncrypt(content, key)) + "\r\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 96 * 1024) return 0;
    std::vector<std::string> parts = fuzz::Split(data, size, 4);
    const QelProfileBody body = MakeBody();
    AaaClient* client = AaaClient_New(&_AaaClientv2_Bind);
    if (!client) std::abort();

    char* raw_challenge = nullptr;
    WithPeer(parts[0], [&](ClientSocket* sock) { return _BindSession1(client, sock, &body, &raw_challenge); });
    CharPtr challenge(raw_challenge);
    const char* server_challenge = challenge ? challenge.get() : "5e1f0c";

    if (parts.size() > 1) {
        WithPeer(parts[1], [&](ClientSocket* sock) { return _BindSession2(client, sock, &body, server_challenge); });
    }
    if (parts.size() > 2) {
        char digest[AAA_HEX_ROOM];
        if (!_AaaClientv2_PasswordDigest("SHA256", "Passw0rd!", digest)) std::abort();
        AaaNatTestResult nat;
        std::memset(&nat, 0, sizeof nat);
        nat.transport = AAA_TRANSPORT_UDP;
        nat.localPort = -1;
        nat.natPort = 40000;
        std::strcpy(nat.natType, "None");
        AaaBindResponse* response = AaaBindResponse_New();
        if (!response) std::abort();
        const std::string reply = ThirdReply(parts, &body, server_challenge);
        WithPeer(reply, [&](ClientSocket* sock) {
            return _BindSession3(client, sock, &body, QEL_CONN_PROTO_OPENVPN, server_challenge, "user01", digest,
                                 AAA_BIND_FLAG_RECONNECT_CAPABLE, &nat, response);
        });
        AaaBindResponse_Free(response);
    }
    std::free(client->redirectAddress);
    std::free(client);
    return 0;
}
