// One exchange of the line-based request protocol: request line, header lines,
// optional body, empty line; answered by a status line, headers and a body.
#pragma once

#include <cstdint>

#include "AutoFree.h"
#include "Buffer.h"
#include "ClientSocket.h"

struct BaseProtoResponse {
    int32_t status;     // 0 while no status line was read
    char* statusText;   // heap, or null
    Buffer* headers;    // zero-terminated header strings in the order received
    Buffer* body;       // body lines as received, closing empty line included; not terminated
};

struct BaseProtoRequest {
    Buffer* text;
    BaseProtoResponse response;
};

BaseProtoRequest* BaseProtoRequset_New(const char* method);
bool BaseProtoRequset_AddHeader(BaseProtoRequest* request, const char* name, const char* value);
bool BaseProtoRequset_SetBody(BaseProtoRequest* request, const char* body);
BaseProtoResponse* BaseProtoRequset_Invoke(BaseProtoRequest* request, ClientSocket* sock, bool body_expected);
void BaseProtoRequset_Free(BaseProtoRequest* request);

bool _BaseProtoResponse_Init(BaseProtoResponse* response);
bool BaseProtoResponse_Recv(BaseProtoResponse* response, ClientSocket* sock, bool body_expected);
bool _BaseProtoResponse_ReadHeader(BaseProtoResponse* response, const char* status_line);
const char* BaseProtoResponse_GetHeader(const BaseProtoResponse* response, const char* name);

using BaseProtoRequestPtr = std::unique_ptr<BaseProtoRequest, AutoFreeDeleter<&BaseProtoRequset_Free>>;
