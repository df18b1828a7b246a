// Loader of version-2 connection definition files, with the root certificate
// check and the PKCS#12 bundle for OpenVPN.
#pragma once

#include <openssl/x509.h>

#include "Buffer.h"
#include "IniReader.h"
#include "QelEnvKey.h"
#include "QelProfileBody.h"
#include "QelProfileUpdateInfo.h"

// text: the file after its version line. Complete update information (both
// addresses, every port in 1-65535) replaces the [AAA] section; otherwise
// [AAA] is read and verified.
bool QelProfileLoaderv2_Load(QelProfileBody* body, QelEnvKey* key, const Buffer* text,
                             const QelProfileUpdateInfo* update_info);

// The plain body text, zero-terminated; null on failure.
Buffer* _Decrypt(QelEnvKey* key, const Buffer* text);
bool _ReadCertSection(QelProfileBody* body, IniReader* reader, QelEnvKey* key);
bool _ReadCustomerSection(QelProfileBody* body, IniReader* reader);
bool _ReadKeySection(QelProfileBody* body, IniReader* reader);
bool _ReadExtensionSection(QelProfileBody* body, IniReader* reader);

// Search state of _LoadRootCert.
struct RootCertSearch {
    X509* rootCert;       // accepted root certificate, or null
    X509* caCert;         // the certificate to verify
    const char* keyId;    // [RootCert] KeyID
    bool foundFile;       // the listing reached at least one file
};

// The root certificate of the folder (files tried in name order) that has the key
// identifier and verifies the CA certificate; the caller frees it.
X509* _LoadRootCert(X509* ca_cert, const char* key_id, const char* folder);
void _LoadRootCertWithFile(const char* name, const char* path, RootCertSearch* state);
bool _Akid(X509* cert, const char* key_id);
bool _VerifyCaCert(X509* ca_cert, X509* root_cert);
bool _LoadPkcs12(QelProfileBody* body, EVP_PKEY* private_key, X509* client_cert, X509* ca_cert, X509* root_cert);
// Loads OpenSSL's "legacy" (RC2) and "default" providers once per process.
bool _QelProfileLoaderv2_LoadProviders();
