/*
 * Writes time-stamped lines to one log file under a mutex and rotates it into numbered generations
 * when the day changes or the size limit is passed. The logger is one process-wide instance;
 * QelLogger_Open must succeed before any line is written, and each write checks whether a rotation
 * is due, reopens the live file when needed and appends one line. The routing dump and the echo
 * probe are diagnostics that write their results or their error records through the same write
 * path. Writing a line leaves the caller's errno as it was.
 */
#include "QelLogger.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "AutoFree.h"
#include "Netlink_linux.h"

namespace {

constexpr uint32_t kSecondsPerDay = 86400;

// Days are counted in UTC from the epoch, so the rotation day changes at midnight UTC, not at
// local midnight.
uint32_t DayOf(time_t t)
{
    return static_cast<uint32_t>(t / kSecondsPerDay);
}

// Sizes saturate at UINT32_MAX instead of wrapping, so a huge file still counts as over the limit.
uint32_t ClampSize(off_t size)
{
    if (size <= 0) return 0;
    return static_cast<unsigned long long>(size) > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
}

uint32_t AddSize(uint32_t a, size_t b)
{
    unsigned long long sum = static_cast<unsigned long long>(a) + b;
    return sum > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(sum);
}

// Lines end in LF only; the descriptor must not leak into programs we start.
FILE* OpenAppend(const char* path)
{
    // The "e" mode sets close-on-exec on the descriptor.
    return std::fopen(path, "ae");
}

// For example, path "/var/log/x.log" and n 2 give "/var/log/x.log.2".
std::string GenerationName(const char* path, uint32_t n)
{
    char name[4096 + 16];
    std::snprintf(name, sizeof name, "%s.%u", path, n);
    return name;
}

// A log line must leave the caller's errno as it was: callers often log and then record errno.
struct ErrnoKeeper {
    int saved = errno;
    ~ErrnoKeeper() { errno = saved; }
};

std::string Dotted(uint32_t host_order)
{
    in_addr a{};
    a.s_addr = htonl(host_order);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// One row of the dump, addresses in host order so they sort numerically.
struct RouteRow {
    uint32_t dest;
    uint32_t mask;
    uint32_t next_hop;
    uint32_t metric;
    bool has_gateway;
    uint8_t protocol;
};

// The shift is kept out of the cases 0 and 32, which would shift by 32 bits; for example, prefix
// 24 gives 0xffffff00.
uint32_t MaskOf(unsigned prefix_len)
{
    if (prefix_len == 0) return 0;
    if (prefix_len >= 32) return 0xffffffffu;
    return 0xffffffffu << (32 - prefix_len);
}

// Reads the main IPv4 table, one row per next hop as a forwarding table lists them;
// false with the error record set.
bool ReadRoutes(std::vector<RouteRow>& rows)
{
    std::vector<NetlinkRoute> routes;
    if (!Netlink_ReadRoutes(&routes)) return false;
    for (const NetlinkRoute& r : routes) {
        RouteRow row{};
        row.mask = MaskOf(r.prefixLen);
        // The destination is masked so rows of the same network sort together.
        row.dest = ntohl(r.destination) & row.mask;
        row.next_hop = ntohl(r.gateway);
        row.metric = r.metric;
        row.has_gateway = r.indirect;
        row.protocol = r.protocol;
        rows.push_back(row);
    }
    return true;
}

// The ICMP checksum: the one's-complement sum of big-endian 16-bit words, an odd last byte padded
// with zero, carries folded back in, then complemented and stored in network order.
uint16_t Checksum(const uint8_t* data, size_t len)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < len; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
    if (len & 1) sum += static_cast<uint32_t>(data[len - 1] << 8);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return htons(static_cast<uint16_t>(~sum & 0xffff));
}

constexpr size_t kEchoDataSize = 32;
constexpr int kEchoTimeoutMs = 3000;

}  // namespace

// nothrow new gives null on allocation failure; every public call accepts a null logger and does
// nothing.
QelLogger* QelLogger_GetInstance()
{
    // Never freed: lines may still be written while the process ends.
    static QelLogger* const instance = new (std::nothrow) QelLogger{};
    return instance;
}

bool QelLogger_Open(QelLogger* logger, const char* path, uint32_t generations, uint32_t size_limit, bool debug)
{
    if (!logger || !path || !*path) return QEL_SET_ERROR(QEL_ERR_SYSTEM, EINVAL, "fopen failed");
    std::lock_guard<std::mutex> guard(logger->lock);

    // A cut path would rotate other files than the one written: refuse it instead.
    if (std::strlen(path) >= sizeof logger->path) return QEL_SET_ERROR(QEL_ERR_SYSTEM, ENAMETOOLONG, "fopen failed");

    // An existing file keeps counting from its own size and modification day, so a restart does
    // not reset the rotation state.
    uint32_t size = 0;
    uint32_t day = DayOf(time(nullptr));
    struct stat st{};
    if (stat(path, &st) == 0) {
        size = ClampSize(st.st_size);
        day = DayOf(st.st_mtime);
    }

    FILE* file = OpenAppend(path);
    if (!file) return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "fopen failed");

    // Reopening replaces the earlier file only after the new one has opened, so a failed open
    // leaves the old state whole.
    if (logger->file) std::fclose(logger->file);
    logger->file = file;
    std::snprintf(logger->path, sizeof logger->path, "%s", path);
    logger->generations = generations;
    logger->size_limit = size_limit;
    logger->current_size = size;
    logger->current_day = day;
    logger->debug = debug;
    return true;
}

// Called with the live file closed; generations are moved from the highest number down, so none is
// overwritten before it has been moved on.
bool _QelLogger_Rotate(QelLogger* logger)
{
    const uint32_t gens = logger->generations;
    // The oldest generation goes (with no generations: the live file itself).
    std::string oldest = gens == 0 ? std::string(logger->path) : GenerationName(logger->path, gens - 1);
    // A missing oldest generation is not an error; any other unlink failure stops the rotation.
    if (unlink(oldest.c_str()) != 0 && errno != ENOENT) return false;

    for (int64_t n = static_cast<int64_t>(gens) - 1; n >= 0; --n) {
        std::string target = GenerationName(logger->path, static_cast<uint32_t>(n));
        std::string source = n >= 2 ? GenerationName(logger->path, static_cast<uint32_t>(n - 1))
                                    : std::string(logger->path);
        // A missing source is a gap in the generations: nothing to move.
        if (rename(source.c_str(), target.c_str()) != 0 && errno != ENOENT) return false;
    }
    return true;
}

bool _QelLogger_GetTimeStr(char* out, size_t room)
{
    if (!out || room == 0) return false;
    time_t now = time(nullptr);
    struct tm local{};
    if (!localtime_r(&now, &local)) return false;
    // For example "2024/01/31 09:05:07 " with a trailing space; a result cut by the room counts as
    // failure.
    int n = std::snprintf(out, room, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900, local.tm_mon + 1,
                          local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return n > 0 && static_cast<size_t>(n) < room;
}

void QelLogger_Write(QelLogger* logger, const char* tag, const char* message)
{
    if (!logger || !tag || !message) return;
    ErrnoKeeper keep_errno;
    std::lock_guard<std::mutex> guard(logger->lock);
    // An empty path means QelLogger_Open never succeeded.
    if (!logger->path[0]) return;  // never opened

    const uint32_t day = DayOf(time(nullptr));
    // A day change counts only when generations are kept, and size only when a limit is set; the
    // size is checked before the line is added, so the file can pass the limit by one line.
    const bool due = (logger->generations != 0 && day != logger->current_day) ||
                     (logger->size_limit != 0 && logger->current_size > logger->size_limit);
    bool rotate_failed = false;
    if (due) {
        if (logger->file) {
            std::fclose(logger->file);
            logger->file = nullptr;
        }
        if (_QelLogger_Rotate(logger)) {
            logger->current_size = 0;
            logger->current_day = day;
        } else {
            // A generation in the way must not silence the log: keep appending to the live file and
            // leave the counters as they are, so a later line tries the rotation again.
            rotate_failed = true;
        }
    }
    if (!logger->file) {
        // Closed for a rotation, or an earlier reopen failed: the live file takes the line.
        logger->file = OpenAppend(logger->path);
        if (!logger->file) return;
        struct stat st{};
        // The size is re-read from the file, since another writer or a failed rotation may have
        // left content in it.
        if (fstat(fileno(logger->file), &st) == 0) logger->current_size = ClampSize(st.st_size);
    }

    char stamp[64];
    if (!_QelLogger_GetTimeStr(stamp, sizeof stamp)) return;

    // A line is the stamp, the tag, a space, the message and a line feed, written part by part so
    // the size counter follows what actually reached the file.
    const char* parts[] = {stamp, tag, " ", message, "\n"};
    bool whole = true;
    for (const char* part : parts) {
        size_t len = std::strlen(part);
        size_t put = std::fwrite(part, 1, len, logger->file);
        logger->current_size = AddSize(logger->current_size, put);
        if (put != len) {
            whole = false;
            break;
        }
    }
    std::fflush(logger->file);
    // clearerr lets a later line try again after a write error on the stream.
    std::clearerr(logger->file);
    // The day is taken on only when the whole line landed and no rotation failed, so a pending
    // rotation is retried on the next line.
    if (whole && !rotate_failed) logger->current_day = day;
}

void QelLogger_WriteDebug(QelLogger* logger, const char* message)
{
    // The debug flag is read under the lock, and the lock is released before QelLogger_Write,
    // which takes the same non-recursive mutex itself.
    if (!logger) return;
    bool debug;
    {
        std::lock_guard<std::mutex> guard(logger->lock);
        debug = logger->debug;
    }
    if (debug) QelLogger_Write(logger, "[debug]", message);
}

void QelLogger_WriteError(QelLogger* logger, const QelError* err)
{
    if (!logger || !err) return;
    char text[2047];
    // For example code 255 gives "0xff: message @location".
    std::snprintf(text, sizeof text, "0x%02x: %s @%s", static_cast<unsigned>(err->code), err->message,
                  err->location);
    QelLogger_Write(logger, "[error]", text);
}

void QelLogger_DumpRoutingTable(QelLogger* logger)
{
    std::vector<RouteRow> rows;
    bool ok;
    try {
        ok = ReadRoutes(rows);
    } catch (const std::bad_alloc&) {
        ok = QEL_SET_ERROR(QEL_ERR_SYSTEM, ENOMEM, "malloc failed");
    }
    if (!ok) {
        QelLogger_WriteError(logger, QelGetLastError());
        return;
    }
    // stable_sort keeps rows that are equal in every key in the kernel's order.
    std::stable_sort(rows.begin(), rows.end(), [](const RouteRow& a, const RouteRow& b) {
        if (a.dest != b.dest) return a.dest < b.dest;
        if (a.mask != b.mask) return a.mask < b.mask;
        if (a.next_hop != b.next_hop) return a.next_hop < b.next_hop;
        return a.metric < b.metric;
    });

    QelLogger_Write(logger, "[info]", "System Routing Table");
    for (const RouteRow& r : rows) {
        char line[256];
        // Forwarding types: 3 delivers on the link itself, 4 goes through a gateway.
        std::snprintf(line, sizeof line,
                      "%s/%s %s dwForwardMetric1=%d dwForwardType=%d dwForwardProto=%d dwForwardPolicy=%d",
                      Dotted(r.dest).c_str(), Dotted(r.mask).c_str(), Dotted(r.next_hop).c_str(),
                      static_cast<int>(r.metric), r.has_gateway ? 4 : 3, static_cast<int>(r.protocol), 0);
        QelLogger_Write(logger, "[info]", line);
    }
}

// Sends one ICMP echo request to a dotted IPv4 address and logs either the first matching reply
// with its round-trip time or an error record; invalid input, socket failures and a silence of
// 3000 ms each end in an error line.
void _QelLogger_IcmpEcho(QelLogger* logger, const char* address)
{
    in_addr target{};
    if (!address || inet_pton(AF_INET, address, &target) != 1) {
        QEL_SET_ERROR(QEL_ERR_SYSTEM, EINVAL, "IcmpSendEcho failed");
        QelLogger_WriteError(logger, QelGetLastError());
        return;
    }

    // An ICMP datagram socket needs no privilege where the system allows it; a raw socket is the
    // fallback for a process that may open one.
    bool raw = false;
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (sock < 0) {
        raw = true;
        sock = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    }
    if (sock < 0) {
        QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "IcmpCreateFile failed");
        QelLogger_WriteError(logger, QelGetLastError());
        return;
    }
    UniqueFd fd(sock);

    static std::atomic<uint16_t> next_seq{1};
    // The identifier mixes process and thread id so threads of one process can tell their own
    // replies apart on a raw socket.
    const uint16_t ident = static_cast<uint16_t>(getpid() ^ static_cast<int>(gettid()));
    const uint16_t seq = next_seq.fetch_add(1);

    uint8_t packet[sizeof(icmphdr) + kEchoDataSize] = {};
    auto* hdr = reinterpret_cast<icmphdr*>(packet);
    hdr->type = ICMP_ECHO;
    hdr->code = 0;
    hdr->un.echo.id = htons(ident);
    hdr->un.echo.sequence = htons(seq);
    static const char kData[] = "QelLoggerIcmpEcho";
    std::memcpy(packet + sizeof(icmphdr), kData, sizeof kData - 1);
    // The checksum is computed over the whole packet while its checksum field is still zero from
    // the initialisation.
    hdr->checksum = Checksum(packet, sizeof packet);

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr = target;
    // Timing starts before sendto, so the reported time includes sending.
    const auto start = std::chrono::steady_clock::now();
    if (sendto(fd.get(), packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
        QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "IcmpSendEcho failed");
        QelLogger_WriteError(logger, QelGetLastError());
        return;
    }

    const auto deadline = start + std::chrono::milliseconds(kEchoTimeoutMs);
    uint8_t reply[1500];
    for (;;) {
        // The poll time-out is recomputed from a fixed deadline, so unrelated packets cannot
        // extend the total wait beyond 3000 ms.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd pfd{fd.get(), POLLIN, 0};
        int ready = poll(&pfd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
            QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "IcmpSendEcho failed");
            QelLogger_WriteError(logger, QelGetLastError());
            return;
        }
        if (ready == 0) break;

        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        ssize_t got = recvfrom(fd.get(), reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (got < 0) {
            // EAGAIN after a ready poll is treated as a spurious wake-up and the wait goes on.
            if (errno == EINTR || errno == EAGAIN) continue;
            QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "IcmpSendEcho failed");
            QelLogger_WriteError(logger, QelGetLastError());
            return;
        }
        const uint8_t* icmp = reply;
        size_t icmp_len = static_cast<size_t>(got);
        if (raw) {
            // A raw socket hands over the IP header too, and sees every ICMP packet of the host.
            if (icmp_len < sizeof(iphdr)) continue;
            // ihl counts 32-bit words; for example 5 means a 20-byte header, and a value below
            // that or past the packet drops it.
            size_t ihl = static_cast<size_t>(reinterpret_cast<const iphdr*>(reply)->ihl) * 4;
            if (ihl < sizeof(iphdr) || icmp_len < ihl) continue;
            icmp += ihl;
            icmp_len -= ihl;
        }
        if (icmp_len < sizeof(icmphdr)) continue;
        icmphdr rh;
        std::memcpy(&rh, icmp, sizeof rh);
        if (rh.type != ICMP_ECHOREPLY || ntohs(rh.un.echo.sequence) != seq) continue;
        // The kernel picks the identifier of a datagram socket and delivers only its replies.
        if (raw && ntohs(rh.un.echo.id) != ident) continue;
        // On a raw socket the echoed data must also match, byte for byte, what was sent.
        if (raw && (icmp_len < sizeof packet || std::memcmp(icmp + sizeof(icmphdr), packet + sizeof(icmphdr),
                                                            kEchoDataSize) != 0)) {
            continue;
        }

        long elapsed = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
        char from_text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &from.sin_addr, from_text, sizeof from_text);
        char line[128];
        // The status field is always 0 here; only a matching reply reaches this line.
        std::snprintf(line, sizeof line, "Reply from %s time=%ldms status=%ld", from_text, elapsed, 0L);
        QelLogger_Write(logger, "[info]", line);
        return;
    }
    QEL_SET_ERROR(QEL_ERR_SYSTEM, ETIMEDOUT, "IcmpSendEcho failed");
    QelLogger_WriteError(logger, QelGetLastError());
}
