#include "BaseProtoRequest.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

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

std::string Printable(const char* text, size_t len)
{
    std::string out(text, len);
    BaseProtoResponse_ReplaceControls(out.data(), out.size());
    return out;
}

bool EndsWithNoCase(const std::string& text, const char* tail)
{
    const size_t n = std::strlen(tail);
    return text.size() >= n && strncasecmp(text.c_str() + text.size() - n, tail, n) == 0;
}

// A challenge or an authenticator, together with the encrypted bodies, would offer
// the password to an offline guess: such values are left out of the log. The length
// of such a header's name, or 0.
size_t SecretHeaderName(const char* line, size_t len)
{
    const char* colon = static_cast<const char*>(std::memchr(line, ':', len));
    if (!colon) return 0;
    const std::string name(line, static_cast<size_t>(colon - line));
    const bool secret = EndsWithNoCase(name, "Authenticate") || strcasecmp(name.c_str(), "Challenge") == 0;
    return secret ? name.size() : 0;
}

void LogDebug(const std::string& text)
{
    QEL_LOG_DEBUG(("Recv: " + text).c_str());
}

// One line as read, cut at its first CR or LF.
void LogDebugLine(const char* line)
{
    LogDebug(Printable(line, std::strcspn(line, "\r\n")));
}

void LogHiddenHeader(const char* line, size_t name_len)
{
    LogDebug(Printable(line, name_len + 1) + " (hidden)");
}

// A failing status is the whole answer: the caller needs neither the rest of the
// headers nor a body to report it. 200, 307 and 333 carry what the caller goes on with.
bool IsRefusal(int32_t status)
{
    return status != 0 && status != 200 && status != 307 && status != 333;
}

// Stores one header line, whose pieces may have come in several reads: its trailing
// blanks and line end become zero bytes, then one terminator if none is left; *empty
// tells whether nothing else was left.
bool StoreHeaderLine(BaseProtoResponse* response, std::string* line, bool* empty)
{
    size_t end = line->size();
    while (end > 0 && (IsBlank((*line)[end - 1]) || (*line)[end - 1] == '\r' || (*line)[end - 1] == '\n')) {
        (*line)[--end] = '\0';
    }
    BaseProtoResponse_ReplaceControls(line->data(), end);
    if (end == line->size()) line->push_back('\0');
    *empty = end == 0;
    const bool ok = Buffer_Append(response->headers, line->data(), static_cast<uint32_t>(line->size()));
    line->clear();
    return ok;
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

void BaseProtoResponse_ReplaceControls(char* text, size_t len)
{
    for (size_t i = 0; i < len; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\t') {
            text[i] = ' ';
        } else if (c < 0x20 || c == 0x7f) {
            text[i] = '?';
        }
    }
}

bool _BaseProtoResponse_Init(BaseProtoResponse* response)
{
    response->status = 0;
    response->statusText = nullptr;
    response->secretBody = false;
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
    // A header line longer than one read arrives in pieces and is stored whole, so
    // that only the start of a line can name a header.
    std::string header;
    bool header_hidden = false;
    try {
        for (;;) {
            char line[CLIENT_SOCKET_READER_BUFFER_SIZE] = {};
            const int32_t n = ClientSocketReader_Read(reader.get(), line);
            if (n <= 0) {
                if (n == 0 && state == State::StatusLine) {
                    return QEL_SET_ERROR(QEL_ERR_NETWORK, 0, "ClientSocketReader_Read timeout");
                }
                // A silent peer gives status 0, which callers take as no response; the reader's
                // failure stays in the record.
                if (n < 0 && state == State::StatusLine) return true;
                const bool canceled = n < 0 && QelGetLastError()->code == QEL_ERR_CANCELED;
                if (state == State::Headers && IsRefusal(response->status) && !canceled) {
                    bool empty = false;
                    return header.empty() || StoreHeaderLine(response, &header, &empty);
                }
                // Without its closing empty line a response may miss headers or body: never use it.
                if (n < 0) return false;
                return QEL_SET_ERROR(QEL_ERR_NETWORK, 0, "response is cut off: the peer closed before its end");
            }
            const bool line_end = line[n - 1] == '\n';

            switch (state) {
            case State::StatusLine:
                LogDebugLine(line);
                if (!_BaseProtoResponse_ReadHeader(response, line)) return false;
                if (response->status != 200) body_expected = false;
                state = State::Headers;
                break;

            case State::Headers: {
                if (header.empty()) {
                    const size_t secret_name = SecretHeaderName(line, static_cast<size_t>(n));
                    header_hidden = secret_name > 0;
                    if (header_hidden) {
                        LogHiddenHeader(line, secret_name);
                    } else {
                        LogDebugLine(line);
                    }
                } else if (!header_hidden) {
                    LogDebugLine(line);
                }
                if (response->headers->length + header.size() + static_cast<uint32_t>(n) + 1 > kMaxHeaders) {
                    return QEL_SET_ERROR(QEL_ERR_NETWORK, 0, "response headers too large: more than %u bytes",
                                         kMaxHeaders);
                }
                header.append(line, static_cast<size_t>(n));
                if (!line_end) break;
                bool empty = false;
                if (!StoreHeaderLine(response, &header, &empty)) return false;
                if (empty) {
                    if (!body_expected) return true;
                    state = State::Body;
                }
                break;
            }

            case State::Body:
                if (response->secretBody) {
                    LogDebug("(" + std::to_string(n) + " bytes hidden)");
                } else {
                    LogDebugLine(line);
                }
                if (response->body->length + static_cast<uint32_t>(n) > kMaxBody) {
                    return QEL_SET_ERROR(QEL_ERR_NETWORK, 0, "response body too large: more than %u bytes", kMaxBody);
                }
                // Grown by its own size rather than by the step, a large body is copied a few
                // times in all, not once per step.
                if (response->body->length + static_cast<uint32_t>(n) > response->body->capacity) {
                    response->body->step = std::max(kGrowthStep, response->body->capacity);
                }
                if (!Buffer_Append(response->body, line, static_cast<uint32_t>(n))) return false;
                if (n >= 2 && line[0] == '\r' && line[1] == '\n') return true;
                break;
            }
        }
    } catch (const std::bad_alloc&) {
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, ENOMEM, "malloc failed");
    }
}

bool _BaseProtoResponse_ReadHeader(BaseProtoResponse* response, const char* status_line)
{
    // The messages are the text itself, without its line end and control characters.
    const char* blank = std::strchr(status_line, ' ');
    if (!blank) {
        const std::string text = Printable(status_line, std::strcspn(status_line, "\r\n"));
        return QEL_SET_ERROR(QEL_ERR_MALFORMED, 0, "%s", text.c_str());
    }

    int64_t status = 0;
    for (const char* p = status_line; p < blank && *p >= '0' && *p <= '9'; ++p) {
        status = status * 10 + (*p - '0');
        if (status > INT32_MAX) status = INT32_MAX;
    }
    const char* end = std::strstr(blank + 1, "\r\n");
    if (!end) {
        const std::string text = Printable(status_line, static_cast<size_t>(blank - status_line));
        return QEL_SET_ERROR(QEL_ERR_MALFORMED, 0, "%s", text.c_str());
    }
    const size_t len = static_cast<size_t>(end - (blank + 1));
    auto* text = static_cast<char*>(std::malloc(len + 1));
    if (!text) return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "malloc failed");
    std::memcpy(text, blank + 1, len);
    text[len] = '\0';
    BaseProtoResponse_ReplaceControls(text, len);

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
        // Only a whole name at the start of a line counts: "Port" is not "Src-Port", and a
        // value holding "Challenge:" is no such header.
        if (static_cast<size_t>(stop - p) > name_len && std::memcmp(p, name, name_len) == 0 && p[name_len] == ':') {
            const char* value = p + name_len + 1;
            while (IsBlank(*value)) ++value;
            return value;
        }
        p = stop + 1;
    }
    return nullptr;
}
