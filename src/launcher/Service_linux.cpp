/*
 * Runs the launcher as a systemd notify service on the calling thread. Service_Run resets the
 * single global record, blocks SIGTERM and SIGINT so they arrive only through a signalfd, and then
 * runs the body between the start-pending and stopped states. The body polls stopEvent and calls
 * _Service_Handler, which drains the queued signals and moves the service to stop-pending.
 * _Service_SetState reports the running and stop-pending states to systemd.
 */
#include "Service_linux.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "QelError_linux.h"
#include "QelLogger.h"
#include "VpnCmdProxyService_linux.h"

namespace {

Service g_service;

}  // namespace

int Service_Run()
{
    // Zeroing leaves ovpnCmd, requesterPid and exitCode empty, but the descriptors need an
    // explicit -1 because 0 is a valid fd.
    std::memset(&g_service, 0, sizeof g_service);
    std::snprintf(g_service.name, sizeof g_service.name, "%s", SERVICE_NAME);
    g_service.stopEvent = -1;
    g_service.requesterFd = -1;
    g_service.body = _VpnProxyService_Do;

    // A client or OpenVPN going away must surface as EPIPE, not end the service.
    signal(SIGPIPE, SIG_IGN);

    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    // The signals must be blocked before the signalfd is made, or their default action would still
    // end the process instead of queuing them for the descriptor.
    if (sigprocmask(SIG_BLOCK, &stops, nullptr) != 0) {
        QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "sigprocmask failed");
        std::fprintf(stderr, "%s\n", QelGetLastError()->message);
        return -1;
    }
    g_service.stopEvent = signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK);
    if (g_service.stopEvent < 0) {
        QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "signalfd failed");
        std::fprintf(stderr, "%s\n", QelGetLastError()->message);
        return -1;
    }

    _Service_Main(&g_service);

    close(g_service.stopEvent);
    g_service.stopEvent = -1;
    return g_service.exitCode;
}

void _Service_Main(Service* service)
{
    _Service_SetState(service, SERVICE_STATE_START_PENDING);
    service->exitCode = 0;
    // The body reports running once its socket listens.
    service->body(service);
    _Service_SetState(service, SERVICE_STATE_STOPPED);
}

bool _Service_Handler(Service* service)
{
    bool stop = false;
    signalfd_siginfo info;
    // The descriptor is non-blocking, so this loop drains every queued signal and stops at EAGAIN
    // or a short read.
    for (;;) {
        ssize_t n = read(service->stopEvent, &info, sizeof info);
        if (n != static_cast<ssize_t>(sizeof info)) break;
        if (info.ssi_signo == SIGTERM || info.ssi_signo == SIGINT) stop = true;
    }
    if (stop) _Service_SetState(service, SERVICE_STATE_STOP_PENDING);
    return stop;
}

void _Service_SetState(Service* service, int32_t state)
{
    service->state = state;
    const char* notice = nullptr;
    switch (state) {
    case SERVICE_STATE_RUNNING:
        notice = "READY=1";
        break;
    case SERVICE_STATE_STOP_PENDING:
        notice = "STOPPING=1";
        break;
    // Other states are only stored and are not reported to systemd.
    default:
        return;
    }
    int rc = sd_notify(0, notice);
    // sd_notify returns a negative errno on failure, hence strerror(-rc), and the failure only
    // logs a warning.
    if (rc < 0) {
        char text[128];
        std::snprintf(text, sizeof text, "sd_notify failed :%s", std::strerror(-rc));
        QEL_LOG_WARN(text);
    }
}
