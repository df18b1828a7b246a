// Folder creation and a walk over the regular files of a folder.
#pragma once

typedef void (*DirectoryFileCallback)(const char* name, const char* path, void* user_data);

// Creates one folder, private to its owner (mode 0700); its parent must exist.
// An existing folder is a failure.
bool Directory_Make(const char* path);
// Calls callback(name, "folder/name", user_data) for each regular file of the
// folder, in the order the file system lists them. Folders, links and other
// special files are passed over.
bool Directory_FindFiles(const char* folder, DirectoryFileCallback callback, void* user_data);
