// The per-user store of connection definitions: the summary in memory and on disk.
#pragma once

#include <linux/limits.h>

#include <cstdint>
#include <ctime>

#include "QelEnvKey.h"
#include "QelProfileUpdateInfo.h"

enum QelProfileListSortKey : int32_t {
    QEL_SORT_COMPANY_ASC = 0,
    QEL_SORT_COMPANY_DESC = 1,
    QEL_SORT_TIME_ASC = 2,
    QEL_SORT_TIME_DESC = 3,
};

struct QelProfileSummary {
    char rakPath[PATH_MAX];
    char updateInfoPath[PATH_MAX];
    char* boxId;
    char* companyName;
    char* siteName;
    char* keyType;
    struct tm createTime;
    char* previousUser;
    int32_t countOfAuthFailure;
};

struct QelProfileList {
    char dir[PATH_MAX];
    QelEnvKey* envKey;
    uint32_t count;
    uint32_t capacity;
    uint32_t maximum;  // 140
    QelProfileSummary* entries;
    QelProfileListSortKey sortKey;
};

bool QelProfileList_Init(QelProfileList* list, const char* dir, QelEnvKey* key);
// Finishes or drops a change that a stopped process left unfinished, then reads the summary.
bool QelProfileList_Load(QelProfileList* list);
int QelProfileList_GetIndexWithBodId(QelProfileList* list, const char* box_id);
// Import, removal and update change a box's files as a whole. They fail also when the change was
// recorded but a later step failed: the list then shows the change, and the next import, update,
// removal or load finishes the files.
int _QelProfileList_ImportWithTempFile(QelProfileList* list, const char* path, bool overwrite);
bool QelProfileList_Remove(QelProfileList* list, int index);
bool QelProfileList_RemoveAll(QelProfileList* list);
bool QelProfileList_Update(QelProfileList* list, const QelProfileUpdateInfo* info);
bool QelProfileList_Sort(QelProfileList* list, int key);
// Frees every entry and the array (the list itself is embedded).
void QelProfileList_Release(QelProfileList* list);

bool _QelProfileList_Store(QelProfileList* list, const QelProfileSummary* extra, int leave_out);
bool _QelProfileList_AllocList(QelProfileList* list);
bool _QelProfileList_UpdateEntry(QelProfileList* list, int index, const char* company, const char* site,
                                 const char* previous_user);
bool _QelProfileList_CheckIndex(const QelProfileList* list, int index);
// A box id becomes a file name: refuse separators, ".", "..", control characters
// and overlong ids.
bool _QelProfileList_CheckBoxId(const char* box_id);

// Test hook, null in normal runs: called between the file-system steps of the store so that a
// test can stop the process there. Steps: 1 temporary file created, 2 after each written chunk,
// 3 flushed to the disk, 4 closed (1-4 also for staged update information), 5 temporary file
// deleted (empty list), 6 renamed over the summary, 7 any other step of an import, update or
// removal (a file moved or deleted, the journal written or removed).
extern void (*_QelProfileList_TestHookStep)(int step);

bool _QelProfileSummary_Init(QelProfileSummary* entry, const char* rak_path, const char* update_info_path,
                             const char* box_id, const char* company, const char* site, const char* key_type,
                             const struct tm* create_time, int32_t count_of_auth_failure);
void _QelProfileSummary_Free(QelProfileSummary* entry);
