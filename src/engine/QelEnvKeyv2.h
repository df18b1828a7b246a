// Second-architecture implementation of the environment key slots.
#pragma once

#include <openssl/evp.h>

#include "Buffer.h"
#include "QelEnvKey.h"

void _QelEnvKeyv2_Free(QelEnvKey* key);
bool _QelEnvKeyv2_Setup(QelEnvKey* key, QelEnvKeySetupCallback callback, void* user_data);
bool _QelEnvKeyv2_Load(QelEnvKey* key);
bool _QelEnvKeyv2_GetValue(QelEnvKey* key, char* out, uint32_t size);
bool _QelEnvKeyv2_ExportValue(QelEnvKey* key, const char* path);
// Base64 text of the certificate request text.
Buffer* _QelEnvKeyv2_CreateCsr(QelEnvKey* key);
// Whether a new key's private half signs what its public half verifies.
bool _QelEnvKeyv2_CheckPair(EVP_PKEY* pkey);
