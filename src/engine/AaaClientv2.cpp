/*
 * Runs the version-2 broker bind. First _TestForOpenVpn sends TEST requests over UDP and then TCP
 * to the first and second broker servers. A second test to the returned alias from the same source
 * port then classifies the NAT. Next, three BIND exchanges run over one connection to the chosen
 * server: fetch the server challenge, authenticate both sides with HMAC-SHA-256 over challenges,
 * then log in and receive encrypted connection information, which is decrypted, checked against
 * its signature and parsed into an AaaBindResponse. Redirects, failures and refusals steer retries
 * across servers, and every error goes into the calling thread's error record.
 */
#include "AaaClientv2.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <strings.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "AutoFree.h"
#include "Buffer_crypt.h"
#include "Buffer_encode.h"
#include "IniReader.h"
#include "QelError_linux.h"
#include "QelLogger.h"
#include "QelProfileBody.h"
#include "QelUtil.h"

namespace {

constexpr uint32_t kDefaultBindTimeout = 30;
constexpr uint32_t kDefaultUdpTestTimeout = 5;
constexpr uint32_t kDefaultTcpTestTimeout = 10;
// Each UDP test runs up to twice; each TCP test runs once.
constexpr int kUdpTestTries = 2;
constexpr int kTcpTestTries = 1;
// Caps the BIND connections of one bind, counting both redirects and moves to the next server.
constexpr int kMaxAttempts = 3;
// 64 random bytes, which become 128 hex characters once encoded.
constexpr uint32_t kClientChallengeBytes = 64;
// Alias and kept-address ID texts are cut to this length plus a NUL.
constexpr size_t kTestTextMax = 64;

// Atomic, so a change made through _AaaClientv2_SetTimeouts and a read by a worker do not race.
std::atomic<uint32_t> g_bindTimeout{kDefaultBindTimeout};
std::atomic<uint32_t> g_udpTestTimeout{kDefaultUdpTestTimeout};
std::atomic<uint32_t> g_tcpTestTimeout{kDefaultTcpTestTimeout};


// Closes the socket of an exchange on every path.
class SocketCloser {
public:
    explicit SocketCloser(ClientSocket* sock) : sock_(sock) {}
    ~SocketCloser() { ClientSocket_Close(sock_); }
    SocketCloser(const SocketCloser&) = delete;
    SocketCloser& operator=(const SocketCloser&) = delete;

private:
    ClientSocket* sock_;
};

// Wipes a secret held in a fixed array when it goes out of scope.
class Wiper {
public:
    Wiper(void* bytes, size_t size) : bytes_(bytes), size_(size) {}
    ~Wiper() { OPENSSL_cleanse(bytes_, size_); }
    Wiper(const Wiper&) = delete;
    Wiper& operator=(const Wiper&) = delete;

private:
    void* bytes_;
    size_t size_;
};


void LogLine(const char* tag, const char* format, ...) __attribute__((format(printf, 2, 3)));
void LogLine(const char* tag, const char* format, ...)
{
    // Text longer than 1023 characters is cut off by vsnprintf; the format attribute above lets
    // the compiler check the arguments.
    char text[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    QelLogger_Write(QelLogger_GetInstance(), tag, text);
}

const char* OrNull(const char* text)
{
    return text ? text : "(null)";
}

// A value of the broker's reply as the log and messages show it: "(null)" when absent,
// its control characters replaced.
std::string Shown(const char* text)
{
    std::string out(OrNull(text));
    // The replacement works on the copy, so the reply's own string is not changed.
    BaseProtoResponse_ReplaceControls(out.data(), out.size());
    return out;
}

const char* OrEmpty(const char* text)
{
    return text ? text : "";
}

const char* TransportName(int32_t transport)
{
    // Any value other than UDP, including 0, is shown as TCP.
    return transport == AAA_TRANSPORT_UDP ? "UDP" : "TCP";
}

// Whether the worker was asked to stop; a canceled exchange ends the whole bind, since every
// further server and transport would only be canceled in turn (or, when quick, run on
// against the user's wish).
bool StopRequested(const Thread* thread)
{
    // Without a thread or a stop descriptor the worker never counts as stopped. poll with a zero
    // timeout only looks at the event and does not read it, so every later check sees the same
    // stop.
    int fd = thread ? Thread_StopEventFd(thread) : -1;
    if (fd < 0) return false;
    pollfd pfd{fd, POLLIN, 0};
    return poll(&pfd, 1, 0) > 0 && (pfd.revents & POLLIN);
}

// Keeps the socket layer's cancellation record, or records one when the stop came between waits.
bool RecordCanceled()
{
    // An existing cancellation record is kept, so its message and location still come from the
    // socket layer.
    if (QelGetLastError()->code == QEL_ERR_CANCELED) return false;
    return QEL_SET_ERROR(QEL_ERR_CANCELED, 0, "bind canceled");
}

// A port as the broker writes it: decimal from the leading characters, 1-65535 only.
bool ParsePort(const char* text, int32_t* port)
{
    if (!text) return false;
    errno = 0;
    char* end = nullptr;
    // strtol accepts leading spaces and a sign and stops at the first non-digit. Example: "8080/x"
    // gives 8080, while "", "0" and "70000" are rejected. errno is reset first, so ERANGE can only
    // come from this call.
    long value = std::strtol(text, &end, 10);
    if (end == text || errno == ERANGE || value < 1 || value > 65535) return false;
    *port = static_cast<int32_t>(value);
    return true;
}

// Same length and same bytes, in time that does not depend on where they differ.
bool SameText(const char* got, const char* expected)
{
    // Both strings must be non-null. Only a difference in length returns early; equal-length texts
    // go through CRYPTO_memcmp.
    size_t len = std::strlen(expected);
    if (std::strlen(got) != len) return false;
    return CRYPTO_memcmp(got, expected, len) == 0;
}

// out needs 2 * count + 1 bytes. Example: the byte 0xA7 becomes "a7".
void ToHex(const uint8_t* bytes, size_t count, char* out)
{
    static const char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < count; ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
    }
    out[2 * count] = '\0';
}

struct Part {
    const void* data;
    size_t size;
};

Part TextPart(const char* text)
{
    // A null text counts as an empty part of length 0, so a missing field adds nothing to a
    // digest.
    return Part{text ? text : "", text ? std::strlen(text) : 0};
}

// Digest of the parts run together.
bool DigestParts(const EVP_MD* md, const Part* parts, size_t count, uint8_t* out, unsigned* out_len)
{
    // The smart pointer frees the context on every return.
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx) return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "malloc failed");
    bool ok = EVP_DigestInit_ex(ctx.get(), md, nullptr) == 1;
    for (size_t i = 0; ok && i < count; ++i) ok = EVP_DigestUpdate(ctx.get(), parts[i].data, parts[i].size) == 1;
    ok = ok && EVP_DigestFinal_ex(ctx.get(), out, out_len) == 1;
    if (!ok) {
        // Clearing OpenSSL's error queue keeps this failure from showing up in later OpenSSL calls
        // on the thread.
        ERR_clear_error();
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "EVP_Digest failed");
    }
    return true;
}

// First key_chars characters of hex(SHA-256(parts)): the HMAC keys of the authenticators.
bool DigestHexKey(const Part* parts, size_t count, size_t key_chars, char* key)
{
    // The digest and its hex text are wiped when the function returns, on success and on failure
    // alike.
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned digest_len = 0;
    Wiper wipe_digest(digest, sizeof digest);
    if (!DigestParts(EVP_sha256(), parts, count, digest, &digest_len)) return false;
    char hex[AAA_HEX_ROOM];
    Wiper wipe_hex(hex, sizeof hex);
    // SHA-256 gives 64 hex characters, so key_chars must be no larger, and key must hold key_chars
    // + 1. Example: with key_chars 32 the key is the hex of the first 16 digest bytes.
    ToHex(digest, digest_len, hex);
    std::memcpy(key, hex, key_chars);
    key[key_chars] = '\0';
    return true;
}

bool HmacHex(const EVP_MD* md, const void* key, size_t key_len, const void* data, size_t data_len,
             char out[AAA_HEX_ROOM])
{
    uint8_t mac[EVP_MAX_MD_SIZE];
    unsigned mac_len = 0;
    Wiper wipe_mac(mac, sizeof mac);
    // An empty key or empty data is passed as a real one-byte array with length 0, not as a
    // pointer that may be null.
    static const uint8_t kNothing[1] = {0};
    // HMAC takes the key length as an int, so a longer key fails before the cast.
    if (key_len > INT_MAX ||
        !HMAC(md, key_len ? key : kNothing, static_cast<int>(key_len), data_len ? static_cast<const uint8_t*>(data)
                                                                                 : kNothing,
              data_len, mac, &mac_len)) {
        ERR_clear_error();
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "HMAC failed");
    }
    ToHex(mac, mac_len, out);
    return true;
}

bool HmacHexText(const char* key, const char* data, char out[AAA_HEX_ROOM])
{
    // Key and data must both be non-null, NUL-terminated texts.
    return HmacHex(EVP_sha256(), key, std::strlen(key), data, std::strlen(data), out);
}

bool AddHeader(BaseProtoRequest* request, const char* name, const char* value)
{
    return BaseProtoRequset_AddHeader(request, name, value);
}

// Copies at most kTestTextMax characters into a field of kTestTextMax + 1.
void CopyTestText(char* out, const char* text)
{
    // The "%s" format means the broker's text is never read as a format; snprintf truncates and
    // always terminates.
    std::snprintf(out, kTestTextMax + 1, "%s", text);
}

}  // namespace

void _AaaClientv2_SetTimeouts(const AaaClientv2Timeouts* timeouts)
{
    // A null argument restores all three defaults.
    g_bindTimeout = timeouts ? timeouts->bind : kDefaultBindTimeout;
    g_udpTestTimeout = timeouts ? timeouts->udpTest : kDefaultUdpTestTimeout;
    g_tcpTestTimeout = timeouts ? timeouts->tcpTest : kDefaultTcpTestTimeout;
}

void _AaaClientv2_GetTimeouts(AaaClientv2Timeouts* timeouts)
{
    // timeouts must be non-null.
    timeouts->bind = g_bindTimeout;
    timeouts->udpTest = g_udpTestTimeout;
    timeouts->tcpTest = g_tcpTestTimeout;
}

// ---------------------------------------------------------------------------------------------
// Authenticators and keys

bool _AaaClientv2_PasswordDigest(const char* password_type, const char* password, char out[AAA_HEX_ROOM])
{
    // The hash is chosen by the password type; an unknown type yields no digest and the call
    // fails. The output is the lower-case hex of the password's digest, and its length depends on
    // that hash.
    const EVP_MD* md = Buffer_PasswordTypeToMd(password_type);
    if (!md) return false;
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned digest_len = 0;
    Wiper wipe_digest(digest, sizeof digest);
    Part part = TextPart(password);
    if (!DigestParts(md, &part, 1, digest, &digest_len)) return false;
    ToHex(digest, digest_len, out);
    return true;
}

bool _AaaClientv2_ClientAuthenticate(const QelProfileBody* body, const char* server_challenge,
                                     char out[AAA_HEX_ROOM])
{
    char key[33];
    Wiper wipe_key(key, sizeof key);
    const Part parts[] = {TextPart(body->boxId), TextPart(body->clientId), TextPart(body->qelKey)};
    // Key: the first 32 hex characters of SHA-256(boxId, clientId, qelKey run together). Result:
    // the hex HMAC-SHA-256 of the server challenge under that key.
    if (!DigestHexKey(parts, 3, 32, key)) return false;
    return HmacHexText(key, server_challenge, out);
}

bool _AaaClientv2_AaaAuthenticate(const QelProfileBody* body, const char* client_challenge, char out[AAA_HEX_ROOM])
{
    // The broker proves it knows aaaKey by sending this HMAC of the client's challenge; the client
    // computes the same value to compare against it.
    return HmacHexText(OrEmpty(body->aaaKey), client_challenge, out);
}

bool _AaaClientv2_LoginId(const QelProfileBody* body, const char* lower_login_id, const char* server_challenge,
                          char out[AAA_HEX_ROOM])
{
    char key[33];
    Wiper wipe_key(key, sizeof key);
    const Part parts[] = {TextPart(body->qelKey), TextPart(lower_login_id)};
    // The login ID is sent only as this HMAC, keyed from qelKey and the lower-cased login ID,
    // never in clear text.
    if (!DigestHexKey(parts, 2, 32, key)) return false;
    return HmacHexText(key, server_challenge, out);
}

bool _AaaClientv2_UserAuthenticate(const QelProfileBody* body, const char* lower_login_id,
                                   const char* password_digest, int32_t bind_flags, const char* server_challenge,
                                   char out[AAA_HEX_ROOM])
{
    // A reconnection proves the password without the login ID.
    bool reconnect = (bind_flags & AAA_BIND_FLAG_RECONNECT) != 0;
    char key[17];
    Wiper wipe_key(key, sizeof key);
    const Part parts[] = {TextPart(body->qelKey), TextPart(reconnect ? "" : lower_login_id),
                          TextPart(password_digest)};
    // A 16-hex-character key from qelKey, the login ID (empty on reconnection) and the password
    // digest; the HMAC is taken over the server challenge.
    if (!DigestHexKey(parts, 3, 16, key)) return false;
    return HmacHexText(key, server_challenge, out);
}

bool _AaaClientv2_ContentKey(const QelProfileBody* body, const char* server_challenge, uint8_t out[32])
{
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned digest_len = 0;
    Wiper wipe_digest(digest, sizeof digest);
    const Part parts[] = {TextPart(body->aaaKey), TextPart(server_challenge)};
    // The AES-256 key is the raw 32-byte SHA-256 of aaaKey followed by the server challenge. Both
    // sides can derive it, because the challenge was exchanged in the first BIND.
    if (!DigestParts(EVP_sha256(), parts, 2, digest, &digest_len)) return false;
    std::memcpy(out, digest, 32);
    return true;
}

bool _AaaClientv2_ContentSignature(const uint8_t key[32], const Buffer* content, char out[AAA_HEX_ROOM])
{
    // The signature covers the decrypted content, not the Base64 text that was received.
    return HmacHex(EVP_sha256(), key, 32, content->data, content->length, out);
}

bool _AaaClientv2_VpnPassword(const QelProfileBody* body, const char* lower_login_id, const char* password_digest,
                              int32_t bind_flags, const char* ticket, char out[AAA_HEX_ROOM])
{
    const EVP_MD* md = Buffer_PasswordTypeToMd(body->passwordType);
    if (!md) return false;
    bool reconnect = (bind_flags & AAA_BIND_FLAG_RECONNECT) != 0;
    // Unlike the authenticators, the concatenated text itself is the HMAC key and is not hashed
    // first. The hash comes from the password type, and the ticket is the data.
    std::string key;
    bool ok;
    try {
        key.reserve(std::strlen(OrEmpty(body->qelKey)) + std::strlen(OrEmpty(lower_login_id)) +
                    std::strlen(OrEmpty(password_digest)));
        key += OrEmpty(body->qelKey);
        if (!reconnect) key += OrEmpty(lower_login_id);
        key += OrEmpty(password_digest);
        ok = HmacHex(md, key.data(), key.size(), ticket, std::strlen(ticket), out);
    } catch (const std::bad_alloc&) {
        ok = QEL_SET_ERROR(QEL_ERR_SYSTEM, ENOMEM, "malloc failed");
    }
    // The key text is wiped both after the HMAC and after a failed reserve.
    if (!key.empty()) OPENSSL_cleanse(key.data(), key.size());
    return ok;
}

// ---------------------------------------------------------------------------------------------
// Statuses

void _SetAaaError(const BaseProtoResponse* reply)
{
    // Status 0 means no status line was read.
    if (reply->status == 0) {
        // No status line: the socket layer recorded why. A cancellation stays one; anything
        // else is the broker not answering.
        if (QelGetLastError()->code == QEL_ERR_CANCELED) return;
        QEL_SET_ERROR_INFO(QEL_ERR_NETWORK, 0, "", "connect timout");
        return;
    }
    int32_t code = QEL_ERR_AAA;
    const char* extra = "";
    switch (reply->status) {
    case 404:
    case 434:
        code = QEL_ERR_AAA_RIGHT_INVALID;
        break;
    case 410:
        code = QEL_ERR_AAA_BOX_DOWN;
        break;
    case 431:
    case 436: {
        // The Remain header goes into the error record's extra text; "0" stands in when the header
        // is absent.
        const char* remain = BaseProtoResponse_GetHeader(reply, "Remain");
        extra = remain ? remain : "0";
        if (reply->status == 436) {
            code = QEL_ERR_AAA_LOCKED;
        } else {
            // A 431 whose Remain starts with "0/" is recorded as locked; any other 431 is an
            // authentication failure.
            code = std::strncmp(extra, "0/", 2) == 0 ? QEL_ERR_AAA_LOCKED : QEL_ERR_AAA_AUTH;
        }
        break;
    }
    case 432:
        code = QEL_ERR_AAA_RIGHT_EXPIRED;
        break;
    case 435:
        code = QEL_ERR_AAA_PASSWORD_POLICY;
        break;
    case 437:
        code = QEL_ERR_AAA_PROFILE_INVALID;
        break;
    case 503:
        code = QEL_ERR_AAA_RESTARTING;
        break;
    default:
        break;
    }
    // The message is the status and its text, e.g. "410 :" followed by the reply's status text.
    QEL_SET_ERROR_INFO(code, 0, extra, "%d :%s", reply->status, OrEmpty(reply->statusText));
}

int32_t _SetAaaErrorWithReadingRedirectAndRetry(AaaClient* client, const BaseProtoResponse* reply)
{
    // Any status not listed below, 503 among them, lets the caller move on to the next server.
    int32_t outcome = AAA_ATTEMPT_FAILED;
    switch (reply->status) {
    case 333: {
        const char* address = BaseProtoResponse_GetHeader(reply, "Address");
        int32_t port = 0;
        // A redirect is followed only when it has a non-empty Address and a valid Port; otherwise
        // it counts as a plain failure.
        if (address && address[0] && ParsePort(BaseProtoResponse_GetHeader(reply, "Port"), &port)) {
            char* copy = strcpy_alloc(address);
            if (copy) {
                // A new redirect replaces the previous address. If the copy cannot be made, the
                // old address and port stay and the attempt counts as failed.
                std::free(client->redirectAddress);
                client->redirectAddress = copy;
                client->redirectPort = port;
                outcome = AAA_ATTEMPT_REDIRECTED;
            }
        }
        break;
    }
    case 404:
    case 410:
    case 431:
    case 432:
    case 434:
    case 435:
    case 436:
    case 437:
        // These statuses are final answers: the bind stops without trying another server.
        outcome = AAA_ATTEMPT_REFUSED;
        break;
    default:
        break;
    }
    // The error is recorded for every status, redirects included, so the record describes the last
    // reply if the bind ends here.
    _SetAaaError(reply);
    return outcome;
}

// ---------------------------------------------------------------------------------------------
// BIND

int32_t _BindSession1(AaaClient* client, ClientSocket* sock, const QelProfileBody* body, char** server_challenge)
{
    // The first BIND sends Box-ID and Client-ID; the broker answers 307 with its challenge.
    BaseProtoRequestPtr request(BaseProtoRequset_New("BIND"));
    if (!request) return AAA_ATTEMPT_FAILED;
    if (!AddHeader(request.get(), "Box-ID", OrEmpty(body->boxId)) ||
        !AddHeader(request.get(), "Client-ID", OrEmpty(body->clientId))) {
        return AAA_ATTEMPT_FAILED;
    }
    BaseProtoResponse* reply = BaseProtoRequset_Invoke(request.get(), sock, false);
    if (!reply) return AAA_ATTEMPT_FAILED;
    if (reply->status != 307) return _SetAaaErrorWithReadingRedirectAndRetry(client, reply);
    const char* challenge = BaseProtoResponse_GetHeader(reply, "Challenge");
    if (!challenge) {
        QEL_SET_ERROR_INFO(QEL_ERR_AAA, 0, "", "Challenge not found");
        return AAA_ATTEMPT_FAILED;
    }
    *server_challenge = strcpy_alloc(challenge);
    return *server_challenge ? AAA_ATTEMPT_DONE : AAA_ATTEMPT_FAILED;
}

int32_t _BindSession2(AaaClient* client, ClientSocket* sock, const QelProfileBody* body,
                      const char* server_challenge)
{
    BufferPtr challenge(Buffer_New());
    if (!challenge) return AAA_ATTEMPT_FAILED;
    // The random bytes are hex-encoded and NUL-terminated, so the buffer can be used as a C
    // string.
    if (!Buffer_Rand(challenge.get(), kClientChallengeBytes) || !Buffer_BinToHex(challenge.get()) ||
        !Buffer_AppendNull(challenge.get())) {
        return AAA_ATTEMPT_FAILED;
    }
    const char* client_challenge = reinterpret_cast<const char*>(challenge->data);
    char client_auth[AAA_HEX_ROOM];
    if (!_AaaClientv2_ClientAuthenticate(body, server_challenge, client_auth)) return AAA_ATTEMPT_FAILED;

    BaseProtoRequestPtr request(BaseProtoRequset_New("BIND"));
    if (!request) return AAA_ATTEMPT_FAILED;
    if (!AddHeader(request.get(), "Challenge", client_challenge) ||
        !AddHeader(request.get(), "Client-Authenticate", client_auth)) {
        return AAA_ATTEMPT_FAILED;
    }
    BaseProtoResponse* reply = BaseProtoRequset_Invoke(request.get(), sock, false);
    if (!reply) return AAA_ATTEMPT_FAILED;
    if (reply->status != 200) return _SetAaaErrorWithReadingRedirectAndRetry(client, reply);

    const char* aaa_auth = BaseProtoResponse_GetHeader(reply, "AAA-Authenticate");
    if (!aaa_auth) {
        QEL_SET_ERROR_INFO(QEL_ERR_AAA, 0, "", "AAA-Authenticate not found");
        return AAA_ATTEMPT_FAILED;
    }
    char expected[AAA_HEX_ROOM];
    Wiper wipe_expected(expected, sizeof expected);
    // The broker's answer must match the HMAC of this client's own challenge; a mismatch fails the
    // attempt, so the next server may be tried.
    if (!_AaaClientv2_AaaAuthenticate(body, client_challenge, expected)) return AAA_ATTEMPT_FAILED;
    if (!SameText(aaa_auth, expected)) {
        QEL_SET_ERROR_INFO(QEL_ERR_AAA, 0, "", "AAA-Authenticate is invalid");
        return AAA_ATTEMPT_FAILED;
    }
    return AAA_ATTEMPT_DONE;
}

int32_t _BindSession3(AaaClient* client, ClientSocket* sock, const QelProfileBody* body, QelConnProto requested_proto,
                      const char* server_challenge, const char* lower_login_id, const char* password_digest,
                      int32_t bind_flags, const AaaNatTestResult* nat, AaaBindResponse* response)
{
    if (requested_proto != QEL_CONN_PROTO_OPENVPN) {
        QEL_SET_ERROR_INFO(QEL_ERR_SYSTEM, 0, "", "Invalid QelConnProto :%d", static_cast<int>(requested_proto));
        return AAA_ATTEMPT_FAILED;
    }
    char login_id[AAA_HEX_ROOM];
    char user_auth[AAA_HEX_ROOM];
    if (!_AaaClientv2_LoginId(body, lower_login_id, server_challenge, login_id) ||
        !_AaaClientv2_UserAuthenticate(body, lower_login_id, password_digest, bind_flags, server_challenge,
                                       user_auth)) {
        return AAA_ATTEMPT_FAILED;
    }
    char src_port[32];
    if (std::strcmp(nat->natType, "Symmetric") == 0) {
        // "%+d" always prints a sign. Example: natPort 40002 with pattern 2 gives "40002 +2";
        // other NAT types send only the port.
        std::snprintf(src_port, sizeof src_port, "%d %+d", nat->natPort, nat->natPattern);
    } else {
        std::snprintf(src_port, sizeof src_port, "%d", nat->natPort);
    }

    BaseProtoRequestPtr request(BaseProtoRequset_New("BIND"));
    if (!request) return AAA_ATTEMPT_FAILED;
    BaseProtoRequest* req = request.get();
    bool ok = AddHeader(req, "Login-ID", login_id) && AddHeader(req, "User-Authenticate", user_auth);
    // A reconnection sends Reconnect and never Reconnect-Capability; only one of the two headers
    // goes out.
    if (ok && (bind_flags & AAA_BIND_FLAG_RECONNECT)) {
        ok = AddHeader(req, "Reconnect", "true");
    } else if (ok && (bind_flags & AAA_BIND_FLAG_RECONNECT_CAPABLE)) {
        ok = AddHeader(req, "Reconnect-Capability", "true");
    }
    ok = ok && AddHeader(req, "RootCA-Key-ID", OrEmpty(body->rootCertKeyId)) &&
         AddHeader(req, "NAT-Type", nat->natType) && AddHeader(req, "Src-Port", src_port) &&
         AddHeader(req, "VPN-Type", "OpenVPN") &&
         AddHeader(req, "VPN-Protocol", nat->transport == AAA_TRANSPORT_UDP ? "UDP" : "TCP");
    // Kept-Address-ID is sent only when the test returned one.
    if (ok && nat->keptAddressId[0]) ok = AddHeader(req, "Kept-Address-ID", nat->keptAddressId);
    if (!ok) return AAA_ATTEMPT_FAILED;

    // The encrypted connection information (the VPN ticket) stays out of the debug log,
    // like the challenge its key is made from.
    req->response.secretBody = true;
    BaseProtoResponse* reply = BaseProtoRequset_Invoke(req, sock, true);
    if (!reply) return AAA_ATTEMPT_FAILED;
    if (reply->status != 200) return _SetAaaErrorWithReadingRedirectAndRetry(client, reply);

    uint8_t content_key[32];
    Wiper wipe_key(content_key, sizeof content_key);
    // The key comes from aaaKey and the challenge of the first BIND, which is why the same
    // connection must carry all three exchanges.
    if (!_AaaClientv2_ContentKey(body, server_challenge, content_key)) return AAA_ATTEMPT_FAILED;
    SecretBufferPtr content(Buffer_Copy(reply->body));
    if (!content) return AAA_ATTEMPT_FAILED;
    // The body is Base64-decoded and then AES-256-CBC-decrypted in place.
    if (!Buffer_Base64Decode(content.get()) || !Buffer_Decrypt(content.get(), EVP_aes_256_cbc(), content_key)) {
        return AAA_ATTEMPT_FAILED;
    }

    const char* signature = BaseProtoResponse_GetHeader(reply, "Connection-Info-Signature");
    if (!signature) {
        QEL_SET_ERROR_INFO(QEL_ERR_AAA, 0, "", "Connection-Info-Signature not found");
        return AAA_ATTEMPT_FAILED;
    }
    char expected[AAA_HEX_ROOM];
    Wiper wipe_expected(expected, sizeof expected);
    // The signature is checked before any value is read from the content.
    if (!_AaaClientv2_ContentSignature(content_key, content.get(), expected)) return AAA_ATTEMPT_FAILED;
    if (!SameText(signature, expected)) {
        QEL_SET_ERROR_INFO(QEL_ERR_AAA, 0, "", "Connection-Info-Signature is invalid");
        return AAA_ATTEMPT_FAILED;
    }
    if (!_ReadContent(content.get(), lower_login_id, password_digest, bind_flags, body, requested_proto, nat,
                      response)) {
        return AAA_ATTEMPT_FAILED;
    }
    return AAA_ATTEMPT_DONE;
}

namespace {

// Reads one value; false only when memory runs out.
bool ReadValue(IniReader* reader, const char* section, const char* key, CharPtr* value)
{
    char* text = nullptr;
    // An absent key leaves text null, and the reset then makes value null; this is how callers
    // tell "not found" from a failure. reset also frees the previous value, so one CharPtr serves
    // every key.
    if (!IniReader_Read(reader, section, key, &text)) return false;
    value->reset(text);
    return true;
}

}  // namespace

// Every fault of the content is a bad broker reply.
#define CONTENT_ERROR(...) QEL_SET_ERROR_INFO(QEL_ERR_AAA, 0, "", __VA_ARGS__)

bool _ReadContent(const Buffer* content, const char* lower_login_id, const char* password_digest, int32_t bind_flags,
                  const QelProfileBody* body, QelConnProto requested_proto, const AaaNatTestResult* nat,
                  AaaBindResponse* response)
{
    // A null data pointer is read as an empty text.
    const char* text = content->data ? reinterpret_cast<const char*>(content->data) : "";
    IniReaderPtr reader(IniReader_New(text, content->length));
    if (!reader) return false;
    IniReader* ini = reader.get();
    CharPtr value;

    if (!ReadValue(ini, "VPN", "Ticket", &value)) return false;
    if (!value) return CONTENT_ERROR("VPN/Ticket not found");
    char password[AAA_HEX_ROOM];
    Wiper wipe_password(password, sizeof password);
    if (!_AaaClientv2_VpnPassword(body, lower_login_id, password_digest, bind_flags, value.get(), password)) {
        return false;
    }
    // The ticket is released into user only after the password copy succeeded. On an early return
    // the ticket is still freed by the CharPtr, and fields already set are freed with the record
    // by the caller.
    response->password = strcpy_alloc(password);
    if (!response->password) return false;
    response->user = value.release();

    if (!ReadValue(ini, "VPN", "Protocol", &value)) return false;
    if (!value) return CONTENT_ERROR("VPN/Protocol not found");
    // The protocol is matched without regard to case.
    if (strcasecmp(value.get(), "TCP") == 0) {
        response->transport = AAA_TRANSPORT_TCP;
    } else if (strcasecmp(value.get(), "UDP") == 0) {
        response->transport = AAA_TRANSPORT_UDP;
    } else {
        return CONTENT_ERROR("invalid VPN/Protocol :%s", Shown(value.get()).c_str());
    }

    if (!ReadValue(ini, "VPN", "DstAddress", &value)) return false;
    if (!value) return CONTENT_ERROR("VPN/DstAddress not found");
    response->dstAddress = value.release();

    if (!ReadValue(ini, "VPN", "DstPort", &value)) return false;
    if (!value) return CONTENT_ERROR("VPN/DstPort not found");
    if (!ParsePort(value.get(), &response->dstPort)) return CONTENT_ERROR("invalid VPN/DstPort :%s", Shown(value.get()).c_str());

    if (!ReadValue(ini, "VPN", "VirtualBoxAddress", &value)) return false;
    if (value) {
        if (!Ipaddr_InitWithStr(&response->virtualBoxAddress, value.get())) {
            // On a parse failure the address is zeroed, which is the header's "absent" value.
            std::memset(&response->virtualBoxAddress, 0, sizeof response->virtualBoxAddress);
            return CONTENT_ERROR("invalid VPN/VirtualBoxAddress :%s", Shown(value.get()).c_str());
        }
        response->isVirtualNetwork = 1;
    } else {
        response->isVirtualNetwork = 0;
    }

    if (!ReadValue(ini, "LAN", "BoxAddress", &value)) return false;
    if (!value) return CONTENT_ERROR("LAN/BoxAddress not found");
    if (!Ipaddr_InitWithStr(&response->boxAddress, value.get())) {
        std::memset(&response->boxAddress, 0, sizeof response->boxAddress);
        return CONTENT_ERROR("invalid LAN/BoxAddress :%s", Shown(value.get()).c_str());
    }

    if (!ReadValue(ini, "LAN", "Gateway", &value)) return false;
    if (!value) return CONTENT_ERROR("LAN/Gateway not found");
    response->gateway = value.release();

    if (!ReadValue(ini, "LAN", "ClientAddress", &value)) return false;
    // DNSAddress and DNSAddress2 are read only when ClientAddress is present, and either may be
    // null.
    if (value) {
        response->clientAddress = value.release();
        // DNS servers come only with a static address.
        if (!ReadValue(ini, "LAN", "DNSAddress", &value)) return false;
        response->dns1 = value.release();
        if (!ReadValue(ini, "LAN", "DNSAddress2", &value)) return false;
        response->dns2 = value.release();
    }

    std::string options;
    try {
        // Keys run Option, Option2, Option3 and so on until the first missing one. Example: Option
        // "a" and Option2 "b" with no Option3 give " --a --b", and an Option4 would be ignored.
        for (int n = 1;; ++n) {
            char key[32];
            if (n == 1) {
                std::snprintf(key, sizeof key, "Option");
            } else {
                std::snprintf(key, sizeof key, "Option%d", n);
            }
            if (!ReadValue(ini, "VPN", key, &value)) return false;
            if (!value) break;
            options += " --";
            options += value.get();
        }
    } catch (const std::bad_alloc&) {
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, ENOMEM, "malloc failed");
    }
    // options stays null when there are no options.
    if (!options.empty()) {
        response->options = strcpy_alloc(options.c_str());
        if (!response->options) return false;
    }

    // connProto and localPort are filled only after the whole content was accepted.
    response->connProto = requested_proto;
    response->localPort = nat->localPort;
    return true;
}
#undef CONTENT_ERROR

int32_t _BindSessions(AaaClient* client, const char* host, int32_t port, const char* lower_login_id,
                      const char* password_digest, int32_t bind_flags, const QelProfileBody* body,
                      QelConnProto requested_proto, const AaaNatTestResult* nat, Thread* thread,
                      AaaBindResponse* response)
{
    LogLine("[info]", "AAA -> BIND To");
    ClientSocket sock;
    std::memset(&sock, 0, sizeof sock);
    sock.socket = -1;
    // A local port of -1 means no local bind is requested for the BIND connection; the timeout is
    // the bind timeout.
    if (!ClientSocket_Init(&sock, CLIENT_SOCKET_STREAM, host, port, -1, g_bindTimeout, thread)) {
        return AAA_ATTEMPT_FAILED;
    }
    // The closer is made only after Init succeeded, so a failed Init returns without
    // ClientSocket_Close.
    SocketCloser closer(&sock);
    if (!_ClientSocket_Connect(&sock)) return AAA_ATTEMPT_FAILED;

    char* raw_challenge = nullptr;
    int32_t outcome = _BindSession1(client, &sock, body, &raw_challenge);
    // The challenge is adopted before the outcome is checked, so it is freed on every path.
    CharPtr server_challenge(raw_challenge);
    if (outcome != AAA_ATTEMPT_DONE) return outcome;
    // All three exchanges share one connection, and the first exchange's challenge feeds the
    // second and third.
    outcome = _BindSession2(client, &sock, body, server_challenge.get());
    if (outcome != AAA_ATTEMPT_DONE) return outcome;
    outcome = _BindSession3(client, &sock, body, requested_proto, server_challenge.get(), lower_login_id,
                            password_digest, bind_flags, nat, response);
    if (outcome != AAA_ATTEMPT_DONE) return outcome;

    LogLine("[info]",
            "AAA -> BIND Done Proto:%s ConnProto:%s Port:%d LocalPort:%d Gateway:%s ClientAddress:%s DNS1:%s "
            "DNS2:%s",
            TransportName(response->transport), "OpenVPN", response->dstPort, response->localPort,
            Shown(response->gateway).c_str(), Shown(response->clientAddress).c_str(), Shown(response->dns1).c_str(),
            Shown(response->dns2).c_str());
    return AAA_ATTEMPT_DONE;
}

AaaBindResponse* _AaaClientv2_Bind(AaaClient* client, const char* login_id, const char* password, int32_t bind_flags,
                                   const QelProfileBody* body, QelConnProto requested_proto, Thread* thread)
{
    if (!client || !login_id || !password || !body) {
        QEL_SET_ERROR(QEL_ERR_SYSTEM, EINVAL, "invalid argument");
        return nullptr;
    }
    AaaNatTestResult nat;
    std::memset(&nat, 0, sizeof nat);
    // The NAT test picks the server index and transport and fills the NAT fields that the third
    // BIND sends.
    if (!_TestForOpenVpn(body, thread, &nat)) return nullptr;

    BufferPtr lower(Buffer_New());
    if (!lower) return nullptr;
    // The login ID is lower-cased and NUL-terminated before use in any key or HMAC.
    if (!Buffer_AppendStr(lower.get(), login_id) || !Buffer_ToLower(lower.get()) || !Buffer_AppendNull(lower.get())) {
        return nullptr;
    }
    const char* lower_login_id = reinterpret_cast<const char*>(lower->data);
    char digest[AAA_HEX_ROOM];
    Wiper wipe_digest(digest, sizeof digest);
    if (!_AaaClientv2_PasswordDigest(body->passwordType, password, digest)) return nullptr;

    // Binding starts at the server whose test succeeded.
    int32_t index = nat.serverIndex;
    std::string host;
    int32_t port = 0;
    try {
        host = OrEmpty(body->aaaServerAddress[index]);
        port = body->aaaServerPort[index];
        for (int attempts = 0;;) {
            // Each attempt gets a fresh record, and a partly filled one is freed after a failure.
            AaaBindResponse* response = AaaBindResponse_New();
            if (!response) return nullptr;
            int32_t outcome = _BindSessions(client, host.c_str(), port, lower_login_id, digest, bind_flags, body,
                                            requested_proto, &nat, thread, response);
            if (outcome == AAA_ATTEMPT_DONE) return response;
            AaaBindResponse_Free(response);
            if (outcome == AAA_ATTEMPT_REFUSED) return nullptr;
            if (StopRequested(thread)) {
                RecordCanceled();
                return nullptr;
            }
            if (outcome == AAA_ATTEMPT_REDIRECTED) {
                host = OrEmpty(client->redirectAddress);
                port = client->redirectPort;
            } else {
                // Only two servers exist: if the test chose the second one, a plain failure there
                // ends the bind.
                if (++index >= 2) return nullptr;
                host = OrEmpty(body->aaaServerAddress[index]);
                port = body->aaaServerPort[index];
            }
            // At most three BIND connections run. Example: server 0 fails (attempts 1), server 1
            // redirects (attempts 2), the redirect target redirects again (attempts 3), and the
            // bind ends with "Redirect Too Many".
            if (++attempts >= kMaxAttempts) {
                QEL_SET_ERROR_INFO(QEL_ERR_AAA, 0, "", "Redirect Too Many");
                return nullptr;
            }
        }
    } catch (const std::bad_alloc&) {
        QEL_SET_ERROR(QEL_ERR_SYSTEM, ENOMEM, "malloc failed");
        return nullptr;
    }
}

// ---------------------------------------------------------------------------------------------
// TEST

bool TestSession(int32_t transport, const char* host, int32_t port, int32_t local_port, uint32_t timeout,
                 Thread* thread, AaaTestResult* result)
{
    ClientSocket sock;
    std::memset(&sock, 0, sizeof sock);
    sock.socket = -1;
    // Without a port to keep, port 0 still goes through the bind that allows address reuse: on
    // Linux a TCP port left in TIME_WAIT by this socket can be bound again for the second test
    // only when this socket allowed reuse too.
    int32_t bind_port = local_port == -1 ? 0 : local_port;
    if (!ClientSocket_Init(&sock, transport, host, port, bind_port, timeout, thread)) return false;
    SocketCloser closer(&sock);
    if (!_ClientSocket_Connect(&sock)) return false;

    BaseProtoRequestPtr request(BaseProtoRequset_New("TEST"));
    if (!request) return false;
    // Keep-Address asks the broker to keep the address it sees; a kept-address ID in the reply is
    // later sent in the third BIND.
    if (!AddHeader(request.get(), "Keep-Address", "true")) return false;
    BaseProtoResponse* reply = BaseProtoRequset_Invoke(request.get(), &sock, false);
    if (!reply) return false;
    if (reply->status != 200) {
        _SetAaaError(reply);
        return false;
    }
    // The port this socket actually bound to, which the second test reuses.
    result->localPort = sock.localPort;

    const char* address = BaseProtoResponse_GetHeader(reply, "Address");
    if (!address) return QEL_SET_ERROR_INFO(QEL_ERR_AAA, 0, "", "Address not found");
    // NAT counts as detected when the address the broker saw differs from the socket's local
    // address.
    result->natDetected = std::strcmp(address, sock.localAddress) != 0 ? 1 : 0;

    const char* port_text = BaseProtoResponse_GetHeader(reply, "Port");
    if (!port_text) return QEL_SET_ERROR_INFO(QEL_ERR_AAA, 0, "", "Port not found");
    if (!ParsePort(port_text, &result->natPort)) {
        return QEL_SET_ERROR_INFO(QEL_ERR_AAA, 0, "", "invalid Port :%s", port_text);
    }

    const char* alias = BaseProtoResponse_GetHeader(reply, "Alias");
    if (!alias) return QEL_SET_ERROR_INFO(QEL_ERR_AAA, 0, "", "Alias not found");
    // The alias is cut to kTestTextMax characters.
    CopyTestText(result->alias, alias);

    const char* kept = BaseProtoResponse_GetHeader(reply, "Kept-Address-ID");
    if (kept) {
        CopyTestText(result->keptAddressId, kept);
    } else {
        result->keptAddressId[0] = '\0';
        LogLine("[info]", "Kept-Address-ID was not specified.");
    }
    return true;
}

bool _TestWithRetry(int32_t transport, const char* host, int32_t port, int32_t local_port, Thread* thread,
                    int32_t server_index, AaaTestResult* result)
{
    bool udp = transport == AAA_TRANSPORT_UDP;
    uint32_t timeout = udp ? g_udpTestTimeout.load() : g_tcpTestTimeout.load();
    int tries = udp ? kUdpTestTries : kTcpTestTries;
    const char* name = TransportName(transport);
    LogLine("[info]", "AAA -> TEST To Proto:%s Server:%d Port:%d LocalPort:%d", name, server_index + 1, port,
            local_port);
    for (int i = 0; i < tries; ++i) {
        // The result is cleared before each try, so no field of a failed try survives.
        std::memset(result, 0, sizeof *result);
        if (TestSession(transport, OrEmpty(host), port, local_port, timeout, thread, result)) {
            LogLine("[info]", "AAA -> TEST Done Proto:%s Server:%d LocalPort:%d NATLocalPort:%d", name,
                    server_index + 1, result->localPort, result->natPort);
            return true;
        }
        // A stop request ends the retries at once.
        if (StopRequested(thread)) break;
    }
    // The warning shows the error record of the last try.
    const QelError* err = QelGetLastError();
    LogLine("[warn]", "AAA -> TEST Failed 0x%02X: %s at %s", static_cast<unsigned>(err->code), err->message,
            err->location);
    return false;
}

bool _TestForOpenVpn(const QelProfileBody* body, Thread* thread, AaaNatTestResult* result)
{
    AaaTestResult first;
    std::memset(&first, 0, sizeof first);
    int32_t index = -1;
    int32_t transport = 0;
    int32_t port = 0;
    // Order: server 0 over UDP, server 0 over TCP, server 1 over UDP, server 1 over TCP. UDP uses
    // the server's UDP test port; TCP uses its regular broker port.
    for (int32_t i = 0; i < 2 && index < 0; ++i) {
        const char* host = body->aaaServerAddress[i];
        if (_TestWithRetry(AAA_TRANSPORT_UDP, host, body->aaaServerUdpTestPort[i], -1, thread, i, &first)) {
            index = i;
            transport = AAA_TRANSPORT_UDP;
            port = body->aaaServerUdpTestPort[i];
            break;
        }
        if (StopRequested(thread)) return RecordCanceled();
        if (_TestWithRetry(AAA_TRANSPORT_TCP, host, body->aaaServerPort[i], -1, thread, i, &first)) {
            index = i;
            transport = AAA_TRANSPORT_TCP;
            port = body->aaaServerPort[i];
            break;
        }
        if (StopRequested(thread)) return RecordCanceled();
    }
    // When all four tests fail, the error record of the last one stays.
    if (index < 0) return false;

    // The second test goes to the alias from the same source port: how the NAT maps that port
    // toward another destination tells its type.
    AaaTestResult second;
    std::memset(&second, 0, sizeof second);
    bool kept = true;
    char alias[sizeof first.alias];
    std::memcpy(alias, first.alias, sizeof alias);
    // If the second test cannot reuse the first source port, it runs again from any port, and
    // localPort becomes -1 ("none").
    if (!_TestWithRetry(transport, alias, port, first.localPort, thread, index, &second)) {
        if (StopRequested(thread)) return RecordCanceled();
        kept = false;
        if (!_TestWithRetry(transport, alias, port, -1, thread, index, &second)) return false;
    }

    result->serverIndex = index;
    result->transport = transport;
    result->localPort = kept ? second.localPort : -1;
    result->natPort = second.natPort;
    // Example: first natPort 40000 and second natPort 40002 give natPattern +2.
    result->natPattern = second.natPort - first.natPort;
    CopyTestText(result->keptAddressId, second.keptAddressId);
    const char* type;
    // No NAT when the broker saw the local address. Otherwise a pattern of 0 means StraightCone if
    // the mapped port equals the local port and InflectiveCone if not, and any other pattern means
    // Symmetric. A localPort of -1 never equals a mapped port from 1 to 65535.
    if (!second.natDetected) {
        type = "None";
    } else if (result->localPort == result->natPort) {
        type = result->natPattern == 0 ? "StraightCone" : "Symmetric";
    } else {
        type = result->natPattern == 0 ? "InflectiveCone" : "Symmetric";
    }
    std::snprintf(result->natType, sizeof result->natType, "%s", type);
    LogLine("[info]", "AAA -> TEST Result Server:%s Proto:%s LocalPort:%d NATLocalPort:%d NATType:%s NATPattern:%+d",
            index == 0 ? "Primary" : "Secondary", TransportName(transport), result->localPort, result->natPort,
            result->natType, result->natPattern);
    return true;
}
