// Makes the broker client that fits a connection definition's security architecture.
#pragma once

#include <cstdint>

#include "AaaClient.h"

// Version 1 (the second architecture) gives the version-2 bind; any other: null, code 255.
AaaClient* AaaClientFactory_Create(int32_t security_arch_ver);
