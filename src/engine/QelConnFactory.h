// Makes the connection object for the protocol the bind named.
#pragma once

#include "AaaBindResponse.h"
#include "QelConn.h"

QelConn* QelConnFactoryCreate(QelConnProto proto, const char* tempDir);
