// Starts and stops the one OpenVPN of the launcher service: its argv, the
// credential and output FIFOs, SIGTERM through a pidfd and the pid file that lets a
// restarted service find it again. The host route and the tunnel's DNS / DHCP
// are modules of their own (HostRoute, TunnelSetup).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "../engine/VpnCmdProxyRecords.h"
#include "HostRoute_linux.h"
#include "TunnelSetup_linux.h"

// Names shared with OpenVPN and the client; all lie in the runtime dir.
constexpr const char OVPN_CMD_EXIT_EVENT_NAME[] = "brenmoor.tovra.tovra-duvuva.event_proc";  // pid file
constexpr const char OVPN_CMD_OUTPUT_PIPE_NAME[] = "brenmoor.tovra.tovra-duvuva.pipe_stdout";
constexpr const char OVPN_CMD_AUTH_PIPE_NAME[] = "brenmoor.tovra.tovra-duvuva.pipe_auth";

constexpr int OVPN_CMD_KILL_TIMEOUT_MS = 60000;
constexpr int OVPN_CMD_AUTH_TIMEOUT_MS = 10000;

struct OvpnCmd {
    int outputPipe;  // service's read end of the output FIFO, -1 when none
    int process;     // pidfd of OpenVPN, -1 when none
    pid_t pid;       // 0 when none
    bool isChild;    // started by this process, so it is reaped here
    unsigned long long startTime;  // /proc/<pid>/stat field 22
    HostRoute hostRoute;

    // Settings, filled by OvpnCmd_New; tests may change them before Exec/Kill.
    int killTimeoutMs;  // OVPN_CMD_KILL_TIMEOUT_MS
    int authTimeoutMs;  // OVPN_CMD_AUTH_TIMEOUT_MS
    std::string tapDevice;  // TOVRA_TAP_DEVICE, "tap" (= let the kernel pick one)
    TunnelSetupSettings tunnelSettings;

    TunnelSetup* tunnel;  // the tunnel set-up, or what one of an earlier run noted; null when none
};

// An empty record with its settings; null (code 255 "malloc failed") when it cannot be had.
OvpnCmd* OvpnCmd_New();
// Host route, output FIFO (owned by requester_uid, 0600), credential FIFO, OpenVPN
// started and given its credentials; fills cmd->pid. The request's texts must already
// be validated (terminated, IPv4 addresses, options on the allowlist, no CR/LF in the
// user name and password). On failure nothing of this start is left behind.
bool OvpnCmd_Exec(OvpnCmd* cmd, const VpnCmdProxyExecRequest* req, uid_t requester_uid, gid_t requester_gid);
// Closes the service's read end of the output FIFO, which keeps OpenVPN's early lines
// until the client has opened its own. The service calls it when the exec reply could
// not be written (no client will read); the kill calls it too.
void OvpnCmd_CloseOutput(OvpnCmd* cmd);
// SIGTERM to OpenVPN and a wait of up to killTimeoutMs (never SIGKILL), then the
// tunnel's DNS and DHCP client are undone and the host route is deleted when this
// start created it. A record without an OpenVPN of its own stops the one named by
// the pid file (a daemon restarted since the start) and undoes what was noted there;
// with none running it succeeds at once. Either way the DNS settings that the
// installed adapter (tapDevice) still holds are reverted.
bool OvpnCmd_Kill(OvpnCmd* cmd);
// Frees the record. An OpenVPN that still runs keeps running.
void OvpnCmd_Free(OvpnCmd* cmd);

// Notes line (of key) in the pid file, so that a launcher started anew undoes what it says; also
// before OpenVPN runs, in a file that names no process yet, whose notes the start keeps.
bool OvpnCmd_Note(const char* key, const std::string& line);
// Drops the note of key; a pid file left naming no process and nothing else goes with it.
bool OvpnCmd_DropNote(const char* key);

// The options text split into argv words at blanks (space, tab, CR, LF). The
// service checks these words against its allowlist; OpenVPN gets exactly them.
std::vector<std::string> OvpnCmd_SplitOptions(const char* options);

// Internal, open for the tests.
bool _OvpnCmd_BuildCmdLine(const VpnCmdProxyExecRequest* req, const char* tapDevice, const char* authPipe,
                           std::vector<std::string>* argv);
// Writes text into the credential FIFO at path the moment a reader opens it; fails when
// the process behind the pidfd ends first ("openvpn ended before reading its
// credentials") or after timeoutMs ("WaitForSingleObject timeout"), writing nothing.
bool _OvpnCmd_HandOverCredentials(const char* path, int process, int timeoutMs, const std::string& text);
