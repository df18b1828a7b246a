// One loaded connection definition.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <ctime>

#include "QelEnvKey.h"
#include "QelProfileUpdateInfo.h"

enum QelSecurityArchVer : int32_t {
    QEL_SECURITY_ARCH_1 = 0,
    QEL_SECURITY_ARCH_2 = 1,
};

struct QelProfileSummary;

struct QelProfileBody {
    char* boxId;
    char* companyName;
    char* siteName;
    char* createdTimeText;
    struct tm createdTime;
    char* aaaServerAddress[2];
    int32_t aaaServerPort[2];
    int32_t aaaServerUdpTestPort[2];
    char* clientId;
    char* qelKey;
    char* aaaKey;
    char* keyType;
    uint8_t* pkcs12;
    uint32_t pkcs12Length;
    EVP_PKEY* caPublicKey;
    char* rootCertKeyId;
    char* passwordType;
    QelSecurityArchVer securityArchVer;
};

// Loads the entry's stored definition with its update information, when there is some.
QelProfileBody* QelProfileBody_New(const QelProfileSummary* entry, QelEnvKey* key);
void QelProfileBody_Free(QelProfileBody* body);
bool QelProfileBody_ExportPkcs12(const QelProfileBody* body, const char* path);
// Reads the file, checks its version and fills the (zeroed) body.
bool _LoadProfileBodyAndToReg(QelProfileBody* body, QelEnvKey* key, const char* path,
                              const QelProfileUpdateInfo* update_info);
