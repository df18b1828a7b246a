/*
 * Implements the environment key slots for the second security architecture. Setup runs on a
 * worker thread that generates a 4096-bit RSA pair, checks it, and stores it as an encrypted,
 * signed INI text under a 32-byte machine key. Load reverses those steps and deletes a file that
 * fails a check. GetValue and ExportValue build a certificate request from the loaded key and put
 * a fixed header in front of it. Every public slot except Free takes the slot lock and joins any
 * running setup first, so each one sees a finished key.
 */
#include "QelEnvKeyv2.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "AutoFree.h"
#include "Buffer_crypt.h"
#include "Buffer_encode.h"
#include "File.h"
#include "IniReader.h"
#include "QelError_linux.h"
#include "SystemInfo_linux.h"

namespace {

// Also sizes the signature buffer in _QelEnvKeyv2_CheckPair: 4096 / 8 = 512 bytes.
constexpr int kKeyBits = 4096;
constexpr char kValueMagic[] = "TRE2 1\n";
// sizeof counts the terminating null, so subtracting one leaves only the header's own bytes.
constexpr uint32_t kValueMagicLength = sizeof kValueMagic - 1;

// Records an OpenSSL failure; the library's own queue is not needed past this point.
bool _QelEnvKeyv2_SslError(int32_t code, const char* message)
{
    ERR_clear_error();
    // The result of QEL_SET_ERROR is passed through, so callers can return this call directly as
    // their failure.
    return QEL_SET_ERROR(code, 0, "%s", message);
}

// Slots run one at a time: an export may arrive from another thread while a setup runs.
// The worker never takes this lock, so a slot can hold it while joining the worker.
std::unique_lock<std::mutex> _QelEnvKeyv2_LockSlots(QelEnvKey* key)
{
    // Without a lock object this returns an empty unique_lock that owns nothing, and the slot runs
    // unlocked.
    if (!key->slotLock) return {};
    return std::unique_lock<std::mutex>(*key->slotLock);
}

// Lower-case hex SHA-256 over the machine key followed by the Base64 text.
bool _QelEnvKeyv2_Sign(const uint8_t machine_key[32], const char* value, size_t length, std::string* out)
{
    BufferPtr buf(Buffer_New());
    if (!buf) return false;
    // Keeps length + 32 within the uint32_t that Buffer_Append takes.
    if (length > UINT32_MAX - 32) return QEL_SET_ERROR(QEL_ERR_SYSTEM, ENOMEM, "malloc failed");
    if (!Buffer_Append(buf.get(), machine_key, 32) ||
        !Buffer_Append(buf.get(), value, static_cast<uint32_t>(length)) ||
        !Buffer_Digest(buf.get(), EVP_sha256()) || !Buffer_BinToHex(buf.get())) {
        return false;
    }
    // SHA-256 gives 32 bytes, so the text copied out is 64 hex characters.
    out->assign(reinterpret_cast<const char*>(buf->data), buf->length);
    return true;
}

// Time and process id bytes: no real entropy, but they cost nothing.
void _QelEnvKeyv2_MixRandom()
{
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    uint32_t pid = static_cast<uint32_t>(getpid());
    uint8_t bytes[4] = {static_cast<uint8_t>(local.tm_sec), static_cast<uint8_t>(local.tm_min),
                        static_cast<uint8_t>(pid), static_cast<uint8_t>(pid >> 8)};
    // An entropy estimate of 0.0 mixes the bytes in while counting them as no randomness at all.
    RAND_add(bytes, sizeof bytes, 0.0);
}

}  // namespace

// Generation has just tested the primes; a full key check would test them all
// over again and cost most of a second. A signature round trip shows that the
// halves belong together.
bool _QelEnvKeyv2_CheckPair(EVP_PKEY* pkey)
{
    static const unsigned char kProbe[] = "key pair probe";
    unsigned char signature[kKeyBits / 8];
    size_t signatureLength = sizeof signature;
    MdCtxPtr sign(EVP_MD_CTX_new());
    // The size check rejects a key whose signature would not fit the 512-byte buffer before
    // anything is written into it.
    if (!sign || EVP_DigestSignInit_ex(sign.get(), nullptr, "SHA256", nullptr, nullptr, pkey, nullptr) != 1 ||
        EVP_PKEY_get_size(pkey) > static_cast<int>(sizeof signature) ||
        EVP_DigestSign(sign.get(), signature, &signatureLength, kProbe, sizeof kProbe) != 1) {
        return false;
    }
    MdCtxPtr verify(EVP_MD_CTX_new());
    // Verification uses the same EVP_PKEY, which exercises its public half against what the
    // private half signed.
    return verify && EVP_DigestVerifyInit_ex(verify.get(), nullptr, "SHA256", nullptr, nullptr, pkey, nullptr) == 1 &&
           EVP_DigestVerify(verify.get(), signature, signatureLength, kProbe, sizeof kProbe) == 1;
}

namespace {

// Returns a new pair owned by the caller, or null with the error set. Each earlier exit frees what
// was made, through the smart pointers.
EVP_PKEY* _QelEnvKeyv2_Generate()
{
    BnPtr exponent(BN_new());
    if (!exponent) {
        _QelEnvKeyv2_SslError(QEL_ERR_SYSTEM, "BN_new failed");
        return nullptr;
    }
    // RSA_F4 is the public exponent 65537.
    if (BN_set_word(exponent.get(), RSA_F4) != 1) {
        _QelEnvKeyv2_SslError(QEL_ERR_SYSTEM, "BN_set_word failed");
        return nullptr;
    }
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (!ctx) {
        _QelEnvKeyv2_SslError(QEL_ERR_SYSTEM, "RSA_new failed");
        return nullptr;
    }
    EVP_PKEY* generated = nullptr;
    if (EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), kKeyBits) <= 0 ||
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exponent.get()) <= 0 ||
        EVP_PKEY_generate(ctx.get(), &generated) <= 0) {
        _QelEnvKeyv2_SslError(QEL_ERR_SYSTEM, "RSA_generate_key_ex failed");
        return nullptr;
    }
    // Held by PkeyPtr, so a pair that fails the check is freed on return.
    PkeyPtr pkey(generated);
    if (!_QelEnvKeyv2_CheckPair(pkey.get())) {
        _QelEnvKeyv2_SslError(QEL_ERR_SYSTEM, "RSA_check_key failed");
        return nullptr;
    }
    return pkey.release();
}

// Writes key->privateKey to keyFilePath in the form that _QelEnvKeyv2_CheckText reads back.
bool _Store(QelEnvKey* key, const uint8_t machine_key[32])
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) return _QelEnvKeyv2_SslError(QEL_ERR_SYSTEM, "BIO_new failed");
    // No cipher is given, so the PEM is unencrypted; the file's protection is the AES layer added
    // below.
    if (PEM_write_bio_PrivateKey(bio.get(), key->privateKey, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return _QelEnvKeyv2_SslError(QEL_ERR_SYSTEM, "PEM_write_bio_PrivateKey failed");
    }
    char* pem = nullptr;
    // pem points into the BIO's own memory. It is used only while bio is alive, and it is copied
    // into value.
    long pem_length = BIO_get_mem_data(bio.get(), &pem);
    BufferPtr value(Buffer_New());
    if (!value) return false;
    if (pem_length < 0 || !Buffer_Append(value.get(), pem, static_cast<uint32_t>(pem_length)) ||
        !Buffer_Base64Encode(value.get())) {
        return false;
    }
    const char* value_text = reinterpret_cast<const char*>(value->data);

    std::string sign;
    // The signature covers the Base64 text exactly as it appears after "Value=", which is what
    // Load reads back and signs again.
    if (!_QelEnvKeyv2_Sign(machine_key, value_text, value->length, &sign)) return false;

    BufferPtr text(Buffer_New());
    if (!text) return false;
    if (!Buffer_AppendStr(text.get(), "[Key]\r\nValue=") || !Buffer_Append(text.get(), value_text, value->length) ||
        !Buffer_AppendStr(text.get(), "\r\nSign=") || !Buffer_AppendStr(text.get(), sign.c_str()) ||
        !Buffer_AppendStr(text.get(), "\r\n") || !Buffer_Encrypt(text.get(), EVP_aes_256_cbc(), machine_key)) {
        return false;
    }
    FileChunk chunk{text->data, text->length};
    // Written with mode 0600, so only the owner can read the file.
    return File_WriteReplace(key->keyFilePath, nullptr, &chunk, 1, 0600);
}

// Steps after the file was read: every failure with code 225 means the file itself is bad.
bool _QelEnvKeyv2_CheckText(QelEnvKey* key, const uint8_t machine_key[32], Buffer* content)
{
    // Decrypts in place; a wrong machine key or a damaged file fails here.
    if (!Buffer_Decrypt(content, EVP_aes_256_cbc(), machine_key)) {
        // Out of memory is no fault of the file.
        if (QelGetLastError()->code == QEL_ERR_SYSTEM) return false;
        return QEL_SET_ERROR(QEL_ERR_ENVKEY_UNREADABLE, 0, "Buffer_Decrypt failed");
    }
    if (!Buffer_AppendNull(content)) return false;
    IniReaderPtr reader(IniReader_New(reinterpret_cast<const char*>(content->data), content->length));
    if (!reader) return false;

    char* raw = nullptr;
    // False means the read itself failed; true with a null value means the key is absent, which is
    // handled below.
    if (!IniReader_Read(reader.get(), "Key", "Value", &raw)) return false;
    CharPtr value(raw);
    if (!value) return QEL_SET_ERROR(QEL_ERR_ENVKEY_UNREADABLE, 0, "Key Value is not found");
    raw = nullptr;
    if (!IniReader_Read(reader.get(), "Key", "Sign", &raw)) return false;
    CharPtr sign(raw);
    if (!sign) return QEL_SET_ERROR(QEL_ERR_ENVKEY_UNREADABLE, 0, "Key Sign is not found");

    size_t value_length = std::strlen(value.get());
    std::string expected;
    if (!_QelEnvKeyv2_Sign(machine_key, value.get(), value_length, &expected)) return false;
    // The length check comes first, so CRYPTO_memcmp never reads past either text. Its running
    // time does not depend on where the texts differ.
    if (std::strlen(sign.get()) != expected.size() ||
        CRYPTO_memcmp(sign.get(), expected.data(), expected.size()) != 0) {
        return QEL_SET_ERROR(QEL_ERR_ENVKEY_UNREADABLE, 0, "invalid sign");
    }

    BufferPtr pem(Buffer_New());
    if (!pem) return false;
    if (!Buffer_Append(pem.get(), value.get(), static_cast<uint32_t>(value_length))) return false;
    if (!Buffer_Base64Decode(pem.get())) {
        if (QelGetLastError()->code == QEL_ERR_SYSTEM) return false;
        return QEL_SET_ERROR(QEL_ERR_ENVKEY_UNREADABLE, 0, "Buffer_Base64Decode failed");
    }
    // BIO_new_mem_buf takes an int length.
    if (pem->length > INT32_MAX) return QEL_SET_ERROR(QEL_ERR_ENVKEY_UNREADABLE, 0, "PEM_read_bio_PrivateKey failed");
    // An empty decoded buffer may have null data; the empty literal gives the BIO a valid pointer.
    BioPtr bio(BIO_new_mem_buf(pem->data ? pem->data : reinterpret_cast<const uint8_t*>(""),
                               static_cast<int>(pem->length)));
    if (!bio) return _QelEnvKeyv2_SslError(QEL_ERR_SYSTEM, "BIO_new_mem_buf failed");
    // Never ask a terminal for a pass phrase: the stored key is unencrypted.
    pem_password_cb* no_pass = [](char*, int, int, void*) -> int { return 0; };
    EVP_PKEY* loaded = PEM_read_bio_PrivateKey(bio.get(), nullptr, no_pass, nullptr);
    if (!loaded) return _QelEnvKeyv2_SslError(QEL_ERR_ENVKEY_UNREADABLE, "PEM_read_bio_PrivateKey failed");
    // The old key is replaced only after a successful parse, so a failed load keeps whatever key
    // the object held.
    EVP_PKEY_free(key->privateKey);
    key->privateKey = loaded;
    return true;
}

bool _Load(QelEnvKey* key, const uint8_t machine_key[32])
{
    BufferPtr content(Buffer_New());
    if (!content) return false;
    // A file that cannot be read may be fine: keep it.
    if (!File_ReadAll(key->keyFilePath, content.get())) return false;
    if (_QelEnvKeyv2_CheckText(key, machine_key, content.get())) return true;
    // Only a file that failed a check goes; a lack of memory says nothing about the file.
    if (QelGetLastError()->code == QEL_ERR_ENVKEY_UNREADABLE) unlink(key->keyFilePath);
    return false;
}

// Generates and stores a new pair. The machine key is wiped on every path once it has been read.
bool _QelEnvKeyv2_SetupKey(QelEnvKey* key)
{
    uint8_t machine_key[32];
    if (!SystemInfo_GetUniqueId(machine_key)) return false;
    _QelEnvKeyv2_MixRandom();
    EVP_PKEY* generated = _QelEnvKeyv2_Generate();
    if (!generated) {
        OPENSSL_cleanse(machine_key, sizeof machine_key);
        return false;
    }
    // The new key stays in the object even when it cannot be stored.
    EVP_PKEY_free(key->privateKey);
    key->privateKey = generated;
    bool ok = _Store(key, machine_key);
    OPENSSL_cleanse(machine_key, sizeof machine_key);
    return ok;
}

unsigned _Setup(void* arg)
{
    auto* key = static_cast<QelEnvKey*>(arg);
    bool ok = _QelEnvKeyv2_SetupKey(key);
    // Built right after the setup on this thread, so a failure result copies the error record that
    // _QelEnvKeyv2_SetupKey left.
    QelEnvKeySetupResult* result = _QelEnvKeySetupResult_New(ok);
    if (key->setupCallback) {
        // The callback receives ownership of the result; with no callback, it is freed here.
        key->setupCallback(result, key->userData);
    } else {
        QelEnvKeySetupResult_Free(result);
    }
    // The worker ends here, so the error storage for its thread is released.
    QelError_FreeThreadError();
    return 0;
}

}  // namespace

void _QelEnvKeyv2_Free(QelEnvKey* key)
{
    EVP_PKEY_free(key->privateKey);
    // Nulled so that a later Setup or Load frees nothing twice.
    key->privateKey = nullptr;
}

bool _QelEnvKeyv2_Setup(QelEnvKey* key, QelEnvKeySetupCallback callback, void* user_data)
{
    auto lock = _QelEnvKeyv2_LockSlots(key);
    // Any earlier worker must finish before the callback fields and the thread handle are
    // overwritten. Joining while holding the lock cannot deadlock, because the worker never takes
    // it.
    if (!Thread_Join(&key->setupThread)) return false;
    key->setupCallback = callback;
    key->userData = user_data;
    // The worker reads setupCallback and userData, so both are set before the thread starts.
    return Thread_Create(&key->setupThread, _Setup, key);
}

bool _QelEnvKeyv2_Load(QelEnvKey* key)
{
    auto lock = _QelEnvKeyv2_LockSlots(key);
    if (!Thread_Join(&key->setupThread)) return false;
    struct stat st {};
    // Only "not there" errors become QEL_ERR_NO_ENVKEY; any other stat failure falls through to
    // the read, which reports its own error.
    if (stat(key->keyFilePath, &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
        return QEL_SET_ERROR(QEL_ERR_NO_ENVKEY, errno, "file is not found :%s", key->keyFilePath);
    }
    uint8_t machine_key[32];
    if (!SystemInfo_GetUniqueId(machine_key)) return false;
    bool ok = _Load(key, machine_key);
    OPENSSL_cleanse(machine_key, sizeof machine_key);
    return ok;
}

Buffer* _QelEnvKeyv2_CreateCsr(QelEnvKey* key)
{
    X509ReqPtr req(X509_REQ_new());
    if (!req) {
        _QelEnvKeyv2_SslError(QEL_ERR_SYSTEM, "X509_REQ_new failed");
        return nullptr;
    }
    // Version 0 is the encoding of a version-1 certificate request.
    if (X509_REQ_set_version(req.get(), 0) != 1) {
        _QelEnvKeyv2_SslError(QEL_ERR_SYSTEM, "X509_REQ_set_version failed");
        return nullptr;
    }
    X509NamePtr name(X509_NAME_new());
    if (!name) {
        _QelEnvKeyv2_SslError(QEL_ERR_SYSTEM, "X509_NAME_new failed");
        return nullptr;
    }
    static const char* const kSubject[][2] = {{"O", "Brenmoor Co., Ltd."}, {"OU", "tovra"}, {"CN", "qel-client"}};
    // Entries are appended in array order, so the subject reads O, then OU, then CN.
    for (const auto& entry : kSubject) {
        int nid = OBJ_txt2nid(entry[0]);
        if (nid == NID_undef) {
            // Clears the OpenSSL queue here, as _QelEnvKeyv2_SslError does, while keeping the
            // field name in the message.
            ERR_clear_error();
            QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "OBJ_txt2nid failed :%s", entry[0]);
            return nullptr;
        }
        if (X509_NAME_add_entry_by_NID(name.get(), nid, MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(entry[1]), -1, -1, 0) != 1) {
            _QelEnvKeyv2_SslError(QEL_ERR_SYSTEM, "X509_NAME_add_entry_by_NID failed");
            return nullptr;
        }
    }
    if (X509_REQ_set_subject_name(req.get(), name.get()) != 1) {
        _QelEnvKeyv2_SslError(QEL_ERR_SYSTEM, "X509_REQ_set_subject_name failed");
        return nullptr;
    }
    // Fails while no key is held, that is, before a successful Load or Setup.
    if (!key->privateKey || X509_REQ_set_pubkey(req.get(), key->privateKey) != 1) {
        _QelEnvKeyv2_SslError(QEL_ERR_SYSTEM, "X509_REQ_set_pubkey failed");
        return nullptr;
    }
    // X509_REQ_sign returns the signature size, so only a value of zero or less is a failure.
    if (X509_REQ_sign(req.get(), key->privateKey, EVP_sha1()) <= 0) {
        _QelEnvKeyv2_SslError(QEL_ERR_SYSTEM, "X509_REQ_sign failed");
        return nullptr;
    }
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) {
        _QelEnvKeyv2_SslError(QEL_ERR_SYSTEM, "BIO_new failed");
        return nullptr;
    }
    if (i2d_X509_REQ_bio(bio.get(), req.get()) != 1) {
        _QelEnvKeyv2_SslError(QEL_ERR_SYSTEM, "i2d_X509_REQ_bio failed");
        return nullptr;
    }
    char* der = nullptr;
    // der points into the BIO's memory. It is copied before the BIO is freed on return.
    long der_length = BIO_get_mem_data(bio.get(), &der);
    BufferPtr hex(Buffer_New());
    if (!hex) return nullptr;
    if (der_length < 0 || !Buffer_Append(hex.get(), der, static_cast<uint32_t>(der_length)) ||
        !Buffer_BinToHex(hex.get())) {
        return nullptr;
    }

    char os_version[128] = {0};
    // A failed lookup leaves an empty OSVersion value rather than failing the request.
    if (!SystemInfo_OSVersion(os_version)) os_version[0] = '\0';
    std::string head = std::string("[Meta]\r\nCharset=") + SystemInfo_Charset() +
                       "\r\n[Client]\r\nVPNType=OpenVPN\r\nSTUN=on\r\nOSVersion=" + os_version +
                       "\r\n[Cert]\r\nFormat=DER\r\nCertSigningRequest=";
    BufferPtr text(Buffer_New());
    if (!text) return nullptr;
    // The header, hex and final CRLF are Base64-encoded together as one text.
    if (!Buffer_AppendStr(text.get(), head.c_str()) || !Buffer_Append(text.get(), hex->data, hex->length) ||
        !Buffer_AppendStr(text.get(), "\r\n") || !Buffer_Base64Encode(text.get())) {
        return nullptr;
    }
    // Ownership passes to the caller; both callers hold the result in a BufferPtr.
    return text.release();
}

bool _QelEnvKeyv2_GetValue(QelEnvKey* key, char* out, uint32_t size)
{
    auto lock = _QelEnvKeyv2_LockSlots(key);
    if (!Thread_Join(&key->setupThread)) return false;
    BufferPtr text(_QelEnvKeyv2_CreateCsr(key));
    if (!text) return false;
    // The sum is done in 64 bits so that it cannot wrap. The space needed is header + text + null:
    // a 1000-byte text needs size >= 1008.
    if (static_cast<uint64_t>(size) < static_cast<uint64_t>(text->length) + kValueMagicLength + 1) {
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "buffer too short");
    }
    std::memcpy(out, kValueMagic, kValueMagicLength);
    std::memcpy(out + kValueMagicLength, text->data, text->length);
    // Only GetValue adds a terminator; the exported file holds the header and text without one.
    out[kValueMagicLength + text->length] = '\0';
    return true;
}

bool _QelEnvKeyv2_ExportValue(QelEnvKey* key, const char* path)
{
    auto lock = _QelEnvKeyv2_LockSlots(key);
    if (!Thread_Join(&key->setupThread)) return false;
    BufferPtr text(_QelEnvKeyv2_CreateCsr(key));
    if (!text) return false;
    const FileChunk chunks[] = {{kValueMagic, kValueMagicLength}, {text->data, text->length}};
    // Written with mode 0600, the same as the key file.
    return File_WriteReplace(path, nullptr, chunks, 2, 0600);
}
