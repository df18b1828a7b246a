// The tunnel's DNS servers and DHCP client: once OpenVPN holds its tap device, the
// request's DNS servers go to systemd-resolved as the only route of every lookup, or a
// DHCP client runs on the device.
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
// Ends the set-up thread and the DHCP client, reverts the device's DNS settings in resolved
// while the device still exists, and frees the record (null: nothing).
void TunnelSetup_Stop(TunnelSetup* setup);
// Ends the set-up thread and frees the record; a DHCP client keeps running with OpenVPN.
void TunnelSetup_Free(TunnelSetup* setup);
// The tap device that process pid holds open ("iff:" of its /dev/net/tun descriptor).
bool TunnelSetup_FindTunDevice(pid_t pid, std::string* device);
