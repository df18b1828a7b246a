// Per-thread error record: every failing function of the plain modules records
// why here and returns false or null; the failure is logged where it ends.
#pragma once

#include <cstdint>

enum QelErrorCode : int32_t {
    QEL_ERR_NONE = 0,
    QEL_ERR_MALFORMED = 1,
    QEL_ERR_NETWORK = 2,
    QEL_ERR_CANCELED = 3,
    QEL_ERR_CRYPT = 5,
    QEL_ERR_ENCODING = 6,
    QEL_ERR_NOT_PROFILE = 16,
    QEL_ERR_PROFILE_VERSION = 17,
    QEL_ERR_PROFILE_INVALID = 18,
    QEL_ERR_ROOTCERT_KEYID = 19,
    QEL_ERR_ROOTCERT_VERIFY = 20,
    QEL_ERR_IMPORT_OLDER = 21,
    QEL_ERR_IMPORT_SAME = 22,
    QEL_ERR_IMPORT_NEWER = 23,
    QEL_ERR_IMPORT_FULL = 24,
    QEL_ERR_AAA = 32,
    QEL_ERR_AAA_AUTH = 33,
    QEL_ERR_AAA_RIGHT_INVALID = 34,
    QEL_ERR_AAA_RIGHT_EXPIRED = 35,
    QEL_ERR_AAA_BOX_DOWN = 36,
    QEL_ERR_AAA_LOCKED = 37,
    QEL_ERR_AAA_PASSWORD_POLICY = 38,
    QEL_ERR_AAA_PROFILE_INVALID = 39,
    QEL_ERR_AAA_RESTARTING = 40,
    QEL_ERR_LAN_UNREACHABLE = 64,
    QEL_ERR_VPN = 80,
    QEL_ERR_VPN_LIMIT = 81,
    QEL_ERR_STATIC_ADDR_OUTSIDE = 82,
    QEL_ERR_NO_LAN_ADDR = 83,
    QEL_ERR_ADDR_IN_USE = 84,
    QEL_ERR_LAN_CONFLICT = 85,
    QEL_ERR_VNET_CONFLICT = 86,
    QEL_ERR_NO_FREE_ADDR = 87,
    QEL_ERR_ROUTER_UNSUITED = 88,
    QEL_ERR_CONFLICT_ROUTES = 89,
    QEL_ERR_NO_ADAPTER = 90,
    QEL_ERR_ADAPTER_BUSY = 91,
    QEL_ERR_STATE_IDLE = 96,
    QEL_ERR_STATE_STARTING = 97,
    QEL_ERR_STATE_CONNECTED = 98,
    QEL_ERR_STATE_STOPPING = 99,
    QEL_ERR_BOX = 128,
    QEL_ERR_BOX_AUTH = 129,
    QEL_ERR_BOX_EXPIRED = 130,
    QEL_ERR_BOX_PUBLISH_LIMIT = 131,
    QEL_ERR_BOX_USER_INVALID = 132,
    QEL_ERR_BOX_439 = 133,
    QEL_ERR_BOX_NOT_FOUND = 134,
    QEL_ERR_BOX_406 = 135,
    QEL_ERR_NO_ENVKEY = 224,
    QEL_ERR_ENVKEY_UNREADABLE = 225,
    QEL_ERR_SYSTEM = 255,
};

struct QelError {
    int32_t code;
    char location[256];
    char message[1024];
    char extra[128];
};

// The calling thread's record, allocated zeroed on first use; null when it cannot be had.
QelError* _QelError_GetThreadError();
// Never null: falls back to one shared static record when the thread's cannot be had.
QelError* QelGetLastError();

// sys_errno is an errno value (0: none); its English text is appended after " :".
// Both always return false, so a failing function can end with `return QEL_SET_ERROR(...)`.
bool QelSetLastError(const char* func, const char* file, unsigned line, int32_t code, int sys_errno,
                     const char* format, ...) __attribute__((format(printf, 6, 7)));
bool QelSetLastErrorWithInfo(const char* func, const char* file, unsigned line, int32_t code, int sys_errno,
                             const char* extra, const char* format, ...) __attribute__((format(printf, 7, 8)));
void _QelError_SetLocation(QelError* err, const char* func, const char* file, unsigned line, int32_t code,
                           int sys_errno);

// A worker frees its record just before it ends.
void QelError_FreeThreadError();

#define QEL_SET_ERROR(code, sys_errno, ...) \
    QelSetLastError(__func__, __FILE__, __LINE__, (code), (sys_errno), __VA_ARGS__)
#define QEL_SET_ERROR_INFO(code, sys_errno, extra, ...) \
    QelSetLastErrorWithInfo(__func__, __FILE__, __LINE__, (code), (sys_errno), (extra), __VA_ARGS__)
