/*
 * Finds a box on the network and runs its publish, list and delete requests, each on the record's
 * single worker thread, whose callback receives the result. A public operation checks the address
 * and credentials where it needs them, joins the previous worker, stores the callback, user data
 * and any input copy in the BoxClient, then starts a worker. The worker allocates a result, runs
 * the exchange, records success or a copy of the thread's last error, frees the input copy and
 * calls the callback on its own thread. Finding a box sends WHO to a kept address, or else to a
 * default host name and then to each traceroute hop, and keeps the first host that answers as
 * boxAddress. Each later request opens its own connection, sends the method once to get a
 * challenge, derives an authenticator and a session key from the password, then sends the method
 * again on the same socket with the authenticator.
 */
#include "BoxClient.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "AutoFree.h"
#include "BaseProtoRequest.h"
#include "Buffer_crypt.h"
#include "Buffer_encode.h"
#include "ConfigFile.h"
#include "File.h"
#include "IniReader.h"
#include "PlatformPaths.h"
#include "QelEnvKey.h"
#include "QelError_linux.h"
#include "QelUtil.h"
#include "SystemInfo_linux.h"

namespace {

// Lets ProfilePtr in _BoxClient_ReadListEntry hand an entry that was not added to the list to
// PublishedQelProfile_Free on every early return.
struct ProfileDeleter {
    void operator()(PublishedQelProfile* profile) const { PublishedQelProfile_Free(profile); }
};
using ProfilePtr = std::unique_ptr<PublishedQelProfile, ProfileDeleter>;

// Port used by every connection, read afresh by _BoxClient_Port at each connect; being atomic,
// _BoxClient_SetPort can change it from another thread while a worker connects.
std::atomic<int32_t> g_box_port{BOX_CLIENT_PORT};


// Whoever owns an exchange's socket closes it on every path.
struct SocketCloser {
    ClientSocket* sock;
    ~SocketCloser()
    {
        // A negative descriptor means the socket was never opened, which _BoxClient_PrepareSocket
        // guarantees until Init succeeds.
        if (sock->socket >= 0) ClientSocket_Close(sock);
    }
};

// A record that ClientSocket_Init may refuse still needs no closing.
void _BoxClient_PrepareSocket(ClientSocket* sock)
{
    // The whole record is zeroed first, then the descriptor is set to -1, so SocketCloser sees
    // "not open" even when ClientSocket_Init fails before touching it.
    std::memset(sock, 0, sizeof *sock);
    sock->socket = -1;
}

bool _BoxClient_Connect(ClientSocket* sock, const char* host, uint32_t timeout, Thread* thread)
{
    // A stream socket to the current port; the timeout and thread are passed on to the socket so
    // that waits can end on the worker's stop request.
    if (!ClientSocket_Init(sock, CLIENT_SOCKET_STREAM, host, _BoxClient_Port(), -1, timeout, thread)) return false;
    return _ClientSocket_Connect(sock);
}

bool _BoxClient_StopRequested(Thread* thread)
{
    // A wait with zero timeout only polls; a result of zero is what every caller here treats as a
    // pending stop request.
    return Thread_WaitForSignal(thread, 0) == 0;
}

// A malformed reply, a failed decryption or verification and a bad encoding all
// mean that the box's answer could not be used.
void _BoxClient_MapRequestError()
{
    QelError* err = QelGetLastError();
    // Only the code is rewritten; the message of the original failure stays, and other codes such
    // as network or canceled pass through unchanged.
    if (err->code == QEL_ERR_MALFORMED || err->code == QEL_ERR_CRYPT || err->code == QEL_ERR_ENCODING) {
        err->code = QEL_ERR_BOX;
    }
}

// Writes 2*count lower-case hex digits and a terminator, so out needs 2*count+1 bytes; the byte
// 0xA7 gives 0xA7>>4 = 10 -> 'a' and 0xA7&0x0f = 7 -> '7', so "a7".
void _BoxClient_ToHex(const uint8_t* bytes, size_t count, char* out)
{
    static const char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < count; ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
    }
    out[2 * count] = '\0';
}

// A Buffer holding a copy of the bytes.
Buffer* _BoxClient_NewBufferWith(const void* bytes, uint32_t count)
{
    BufferPtr buf(Buffer_New());
    if (!buf) return nullptr;
    // On a failed append the BufferPtr frees the new buffer; only on success does release hand it
    // to the caller.
    if (!Buffer_Append(buf.get(), bytes, count)) return nullptr;
    return buf.release();
}

// One key of a list section that must be present; missing_format names the section.
bool _BoxClient_ReadRequired(IniReader* reader, const char* section, const char* key, CharPtr* out,
                             const char* missing_format)
{
    char* value = nullptr;
    // A failed read is passed up as it is; a read that succeeds with a null value means the key is
    // absent and becomes a QEL_ERR_BOX failure naming the section.
    if (!IniReader_Read(reader, section, key, &value)) return false;
    if (!value) return QEL_SET_ERROR(QEL_ERR_BOX, 0, missing_format, section);
    out->reset(value);
    return true;
}

// Lines end only at CR LF for the INI reader; a config file edited here has LF ends.

// The host becomes a socket peer and a traceroute argument.
bool _BoxClient_IsUsableHost(const char* host)
{
    size_t len = std::strlen(host);
    // The length bound lets the name fit the caller's TRACEROUTE_HOST_MAX+1 buffer with its
    // terminator; a leading '-' is refused so the traceroute argument cannot read as an option,
    // e.g. "-n".
    if (len == 0 || len > TRACEROUTE_HOST_MAX || host[0] == '-') return false;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(host); *p; ++p) {
        // Blanks, control bytes and DEL are refused; bytes of 0x80 and above pass.
        if (*p <= 0x20 || *p == 0x7F) return false;
    }
    return true;
}

bool _BoxClient_ReadConfigHostName(std::string* out)
{
    char* value = nullptr;
    // Only a failed read returns false; when the key is absent *out keeps the default it already
    // holds.
    if (!ConfigFile_Read("BoxHostName", &value)) return false;
    if (value) {
        *out = value;
        std::free(value);
    }
    return true;
}

// The list entry of section "ClientNN"; false when the entry is incomplete. A
// section without ClientID ends the list (*end set).
bool _BoxClient_ReadListEntry(IniReader* reader, const char* section, PublishedQelProfileList* list, bool* end)
{
    ProfilePtr entry(PublishedQelProfile_New());
    if (!entry) return false;
    char* client_id = nullptr;
    // A missing ClientID is not an error: it ends the list, and the empty entry is freed by
    // ProfilePtr.
    if (!IniReader_Read(reader, section, "ClientID", &client_id)) return false;
    if (!client_id) {
        *end = true;
        return true;
    }
    entry->clientId = client_id;

    CharPtr host_name;
    if (!_BoxClient_ReadRequired(reader, section, "HostName", &host_name, "%s/HostName not found")) return false;
    entry->hostName = host_name.release();

    CharPtr created;
    if (!_BoxClient_ReadRequired(reader, section, "CreatedTime", &created, "%s/CreatedTime not found")) return false;
    // CreatedTime must parse; a text that does not parse fails the whole list read.
    if (!str_to_tm(created.get(), &entry->createdTime)) {
        return QEL_SET_ERROR(QEL_ERR_BOX, 0, "invalid CreateTime :%s", created.get());
    }

    CharPtr last_login;
    if (!_BoxClient_ReadRequired(reader, section, "LastLoginTime", &last_login, "%s/LastLoginTime not found")) {
        return false;
    }
    // "None" is accepted and leaves lastLoginTime as PublishedQelProfile_New set it; any other
    // text must parse.
    if (std::strcmp(last_login.get(), "None") != 0 && !str_to_tm(last_login.get(), &entry->lastLoginTime)) {
        return QEL_SET_ERROR(QEL_ERR_BOX, 0, "invalid LastLoginTime :%s", last_login.get());
    }

    // The entry is released only after a successful add; if the add fails, ProfilePtr still frees
    // it here.
    if (!PublishedQelProfileList_Add(list, entry.get())) return false;
    entry.release();
    return true;
}

// The search of the find worker; the traceroute stays with the caller, which
// releases it after the callback.
bool _BoxClient_Search(BoxClient* client, BoxClientFindBoxResult* result, TraceRouteCmd* trace)
{
    Thread* thread = &client->thread;
    // Always yields false; a canceled failure keeps its code only when a stop is really pending,
    // and any other failure, including a cancel without a pending stop, becomes
    // QEL_ERR_BOX_NOT_FOUND.
    auto not_found = [thread]() {
        // A stop request ends the search as canceled, not as "no box".
        QelError* err = QelGetLastError();
        if (!(err->code == QEL_ERR_CANCELED && _BoxClient_StopRequested(thread))) err->code = QEL_ERR_BOX_NOT_FOUND;
        return false;
    };

    // An address kept from an earlier successful search is the only one tried: no default name and
    // no traceroute.
    if (client->boxAddress) {
        CharPtr answered(_BoxClient_Who(result, client->boxAddress, thread));
        return answered ? true : not_found();
    }

    char host[TRACEROUTE_HOST_MAX + 1];
    // The default name comes from the environment, the config file or the built-in name, and has
    // passed _BoxClient_IsUsableHost.
    if (!_BoxClient_DefaultHostName(host)) return not_found();
    // The traceroute is started before the WHO to the default host; its hops are read only after
    // that, at the end of the run or when the default host does not answer.
    if (!TraceRouteCmd_Exec(trace, host)) return not_found();

    char* answered = _BoxClient_Who(result, host, thread);
    if (answered) {
        // boxAddress is null on this path, so nothing is overwritten; the heap copy returned by
        // _BoxClient_Who now belongs to the record.
        client->boxAddress = answered;
        // The traceroute is still read to its end before the result goes out; a
        // stop request skips it.
        if (!_BoxClient_StopRequested(thread)) _TraceRouteCmd_ReadHops(trace, Thread_StopEventFd(thread));
        return true;
    }
    // After a stop request the hops are not read or tried at all.
    if (_BoxClient_StopRequested(thread)) return not_found();

    // Reading waits on the stop event descriptor as well, so a stop request ends the wait for
    // traceroute output.
    if (!_TraceRouteCmd_ReadHops(trace, Thread_StopEventFd(thread))) return not_found();
    // Hops are tried in traceroute order; the first that answers WHO becomes the address, a null
    // hop ends the walk, and a stop request between hops ends it too.
    for (uint32_t i = 0; i < trace->hops.count; ++i) {
        const char* hop = static_cast<const char*>(List_Get(&trace->hops, static_cast<int>(i)));
        if (!hop) break;
        answered = _BoxClient_Who(result, hop, thread);
        if (answered) {
            client->boxAddress = answered;
            return true;
        }
        if (_BoxClient_StopRequested(thread)) break;
    }
    return not_found();
}

template <typename Result>
void _BoxClient_Complete(Result* result, bool ok)
{
    // A null result (its allocation failed) is left alone; the callback still receives the null.
    if (!result) return;
    result->success = ok ? 1 : 0;
    // On failure the thread's last error is copied by value into the result, so the callback reads
    // it after QelError_FreeThreadError has run on the worker.
    if (!ok) std::memcpy(&result->error, QelGetLastError(), sizeof(QelError));
}

// Steps shared by the three operations that log in first.
bool _BoxClient_CheckReady(const BoxClient* client)
{
    // The address is checked before the credentials, so a record with neither reports the missing
    // FindBox first.
    if (!client->boxAddress) return QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "Need to call BoxClient_FindBox");
    if (!client->loginId || !client->password) {
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "Need to call BoxClient_SetAuth");
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// shared helpers

int32_t _BoxClient_Port()
{
    // Atomic load and store, matching g_box_port, so readers and writers on different threads do
    // not race.
    return g_box_port.load();
}

void _BoxClient_SetPort(int32_t port)
{
    g_box_port.store(port);
}

bool _BoxClient_DefaultHostName(char out[TRACEROUTE_HOST_MAX + 1])
{
    std::string host = BOX_CLIENT_DEFAULT_HOST_NAME;
    const char* env = std::getenv("TOVRA_BOX_HOST");
    // Precedence: a non-empty TOVRA_BOX_HOST, then BoxHostName from the config file, then
    // BOX_CLIENT_DEFAULT_HOST_NAME; an empty variable counts as unset.
    if (env && *env) {
        host = env;
    } else if (!_BoxClient_ReadConfigHostName(&host)) {
        // A failing config read fails the lookup instead of falling back to the built-in name.
        return false;
    }
    if (!_BoxClient_IsUsableHost(host.c_str())) {
        // The refused name is quoted only up to 64 characters in the message.
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "invalid BoxHostName :%.64s", host.c_str());
    }
    // Copying size()+1 bytes fits, because the check above limited the length to
    // TRACEROUTE_HOST_MAX.
    std::memcpy(out, host.c_str(), host.size() + 1);
    return true;
}

bool _BoxClient_FailByStatus(const BaseProtoResponse* response, int32_t code)
{
    // Status 0 means no status line was read: the failed read's message is kept and only its code
    // is replaced, except for a cancel.
    if (response->status == 0) {
        // No status line: the failed read's message tells why.
        QelError* err = QelGetLastError();
        if (err->code != QEL_ERR_CANCELED) err->code = code;
        return false;
    }
    // With a status line, its text, or an empty string, becomes the message under the given code;
    // callers return this result as their failure.
    return QEL_SET_ERROR(code, 0, "%s", response->statusText ? response->statusText : "");
}

bool _BoxClient_DecryptBody(Buffer* body, const Buffer* session_key)
{
    // The body is base64-decoded in place before decryption.
    if (!Buffer_Base64Decode(body)) return false;
    const EVP_CIPHER* cipher = EVP_aes_256_cbc();
    // AES-256-CBC takes a 32-byte key, so a session key of any other length is refused; a 32-byte
    // digest passes, a 20-byte one fails.
    if (!session_key || session_key->length != static_cast<uint32_t>(EVP_CIPHER_get_key_length(cipher))) {
        return QEL_SET_ERROR(QEL_ERR_CRYPT, 0, "EVP_DecryptInit_ex failed");
    }
    const int block_size = EVP_CIPHER_get_block_size(cipher);
    // Keeps length plus one block within int, the length type the EVP calls take.
    if (body->length > static_cast<uint32_t>(INT_MAX - block_size)) {
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, ENOMEM, "malloc failed");
    }
    uint32_t capacity = 0;
    // Room for the input, one extra block and a terminator, rounded up to the buffer's step (0
    // taken as 1); a 48-byte input with 16-byte blocks asks for 65 bytes before rounding.
    if (!_Buffer_RoundUp(static_cast<uint64_t>(body->length) + block_size + 1, body->step ? body->step : 1,
                         &capacity)) {
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, ENOMEM, "malloc failed");
    }
    MallocPtr<uint8_t> block(static_cast<uint8_t*>(std::malloc(capacity)));
    if (!block) return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "malloc failed");
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "malloc failed");
    const uint8_t iv[EVP_MAX_IV_LENGTH] = {};
    static const uint8_t kNoBytes[1] = {0};
    int out_len = 0;
    int final_len = 0;
    if (EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, session_key->data, iv) != 1) {
        ERR_clear_error();
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "EVP_DecryptInit_ex failed");
    }
    // An empty body may have null data, so a one-byte dummy stands in as the input pointer with
    // length 0.
    if (EVP_DecryptUpdate(ctx.get(), block.get(), &out_len, body->data ? body->data : kNoBytes,
                          static_cast<int>(body->length)) != 1) {
        ERR_clear_error();
        // Partial plaintext may already sit in the block, so it is wiped before it is freed.
        OPENSSL_cleanse(block.get(), capacity);
        return QEL_SET_ERROR(QEL_ERR_CRYPT, 0, "EVP_DecryptUpdate failed");
    }
    // The padding is the one check that the key was right and the text whole.
    if (EVP_DecryptFinal_ex(ctx.get(), block.get() + out_len, &final_len) != 1) {
        ERR_clear_error();
        OPENSSL_cleanse(block.get(), capacity);
        return QEL_SET_ERROR(QEL_ERR_CRYPT, 0, "EVP_DecryptFinal_ex failed");
    }
    // Update and final output together; with a 48-byte input this is at most 47 bytes after
    // padding is removed, well inside the capacity.
    const uint32_t length = static_cast<uint32_t>(out_len + final_len);
    block.get()[length] = 0;  // the text is read as a string
    // The block, with its length and rounded capacity, becomes the body's storage in place of the
    // ciphertext.
    _Buffer_Replace(body, block.release(), length, capacity);
    return true;
}

int32_t _BoxClient_StatusToErrorCode(int32_t status)
{
    // Status 0 means no status line (network failure); the listed statuses get their own codes,
    // and every other status, 2xx and 3xx included, maps to QEL_ERR_BOX; 432, for example, gives
    // QEL_ERR_BOX_EXPIRED.
    switch (status) {
    case 0:
        return QEL_ERR_NETWORK;
    case 406:
        return QEL_ERR_BOX_406;
    case 431:
        return QEL_ERR_BOX_AUTH;
    case 432:
        return QEL_ERR_BOX_EXPIRED;
    case 434:
        return QEL_ERR_BOX_USER_INVALID;
    case 439:
        return QEL_ERR_BOX_439;
    case 441:
        return QEL_ERR_BOX_PUBLISH_LIMIT;
    default:
        return QEL_ERR_BOX;
    }
}

// ---------------------------------------------------------------------------------------------
// the record

BoxClient* BoxClient_New()
{
    // calloc leaves every pointer null and the thread field zeroed; on failure the error is set
    // and null is returned.
    auto* client = static_cast<BoxClient*>(std::calloc(1, sizeof(BoxClient)));
    if (!client) QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "malloc failed");
    return client;
}

namespace {

void _BoxClient_FreePassword(char* password)
{
    if (!password) return;
    // The bytes up to the terminator are wiped before the memory goes back to the allocator; null
    // is ignored.
    OPENSSL_cleanse(password, std::strlen(password));
    std::free(password);
}

}  // namespace

bool BoxClient_SetAuth(BoxClient* client, const char* login_id, const char* password)
{
    CharPtr id;
    CharPtr pass;
    // Both copies are made before anything in the record changes, so a failed copy leaves the old
    // credentials in place; a null argument clears that field.
    if (login_id && !(id = CharPtr(strcpy_alloc(login_id)))) return false;
    if (password && !(pass = CharPtr(strcpy_alloc(password)))) return false;
    std::free(client->loginId);
    _BoxClient_FreePassword(client->password);
    client->loginId = id.release();
    client->password = pass.release();
    return true;
}

void BoxClient_Free(BoxClient* client)
{
    if (!client) return;
    // A worker that cannot be joined still uses the record: leave it to it.
    if (!Thread_Close(&client->thread)) return;
    std::free(client->boxAddress);
    std::free(client->loginId);
    _BoxClient_FreePassword(client->password);
    std::free(client->exportText);
    std::free(client->clientId);
    std::free(client);
}

// ---------------------------------------------------------------------------------------------
// operations

bool BoxClient_FindBox(BoxClient* client, BoxClientFindBoxCallback callback, void* user_data)
{
    // Any previous worker is joined first, so only one worker runs per record and the fields set
    // below are not read by an old one; a failed join changes nothing.
    if (!Thread_Join(&client->thread)) return false;
    client->callback.findBox = callback;
    client->userData = user_data;
    return Thread_Create(&client->thread, _FindBoxThread, client);
}

bool BoxClient_GetProfile(BoxClient* client, QelEnvKey* key, BoxClientGetProfileCallback callback, void* user_data)
{
    if (!_BoxClient_CheckReady(client)) return false;
    if (!Thread_Join(&client->thread)) return false;
    client->callback.getProfile = callback;
    client->userData = user_data;

    // A zeroed block of BOX_CLIENT_EXPORT_TEXT_SIZE bytes receives the environment key's export
    // text.
    CharPtr text(static_cast<char*>(std::calloc(1, BOX_CLIENT_EXPORT_TEXT_SIZE)));
    if (!text) return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "malloc failed");
    // The callback and user data have already been replaced even when this or a later step fails.
    if (!key || !key->GetValue) return QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "no environment key");
    // The last byte stays zero whatever the slot writes.
    if (!key->GetValue(key, text.get(), BOX_CLIENT_EXPORT_TEXT_SIZE - 1)) return false;
    // The record owns the text from here; the worker frees it, or this function does if the worker
    // cannot start.
    client->exportText = text.release();
    if (!Thread_Create(&client->thread, _GetProfileThread, client)) {
        std::free(client->exportText);
        client->exportText = nullptr;
        return false;
    }
    return true;
}

bool BoxClient_GetProfileList(BoxClient* client, BoxClientGetProfileListCallback callback, void* user_data)
{
    if (!_BoxClient_CheckReady(client)) return false;
    if (!Thread_Join(&client->thread)) return false;
    client->callback.getProfileList = callback;
    client->userData = user_data;
    return Thread_Create(&client->thread, _GetProfileListThread, client);
}

bool BoxClient_RemoveProfile(BoxClient* client, const PublishedQelProfile* profile,
                             BoxClientRemoveProfileCallback callback, void* user_data)
{
    if (!_BoxClient_CheckReady(client)) return false;
    if (!Thread_Join(&client->thread)) return false;
    client->callback.removeProfile = callback;
    client->userData = user_data;
    // The ID is copied so the worker does not depend on the caller's profile after this call
    // returns.
    if (!profile || !profile->clientId) return QEL_SET_ERROR(QEL_ERR_SYSTEM, EINVAL, "no client ID");
    char* client_id = strcpy_alloc(profile->clientId);
    if (!client_id) return false;
    client->clientId = client_id;
    if (!Thread_Create(&client->thread, _RemoveProfileThread, client)) {
        std::free(client->clientId);
        client->clientId = nullptr;
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// workers

unsigned _FindBoxThread(void* arg)
{
    auto* client = static_cast<BoxClient*>(arg);
    // Descriptors of -1 and pid 0 mark a traceroute that never started, so TraceRouteCmd_Close
    // after a search that skipped it has nothing to close.
    TraceRouteCmd trace{};
    trace.read_fd = -1;
    trace.write_fd = -1;
    trace.pid = 0;
    trace.hops.element_size = TRACEROUTE_HOP_SIZE;

    BoxClientFindBoxResult* result = BoxClientFindBoxResult_New();
    // A null result skips the search entirely, and the callback is still called with null.
    if (result) _BoxClient_Complete(result, _BoxClient_Search(client, result, &trace));
    client->callback.findBox(result, client->userData);
    // The traceroute is closed only after the callback, as _BoxClient_Search leaves it to the
    // caller.
    TraceRouteCmd_Close(&trace);
    // The thread's error is freed last; a failed result already holds its own copy.
    QelError_FreeThreadError();
    return 0;
}

unsigned _GetProfileThread(void* arg)
{
    auto* client = static_cast<BoxClient*>(arg);
    BoxClientGetProfileResult* result = BoxClientGetProfileResult_New();
    if (result) _BoxClient_Complete(result, _BoxClient_GetProfile(client, client->exportText, result, &client->thread));
    // The export text is freed before the callback, also when the result could not be allocated.
    std::free(client->exportText);
    client->exportText = nullptr;
    client->callback.getProfile(result, client->userData);
    QelError_FreeThreadError();
    return 0;
}

unsigned _GetProfileListThread(void* arg)
{
    auto* client = static_cast<BoxClient*>(arg);
    BoxClientGetProfileListResult* result = BoxClientGetProfileListResult_New();
    if (result) _BoxClient_Complete(result, _BoxClient_GetProfileList(client, result, &client->thread));
    // The callback runs on the worker thread with the result, or with null if allocation failed.
    client->callback.getProfileList(result, client->userData);
    QelError_FreeThreadError();
    return 0;
}

unsigned _RemoveProfileThread(void* arg)
{
    auto* client = static_cast<BoxClient*>(arg);
    BoxClientRemoveProfileResult* result = BoxClientRemoveProfileResult_New();
    if (result) _BoxClient_Complete(result, _BoxClient_RemoveProfile(client, client->clientId, &client->thread));
    // The ID copy made by BoxClient_RemoveProfile is freed before the callback, whatever the
    // outcome.
    std::free(client->clientId);
    client->clientId = nullptr;
    client->callback.removeProfile(result, client->userData);
    QelError_FreeThreadError();
    return 0;
}

// ---------------------------------------------------------------------------------------------
// exchanges

char* _BoxClient_Who(BoxClientFindBoxResult* result, const char* host, Thread* thread)
{
    ClientSocket sock;
    _BoxClient_PrepareSocket(&sock);
    SocketCloser closer{&sock};
    // The shorter BOX_CLIENT_WHO_TIMEOUT bounds each probe, since the search may try many hosts in
    // turn.
    if (!_BoxClient_Connect(&sock, host, BOX_CLIENT_WHO_TIMEOUT, thread)) return nullptr;

    BaseProtoRequestPtr request(BaseProtoRequset_New("WHO"));
    if (!request) return nullptr;
    if (!BaseProtoRequset_AddHeader(request.get(), "Charset", SystemInfo_Charset())) return nullptr;
    // The response is kept inside the request record, so it stays valid only while request lives.
    BaseProtoResponse* response = BaseProtoRequset_Invoke(request.get(), &sock, true);
    if (!response) return nullptr;
    if (response->status != 200) {
        _BoxClient_FailByStatus(response, _BoxClient_StatusToErrorCode(response->status));
        return nullptr;
    }

    // The body is copied so the in-place base64 decode works on a buffer of its own.
    BufferPtr body(Buffer_Copy(response->body));
    if (!body) return nullptr;
    if (!Buffer_Base64Decode(body.get())) return nullptr;
    IniReaderPtr reader(IniReader_New(reinterpret_cast<const char*>(body->data), body->length));
    if (!reader) return nullptr;

    // Each attempt starts from empty texts; a failed one may leave what it read.
    std::free(result->companyName);
    std::free(result->siteName);
    std::free(result->boxId);
    result->companyName = result->siteName = result->boxId = nullptr;
    // Customer/CompanyName, Customer/SiteName and Box/BoxID are all required; a read that succeeds
    // but yields null counts as no answer.
    if (!IniReader_Read(reader.get(), "Customer", "CompanyName", &result->companyName) || !result->companyName) {
        return nullptr;
    }
    if (!IniReader_Read(reader.get(), "Customer", "SiteName", &result->siteName) || !result->siteName) return nullptr;
    if (!IniReader_Read(reader.get(), "Box", "BoxID", &result->boxId) || !result->boxId) return nullptr;
    // The caller owns the returned heap copy of the host that answered.
    return strcpy_alloc(host);
}

bool BoxClient_Auth(ClientSocket* sock, const char* method, const char* login_id, const char* password,
                    Buffer** user_authenticate, Buffer** session_key)
{
    *user_authenticate = nullptr;
    *session_key = nullptr;
    // Both outputs are already null, so every failure leaves the caller with nothing to free.
    if (!login_id || !password) return QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "Need to call BoxClient_SetAuth");

    BaseProtoRequestPtr request(BaseProtoRequset_New(method));
    if (!request) return false;
    if (!BaseProtoRequset_AddHeader(request.get(), "User-ID", login_id)) return false;
    BaseProtoResponse* response = BaseProtoRequset_Invoke(request.get(), sock, false);
    if (!response) return false;
    // The first exchange must answer 307 with the headers below; any other status is mapped
    // through _BoxClient_StatusToErrorCode.
    if (response->status != 307) {
        return _BoxClient_FailByStatus(response, _BoxClient_StatusToErrorCode(response->status));
    }

    const char* password_type = BaseProtoResponse_GetHeader(response, "Password-Type");
    if (!password_type) return QEL_SET_ERROR(QEL_ERR_BOX, 0, "Password-Type not found");
    // The Password-Type header picks the digest used for every step below.
    const EVP_MD* md = Buffer_PasswordTypeToMd(password_type);
    if (!md) return QEL_SET_ERROR(QEL_ERR_BOX, 0, "invalid Password-Type :%s", password_type);
    const char* challenge = BaseProtoResponse_GetHeader(response, "Challenge");
    if (!challenge) return QEL_SET_ERROR(QEL_ERR_BOX, 0, "Challenge not found");

    // K: the lower-case hex digest of the password. Every copy of it is wiped.
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    char k[2 * EVP_MAX_MD_SIZE + 1];
    uint8_t mac[EVP_MAX_MD_SIZE];
    unsigned int mac_len = 0;
    uint8_t key[EVP_MAX_MD_SIZE];
    unsigned int key_len = 0;
    // Each stack array is wiped on every return path, successful or not, when these guards leave
    // scope.
    struct Wipe {
        void* p;
        size_t n;
        ~Wipe() { OPENSSL_cleanse(p, n); }
    } wipe_digest{digest, sizeof digest}, wipe_k{k, sizeof k}, wipe_mac{mac, sizeof mac}, wipe_key{key, sizeof key};

    if (EVP_Digest(password, std::strlen(password), digest, &digest_len, md, nullptr) != 1) {
        ERR_clear_error();
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "EVP_Digest failed");
    }
    // With SHA-256 the digest has 32 bytes, so K is 64 hex characters.
    _BoxClient_ToHex(digest, digest_len, k);
    const size_t k_len = 2 * static_cast<size_t>(digest_len);
    const size_t challenge_len = std::strlen(challenge);

    // The authenticator is the HMAC of the challenge keyed with the hex text K, not with the raw
    // digest.
    if (!HMAC(md, k, static_cast<int>(k_len), reinterpret_cast<const uint8_t*>(challenge), challenge_len, mac,
              &mac_len)) {
        ERR_clear_error();
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "HMAC failed");
    }
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx) return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "malloc failed");
    // The session key is the digest of K followed by the challenge, kept as raw bytes.
    if (EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 || EVP_DigestUpdate(ctx.get(), k, k_len) != 1 ||
        EVP_DigestUpdate(ctx.get(), challenge, challenge_len) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), key, &key_len) != 1) {
        ERR_clear_error();
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "EVP_DigestFinal_ex failed");
    }

    char authenticate[2 * EVP_MAX_MD_SIZE + 1];
    _BoxClient_ToHex(mac, mac_len, authenticate);
    // The terminator is stored too (2*mac_len+1 bytes, 65 for SHA-256), so the buffer's data reads
    // as a string in _BoxClient_AuthText.
    BufferPtr auth_buf(_BoxClient_NewBufferWith(authenticate, static_cast<uint32_t>(2 * mac_len + 1)));
    if (!auth_buf) return false;
    SecretBufferPtr key_buf(_BoxClient_NewBufferWith(key, key_len));
    if (!key_buf) return false;
    *user_authenticate = auth_buf.release();
    *session_key = key_buf.release();
    return true;
}

namespace {

// Connects to the box and logs in for the method; the socket and both login
// outputs stay with the caller.
bool _BoxClient_Login(BoxClient* client, ClientSocket* sock, const char* method, Thread* thread, BufferPtr* auth,
                      SecretBufferPtr* key)
{
    // Login and the request that follows share this one connection, which the caller's
    // SocketCloser closes.
    if (!_BoxClient_Connect(sock, client->boxAddress, BOX_CLIENT_REQUEST_TIMEOUT, thread)) return false;
    Buffer* user_authenticate = nullptr;
    Buffer* session_key = nullptr;
    if (!BoxClient_Auth(sock, method, client->loginId, client->password, &user_authenticate, &session_key)) {
        return false;
    }
    auth->reset(user_authenticate);
    key->reset(session_key);
    return true;
}

const char* _BoxClient_AuthText(const BufferPtr& auth)
{
    // Valid as a string only because BoxClient_Auth stored the terminator.
    return reinterpret_cast<const char*>(auth->data);
}

bool _BoxClient_DoGetProfile(BoxClient* client, const char* export_text, BoxClientGetProfileResult* result,
                             Thread* thread)
{
    ClientSocket sock;
    _BoxClient_PrepareSocket(&sock);
    SocketCloser closer{&sock};
    BufferPtr auth;
    SecretBufferPtr key;
    if (!_BoxClient_Login(client, &sock, "PUBLISH", thread, &auth, &key)) return false;

    char host_name[128];
    // The host name buffer holds 128 bytes.
    if (!SystemInfo_HostName(host_name)) return false;
    BufferPtr encoded(_BoxClient_NewBufferWith(host_name, static_cast<uint32_t>(std::strlen(host_name))));
    // The host name is URL-encoded, then given a terminator so its data can serve as a header
    // value.
    if (!encoded || !Buffer_URLEncode(encoded.get()) || !Buffer_AppendNull(encoded.get())) return false;

    BaseProtoRequestPtr request(BaseProtoRequset_New("PUBLISH"));
    if (!request) return false;
    if (!BaseProtoRequset_AddHeader(request.get(), "User-Authenticate", _BoxClient_AuthText(auth)) ||
        !BaseProtoRequset_AddHeader(request.get(), "Charset", SystemInfo_Charset()) ||
        !BaseProtoRequset_AddHeader(request.get(), "Host-Name", reinterpret_cast<const char*>(encoded->data)) ||
        !BaseProtoRequset_SetBody(request.get(), export_text ? export_text : "")) {
        return false;
    }
    // The reply is the connection definition itself, with its keys: never in a log.
    request->response.secretBody = true;
    BaseProtoResponse* response = BaseProtoRequset_Invoke(request.get(), &sock, true);
    if (!response) return false;
    if (response->status != 200) {
        return _BoxClient_FailByStatus(response, _BoxClient_StatusToErrorCode(response->status));
    }
    // The definition text is the body block itself, taken out of the reply.
    Buffer* body = response->body;
    // After the terminator is added, the storage is moved to the result and the buffer emptied, so
    // freeing the request does not free the text; the text keeps the lines as received, the
    // closing empty line too.
    if (!Buffer_AppendNull(body)) return false;
    result->profileText = reinterpret_cast<char*>(body->data);
    body->data = nullptr;
    body->length = 0;
    body->capacity = 0;
    return true;
}

bool _BoxClient_DoGetProfileList(BoxClient* client, BoxClientGetProfileListResult* result, Thread* thread)
{
    ClientSocket sock;
    _BoxClient_PrepareSocket(&sock);
    SocketCloser closer{&sock};
    BufferPtr auth;
    SecretBufferPtr key;
    if (!_BoxClient_Login(client, &sock, "LIST", thread, &auth, &key)) return false;

    BaseProtoRequestPtr request(BaseProtoRequset_New("LIST"));
    if (!request) return false;
    if (!BaseProtoRequset_AddHeader(request.get(), "User-Authenticate", _BoxClient_AuthText(auth)) ||
        !BaseProtoRequset_AddHeader(request.get(), "Charset", SystemInfo_Charset())) {
        return false;
    }
    // With the challenge, the encrypted list would offer the password to an offline guess.
    request->response.secretBody = true;
    BaseProtoResponse* response = BaseProtoRequset_Invoke(request.get(), &sock, true);
    if (!response) return false;
    if (response->status != 200) {
        return _BoxClient_FailByStatus(response, _BoxClient_StatusToErrorCode(response->status));
    }

    SecretBufferPtr text(Buffer_Copy(response->body));
    if (!text) return false;
    // The copy is a secret buffer because it is decrypted in place with the session key from this
    // login.
    if (!_BoxClient_DecryptBody(text.get(), key.get())) return false;
    IniReaderPtr reader(IniReader_New(reinterpret_cast<const char*>(text->data), text->length));
    if (!reader) return false;
    // A stop request that came during the exchange ends the read here, before any entry is added
    // to the list.
    if (thread && Thread_StopEventFd(thread) >= 0 && Thread_WaitForSignal(thread, 0) == 0) {
        return QEL_SET_ERROR(QEL_ERR_CANCELED, 0, "reading the reply canceled");
    }

    // The box publishes at most two definitions per user.
    for (int n = 1; n <= 2; ++n) {
        char section[16];
        // "%02d" gives "Client01" and "Client02".
        std::snprintf(section, sizeof section, "Client%02d", n);
        bool end = false;
        // Entries added before a failing section stay in result->list.
        if (!_BoxClient_ReadListEntry(reader.get(), section, &result->list, &end)) return false;
        if (end) break;
    }
    return true;
}

bool _BoxClient_DoRemoveProfile(BoxClient* client, const char* client_id, Thread* thread)
{
    ClientSocket sock;
    _BoxClient_PrepareSocket(&sock);
    SocketCloser closer{&sock};
    BufferPtr auth;
    SecretBufferPtr key;
    if (!_BoxClient_Login(client, &sock, "DELETE", thread, &auth, &key)) return false;

    BaseProtoRequestPtr request(BaseProtoRequset_New("DELETE"));
    if (!request) return false;
    if (!BaseProtoRequset_AddHeader(request.get(), "User-Authenticate", _BoxClient_AuthText(auth)) ||
        !BaseProtoRequset_AddHeader(request.get(), "Client-ID", client_id ? client_id : "")) {
        return false;
    }
    BaseProtoResponse* response = BaseProtoRequset_Invoke(request.get(), &sock, false);
    if (!response) return false;
    // 434: the definition is already gone.
    if (response->status == 200 || response->status == 434) return true;
    return _BoxClient_FailByStatus(response, _BoxClient_StatusToErrorCode(response->status));
}

}  // namespace

bool _BoxClient_GetProfile(BoxClient* client, const char* export_text, BoxClientGetProfileResult* result,
                           Thread* thread)
{
    // On failure, malformed, crypt and encoding codes become QEL_ERR_BOX; others, such as canceled
    // or network, stay as they are.
    if (_BoxClient_DoGetProfile(client, export_text, result, thread)) return true;
    _BoxClient_MapRequestError();
    return false;
}

bool _BoxClient_GetProfileList(BoxClient* client, BoxClientGetProfileListResult* result, Thread* thread)
{
    // Same mapping as for the profile; a canceled read keeps QEL_ERR_CANCELED.
    if (_BoxClient_DoGetProfileList(client, result, thread)) return true;
    _BoxClient_MapRequestError();
    return false;
}

bool _BoxClient_RemoveProfile(BoxClient* client, const char* client_id, Thread* thread)
{
    // Status 434 already counted as success inside, so only other failures reach the mapping.
    if (_BoxClient_DoRemoveProfile(client, client_id, thread)) return true;
    _BoxClient_MapRequestError();
    return false;
}
