#include "QelEnvKey.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "QelError_linux.h"

namespace {

// Copies a path into its field; one that does not fit fails instead of being cut,
// since a cut path would name another file.
bool _QelEnvKey_CopyPath(char* field, const char* path)
{
    if (!path) path = "";
    size_t length = std::strlen(path);
    if (length >= PATH_MAX) return QEL_SET_ERROR(QEL_ERR_SYSTEM, ENAMETOOLONG, "path is too long :%.200s", path);
    std::memcpy(field, path, length + 1);
    return true;
}

}  // namespace

QelEnvKey* QelEnvKey_New(const char* key_file_path, const char* root_cert_dir)
{
    auto* key = static_cast<QelEnvKey*>(std::calloc(1, sizeof(QelEnvKey)));
    if (!key) {
        QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "malloc failed");
        return nullptr;
    }
    if (!_QelEnvKey_CopyPath(key->keyFilePath, key_file_path) ||
        !_QelEnvKey_CopyPath(key->rootCertDir, root_cert_dir)) {
        std::free(key);
        return nullptr;
    }
    key->slotLock = new (std::nothrow) std::mutex;
    if (!key->slotLock) {
        QEL_SET_ERROR(QEL_ERR_SYSTEM, ENOMEM, "malloc failed");
        std::free(key);
        return nullptr;
    }
    return key;
}

void QelEnvKey_Destroy(QelEnvKey* key)
{
    if (!key) return;
    {
        std::unique_lock<std::mutex> lock;
        if (key->slotLock) lock = std::unique_lock<std::mutex>(*key->slotLock);
        // A worker that cannot be joined still uses the object: leave it to it.
        if (!Thread_Close(&key->setupThread)) return;
        if (key->Free) key->Free(key);
    }
    delete key->slotLock;
    std::free(key);
}
