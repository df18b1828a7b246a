// Helpers shared by the test programs: buffers, files, temporary folders, commands.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "AutoFree.h"
#include "Buffer.h"
#include "Buffer_crypt.h"
#include "Ipaddr.h"
#include "List.h"
#include "QelError_linux.h"
#include "SystemInfo_linux.h"

extern char** environ;

namespace testsupport {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- buffers and bytes

using BufPtr = BufferPtr;

inline BufPtr MakeBuf(const std::string& bytes, uint32_t step = 256)
{
    BufPtr buf(Buffer_NewWithSize(step));
    EXPECT_TRUE(Buffer_Append(buf.get(), bytes.data(), static_cast<uint32_t>(bytes.size())));
    return buf;
}

inline std::string Content(const Buffer* buf)
{
    return buf->length ? std::string(reinterpret_cast<const char*>(buf->data), buf->length) : std::string();
}

inline std::string RandomBytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(gen() & 0xff);
    return out;
}

// Lower-case hex pairs.
inline std::string ToHex(const std::string& bytes)
{
    std::string out;
    char pair[3];
    for (unsigned char c : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", c);
        out += pair;
    }
    return out;
}

inline std::string FromHex(const std::string& hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// The store key's AES-256-CBC, as the store files use it.
inline std::string StoreCrypt(const std::string& input, bool encrypt)
{
    uint8_t key[32];
    EXPECT_TRUE(SystemInfo_GetStoreKey(key));
    BufPtr buf(Buffer_New());
    EXPECT_TRUE(Buffer_Append(buf.get(), input.data(), static_cast<uint32_t>(input.size())));
    bool ok = encrypt ? Buffer_Encrypt(buf.get(), EVP_aes_256_cbc(), key)
                      : Buffer_Decrypt(buf.get(), EVP_aes_256_cbc(), key);
    EXPECT_TRUE(ok);
    return Content(buf.get());
}

// ---------------------------------------------------------------- files and folders

inline std::string ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The bytes of path from offset on: what one test added to a log that the whole program keeps
// writing, read without the rest, which grows with every test before.
inline std::string ReadBytesFrom(const std::string& path, size_t offset)
{
    std::ifstream in(path, std::ios::binary);
    if (!in.seekg(static_cast<std::streamoff>(offset))) return {};
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The size of path; 0 when there is no such file.
inline size_t FileSize(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}

inline void WriteBytes(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Anything at path, a dangling link included.
inline bool Exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

inline PkeyPtr ReadPrivateKey(const std::string& path)
{
    FilePtr file(std::fopen(path.c_str(), "r"));
    return PkeyPtr(file ? PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr) : nullptr);
}

// A new private folder "/tmp/<prefix>XXXXXX"; empty on failure.
inline std::string MakeTempDir(const std::string& prefix)
{
    std::string pattern = "/tmp/" + prefix + "XXXXXX";
    return mkdtemp(pattern.data()) ? pattern : std::string();
}

inline int RemoveOneEntry(const char* path, const struct stat*, int, struct FTW*)
{
    return remove(path);
}

// A loopback TCP port on which every connection is refused at once (bound, never listening),
// for as long as the object lives. port() is 0 when none could be had.
class RefusingLoopbackPort {
public:
    RefusingLoopbackPort() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            port_ = ntohs(addr.sin_port);
    }
    ~RefusingLoopbackPort()
    {
        if (fd_ >= 0) close(fd_);
    }
    RefusingLoopbackPort(const RefusingLoopbackPort&) = delete;
    RefusingLoopbackPort& operator=(const RefusingLoopbackPort&) = delete;
    int port() const { return port_; }

private:
    int fd_;
    int port_ = 0;
};

// Removes a tree without following links.
inline void RemoveTree(const std::string& path)
{
    if (!path.empty()) nftw(path.c_str(), RemoveOneEntry, 16, FTW_DEPTH | FTW_PHYS);
}

// A folder under the system's temporary folder for one test, removed with it.
class TempDir {
public:
    explicit TempDir(const std::string& prefix)
    {
        std::string pattern = (fs::temp_directory_path() / (prefix + ".XXXXXX")).string();
        if (mkdtemp(pattern.data())) path_ = pattern;
    }
    ~TempDir()
    {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    std::string File(const std::string& name) const { return (path_ / name).string(); }
    std::string Write(const std::string& name, const std::string& bytes) const
    {
        WriteBytes(File(name), bytes);
        return File(name);
    }

private:
    fs::path path_;
};

// ---------------------------------------------------------------- commands

// Runs a shell command; its exit status (-1 when it did not exit), its standard output in *output.
inline int RunShell(const std::string& command, std::string* output = nullptr)
{
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return -1;
    std::string text;
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) text.append(chunk, n);
    int status = pclose(pipe);
    if (output) *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Standard output of a shell command; fails the test when it does not exit 0.
inline std::string RunCommand(const std::string& command)
{
    std::string out;
    EXPECT_EQ(RunShell(command, &out), 0) << command;
    return out;
}

// Runs a program with its arguments (no shell), its output discarded; true when it exits with 0.
inline bool RunProgram(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Starts a program with its arguments (no shell); its standard output is a pipe whose read end
// goes to *out. False when it could not be started.
inline bool SpawnWithOutputPipe(const std::vector<std::string>& args, pid_t* pid, int* out)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    int rc = posix_spawnp(pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        *pid = 0;
        return false;
    }
    *out = fds[0];
    return true;
}

// The next line read from fd, without its line feed; empty when the input ended or no whole
// line came within the time.
inline std::string ReadLineWithin(int fd, int seconds)
{
    std::string line;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 100) <= 0) continue;
        char c;
        if (read(fd, &c, 1) <= 0) break;
        if (c == '\n') return line;
        line += c;
    }
    return "";
}

// Ends a child the test started: SIGTERM, then up to `seconds` for it to go. One still there
// after that is killed and reaped and fails the test, so that a peer stuck on its way out
// cannot hold the whole run up. Returns its wait status.
inline int StopChild(pid_t pid, const std::string& what, int seconds = 60)
{
    int status = 0;
    if (pid <= 0) return status;
    kill(pid, SIGTERM);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        const pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid || (got < 0 && errno != EINTR)) return status;
        if (std::chrono::steady_clock::now() >= end) break;
        usleep(20000);
    }
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ADD_FAILURE() << what << " (pid " << pid << ") did not end within " << seconds
                  << " s of SIGTERM; it was killed";
    return status;
}

// ---------------------------------------------------------------- environment

// Sets an environment variable for a scope; the old value (or its absence) comes back after.
class ScopedSetenv {
public:
    ScopedSetenv(const char* name, const std::string& value) : name_(name)
    {
        const char* old = std::getenv(name);
        had_ = old != nullptr;
        if (had_) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedSetenv()
    {
        if (had_) {
            setenv(name_, old_.c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    ScopedSetenv(const ScopedSetenv&) = delete;
    ScopedSetenv& operator=(const ScopedSetenv&) = delete;

private:
    const char* name_;
    bool had_ = false;
    std::string old_;
};

// Points the settings at an absent file in dir and the machine key at an empty firmware image
// published in dir (the key then comes from the machine-id file).
inline ::testing::AssertionResult UseEmptyFirmwareImage(const std::string& dir)
{
    setenv("TOVRA_CONFIG", (dir + "/absent.conf").c_str(), 1);
    const std::string tables = dir + "/tables";
    if (mkdir(tables.c_str(), 0700) != 0) {
        return ::testing::AssertionFailure() << "mkdir " << tables << ": " << std::strerror(errno);
    }
    const std::string image = dir + "/rsmb";
    if (!SystemInfo_PublishFirmwareImage(tables.c_str(), image.c_str())) {
        return ::testing::AssertionFailure() << QelGetLastError()->message;
    }
    setenv("TOVRA_FIRMWARE_IMAGE", image.c_str(), 1);
    return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------- networks and sockets

// Moves the process into a network namespace of its own with only loopback, up. Needs root;
// call it before any thread starts.
inline bool EnterLoopbackOnlyNetwork()
{
    if (geteuid() != 0) return false;
    if (unshare(CLONE_NEWNET) != 0) return false;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    bool up = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    up = up && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    close(fd);
    return up;
}

// A stream socket bound to the local socket path, not listening yet; the test fails when the
// bind does.
inline int BindUnixSocket(const std::string& path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    return fd;
}

// An address with its mask from text; the test fails when the text does not parse.
inline Ipaddr ParseIpaddr(const char* text)
{
    Ipaddr ip{};
    EXPECT_TRUE(Ipaddr_InitWithStr(&ip, text)) << text;
    return ip;
}

// A List of Ipaddr (routes), released with the object.
struct IpaddrList {
    List list{0, 0, static_cast<int32_t>(sizeof(Ipaddr)), nullptr, nullptr};
    IpaddrList() = default;
    IpaddrList(const IpaddrList&) = delete;
    IpaddrList& operator=(const IpaddrList&) = delete;
    ~IpaddrList() { std::free(list.data); }
    void Add(const char* text)
    {
        Ipaddr ip = ParseIpaddr(text);
        ASSERT_TRUE(List_Add(&list, &ip));
    }
};

#ifdef TOVRA_LAB_DIR
// A file of the lab folder (the fakes and the definition maker).
inline std::string LabToolPath(const std::string& name)
{
    return std::string(TOVRA_LAB_DIR) + "/" + name;
}

inline std::string DefinitionMaker()
{
    return std::string(TOVRA_LAB_DIR) + "/definition_maker.py";
}

// The definition maker's PC key file "pc.rae" with its private key "pc.key", and the CAs
// in "pki", all in dir.
inline bool MakeLabKeys(const std::string& dir)
{
    return RunProgram({"/usr/bin/python3", DefinitionMaker(), "rae", dir + "/pc.rae", "--key", dir + "/pc.key"}) &&
           RunProgram({"/usr/bin/python3", DefinitionMaker(), "ca", dir + "/pki"});
}

// One lab PKI for the whole program, in a temporary folder named after prefix; small keys, as
// the layouts do not depend on the size. Empty when it could not be made.
inline const std::string& SmallLabPki(const std::string& prefix)
{
    static TempDir dir(prefix);
    static bool made = RunProgram({"/usr/bin/python3", DefinitionMaker(), "ca", dir.File("pki"), "--bits", "1024"});
    static std::string path = made ? dir.File("pki") : std::string();
    return path;
}
#endif

}  // namespace testsupport
