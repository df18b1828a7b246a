// The launcher's check of an exec request from a local user. Input: the request's
// exec record as it arrives on the control socket; a pkcs12Path of "@" names a file
// of the requesting user, so that the checks after the path are reached as well.
#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FuzzSupport.h"
#include "VpnCmdProxyRecords.h"
#include "VpnCmdProxyService_linux.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string pkcs12 = [] {
        std::string path = fuzz::ScratchPath("client.p12");
        fuzz::WriteFile(path, "0123456789");
        return path;
    }();
    VpnCmdProxyExecRequest request;
    std::memset(&request, 0, sizeof request);
    std::memcpy(&request, data, size < sizeof request ? size : sizeof request);
    if (std::strncmp(request.pkcs12Path, "@", sizeof request.pkcs12Path) == 0) {
        std::snprintf(request.pkcs12Path, sizeof request.pkcs12Path, "%s", pkcs12.c_str());
    }
    static const VpnProxyServicePeer self = [] {
        VpnProxyServicePeer peer;
        peer.cred.pid = getpid();
        peer.cred.uid = getuid();
        peer.cred.gid = getgid();
        return peer;
    }();
    int fd = -1;
    if (_VpnProxyService_IsValidExecRequest(&request, &self, &fd)) {
        // What passed is safe to hand on: terminated texts, a real server address and ports in range.
        if (fd < 0) std::abort();
        close(fd);
        if (!std::memchr(request.options, '\0', sizeof request.options)) std::abort();
        in_addr addr;
        if (inet_pton(AF_INET, request.remoteAddress, &addr) != 1) std::abort();
        if (request.remotePort < 1 || request.remotePort > 65535) std::abort();
    } else if (fd >= 0) {
        std::abort();
    }
    return 0;
}
