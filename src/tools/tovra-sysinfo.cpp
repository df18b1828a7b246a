// Shows what this PC's identity looks like to the client and the launcher, or
// publishes the firmware-table image as the launcher does at its start.
//
//   tovra-sysinfo
//   tovra-sysinfo --publish [TABLES_DIR] IMAGE
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "IdentityHint.h"
#include "QelError_linux.h"
#include "SystemInfo_linux.h"
#include "VpnCmdProxyAuthKey.h"

namespace {

// Prints the machine identity as the client and launcher derive it, or with --publish writes the
// firmware-table image. Show stops at the first failing call; Fail then prints the thread's last
// QelError to standard error, adds the IdentityHint sentence when reading the image failed, and
// gives exit status 1. A malformed command line gives 2 instead.
int Fail()
{
    const QelError* err = QelGetLastError();
    std::fprintf(stderr, "0x%02x: %s @%s\n", err->code, err->message, err->location);
    const std::string hint = IdentityHint(*err);
    if (!hint.empty()) std::fprintf(stderr, "tovra-sysinfo: %s\n", hint.c_str());
    return 1;
}

void PrintHex(const char* label, const uint8_t* bytes)
{
    std::printf("%s: ", label);
    // Always 32 bytes, so every caller passes at least that many.
    for (int i = 0; i < 32; ++i) std::printf("%02x", bytes[i]);
    std::printf("\n");
}

int Show()
{
    uint8_t machine_key[32];
    if (!SystemInfo_GetUniqueId(machine_key)) return Fail();
    char id[128] = {0};
    // When _SystemInfo_GetSmbiosId returns false, the line shows "(fallback)" rather than the
    // buffer.
    std::printf("machine-id: %s\n", _SystemInfo_GetSmbiosId(id) ? id : "(fallback)");
    PrintHex("machine-key", machine_key);

    char text[128];
    if (!SystemInfo_HostName(text)) return Fail();
    std::printf("host-name: %s\n", text);
    if (!SystemInfo_OSVersion(text)) return Fail();
    std::printf("os-version: %s\n", text);
    std::printf("charset: %s\n", SystemInfo_Charset());
    if (!SystemInfo_UserAgent(text, "tovra-access", "0.1.0", "sysinfo")) return Fail();
    std::printf("user-agent: %s\n", text);

    const uint8_t* launcher_key = VpnCmdProxyAuthKey_Get();
    if (!launcher_key) return Fail();
    PrintHex("launcher-key", launcher_key);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 1) return Show();
    if (std::strcmp(argv[1], "--publish") == 0 && (argc == 3 || argc == 4)) {
        // Three arguments give the image alone, with a null tables folder; four give the folder,
        // then the image.
        const char* tables_dir = argc == 4 ? argv[2] : nullptr;
        const char* image = argv[argc - 1];
        return SystemInfo_PublishFirmwareImage(tables_dir, image) ? 0 : Fail();
    }
    std::fprintf(stderr, "usage: tovra-sysinfo\n       tovra-sysinfo --publish [TABLES_DIR] IMAGE\n");
    return 2;
}
