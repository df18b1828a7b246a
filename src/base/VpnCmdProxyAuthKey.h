// The launcher key: SHA-256 of the machine key followed by the host name. The
// client sends it with every launcher request and the launcher recomputes it.
#pragma once

#include <cstdint>

// The 32 bytes, computed once per process and kept for its lifetime; null when
// the machine key or the host name cannot be had (the next call tries again).
const uint8_t* VpnCmdProxyAuthKey_Get();
