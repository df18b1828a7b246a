// The launcher service's body: configuration, log, the control socket server
// and the handling of exec and kill requests. The launcher key is no secret (any
// local user can compute it), so every field of a request is checked as outside
// input before anything is started.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Service_linux.h"
#include "VpnCmdProxyRecords.h"

// Names inside the runtime folder.
constexpr const char VPN_PROXY_SERVICE_CTL_NAME[] = "brenmoor.tovra.tovra-duvuva.pipe_ctl";
// Root-only copy of the requester's PKCS#12 file: OpenVPN reads what was checked.
constexpr const char VPN_PROXY_SERVICE_PKCS12_NAME[] = "brenmoor.tovra.tovra-duvuva.pkcs12";

// An idle or slow client loses its turn after this long.
constexpr int VPN_PROXY_SERVICE_IO_TIMEOUT_MS = 5000;
// Clients whose requests are read at the same time, in all and per user: a user
// holding many connections open waits for its own, not for everybody's.
constexpr size_t VPN_PROXY_SERVICE_MAX_CLIENTS = 256;
constexpr size_t VPN_PROXY_SERVICE_MAX_CLIENTS_PER_USER = 8;
// The requester's PKCS#12 file is read by a helper process with the requester's
// rights; one that does not answer within this time is killed.
constexpr int VPN_PROXY_SERVICE_PKCS12_TIMEOUT_MS = 5000;
// Larger than any PKCS#12 bundle of a connection definition.
constexpr off_t VPN_PROXY_SERVICE_PKCS12_MAX = 1024 * 1024;

// Who sent a request, as the kernel saw it when the client connected.
struct VpnProxyServicePeer {
    ucred cred;
    std::vector<gid_t> groups;  // supplementary groups
    unsigned long long startTime;  // of cred.pid when it connected; 0 when unknown (it had ended)
};

// The body: configuration, log, firmware image, socket, serving loop until the stop control.
void _VpnProxyService_Do(Service* service);
// Fills moduleDir and logPath.
bool _VpnProxyService_LoadConf(Service* service);
// The listening control socket at path (mode 0666); -1 on failure.
int _VpnProxyService_Listen(const char* path);
// Serves the control socket until the stop control: requests of all waiting
// clients are read side by side, complete ones carried out one at a time.
void _VpnProxyService_Serve(Service* service, int listenFd);
// The credentials and supplementary groups of a connected client.
bool _VpnProxyService_GetPeer(int client, VpnProxyServicePeer* peer);
// Carries out one complete request and writes its reply to the client.
bool _VpnProxyService_Transact(Service* service, int client, const VpnProxyServicePeer* peer,
                               const VpnCmdProxyRequest* request);
// Checks the key and carries the request out; reply is zeroed by the caller.
bool _VpnProxyService_Exec(Service* service, const VpnCmdProxyRequest* request, VpnCmdProxyResponse* reply,
                           const VpnProxyServicePeer* peer);
// Every field of an exec request checked as outside input (texts terminated and
// free of control characters, IPv4 addresses of the right kind, ports, options on
// the allowlist, the PKCS#12 file a regular file of the requester that the
// requester itself can open). On success *pkcs12Fd holds the checked bytes.
bool _VpnProxyService_IsValidExecRequest(const VpnCmdProxyExecRequest* request, const VpnProxyServicePeer* requester,
                                         int* pkcs12Fd);
// Reads the requester's PKCS#12 file with the requester's rights, in a helper
// process that cannot hold the service up, into a memory file (*fd).
bool _VpnProxyService_ReadPkcs12(const char* path, const VpnProxyServicePeer* requester, int* fd);
// Outside text for a message or the log: printable ASCII and well-formed UTF-8
// as they are, everything else (controls, C1, stray bytes, backslash) as \xNN;
// at most max bytes of text are looked at.
std::string _VpnProxyService_Escape(const char* text, size_t max);
// The user that started the OpenVPN still running (from this service's record or
// the pid file); false when none runs or its starter is not known.
bool _VpnProxyService_RunningOwner(Service* service, uid_t* owner);
// Adds the starter's uid to the pid file of the OpenVPN just started.
bool _VpnProxyService_RecordOwner(uid_t owner);
// Watches the requester of the OpenVPN just started (pid 0, not known: no watch) and notes
// it in the pid file, so that a service started anew watches it too.
void _VpnProxyService_WatchRequester(Service* service, pid_t pid, unsigned long long startTime);
// A service started anew ends what its previous run left and nobody can use: a tunnel whose
// OpenVPN has gone (also one that has ended unreaped, or a file that names none), and a start or
// a stop that run never finished (noted "start", "stop"); their OpenVPN is stopped, and route, DNS, DHCP client, prefix policy and pid file are undone
// as a kill undoes them. Half-written files go, and so does the PKCS#12 copy when no tunnel is
// left. A tunnel that runs for its requester is left alone.
void _VpnProxyService_EndLeftTunnel(Service* service);
// A service started anew takes over the watch of the requester that the pid file names
// while its OpenVPN runs; the tunnel of a requester that has gone is stopped at once.
void _VpnProxyService_ResumeWatch(Service* service);
// Drops the watch of the requester.
void _VpnProxyService_DropWatch(Service* service);
// The requester has ended without stopping its OpenVPN: stopped as a kill request
// does; the watch goes either way.
void _VpnProxyService_EndOrphanedTunnel(Service* service);
// Whether any process of uid (real or effective) runs on the machine.
bool _VpnProxyService_UserHasProcess(uid_t uid);
// Copies the checked PKCS#12 file into a new root-only file at path.
bool _VpnProxyService_CopyPkcs12(int source, const char* path);
// Why a stop is made, as its note in the pid file says.
constexpr const char VPN_PROXY_SERVICE_STOP_KILL[] = "kill";
constexpr const char VPN_PROXY_SERVICE_STOP_EXEC[] = "exec";
constexpr const char VPN_PROXY_SERVICE_STOP_REQUESTER[] = "requester";
constexpr const char VPN_PROXY_SERVICE_STOP_LEFT[] = "left";

// Notes the stop (cause) in the pid file, restores the prefix policy, also a raise that the
// pid file of a previous run notes (a failure is logged and does not hold the stop back), and
// stops the OpenVPN of this service, or the one a previous run of it left (pid file). The
// record and the note are kept when the stop fails; the watch of the requester goes when it
// succeeds.
bool _VpnProxyService_StopOpenVpn(Service* service, const char* cause);
