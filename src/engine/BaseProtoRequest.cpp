#include "BaseProtoRequest.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <memory>

#include "ClientSocketReader.h"
#include "QelError_linux.h"
#include "QelLogger.h"

namespace {

constexpr uint32_t kGrowthStep = 256;
// Request line and each header line, CR LF included.
constexpr size_t kMaxRequestLine = 1022;
// What one response may hold: the largest bodies are connection definitions of some
// tens of kilobytes; a peer that sends without end must not fill the memory.
constexpr uint32_t kMaxBody = 1024 * 1024;
constexpr uint32_t kMaxHeaders = 64 * 1024;

struct ReaderFree {
    void operator()(ClientSocketReader* reader) const { std::free(reader); }
};

bool HasLineEnd(const char* text)
{
    return std::strpbrk(text, "\r\n") != nullptr;
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

void LogDebugLine(const char* line)
{
    char text[CLIENT_SOCKET_READER_BUFFER_SIZE + 8];
    int cut = static_cast<int>(std::strcspn(line, "\r\n"));
    // An authenticator is derived from the password: a log must not offer it to an
    // offline guess, so its value is left out.
    const char* colon = static_cast<const char*>(std::memchr(line, ':', static_cast<size_t>(cut)));
    if (colon) {
        std::string name(line, static_cast<size_t>(colon - line));
        if (name.size() >= 12 && name.compare(name.size() - 12, 12, "Authenticate") == 0) {
            cut = static_cast<int>(colon - line) + 1;
            std::snprintf(text, sizeof text, "Recv: %.*s (hidden)", cut, line);
            QEL_LOG_DEBUG(text);
            return;
        }
    }
    std::snprintf(text, sizeof text, "Recv: %.*s", cut, line);
    QEL_LOG_DEBUG(text);
}

}  // namespace

BaseProtoRequest* BaseProtoRequset_New(const char* method)
{
    if (!method) {
        QEL_SET_ERROR(QEL_ERR_SYSTEM, EINVAL, "method is missing");
        return nullptr;
    }
    if (HasLineEnd(method)) {
        QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "request line refused: the method holds CR or LF");
        return nullptr;
    }
    char line[kMaxRequestLine + 1];
    const int len = std::snprintf(line, sizeof line, "%s %s %s\r\n", method, "qel-client", "2");
    if (len < 0 || static_cast<size_t>(len) > kMaxRequestLine) {
        QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "request line refused: longer than %zu characters", kMaxRequestLine);
        return nullptr;
    }

    auto* request = static_cast<BaseProtoRequest*>(std::calloc(1, sizeof(BaseProtoRequest)));
    if (!request) {
        QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "malloc failed");
        return nullptr;
    }
    request->text = Buffer_NewWithSize(kGrowthStep);
    if (!request->text || !Buffer_Append(request->text, line, static_cast<uint32_t>(len)) ||
        !_BaseProtoResponse_Init(&request->response)) {
        BaseProtoRequset_Free(request);
        return nullptr;
    }
    return request;
}

bool BaseProtoRequset_AddHeader(BaseProtoRequest* request, const char* name, const char* value)
{
    if (!name || !value) return QEL_SET_ERROR(QEL_ERR_SYSTEM, EINVAL, "header name or value is missing");
    // A line end inside would let the text start a header or request of its own.
    if (HasLineEnd(name) || HasLineEnd(value)) {
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "header %.64s refused: its name or value holds CR or LF", name);
    }
    char line[kMaxRequestLine + 1];
    const int len = std::snprintf(line, sizeof line, "%s:%s\r\n", name, value);
    if (len < 0 || static_cast<size_t>(len) > kMaxRequestLine) {
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "header %.64s refused: its line is longer than %zu characters",
                             name, kMaxRequestLine);
    }
    return Buffer_Append(request->text, line, static_cast<uint32_t>(len));
}

bool BaseProtoRequset_SetBody(BaseProtoRequest* request, const char* body)
{
    if (!body) return QEL_SET_ERROR(QEL_ERR_SYSTEM, EINVAL, "body is missing");
    return Buffer_Append(request->text, "\r\n", 2) && Buffer_AppendStr(request->text, body);
}

BaseProtoResponse* BaseProtoRequset_Invoke(BaseProtoRequest* request, ClientSocket* sock, bool body_expected)
{
    if (!Buffer_Append(request->text, "\r\n", 2)) return nullptr;
    errno = 0;
    const int32_t sent = ClientSocket_Send(sock, request->text->data, request->text->length);
    if (sent <= 0) {
        const int err = errno;
        // A stop request must reach the worker's caller as such.
        if (QelGetLastError()->code != QEL_ERR_CANCELED) {
            QEL_SET_ERROR(QEL_ERR_NETWORK, err, "ClientSocket_Send failed");
        }
        return nullptr;
    }
    if (!BaseProtoResponse_Recv(&request->response, sock, body_expected)) return nullptr;
    return &request->response;
}

void BaseProtoRequset_Free(BaseProtoRequest* request)
{
    if (!request) return;
    std::free(request->response.statusText);
    Buffer_Free(request->response.headers);
    Buffer_Free(request->response.body);
    Buffer_Free(request->text);
    std::free(request);
}

bool _BaseProtoResponse_Init(BaseProtoResponse* response)
{
    response->status = 0;
    response->statusText = nullptr;
    response->headers = Buffer_NewWithSize(kGrowthStep);
    response->body = Buffer_NewWithSize(kGrowthStep);
    return response->headers && response->body;
}

bool BaseProtoResponse_Recv(BaseProtoResponse* response, ClientSocket* sock, bool body_expected)
{
    enum class State { StatusLine, Headers, Body };

    QEL_LOG_DEBUG("BaseProtoResponse_Recv");
    std::unique_ptr<ClientSocketReader, ReaderFree> reader(ClientSocketReader_New(sock, ClientSocket_Recv));
    if (!reader) return false;

    State state = State::StatusLine;
    for (;;) {
        char line[CLIENT_SOCKET_READER_BUFFER_SIZE] = {};
        const int32_t n = ClientSocketReader_Read(reader.get(), line);
        if (n == 0) {
            if (state == State::StatusLine) {
                return QEL_SET_ERROR(QEL_ERR_NETWORK, 0, "ClientSocketReader_Read timeout");
            }
            // Without its closing empty line a response may miss headers or body: never use it.
            return QEL_SET_ERROR(QEL_ERR_NETWORK, 0, "response is cut off: the peer closed before its end");
        }
        if (n < 0) {
            // A silent peer gives status 0, which callers take as no response; the reader's
            // failure stays in the record. Half a response is a failure with that same record.
            return state == State::StatusLine;
        }
        LogDebugLine(line);

        switch (state) {
        case State::StatusLine:
            if (!_BaseProtoResponse_ReadHeader(response, line)) return false;
            if (response->status != 200) body_expected = false;
            state = State::Headers;
            break;

        case State::Headers: {
            int32_t end = n;
            while (end > 0 && (IsBlank(line[end - 1]) || line[end - 1] == '\r' || line[end - 1] == '\n')) {
                line[--end] = '\0';
            }
            // A piece of an over-long line has no line end to become its terminator.
            const uint32_t count = static_cast<uint32_t>(end == n ? n + 1 : n);
            if (response->headers->length + count > kMaxHeaders) {
                return QEL_SET_ERROR(QEL_ERR_NETWORK, 0, "response headers too large: more than %u bytes",
                                     kMaxHeaders);
            }
            if (!Buffer_Append(response->headers, line, count)) return false;
            if (line[0] == '\0') {
                if (!body_expected) return true;
                state = State::Body;
            }
            break;
        }

        case State::Body:
            if (response->body->length + static_cast<uint32_t>(n) > kMaxBody) {
                return QEL_SET_ERROR(QEL_ERR_NETWORK, 0, "response body too large: more than %u bytes", kMaxBody);
            }
            if (!Buffer_Append(response->body, line, static_cast<uint32_t>(n))) return false;
            if (n >= 2 && line[0] == '\r' && line[1] == '\n') return true;
            break;
        }
    }
}

bool _BaseProtoResponse_ReadHeader(BaseProtoResponse* response, const char* status_line)
{
    const char* blank = std::strchr(status_line, ' ');
    if (!blank) return QEL_SET_ERROR(QEL_ERR_MALFORMED, 0, "%s", status_line);

    int64_t status = 0;
    for (const char* p = status_line; p < blank && *p >= '0' && *p <= '9'; ++p) {
        status = status * 10 + (*p - '0');
        if (status > INT32_MAX) status = INT32_MAX;
    }
    const char* end = std::strstr(blank + 1, "\r\n");
    if (!end) {
        return QEL_SET_ERROR(QEL_ERR_MALFORMED, 0, "%.*s", static_cast<int>(blank - status_line), status_line);
    }
    const size_t len = static_cast<size_t>(end - (blank + 1));
    auto* text = static_cast<char*>(std::malloc(len + 1));
    if (!text) return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "malloc failed");
    std::memcpy(text, blank + 1, len);
    text[len] = '\0';

    std::free(response->statusText);
    response->statusText = text;
    response->status = static_cast<int32_t>(status);
    return true;
}

const char* BaseProtoResponse_GetHeader(const BaseProtoResponse* response, const char* name)
{
    if (!response || !response->headers || !response->headers->data || !name) return nullptr;
    const char* p = reinterpret_cast<const char*>(response->headers->data);
    const char* const end = p + response->headers->length;
    const size_t name_len = std::strlen(name);
    while (p < end) {
        if (*p == '\0') {
            ++p;
            continue;
        }
        const char* stop = static_cast<const char*>(std::memchr(p, '\0', static_cast<size_t>(end - p)));
        if (!stop) return nullptr;  // never stored so; do not read past the block
        const char* hit = std::strstr(p, name);
        if (hit && hit[name_len] == ':') {
            const char* value = hit + name_len + 1;
            while (IsBlank(*value)) ++value;
            return value;
        }
        p = stop + 1;
    }
    return nullptr;
}
