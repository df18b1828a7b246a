// One exchange of the line-based request protocol: request line, header lines,
// optional body, empty line; answered by a status line, headers and a body.
#pragma once

#include <cstddef>
#include <cstdint>

#include "AutoFree.h"
#include "Buffer.h"
#include "ClientSocket.h"

struct BaseProtoResponse {
    int32_t status;     // 0 while no status line was read
    char* statusText;   // heap, or null
    Buffer* headers;    // zero-terminated header strings in the order received
    Buffer* body;       // body lines as received, closing empty line included; not terminated
    bool secretBody;    // set by the caller before the exchange: body lines stay out of the debug log
};

struct BaseProtoRequest {
    Buffer* text;
    BaseProtoResponse response;
};

// A new request whose text holds the request line; its response is empty.
BaseProtoRequest* BaseProtoRequset_New(const char* method);
// Appends one header line; names and values with line ends or too long are refused.
bool BaseProtoRequset_AddHeader(BaseProtoRequest* request, const char* name, const char* value);
// Appends the empty line that ends the headers, then the body text.
bool BaseProtoRequset_SetBody(BaseProtoRequest* request, const char* body);
// Sends the request and reads the response; null on failure.
BaseProtoResponse* BaseProtoRequset_Invoke(BaseProtoRequest* request, ClientSocket* sock, bool body_expected);
void BaseProtoRequset_Free(BaseProtoRequest* request);

// Outside text reaches messages and the log only without control characters: in place, a
// tab becomes a blank, any other control character a "?".
void BaseProtoResponse_ReplaceControls(char* text, size_t len);
bool _BaseProtoResponse_Init(BaseProtoResponse* response);
// Reads one response. Control characters of the status text and header lines are
// stored as "?" (a tab as a blank); a failing status stands even when the peer
// closes before the response's end.
bool BaseProtoResponse_Recv(BaseProtoResponse* response, ClientSocket* sock, bool body_expected);
bool _BaseProtoResponse_ReadHeader(BaseProtoResponse* response, const char* status_line);
// The value of the first header line that starts with the name (case counts) and a
// colon, leading blanks skipped; null when there is none.
const char* BaseProtoResponse_GetHeader(const BaseProtoResponse* response, const char* name);

using BaseProtoRequestPtr = std::unique_ptr<BaseProtoRequest, AutoFreeDeleter<&BaseProtoRequset_Free>>;
