/*
 * Allocates the box client's result records and published-profile entries zeroed, and releases
 * them together with the texts or entries they hold. Every constructor goes through one calloc
 * helper that records "malloc failed" under the caller's name. A list embedded in its record takes
 * entries one at a time up to its fixed capacity and frees them with that record. Every free
 * function accepts null.
 */
#include "BoxClientResult.h"

#include <cerrno>
#include <cstdlib>

namespace {

template <typename T>
T* _BoxClientResult_Alloc(const char* func)
{
    // calloc zeroes the record, so its text pointers start null and its error record stays all
    // zero until a failure copies one in.
    auto* record = static_cast<T*>(std::calloc(1, sizeof(T)));
    // Reported under the constructor that failed.
    if (!record) QelSetLastError(func, __FILE__, __LINE__, QEL_ERR_SYSTEM, errno, "malloc failed");
    return record;
}

}  // namespace

PublishedQelProfile* PublishedQelProfile_New()
{
    return _BoxClientResult_Alloc<PublishedQelProfile>(__func__);
}

void PublishedQelProfile_Free(PublishedQelProfile* profile)
{
    if (!profile) return;
    std::free(profile->clientId);
    std::free(profile->hostName);
    std::free(profile);
}

bool PublishedQelProfileList_Add(PublishedQelProfileList* list, PublishedQelProfile* profile)
{
    // With four entries already stored, a fifth add fails here and the entry stays the caller's to
    // free.
    if (list->count >= PUBLISHED_QEL_PROFILE_LIST_MAX) {
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "can not add anymore");
    }
    list->entries[list->count++] = profile;
    return true;
}

void PublishedQelProfileList_Free(PublishedQelProfileList* list)
{
    if (!list) return;
    // Clamping to the capacity keeps a count above four from indexing past the entries array.
    uint32_t count = list->count < PUBLISHED_QEL_PROFILE_LIST_MAX ? list->count : PUBLISHED_QEL_PROFILE_LIST_MAX;
    for (uint32_t i = 0; i < count; ++i) {
        PublishedQelProfile_Free(list->entries[i]);
        // Clearing each slot and the count lets a second free or a reuse of the list find it empty
        // instead of freeing the same entries twice.
        list->entries[i] = nullptr;
    }
    list->count = 0;
}

BoxClientFindBoxResult* BoxClientFindBoxResult_New()
{
    return _BoxClientResult_Alloc<BoxClientFindBoxResult>(__func__);
}

BoxClientGetProfileResult* BoxClientGetProfileResult_New()
{
    return _BoxClientResult_Alloc<BoxClientGetProfileResult>(__func__);
}

BoxClientGetProfileListResult* BoxClientGetProfileListResult_New()
{
    return _BoxClientResult_Alloc<BoxClientGetProfileListResult>(__func__);
}

BoxClientRemoveProfileResult* BoxClientRemoveProfileResult_New()
{
    return _BoxClientResult_Alloc<BoxClientRemoveProfileResult>(__func__);
}

void BoxClientFindBoxResult_Free(BoxClientFindBoxResult* result)
{
    if (!result) return;
    std::free(result->companyName);
    std::free(result->siteName);
    std::free(result->boxId);
    std::free(result);
}

void BoxClientGetProfileResult_Free(BoxClientGetProfileResult* result)
{
    if (!result) return;
    std::free(result->profileText);
    std::free(result);
}

void BoxClientGetProfileListResult_Free(BoxClientGetProfileListResult* result)
{
    if (!result) return;
    // The list is embedded in the record, so only its entries are freed here, and the record goes
    // last.
    PublishedQelProfileList_Free(&result->list);
    std::free(result);
}

void BoxClientRemoveProfileResult_Free(BoxClientRemoveProfileResult* result)
{
    std::free(result);
}
