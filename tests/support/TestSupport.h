// Helpers shared by the test programs: buffers, files, temporary folders, commands.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "AutoFree.h"
#include "Buffer.h"
#include "Buffer_crypt.h"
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

#ifdef TOVRA_LAB_DIR
inline std::string DefinitionMaker()
{
    return std::string(TOVRA_LAB_DIR) + "/definition_maker.py";
}

// The definition maker's PC key file "pc.rae" with its private key "pc.key", and the CAs
// in "pki", all in dir.
inline bool MakeLabKeys(const std::string& dir)
{
    return RunProgram({"python3", DefinitionMaker(), "rae", dir + "/pc.rae", "--key", dir + "/pc.key"}) &&
           RunProgram({"python3", DefinitionMaker(), "ca", dir + "/pki"});
}
#endif

}  // namespace testsupport
