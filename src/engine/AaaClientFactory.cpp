/*
 * Chooses the bind implementation by security architecture version: only QEL_SECURITY_ARCH_2 is
 * served, and any other value records an error and yields null.
 */
#include "AaaClientFactory.h"

#include "AaaClientv2.h"
#include "QelError_linux.h"
#include "QelProfileBody.h"

AaaClient* AaaClientFactory_Create(int32_t security_arch_ver)
{
    if (security_arch_ver == QEL_SECURITY_ARCH_2) return AaaClient_New(_AaaClientv2_Bind);
    QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "Unkown QelSecurityArchVer :%d", security_arch_ver);
    return nullptr;
}
