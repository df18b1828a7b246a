// Cryptographic operations on a Buffer, in place: on success the content is the
// result, on failure the content is unchanged and the error record says why.
#pragma once

#include <openssl/evp.h>

#include "Buffer.h"

bool Buffer_Rand(Buffer* buf, uint32_t count);
bool Buffer_Digest(Buffer* buf, const EVP_MD* md);
bool Buffer_HMAC(Buffer* buf, const EVP_MD* md, const void* key, int key_len);
// Zero IV, PKCS#7 padding; key is the cipher's full key.
bool Buffer_Encrypt(Buffer* buf, const EVP_CIPHER* cipher, const uint8_t* key);
bool Buffer_Decrypt(Buffer* buf, const EVP_CIPHER* cipher, const uint8_t* key);
// RSA private-key decryption with PKCS#1 v1.5 padding.
bool Buffer_RSAPrivateDecrypt(Buffer* buf, EVP_PKEY* private_key);
bool Buffer_VerifySign(const Buffer* buf, const EVP_MD* md, EVP_PKEY* public_key, const uint8_t* sig,
                       uint32_t sig_len);
const EVP_MD* Buffer_PasswordTypeToMd(const char* name);
// Wipes the whole block before freeing it: for keys, digests and decrypted secrets.
void Buffer_FreeSecret(Buffer* buf);
