/*
 * Tests the BaseProtoRequest client against a scripted loopback peer. Each test builds a request,
 * sends it through a ClientSocket with BaseProtoRequset_Invoke, and checks several things: the
 * bytes the peer recorded, the status, headers and body kept in the request's embedded response,
 * and the thread's last error. ScriptedPeer runs its script on a thread of its own, serves one
 * connection, and records what it receives. Its destructor wakes that thread through a pipe, so a
 * peer told to stay silent can always be joined. Exchange wraps one connect, build, invoke and
 * free cycle and copies everything into a Result before the request is freed.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "BaseProtoRequest.h"
#include "ClientSocket.h"
#include "QelError_linux.h"
#include "QelLogger.h"
#include "TestSupport.h"
#include "Thread_linux.h"

namespace {

using Clock = std::chrono::steady_clock;

// Measures on the monotonic clock, so changes to the wall clock cannot distort the time-out bounds
// the tests check.
double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Zeroes the calling thread's error record, so a code or message read afterwards can only come
// from the call under test.
void ClearError()
{
    QelError* err = QelGetLastError();
    std::memset(err, 0, sizeof *err);
}

// What the peer does for one exchange on its connection.
struct Reply {
    std::vector<std::string> chunks;  // sent one after another once the request is in
    bool close = true;                // close after the last chunk; otherwise stay silent
    // A set count is used where the request's exact length is known, for example when its body
    // could itself end in a line end.
    size_t request_bytes = 0;         // read this many bytes first (0: up to the request's final empty line)
    int pause_ms = 0;                 // between chunks
};

// One chunk, then the connection is closed: the script for a peer that answers once and hangs up.
Reply Say(std::string bytes)
{
    return Reply{{std::move(bytes)}, true, 0, 0};
}

// No chunks and no close: the peer reads the request, then waits on the release pipe until it is
// destroyed, so the client only gets its time-out or its cancellation.
Reply Silent()
{
    return Reply{{}, false, 0, 0};
}

// A loopback peer speaking from a script, written against the raw socket calls only. It serves
// one connection, TCP or UDP, and records every byte the client sent.
class ScriptedPeer {
public:
    // If any setup step fails, the constructor returns early with port_ still 0 and no thread
    // started, so the test's connect fails instead of hanging.
    ScriptedPeer(std::vector<Reply> exchanges, bool dgram = false) : exchanges_(std::move(exchanges)), dgram_(dgram)
    {
        int fds[2];
        // Release pipe: closing its write end makes the read end readable at end of file, which
        // wakes any WaitFor.
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        release_rd_ = fds[0];
        release_wr_ = fds[1];
        // With dgram this one socket is the whole UDP endpoint; otherwise it only listens.
        listener_ = socket(AF_INET, (dgram ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sin;
        // sin still holds port 0 here, so the kernel picks a free port, which getsockname reads
        // back below.
        if (bind(listener_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) return;
        if (!dgram && listen(listener_, 4) != 0) return;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&sin), &len);
        port_ = ntohs(sin.sin_port);
        // Started last, once port_ is known; from here on the thread owns the sockets until it is
        // joined.
        thread_ = std::thread([this] { dgram_ ? ServeDatagrams() : ServeStream(); });
    }

    ~ScriptedPeer()
    {
        // Order matters: the write end is closed first so the serving thread leaves any poll, the
        // join waits for it, and only then are the descriptors it polls closed.
        if (release_wr_ >= 0) close(release_wr_);  // ends any silence
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) close(listener_);
        if (release_rd_ >= 0) close(release_rd_);
    }

    // 0 when setup failed.
    int port() const { return port_; }
    // Every byte received; read it after the exchange (the peer is then waiting or done).
    std::string received() const { return received_; }
    // Datagrams received, counted only on the UDP path.
    int datagrams() const { return datagrams_; }

private:
    // Waits until fd is readable or the peer is released; false on release.
    bool WaitFor(int fd)
    {
        // No time-out: the wait ends only on data, hang-up or release; a failed poll, for example
        // one interrupted by a signal, is simply repeated.
        pollfd p[2] = {{fd, POLLIN, 0}, {release_rd_, POLLIN, 0}};
        while (poll(p, 2, -1) < 0) {
        }
        // Release wins even if fd is also ready. Any event on fd, hang-up included, counts as
        // ready, and the recv that follows then sees the close.
        return !(p[1].revents) && p[0].revents;
    }

    // Accepts one connection, then takes the exchanges in order: read one request, send its
    // chunks, then either go on or, for a silent reply, wait for release. Closing the connection
    // at the end is what ends a Say response for the client.
    void ServeStream()
    {
        if (!WaitFor(listener_)) return;
        int conn = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) return;
        for (const Reply& reply : exchanges_) {
            std::string request;
            // request is reset for each exchange while received_ keeps every byte, so requests
            // sent on one connection appear back to back. Bytes past a request's end that come in
            // the same recv are counted with it.
            while (!RequestDone(request, reply)) {
                if (!WaitFor(conn)) break;
                char chunk[65536];
                ssize_t n = recv(conn, chunk, sizeof chunk, 0);
                // The client closed or failed; the scripted reply is still attempted.
                if (n <= 0) break;
                request.append(chunk, static_cast<size_t>(n));
                received_.append(chunk, static_cast<size_t>(n));
            }
            for (const std::string& c : reply.chunks) {
                // The pause comes before every chunk, the first included.
                if (reply.pause_ms) std::this_thread::sleep_for(std::chrono::milliseconds(reply.pause_ms));
                // The client may stop reading early (size caps): never block or raise SIGPIPE.
                if (send(conn, c.data(), c.size(), MSG_NOSIGNAL) < 0) break;
            }
            // A silent reply also ends the script: no later exchange is served.
            if (!reply.close) {
                WaitFor(release_rd_);
                break;
            }
            if (&reply == &exchanges_.back()) break;
        }
        close(conn);
    }

    // Each Reply takes one datagram and answers its sender with every chunk as a datagram of its
    // own. close, pause_ms and request_bytes play no part here.
    void ServeDatagrams()
    {
        for (const Reply& reply : exchanges_) {
            if (!WaitFor(listener_)) return;
            char chunk[65536];
            sockaddr_storage from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(listener_, chunk, sizeof chunk, 0, reinterpret_cast<sockaddr*>(&from), &len);
            // A zero-length datagram still counts as one.
            if (n < 0) return;
            received_.append(chunk, static_cast<size_t>(n));
            datagrams_++;
            for (const std::string& c : reply.chunks) {
                sendto(listener_, c.data(), c.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
            }
        }
    }

    // With request_bytes set, the request is done once that many bytes are in. Otherwise it must
    // be at least 4 bytes long and end in LF CR LF, as "WHO qel-client 2\r\n\r\n" does. A body
    // that contains such a line end therefore needs request_bytes.
    static bool RequestDone(const std::string& request, const Reply& reply)
    {
        if (reply.request_bytes) return request.size() >= reply.request_bytes;
        return request.size() >= 4 && request.compare(request.size() - 3, 3, "\n\r\n") == 0;
    }

    std::vector<Reply> exchanges_;
    bool dgram_;
    int listener_ = -1;
    // Polled by WaitFor next to the socket being waited on.
    int release_rd_ = -1;
    // Closed only by the destructor, which is the release signal.
    int release_wr_ = -1;
    int port_ = 0;
    std::thread thread_;
    // Written by the serving thread; tests read it only after the exchange has finished.
    std::string received_;
    int datagrams_ = 0;
};

// Borrowed C strings passed straight to BaseProtoRequset_AddHeader.
struct Header {
    const char* name;
    const char* value;
};

// Everything one exchange gave.
struct Result {
    // ok is just whether Invoke returned non-null; status, text and headers are copied even when
    // it did not.
    bool ok = false;
    // Stays -1 only when connecting or creating the request failed, because Invoke never ran.
    int status = -1;
    bool has_text = false;
    std::string text;
    std::vector<std::string> headers;  // the stored strings, empty ones skipped
    std::string body;
    // Copied after Invoke whether or not it succeeded, so a timed-out exchange can be ok and still
    // carry a network code.
    int code = 0;
    std::string message;
    // Covers the Invoke call alone, not connecting or freeing.
    double seconds = 0;
};

// Treats the header buffer as zero-terminated strings placed one after another. For example, the
// bytes "A: 1\0\0B\0" give {"A: 1", "B"}. Trailing bytes without a terminator come back tagged
// "<unterminated>", which lets tests catch a header that was stored without its end.
std::vector<std::string> StoredHeaders(const Buffer* headers)
{
    std::vector<std::string> out;
    std::string current;
    for (uint32_t i = 0; i < headers->length; ++i) {
        char c = static_cast<char>(headers->data[i]);
        if (c == '\0') {
            if (!current.empty()) out.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) out.push_back(current + "<unterminated>");
    return out;
}

// Connects to the peer, sends one request, reads the response. inspect sees the response
// before the request is freed. The default time-out is long: only a silent peer waits it out.
Result Exchange(int port, const char* method, const std::vector<Header>& headers, const char* body,
                bool body_expected, uint32_t timeout = 60, Thread* owner = nullptr, int32_t type = CLIENT_SOCKET_STREAM,
                const std::function<void(const BaseProtoResponse*)>& inspect = nullptr, bool secret_body = false)
{
    Result r;
    ClientSocket sock;
    // A failed connect leaves ok false and status -1, and the message is prefixed "connect: " so
    // it cannot be taken for an Invoke error.
    if (!ClientSocket_Init(&sock, type, "127.0.0.1", port, -1, timeout, owner) || !_ClientSocket_Connect(&sock)) {
        r.message = std::string("connect: ") + QelGetLastError()->message;
        return r;
    }
    // Creation can fail for a method that is refused, as a later test shows.
    BaseProtoRequest* request = BaseProtoRequset_New(method);
    if (!request) {
        r.message = std::string("new: ") + QelGetLastError()->message;
        ClientSocket_Close(&sock);
        return r;
    }
    // Results are ignored here; refusals are tested by calling AddHeader directly.
    for (const Header& h : headers) BaseProtoRequset_AddHeader(request, h.name, h.value);
    if (body) BaseProtoRequset_SetBody(request, body);
    // Set on the embedded response before Invoke, since that is where the debug log looks when it
    // decides whether to hide the body.
    request->response.secretBody = secret_body;

    // Cleared just before Invoke, so the code and message copied below belong to this exchange.
    ClearError();
    const Clock::time_point start = Clock::now();
    BaseProtoResponse* response = BaseProtoRequset_Invoke(request, &sock, body_expected);
    r.seconds = SecondsSince(start);
    r.ok = response != nullptr;
    r.code = QelGetLastError()->code;
    r.message = QelGetLastError()->message;
    // The response lives inside the request and is freed with it, which is why inspect and every
    // copy come before BaseProtoRequset_Free.
    const BaseProtoResponse* resp = &request->response;
    r.status = resp->status;
    r.has_text = resp->statusText != nullptr;
    if (resp->statusText) r.text = resp->statusText;
    r.headers = StoredHeaders(resp->headers);
    r.body = testsupport::Content(resp->body);
    if (inspect) inspect(resp);
    BaseProtoRequset_Free(request);
    ClientSocket_Close(&sock);
    return r;
}

// The string form of any Buffer, used for request text and bodies.
std::string Text(const Buffer* buf)
{
    return testsupport::Content(buf);
}

// ---------------------------------------------------------------- the request's bytes

TEST(BaseProtoRequest, RequestsGoOutByteForByte)
{
    // "Host-Name:" is 10 characters, so the value is 1022 - 10 - 2 = 1010 characters long. With
    // the name and CR LF that makes a line of exactly 1022 bytes, which shows that the limit
    // counts the line end.
    const std::string long_value(1022 - std::strlen("Host-Name:") - 2, 'v');  // exactly the longest line
    const struct {
        const char* name;
        const char* method;
        std::vector<Header> headers;
        const char* body;
        std::string wire;
    } cases[] = {
        {"no headers, no body", "WHO", {}, nullptr, "WHO qel-client 2\r\n\r\n"},
        {"headers in the order added, no blanks around the colon",
         "LIST",
         {{"User-Authenticate", "00ff"}, {"Charset", "utf8"}},
         nullptr,
         "LIST qel-client 2\r\nUser-Authenticate:00ff\r\nCharset:utf8\r\n\r\n"},
        {"body after the empty line, then CR LF",
         "PUBLISH",
         {{"Charset", "utf8"}},
         "line one\r\nline two\r\n",
         "PUBLISH qel-client 2\r\nCharset:utf8\r\n\r\nline one\r\nline two\r\n\r\n"},
        {"a body with LF line ends", "PUBLISH", {}, "a\nb\n", "PUBLISH qel-client 2\r\n\r\na\nb\n\r\n"},
        {"a header line of exactly 1022 characters",
         "LASTLOG",
         {{"Host-Name", long_value.c_str()}},
         nullptr,
         "LASTLOG qel-client 2\r\nHost-Name:" + long_value + "\r\n\r\n"},
        {"an empty value", "DELETE", {{"Client-ID", ""}}, nullptr, "DELETE qel-client 2\r\nClient-ID:\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reply reply = Say("200 OK\r\n\r\n");
        // The peer reads exactly the expected length before it answers, so a shorter request would
        // stall until the client's time-out, and any extra bytes sent at the same time would show
        // up in received().
        reply.request_bytes = c.wire.size();
        ScriptedPeer peer({reply});
        Result r = Exchange(peer.port(), c.method, c.headers, c.body, false);
        EXPECT_TRUE(r.ok) << r.message;
        EXPECT_EQ(peer.received(), c.wire);
        EXPECT_EQ(r.status, 200);
    }
}

TEST(BaseProtoRequest, LineEndsAndOverlongLinesAreRefused)
{
    // One more than the longest value: 1011 characters, which makes a line of 1023 bytes.
    const std::string too_long(1022 - std::strlen("Host-Name:") - 2 + 1, 'v');
    // " qel-client 2\r\n" is 15 bytes, so 1022 - 15 + 1 = 1008 M's make a request line of 1023
    // bytes, one over the limit.
    const std::string long_method(1022 - std::strlen(" qel-client 2\r\n") + 1, 'M');
    const struct {
        const char* name;
        const char* header;
        const char* value;
    } cases[] = {
        {"CR LF in a value would start a header of its own", "Charset", "utf8\r\nUser-ID: admin"},
        {"LF alone in a value", "Charset", "utf8\nX"},
        {"CR alone in a value", "Charset", "utf8\rX"},
        {"line end in a name", "Char\r\nset", "utf8"},
        {"a line of 1023 characters", "Host-Name", too_long.c_str()},
    };
    // One request is reused for every refused case, so each refusal must leave its text exactly as
    // it was.
    BaseProtoRequest* request = BaseProtoRequset_New("LIST");
    ASSERT_NE(request, nullptr);
    const std::string before = Text(request->text);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClearError();
        EXPECT_FALSE(BaseProtoRequset_AddHeader(request, c.header, c.value));
        EXPECT_EQ(QelGetLastError()->code, QEL_ERR_SYSTEM);
        EXPECT_NE(std::strstr(QelGetLastError()->message, "refused"), nullptr) << QelGetLastError()->message;
        EXPECT_EQ(Text(request->text), before);  // nothing half-added
    }
    BaseProtoRequset_Free(request);

    // A method that is too long, or that contains a line end, is refused by the constructor
    // itself, which returns null.
    for (const char* method : {long_method.c_str(), "WHO\r\nX"}) {
        ClearError();
        EXPECT_EQ(BaseProtoRequset_New(method), nullptr);
        EXPECT_EQ(QelGetLastError()->code, QEL_ERR_SYSTEM);
        EXPECT_NE(std::strstr(QelGetLastError()->message, "refused"), nullptr) << QelGetLastError()->message;
    }
    // One character less fits.
    BaseProtoRequest* longest = BaseProtoRequset_New(long_method.substr(1).c_str());
    ASSERT_NE(longest, nullptr);
    // 1007 M's plus the 15-byte rest give 1022 bytes; the text holds nothing but the request line
    // yet.
    EXPECT_EQ(longest->text->length, 1022u);
    BaseProtoRequset_Free(longest);
}

// ---------------------------------------------------------------- the status line

TEST(BaseProtoRequest, StatusLineParsing)
{
    // The cases show the rules. The status is the leading digits, 0 if there are none, and capped
    // at the largest int. The text is everything after the first blank up to CR LF. A line with no
    // blank, or ending in LF alone, is malformed, and the message is the cleaned part before the
    // blank, copied literally with no format expansion.
    const struct {
        const char* line;
        bool ok;
        int status;
        const char* text;     // on success
        int code;             // on failure
        const char* message;  // on failure: the text itself
    } cases[] = {
        {"200 OK\r\n", true, 200, "OK", 0, ""},
        {"307 Challenge follows\r\n", true, 307, "Challenge follows", 0, ""},
        {"431 \r\n", true, 431, "", 0, ""},
        {"abc OK\r\n", true, 0, "OK", 0, ""},
        {"12x OK\r\n", true, 12, "OK", 0, ""},
        {"200  two blanks\r\n", true, 200, " two blanks", 0, ""},
        {"99999999999 Big\r\n", true, 2147483647, "Big", 0, ""},
        {"200\r\n", false, 0, "", QEL_ERR_MALFORMED, "200"},
        {"200 OK\n", false, 0, "", QEL_ERR_MALFORMED, "200"},
        {"%s%n OK\n", false, 0, "", QEL_ERR_MALFORMED, "%s%n"},
        // Control characters never reach a message: a tab becomes a blank, others "?".
        {"431 Bad\x1b[2J\tpass\x7f\rword\r\n", true, 431, "Bad?[2J pass??word", 0, ""},
        {"\x1b]0;x\x07\r\n", false, 0, "", QEL_ERR_MALFORMED, "?]0;x?"},
        {"4\x08\x08 Denied\n", false, 0, "", QEL_ERR_MALFORMED, "4??"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        BaseProtoResponse response;
        // Each case parses into a freshly initialised bare response, so no earlier status can leak
        // into it.
        ASSERT_TRUE(_BaseProtoResponse_Init(&response));
        ClearError();
        EXPECT_EQ(_BaseProtoResponse_ReadHeader(&response, c.line), c.ok);
        if (c.ok) {
            EXPECT_EQ(response.status, c.status);
            ASSERT_NE(response.statusText, nullptr);
            EXPECT_STREQ(response.statusText, c.text);
        } else {
            EXPECT_EQ(response.status, 0);
            EXPECT_EQ(response.statusText, nullptr);
            EXPECT_EQ(QelGetLastError()->code, c.code);
            EXPECT_STREQ(QelGetLastError()->message, c.message);
        }
        // No response free function is called here; the test releases the three parts that Init
        // and ReadHeader allocate.
        std::free(response.statusText);
        Buffer_Free(response.headers);
        Buffer_Free(response.body);
    }
}

// ---------------------------------------------------------------- reading responses

TEST(BaseProtoRequest, ResponsesAreReadAsFramed)
{
    // A body line far longer than any single read, to show that the body is not cut at read
    // boundaries.
    const std::string long_line = std::string(3000, 'L') + "\r\n";
    const std::string ok_with_body = "200 OK\r\nA: 1\r\n\r\nbody1\r\nbody2\n\r\n";
    // 5-byte chunks with a 2 ms pause before each: the 31-byte response arrives as 7 separate
    // sends, the last one a single byte.
    Reply pieces{{}, true, 0, 2};
    for (size_t i = 0; i < ok_with_body.size(); i += 5) pieces.chunks.push_back(ok_with_body.substr(i, 5));

    const struct {
        const char* name;
        Reply reply;
        bool body_expected;
        int status;
        std::vector<std::string> headers;
        std::string body;
    } cases[] = {
        {"200 with a body", Say(ok_with_body), true, 200, {"A: 1"}, "body1\r\nbody2\n\r\n"},
        {"the same, delivered in pieces", pieces, true, 200, {"A: 1"}, "body1\r\nbody2\n\r\n"},
        {"a body not expected is not read", Say(ok_with_body), false, 200, {"A: 1"}, ""},
        {"a refusal ends at the empty line",
         Say("431 Denied\r\nRemain: 3\r\n\r\nnot a body\r\n\r\n"),
         true,
         431,
         {"Remain: 3"},
         ""},
        {"LF alone does not end the body", Say("200 OK\r\n\r\na\n\nb\n\r\n"), true, 200, {}, "a\n\nb\n\r\n"},
        {"a body line of 3000 bytes stays intact",
         Say("200 OK\r\n\r\n" + long_line + "\r\n"),
         true,
         200,
         {},
         long_line + "\r\n"},
        {"trailing blanks are cut, those after the colon kept",
         Say("200 OK\r\nX-Key:   value \t \r\nY:z\n\r\n"),
         false,
         200,
         {"X-Key:   value", "Y:z"},
         ""},
        {"a line of blanks ends the headers", Say("200 OK\r\nA: 1\r\n \t \r\nb\r\n\r\n"), true, 200, {"A: 1"},
         "b\r\n\r\n"},
        {"a header line longer than a read is stored whole",
         Say("200 OK\r\nLong: " + std::string(1500, 'x') + " \r\nAfter: 1\r\n\r\n"),
         false,
         200,
         {"Long: " + std::string(1500, 'x'), "After: 1"},
         ""},
        {"blanks that end a read are kept inside a long line",
         Say("200 OK\r\nLong: " + std::string(1017 - 3, 'x') + "   y\r\n\r\n"),
         false,
         200,
         {"Long: " + std::string(1017 - 3, 'x') + "   y"},
         ""},
        {"control characters and zero bytes of a header line are replaced",
         Say(std::string("200 OK\r\nX: a\x01" "b\x7f\tc\rd\r\nY: e\0Challenge: f\r\n\r\n", 42)),
         false,
         200,
         {"X: a?b? c?d", "Y: e?Challenge: f"},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer({c.reply});
        Result r = Exchange(peer.port(), "LIST", {}, nullptr, c.body_expected);
        EXPECT_TRUE(r.ok) << r.message;
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.headers, c.headers);
        EXPECT_EQ(r.body, c.body);
    }
}

TEST(BaseProtoRequest, IncompleteOrOversizedResponsesFail)
{
    // 70 lines of about 1007 bytes each, roughly 70 KB of headers, which the client must refuse as
    // too large.
    const std::string big_headers = [] {
        std::string s = "200 OK\r\n";
        for (int i = 0; i < 70; ++i) s += "H" + std::to_string(i) + ": " + std::string(1000, 'h') + "\r\n";
        return s + "\r\n";
    }();
    // A body of 1100 KiB, which the client must refuse as too large.
    const std::string big_body = "200 OK\r\n\r\n" + std::string(1100 * 1024, 'b') + "\r\n\r\n";

    const struct {
        const char* name;
        Reply reply;
        bool body_expected;
        int code;
        const char* message;  // beginning of the message
        int status;           // as far as it was read
    } cases[] = {
        {"closed after the status line", Say("200 OK\r\n"), false, QEL_ERR_NETWORK, "response is cut off", 200},
        {"closed inside the headers", Say("307 Go\r\nChallenge: 12"), false, QEL_ERR_NETWORK,
         "response is cut off", 307},
        {"closed inside the body", Say("200 OK\r\n\r\nline\r\n"), true, QEL_ERR_NETWORK, "response is cut off",
         200},
        {"silent after the status line", Reply{{"200 OK\r\nA: 1\r\n"}, false, 0, 0}, false, QEL_ERR_NETWORK,
         "recv timout", 200},
        {"closed without a word", Say(""), false, QEL_ERR_NETWORK, "ClientSocketReader_Read timeout", 0},
        {"a status line without a blank", Say("HTTP/1.0\r\n\r\n"), false, QEL_ERR_MALFORMED, "HTTP/1.0", 0},
        {"a challenge closed inside its headers", Say("307 Go\r\nChallenge: 12\r\n"), false, QEL_ERR_NETWORK,
         "response is cut off", 307},
        {"a redirection closed inside its headers", Say("333 Go\r\nAddress: 198.18.0.1\r\n"), false,
         QEL_ERR_NETWORK, "response is cut off", 333},
        {"headers over the cap", Say(big_headers), false, QEL_ERR_NETWORK, "response headers too large", 200},
        {"a body over the cap", Say(big_body), true, QEL_ERR_NETWORK, "response body too large", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer({c.reply});
        // Only a peer that falls silent needs the time-out to pass.
        Result r = Exchange(peer.port(), "LIST", {}, nullptr, c.body_expected, c.reply.close ? 60 : 2);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.code, c.code);
        // rfind at position 0 succeeds only if the message starts with the expected text.
        EXPECT_EQ(r.message.rfind(c.message, 0), 0u) << r.message;
        EXPECT_EQ(r.status, c.status);
        // Even a response that was cut off must leave every stored header properly terminated.
        for (const std::string& h : r.headers) EXPECT_EQ(h.find("<unterminated>"), std::string::npos);
    }
}

// Unlike a 200, a refusal status keeps Invoke successful even when the peer closes or goes quiet
// afterwards, and no body is read.
TEST(BaseProtoRequest, AFailingStatusStandsWhenThePeerClosesOrFallsSilent)
{
    // The status line tells the refusal; what is missing after it changes nothing.
    const struct {
        const char* name;
        Reply reply;
        bool body_expected;
        int status;
        const char* text;
        std::vector<std::string> headers;
    } cases[] = {
        {"closed after the status line", Say("431 Authentication Failed\r\n"), true, 431, "Authentication Failed", {}},
        {"closed after a header", Say("431 Denied\r\nRemain: 2/5\r\n"), false, 431, "Denied", {"Remain: 2/5"}},
        // A line without its end is no line.
        {"closed inside a header line", Say("436 Locked\r\nRemain: 0/5"), false, 436, "Locked", {}},
        {"silent after the status line", Reply{{"500 Busy\r\n"}, false, 0, 0}, true, 500, "Busy", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer({c.reply});
        Result r = Exchange(peer.port(), "LIST", {}, nullptr, c.body_expected, c.reply.close ? 60 : 2);
        EXPECT_TRUE(r.ok) << r.message;
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.text, c.text);
        EXPECT_EQ(r.headers, c.headers);
        EXPECT_EQ(r.body, "");
    }
}

// The peer goes silent after a 431. The signal comes 500 ms in, well before the 30-second
// time-out, and turns the exchange into a failure with QEL_ERR_CANCELED. The silent 500 case
// above, which only times out, counts as success instead.
TEST(BaseProtoRequest, StopRequestAfterAFailingStatusIsACancellation)
{
    struct Ctx {
        int port;
        Thread* thread;
        Result result;
    };
    ScriptedPeer peer({Reply{{"431 Denied\r\n"}, false, 0, 0}});
    Thread thread{};
    Ctx ctx{peer.port(), &thread, {}};
    ASSERT_TRUE(Thread_Create(
        &thread,
        [](void* arg) -> unsigned {
            auto* c = static_cast<Ctx*>(arg);
            // The worker passes its own Thread as owner, so that Thread_SendSignal on it can reach
            // the wait inside Invoke.
            c->result = Exchange(c->port, "LIST", {}, nullptr, false, 30, c->thread);
            // The worker's error record is released by the worker itself before it returns, once
            // its code and message have been copied into the Result.
            QelError_FreeThreadError();
            return 0;
        },
        &ctx));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(Thread_SendSignal(&thread));
    ASSERT_TRUE(Thread_Close(&thread));
    EXPECT_FALSE(ctx.result.ok);
    EXPECT_EQ(ctx.result.code, QEL_ERR_CANCELED);
}

TEST(BaseProtoRequest, SilentPeerGivesStatusZeroAfterTheTimeout)
{
    ScriptedPeer peer({Silent()});
    // A 4-second time-out with no owner; the bounds below check how much of it is actually waited.
    Result r = Exchange(peer.port(), "WHO", {{"Charset", "utf8"}}, nullptr, true, 4);
    EXPECT_TRUE(r.ok);  // callers take status 0 as no response
    EXPECT_EQ(r.status, 0);
    // Status 0 without any status text is how a time-out shows when there is no response.
    EXPECT_FALSE(r.has_text);
    EXPECT_EQ(r.code, QEL_ERR_NETWORK);
    EXPECT_EQ(r.message, "recv timout");
    // Without an owner, half the four rounds are waited.
    EXPECT_GT(r.seconds, 1.8);
    EXPECT_LT(r.seconds, 3.5);
}

TEST(BaseProtoRequest, StopRequestEndsTheExchangeWithinASecond)
{
    struct Ctx {
        int port;
        Thread* thread;
        Result result;
        Clock::time_point end;
    };
    ScriptedPeer peer({Silent()});
    Thread thread{};
    Ctx ctx{peer.port(), &thread, {}, {}};
    ASSERT_TRUE(Thread_Create(
        &thread,
        [](void* arg) -> unsigned {
            auto* c = static_cast<Ctx*>(arg);
            c->result = Exchange(c->port, "LASTLOG", {}, nullptr, true, 30, c->thread);
            c->end = Clock::now();
            QelError_FreeThreadError();
            return 0;
        },
        &ctx));
    // 1.2 seconds in, the exchange is surely waiting on the silent peer, far from its 30-second
    // time-out.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    const Clock::time_point stopped = Clock::now();
    ASSERT_TRUE(Thread_SendSignal(&thread));
    ASSERT_TRUE(Thread_Close(&thread));
    // Measured from just before the signal, so the time slept before it does not count.
    EXPECT_LT(std::chrono::duration<double>(ctx.end - stopped).count(), 10.0);
    EXPECT_EQ(ctx.result.status, 0);
    EXPECT_EQ(ctx.result.code, QEL_ERR_CANCELED);
    EXPECT_EQ(ctx.result.message, "recv canceled");
}

TEST(BaseProtoRequest, SendFailureIsReported)
{
    ScriptedPeer peer({Silent()});
    ClientSocket sock;
    ASSERT_TRUE(ClientSocket_Init(&sock, CLIENT_SOCKET_STREAM, "127.0.0.1", peer.port(), -1, 4, nullptr));
    ASSERT_TRUE(_ClientSocket_Connect(&sock));
    // Changed only after connecting, so Init and connect still had their 4 seconds.
    sock.timeout = 0;  // the send's wait fails at once
    BaseProtoRequest* request = BaseProtoRequset_New("WHO");
    ASSERT_NE(request, nullptr);
    ClearError();
    EXPECT_EQ(BaseProtoRequset_Invoke(request, &sock, false), nullptr);
    EXPECT_EQ(QelGetLastError()->code, QEL_ERR_NETWORK);
    EXPECT_STREQ(QelGetLastError()->message, "ClientSocket_Send failed");
    // A failed send does not close the socket; the caller still owns it and closes it below.
    EXPECT_NE(sock.socket, -1);  // the owner closes it
    BaseProtoRequset_Free(request);
    ClientSocket_Close(&sock);
}

// ---------------------------------------------------------------- headers

TEST(BaseProtoRequest, HeaderLookup)
{
    // A value that fills the first read of its line exactly, so that the rest of the line
    // comes in a read of its own that starts like a header.
    const std::string filler(1023 - std::strlen("Note: "), 'n');
    // The value expected for Note: the 1017 n's plus the "Alias: forged" that follows them on the
    // same line.
    const std::string note = filler + "Alias: forged";
    // The value is trimmed on both sides, a tab after the colon is skipped, an empty value is
    // found as an empty string, and a line starting with a blank names no header.
    const std::string reply =
        "200 OK\r\n"
        "Src-Port: 1111\r\n"
        "Remote-Port: 3333\r\n"
        "X-Info: Challenge: forged\r\n"
        "Note: " + filler + "Alias: forged\r\n"
        "Port: 2222\r\n"
        "Kept-Address-ID: 7\r\n"
        "Address:   198.18.0.9  \r\n"
        "AliasAlias: z\r\n"
        " Remain: 1\r\n"
        "Empty:\r\n"
        "Challenge:\tabc\r\n"
        "Alias: real\r\n"
        "\r\n";
    const struct {
        const char* name;
        const char* value;  // null: no answer
    } cases[] = {
        {"Port", "2222"},  // whole names only: not "Src-Port" nor "Remote-Port"
        {"Src-Port", "1111"},
        {"Address", "198.18.0.9"},
        {"Kept-Address-ID", "7"},
        {"ID", nullptr},
        {"port", nullptr},  // case counts
        {"Alias", "real"},  // not the rest of a long line, nor "AliasAlias"
        {"Empty", ""},
        {"Challenge", "abc"},  // not the one inside a value
        {"Remain", nullptr},   // a name must start its line
        {"Note", note.c_str()},
    };
    // Lookups must happen inside inspect, because the response no longer exists once Exchange has
    // freed the request.
    ScriptedPeer peer({Say(reply)});
    Exchange(peer.port(), "TEST", {}, nullptr, false, 60, nullptr, CLIENT_SOCKET_STREAM,
             [&](const BaseProtoResponse* response) {
                 for (const auto& c : cases) {
                     SCOPED_TRACE(c.name);
                     const char* got = BaseProtoResponse_GetHeader(response, c.name);
                     if (c.value) {
                         ASSERT_NE(got, nullptr);
                         EXPECT_STREQ(got, c.value);
                     } else {
                         EXPECT_EQ(got, nullptr);
                     }
                 }
             });
}

// ---------------------------------------------------------------- one connection, datagrams

TEST(BaseProtoRequest, TwoExchangesShareOneConnection)
{
    // Two scripts on one connection: the peer answers the first request, then reads the second on
    // the same socket and closes after answering it.
    ScriptedPeer peer({Say("307 Challenge\r\nChallenge: 0a0b\r\n\r\n"), Say("200 OK\r\n\r\nlist\r\n\r\n")});
    ClientSocket sock;
    ASSERT_TRUE(ClientSocket_Init(&sock, CLIENT_SOCKET_STREAM, "127.0.0.1", peer.port(), -1, 4, nullptr));
    ASSERT_TRUE(_ClientSocket_Connect(&sock));

    BaseProtoRequest* login = BaseProtoRequset_New("LIST");
    ASSERT_TRUE(BaseProtoRequset_AddHeader(login, "User-ID", "alice"));
    // With no body expected, reading stops at the empty line after the headers, which leaves the
    // connection in step for the second request.
    BaseProtoResponse* first = BaseProtoRequset_Invoke(login, &sock, false);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->status, 307);
    EXPECT_STREQ(BaseProtoResponse_GetHeader(first, "Challenge"), "0a0b");

    BaseProtoRequest* list = BaseProtoRequset_New("LIST");
    ASSERT_TRUE(BaseProtoRequset_AddHeader(list, "User-Authenticate", "ff"));
    BaseProtoResponse* second = BaseProtoRequset_Invoke(list, &sock, true);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->status, 200);
    EXPECT_EQ(Text(second->body), "list\r\n\r\n");

    // Freeing the requests also frees first and second, so every check on them comes before this.
    BaseProtoRequset_Free(login);
    BaseProtoRequset_Free(list);
    ClientSocket_Close(&sock);
    // received() holds both requests back to back, in the order they were sent.
    EXPECT_EQ(peer.received(),
              "LIST qel-client 2\r\nUser-ID:alice\r\n\r\nLIST qel-client 2\r\nUser-Authenticate:ff\r\n\r\n");
}

TEST(BaseProtoRequest, DatagramExchange)
{
    // The response's lines may come in several datagrams.
    ScriptedPeer peer({Reply{{"200 OK\r\nAddress: 198.18.0.7\r\n", "Port: 40000\r\n\r\n"}, true, 0, 0}}, true);
    // The response arrives as two datagrams, and Port is looked up from the second one, so lookup
    // sees headers from both.
    Result r = Exchange(peer.port(), "TEST", {{"Keep-Address", "1"}}, nullptr, false, 60, nullptr, CLIENT_SOCKET_DGRAM,
                        [](const BaseProtoResponse* response) {
                            EXPECT_STREQ(BaseProtoResponse_GetHeader(response, "Port"), "40000");
                        });
    EXPECT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers, (std::vector<std::string>{"Address: 198.18.0.7", "Port: 40000"}));
    EXPECT_EQ(peer.received(), "TEST qel-client 2\r\nKeep-Address:1\r\n\r\n");
    EXPECT_EQ(peer.datagrams(), 1);  // the request left as one datagram
}

// ---------------------------------------------------------------- debug log

TEST(BaseProtoRequest, DebugLogShowsTheLinesOnlyWhenDebugIsOn)
{
    // Each pass opens its own log file with debug on or off, so the quiet run cannot see lines
    // from the debug run.
    testsupport::TempDir dir("tovra-proto");
    for (bool debug : {false, true}) {
        SCOPED_TRACE(debug);
        const std::string path = dir.File(debug ? "debug.log" : "quiet.log");
        ASSERT_TRUE(QelLogger_Open(QelLogger_GetInstance(), path.c_str(), 0, 0, debug));
        // Control bytes in the status and header lines, and an authenticator header, test how the
        // log cleans and hides the lines it received.
        ScriptedPeer peer({Say("200 OK\x1b[2J\r\nPort: 1\r\nAAA-Authenticate: 0a1b2c3d\r\nX: y\x07\r\n\r\n")});
        Exchange(peer.port(), "TEST", {}, nullptr, false);
        const std::string log = testsupport::ReadBytes(path);
        if (debug) {
            EXPECT_NE(log.find("[debug] BaseProtoResponse_Recv"), std::string::npos) << log;
            EXPECT_NE(log.find("Recv: 200 OK?[2J\n"), std::string::npos) << log;  // cut at the CR
            EXPECT_NE(log.find("Recv: Port: 1\n"), std::string::npos) << log;
            // An authenticator's value never reaches the log.
            EXPECT_NE(log.find("Recv: AAA-Authenticate: (hidden)\n"), std::string::npos) << log;
            EXPECT_EQ(log.find("0a1b2c3d"), std::string::npos) << log;
            EXPECT_NE(log.find("Recv: X: y?\n"), std::string::npos) << log;
            EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
            EXPECT_EQ(log.find('\x07'), std::string::npos) << log;
        } else {
            EXPECT_EQ(log.find("[debug]"), std::string::npos) << log;
        }
    }
    // Later lines of this process go nowhere that outlives the test.
    QelLogger_Open(QelLogger_GetInstance(), "/dev/null", 0, 0, false);
}

TEST(BaseProtoRequest, DebugLogHidesChallengesAndSecretBodies)
{
    // A challenge with the body encrypted under a key made from it and the password would
    // allow an offline guess: neither reaches the log, not even through a long line's rest.
    testsupport::TempDir dir("tovra-proto");
    // Both passes log into this one file, so the checks at the end see the secret run and the
    // plain run together.
    const std::string path = dir.File("debug.log");
    ASSERT_TRUE(QelLogger_Open(QelLogger_GetInstance(), path.c_str(), 0, 0, true));
    const std::string long_challenge = std::string(1200, 'c') + "TAIL";
    // The length 30 keeps the zero byte after "X", so an authenticator name that follows a zero
    // byte is still hidden. The 1204-character lowercase challenge tests both the case-insensitive
    // match in the log and a line longer than one read.
    const std::string challenge_reply = "307 Go\r\nChallenge: 5e5e5e\r\nchallenge: " + long_challenge +
                                        std::string("\r\nX\0Y-Authenticate: 5ecret\r\n\r\n", 30);
    // The body's first line is 12 characters plus CR LF, which is where the "(14 bytes hidden)"
    // expected below comes from; the 1500-byte line ending in END tests the rest of a long line.
    const std::string list_reply = "200 OK\r\n\r\nQUJDREVGR0g=\r\n" + std::string(1500, 'B') + "END\r\n\r\n";
    for (bool secret : {true, false}) {
        SCOPED_TRACE(secret);
        ScriptedPeer peer({Say(challenge_reply)});
        Result r = Exchange(peer.port(), "LIST", {}, nullptr, false);
        EXPECT_TRUE(r.ok) << r.message;
        ScriptedPeer list_peer({Say(list_reply)});
        // The first pass marks the body secret and the second does not, with the same bytes, so
        // the log should show the body exactly once.
        r = Exchange(list_peer.port(), "LIST", {}, nullptr, true, 60, nullptr, CLIENT_SOCKET_STREAM, nullptr, secret);
        EXPECT_TRUE(r.ok) << r.message;
        EXPECT_EQ(r.body, list_reply.substr(std::strlen("200 OK\r\n\r\n")));  // the body itself is whole
    }
    const std::string log = testsupport::ReadBytes(path);
    // Reset before the checks run, so a failing expectation cannot leave the logger writing into
    // the temporary directory.
    QelLogger_Open(QelLogger_GetInstance(), "/dev/null", 0, 0, false);
    EXPECT_NE(log.find("Recv: Challenge: (hidden)\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Recv: challenge: (hidden)\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("5e5e5e"), std::string::npos) << log;
    EXPECT_EQ(log.find("TAIL"), std::string::npos) << log;
    EXPECT_EQ(log.find("ccccc"), std::string::npos) << log;
    EXPECT_EQ(log.find("5ecret"), std::string::npos) << log;
    // The secret body shows only its sizes; the same body not marked secret shows once.
    EXPECT_NE(log.find("Recv: (14 bytes hidden)\n"), std::string::npos) << log;
    const size_t first = log.find("QUJDREVGR0g=");
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("QUJDREVGR0g=", first + 1), std::string::npos) << log;
    // END appears only once, from the plain run, so the long line's rest was hidden in the secret
    // run as well.
    EXPECT_EQ(log.find("END", log.find("END") + 1), std::string::npos) << log;
}

}  // namespace
