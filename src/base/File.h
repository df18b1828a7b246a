// File copy, whole-file reads and synced writes.
#pragma once

// Copies source to destination byte for byte (destination created or truncated).
// A partly written destination is left in place on failure.
bool File_Copy(const char* source, const char* destination);

struct Buffer;

// Appends the whole content of the regular file at path to out. Anything else (a
// folder, a pipe, a device) is refused at once rather than waited on. Failures:
// "fopen failed :%s", "fread failed :%s" with the path.
bool File_ReadAll(const char* path, Buffer* out);

#include <sys/types.h>

#include <cstddef>

struct FileChunk {
    const void* data;
    size_t size;
};

// Writes the chunks to a new file at path (created with mode, or truncated),
// then fsyncs it; a link at path is not followed. Failures: "fopen failed :%s",
// "fwrite failed :%s" with the path; a file that could not be written whole is removed.
bool File_WriteSynced(const char* path, const FileChunk* chunks, size_t count, mode_t mode);
// Makes renames and deletions in the folder of path durable; best effort.
void File_SyncFolderOf(const char* path);
// Replaces path as a whole: the chunks go to tmp_path (null: a private name
// beside path), which is then renamed over path, so a crash leaves either the old
// content or the new one. "rename failed :%s" names path. The temporary file is
// removed on failure.
bool File_WriteReplace(const char* path, const char* tmp_path, const FileChunk* chunks, size_t count,
                       mode_t mode);
