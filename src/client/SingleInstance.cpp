#include "SingleInstance.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ClientCodes.h"
#include "Logger.h"

namespace {

constexpr char kLockName[] = "tovra-duvuva.lock";
constexpr char kSocketName[] = "tovra-duvuva.sock";
constexpr int kReplyWaitMs = 30000;

void PutU32(unsigned char* at, uint32_t v)
{
    for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint32_t GetU32(const unsigned char* at)
{
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

// A folder only this user may use: created 0700 when missing, refused when it is someone else's.
bool EnsurePrivateFolder(const QByteArray& path)
{
    if (mkdir(path.constData(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st;
    if (lstat(path.constData(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 0077) != 0) {
        errno = EPERM;
        return false;
    }
    return true;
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

QString SingleInstance::RuntimeFolder()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/') return QString::fromLocal8Bit(runtime);
    return QStringLiteral("/tmp/tovra-duvuva-%1").arg(getuid());
}

QString SingleInstance::BlockName()
{
    // Per user, and per runtime folder: every process of one login shares that folder.
    QString name = QStringLiteral("/HALVANE.Tovra.TovraDuvuva.%1").arg(getuid());
    struct stat st;
    if (stat(RuntimeFolder().toLocal8Bit().constData(), &st) == 0)
        name += QStringLiteral(".%1").arg(static_cast<qulonglong>(st.st_ino));
    return name;
}

bool SingleInstance::MapBlock(bool create)
{
    QByteArray name = BlockName().toLocal8Bit();
    int flags = O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0);
    m_shmFd = shm_open(name.constData(), flags | O_NOFOLLOW, 0600);
    if (m_shmFd < 0) return false;
    struct stat st;
    if (fstat(m_shmFd, &st) != 0 || st.st_uid != getuid()) {
        errno = EPERM;
        return false;
    }
    if (create) {
        // A block left by a crashed client is stale: start from zeros.
        fchmod(m_shmFd, 0600);
        if (ftruncate(m_shmFd, 0) != 0 || ftruncate(m_shmFd, kSingleInstanceBlockSize) != 0) return false;
    } else if (st.st_size < static_cast<off_t>(kSingleInstanceBlockSize)) {
        errno = EINVAL;
        return false;
    }
    void* p = mmap(nullptr, kSingleInstanceBlockSize, PROT_READ | PROT_WRITE, MAP_SHARED, m_shmFd, 0);
    if (p == MAP_FAILED) return false;
    m_block = static_cast<unsigned char*>(p);
    return true;
}

SingleInstance::Role SingleInstance::Acquire()
{
    const QByteArray folder = RuntimeFolder().toLocal8Bit();
    if (!EnsurePrivateFolder(folder)) {
        m_error = HResultFromErrno(errno);
        return Role::Failed;
    }
    const QByteArray lockPath = folder + '/' + kLockName;
    m_lockFd = open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m_lockFd < 0) {
        m_error = HResultFromErrno(errno);
        return Role::Failed;
    }
    if (flock(m_lockFd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        close(m_lockFd);
        m_lockFd = -1;
        if (err != EWOULDBLOCK) {
            m_error = HResultFromErrno(err);
            return Role::Failed;
        }
        // Another client of this user runs.
        if (!MapBlock(false)) {
            // It has not published its block yet: as with no window, end silently.
            m_block = nullptr;
        }
        return Role::Second;
    }
    if (!MapBlock(true)) {
        m_error = HResultFromErrno(errno);
        return Role::Failed;
    }
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    const QString socketPath = QString::fromLocal8Bit(folder) + QLatin1Char('/') + QLatin1String(kSocketName);
    // We hold the lock: a socket file left there is from a client that died.
    QLocalServer::removeServer(socketPath);
    if (!m_server->listen(socketPath)) {
        m_error = HResultFromErrno(EADDRINUSE);
        return Role::Failed;
    }
    connect(m_server, &QLocalServer::newConnection, this, &SingleInstance::OnNewConnection);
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
    socket.connectToServer(RuntimeFolder() + QLatin1Char('/') + QLatin1String(kSocketName));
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
    if (m_server) {
        m_server->close();
        m_server = nullptr;
    }
    if (m_block) {
        if (m_lockFd >= 0) {
            // The running client ends: its block goes with it, as a mapping does when its last
            // handle closes (a second start that still has it mapped keeps its own view).
            PutU32(m_block + 4, 0);
            shm_unlink(BlockName().toLocal8Bit().constData());
        }
        munmap(m_block, kSingleInstanceBlockSize);
        m_block = nullptr;
    }
    if (m_shmFd >= 0) {
        close(m_shmFd);
        m_shmFd = -1;
    }
    if (m_lockFd >= 0) {
        close(m_lockFd);
        m_lockFd = -1;
    }
}
