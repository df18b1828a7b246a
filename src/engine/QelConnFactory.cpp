/*
 * Only OpenVPN gets a connection; any other protocol records a system error and yields null.
 */
#include "QelConnFactory.h"

#include "QelError_linux.h"

QelConn* QelConnFactoryCreate(QelConnProto proto, const char* tempDir)
{
    if (proto == QEL_CONN_PROTO_OPENVPN) return QelConn_New(tempDir);
    QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "Unkown QelConnProto :%d", static_cast<int>(proto));
    return nullptr;
}
