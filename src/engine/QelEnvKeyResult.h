// Result record of an environment key setup, handed once to its callback.
#pragma once

#include <cstdint>

#include "QelError_linux.h"

struct QelEnvKeySetupResult {
    uint8_t success;
    QelError error;  // the worker's error record when success is 0
};

// Success form, or failure form with a copy of the calling thread's error record;
// null ("malloc failed", code 255) when it cannot be allocated.
QelEnvKeySetupResult* _QelEnvKeySetupResult_New(bool success);
void QelEnvKeySetupResult_Free(QelEnvKeySetupResult* result);
