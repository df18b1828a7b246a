// The engine's side of the PC set-up on the office LAN: finds the customer's
// tovra-box, logs in to it and asks it to publish, list or invalidate the
// user's connection definitions. Each operation runs on the box client's one
// worker thread and ends with the owner's callback.
#pragma once

#include <cstdint>

#include "BoxClientResult.h"
#include "Buffer.h"
#include "ClientSocket.h"
#include "Thread_linux.h"
#include "TraceRouteCmd_linux.h"

struct QelEnvKey;

constexpr int32_t BOX_CLIENT_PORT = 6654;
constexpr uint32_t BOX_CLIENT_EXPORT_TEXT_SIZE = 10240;
constexpr uint32_t BOX_CLIENT_WHO_TIMEOUT = 10;
constexpr uint32_t BOX_CLIENT_REQUEST_TIMEOUT = 30;
// The default broker host name: the search tries it first and runs the
// traceroute toward it. Setting "BoxHostName" of section "tovra-access" in the
// config file; the environment's TOVRA_BOX_HOST overrides both.
constexpr char BOX_CLIENT_DEFAULT_HOST_NAME[] = "broker.tovra-access.net";

typedef void (*BoxClientFindBoxCallback)(BoxClientFindBoxResult* result, void* user_data);
typedef void (*BoxClientGetProfileCallback)(BoxClientGetProfileResult* result, void* user_data);
typedef void (*BoxClientGetProfileListCallback)(BoxClientGetProfileListResult* result, void* user_data);
typedef void (*BoxClientRemoveProfileCallback)(BoxClientRemoveProfileResult* result, void* user_data);

// The completion callback of the current operation; its kind follows the operation.
union BoxClientCallback {
    BoxClientFindBoxCallback findBox;
    BoxClientGetProfileCallback getProfile;
    BoxClientGetProfileListCallback getProfileList;
    BoxClientRemoveProfileCallback removeProfile;
};

struct BoxClient {
    char* boxAddress;  // null before a search: automatic search
    char* loginId;
    char* password;
    Thread thread;     // worker of the current or last operation
    char* exportText;  // BOX_CLIENT_EXPORT_TEXT_SIZE bytes while a publication runs
    char* clientId;    // while a removal runs
    BoxClientCallback callback;
    void* userData;
};

// Zeroed record; null ("malloc failed", code 255) when it cannot be had.
BoxClient* BoxClient_New();
// Replaces login ID and password with heap copies of the given texts.
bool BoxClient_SetAuth(BoxClient* client, const char* login_id, const char* password);
// Joins a worker still running, closes its stop event, frees the texts and the
// record. Not to be called from a callback (the worker would join itself).
void BoxClient_Free(BoxClient* client);

// Each returns true when the worker was started (one callback follows), false
// with the error record set otherwise (no callback).
bool BoxClient_FindBox(BoxClient* client, BoxClientFindBoxCallback callback, void* user_data);
bool BoxClient_GetProfile(BoxClient* client, QelEnvKey* key, BoxClientGetProfileCallback callback,
                          void* user_data);
bool BoxClient_GetProfileList(BoxClient* client, BoxClientGetProfileListCallback callback, void* user_data);
bool BoxClient_RemoveProfile(BoxClient* client, const PublishedQelProfile* profile,
                             BoxClientRemoveProfileCallback callback, void* user_data);

// The box login on a connected socket, before the request it authorises.
// user_authenticate receives the zero-terminated "User-Authenticate" text and
// session_key the digest-long key of the encrypted replies; both null on
// failure. The caller frees them.
bool BoxClient_Auth(ClientSocket* sock, const char* method, const char* login_id, const char* password,
                    Buffer** user_authenticate, Buffer** session_key);

// Exchanges run on a worker.
char* _BoxClient_Who(BoxClientFindBoxResult* result, const char* host, Thread* thread);
bool _BoxClient_GetProfile(BoxClient* client, const char* export_text, BoxClientGetProfileResult* result,
                           Thread* thread);
bool _BoxClient_GetProfileList(BoxClient* client, BoxClientGetProfileListResult* result, Thread* thread);
bool _BoxClient_RemoveProfile(BoxClient* client, const char* client_id, Thread* thread);
int32_t _BoxClient_StatusToErrorCode(int32_t status);

// Workers.
unsigned _FindBoxThread(void* arg);
unsigned _GetProfileThread(void* arg);
unsigned _GetProfileListThread(void* arg);
unsigned _RemoveProfileThread(void* arg);

// Shared with the last-login client.
// Records the failure of a reply's status with the given code and the status
// text as message. Status 0 (nothing read) keeps the message of the failed read,
// and a cancellation stays one.
bool _BoxClient_FailByStatus(const struct BaseProtoResponse* response, int32_t code);
// Base64-decodes an encrypted reply body and decrypts it with AES-256-CBC under
// the session key (zero IV). A text whose padding does not check out (wrong
// key, damaged or cut text) fails with code 5.
bool _BoxClient_DecryptBody(Buffer* body, const Buffer* session_key);
// The port of the box's service (BOX_CLIENT_PORT); tests on loopback change it.
int32_t _BoxClient_Port();
void _BoxClient_SetPort(int32_t port);
// The default broker host name (see BOX_CLIENT_DEFAULT_HOST_NAME); false when
// the config file cannot be read or names an unusable host.
bool _BoxClient_DefaultHostName(char out[TRACEROUTE_HOST_MAX + 1]);
