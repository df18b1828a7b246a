// The PC environment key: the RSA key pair that identifies this PC to the
// tovra-box. Its operations are function slots filled by the profile manager.
#pragma once

#include <linux/limits.h>
#include <openssl/evp.h>

#include <cstdint>
#include <mutex>

#include "QelEnvKeyResult.h"
#include "Thread_linux.h"

struct QelEnvKey;

typedef void (*QelEnvKeySetupCallback)(QelEnvKeySetupResult* result, void* user_data);

struct QelEnvKey {
    int32_t version;              // 1: second security architecture
    char keyFilePath[PATH_MAX];   // the data folder's "req.dat"
    char rootCertDir[PATH_MAX];   // root certificate folder; empty when none
    Thread setupThread;
    QelEnvKeySetupCallback setupCallback;
    void* userData;
    EVP_PKEY* privateKey;
    std::mutex* slotLock;         // serialises the slots (an export may come during a setup)

    void (*Free)(QelEnvKey* key);
    bool (*Setup)(QelEnvKey* key, QelEnvKeySetupCallback callback, void* user_data);
    bool (*Load)(QelEnvKey* key);
    bool (*GetValue)(QelEnvKey* key, char* out, uint32_t size);
    bool (*ExportValue)(QelEnvKey* key, const char* path);
};

// Zeroed object with both paths copied; a path too long for its field fails.
QelEnvKey* QelEnvKey_New(const char* key_file_path, const char* root_cert_dir);
// Joins a running setup, calls the Free slot and releases the object.
void QelEnvKey_Destroy(QelEnvKey* key);
