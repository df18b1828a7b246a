// Per-box update information (current names and brokers, from the last login)
// and the record of everything a last-login exchange yields.
#pragma once

#include <cstdint>
#include <ctime>

struct Buffer;

struct QelProfileUpdateInfo {
    char* boxId;
    char* companyName;
    char* siteName;
    char* previousUser;
    char* address[2];
    int32_t port[2];     // -1: absent
    int32_t udpPort[2];  // -1: absent
};

struct LastLogInfo {
    char* lastLoginHostName;
    struct tm lastLoginTime;
    struct tm expiryDay;
    int32_t maxVpnConnectionTerm;
    int32_t vpnConnectionConfirmInterval;
    int32_t messageType;  // 0 none, 1 other, 2 warning, 3 error
    char* title;
    char* text;
    char* url;
    QelProfileUpdateInfo updateInfo;
    char* sessionKey;
    char* sessionKeyExpiration;
    int32_t autoReconnectTermSinceDisconnection;
};

// A fresh record: strings null, ports -1.
void QelProfileUpdateInfo_Init(QelProfileUpdateInfo* info);
bool QelProfileUpdateInfo_Load(QelProfileUpdateInfo* info, const char* path);
bool QelProfileUpdateInfo_Store(const QelProfileUpdateInfo* info, const char* path);
// The encrypted file content of the record's addresses and ports, into out (replaced).
bool _QelProfileUpdateInfo_Encode(const QelProfileUpdateInfo* info, Buffer* out);
// Frees the six strings (the record is embedded) and leaves it fresh.
void QelProfileUpdateInfo_Free(QelProfileUpdateInfo* info);
// Moves every field to dst (which must be fresh) and leaves src fresh.
void QelProfileUpdateInfo_Move(QelProfileUpdateInfo* src, QelProfileUpdateInfo* dst);

// A fresh record: all zero, the update information's ports -1.
void LastLogInfo_Init(LastLogInfo* info);
void LastLogInfo_Free(LastLogInfo* info);
