// The one rotating log file of a process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "QelError_linux.h"

// Plain record; every field starts zeroed, so `QelLogger lg;` and `QelLogger lg{}` are both ready for
// QelLogger_Open.
struct QelLogger {
    FILE* file = nullptr;
    char path[4096] = {};       // empty until an Open succeeded
    std::mutex lock;
    uint32_t generations = 0;
    uint32_t size_limit = 0;    // 0: none
    uint32_t current_size = 0;  // bytes in the live file
    uint32_t current_day = 0;   // UTC day number of the last line
    bool debug = false;
};

QelLogger* QelLogger_GetInstance();
bool QelLogger_Open(QelLogger* logger, const char* path, uint32_t generations, uint32_t size_limit, bool debug);
void QelLogger_Write(QelLogger* logger, const char* tag, const char* message);
void QelLogger_WriteDebug(QelLogger* logger, const char* message);
void QelLogger_WriteError(QelLogger* logger, const QelError* err);
void QelLogger_DumpRoutingTable(QelLogger* logger);
void _QelLogger_IcmpEcho(QelLogger* logger, const char* address);
bool _QelLogger_Rotate(QelLogger* logger);
bool _QelLogger_GetTimeStr(char* out, size_t room);

// Shorthands for the usual levels.
#define QEL_LOG_INFO(msg) QelLogger_Write(QelLogger_GetInstance(), "[info]", (msg))
#define QEL_LOG_WARN(msg) QelLogger_Write(QelLogger_GetInstance(), "[warn]", (msg))
#define QEL_LOG_ERROR(msg) QelLogger_Write(QelLogger_GetInstance(), "[error]", (msg))
#define QEL_LOG_DEBUG(msg) QelLogger_WriteDebug(QelLogger_GetInstance(), (msg))
