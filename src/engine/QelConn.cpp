/*
 * Makes the OpenVPN connection record, sets its folder and start deadline, and binds its four
 * slots to the OpenVPN functions.
 */
#include "QelConn.h"

#include <cerrno>
#include <cstdlib>

#include "QelError_linux.h"

QelConn* QelConn_New(const char* tempDir)
{
    // calloc zeroes every field, so proxy starts null and hasRoutes false.
    auto* conn = static_cast<QelConn*>(std::calloc(1, sizeof(QelConn)));
    if (!conn) {
        QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "malloc failed");
        return nullptr;
    }
    conn->ovpn.tempDir = tempDir;
    conn->ovpn.startDeadlineSeconds = OVPN_CONN_START_DEADLINE_SECONDS;
    conn->Free = _OvpnConn_Free;
    conn->Start = _OvpnConn_Start;
    conn->Stop = _OvpnConn_Stop;
    conn->GetStat = _OvpnConn_GetStat;
    return conn;
}
