// One running client per user and data folder. A lock in a folder of the client's own inside the data
// folder decides who runs, whatever runtime folder each start's environment names; the running client
// publishes the 2064-byte block (size, its pid in the window-handle field, status, reserved, import
// path in UTF-16LE) as a file mapped into memory, and takes hand-over requests of a second start on a
// local socket whose peer must be the same user. Block and socket lie in the runtime folder the
// running client chose, which it writes into the lock file for a second start to find; their names
// carry a tag of the lock's folder, so clients of two data folders sharing a runtime folder each keep
// their own. Every folder used is one only the user can write, so another user can neither take the
// names first nor stand in for them.
#pragma once

#include <QObject>
#include <QString>
#include <cstdint>

class QLocalServer;

constexpr uint32_t kSingleInstanceBlockSize = 2064;
constexpr uint32_t kSingleInstancePathChars = 1024;

class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Role { First, Second, Failed };

    SingleInstance();
    ~SingleInstance() override;

    // Takes the lock (first start) or finds the running client (second start).
    Role Acquire();
    // The error code of a failed Acquire.
    uint32_t LastError() const { return m_error; }
    // Second start: hands the path over (or asks the running client to come forward when empty);
    // returns 0 or the running client's refusal code. Ends silently (0) when the running client has
    // no window yet.
    uint32_t HandOver(const QString& absolutePath);
    // First start: the main window exists (writes the pid and then the size).
    void SetWindowReady();
    void SetStatus(int32_t status);
    void Release();

    // Where a first start puts the socket and the block: the user's runtime folder (XDG_RUNTIME_DIR)
    // when it is the user's own and closed to others, else LockFolder().
    static QString RuntimeFolder();
    // Where the lock lives: a folder "run" that the client makes closed to others in the user's data
    // folder (refused when it is someone else's).
    static QString LockFolder();
    // The block and the socket of the running client, in the folder this record uses (after Acquire).
    QString BlockPath() const;
    QString SocketPath() const;

signals:
    // The running client's answer goes into *reply (0 accepted, else a refusal code).
    void importRequested(const QString& path, uint32_t* reply);
    void activateRequested();

private:
    void OnNewConnection();
    bool MapBlock(bool create);
    Role AsSecond();
    bool PublishFolder();

    int m_lockFd = -1;
    int m_blockFd = -1;
    unsigned char* m_block = nullptr;
    QLocalServer* m_server = nullptr;
    uint32_t m_error = 0;
    QString m_folder;      // socket and block; chosen once by Acquire: later changes must not move them
    QString m_lockFolder;  // the lock
    QString m_tag;         // of the lock's folder, in the names of the socket and the block
};
