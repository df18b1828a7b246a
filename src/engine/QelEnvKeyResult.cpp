/*
 * Allocates the one-shot result record of an environment key setup, whose failure form copies the
 * calling thread's last error, and releases it with a single free.
 */
#include "QelEnvKeyResult.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

QelEnvKeySetupResult* _QelEnvKeySetupResult_New(bool success)
{
    auto* result = static_cast<QelEnvKeySetupResult*>(std::calloc(1, sizeof(QelEnvKeySetupResult)));
    if (!result) {
        QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "malloc failed");
        return nullptr;
    }
    result->success = success ? 1 : 0;
    if (!success) std::memcpy(&result->error, QelGetLastError(), sizeof(QelError));
    return result;
}

void QelEnvKeySetupResult_Free(QelEnvKeySetupResult* result)
{
    std::free(result);
}
