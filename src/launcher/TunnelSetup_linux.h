// The tunnel's DNS servers and DHCP client: once OpenVPN holds its tap device, the
// request's DNS servers go to systemd-resolved as the only route of every lookup, or a
// DHCP client runs on the device. Both are noted in the pid file, so that a launcher
// started anew while OpenVPN runs undoes them when it stops OpenVPN.
#pragma once

#include <sys/types.h>

#include <string>

#include "../engine/VpnCmdProxyRecords.h"

// How long the set-up waits for OpenVPN to open its device.
constexpr int TUNNEL_SETUP_DEVICE_TIMEOUT_MS = 120000;

// The programs the set-up uses; tests point them elsewhere.
struct TunnelSetupSettings {
    std::string resolvectl;      // TOVRA_RESOLVECTL, /usr/bin/resolvectl
    std::string resolvedSocket;  // TOVRA_RESOLVED_SOCKET, /run/systemd/resolve/io.systemd.Resolve
    std::string dhcpClient;      // TOVRA_DHCLIENT, /sbin/dhclient
    int deviceTimeoutMs;         // TUNNEL_SETUP_DEVICE_TIMEOUT_MS
    // Where the set-up notes what it did ("dns <device> <ifindex>", "dhcp <pid> <start time>")
    // for a launcher started anew: the pid file; empty: nowhere.
    std::string recordFile;
};

struct TunnelSetup;  // the set-up thread of one OpenVPN start

// The settings from the environment, or their defaults.
TunnelSetupSettings TunnelSetup_DefaultSettings();
// Starts the set-up for the OpenVPN of ovpnPid: the DNS servers, with the routing domain "~."
// and the default DNS route on the device, when the request gives the client an address of
// its own; the DHCP client in LAN mode without one. *setup is null when there is nothing to do.
// False ("eventfd failed", "CreateThread failed"): nothing started.
bool TunnelSetup_Start(const VpnCmdProxyExecRequest* req, pid_t ovpnPid, const TunnelSetupSettings& settings,
                       TunnelSetup** setup);
// What the set-up of an OpenVPN of an earlier run of the launcher noted in settings.recordFile,
// for TunnelSetup_Stop to undo once that OpenVPN has ended; null when nothing is noted.
TunnelSetup* TunnelSetup_Adopt(const TunnelSetupSettings& settings);
// Ends the set-up thread (null: nothing): nothing more is set up, what was stays until the stop.
// The thread finds the device by OpenVPN's pid, so it ends before OpenVPN is reaped.
void TunnelSetup_EndThread(TunnelSetup* setup);
// Whether the set-up (null: none) set DNS on device, so that its stop reverts it.
bool TunnelSetup_SetDnsOn(const TunnelSetup* setup, const std::string& device);
// Ends the set-up thread and the DHCP client, reverts the device's DNS settings in resolved
// while the device still exists, drops what was noted, and frees the record (null: nothing).
void TunnelSetup_Stop(TunnelSetup* setup);
// Ends the set-up thread and frees the record; a DHCP client keeps running with OpenVPN.
void TunnelSetup_Free(TunnelSetup* setup);
// Reverts the DNS settings that resolved holds for device, the launcher's own adapter, while
// no tunnel uses it: nothing noted them (an earlier launcher that noted nothing). A device
// that does not exist or holds no servers and no domains is left alone.
void TunnelSetup_RevertLeftover(const std::string& device, const TunnelSetupSettings& settings);
// The tap device that process pid holds open ("iff:" of its /dev/net/tun descriptor).
bool TunnelSetup_FindTunDevice(pid_t pid, std::string* device);
