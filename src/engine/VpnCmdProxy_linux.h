// The engine's side of the launcher service: one request and one reply per
// connection on the control socket, then OpenVPN's output through the output
// FIFO and OpenVPN's process through a wait-only pidfd.
#pragma once

#include <cstdint>

#include "AaaBindResponse.h"
#include "ClientSocketReader.h"
#include "List.h"
#include "QelProfileBody.h"
#include "VpnCmdProxyRecords.h"

// Names inside the launcher's runtime folder.
constexpr const char* VPN_CMD_PROXY_CTL_NAME = "brenmoor.tovra.tovra-duvuva.pipe_ctl";
constexpr const char* VPN_CMD_PROXY_STDOUT_NAME = "brenmoor.tovra.tovra-duvuva.pipe_stdout";

struct VpnCmdProxy {
    int process;     // pidfd of OpenVPN (wait only), -1 when none
    int outputPipe;  // read end of the output FIFO, -1 when none
    int timer;       // timerfd of the start deadline, -1 when none
    ClientSocketReader reader;  // lines of outputPipe (context points at outputPipe)
};

VpnCmdProxy* VpnCmdProxy_New();
// routes: a List of Ipaddr, the networks OpenVPN must route into the tunnel; only
// the first two are sent.
bool VpnCmdProxy_Exec(VpnCmdProxy* proxy, const QelProfileBody* body, const AaaBindResponse* bind,
                      const char* pkcs12Path, const List* routes);
bool VpnCmdProxy_Kill(VpnCmdProxy* proxy);
// Arms the 60-second start deadline: timer becomes readable when it passes.
bool VpnCmdProxy_SetTimeout(VpnCmdProxy* proxy);
void VpnCmdProxy_Free(VpnCmdProxy* proxy);

// One exchange on the control socket.
bool _VpnCmdProxy_Transact(const VpnCmdProxyRequest* request, VpnCmdProxyResponse* response);
// Fills a zeroed request's exec part; false when the request cannot be made.
bool _VpnCmdProxy_FillExecRequest(VpnCmdProxyExecRequest* exec, const QelProfileBody* body,
                                  const AaaBindResponse* bind, const char* pkcs12Path, const List* routes);
