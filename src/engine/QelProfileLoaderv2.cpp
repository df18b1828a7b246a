/*
 * Decrypts a version 2.1 connection definition and fills a QelProfileBody from it. _Decrypt splits
 * the text at its first ".\r\n" (else ".\n"). The part before it is an RSA-encrypted AES key in
 * base64. The part after it is the INI text, encrypted with that key and base64 encoded. _LoadAll
 * reads the sections in a fixed order: [Cert] comes first because the CA public key it stores
 * checks the signatures of the later sections. The certificate step also picks a root certificate
 * from the key's folder and packs key and chain into a PKCS#12 bundle. Failures are recorded with
 * QEL_SET_ERROR, and QelProfileLoaderv2_Load narrows decoding and crypto codes to one "invalid
 * profile" code.
 */
#include "QelProfileLoaderv2.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "AutoFree.h"
#include "Buffer_crypt.h"
#include "Buffer_encode.h"
#include "Directory.h"
#include "QelError_linux.h"
#include "QelUtil.h"

namespace {

// Holds the chain in _LoadPkcs12, whose certificates are still owned by the X509Ptr objects in
// _ReadCertSection.
struct StackFree {
    // The certificates belong to the caller.
    void operator()(STACK_OF(X509) * certs) const { sk_X509_free(certs); }
};
// The text from an extension's i2s is allocated by OpenSSL, so it is released with OPENSSL_free
// and not with free.
struct OpenSslFree {
    void operator()(char* text) const { OPENSSL_free(text); }
};

// 32 bytes are 256 bits, the key size EVP_aes_256_cbc reads from body_key->data.
constexpr uint32_t kBodyKeyLength = 32;

// Reads a required value; a missing one is recorded as code 18 with the given message.
bool _ReadRequired(IniReader* reader, const char* section, const char* key, const char* missing, CharPtr* out)
{
    char* value = nullptr;
    // A failing IniReader_Read passes through unchanged; only a read that succeeds with a null
    // value counts as missing.
    if (!IniReader_Read(reader, section, key, &value)) return false;
    if (!value) return QEL_SET_ERROR(QEL_ERR_PROFILE_INVALID, 0, "%s", missing);
    out->reset(value);
    return true;
}

// Same, into a field of the body.
bool _ReadField(IniReader* reader, const char* section, const char* key, const char* missing, char** field)
{
    CharPtr value;
    if (!_ReadRequired(reader, section, key, missing, &value)) return false;
    // The old value is freed only after the new one was read, so a missing key leaves the field as
    // it was.
    std::free(*field);
    *field = value.release();
    return true;
}

bool _HexToBuffer(const char* hex, BufferPtr* out)
{
    BufferPtr buf(Buffer_New());
    if (!buf || !Buffer_AppendStr(buf.get(), hex)) return false;
    if (!Buffer_HexToBin(buf.get())) return false;
    *out = std::move(buf);
    return true;
}

// A signature that cannot be one for the CA key (its length is not the key's size) is
// damage to the file like any other bad signature.
bool _CheckSignLength(const Buffer* sig, EVP_PKEY* public_key)
{
    // A missing key is a system error, not a crypto one, so QelProfileLoaderv2_Load does not turn
    // it into "invalid profile".
    if (!public_key) return QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "EVP_VerifyFinal failed");
    // For a 2048-bit RSA key the size is 256, so the Sign must be 512 hex digits; QEL_ERR_CRYPT
    // later becomes QEL_ERR_PROFILE_INVALID.
    if (sig->length != static_cast<uint32_t>(EVP_PKEY_get_size(public_key))) {
        return QEL_SET_ERROR(QEL_ERR_CRYPT, 0, "EVP_VerifyFinal failed");
    }
    return true;
}

// Verifies the hexadecimal signature over the values run together.
bool _VerifySign(const char* sign_hex, std::initializer_list<const char*> values, EVP_PKEY* public_key)
{
    BufferPtr sig;
    if (!_HexToBuffer(sign_hex, &sig)) return false;
    if (!_CheckSignLength(sig.get(), public_key)) return false;
    BufferPtr data(Buffer_New());
    if (!data) return false;
    // Values are joined without separators and null values are skipped, so "ab" and "cd" sign the
    // data "abcd" and an absent optional value adds nothing.
    for (const char* value : values) {
        if (value && !Buffer_AppendStr(data.get(), value)) return false;
    }
    return Buffer_VerifySign(data.get(), EVP_sha256(), public_key, sig->data, sig->length);
}

// Decodes a certificate given as hexadecimal DER text.
X509* _HexToCert(const char* hex)
{
    BufferPtr der;
    if (!_HexToBuffer(hex, &der)) return nullptr;
    // BIO_new_mem_buf takes an int length, so a longer buffer is refused instead of being cut
    // short.
    if (der->length > INT_MAX) {
        QEL_SET_ERROR(QEL_ERR_PROFILE_INVALID, 0, "d2i_X509_bio failed");
        return nullptr;
    }
    // An empty buffer may have no data pointer; pointing at kNoBytes with length 0 makes empty
    // input fail in d2i as invalid data rather than as a BIO error.
    static const uint8_t kNoBytes[1] = {0};
    BioPtr bio(
        BIO_new_mem_buf(der->data ? der->data : kNoBytes, static_cast<int>(der->length)));
    if (!bio) {
        ERR_clear_error();
        QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "BIO_new_mem_buf failed");
        return nullptr;
    }
    X509* cert = d2i_X509_bio(bio.get(), nullptr);
    if (!cert) {
        // Each OpenSSL failure clears the library's error queue before recording its own error, so
        // stale entries never reach a later call.
        ERR_clear_error();
        QEL_SET_ERROR(QEL_ERR_PROFILE_INVALID, 0, "d2i_X509_bio failed");
        return nullptr;
    }
    return cert;
}

// [AAA] of the file; its Sign must have the CA key's size (see _CheckSignLength).
bool _ReadAaaSection(QelProfileBody* body, IniReader* reader)
{
    char* sign = nullptr;
    if (!IniReader_Read(reader, "AAA", "Sign", &sign)) return false;
    // The Sign is optional here and only its length is checked, so a wrongly sized one fails
    // before read_aaa_section runs.
    if (sign) {
        BufferPtr sig;
        bool ok = _HexToBuffer(sign, &sig) && _CheckSignLength(sig.get(), body->caPublicKey);
        std::free(sign);
        if (!ok) return false;
    }
    // The ports land in temporaries and are copied into the body only after read_aaa_section
    // succeeded.
    uint16_t ports[2] = {};
    uint16_t udp_ports[2] = {};
    if (!read_aaa_section(reader, body->caPublicKey, body->aaaServerAddress, ports, udp_ports)) return false;
    for (int d = 0; d < 2; ++d) {
        body->aaaServerPort[d] = ports[d];
        body->aaaServerUdpTestPort[d] = udp_ports[d];
    }
    return true;
}

bool _IsPort(int32_t port)
{
    // Port 0 and anything above 65535, such as 65536, are rejected.
    return port >= 1 && port <= 65535;
}

// Only complete information can stand in for the [AAA] section; a file that lost a line
// (damaged, half written, or written from an incomplete reply) leaves the definition's own.
bool _IsUsableUpdateInfo(const QelProfileUpdateInfo* info)
{
    if (!info) return false;
    for (int d = 0; d < 2; ++d) {
        // An empty address string disqualifies the information just like a null one.
        if (!info->address[d] || !*info->address[d]) return false;
        if (!_IsPort(info->port[d]) || !_IsPort(info->udpPort[d])) return false;
    }
    return true;
}

bool _CopyUpdateInfo(QelProfileBody* body, const QelProfileUpdateInfo* info)
{
    for (int d = 0; d < 2; ++d) {
        // Each address is copied before the old one is freed, so a failed allocation keeps the
        // current address; entry 0 may already be replaced when entry 1 fails.
        char* address = strcpy_alloc(info->address[d]);
        if (!address) return false;
        std::free(body->aaaServerAddress[d]);
        body->aaaServerAddress[d] = address;
        body->aaaServerPort[d] = info->port[d];
        body->aaaServerUdpTestPort[d] = info->udpPort[d];
    }
    return true;
}

bool _LoadAll(QelProfileBody* body, QelEnvKey* key, const Buffer* text, const QelProfileUpdateInfo* update_info)
{
    BufferPtr plain(_Decrypt(key, text));
    if (!plain) return false;
    IniReaderPtr reader(IniReader_New(reinterpret_cast<const char*>(plain->data), plain->length));
    if (!reader) return false;

    // The certificate section sets body->caPublicKey, which every later signature check uses, so
    // it must be read first.
    if (!_ReadCertSection(body, reader.get(), key)) return false;
    if (!_ReadCustomerSection(body, reader.get())) return false;
    // Usable update information replaces the whole [AAA] section; the file's [AAA] values and its
    // Sign are then not read at all.
    if (_IsUsableUpdateInfo(update_info)) {
        if (!_CopyUpdateInfo(body, update_info)) return false;
    } else if (!_ReadAaaSection(body, reader.get())) {
        return false;
    }
    if (!_ReadKeySection(body, reader.get())) return false;
    if (!_ReadExtensionSection(body, reader.get())) return false;

    // The key type is always "None" for this format, and both fields are set only after every
    // section was read.
    char* key_type = strcpy_alloc("None");
    if (!key_type) return false;
    std::free(body->keyType);
    body->keyType = key_type;
    body->securityArchVer = QEL_SECURITY_ARCH_2;
    return true;
}

// Loaded once by _QelProfileLoaderv2_LoadProviders and unloaded at exit by _UnloadProviders.
OSSL_PROVIDER* g_legacyProvider = nullptr;
OSSL_PROVIDER* g_defaultProvider = nullptr;

// Runs at exit before the library's own clean-up (registered after the library started),
// which would otherwise leave the legacy module's state behind.
void _UnloadProviders()
{
    if (g_defaultProvider) OSSL_PROVIDER_unload(g_defaultProvider);
    if (g_legacyProvider) OSSL_PROVIDER_unload(g_legacyProvider);
    // Reset so that a second call does nothing.
    g_defaultProvider = g_legacyProvider = nullptr;
}

}  // namespace

bool _QelProfileLoaderv2_LoadProviders()
{
    static std::once_flag once;
    static bool loaded = false;
    // The load runs once per process even with several threads; a failed load is not retried, and
    // every later call reports the same error.
    std::call_once(once, [] {
        // Loading one provider by name stops the default one from loading by itself.
        g_legacyProvider = OSSL_PROVIDER_load(nullptr, "legacy");
        g_defaultProvider = OSSL_PROVIDER_load(nullptr, "default");
        loaded = g_legacyProvider && g_defaultProvider;
        // A failed load leaves entries in OpenSSL's error queue; they are cleared so later checks
        // start clean.
        ERR_clear_error();
        // Registered even when a load failed, so a provider that did load is still unloaded.
        std::atexit(_UnloadProviders);
    });
    if (!loaded) return QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "OSSL_PROVIDER_load failed");
    return true;
}

bool QelProfileLoaderv2_Load(QelProfileBody* body, QelEnvKey* key, const Buffer* text,
                             const QelProfileUpdateInfo* update_info)
{
    if (_LoadAll(body, key, text, update_info)) return true;
    // Damaged data, failed decryption or verification, bad encoding: all say "this file is
    // damaged or not made for this PC".
    QelError* err = QelGetLastError();
    // Other codes, such as system or root certificate errors, reach the caller unchanged.
    if (err->code == QEL_ERR_MALFORMED || err->code == QEL_ERR_CRYPT || err->code == QEL_ERR_ENCODING) {
        err->code = QEL_ERR_PROFILE_INVALID;
    }
    return false;
}

Buffer* _Decrypt(QelEnvKey* key, const Buffer* text)
{
    const char* begin = reinterpret_cast<const char*>(text->data);
    // An empty buffer may have a null data pointer; the view is then empty and the search below
    // fails with "LF is not found".
    std::string_view all(begin ? begin : "", begin ? text->length : 0);
    // The CRLF form is searched over the whole text first, so it wins even when ".\n" appears
    // earlier; in "abc.\r\nxyz" dot is 3 and the body starts at 6.
    size_t dot = all.find(".\r\n");
    size_t sep_len = 3;
    if (dot == std::string_view::npos) {
        dot = all.find(".\n");
        sep_len = 2;
    }
    if (dot == std::string_view::npos) {
        QEL_SET_ERROR(QEL_ERR_PROFILE_INVALID, 0, "LF is not found");
        return nullptr;
    }
    // Checked before decoding, so a missing key is reported as a system error and not as a damaged
    // file.
    if (!key->privateKey) {
        QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "private key is not loaded");
        return nullptr;
    }

    BufferPtr body_key(Buffer_New());
    // The bytes before the dot are the base64 form of the RSA-encrypted body key.
    if (!body_key || !Buffer_Append(body_key.get(), begin, static_cast<uint32_t>(dot))) return nullptr;
    if (!Buffer_Base64Decode(body_key.get())) return nullptr;
    if (!Buffer_RSAPrivateDecrypt(body_key.get(), key->privateKey)) return nullptr;
    // The cipher reads a full AES-256 key; anything else is not a key of this format.
    if (body_key->length != kBodyKeyLength) {
        QEL_SET_ERROR(QEL_ERR_PROFILE_INVALID, 0, "invalid key length :%u", body_key->length);
        return nullptr;
    }

    // The dot and the line end are skipped; everything after them to the end of the text, trailing
    // line ends included, goes to the base64 decoder.
    size_t rest = dot + sep_len;
    BufferPtr plain(Buffer_New());
    if (!plain || !Buffer_Append(plain.get(), begin + rest, static_cast<uint32_t>(all.size() - rest))) {
        return nullptr;
    }
    if (!Buffer_Base64Decode(plain.get())) return nullptr;
    if (!Buffer_Decrypt(plain.get(), EVP_aes_256_cbc(), body_key->data)) return nullptr;
    // The INI reader gets text ending in a null byte.
    if (!Buffer_AppendNull(plain.get())) return nullptr;
    return plain.release();
}

bool _ReadCertSection(QelProfileBody* body, IniReader* reader, QelEnvKey* key)
{
    // The key id is read first; it later selects the root certificate.
    if (!_ReadField(reader, "RootCert", "KeyID", "RootCert/KeyID is not found", &body->rootCertKeyId)) return false;

    CharPtr hex;
    if (!_ReadRequired(reader, "Cert", "CACert", "Cert/CACert not found", &hex)) return false;
    X509Ptr ca_cert(_HexToCert(hex.get()));
    if (!ca_cert) return false;
    // X509_get_pubkey returns a new reference; the body owns it from here and the previous key is
    // freed.
    EVP_PKEY* ca_key = X509_get_pubkey(ca_cert.get());
    if (!ca_key) {
        ERR_clear_error();
        return QEL_SET_ERROR(QEL_ERR_PROFILE_INVALID, 0, "X509_get_pubkey failed");
    }
    EVP_PKEY_free(body->caPublicKey);
    body->caPublicKey = ca_key;

    if (!_ReadRequired(reader, "Cert", "ClientCert", "Cert/ClientCert not found", &hex)) return false;
    X509Ptr client_cert(_HexToCert(hex.get()));
    if (!client_cert) return false;

    // The root certificate is taken from the key's certificate folder and must match the key id
    // and have signed the CA certificate.
    X509Ptr root_cert(_LoadRootCert(ca_cert.get(), body->rootCertKeyId, key->rootCertDir));
    if (!root_cert) return false;
    if (!key->privateKey) return QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "private key is not loaded");
    // The bundle holds the private key, the client certificate and the chain CA, then root.
    return _LoadPkcs12(body, key->privateKey, client_cert.get(), ca_cert.get(), root_cert.get());
}

bool _ReadCustomerSection(QelProfileBody* body, IniReader* reader)
{
    if (!_ReadField(reader, "Customer", "CompanyName", "Customer/CompanyName not found", &body->companyName)) {
        return false;
    }
    if (!_ReadField(reader, "Customer", "SiteName", "Customer/SiteName not found", &body->siteName)) return false;
    CharPtr sign;
    if (!_ReadRequired(reader, "Customer", "Sign", "Customer/Sign not found", &sign)) return false;
    // The signature covers the company name followed directly by the site name.
    return _VerifySign(sign.get(), {body->companyName, body->siteName}, body->caPublicKey);
}

bool _ReadKeySection(QelProfileBody* body, IniReader* reader)
{
    if (!_ReadField(reader, "Key", "BoxID", "Key/BoxID not found", &body->boxId)) return false;
    if (!_ReadField(reader, "Key", "ClientID", "Key/ClientID not found", &body->clientId)) return false;
    if (!_ReadField(reader, "Key", "QELKey", "Key/QELKey not found", &body->qelKey)) return false;
    if (!_ReadField(reader, "Key", "AAAKey", "Key/AAAKey not found", &body->aaaKey)) return false;
    if (!_ReadField(reader, "Key", "PasswordType", "Key/PasswordType not found", &body->passwordType)) return false;

    char* psk_value = nullptr;
    // The pre-shared key is optional: a null value is kept as absent and not treated as missing.
    if (!IniReader_Read(reader, "Key", "IPsec+L2TPPSK", &psk_value)) return false;
    CharPtr psk(psk_value);

    if (!_ReadField(reader, "Key", "CreatedTime", "Key/CreatedTime not found", &body->createdTimeText)) return false;
    // The text form stays in the body because the signature below covers it exactly as written.
    if (!str_to_tm(body->createdTimeText, &body->createdTime)) {
        return QEL_SET_ERROR(QEL_ERR_PROFILE_INVALID, 0, "invalid create_time string :%s", body->createdTimeText);
    }

    CharPtr sign;
    if (!_ReadRequired(reader, "Key", "Sign", "Key/Sign not found", &sign)) return false;
    // The pre-shared key is signed only when the file has one.
    return _VerifySign(sign.get(),
                       {body->boxId, body->clientId, body->qelKey, body->aaaKey, body->passwordType, psk.get(),
                        body->createdTimeText},
                       body->caPublicKey);
}

bool _ReadExtensionSection(QelProfileBody* body, IniReader* reader)
{
    char* value = nullptr;
    if (!IniReader_Read(reader, "Extension", "BoxDomain", &value)) return false;
    CharPtr domain(value);
    if (!IniReader_Read(reader, "Extension", "Sign", &value)) return false;
    CharPtr sign(value);
    // Without a Sign the section is accepted as it is.
    if (!sign) return true;
    return _VerifySign(sign.get(), {domain.get()}, body->caPublicKey);
}

X509* _LoadRootCert(X509* ca_cert, const char* key_id, const char* folder)
{
    // Listed names first, then tried in name order: the choice among several fitting
    // certificates must not depend on the file system.
    std::vector<std::string> names;
    bool out_of_memory = false;
    // Allocation failure cannot be thrown through Directory_FindFiles, so the callback records it
    // in a flag checked afterwards.
    auto collect = [](const char* name, const char*, void* user_data) {
        auto* state = static_cast<std::pair<std::vector<std::string>*, bool*>*>(user_data);
        try {
            state->first->emplace_back(name);
        } catch (const std::bad_alloc&) {
            *state->second = true;
        }
    };
    std::pair<std::vector<std::string>*, bool*> collect_state(&names, &out_of_memory);
    if (!Directory_FindFiles(folder, collect, &collect_state)) return nullptr;
    if (out_of_memory) {
        QEL_SET_ERROR(QEL_ERR_SYSTEM, ENOMEM, "malloc failed");
        return nullptr;
    }
    // Byte-wise order, so "B.pem" comes before "a.pem".
    std::sort(names.begin(), names.end());

    RootCertSearch state{nullptr, ca_cert, key_id, false};
    std::string path;
    for (const std::string& name : names) {
        try {
            path = std::string(folder) + "/" + name;
        } catch (const std::bad_alloc&) {
            QEL_SET_ERROR(QEL_ERR_SYSTEM, ENOMEM, "malloc failed");
            // Stops the search; the call then returns null with the memory error, or with "not
            // found" when no file was tried yet.
            break;
        }
        // A file that fails records its error but the search goes on; when none fits, the last
        // recorded error stays.
        _LoadRootCertWithFile(name.c_str(), path.c_str(), &state);
        if (state.rootCert) break;
    }
    // foundFile is set as soon as any file is tried, so this message appears only for a folder
    // with no files.
    if (!state.foundFile) QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "Root CA Crt is not found");
    return state.rootCert;
}

void _LoadRootCertWithFile(const char* /*name*/, const char* path, RootCertSearch* state)
{
    // Set before the early return, so every listed file counts as found.
    state->foundFile = true;
    if (state->rootCert) return;
    // The "e" mode flag opens the file close-on-exec.
    FilePtr file(std::fopen(path, "rbe"));
    if (!file) {
        QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "fopen failed :%s", path);
        return;
    }
    X509Ptr cert(PEM_read_X509(file.get(), nullptr, nullptr, nullptr));
    if (!cert) {
        ERR_clear_error();
        QEL_SET_ERROR(QEL_ERR_ROOTCERT_VERIFY, 0, "PEM_read_X509 failed");
        return;
    }
    if (_Akid(cert.get(), state->keyId) && _VerifyCaCert(state->caCert, cert.get())) {
        state->rootCert = cert.release();
    }
}

bool _Akid(X509* cert, const char* key_id)
{
    // The candidate's subject key identifier is what is compared with key_id.
    int index = X509_get_ext_by_NID(cert, NID_subject_key_identifier, -1);
    X509_EXTENSION* ext = index >= 0 ? X509_get_ext(cert, index) : nullptr;
    if (!ext) return QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "X509v3 Subject Key Identifier not found");

    const X509V3_EXT_METHOD* method = X509V3_EXT_get(ext);
    if (!method || !method->it || !method->i2s) {
        ERR_clear_error();
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "X509V3_EXT_get failed");
    }
    const ASN1_OCTET_STRING* raw = X509_EXTENSION_get_data(ext);
    const unsigned char* p = ASN1_STRING_get0_data(raw);
    // The extension is decoded through its own method and printed with i2s; for a key identifier
    // OpenSSL prints colon-separated uppercase hex such as "0A:1B", and key_id must match that
    // exactly.
    ASN1_VALUE* decoded = ASN1_item_d2i(nullptr, &p, ASN1_STRING_length(raw), ASN1_ITEM_ptr(method->it));
    if (!decoded) {
        ERR_clear_error();
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "ASN1_item_d2i failed");
    }
    std::unique_ptr<char, OpenSslFree> text(
        method->i2s(const_cast<X509V3_EXT_METHOD*>(method), decoded));
    // The decoded value is freed before the result is checked, so both paths release it.
    ASN1_item_free(decoded, ASN1_ITEM_ptr(method->it));
    if (!text) {
        ERR_clear_error();
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "method->i2s failed");
    }
    // A mismatch gets its own code and the search in _LoadRootCert moves on to the next file.
    if (std::strcmp(text.get(), key_id) != 0) return QEL_SET_ERROR(QEL_ERR_ROOTCERT_KEYID, 0, "%s", "");
    return true;
}

bool _VerifyCaCert(X509* ca_cert, X509* root_cert)
{
    // The store holds only the candidate root and no intermediates are given, so the CA
    // certificate must be issued directly by that root.
    std::unique_ptr<X509_STORE, AutoFreeDeleter<&X509_STORE_free>> store(X509_STORE_new());
    if (!store) {
        ERR_clear_error();
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "X509_STORE_new failed");
    }
    if (X509_STORE_add_cert(store.get(), root_cert) != 1) {
        ERR_clear_error();
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "X509_STORE_add_cert failed");
    }
    std::unique_ptr<X509_STORE_CTX, AutoFreeDeleter<&X509_STORE_CTX_free>> ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), ca_cert, nullptr) != 1) {
        ERR_clear_error();
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "X509_STORE_CTX_init failed");
    }
    if (X509_verify_cert(ctx.get()) == 1) return true;
    int error = X509_STORE_CTX_get_error(ctx.get());
    ERR_clear_error();
    // A chain that is not yet valid reports a root certificate error; any other failure counts as
    // a damaged definition.
    return QEL_SET_ERROR(error == X509_V_ERR_CERT_NOT_YET_VALID ? QEL_ERR_ROOTCERT_VERIFY : QEL_ERR_PROFILE_INVALID,
                         0, "X509_verify_cert failed");
}

bool _LoadPkcs12(QelProfileBody* body, EVP_PKEY* private_key, X509* client_cert, X509* ca_cert, X509* root_cert)
{
    // The certificate bag's RC2-40 lives in the legacy provider.
    if (!_QelProfileLoaderv2_LoadProviders()) return false;
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) {
        ERR_clear_error();
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "BIO_new failed");
    }
    // The client certificate must match the machine's private key before anything is built.
    if (X509_check_private_key(client_cert, private_key) != 1) {
        ERR_clear_error();
        return QEL_SET_ERROR(QEL_ERR_PROFILE_INVALID, 0, "X509_check_private_key failed");
    }
    // No friendly name; only the local key id that the bundle derives itself.
    X509_alias_set1(client_cert, nullptr, 0);
    X509_keyid_set1(client_cert, nullptr, 0);

    // Chain order is the CA certificate, then the root.
    std::unique_ptr<STACK_OF(X509), StackFree> chain(sk_X509_new_null());
    if (!chain || !sk_X509_push(chain.get(), ca_cert) || !sk_X509_push(chain.get(), root_cert)) {
        ERR_clear_error();
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "sk_X509_new_null failed");
    }
    // Empty password, 3DES for the key bag, RC2-40 for the certificate bag, 2048 iterations; a MAC
    // iteration count of -1 adds no MAC here, since PKCS12_set_mac adds it next.
    std::unique_ptr<PKCS12, AutoFreeDeleter<&PKCS12_free>> p12(PKCS12_create("", nullptr, private_key, client_cert, chain.get(),
                                                          NID_pbe_WithSHA1And3_Key_TripleDES_CBC,
                                                          NID_pbe_WithSHA1And40BitRC2_CBC, 2048, -1, 0));
    if (!p12) {
        ERR_clear_error();
        return QEL_SET_ERROR(QEL_ERR_PROFILE_INVALID, 0, "PKCS12_create failed");
    }
    // A password length of -1 means the length of the empty string; the MAC uses SHA-1 and 2048
    // iterations.
    if (PKCS12_set_mac(p12.get(), "", -1, nullptr, 0, 2048, EVP_sha1()) != 1) {
        ERR_clear_error();
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "PKCS12_set_mac failed");
    }
    if (i2d_PKCS12_bio(bio.get(), p12.get()) != 1) {
        ERR_clear_error();
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "i2d_PKCS12_bio failed");
    }
    char* der = nullptr;
    // The data points into memory owned by the BIO, which is freed on return, so it is copied.
    long length = BIO_get_mem_data(bio.get(), &der);
    if (length <= 0 || !der || length > INT32_MAX) return QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "i2d_PKCS12_bio failed");
    auto* copy = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(length)));
    if (!copy) return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "malloc failed");
    std::memcpy(copy, der, static_cast<size_t>(length));
    // The old bundle is replaced only once the copy exists.
    std::free(body->pkcs12);
    body->pkcs12 = copy;
    body->pkcs12Length = static_cast<uint32_t>(length);
    return true;
}
