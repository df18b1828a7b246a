// Helpers of the installer tests: a throw-away folder, an installer session
// whose log lands in a file, and commands whose output the tests read.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "InstalixModule.h"

extern "C" {
uint32_t InstallDevice(MSIHANDLE);
uint32_t UninstallDevice(MSIHANDLE);
uint32_t CheckMultiExec(MSIHANDLE);
uint32_t CheckQelExec(MSIHANDLE);
uint32_t RemoveRakAll(MSIHANDLE);
uint32_t ShowHelp(MSIHANDLE);
HRESULT RunCheckMultiExecW(void*, void*, const wchar_t*, int);
HRESULT RunShowHelpW(void*, void*, const wchar_t*, int);
}

namespace instalixtest {

namespace fs = std::filesystem;

inline bool IsRoot() { return geteuid() == 0; }

// A folder unique to this run, removed with its content at the end.
class TempDir {
public:
    TempDir()
    {
        std::string tmpl = (fs::temp_directory_path() / "instalix-test-XXXXXX").string();
        path_ = mkdtemp(tmpl.data());
        chmod(path_.c_str(), 0755);
    }
    ~TempDir()
    {
        std::error_code ec;
        // Fixture folders may have been made read-only by a test.
        for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
             it != fs::recursive_directory_iterator(); it.increment(ec))
            if (!it->is_symlink()) chmod(it->path().c_str(), 0755);
        fs::remove_all(path_, ec);
    }
    const std::string& Path() const { return path_; }
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

private:
    std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& content)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << content;
}

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Output of a shell command line (the tests' own fixed commands only).
inline std::string Shell(const std::string& command, int* status = nullptr)
{
    std::string out;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int st = pclose(p);
    if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

// An installer session with its log in a file, as the runner makes one.
class Session {
public:
    explicit Session(const TempDir& dir) : logPath_(dir / "installer.log")
    {
        logFd_ = open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        handle_ = MsiSession_Open(logFd_);
        start_ = static_cast<size_t>(lseek(logFd_, 0, SEEK_END));
    }
    ~Session()
    {
        MsiCloseHandle(handle_);
        close(logFd_);
    }
    void Set(const std::wstring& name, const std::wstring& value) { MsiSession_SetPropertyW(handle_, name.c_str(), value.c_str()); }
    std::wstring Get(const std::wstring& name)
    {
        std::wstring v;
        GetMsiProperty(handle_, name.c_str(), &v);
        return v;
    }
    MSIHANDLE Handle() const { return handle_; }
    // What this session logged (sessions of one test share the file).
    std::string Log() const { return ReadFile(logPath_).substr(start_); }
    std::vector<std::string> LogLines() const
    {
        std::vector<std::string> lines;
        std::istringstream in(Log());
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }

private:
    std::string logPath_;
    int logFd_ = -1;
    MSIHANDLE handle_ = 0;
    size_t start_ = 0;
};

inline bool Contains(const std::string& haystack, const std::string& needle) { return haystack.find(needle) != std::string::npos; }

}  // namespace instalixtest
