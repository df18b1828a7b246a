// What to do when a tool fails for want of the machine identity that the
// launcher service publishes (the firmware-table image).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "PlatformPaths.h"
#include "QelError_linux.h"

// One sentence naming the image and what to do, when err comes from reading
// the image; empty for any other failure. The error record itself stays as it is.
inline std::string IdentityHint(const QelError& err)
{
    static const char kFailure[] = "GetSystemFirmwareTable failed";
    if (std::strncmp(err.message, kFailure, sizeof kFailure - 1) != 0) return "";
    const std::string image = PlatformPaths_FirmwareImage();
    struct stat st;
    if (stat(image.c_str(), &st) != 0 && errno == ENOENT) {
        return "the machine identity " + image +
               " is missing: the launcher service publishes it when it starts"
               " (start it: systemctl start tovra-access-vpn-launcher)";
    }
    if (access(image.c_str(), R_OK) != 0) {
        return "the machine identity " + image + " cannot be read (" + std::strerror(errno) +
               "): the launcher service publishes it for every user to read"
               " (restart it: systemctl restart tovra-access-vpn-launcher)";
    }
    return "the machine identity " + image +
           " is damaged: the launcher service publishes it anew when it starts"
           " (restart it: systemctl restart tovra-access-vpn-launcher)";
}
