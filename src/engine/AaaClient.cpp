/*
 * Allocates a zeroed AaaClient, with a null redirect address, that holds the given bind function;
 * on allocation failure it records a system error and returns null.
 */
#include "AaaClient.h"

#include <cerrno>
#include <cstdlib>

#include "QelError_linux.h"

AaaClient* AaaClient_New(AaaClientBindFunc bind)
{
    auto* client = static_cast<AaaClient*>(std::calloc(1, sizeof(AaaClient)));
    if (!client) {
        QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "malloc failed");
        return nullptr;
    }
    client->bind = bind;
    return client;
}
