#include "Buffer_crypt.h"

#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "AutoFree.h"
#include "QelError_linux.h"

namespace {

using BlockPtr = MallocPtr<uint8_t>;

// OpenSSL wants a valid pointer even for zero bytes.
const uint8_t kNoBytes[1] = {0};

const uint8_t* _Buffer_Bytes(const Buffer* buf)
{
    return buf->data ? buf->data : kNoBytes;
}

// The result block: bound rounded up to the growth step. Null with errno set when it
// cannot be had (ENOMEM when the size does not fit 32 bits).
uint8_t* _Buffer_NewResult(const Buffer* buf, uint64_t bound, uint32_t* capacity)
{
    if (!_Buffer_RoundUp(bound, buf->step, capacity)) {
        errno = ENOMEM;
        return nullptr;
    }
    return static_cast<uint8_t*>(std::malloc(*capacity ? *capacity : 1));
}

// A verification that failed because the signature cannot be one for this key (its size is
// not the modulus size), as opposed to a signature that does not match. A value above the
// modulus is left a mismatch: another key's signature is one as often as not.
// Reads and empties the thread's OpenSSL error queue.
bool _Buffer_IsMalformedSignature()
{
    bool malformed = false;
    // The RSA code's reason lies below the provider's own entry, so the whole queue is read.
    while (unsigned long err = ERR_get_error()) {
        if (ERR_GET_LIB(err) == ERR_LIB_RSA && ERR_GET_REASON(err) == RSA_R_WRONG_SIGNATURE_LENGTH) malformed = true;
    }
    return malformed;
}

}  // namespace

bool Buffer_Rand(Buffer* buf, uint32_t count)
{
    if (count > INT_MAX) return QEL_SET_ERROR(QEL_ERR_SYSTEM, ENOMEM, "malloc failed");
    uint32_t capacity = 0;
    BlockPtr block(_Buffer_NewResult(buf, count, &capacity));
    if (!block) return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "malloc failed");
    if (count > 0 && RAND_bytes(block.get(), static_cast<int>(count)) != 1) {
        ERR_clear_error();
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "RAND_bytes failed");
    }
    _Buffer_Replace(buf, block.release(), count, capacity);
    return true;
}

bool Buffer_Digest(Buffer* buf, const EVP_MD* md)
{
    if (!md) return QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "EVP_DigestInit_ex failed");
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx) return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "malloc failed");
    if (EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) {
        ERR_clear_error();
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "EVP_DigestInit_ex failed");
    }
    if (EVP_DigestUpdate(ctx.get(), _Buffer_Bytes(buf), buf->length) != 1) {
        ERR_clear_error();
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "EVP_DigestUpdate failed");
    }
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &digest_len) != 1) {
        ERR_clear_error();
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "EVP_DigestFinal_ex failed");
    }
    uint32_t capacity = 0;
    BlockPtr block(_Buffer_NewResult(buf, digest_len, &capacity));
    if (!block) return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "malloc failed");
    std::memcpy(block.get(), digest, digest_len);
    _Buffer_Replace(buf, block.release(), digest_len, capacity);
    return true;
}

bool Buffer_HMAC(Buffer* buf, const EVP_MD* md, const void* key, int key_len)
{
    if (!md || key_len < 0 || (!key && key_len > 0)) return QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "HMAC failed");
    uint8_t mac[EVP_MAX_MD_SIZE];
    unsigned int mac_len = 0;
    if (!HMAC(md, key ? key : kNoBytes, key_len, _Buffer_Bytes(buf), buf->length, mac, &mac_len)) {
        ERR_clear_error();
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "HMAC failed");
    }
    uint32_t capacity = 0;
    BlockPtr block(_Buffer_NewResult(buf, mac_len, &capacity));
    if (!block) return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "malloc failed");
    std::memcpy(block.get(), mac, mac_len);
    _Buffer_Replace(buf, block.release(), mac_len, capacity);
    return true;
}

namespace {

// Both directions share one shape; only the messages and the handling of the
// final block differ.
bool CipherInPlace(Buffer* buf, const EVP_CIPHER* cipher, const uint8_t* key, bool encrypt)
{
    // The error record names the public operation, not this helper.
    const char* func = encrypt ? "Buffer_Encrypt" : "Buffer_Decrypt";
#define CIPHER_FAIL(code, err, ...) QelSetLastError(func, __FILE__, __LINE__, (code), (err), __VA_ARGS__)
    const char* init_failed = encrypt ? "EVP_EncryptInit_ex failed" : "EVP_DecryptInit_ex failed";
    if (!cipher || !key) return CIPHER_FAIL(QEL_ERR_SYSTEM, 0, "%s", init_failed);
    int block_size = EVP_CIPHER_get_block_size(cipher);
    if (buf->length > static_cast<uint32_t>(INT_MAX - block_size)) {
        return CIPHER_FAIL(QEL_ERR_SYSTEM, ENOMEM, "malloc failed");
    }
    uint32_t capacity = 0;
    BlockPtr block(_Buffer_NewResult(buf, static_cast<uint64_t>(buf->length) + block_size, &capacity));
    if (!block) return CIPHER_FAIL(QEL_ERR_SYSTEM, errno, "malloc failed");
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return CIPHER_FAIL(QEL_ERR_SYSTEM, errno, "malloc failed");
    const uint8_t iv[EVP_MAX_IV_LENGTH] = {};
    if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key, iv, encrypt ? 1 : 0) != 1) {
        ERR_clear_error();
        return CIPHER_FAIL(QEL_ERR_SYSTEM, 0, "%s", init_failed);
    }
    int out_len = 0;
    if (EVP_CipherUpdate(ctx.get(), block.get(), &out_len, _Buffer_Bytes(buf), static_cast<int>(buf->length)) !=
        1) {
        ERR_clear_error();
        return encrypt ? CIPHER_FAIL(QEL_ERR_SYSTEM, 0, "EVP_EncryptUpdate failed")
                       : CIPHER_FAIL(QEL_ERR_CRYPT, 0, "EVP_DecryptUpdate failed");
    }
    int final_len = 0;
    if (EVP_CipherFinal_ex(ctx.get(), block.get() + out_len, &final_len) != 1) {
        ERR_clear_error();
        if (encrypt) return CIPHER_FAIL(QEL_ERR_SYSTEM, 0, "EVP_EncryptFinal_ex failed");
        // A bad last block (wrong key, damaged or cut text) only loses that block; the
        // callers check what they decrypted.
        final_len = 0;
    }
    _Buffer_Replace(buf, block.release(), static_cast<uint32_t>(out_len + final_len), capacity);
    return true;
}
#undef CIPHER_FAIL

}  // namespace

bool Buffer_Encrypt(Buffer* buf, const EVP_CIPHER* cipher, const uint8_t* key)
{
    return CipherInPlace(buf, cipher, key, true);
}

bool Buffer_Decrypt(Buffer* buf, const EVP_CIPHER* cipher, const uint8_t* key)
{
    return CipherInPlace(buf, cipher, key, false);
}

bool Buffer_RSAPrivateDecrypt(Buffer* buf, EVP_PKEY* private_key)
{
    if (!private_key) return QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "RSA_private_decrypt failed");
    int modulus = EVP_PKEY_get_size(private_key);
    if (modulus <= 0) return QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "RSA_private_decrypt failed");
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(private_key, nullptr));
    if (!ctx) return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "malloc failed");
    if (EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0) {
        ERR_clear_error();
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "RSA_private_decrypt failed");
    }
    // Newer libraries answer a bad padding with random bytes instead of an error; a wrong key
    // must show as a failure here. Libraries without the setting always fail.
    if (EVP_PKEY_CTX_ctrl_str(ctx.get(), "rsa_pkcs1_implicit_rejection", "0") <= 0) ERR_clear_error();

    uint32_t capacity = 0;
    BlockPtr block(_Buffer_NewResult(buf, static_cast<uint64_t>(modulus), &capacity));
    if (!block) return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "malloc failed");
    size_t out_len = static_cast<size_t>(modulus);
    if (EVP_PKEY_decrypt(ctx.get(), block.get(), &out_len, _Buffer_Bytes(buf), buf->length) <= 0) {
        ERR_clear_error();
        return QEL_SET_ERROR(QEL_ERR_CRYPT, 0, "RSA_private_decrypt failed");
    }
    _Buffer_Replace(buf, block.release(), static_cast<uint32_t>(out_len), capacity);
    return true;
}

bool Buffer_VerifySign(const Buffer* buf, const EVP_MD* md, EVP_PKEY* public_key, const uint8_t* sig,
                       uint32_t sig_len)
{
    if (!md || !public_key || (!sig && sig_len > 0) || sig_len > INT_MAX) {
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "EVP_VerifyFinal failed");
    }
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx) return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "malloc failed");
    if (EVP_VerifyInit_ex(ctx.get(), md, nullptr) != 1) {
        ERR_clear_error();
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "EVP_VerifyInit_ex failed");
    }
    if (EVP_VerifyUpdate(ctx.get(), _Buffer_Bytes(buf), buf->length) != 1) {
        ERR_clear_error();
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "EVP_VerifyUpdate failed");
    }
    ERR_clear_error();
    int rc = EVP_VerifyFinal(ctx.get(), sig ? sig : kNoBytes, sig_len, public_key);
    if (rc == 1) return true;
    // A signature that cannot be one, or a key that cannot verify, is a fault of its own;
    // only a well-formed signature that does not match says "forged or wrong key".
    bool malformed = _Buffer_IsMalformedSignature() || rc < 0;
    return QEL_SET_ERROR(malformed ? QEL_ERR_SYSTEM : QEL_ERR_CRYPT, 0, "EVP_VerifyFinal failed");
}

const EVP_MD* Buffer_PasswordTypeToMd(const char* name)
{
    if (name && std::strcmp(name, "SHA256") == 0) return EVP_sha256();
    QEL_SET_ERROR(QEL_ERR_MALFORMED, 0, "unrecognized password type:%s", name ? name : "");
    return nullptr;
}

void Buffer_FreeSecret(Buffer* buf)
{
    if (!buf) return;
    if (buf->data) OPENSSL_cleanse(buf->data, buf->capacity);
    Buffer_Free(buf);
}
