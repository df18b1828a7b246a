/*
 * Derives the launcher key by hashing the machine key followed by the host name. The result is
 * cached in a process-wide block guarded by a mutex. A failed computation leaves the cache unset,
 * so the next call tries again.
 */
#include "VpnCmdProxyAuthKey.h"

#include <cstring>
#include <memory>
#include <mutex>

#include <openssl/evp.h>

#include "AutoFree.h"
#include "Buffer.h"
#include "Buffer_crypt.h"
#include "SystemInfo_linux.h"

namespace {

std::mutex g_lock;
bool g_ready = false;
uint8_t g_key[32];

bool Compute(uint8_t out[32])
{
    uint8_t machine_key[32];
    char name[128];
    if (!SystemInfo_GetUniqueId(machine_key) || !SystemInfo_HostName(name)) return false;
    BufferPtr buf(Buffer_New());
    if (!buf) return false;
    if (!Buffer_Append(buf.get(), machine_key, sizeof machine_key) || !Buffer_AppendStr(buf.get(), name) ||
        !Buffer_Digest(buf.get(), EVP_sha256()))
        return false;
    // The first 32 bytes of the buffer after Buffer_Digest are taken as the key.
    std::memcpy(out, buf->data, 32);
    return true;
}

}  // namespace

const uint8_t* VpnCmdProxyAuthKey_Get()
{
    // Held across the computation so two first callers get the same block.
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_ready) return g_key;
    if (!Compute(g_key)) return nullptr;
    g_ready = true;
    return g_key;
}
