#include "SingleInstance.h"

#include <QLocalServer>
#include <QFile>
#include <QLocalSocket>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "ClientCodes.h"
#include "Logger.h"
#include "PlatformPaths.h"

namespace {

constexpr char kLockName[] = "tovra-duvuva.lock";
constexpr char kSocketPrefix[] = "tovra-duvuva.";
constexpr char kSocketSuffix[] = ".sock";
constexpr char kBlockPrefix[] = "HALVANE.Tovra.TovraDuvuva.";
constexpr char kPrivateFolderName[] = "run";
constexpr int kReplyWaitMs = 30000;

void PutU32(unsigned char* at, uint32_t v)
{
    for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint32_t GetU32(const unsigned char* at)
{
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

// A folder of this user's own, itself and not a link to one, that nobody else may enter.
bool IsPrivateFolder(const struct stat& st)
{
    return S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 0777) == 0700;
}

bool IsOwnRuntimeFolder(const char* path)
{
    struct stat st;
    return path && path[0] == '/' && lstat(path, &st) == 0 && IsPrivateFolder(st);
}

// A folder only this user may use: created 0700 when missing, refused when it is someone else's.
bool EnsurePrivateFolder(const QByteArray& path, struct stat& st)
{
    if (mkdir(path.constData(), 0700) != 0 && errno != EEXIST) return false;
    if (lstat(path.constData(), &st) != 0) return false;
    if (!IsPrivateFolder(st)) {
        errno = EPERM;
        return false;
    }
    return true;
}

// Names the lock's folder by what it is, not how a start's environment spells its path: every start
// on one data folder gets the same text, and clients of other data folders sharing a runtime folder
// get others, so none takes another's block or socket. Fixed width keeps the socket path's length
// predictable.
QString FolderTag(const struct stat& st)
{
    uint64_t h = 14695981039346656037ull;  // FNV-1a over device and inode
    for (uint64_t v : {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)})
        for (int i = 0; i < 8; ++i) {
            h ^= (v >> (8 * i)) & 0xFF;
            h *= 1099511628211ull;
        }
    return QStringLiteral("%1").arg(h, 16, 16, QLatin1Char('0'));
}

bool PeerIsThisUser(QLocalSocket* socket)
{
    struct ucred cred {};
    socklen_t len = sizeof cred;
    int fd = static_cast<int>(socket->socketDescriptor());
    if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == getuid();
}

}  // namespace

SingleInstance::SingleInstance() = default;

SingleInstance::~SingleInstance()
{
    Release();
}

QString SingleInstance::LockFolder()
{
    // Inside the data folder: the same for every start of this user on this data folder, whatever its
    // environment says of runtime folders. A folder of our own there cannot be made first by anyone
    // else, whatever the data folder's mode, as a fixed name in /tmp could.
    return QString::fromStdString(PlatformPaths_DataDir()) + QLatin1Char('/') + QLatin1String(kPrivateFolderName);
}

QString SingleInstance::RuntimeFolder()
{
    // Some remote sessions have no runtime folder, and `su` without a login keeps the caller's.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (IsOwnRuntimeFolder(runtime)) return QString::fromLocal8Bit(runtime);
    return LockFolder();
}

QString SingleInstance::BlockPath() const
{
    return m_folder + QLatin1Char('/') + QLatin1String(kBlockPrefix) + m_tag;
}

QString SingleInstance::SocketPath() const
{
    return m_folder + QLatin1Char('/') + QLatin1String(kSocketPrefix) + m_tag + QLatin1String(kSocketSuffix);
}

bool SingleInstance::MapBlock(bool create)
{
    const QByteArray path = QFile::encodeName(BlockPath());
    int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0);
    m_blockFd = open(path.constData(), flags, 0600);
    if (m_blockFd < 0) return false;
    struct stat st;
    if (fstat(m_blockFd, &st) != 0) return false;
    if (!S_ISREG(st.st_mode) || st.st_uid != getuid()) {
        errno = EPERM;
        return false;
    }
    if (create) {
        // A block left by a crashed client is stale: start from zeros. Its page is reserved now,
        // so a full file system fails here with its error rather than as SIGBUS at the first write.
        if (fchmod(m_blockFd, 0600) != 0 || ftruncate(m_blockFd, 0) != 0) return false;
        if (int rc = posix_fallocate(m_blockFd, 0, kSingleInstanceBlockSize)) {
            errno = rc;
            return false;
        }
    } else if (st.st_size < static_cast<off_t>(kSingleInstanceBlockSize)) {
        errno = EINVAL;
        return false;
    }
    void* p = mmap(nullptr, kSingleInstanceBlockSize, PROT_READ | PROT_WRITE, MAP_SHARED, m_blockFd, 0);
    if (p == MAP_FAILED) return false;
    m_block = static_cast<unsigned char*>(p);
    return true;
}

SingleInstance::Role SingleInstance::AsSecond()
{
    // The running client wrote where its block and socket are; until it has, or when that folder is
    // no longer a private one of ours, there is nobody to hand over to: end silently.
    char text[PATH_MAX + 1];
    const ssize_t n = pread(m_lockFd, text, PATH_MAX, 0);
    close(m_lockFd);
    m_lockFd = -1;
    m_block = nullptr;
    if (n <= 1 || text[n - 1] != '\n') return Role::Second;
    text[n - 1] = '\0';
    if (std::strlen(text) != static_cast<size_t>(n - 1) || !IsOwnRuntimeFolder(text)) return Role::Second;
    m_folder = QFile::decodeName(text);
    MapBlock(false);  // no block yet: as with no window, end silently
    return Role::Second;
}

bool SingleInstance::PublishFolder()
{
    const QByteArray text = QFile::encodeName(m_folder) + '\n';
    // A crashed client's longer record must not leave its tail behind ours.
    if (ftruncate(m_lockFd, 0) != 0) return false;
    const ssize_t n = pwrite(m_lockFd, text.constData(), static_cast<size_t>(text.size()), 0);
    if (n == text.size()) return true;
    // What part of it was written lacks the final newline, so it reads as no record.
    if (n >= 0) errno = ENOSPC;
    return false;
}

SingleInstance::Role SingleInstance::Acquire()
{
    m_lockFolder = LockFolder();
    m_folder = RuntimeFolder();
    const QByteArray lockFolder = QFile::encodeName(m_lockFolder);
    struct stat lockFolderStat;
    if (!EnsurePrivateFolder(lockFolder, lockFolderStat)) {
        const int err = errno;
        TheLogger().Write("[error]", "cannot use %s as this user's private folder: %s", lockFolder.constData(),
                          err == EPERM ? "not a folder of this user's own closed to others" : std::strerror(err));
        m_error = HResultFromErrno(err);
        return Role::Failed;
    }
    m_tag = FolderTag(lockFolderStat);
    const QByteArray lockPath = QFile::encodeName(m_lockFolder + QLatin1Char('/') + QLatin1String(kLockName));
    for (int attempt = 0;; ++attempt) {
        m_lockFd = open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (m_lockFd < 0) {
            m_error = HResultFromErrno(errno);
            return Role::Failed;
        }
        if (flock(m_lockFd, LOCK_EX | LOCK_NB) != 0) {
            int err = errno;
            if (err == EWOULDBLOCK) return AsSecond();  // another client of this user runs
            close(m_lockFd);
            m_lockFd = -1;
            m_error = HResultFromErrno(err);
            return Role::Failed;
        }
        // A client that ended meanwhile removes the file it held: the lock counts only on the file
        // that is there now.
        struct stat held, there;
        if (fstat(m_lockFd, &held) == 0 && lstat(lockPath.constData(), &there) == 0 &&
            held.st_dev == there.st_dev && held.st_ino == there.st_ino)
            break;
        close(m_lockFd);
        m_lockFd = -1;
        if (attempt == 100) {
            m_error = HResultFromErrno(EAGAIN);
            return Role::Failed;
        }
    }

    const QByteArray folder = QFile::encodeName(m_folder);
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] && folder != runtime)
        TheLogger().Write("[warn]", "XDG_RUNTIME_DIR %s is not a private folder of this user; using %s", runtime,
                          folder.constData());
    const QByteArray socketPath = QFile::encodeName(SocketPath());
    // Qt keeps room for an abstract name's leading zero besides the final one, even for a path.
    constexpr size_t kSocketPathMax = sizeof(sockaddr_un::sun_path) - 2;
    if (static_cast<size_t>(socketPath.size()) > kSocketPathMax) {
        TheLogger().Write("[error]",
                          "socket path %s is %lld bytes long, more than the %zu a local socket allows; an "
                          "XDG_RUNTIME_DIR of this user's own or a shorter data folder avoids it",
                          socketPath.constData(), static_cast<long long>(socketPath.size()), kSocketPathMax);
        // Made by this start for nothing: a start that cannot run leaves the data folder as it was.
        Release();
        rmdir(lockFolder.constData());
        m_error = HResultFromErrno(ENAMETOOLONG);
        return Role::Failed;
    }
    if (!MapBlock(true)) {
        m_error = HResultFromErrno(errno);
        return Role::Failed;
    }
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    const QString serverPath = QFile::decodeName(socketPath);
    // We hold the lock: a socket file left there is from a client that died.
    QLocalServer::removeServer(serverPath);
    if (!m_server->listen(serverPath)) {
        m_error = HResultFromErrno(EADDRINUSE);
        return Role::Failed;
    }
    connect(m_server, &QLocalServer::newConnection, this, &SingleInstance::OnNewConnection);
    // Last: a second start finds the block and the socket only once both are there. Without the
    // record later starts end silently, as while a client is starting; this one still runs.
    if (!PublishFolder()) {
        const int err = errno;
        TheLogger().Write("[warn]", "cannot record %s in %s: %s; later starts cannot hand over to this one",
                          folder.constData(), lockPath.constData(), std::strerror(err));
    }
    return Role::First;
}

void SingleInstance::SetWindowReady()
{
    if (!m_block) return;
    PutU32(m_block + 4, static_cast<uint32_t>(getpid()));
    PutU32(m_block + 0, kSingleInstanceBlockSize);
}

void SingleInstance::SetStatus(int32_t status)
{
    if (m_block) PutU32(m_block + 8, static_cast<uint32_t>(status));
}

uint32_t SingleInstance::HandOver(const QString& absolutePath)
{
    if (!m_block || GetU32(m_block + 4) == 0) return 0;  // no window yet: end silently
    if (!absolutePath.isEmpty()) {
        if (absolutePath.size() >= static_cast<qsizetype>(kSingleInstancePathChars)) return CODE_BAD_ARGUMENT;
        std::memset(m_block + 16, 0, kSingleInstancePathChars * 2);
        for (qsizetype i = 0; i < absolutePath.size(); ++i) {
            char16_t c = absolutePath[i].unicode();
            m_block[16 + 2 * i] = static_cast<unsigned char>(c & 0xFF);
            m_block[16 + 2 * i + 1] = static_cast<unsigned char>(c >> 8);
        }
    }
    QLocalSocket socket;
    socket.connectToServer(SocketPath());
    if (!socket.waitForConnected(5000)) return 0;  // the running client is gone: nothing to do
    const char request = absolutePath.isEmpty() ? 'A' : 'I';
    socket.write(&request, 1);
    socket.flush();
    while (socket.bytesToWrite() > 0)
        if (!socket.waitForBytesWritten(5000)) return 0;
    if (request == 'A') return 0;
    QByteArray reply;
    while (reply.size() < 4 && socket.waitForReadyRead(kReplyWaitMs)) reply += socket.readAll();
    if (reply.size() < 4) return 0;
    return GetU32(reinterpret_cast<const unsigned char*>(reply.constData()));
}

void SingleInstance::OnNewConnection()
{
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (!PeerIsThisUser(socket)) {
            TheLogger().Write("[warn]", "%s", "hand-over from another user refused");
            socket->abort();
            continue;
        }
        auto serve = [this, socket] {
            QByteArray request = socket->read(1);
            if (request.isEmpty()) return;
            if (request[0] == 'A') {
                emit activateRequested();
                socket->disconnectFromServer();
                return;
            }
            if (request[0] != 'I' || !m_block) {
                socket->abort();
                return;
            }
            QString path;
            for (uint32_t i = 0; i < kSingleInstancePathChars; ++i) {
                char16_t c = static_cast<char16_t>(m_block[16 + 2 * i] | (m_block[16 + 2 * i + 1] << 8));
                if (c == 0) break;
                path += QChar(c);
            }
            uint32_t reply = 0;
            emit importRequested(path, &reply);
            unsigned char bytes[4];
            PutU32(bytes, reply);
            socket->write(reinterpret_cast<const char*>(bytes), 4);
            socket->flush();
            socket->disconnectFromServer();
        };
        connect(socket, &QLocalSocket::readyRead, this, serve);
        if (socket->bytesAvailable() > 0) serve();
    }
}

void SingleInstance::Release()
{
    const bool running = m_lockFd >= 0;
    if (m_server) {
        m_server->close();
        m_server = nullptr;
        QLocalServer::removeServer(SocketPath());
    }
    if (m_block) {
        if (running) PutU32(m_block + 4, 0);
        munmap(m_block, kSingleInstanceBlockSize);
        m_block = nullptr;
    }
    // The running client ends: its block goes with it, as a mapping does when its last handle
    // closes (a second start that still has it mapped keeps its own view).
    if (running) unlink(QFile::encodeName(BlockPath()).constData());
    if (m_blockFd >= 0) {
        close(m_blockFd);
        m_blockFd = -1;
    }
    if (running) {
        // Last, while it is still held: the next client's block and socket must not be ours to remove.
        unlink(QFile::encodeName(m_lockFolder + QLatin1Char('/') + QLatin1String(kLockName)).constData());
        close(m_lockFd);
        m_lockFd = -1;
    }
}
