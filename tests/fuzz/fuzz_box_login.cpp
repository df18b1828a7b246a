// The tovra-box's reply to a login request. Input: the reply bytes.
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "AutoFree.h"
#include "BoxClient.h"
#include "Buffer_crypt.h"
#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 96 * 1024) return 0;
    fuzz::Peer peer({std::string(reinterpret_cast<const char*>(data), size)});
    ClientSocket sock;
    fuzz::InitSocket(&sock, &peer, 4);
    Buffer* auth = nullptr;
    Buffer* key = nullptr;
    if (BoxClient_Auth(&sock, "LIST", "user01", "pass01", &auth, &key)) {
        // The authenticator is a terminated hex text; the key a whole digest.
        if (!auth || !key || auth->length == 0 || auth->data[auth->length - 1] != '\0') std::abort();
        if (std::strlen(reinterpret_cast<const char*>(auth->data)) + 1 != auth->length) std::abort();
        if (key->length == 0 || key->length > EVP_MAX_MD_SIZE) std::abort();
    } else if (auth || key) {
        std::abort();
    }
    Buffer_Free(auth);
    Buffer_FreeSecret(key);
    ClientSocket_Close(&sock);
    return 0;
}
