/*
 * Rewrites one keyed line of a small state file, copying the other lines through, under a
 * process-wide lock, then replaces the file by way of path.tmp.
 */
#include "LauncherSupport_linux.h"

#include <cerrno>
#include <mutex>

#include "AutoFree.h"
#include "File.h"
#include "QelError_linux.h"

namespace launcher {

bool SetStateLine(const std::string& path, const char* key, const std::string& line)
{
    // The service records the owner while the tunnel set-up records what it applied.
    static std::mutex lock;
    std::lock_guard<std::mutex> g(lock);
    std::string text;
    {
        FilePtr f(fopen(path.c_str(), "re"));
        if (!f) return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "CreateFile failed :%s", path.c_str());
        const size_t keyLen = strlen(key);
        char buf[256];
        while (fgets(buf, sizeof buf, f.get()))
            if (strncmp(buf, key, keyLen) != 0 || buf[keyLen] != ' ') text += buf;
    }
    // Appending last moves a replaced line to the end.
    if (!line.empty()) text += line + "\n";
    const FileChunk chunk = {text.data(), text.size()};
    return File_WriteReplace(path.c_str(), (path + ".tmp").c_str(), &chunk, 1, 0600);
}

}  // namespace launcher
