/*
 * Allocates and releases AaaBindResponse records with calloc and free; every string field belongs
 * to the record and is freed with it.
 */
#include "AaaBindResponse.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "QelError_linux.h"

AaaBindResponse* AaaBindResponse_New()
{
    // calloc leaves every pointer null and both addresses all zero, so Free works on a record that
    // was only partly filled.
    auto* response = static_cast<AaaBindResponse*>(std::calloc(1, sizeof(AaaBindResponse)));
    if (!response) {
        QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "malloc failed");
        return nullptr;
    }
    // -1 stands for "no port" in both port fields.
    response->dstPort = -1;
    response->localPort = -1;
    return response;
}

void AaaBindResponse_Free(AaaBindResponse* response)
{
    if (!response) return;
    std::free(response->user);
    // The VPN password opens the tunnel: leave no copy of it in freed memory.
    if (response->password) {
        // The password must be NUL-terminated, because strlen sets how many bytes are wiped.
        OPENSSL_cleanse(response->password, std::strlen(response->password));
        std::free(response->password);
    }
    std::free(response->dstAddress);
    std::free(response->gateway);
    std::free(response->dns1);
    std::free(response->dns2);
    std::free(response->clientAddress);
    std::free(response->options);
    std::free(response);
}
