// Result records of the box client's operations and the list of the
// connection definitions that the tovra-box has published for the user.
#pragma once

#include <cstdint>
#include <ctime>

#include "QelError_linux.h"

// One connection definition published for the user.
struct PublishedQelProfile {
    char* clientId;
    char* hostName;           // the computer name the box recorded at publication
    struct tm createdTime;
    struct tm lastLoginTime;  // all zero: no login yet
};

constexpr uint32_t PUBLISHED_QEL_PROFILE_LIST_MAX = 4;

// Embedded in its result; the entries belong to it.
struct PublishedQelProfileList {
    PublishedQelProfile* entries[PUBLISHED_QEL_PROFILE_LIST_MAX];
    uint32_t count;
};

// Zeroed entry; null ("malloc failed", code 255) when it cannot be had.
PublishedQelProfile* PublishedQelProfile_New();
void PublishedQelProfile_Free(PublishedQelProfile* profile);
// Stores the entry in the next slot; "can not add anymore" (code 255) when full.
bool PublishedQelProfileList_Add(PublishedQelProfileList* list, PublishedQelProfile* profile);
// Frees every entry (not the list, which is embedded) and leaves it empty.
void PublishedQelProfileList_Free(PublishedQelProfileList* list);

// Each record is allocated zeroed by its worker, handed once to the callback and
// then owned by the receiver. On success error is all zero; on failure it is a
// copy of the worker's error record.
struct BoxClientFindBoxResult {
    uint8_t success;
    char* companyName;  // a failed search may still hold texts of a partly read answer
    char* siteName;
    char* boxId;
    QelError error;
};

struct BoxClientGetProfileResult {
    uint8_t success;
    char* profileText;  // the reply body as received, its closing empty line included
    QelError error;
};

struct BoxClientGetProfileListResult {
    uint8_t success;
    PublishedQelProfileList list;
    QelError error;
};

struct BoxClientRemoveProfileResult {
    uint8_t success;
    QelError error;
};

// Zeroed records; null ("malloc failed", code 255) when they cannot be had.
BoxClientFindBoxResult* BoxClientFindBoxResult_New();
BoxClientGetProfileResult* BoxClientGetProfileResult_New();
BoxClientGetProfileListResult* BoxClientGetProfileListResult_New();
BoxClientRemoveProfileResult* BoxClientRemoveProfileResult_New();

// The receiver's release: the texts or entries a record holds, then the record.
void BoxClientFindBoxResult_Free(BoxClientFindBoxResult* result);
void BoxClientGetProfileResult_Free(BoxClientGetProfileResult* result);
void BoxClientGetProfileListResult_Free(BoxClientGetProfileListResult* result);
void BoxClientRemoveProfileResult_Free(BoxClientRemoveProfileResult* result);
