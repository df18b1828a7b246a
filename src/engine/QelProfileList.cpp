#include "QelProfileList.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "AutoFree.h"
#include "Buffer.h"
#include "Buffer_crypt.h"
#include "Directory.h"
#include "File.h"
#include "IniReader.h"
#include "QelError_linux.h"
#include "QelLogger.h"
#include "QelProfileBody.h"
#include "QelProfileUpdateInfo.h"
#include "QelUtil.h"
#include "SystemInfo_linux.h"

void (*_QelProfileList_TestHookStep)(int step) = nullptr;

namespace {

constexpr uint32_t kMaximum = 140;
constexpr uint32_t kGrowStep = 16;
constexpr size_t kMaxBoxIdLength = 128;
// Small write chunks so that the crash test can stop a write half way.
constexpr size_t kWriteChunk = 256;
constexpr uint32_t kCipherBlock = 16;

struct BodyFree {
    void operator()(QelProfileBody* body) const { QelProfileBody_Free(body); }
};
using BodyPtr = std::unique_ptr<QelProfileBody, BodyFree>;

void _Step(int step)
{
    if (_QelProfileList_TestHookStep) _QelProfileList_TestHookStep(step);
}

// A path that does not fit its field fails instead of being cut: a cut path names another file.
bool _FormPath(char* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool _FormPath(char* out, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int length = std::vsnprintf(out, PATH_MAX, format, args);
    va_end(args);
    if (length < 0 || length >= PATH_MAX) {
        out[0] = '\0';
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, ENAMETOOLONG, "path is too long");
    }
    return true;
}

bool _SummaryPath(const QelProfileList* list, char* out)
{
    return _FormPath(out, "%s%csummary.dat", list->dir, '/');
}

bool _SummaryTmpPath(const QelProfileList* list, char* out)
{
    return _FormPath(out, "%s%csummary.dat.tmp", list->dir, '/');
}

bool _EntryPaths(const QelProfileList* list, const char* box_id, char* rak_path, char* update_info_path)
{
    return _FormPath(rak_path, "%s%crak%c%s", list->dir, '/', '/', box_id) &&
           _FormPath(update_info_path, "%s%cupdate_info%c%s", list->dir, '/', '/', box_id);
}

bool _Exists(const char* path)
{
    struct stat st;
    return lstat(path, &st) == 0 || errno != ENOENT;
}

// Deletes a file when it exists; anything else than "not there" is a failure.
bool _UnlinkIfExists(const char* path)
{
    if (unlink(path) != 0 && errno != ENOENT) return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "unlink failed :%s", path);
    return true;
}

// A box id for a message: control characters as \xNN, overlong ids cut.
std::string _Printable(const char* text)
{
    std::string out;
    if (!text) return "(null)";
    try {
        for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
            if (out.size() >= 200) {
                out += "...";
                break;
            }
            if (*p < 0x20 || *p == 0x7F || *p == '\\') {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\x%02X", *p);
                out += escaped;
            } else {
                out += static_cast<char>(*p);
            }
        }
    } catch (const std::bad_alloc&) {
        return "";
    }
    return out;
}

time_t _PointInTime(const struct tm& time)
{
    struct tm copy = time;  // mktime normalises its argument
    return std::mktime(&copy);
}

// Names compare as unsigned bytes: strcmp is defined that way, whatever the signedness of char.
int _CompareNames(const char* a, const char* b)
{
    return std::strcmp(a ? a : "", b ? b : "");
}

bool _Less(int key, const QelProfileSummary& a, const QelProfileSummary& b)
{
    switch (key) {
    case QEL_SORT_COMPANY_ASC: {
        int c = _CompareNames(a.companyName, b.companyName);
        return c != 0 ? c < 0 : _CompareNames(a.siteName, b.siteName) < 0;
    }
    case QEL_SORT_COMPANY_DESC: {
        int c = _CompareNames(b.companyName, a.companyName);
        return c != 0 ? c < 0 : _CompareNames(b.siteName, a.siteName) < 0;
    }
    case QEL_SORT_TIME_ASC:
        return _PointInTime(a.createTime) < _PointInTime(b.createTime);
    default:
        return _PointInTime(a.createTime) > _PointInTime(b.createTime);
    }
}

void _AppendSection(std::string& text, int number, const QelProfileSummary& entry)
{
    char line[96];
    std::snprintf(line, sizeof line, "[Summary%d]\r\n", number);
    text += line;
    text += "BoxId=";
    text += entry.boxId;
    text += "\r\nCompanyName='";
    text += entry.companyName;
    text += "'\r\nSiteName='";
    text += entry.siteName;
    text += "'\r\n";
    const struct tm& t = entry.createTime;
    std::snprintf(line, sizeof line, "CreateTime=%04d/%02d/%02d %02d:%02d:%02d\r\n", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    text += line;
    text += "KeyType=";
    text += entry.keyType;
    text += "\r\n";
    if (entry.previousUser) {
        text += "PreviousUser=";
        text += entry.previousUser;
        text += "\r\n";
    }
    if (entry.countOfAuthFailure != 0) {
        std::snprintf(line, sizeof line, "CountOfAuthFailure=%d\r\n", entry.countOfAuthFailure);
        text += line;
    }
}

// Writes all bytes to a new file of the owner only and flushes it to the disk before closing.
// The temporary file is removed again on failure, so a later load never adopts half a file.
bool _WriteFile(const char* path, const Buffer* data, bool with_steps)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "fopen failed :%s", path);
    bool ok = true;
    // A file left by an earlier run may have another mode.
    if (fchmod(fd, 0600) != 0) ok = QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "fopen failed :%s", path);
    if (ok && with_steps) _Step(1);
    uint32_t done = 0;
    while (ok && done < data->length) {
        size_t chunk = std::min<size_t>(kWriteChunk, data->length - done);
        ssize_t n = write(fd, data->data + done, chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = QEL_SET_ERROR(QEL_ERR_SYSTEM, n < 0 ? errno : EIO, "fwrite failed :%s", path);
            break;
        }
        done += static_cast<uint32_t>(n);
        if (with_steps) _Step(2);
    }
    if (ok && fsync(fd) != 0) ok = QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "fsync failed :%s", path);
    if (ok && with_steps) _Step(3);
    if (close(fd) != 0 && ok) ok = QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "fclose failed :%s", path);
    if (ok && with_steps) _Step(4);
    if (!ok) unlink(path);
    return ok;
}

// Not File_ReadAll: a folder in the summary's place is a failed read ("fread failed"), as callers
// and tests expect, where File_ReadAll refuses it at the open.
bool _ReadFile(const char* path, Buffer* out)
{
    FilePtr file(std::fopen(path, "rbe"));
    if (!file) return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "fopen failed :%s", path);
    char chunk[1024];
    for (;;) {
        size_t n = std::fread(chunk, 1, sizeof chunk, file.get());
        if (n > 0 && !Buffer_Append(out, chunk, static_cast<uint32_t>(n))) return false;
        if (n < sizeof chunk) {
            if (std::ferror(file.get())) return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "fread failed :%s", path);
            return true;
        }
    }
}

char _AsciiLower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether the text has a line "[name]" (the reader's rules: CR LF line ends, blanks trimmed,
// names without regard to ASCII case).
bool _HasSection(const char* text, size_t length, const char* name)
{
    const char* end = text + strnlen(text, length);
    const size_t name_length = std::strlen(name);
    for (const char* line = text; line < end;) {
        const char* line_end = line;
        while (line_end < end && !(line_end[0] == '\r' && line_end + 1 < end && line_end[1] == '\n')) ++line_end;
        const char* begin = line;
        const char* stop = line_end;
        line = line_end < end ? line_end + 2 : end;
        while (begin < stop && (*begin == ' ' || *begin == '\t')) ++begin;
        while (stop > begin && (stop[-1] == ' ' || stop[-1] == '\t')) --stop;
        if (stop - begin != static_cast<ptrdiff_t>(name_length + 2) || *begin != '[' || stop[-1] != ']') continue;
        bool same = true;
        for (size_t i = 0; i < name_length && same; ++i) same = _AsciiLower(begin[1 + i]) == _AsciiLower(name[i]);
        if (same) return true;
    }
    return false;
}

// A summary that cannot be what a store wrote is kept aside before the list comes up without it,
// so the next store does not silently destroy the only copy.
bool _KeepDamaged(const QelProfileList* list, const Buffer* raw)
{
    char path[PATH_MAX];
    if (!_FormPath(path, "%s%csummary.dat.damaged", list->dir, '/')) return false;
    if (!_WriteFile(path, raw, false)) return false;
    char message[PATH_MAX + 64];
    std::snprintf(message, sizeof message, "summary.dat is damaged; a copy is kept as %s", path);
    QEL_LOG_WARN(message);
    return true;
}

enum ReadResult { READ_FAILED, READ_MISSING, READ_OK };

ReadResult _ReadValue(IniReader* reader, const char* section, const char* key, CharPtr* out)
{
    char* value = nullptr;
    if (!IniReader_Read(reader, section, key, &value)) return READ_FAILED;
    out->reset(value);
    return value ? READ_OK : READ_MISSING;
}

int32_t _LeadingNumber(const char* text)
{
    long value = std::strtol(text, nullptr, 10);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

// Reads section n into a new entry at the end of the list. READ_MISSING ends the list there.
ReadResult _LoadSection(QelProfileList* list, IniReader* reader, uint32_t n)
{
    char section[32];
    std::snprintf(section, sizeof section, "Summary%u", n);
    CharPtr box_id, company, site, create_time, key_type, previous_user, count_text;
    const struct {
        const char* key;
        CharPtr* value;
    } required[] = {
        {"BoxId", &box_id}, {"CompanyName", &company}, {"SiteName", &site},
        {"CreateTime", &create_time}, {"KeyType", &key_type},
    };
    for (const auto& item : required) {
        ReadResult result = _ReadValue(reader, section, item.key, item.value);
        if (result != READ_OK) return result;
    }
    ReadResult result = _ReadValue(reader, section, "PreviousUser", &previous_user);
    if (result == READ_FAILED) return result;
    result = _ReadValue(reader, section, "CountOfAuthFailure", &count_text);
    if (result == READ_FAILED) return result;

    struct tm time {};
    if (!str_to_tm(create_time.get(), &time)) return READ_MISSING;
    if (!_QelProfileList_CheckBoxId(box_id.get())) {
        char message[1200];
        std::snprintf(message, sizeof message, "summary.dat: the list ends at [%s]: %s", section,
                      QelGetLastError()->message);
        QEL_LOG_WARN(message);
        return READ_MISSING;
    }
    char rak_path[PATH_MAX];
    char update_info_path[PATH_MAX];
    if (!_EntryPaths(list, box_id.get(), rak_path, update_info_path)) return READ_FAILED;
    if (!_QelProfileList_AllocList(list)) return READ_FAILED;
    QelProfileSummary* entry = &list->entries[list->count];
    if (!_QelProfileSummary_Init(entry, rak_path, update_info_path, box_id.get(), company.get(), site.get(),
                                 key_type.get(), &time, count_text ? _LeadingNumber(count_text.get()) : 0)) {
        return READ_FAILED;
    }
    entry->previousUser = previous_user.release();
    ++list->count;
    return READ_OK;
}

void _SortNoCheck(QelProfileList* list)
{
    const int key = list->sortKey;
    std::sort(list->entries, list->entries + list->count,
              [key](const QelProfileSummary& a, const QelProfileSummary& b) { return _Less(key, a, b); });
}

bool _CopyField(char** out, const char* text)
{
    *out = strcpy_alloc(text);
    if (!*out) return QEL_SET_ERROR(QEL_ERR_SYSTEM, ENOMEM, "malloc failed");
    return true;
}

// What an entry held before a refresh, to put back when the refresh cannot be stored.
struct OldFields {
    char* companyName = nullptr;
    char* siteName = nullptr;
    char* previousUser = nullptr;
    bool companyReplaced = false;
    bool siteReplaced = false;
    bool previousUserReplaced = false;
    int32_t countOfAuthFailure = 0;
};

// -1 failure (nothing changed), 0 nothing to change, 1 changed. Replaced strings go to *old.
int _RefreshEntry(QelProfileList* list, int index, const char* company, const char* site, const char* previous_user,
                  OldFields* old)
{
    QelProfileSummary* entry = &list->entries[index];
    const bool new_company = company && _CompareNames(company, entry->companyName) != 0;
    const bool new_site = site && _CompareNames(site, entry->siteName) != 0;
    const bool new_user =
        previous_user && (!entry->previousUser || _CompareNames(previous_user, entry->previousUser) != 0);
    const bool reset_count = entry->countOfAuthFailure != 0;
    if (!new_company && !new_site && !new_user && !reset_count) return 0;

    // Copies first, so that a failed allocation changes nothing.
    char* company_copy = nullptr;
    char* site_copy = nullptr;
    char* user_copy = nullptr;
    if ((new_company && !_CopyField(&company_copy, company)) || (new_site && !_CopyField(&site_copy, site)) ||
        (new_user && !_CopyField(&user_copy, previous_user))) {
        std::free(company_copy);
        std::free(site_copy);
        std::free(user_copy);
        return -1;
    }
    old->countOfAuthFailure = entry->countOfAuthFailure;
    if (new_company) {
        old->companyName = entry->companyName;
        old->companyReplaced = true;
        entry->companyName = company_copy;
    }
    if (new_site) {
        old->siteName = entry->siteName;
        old->siteReplaced = true;
        entry->siteName = site_copy;
    }
    if (new_user) {
        old->previousUser = entry->previousUser;
        old->previousUserReplaced = true;
        entry->previousUser = user_copy;
    }
    entry->countOfAuthFailure = 0;
    if (new_company || new_site) _SortNoCheck(list);
    return 1;
}

void _FreeOld(OldFields* old)
{
    std::free(old->companyName);
    std::free(old->siteName);
    std::free(old->previousUser);
    *old = OldFields{};
}

// Puts the fields of a refresh back (the entry is found by box id, since a refresh may have sorted).
void _RestoreOld(QelProfileList* list, const char* box_id, OldFields* old)
{
    for (uint32_t i = 0; i < list->count; ++i) {
        QelProfileSummary* entry = &list->entries[i];
        if (std::strcmp(entry->boxId, box_id) != 0) continue;
        if (old->companyReplaced) std::swap(entry->companyName, old->companyName);
        if (old->siteReplaced) std::swap(entry->siteName, old->siteName);
        if (old->previousUserReplaced) std::swap(entry->previousUser, old->previousUser);
        entry->countOfAuthFailure = old->countOfAuthFailure;
        break;
    }
    const bool resort = old->companyReplaced || old->siteReplaced;
    _FreeOld(old);
    if (resort) _SortNoCheck(list);
}

void _DeleteEntryFiles(const QelProfileSummary* entry)
{
    unlink(entry->rakPath);
    unlink(entry->updateInfoPath);
}

// Drops entry index from the array (its strings freed).
void _DropEntry(QelProfileList* list, uint32_t index)
{
    _QelProfileSummary_Free(&list->entries[index]);
    std::memmove(&list->entries[index], &list->entries[index + 1],
                 (list->count - index - 1) * sizeof(QelProfileSummary));
    --list->count;
}

// Store files are the user's own: the file handed in may have been made with looser rights.
bool _MakePrivate(const char* path)
{
    if (chmod(path, 0600) != 0) return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "chmod failed :%s", path);
    return true;
}

// Builds the encrypted summary: the list without entry leave_out (-1: none), then extra when given.
bool _BuildSummary(const QelProfileList* list, const QelProfileSummary* extra, int leave_out, Buffer* out)
{
    std::string text;
    try {
        for (uint32_t i = 0; i <= list->count; ++i) {
            const QelProfileSummary* entry = nullptr;
            if (i < list->count && static_cast<int64_t>(i) != leave_out) entry = &list->entries[i];
            if (i == list->count) entry = extra;
            if (!entry) continue;
            const int number = (leave_out < 0 || static_cast<int64_t>(i) < leave_out) ? static_cast<int>(i)
                                                                                       : static_cast<int>(i) - 1;
            _AppendSection(text, number, *entry);
        }
    } catch (const std::bad_alloc&) {
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, ENOMEM, "malloc failed");
    }
    if (text.size() > INT32_MAX) return QEL_SET_ERROR(QEL_ERR_SYSTEM, ENOMEM, "malloc failed");
    if (!Buffer_Append(out, text.data(), static_cast<uint32_t>(text.size()))) return false;
    uint8_t store_key[32];
    if (!SystemInfo_GetStoreKey(store_key)) return false;
    return Buffer_Encrypt(out, EVP_aes_256_cbc(), store_key);
}

// An import, update or removal changes up to three files of one box: the definition, its summary
// entry and its update information. Each new file is first written or moved in under a fixed
// name in the data folder ("staged"); then the journal names the operation and the box; then the
// staged files are moved into place, the replaced ones deleted, and the journal removed. A load
// that finds the journal finishes the change; without it, staged files are a change that never
// happened and are deleted. So a stop at any point leaves the whole old or the whole new state.
enum JournalOp { JOURNAL_IMPORT, JOURNAL_UPDATE, JOURNAL_REMOVE };
const char* const kJournalOps[] = {"import", "update", "remove"};

struct StorePaths {
    char summary[PATH_MAX];
    char summaryTmp[PATH_MAX];
    char journal[PATH_MAX];
    char journalTmp[PATH_MAX];
    char stagedDefinition[PATH_MAX];
    char stagedUpdateInfo[PATH_MAX];
};

bool _StorePaths(const QelProfileList* list, StorePaths* paths)
{
    return _SummaryPath(list, paths->summary) && _SummaryTmpPath(list, paths->summaryTmp) &&
           _FormPath(paths->journal, "%s%cstore.journal", list->dir, '/') &&
           _FormPath(paths->journalTmp, "%s%cstore.journal.tmp", list->dir, '/') &&
           _FormPath(paths->stagedDefinition, "%s%crak.new", list->dir, '/') &&
           _FormPath(paths->stagedUpdateInfo, "%s%cupdate_info.new", list->dir, '/');
}

// Writes the next summary under its temporary name, where it waits for the journal.
bool _StageSummary(const QelProfileList* list, const StorePaths& paths, const QelProfileSummary* extra,
                   int leave_out)
{
    BufferPtr data(Buffer_New());
    if (!data || !_BuildSummary(list, extra, leave_out, data.get())) return false;
    return _WriteFile(paths.summaryTmp, data.get(), true);
}

// The journal's rename is the point from which the change counts as made.
bool _WriteJournal(const StorePaths& paths, JournalOp op, const char* box_id)
{
    std::string text;
    try {
        text = std::string("[Journal]\r\nOperation=") + kJournalOps[op] + "\r\nBoxId=" + box_id + "\r\n";
    } catch (const std::bad_alloc&) {
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, ENOMEM, "malloc failed");
    }
    const FileChunk chunk = {text.data(), text.size()};
    if (!File_WriteReplace(paths.journal, paths.journalTmp, &chunk, 1, 0600)) return false;
    _Step(7);
    return true;
}

// Keeps the first failure of a series of steps that all run.
struct FirstFailure {
    bool ok = true;
    QelError error{};
    void Note(bool result)
    {
        if (!result && ok) {
            ok = false;
            error = *QelGetLastError();
        }
    }
    bool Result() const
    {
        if (!ok) *QelGetLastError() = error;
        return ok;
    }
};

// A staged file moved into place; a staged file already gone was moved by an earlier run.
bool _MoveStaged(const char* staged, const char* target)
{
    if (!_Exists(staged)) return true;
    if (rename(staged, target) != 0) return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "rename failed :%s", target);
    return true;
}

bool _DeleteStep(const char* path)
{
    if (!_UnlinkIfExists(path)) return false;
    _Step(7);
    return true;
}

// Carries out a journalled change; every step may have been done before (a stop after it).
// Each step runs even when an earlier one failed; the journal stays until all have succeeded.
bool _Redo(const QelProfileList* list, const StorePaths& paths, JournalOp op, const char* box_id)
{
    char rak_path[PATH_MAX];
    char update_info_path[PATH_MAX];
    char update_info_tmp[PATH_MAX];
    if (!_EntryPaths(list, box_id, rak_path, update_info_path) ||
        !_FormPath(update_info_tmp, "%s.tmp", update_info_path)) {
        return false;
    }
    FirstFailure steps;
    switch (op) {
    case JOURNAL_IMPORT:
        steps.Note(_MoveStaged(paths.stagedDefinition, rak_path));
        _Step(7);
        // The update information of a replaced definition, or one left without a definition,
        // never belongs to the new one.
        steps.Note(_DeleteStep(update_info_path));
        steps.Note(_DeleteStep(update_info_tmp));
        break;
    case JOURNAL_UPDATE:
        steps.Note(_MoveStaged(paths.stagedUpdateInfo, update_info_path));
        _Step(7);
        steps.Note(_DeleteStep(update_info_tmp));
        break;
    case JOURNAL_REMOVE:
        break;
    }
    steps.Note(_MoveStaged(paths.summaryTmp, paths.summary));
    _Step(6);
    if (op == JOURNAL_REMOVE) {
        steps.Note(_DeleteStep(rak_path));
        steps.Note(_DeleteStep(update_info_path));
        steps.Note(_DeleteStep(update_info_tmp));
    }
    if (!steps.Result()) return false;
    // The moves must be on the disk before the journal that would redo them goes.
    File_SyncFolderOf(rak_path);
    File_SyncFolderOf(update_info_path);
    File_SyncFolderOf(paths.summary);
    if (!_UnlinkIfExists(paths.journal)) return false;
    _Step(7);
    File_SyncFolderOf(paths.journal);
    return true;
}

// Reads the journal. False with *valid false: it is not one this program writes.
bool _ReadJournal(const StorePaths& paths, JournalOp* op, std::string* box_id, bool* valid)
{
    *valid = false;
    BufferPtr data(Buffer_New());
    if (!data || !File_ReadAll(paths.journal, data.get())) return false;
    const uint32_t length = data->length;
    if (!Buffer_AppendNull(data.get())) return false;
    IniReaderPtr reader(IniReader_New(reinterpret_cast<const char*>(data->data), length));
    if (!reader) return false;
    CharPtr op_text;
    CharPtr box;
    if (_ReadValue(reader.get(), "Journal", "Operation", &op_text) == READ_FAILED ||
        _ReadValue(reader.get(), "Journal", "BoxId", &box) == READ_FAILED) {
        return false;
    }
    if (!op_text || !box || !_QelProfileList_CheckBoxId(box.get())) return true;
    for (int i = 0; i < 3; ++i) {
        if (std::strcmp(op_text.get(), kJournalOps[i]) != 0) continue;
        try {
            *box_id = box.get();
        } catch (const std::bad_alloc&) {
            return QEL_SET_ERROR(QEL_ERR_SYSTEM, ENOMEM, "malloc failed");
        }
        *op = static_cast<JournalOp>(i);
        *valid = true;
    }
    return true;
}

// Finishes a change whose journal was written. A journal that cannot be understood is dropped
// (logged): its staged files are then deleted as those of a change that never happened.
bool _FinishPending(const QelProfileList* list, const StorePaths& paths)
{
    if (!_Exists(paths.journal)) return true;
    JournalOp op = JOURNAL_IMPORT;
    std::string box_id;
    bool valid = false;
    if (!_ReadJournal(paths, &op, &box_id, &valid)) return false;
    if (valid) return _Redo(list, paths, op, box_id.c_str());
    char message[PATH_MAX + 64];
    std::snprintf(message, sizeof message, "%s is damaged; the unfinished change it names is dropped",
                  paths.journal);
    QEL_LOG_WARN(message);
    if (!_UnlinkIfExists(paths.journal)) return false;
    File_SyncFolderOf(paths.journal);
    return true;
}

// Before a load: finish a journalled change, or delete the staged files of one that was never
// journalled. Their next summary then goes too, also when no summary exists yet (the first
// import), where the load would otherwise adopt it.
bool _Recover(const QelProfileList* list, const StorePaths& paths)
{
    // A journal that was never renamed into place is nothing.
    unlink(paths.journalTmp);
    if (!_FinishPending(list, paths)) return false;
    bool staged = false;
    for (const char* path : {paths.stagedDefinition, paths.stagedUpdateInfo}) {
        if (!_Exists(path)) continue;
        staged = true;
        if (!_UnlinkIfExists(path)) return false;
    }
    // Beside a summary the temporary one is never read, so its deletion is only tidying.
    if (_Exists(paths.summary)) {
        unlink(paths.summaryTmp);
    } else if (staged && !_UnlinkIfExists(paths.summaryTmp)) {
        return false;
    }
    return true;
}

}  // namespace

bool _QelProfileList_CheckBoxId(const char* box_id)
{
    bool valid = box_id && box_id[0] != '\0' && std::strcmp(box_id, ".") != 0 && std::strcmp(box_id, "..") != 0 &&
                 strnlen(box_id, kMaxBoxIdLength + 1) <= kMaxBoxIdLength;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(box_id); valid && *p; ++p) {
        if (*p == '/' || *p < 0x20 || *p == 0x7F) valid = false;
    }
    if (valid) {
        // The summary reader trims blanks and strips one pair of quotes, so such an id
        // would come back as another one; and "<id>.tmp" is the temporary name of
        // box <id>'s update information.
        size_t len = std::strlen(box_id);
        char first = box_id[0];
        char last = box_id[len - 1];
        valid = first != ' ' && first != '\t' && last != ' ' && last != '\t' && first != '\'' &&
                first != '"' && last != '\'' && last != '"' &&
                !(len >= 4 && std::strcmp(box_id + len - 4, ".tmp") == 0);
    }
    if (!valid) return QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "invalid box_id :%s", _Printable(box_id).c_str());
    return true;
}

bool _QelProfileSummary_Init(QelProfileSummary* entry, const char* rak_path, const char* update_info_path,
                             const char* box_id, const char* company, const char* site, const char* key_type,
                             const struct tm* create_time, int32_t count_of_auth_failure)
{
    *entry = QelProfileSummary{};
    if (strnlen(rak_path, PATH_MAX) >= PATH_MAX || strnlen(update_info_path, PATH_MAX) >= PATH_MAX) {
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, ENAMETOOLONG, "path is too long");
    }
    std::strcpy(entry->rakPath, rak_path);
    std::strcpy(entry->updateInfoPath, update_info_path);
    entry->boxId = strcpy_alloc(box_id);
    entry->companyName = strcpy_alloc(company);
    entry->siteName = strcpy_alloc(site);
    entry->keyType = strcpy_alloc(key_type);
    if (!entry->boxId || !entry->companyName || !entry->siteName || !entry->keyType) {
        _QelProfileSummary_Free(entry);
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, ENOMEM, "malloc failed");
    }
    entry->createTime = *create_time;
    entry->countOfAuthFailure = count_of_auth_failure;
    return true;
}

void _QelProfileSummary_Free(QelProfileSummary* entry)
{
    if (!entry) return;
    std::free(entry->boxId);
    std::free(entry->companyName);
    std::free(entry->siteName);
    std::free(entry->keyType);
    std::free(entry->previousUser);
    entry->boxId = entry->companyName = entry->siteName = entry->keyType = entry->previousUser = nullptr;
}

bool QelProfileList_Init(QelProfileList* list, const char* dir, QelEnvKey* key)
{
    *list = QelProfileList{};
    list->maximum = kMaximum;
    list->sortKey = QEL_SORT_COMPANY_ASC;
    list->envKey = key;
    if (!dir || strnlen(dir, PATH_MAX) >= PATH_MAX) {
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, ENAMETOOLONG, "path is too long");
    }
    std::strcpy(list->dir, dir);

    char path[PATH_MAX];
    for (const char* folder : {"rak", "update_info"}) {
        if (!_FormPath(path, "%s%c%s", list->dir, '/', folder)) return false;
        if (!_Exists(path) && !Directory_Make(path)) return false;
    }
    return true;
}

bool QelProfileList_Load(QelProfileList* list)
{
    StorePaths paths;
    if (!_StorePaths(list, &paths) || !_Recover(list, paths)) return false;
    const char* summary_path = paths.summary;
    const char* tmp_path = paths.summaryTmp;
    if (!_Exists(summary_path)) {
        if (!_Exists(tmp_path)) return true;
        // A write that stopped after the old summary was gone left the new one under the temporary name.
        if (rename(tmp_path, summary_path) != 0) {
            return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "rename failed :%s", summary_path);
        }
    }

    BufferPtr data(Buffer_NewWithSize(1024));
    if (!data || !_ReadFile(summary_path, data.get())) return false;
    BufferPtr raw(Buffer_Copy(data.get()));
    if (!raw) return false;

    uint8_t store_key[32];
    if (!SystemInfo_GetStoreKey(store_key)) return false;
    // What a store writes is whole cipher blocks, at least one.
    bool damaged = data->length == 0 || data->length % kCipherBlock != 0;
    if (!Buffer_Decrypt(data.get(), EVP_aes_256_cbc(), store_key)) {
        if (QelGetLastError()->code != QEL_ERR_CRYPT) return false;
        damaged = true;
        data->length = 0;
    }
    const char* text = reinterpret_cast<const char*>(data->data);
    const uint32_t length = data->length;
    // An empty text is the list without entries; anything else starts with entry 0 and ends with a
    // line end (a lost last block cuts it anywhere).
    if (length > 0 && (length < 2 || text[length - 2] != '\r' || text[length - 1] != '\n' ||
                       !_HasSection(text, length, "Summary0"))) {
        damaged = true;
    }
    if (damaged) return _KeepDamaged(list, raw.get());
    raw.reset();

    if (!Buffer_AppendNull(data.get())) return false;
    IniReaderPtr reader(IniReader_New(reinterpret_cast<const char*>(data->data), length));
    if (!reader) return false;
    for (uint32_t n = 0; n < list->maximum; ++n) {
        ReadResult result = _LoadSection(list, reader.get(), n);
        if (result == READ_FAILED) return false;
        if (result == READ_MISSING) break;
    }
    _SortNoCheck(list);
    return true;
}

int QelProfileList_GetIndexWithBodId(QelProfileList* list, const char* box_id)
{
    if (box_id) {
        for (uint32_t i = 0; i < list->count; ++i) {
            if (std::strcmp(list->entries[i].boxId, box_id) == 0) return static_cast<int>(i);
        }
    }
    QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "box_id is not found :%s", _Printable(box_id).c_str());
    return -1;
}

bool _QelProfileList_AllocList(QelProfileList* list)
{
    if (list->capacity >= list->count + 1) return true;
    const uint32_t capacity = list->capacity + kGrowStep;
    auto* grown = static_cast<QelProfileSummary*>(std::realloc(list->entries, capacity * sizeof(QelProfileSummary)));
    if (!grown) return QEL_SET_ERROR(QEL_ERR_SYSTEM, ENOMEM, "alloc failed");
    list->entries = grown;
    list->capacity = capacity;
    return true;
}

bool _QelProfileList_CheckIndex(const QelProfileList* list, int index)
{
    if (index < 0 || static_cast<uint32_t>(index) >= list->count) {
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "index is out of range :%d", index);
    }
    return true;
}

bool _QelProfileList_Store(QelProfileList* list, const QelProfileSummary* extra, int leave_out)
{
    char summary_path[PATH_MAX];
    char tmp_path[PATH_MAX];
    if (!_SummaryPath(list, summary_path) || !_SummaryTmpPath(list, tmp_path)) return false;

    if (list->count == 0 && !extra) {
        if (!_UnlinkIfExists(tmp_path)) return false;
        _Step(5);
        if (!_UnlinkIfExists(summary_path)) return false;
        File_SyncFolderOf(summary_path);
        return true;
    }

    BufferPtr data(Buffer_New());
    if (!data || !_BuildSummary(list, extra, leave_out, data.get())) return false;
    if (!_WriteFile(tmp_path, data.get(), true)) return false;
    // rename replaces the old summary in one step: at every moment one whole summary is in place.
    if (rename(tmp_path, summary_path) != 0) {
        int err = errno;
        unlink(tmp_path);
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, err, "rename failed :%s", summary_path);
    }
    _Step(6);
    File_SyncFolderOf(summary_path);
    return true;
}

int _QelProfileList_ImportWithTempFile(QelProfileList* list, const char* path, bool overwrite)
{
    BodyPtr body(static_cast<QelProfileBody*>(std::calloc(1, sizeof(QelProfileBody))));
    if (!body) {
        QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "malloc failed");
        return -1;
    }
    if (!_LoadProfileBodyAndToReg(body.get(), list->envKey, path, nullptr)) return -1;
    // The box id becomes a file name.
    if (!_QelProfileList_CheckBoxId(body->boxId)) return -1;

    QelProfileSummary entry{};
    char rak_path[PATH_MAX];
    char update_info_path[PATH_MAX];
    if (!_EntryPaths(list, body->boxId, rak_path, update_info_path)) return -1;
    if (!_QelProfileSummary_Init(&entry, rak_path, update_info_path, body->boxId, body->companyName, body->siteName,
                                 body->keyType, &body->createdTime, 0)) {
        return -1;
    }
    struct EntryGuard {
        QelProfileSummary* entry;
        ~EntryGuard()
        {
            if (entry) _QelProfileSummary_Free(entry);
        }
    } guard{&entry};

    const int stored = QelProfileList_GetIndexWithBodId(list, entry.boxId);
    if (stored >= 0 && !overwrite) {
        const time_t file_time = _PointInTime(entry.createTime);
        const time_t stored_time = _PointInTime(list->entries[stored].createTime);
        const int32_t code = file_time > stored_time    ? QEL_ERR_IMPORT_OLDER
                             : file_time == stored_time ? QEL_ERR_IMPORT_SAME
                                                        : QEL_ERR_IMPORT_NEWER;
        QEL_SET_ERROR(code, 0, "box_id :%s", entry.boxId);
        return -1;
    }

    if (stored < 0 && list->count >= list->maximum) {
        QEL_SET_ERROR(QEL_ERR_IMPORT_FULL, 0, "%s", "");
        return -1;
    }
    StorePaths paths;
    if (!_StorePaths(list, &paths) || !_FinishPending(list, paths)) return -1;
    if (!_QelProfileList_AllocList(list) || !_MakePrivate(path)) return -1;
    if (rename(path, paths.stagedDefinition) != 0) {
        QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "rename failed :%s", rak_path);
        return -1;
    }
    _Step(7);
    // Until the journal is written the given file goes back where it came from on failure; when
    // it cannot, it must not linger.
    const auto give_back = [&] {
        if (rename(paths.stagedDefinition, path) != 0) unlink(paths.stagedDefinition);
    };
    if (!_StageSummary(list, paths, &entry, stored)) {
        give_back();
        return -1;
    }
    if (!_WriteJournal(paths, JOURNAL_IMPORT, entry.boxId)) {
        unlink(paths.summaryTmp);
        give_back();
        return -1;
    }
    // From here the import stands: a step that fails now is finished by the next change or load,
    // and the list shows what the store will hold.
    const bool finished = _Redo(list, paths, JOURNAL_IMPORT, entry.boxId);
    if (stored >= 0) _DropEntry(list, static_cast<uint32_t>(stored));
    list->entries[list->count++] = entry;
    guard.entry = nullptr;
    _SortNoCheck(list);
    if (!finished) return -1;
    return QelProfileList_GetIndexWithBodId(list, entry.boxId);
}

bool QelProfileList_Remove(QelProfileList* list, int index)
{
    if (!_QelProfileList_CheckIndex(list, index)) return false;
    StorePaths paths;
    if (!_StorePaths(list, &paths) || !_FinishPending(list, paths)) return false;
    if (!_StageSummary(list, paths, nullptr, index)) return false;
    if (!_WriteJournal(paths, JOURNAL_REMOVE, list->entries[index].boxId)) {
        unlink(paths.summaryTmp);
        return false;
    }
    const bool finished = _Redo(list, paths, JOURNAL_REMOVE, list->entries[index].boxId);
    _DropEntry(list, static_cast<uint32_t>(index));
    return finished;
}

bool QelProfileList_RemoveAll(QelProfileList* list)
{
    char summary_path[PATH_MAX];
    char tmp_path[PATH_MAX];
    if (!_SummaryPath(list, summary_path) || !_SummaryTmpPath(list, tmp_path)) return false;
    if (!_UnlinkIfExists(tmp_path) || !_UnlinkIfExists(summary_path)) return false;
    StorePaths paths;
    if (_StorePaths(list, &paths)) {
        for (const char* path : {paths.journal, paths.journalTmp, paths.stagedDefinition, paths.stagedUpdateInfo}) {
            unlink(path);
        }
    }
    for (uint32_t i = 0; i < list->count; ++i) {
        _DeleteEntryFiles(&list->entries[i]);
        _QelProfileSummary_Free(&list->entries[i]);
    }
    list->count = 0;
    return true;
}

bool QelProfileList_Update(QelProfileList* list, const QelProfileUpdateInfo* info)
{
    const int index = QelProfileList_GetIndexWithBodId(list, info->boxId);
    if (index < 0) return false;
    StorePaths paths;
    if (!_StorePaths(list, &paths) || !_FinishPending(list, paths)) return false;
    char update_info_path[PATH_MAX];
    char update_info_tmp[PATH_MAX];
    std::strcpy(update_info_path, list->entries[index].updateInfoPath);
    if (!_FormPath(update_info_tmp, "%s.tmp", update_info_path)) return false;

    BufferPtr data(Buffer_New());
    if (!data || !_QelProfileUpdateInfo_Encode(info, data.get())) return false;
    if (!_WriteFile(paths.stagedUpdateInfo, data.get(), true)) return false;

    OldFields old;
    const int changed = _RefreshEntry(list, index, info->companyName, info->siteName, info->previousUser, &old);
    if (changed < 0) {
        unlink(paths.stagedUpdateInfo);
        return false;
    }
    if (changed == 0) {
        // Only the update information changes: its rename is the whole change.
        if (rename(paths.stagedUpdateInfo, update_info_path) != 0) {
            QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "rename failed :%s", update_info_path);
            unlink(paths.stagedUpdateInfo);
            return false;
        }
        _Step(7);
        unlink(update_info_tmp);
        File_SyncFolderOf(update_info_path);
        return true;
    }
    // The list in memory stays what the summary on disk says until the change stands.
    if (!_StageSummary(list, paths, nullptr, -1)) {
        _RestoreOld(list, info->boxId, &old);
        unlink(paths.stagedUpdateInfo);
        return false;
    }
    if (!_WriteJournal(paths, JOURNAL_UPDATE, info->boxId)) {
        _RestoreOld(list, info->boxId, &old);
        unlink(paths.summaryTmp);
        unlink(paths.stagedUpdateInfo);
        return false;
    }
    _FreeOld(&old);
    return _Redo(list, paths, JOURNAL_UPDATE, info->boxId);
}

bool _QelProfileList_UpdateEntry(QelProfileList* list, int index, const char* company, const char* site,
                                 const char* previous_user)
{
    OldFields old;
    const int changed = _RefreshEntry(list, index, company, site, previous_user, &old);
    _FreeOld(&old);
    return changed > 0;
}

bool QelProfileList_Sort(QelProfileList* list, int key)
{
    if (key < QEL_SORT_COMPANY_ASC || key > QEL_SORT_TIME_DESC) {
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "Unkown QelProfileListSortKey :%d", key);
    }
    const int saved = list->sortKey;
    list->sortKey = static_cast<QelProfileListSortKey>(key);
    _SortNoCheck(list);
    list->sortKey = static_cast<QelProfileListSortKey>(saved);
    return true;
}

void QelProfileList_Release(QelProfileList* list)
{
    if (!list) return;
    for (uint32_t i = 0; i < list->count; ++i) _QelProfileSummary_Free(&list->entries[i]);
    std::free(list->entries);
    list->entries = nullptr;
    list->count = list->capacity = 0;
}
