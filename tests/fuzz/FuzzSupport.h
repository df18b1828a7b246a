// Shared pieces of the fuzz targets: an input cut into parts, a scripted peer
// behind the socket layer, a private scratch folder, and the encodings that
// real peers apply before a parser sees their text.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ClientSocket.h"
#include "QelError_linux.h"

namespace fuzz {

// Parts of one input are separated by this line; seed files use it as well.
constexpr std::string_view kMarker = "\n--8<--\n";

// At most max_parts parts; the last one keeps any further markers.
inline std::vector<std::string> Split(const uint8_t* data, size_t size, size_t max_parts)
{
    std::string_view all(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> parts;
    while (parts.size() + 1 < max_parts) {
        size_t at = all.find(kMarker);
        if (at == std::string_view::npos) break;
        parts.emplace_back(all.substr(0, at));
        all.remove_prefix(at + kMarker.size());
    }
    parts.emplace_back(all);
    return parts;
}

// The process's scratch folder, removed at exit; also points the settings file
// there, so that no target reads the machine's own.
inline const std::string& ScratchDir()
{
    static const std::string dir = [] {
        // A memory file system when there is one: a disk's write-back on every replaced file
        // would set the pace.
        char name[] = "/dev/shm/tovra-fuzz-XXXXXX";
        char fallback[] = "/tmp/tovra-fuzz-XXXXXX";
        const char* got = mkdtemp(name);
        if (!got) got = mkdtemp(fallback);
        if (!got) std::abort();
        std::string made = got;
        static std::string keep = made;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(keep, ec);
        });
        setenv("TOVRA_CONFIG", (made + "/tovra-access.conf").c_str(), 1);
        return made;
    }();
    return dir;
}

inline std::string ScratchPath(const char* name)
{
    return ScratchDir() + "/" + name;
}

inline void WriteFile(const std::string& path, std::string_view bytes)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
    std::fclose(f);
}

// Files of tests/fuzz/data (keys and certificates of the seeds).
inline std::string DataPath(const char* name)
{
    return std::string(TOVRA_FUZZ_DATA_DIR) + "/" + name;
}

inline EVP_PKEY* LoadPublicKeyFromCert(const char* name)
{
    FILE* f = std::fopen(DataPath(name).c_str(), "rb");
    if (!f) std::abort();
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (!cert) std::abort();
    EVP_PKEY* key = X509_get_pubkey(cert);
    X509_free(cert);
    if (!key) std::abort();
    return key;
}

inline EVP_PKEY* LoadPrivateKey(const char* name)
{
    FILE* f = std::fopen(DataPath(name).c_str(), "rb");
    if (!f) std::abort();
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (!key) std::abort();
    return key;
}

// AES-256-CBC, zero IV, PKCS#7 padding: how peers and stored files encrypt.
inline std::string AesEncrypt(std::string_view plain, const uint8_t key[32])
{
    std::string out(plain.size() + 32, '\0');
    const uint8_t iv[16] = {};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    int m = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv) != 1 ||
        EVP_EncryptUpdate(ctx, reinterpret_cast<uint8_t*>(out.data()), &n,
                          reinterpret_cast<const uint8_t*>(plain.data()), static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx, reinterpret_cast<uint8_t*>(out.data()) + n, &m) != 1) {
        std::abort();
    }
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n + m));
    return out;
}

// Base64 in CR LF-ended lines of 64 characters, as reply bodies carry it.
inline std::string Base64Lines(std::string_view bytes)
{
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<uint8_t*>(text.data()), reinterpret_cast<const uint8_t*>(bytes.data()),
                            static_cast<int>(bytes.size()));
    text.resize(static_cast<size_t>(n));
    std::string out;
    for (size_t i = 0; i < text.size(); i += 64) {
        out += text.substr(i, 64);
        out += "\r\n";
    }
    return out;
}

// A peer on the far end of a socket pair: it answers the k-th request with the
// k-th reply, then ends its sending, and holds its end open until the client
// closes, so that the client's sends never fail for want of a reader.
class Peer {
public:
    explicit Peer(std::vector<std::string> replies) : replies_(std::move(replies))
    {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
        client_ = fds[0];
        server_ = fds[1];
        if (replies_.size() > 1) {
            Worker::Get().Post(this);
            return;
        }
        // One reply needs no one to wait for the request: it can lie there already.
        if (!replies_.empty() && !SendAll(replies_[0])) std::abort();
        shutdown(server_, SHUT_WR);
    }
    ~Peer()
    {
        if (client_ >= 0) close(client_);
        if (replies_.size() > 1) Worker::Get().Wait();
        close(server_);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // A record on the client's end, as a connect would leave it; the caller's
    // ClientSocket_Close closes it.
    void Attach(ClientSocket* sock)
    {
        sock->socket = client_;
        client_ = -1;
        std::snprintf(sock->localAddress, sizeof sock->localAddress, "%s", "198.18.0.2");
        sock->localPort = 40000;
    }
    bool Attached() const { return client_ < 0; }

    // The connect hook: the current peer takes the one connection made while it is current.
    static Peer*& Current()
    {
        static Peer* current = nullptr;
        return current;
    }
    static bool ConnectHook(ClientSocket* sock)
    {
        Peer* peer = Current();
        if (!peer || peer->Attached()) return QEL_SET_ERROR(QEL_ERR_NETWORK, ECONNREFUSED, "connect failed");
        peer->Attach(sock);
        return true;
    }

private:
    // Waits for bytes from the client; false once it has closed or after wait_ms.
    bool ReadRequest(int wait_ms)
    {
        char buf[16384];
        pollfd pfd{server_, POLLIN, 0};
        if (poll(&pfd, 1, wait_ms) <= 0) return false;
        ssize_t n = recv(server_, buf, sizeof buf, 0);
        if (n <= 0) return false;
        // The rest of a request written in one go.
        while (recv(server_, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
        return true;
    }
    // One thread serves every peer in turn: a thread per exchange would cost more than the exchange.
    class Worker {
    public:
        static Worker& Get()
        {
            static Worker* worker = new Worker();  // never ends: the process's exit takes it
            return *worker;
        }
        void Post(Peer* peer)
        {
            std::unique_lock<std::mutex> lock(mutex_);
            job_ = peer;
            done_ = false;
            changed_.notify_all();
        }
        void Wait()
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [this] { return done_; });
        }

    private:
        Worker()
        {
            pthread_t thread;
            if (pthread_create(&thread, nullptr, &Worker::Run, this) != 0) std::abort();
            pthread_detach(thread);
        }
        static void* Run(void* self)
        {
            auto* worker = static_cast<Worker*>(self);
            for (;;) {
                Peer* peer;
                {
                    std::unique_lock<std::mutex> lock(worker->mutex_);
                    worker->changed_.wait(lock, [worker] { return worker->job_ != nullptr; });
                    peer = worker->job_;
                }
                peer->Serve();
                std::unique_lock<std::mutex> lock(worker->mutex_);
                worker->job_ = nullptr;
                worker->done_ = true;
                worker->changed_.notify_all();
            }
            return nullptr;
        }
        std::mutex mutex_;
        std::condition_variable changed_;
        Peer* job_ = nullptr;
        bool done_ = true;
    };

    // Whether a reply's header lines end (a line of blanks only after the status line): only
    // then may the client go on to its next request.
    static bool HeadEnded(const std::string& reply)
    {
        size_t at = reply.find('\n');
        while (at != std::string::npos) {
            size_t end = reply.find('\n', at + 1);
            if (end == std::string::npos) return false;
            if (reply.find_first_not_of(" \t\r", at + 1) >= end) return true;
            at = end;
        }
        return false;
    }
    bool SendAll(const std::string& reply)
    {
        size_t sent = 0;
        while (sent < reply.size()) {
            ssize_t n = send(server_, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }
    void Serve()
    {
        // A client that sends no next request is still reading a reply that never ended: a
        // real peer would fall silent, which costs a time-out per input. Ending the sending
        // instead shows the client the same cut-off reply at once.
        int wait_ms = 20000;
        for (const std::string& reply : replies_) {
            if (!ReadRequest(wait_ms) || !SendAll(reply)) break;
            wait_ms = HeadEnded(reply) ? 2000 : 20;
        }
        shutdown(server_, SHUT_WR);
        while (ReadRequest(20000)) {
        }
    }

    std::vector<std::string> replies_;
    int client_ = -1;
    int server_ = -1;
};

// Makes the peer current for the connects of one call.
struct CurrentPeer {
    explicit CurrentPeer(Peer* peer)
    {
        _ClientSocket_SetConnectHook(&Peer::ConnectHook);
        Peer::Current() = peer;
    }
    ~CurrentPeer() { Peer::Current() = nullptr; }
};

// A ClientSocket record on the peer's pair, for parsers that take a connected socket.
inline void InitSocket(ClientSocket* sock, Peer* peer, uint32_t timeout = 30)
{
    if (!ClientSocket_Init(sock, CLIENT_SOCKET_STREAM, "198.18.0.1", 6654, -1, timeout, nullptr)) std::abort();
    peer->Attach(sock);
}

}  // namespace fuzz
