/*
 * Builds and frees the heap records in which the connection manager reports a start or a stop. A
 * start result is zeroed by calloc and then filled from the bind reply, the profile body and, when
 * given, the last-login information. That information's message strings and update information are
 * moved in rather than copied. Any failure frees the partly built record and returns null with the
 * error set. Stop results hold no heap strings: one form is success, the other carries a copy of
 * an error record, and plain free releases either.
 */
#include "QelConnMgrResult.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "QelUtil.h"

namespace {

// A heap copy that keeps "none" as none; false only when a copy failed.
bool CopyText(const char* text, char** out)
{
    *out = nullptr;
    // A null source is not a failure, so an absent optional field such as a missing host name does
    // not abort the build.
    if (!text) return true;
    *out = strcpy_alloc(text);
    // False only when strcpy_alloc returned null for a non-null text.
    return *out != nullptr;
}

// Takes over a heap string and clears the source.
char* Take(char** source)
{
    // After this the source owns nothing, so freeing the source later cannot free the same string
    // twice.
    char* taken = *source;
    *source = nullptr;
    return taken;
}

}  // namespace

QelConnMgrStartConnResult* _QelConnMgrStartConnResult_New()
{
    // calloc starts every pointer at null, so QelConnMgrStartConnResult_Free can run at any point
    // of a partial build.
    auto* result = static_cast<QelConnMgrStartConnResult*>(std::calloc(1, sizeof(QelConnMgrStartConnResult)));
    if (!result) {
        QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "malloc failed");
        return nullptr;
    }
    // Must run before the record is returned, because Free always passes updateInfo to
    // QelProfileUpdateInfo_Free.
    QelProfileUpdateInfo_Init(&result->updateInfo);
    return result;
}

void QelConnMgrStartConnResult_Free(QelConnMgrStartConnResult* result)
{
    if (!result) return;
    // free(nullptr) does nothing, so fields that were never set need no check.
    std::free(result->lastLoginHostName);
    std::free(result->title);
    std::free(result->text);
    std::free(result->url);
    QelProfileUpdateInfo_Free(&result->updateInfo);
    std::free(result);
}

QelConnMgrStartConnResult* QelConnMgrStartConnResult_NewWithTrueResult(const QelProfileBody* body,
                                                                       const AaaBindResponse* bind, LastLogInfo* info,
                                                                       const char* loginId, int32_t collisionKind)
{
    QelConnMgrStartConnResult* result = _QelConnMgrStartConnResult_New();
    if (!result) return nullptr;
    // Each later failure returns through this, so the partly filled record is released with
    // everything it already owns.
    auto fail = [result]() -> QelConnMgrStartConnResult* {
        QelConnMgrStartConnResult_Free(result);
        return nullptr;
    };

    result->success = true;
    // Each address is written as text into its fixed array, bounded by that array's size; a
    // failure to format either address fails the whole result.
    if (!Ipaddr_GetStr(&bind->boxAddress, result->boxAddressText, sizeof result->boxAddressText) ||
        !Ipaddr_GetStr(&bind->virtualBoxAddress, result->virtualBoxAddressText,
                       sizeof result->virtualBoxAddressText))
        return fail();
    result->collisionKind = collisionKind;

    // Only the second architecture is accepted; any other value fails even though the addresses
    // are already formatted.
    if (body->securityArchVer != QEL_SECURITY_ARCH_2) {
        QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "Unkown QelSecurityArchVer :%d", static_cast<int>(body->securityArchVer));
        return fail();
    }

    if (info) {
        // The host name is copied, so info keeps its own; the message strings and update
        // information below are taken over.
        if (!CopyText(info->lastLoginHostName, &result->lastLoginHostName)) return fail();
        result->lastLoginTime = info->lastLoginTime;
        result->expiryDate = info->expiryDay;
        result->maxVpnConnectionTerm = info->maxVpnConnectionTerm;
        result->vpnConnectionConfirmInterval = info->vpnConnectionConfirmInterval;
        result->messageType = info->messageType;
        // Cleared together with the moved strings, so info no longer reports a message whose texts
        // it has given away.
        info->messageType = 0;
        result->title = Take(&info->title);
        result->text = Take(&info->text);
        result->url = Take(&info->url);
        QelProfileUpdateInfo_Move(&info->updateInfo, &result->updateInfo);
    }
    // The box ID and the user of this login replace what the reply brought.
    std::free(result->updateInfo.boxId);
    // Both are freed and nulled before copying. If the first copy fails, the second field is
    // already null and fail() frees nothing twice.
    std::free(result->updateInfo.previousUser);
    result->updateInfo.boxId = nullptr;
    result->updateInfo.previousUser = nullptr;
    if (!CopyText(body->boxId, &result->updateInfo.boxId)) return fail();
    // A null loginId leaves previousUser null and still succeeds.
    if (!CopyText(loginId, &result->updateInfo.previousUser)) return fail();
    return result;
}

QelConnMgrStopConnResult* _QelConnMgrStopConnResult_New()
{
    auto* result = static_cast<QelConnMgrStopConnResult*>(std::calloc(1, sizeof(QelConnMgrStopConnResult)));
    if (!result) {
        QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "malloc failed");
        return nullptr;
    }
    // calloc has already zeroed error, so the success form needs only this flag.
    result->success = true;
    return result;
}

QelConnMgrStopConnResult* _QelConnMgrStopConnResult_New(const QelError* error)
{
    auto* result = static_cast<QelConnMgrStopConnResult*>(std::calloc(1, sizeof(QelConnMgrStopConnResult)));
    if (!result) {
        QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "malloc failed");
        return nullptr;
    }
    result->success = false;
    // The whole error record is copied, so the caller's record may change or go away afterwards.
    result->error = *error;
    return result;
}
