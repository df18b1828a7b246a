#include "ConfigFile.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "AutoFree.h"
#include "File.h"
#include "IniReader.h"
#include "PlatformPaths.h"
#include "QelError_linux.h"

namespace {

constexpr const char* kSection = "tovra-access";
// A settings file is a few lines; anything larger is not ours.
constexpr uint32_t kMaxConfigSize = 64 * 1024;

}  // namespace

bool ConfigFile_Read(const char* key, char** value)
{
    *value = nullptr;
    const std::string path = PlatformPaths_ConfigFile();
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return true;
    BufferPtr raw(Buffer_New());
    if (!raw || !File_ReadAll(path.c_str(), raw.get())) return false;
    if (raw->length > kMaxConfigSize) return QEL_SET_ERROR(QEL_ERR_SYSTEM, EFBIG, "fread failed :%s", path.c_str());

    // The INI reader ends lines only at CR LF; a file edited on this system has
    // LF line ends, so each lone LF gets its CR.
    std::string ini;
    ini.reserve(raw->length + raw->length / 8);
    for (uint32_t i = 0; i < raw->length; ++i) {
        char c = static_cast<char>(raw->data[i]);
        if (c == '\n' && (i == 0 || raw->data[i - 1] != '\r')) ini += '\r';
        ini += c;
    }
    IniReaderPtr reader(IniReader_New(ini.c_str(), ini.size()));
    if (!reader) return false;
    return IniReader_Read(reader.get(), kSection, key, value);
}
