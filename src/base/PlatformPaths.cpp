/*
 * Resolves the program's outside paths, each from an environment setting when it is set and
 * non-empty, otherwise from a built-in default. The data directory stacks two settings on a
 * home-based default, and the firmware image default follows the runtime directory, so redirecting
 * the runtime directory also moves it.
 */
#include "PlatformPaths.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace {

std::string Setting(const char* name, const std::string& fallback)
{
    const char* value = std::getenv(name);
    // An empty value counts as unset, so exporting a variable as "" does not yield an empty path.
    return value && *value ? std::string(value) : fallback;
}

std::string HomeDir()
{
    const char* home = std::getenv("HOME");
    if (home && *home) return home;
    // Without HOME the password database entry of the real user is used, and "/" when even that is
    // missing.
    if (const passwd* pw = getpwuid(getuid())) return pw->pw_dir;
    return "/";
}

}  // namespace

std::string PlatformPaths_RuntimeDir() { return Setting("TOVRA_RUNTIME_DIR", "/run/tovra-access-vpn-launcher"); }
std::string PlatformPaths_ConfigFile() { return Setting("TOVRA_CONFIG", "/etc/tovra-access/tovra-access.conf"); }
std::string PlatformPaths_OpenVpn() { return Setting("TOVRA_OPENVPN", "/usr/sbin/openvpn"); }
std::string PlatformPaths_Traceroute() { return Setting("TOVRA_TRACEROUTE", "/usr/bin/traceroute"); }
std::string PlatformPaths_GaiConf() { return Setting("TOVRA_GAI_CONF", "/etc/gai.conf"); }
std::string PlatformPaths_FirmwareImage() { return Setting("TOVRA_FIRMWARE_IMAGE", PlatformPaths_RuntimeDir() + "/rsmb"); }
std::string PlatformPaths_FirmwareTables() { return Setting("TOVRA_FIRMWARE_TABLES", "/sys/firmware/dmi/tables"); }
std::string PlatformPaths_MachineId() { return Setting("TOVRA_MACHINE_ID", "/etc/machine-id"); }

std::string PlatformPaths_DataDir()
{
    // The data directory setting, when present, replaces the whole path; otherwise the base comes
    // from the data-home setting or from the home directory.
    std::string base = Setting("XDG_DATA_HOME", HomeDir() + "/.local/share");
    return Setting("TOVRA_DATA_DIR", base + "/HALVANE/tovra/tovra-access");
}

std::string PlatformPaths_ProgramDir()
{
    char path[4096];
    // readlink does not add a terminating zero, so one byte is held back for it; a longer path is
    // cut at 4095 bytes.
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    path[n] = '\0';
    std::string exe(path);
    auto slash = exe.rfind('/');
    return slash == std::string::npos ? "." : exe.substr(0, slash);
}
