#include "QelProfileBody.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "QelError_linux.h"
#include "QelProfileList.h"

QelProfileBody* QelProfileBody_New(const QelProfileSummary* entry, QelEnvKey* key)
{
    auto* body = static_cast<QelProfileBody*>(std::calloc(1, sizeof(QelProfileBody)));
    if (!body) {
        QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "malloc failed");
        return nullptr;
    }
    // The stored brokers of the last connection, when there are some; the load also
    // adopts a file that a stopped store left under its temporary name.
    QelProfileUpdateInfo info;
    QelProfileUpdateInfo_Init(&info);
    bool ok = true;
    if (entry->updateInfoPath[0] != '\0') ok = QelProfileUpdateInfo_Load(&info, entry->updateInfoPath);
    if (ok) ok = _LoadProfileBodyAndToReg(body, key, entry->rakPath, &info);
    QelProfileUpdateInfo_Free(&info);
    if (!ok) {
        QelProfileBody_Free(body);
        return nullptr;
    }
    return body;
}

void QelProfileBody_Free(QelProfileBody* body)
{
    if (!body) return;
    std::free(body->boxId);
    std::free(body->companyName);
    std::free(body->siteName);
    std::free(body->createdTimeText);
    std::free(body->aaaServerAddress[0]);
    std::free(body->aaaServerAddress[1]);
    std::free(body->clientId);
    std::free(body->qelKey);
    std::free(body->aaaKey);
    std::free(body->keyType);
    std::free(body->pkcs12);
    EVP_PKEY_free(body->caPublicKey);
    std::free(body->rootCertKeyId);
    std::free(body->passwordType);
    std::free(body);
}

bool QelProfileBody_ExportPkcs12(const QelProfileBody* body, const char* path)
{
    if (!body->pkcs12 || body->pkcs12Length == 0) return QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "pksc12 is not set");
    // The bundle holds the PC's private key: the owner alone may read it.
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "fopen failed :%s", path);
    bool ok = true;
    if (fchmod(fd, 0600) != 0) ok = QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "fopen failed :%s", path);
    uint32_t done = 0;
    while (ok && done < body->pkcs12Length) {
        ssize_t n = write(fd, body->pkcs12 + done, body->pkcs12Length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = QEL_SET_ERROR(QEL_ERR_SYSTEM, n < 0 ? errno : EIO, "write failed :%s", path);
            break;
        }
        done += static_cast<uint32_t>(n);
    }
    if (close(fd) != 0 && ok) ok = QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "write failed :%s", path);
    // A cut bundle is of no use and still holds part of the key.
    if (!ok) unlink(path);
    return ok;
}
