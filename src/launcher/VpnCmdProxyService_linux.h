// The launcher service's body: configuration, log, the control socket server
// and the handling of exec and kill requests. The launcher key is no secret (any
// local user can compute it), so every field of a request is checked as outside
// input before anything is started.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "Service_linux.h"
#include "VpnCmdProxyRecords.h"

// Names inside the runtime folder.
constexpr const char VPN_PROXY_SERVICE_CTL_NAME[] = "brenmoor.tovra.tovra-duvuva.pipe_ctl";
// Root-only copy of the requester's PKCS#12 file: OpenVPN reads what was checked.
constexpr const char VPN_PROXY_SERVICE_PKCS12_NAME[] = "brenmoor.tovra.tovra-duvuva.pkcs12";

// An idle or slow client loses its turn after this long.
constexpr int VPN_PROXY_SERVICE_IO_TIMEOUT_MS = 5000;
// Larger than any PKCS#12 bundle of a connection definition.
constexpr off_t VPN_PROXY_SERVICE_PKCS12_MAX = 1024 * 1024;

// The body: configuration, log, firmware image, socket, serving loop until the stop control.
void _VpnProxyService_Do(Service* service);
// Fills moduleDir and logPath.
bool _VpnProxyService_LoadConf(Service* service);
// The listening control socket at path (mode 0666); -1 on failure.
int _VpnProxyService_Listen(const char* path);
// One request and its reply on an accepted connection.
bool _VpnProxyService_Transact(Service* service, int client);
// Checks the key and carries the request out; reply is zeroed by the caller.
bool _VpnProxyService_Exec(Service* service, const VpnCmdProxyRequest* request, VpnCmdProxyResponse* reply,
                           const ucred* peer);
// Every field of an exec request checked as outside input (texts terminated and
// free of control characters, IPv4 addresses, ports, options on the allowlist,
// the PKCS#12 file a regular file of the requester). On success *pkcs12Fd is the
// checked file opened for reading.
bool _VpnProxyService_IsValidExecRequest(const VpnCmdProxyExecRequest* request, uid_t requester, int* pkcs12Fd);
// Copies the checked PKCS#12 file into a new root-only file at path.
bool _VpnProxyService_CopyPkcs12(int source, const char* path);
// Restores the prefix policy (a failure is logged and does not hold the stop
// back) and stops the OpenVPN of this service, or the one a previous run of it
// left (pid file). The record is kept when the stop fails.
bool _VpnProxyService_StopOpenVpn(Service* service);
