// The launcher service's shell: the one service record, the state reported to
// systemd (Type=notify) and the stop control (SIGTERM or SIGINT, read from a
// signalfd by the body's poll loop).
#pragma once

#include <sys/types.h>

#include <cstdint>

struct OvpnCmd;

constexpr const char SERVICE_NAME[] = "tovra-access-vpn-launcher";

enum ServiceState : int32_t {
    SERVICE_STATE_STOPPED = 1,
    SERVICE_STATE_START_PENDING = 2,
    SERVICE_STATE_STOP_PENDING = 3,
    SERVICE_STATE_RUNNING = 4,
};

struct Service;
typedef void (*ServiceBody)(Service* service);

struct Service {
    char name[256];
    int32_t state;      // ServiceState
    int stopEvent;      // signalfd of SIGTERM and SIGINT; -1 when none
    ServiceBody body;   // _VpnProxyService_Do
    OvpnCmd* ovpnCmd;   // the OpenVPN this service started and has not stopped yet
    uid_t ovpnOwner;    // the user that asked for ovpnCmd
    // The process that asked for the running OpenVPN: the tunnel ends with it.
    pid_t requesterPid;  // 0 when none is watched
    int requesterFd;     // its pidfd while requesterPid is set; -1 when it had ended before it was watched
    char* moduleDir;    // folder of the program file, no trailing slash
    char* logPath;
    int32_t exitCode;   // 0; 1 when the body ended without serving
};

// The program's entry: blocks the stop signals into a signalfd, runs the service
// and returns the process exit code.
int Service_Run();
// Runs the body on the calling thread between the state changes.
void _Service_Main(Service* service);
// The stop control: called by the body when stopEvent is readable. True when a
// stop signal was read (the state is then stop-pending and reported).
bool _Service_Handler(Service* service);
// Sets the state and reports it to systemd: running as READY=1, stop-pending as
// STOPPING=1. Without NOTIFY_SOCKET nothing is sent.
void _Service_SetState(Service* service, int32_t state);
