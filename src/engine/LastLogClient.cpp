/*
 * Runs the last-login exchange with the box over a new stream socket: connect, authenticate with
 * BoxClient_Auth to get an auth header and a session key, send a LASTLOG request, then read the
 * reply's time and host headers and decrypt its body with that session key. The body is parsed as
 * INI text, and each signed section is checked with the client's RSA key before it replaces fields
 * of client->info. Sections are read in a fixed order, and a failure partway leaves the sections
 * already read updated. LastLogClient_New must come first and LastLogClient_Free last; SyncInvoke
 * may run between them.
 */
#include "LastLogClient.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "AutoFree.h"
#include "BaseProtoRequest.h"
#include "BoxClient.h"
#include "Buffer.h"
#include "Buffer_crypt.h"
#include "Buffer_encode.h"
#include "ClientSocket.h"
#include "QelError_linux.h"
#include "QelUtil.h"
#include "SystemInfo_linux.h"

namespace {


// Passed as the socket's timeout, so each readiness wait lasts up to 30 one-second rounds.
constexpr uint32_t kLastLogTimeout = 30;

// Closes the socket on every return path of _LastLogClient_Invoke; a record whose socket is still
// -1 is left alone.
struct SocketCloser {
    ClientSocket* sock;
    ~SocketCloser()
    {
        if (sock->socket >= 0) ClientSocket_Close(sock);
    }
};

// Reads section/key; a missing key fails with the code and "Section/Key not found".
bool _LastLogClient_Required(IniReader* reader, const char* section, const char* key, int32_t code, CharPtr* out)
{
    // A false read is a reader failure, while a null value only means the key is absent; on
    // success the CharPtr takes ownership of the string.
    char* value = nullptr;
    if (!IniReader_Read(reader, section, key, &value)) return false;
    if (!value) return QEL_SET_ERROR(code, 0, "%s/%s not found", section, key);
    out->reset(value);
    return true;
}

// "Sign" is the hex RSA SHA-256 signature over the values run together.
bool _LastLogClient_Verify(const std::string& data, const char* sign_hex, EVP_PKEY* key)
{
    // The hex text becomes raw signature bytes; for company "A" and site "B" the signed data is
    // "AB".
    BufferPtr signature(Buffer_New());
    if (!signature || !Buffer_AppendStr(signature.get(), sign_hex)) return false;
    if (!Buffer_HexToBin(signature.get())) return false;
    BufferPtr signed_data(Buffer_New());
    if (!signed_data) return false;
    // Empty data is not appended, so an empty signed buffer is verified.
    if (!data.empty() && !Buffer_Append(signed_data.get(), data.data(), static_cast<uint32_t>(data.size()))) {
        return false;
    }
    return Buffer_VerifySign(signed_data.get(), EVP_sha256(), key, signature->data, signature->length);
}

// The leading decimal digits of the text; none gives 0.
int32_t _LastLogClient_LeadingNumber(const char* text)
{
    long long value = 0;
    for (const char* p = text; *p >= '0' && *p <= '9'; ++p) {
        // Digits stop accumulating once the value passes INT_MAX, so the long long cannot
        // overflow: "15min" gives 15, "99999999999" gives INT_MAX, and "-5" gives 0.
        if (value <= INT_MAX) value = value * 10 + (*p - '0');
    }
    return value > INT_MAX ? INT_MAX : static_cast<int32_t>(value);
}

// Ends each paragraph with CRLF and turns an allocation failure into a system error instead of an
// exception.
bool _LastLogClient_AppendLine(std::string* text, const char* value)
{
    try {
        text->append(value);
        text->append("\r\n");
    } catch (const std::bad_alloc&) {
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, ENOMEM, "malloc failed");
    }
    return true;
}

// A stop request also ends a long read of the reply's text.
bool _LastLogClient_Stopped(Thread* thread)
{
    // Counts as stopped only with a thread, a valid stop descriptor and a zero result from the
    // non-blocking wait; the cancel error is then set for the caller.
    if (!thread || Thread_StopEventFd(thread) < 0 || Thread_WaitForSignal(thread, 0) != 0) return false;
    QEL_SET_ERROR(QEL_ERR_CANCELED, 0, "reading the reply canceled");
    return true;
}

bool _LastLogClient_ReadTime(const BaseProtoResponse* response, const char* header, bool none_allowed,
                             struct tm* out)
{
    // The output is zeroed first, so both "None" and an unparsable value leave an all-zero time.
    const char* value = BaseProtoResponse_GetHeader(response, header);
    if (!value) return QEL_SET_ERROR(QEL_ERR_BOX, 0, "%s not found", header);
    *out = tm{};
    // "None": no previous login.
    if (none_allowed && std::strcmp(value, "None") == 0) return true;
    if (!str_to_tm(value, out)) {
        *out = tm{};
        return QEL_SET_ERROR(QEL_ERR_BOX, 0, "invalid %s :%s", header, value);
    }
    return true;
}

}  // namespace

LastLogClient* LastLogClient_New(const char* box_address, const char* login_id, const char* password,
                                 int32_t bind_flags, const QelProfileBody* body, const QelClientInfo* client_info)
{
    // calloc zeroes every pointer, so LastLogClient_Free can clean up a client that is only partly
    // built.
    auto* client = static_cast<LastLogClient*>(std::calloc(1, sizeof(LastLogClient)));
    if (!client) {
        QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "malloc failed");
        return nullptr;
    }
    LastLogInfo_Init(&client->info);
    // From here on, every early return frees the partial client through LastLogClient_Free.
    std::unique_ptr<LastLogClient, decltype(&LastLogClient_Free)> made(client, &LastLogClient_Free);

    // The arguments are checked after allocation, so the invalid-argument path is cleaned up by
    // made.
    if (!box_address || !login_id || !password || !body || !body->clientId || !body->boxId || !client_info) {
        QEL_SET_ERROR(QEL_ERR_SYSTEM, EINVAL, "invalid argument");
        return nullptr;
    }
    // The first failed copy ends construction, and the copies already made are freed by made.
    if (!(client->boxAddress = strcpy_alloc(box_address)) || !(client->loginId = strcpy_alloc(login_id)) ||
        !(client->password = strcpy_alloc(password)) || !(client->clientId = strcpy_alloc(body->clientId)) ||
        !(client->boxId = strcpy_alloc(body->boxId))) {
        return nullptr;
    }
    if (!SystemInfo_UserAgent(client->userAgent, client_info->agentName, client_info->agentVersion,
                              client_info->agentPlatform)) {
        return nullptr;
    }
    client->bindFlags = bind_flags;

    // An own reference to the CA's RSA key; the definition may go first.
    if (!body->caPublicKey || EVP_PKEY_get_base_id(body->caPublicKey) != EVP_PKEY_RSA) {
        QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "EVP_PKEY_set1_RSA failed");
        return nullptr;
    }
    // The extra reference is released by EVP_PKEY_free in LastLogClient_Free.
    if (EVP_PKEY_up_ref(body->caPublicKey) != 1) {
        QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "EVP_PKEY_set1_RSA failed");
        return nullptr;
    }
    client->verifyKey = body->caPublicKey;
    return made.release();
}

void LastLogClient_Free(LastLogClient* client)
{
    if (!client) return;
    std::free(client->boxAddress);
    std::free(client->loginId);
    if (client->password) {
        // The password and the session key are overwritten before their memory is returned.
        OPENSSL_cleanse(client->password, std::strlen(client->password));
        std::free(client->password);
    }
    std::free(client->clientId);
    std::free(client->boxId);
    EVP_PKEY_free(client->verifyKey);
    if (client->info.sessionKey) OPENSSL_cleanse(client->info.sessionKey, std::strlen(client->info.sessionKey));
    LastLogInfo_Free(&client->info);
    std::free(client);
}

bool _LastLogClient_ReadCustomerSection(LastLogInfo* info, IniReader* reader, EVP_PKEY* key)
{
    CharPtr company;
    CharPtr site;
    CharPtr sign;
    if (!_LastLogClient_Required(reader, "Customer", "CompanyName", QEL_ERR_PROFILE_INVALID, &company) ||
        !_LastLogClient_Required(reader, "Customer", "SiteName", QEL_ERR_PROFILE_INVALID, &site) ||
        !_LastLogClient_Required(reader, "Customer", "Sign", QEL_ERR_PROFILE_INVALID, &sign)) {
        return false;
    }
    // The fields are replaced only after verification succeeds, so a bad signature keeps the
    // earlier company and site names.
    if (!_LastLogClient_Verify(std::string(company.get()) + site.get(), sign.get(), key)) return false;
    std::free(info->updateInfo.companyName);
    std::free(info->updateInfo.siteName);
    info->updateInfo.companyName = company.release();
    info->updateInfo.siteName = site.release();
    return true;
}

bool _LastLogClient_ReadSecurityPolicySection(LastLogInfo* info, IniReader* reader, EVP_PKEY* key,
                                              bool reconnect_offered)
{
    CharPtr interval;
    CharPtr term;
    CharPtr reconnect;
    CharPtr sign;
    // A missing policy value fails with QEL_ERR_BOX, but a missing Sign fails with
    // QEL_ERR_PROFILE_INVALID.
    if (!_LastLogClient_Required(reader, "SecurityPolicy", "VpnConnectionConfirmInterval", QEL_ERR_BOX, &interval) ||
        !_LastLogClient_Required(reader, "SecurityPolicy", "MaxVpnConnectionTerm", QEL_ERR_BOX, &term)) {
        return false;
    }
    // The reconnect term is required and signed only when reconnection is offered: with "60",
    // "480" and "30" the signed text is "6048030", and without reconnection it is "60480".
    if (reconnect_offered &&
        !_LastLogClient_Required(reader, "SecurityPolicy", "AutoReconnectTermSinceDisconnection", QEL_ERR_BOX,
                                 &reconnect)) {
        return false;
    }
    if (!_LastLogClient_Required(reader, "SecurityPolicy", "Sign", QEL_ERR_PROFILE_INVALID, &sign)) return false;

    std::string data = std::string(interval.get()) + term.get();
    if (reconnect) data += reconnect.get();
    if (!_LastLogClient_Verify(data, sign.get(), key)) return false;

    info->vpnConnectionConfirmInterval = _LastLogClient_LeadingNumber(interval.get());
    info->maxVpnConnectionTerm = _LastLogClient_LeadingNumber(term.get());
    // Without reconnection the stored reconnect term keeps its earlier value.
    if (reconnect) info->autoReconnectTermSinceDisconnection = _LastLogClient_LeadingNumber(reconnect.get());
    return true;
}

bool _LastLogClient_ReadSessionSection(LastLogInfo* info, IniReader* reader, EVP_PKEY* key)
{
    CharPtr session_key;
    CharPtr expiration;
    CharPtr sign;
    if (!_LastLogClient_Required(reader, "Session", "SessionKey", QEL_ERR_PROFILE_INVALID, &session_key) ||
        !_LastLogClient_Required(reader, "Session", "SessionKeyExpiration", QEL_ERR_PROFILE_INVALID, &expiration) ||
        !_LastLogClient_Required(reader, "Session", "Sign", QEL_ERR_PROFILE_INVALID, &sign)) {
        return false;
    }
    // The session key and its expiration are signed together, concatenated in that order.
    if (!_LastLogClient_Verify(std::string(session_key.get()) + expiration.get(), sign.get(), key)) return false;
    std::free(info->sessionKey);
    std::free(info->sessionKeyExpiration);
    info->sessionKey = session_key.release();
    info->sessionKeyExpiration = expiration.release();
    return true;
}

bool _LastLogClient_ReadMessageSection(LastLogInfo* info, IniReader* reader, Thread* thread)
{
    char* raw = nullptr;
    if (!IniReader_Read(reader, "Message", "Type", &raw)) return false;
    // A missing Type means there is no message; title, text and URL keep their earlier values.
    if (!raw) {
        info->messageType = 0;  // no message
        return true;
    }
    CharPtr type(raw);
    CharPtr title;
    if (!_LastLogClient_Required(reader, "Message", "Title", QEL_ERR_BOX, &title)) return false;

    std::string text;
    // Paragraphs are read as Paragraph, Paragraph2, Paragraph3 and so on until the first missing
    // key, so "a" and "b" give "a\r\nb\r\n". Without Paragraph no numbered keys are read and the
    // text stays empty.
    if (!IniReader_Read(reader, "Message", "Paragraph", &raw)) return false;
    if (raw) {
        CharPtr paragraph(raw);
        if (!_LastLogClient_AppendLine(&text, paragraph.get())) return false;
        for (int n = 2; n < INT_MAX; ++n) {
            // A stop request is checked every 256 keys, so a very long list can still be
            // cancelled.
            if (n % 256 == 0 && _LastLogClient_Stopped(thread)) return false;
            char key[32];
            std::snprintf(key, sizeof key, "Paragraph%d", n);
            if (!IniReader_Read(reader, "Message", key, &raw)) return false;
            if (!raw) break;
            CharPtr more(raw);
            if (!_LastLogClient_AppendLine(&text, more.get())) return false;
        }
    }
    // A malloc'd copy is needed because the info fields are released with free.
    CharPtr text_copy(strcpy_alloc(text.c_str()));
    if (!text_copy) return false;
    if (!IniReader_Read(reader, "Message", "URL", &raw)) return false;
    // URL is optional, and a missing one is stored as null.
    CharPtr url(raw);

    // "error" gives type 3, "warning" gives 2, and any other text gives 1.
    if (std::strcmp(type.get(), "error") == 0) {
        info->messageType = 3;
    } else if (std::strcmp(type.get(), "warning") == 0) {
        info->messageType = 2;
    } else {
        info->messageType = 1;
    }
    std::free(info->title);
    std::free(info->text);
    std::free(info->url);
    info->title = title.release();
    info->text = text_copy.release();
    info->url = url.release();
    return true;
}

bool _LastLogClient_Invoke(LastLogClient* client, Thread* thread)
{
    ClientSocket sock;
    // socket is set to -1 before the closer exists, so a failed ClientSocket_Init closes nothing.
    std::memset(&sock, 0, sizeof sock);
    sock.socket = -1;
    SocketCloser closer{&sock};
    // A local port of -1 means no local bind is requested.
    if (!ClientSocket_Init(&sock, CLIENT_SOCKET_STREAM, client->boxAddress, _BoxClient_Port(), -1, kLastLogTimeout,
                           thread)) {
        return false;
    }
    if (!_ClientSocket_Connect(&sock)) return false;

    Buffer* auth_raw = nullptr;
    Buffer* key_raw = nullptr;
    // The auth buffer becomes the User-Authenticate header, and the session key later decrypts the
    // reply body.
    if (!BoxClient_Auth(&sock, "LASTLOG", client->loginId, client->password, &auth_raw, &key_raw)) return false;
    BufferPtr auth(auth_raw);
    SecretBufferPtr session_key(key_raw);

    char host_name[128];
    if (!SystemInfo_HostName(host_name)) return false;
    BufferPtr encoded(Buffer_New());
    // The host name is URL-encoded and zero-terminated so its bytes can be passed as a header
    // string.
    if (!encoded || !Buffer_AppendStr(encoded.get(), host_name) || !Buffer_URLEncode(encoded.get()) ||
        !Buffer_AppendNull(encoded.get())) {
        return false;
    }

    BaseProtoRequestPtr request(BaseProtoRequset_New("LASTLOG"));
    if (!request) return false;
    if (!BaseProtoRequset_AddHeader(request.get(), "User-Authenticate", reinterpret_cast<const char*>(auth->data)) ||
        !BaseProtoRequset_AddHeader(request.get(), "Client-ID", client->clientId) ||
        !BaseProtoRequset_AddHeader(request.get(), "Charset", SystemInfo_Charset()) ||
        !BaseProtoRequset_AddHeader(request.get(), "Host-Name", reinterpret_cast<const char*>(encoded->data)) ||
        !BaseProtoRequset_AddHeader(request.get(), "User-Agent", client->userAgent)) {
        return false;
    }
    // With the challenge, the encrypted reply would offer the password to an offline guess.
    request->response.secretBody = true;
    BaseProtoResponse* response = BaseProtoRequset_Invoke(request.get(), &sock, true);
    if (!response) return false;
    // Any status other than 200 is turned into an error by _BoxClient_FailByStatus.
    if (response->status != 200) return _BoxClient_FailByStatus(response, QEL_ERR_MALFORMED);

    LastLogInfo* info = &client->info;
    // Expiry-Day must hold a time, while Last-Login-Time may be "None" for a first login.
    if (!_LastLogClient_ReadTime(response, "Expiry-Day", false, &info->expiryDay)) return false;
    if (!_LastLogClient_ReadTime(response, "Last-Login-Time", true, &info->lastLoginTime)) return false;
    const char* last_host = BaseProtoResponse_GetHeader(response, "Last-Login-Host-Name");
    if (!last_host) return QEL_SET_ERROR(QEL_ERR_BOX, 0, "Last-Login-Host-Name not found");
    BufferPtr decoded(Buffer_New());
    if (!decoded || !Buffer_AppendStr(decoded.get(), last_host) || !Buffer_URLDecode(decoded.get()) ||
        !Buffer_AppendNull(decoded.get())) {
        return false;
    }
    char* host_copy = strcpy_alloc(reinterpret_cast<const char*>(decoded->data));
    if (!host_copy) return false;
    // Decoding may bring back control characters the header could not hold; the name is
    // shown and logged, so they are replaced as in the headers.
    BaseProtoResponse_ReplaceControls(host_copy, std::strlen(host_copy));
    std::free(info->lastLoginHostName);
    info->lastLoginHostName = host_copy;

    // The plain text carries the session key of a reconnection: never logged, wiped after.
    SecretBufferPtr text(Buffer_Copy(response->body));
    if (!text) return false;
    if (!_BoxClient_DecryptBody(text.get(), session_key.get())) return false;
    // Decrypting and parsing may take a while, so a stop request is checked after each step.
    if (_LastLogClient_Stopped(thread)) return false;
    IniReaderPtr reader(IniReader_New(reinterpret_cast<const char*>(text->data), text->length));
    if (!reader) return false;
    if (_LastLogClient_Stopped(thread)) return false;

    const bool reconnect = (client->bindFlags & LAST_LOG_CLIENT_RECONNECT) != 0;
    // The sections are read in this order; the Session section is read only when the bind flags
    // offer reconnection.
    if (!_LastLogClient_ReadCustomerSection(info, reader.get(), client->verifyKey)) return false;
    if (!_LastLogClient_ReadSecurityPolicySection(info, reader.get(), client->verifyKey, reconnect)) return false;
    if (reconnect && !_LastLogClient_ReadSessionSection(info, reader.get(), client->verifyKey)) return false;

    QelProfileUpdateInfo* update = &info->updateInfo;
    std::free(update->address[0]);
    std::free(update->address[1]);
    // The old addresses are freed and nulled first, so a failing read_aaa_section leaves no
    // dangling pointers.
    update->address[0] = update->address[1] = nullptr;
    uint16_t ports[2] = {};
    uint16_t udp_ports[2] = {};
    if (!read_aaa_section(reader.get(), client->verifyKey, update->address, ports, udp_ports)) return false;
    // The ports are filled into local arrays and copied over only after the section has been read.
    for (int i = 0; i < 2; ++i) {
        update->port[i] = ports[i];
        update->udpPort[i] = udp_ports[i];
    }

    if (!_LastLogClient_ReadMessageSection(info, reader.get(), thread)) return false;

    // The login ID and box ID are copied into the update info only after everything else has
    // succeeded.
    char* previous_user = strcpy_alloc(client->loginId);
    if (!previous_user) return false;
    std::free(update->previousUser);
    update->previousUser = previous_user;
    char* box_id = strcpy_alloc(client->boxId);
    if (!box_id) return false;
    std::free(update->boxId);
    update->boxId = box_id;
    return true;
}

bool LastLogClient_SyncInvoke(LastLogClient* client, Thread* thread)
{
    // On failure the code is replaced by QEL_ERR_LAN_UNREACHABLE, cancellation included, while the
    // message from the inner error stays.
    if (_LastLogClient_Invoke(client, thread)) return true;
    // The box was reached through the tunnel, but not what lies behind it.
    QelGetLastError()->code = QEL_ERR_LAN_UNREACHABLE;
    return false;
}
