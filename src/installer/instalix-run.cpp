// The runner: calls one entry of the custom-action library, in the rundll32
// role (action data on the command line) or, with --msi, as the installer does
// (a session with properties, its log and error messages).
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "MsiSession.h"

namespace {

using InstallerEntry = uint32_t (*)(MSIHANDLE);
using RundllEntry = int32_t (*)(void*, void*, const wchar_t*, int);

// Returns 2, the same code as load and open failures, so that 1 means only that an entry itself
// failed.
int Usage()
{
    fprintf(stderr,
            "usage: instalix-run LIB,ENTRY ['ACTIONDATA']\n"
            "       instalix-run --msi [-p NAME=VALUE]... [-f FILE]... [-l LOGFILE] LIB,ENTRY...\n"
            "  --msi  runs installer entries in order in one session, until one fails\n"
            "  -p  sets an installer property\n"
            "  -f  reads properties from NAME=VALUE lines of FILE (INI sections and ; comments ignored)\n"
            "  -l  appends the installer log to LOGFILE (default: standard error)\n"
            "The properties an action sets are printed as NAME=VALUE lines.\n");
    return 2;
}

// Converts with the locale main sets from the environment. The buffer of strlen+1 is enough
// because a multibyte string never gives more wide characters than it has bytes; for example, two
// UTF-8 bytes for "é" give one wide character.
std::wstring Wide(const char* s)
{
    std::wstring out(strlen(s) + 1, L'\0');
    size_t n = mbstowcs(out.data(), s, out.size());
    if (n == static_cast<size_t>(-1)) {
        // Not text of this locale: keep the bytes as Latin-1 rather than lose the argument.
        out.assign(s, s + strlen(s));
        return out;
    }
    out.resize(n);
    return out;
}

// Strips \r as well, so files with CRLF line ends read the same; for example, "  A=b\r" becomes
// "A=b". A line of blanks only becomes empty.
std::string Trim(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t\r");
    size_t e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

bool SetProperty(MSIHANDLE session, const std::string& pair)
{
    size_t eq = pair.find('=');
    // Only the first '=' splits, so "A=b=c" sets A to "b=c" and "A=" sets A to empty. A pair with
    // no name, or without '=', is rejected.
    if (eq == std::string::npos || eq == 0) return false;
    return MsiSession_SetPropertyW(session, Wide(pair.substr(0, eq).c_str()).c_str(),
                                   Wide(pair.substr(eq + 1).c_str()).c_str()) == 0;
}

bool ReadProperties(MSIHANDLE session, const char* path)
{
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        line = Trim(line);
        // INI section headers and ';' or '#' comments are skipped, as are lines with no '=' just
        // below.
        if (line.empty() || line[0] == ';' || line[0] == '#' || line[0] == '[') continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        // Name and value are trimmed separately, so "A = b" sets A to "b". The first property that
        // cannot be set fails the whole file.
        if (!SetProperty(session, Trim(line.substr(0, eq)) + "=" + Trim(line.substr(eq + 1)))) return false;
    }
    return true;
}

void PrintProperty(const wchar_t* name, const wchar_t* value, void*) { printf("%ls=%ls\n", name, value); }

}  // namespace

int main(int argc, char** argv)
{
    setlocale(LC_ALL, "");
    bool msi = false;
    std::vector<std::string> properties, files;
    const char* logPath = nullptr;
    int i = 1;
    // Options are read only up to the first argument not starting with '-'. An option that lacks
    // its value goes to Usage.
    for (; i < argc && argv[i][0] == '-'; ++i) {
        std::string opt = argv[i];
        if (opt == "--msi") msi = true;
        else if ((opt == "-p" || opt == "-f" || opt == "-l") && i + 1 < argc) {
            const char* v = argv[++i];
            if (opt == "-p") properties.push_back(v);
            else if (opt == "-f") files.push_back(v);
            else logPath = v;
        } else return Usage();
    }
    // Without --msi, exactly one target and at most one action-data argument are allowed, and the
    // installer-only options are refused.
    if (i >= argc || (!msi && (!properties.empty() || !files.empty() || logPath || i + 2 < argc))) return Usage();
    struct Target {
        std::string name;
        void* fn;
    };
    std::vector<Target> targets;
    // Without --msi only the first target is loaded, because the next argument is action data.
    // With --msi every remaining argument is a target.
    for (int t = i; t < argc && (msi || t == i); ++t) {
        std::string target = argv[t];
        // The last comma splits, so a library path that holds commas still works: "a,b.so,Entry"
        // loads "a,b.so".
        size_t comma = target.rfind(',');
        if (comma == std::string::npos || comma == 0 || comma + 1 == target.size()) return Usage();
        std::string lib = target.substr(0, comma), entry = target.substr(comma + 1);
        // Every target is loaded and resolved before any runs, so a bad later name stops the run
        // before any action has taken effect.
        void* handle = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            fprintf(stderr, "instalix-run: %s\n", dlerror());
            return 2;
        }
        void* fn = dlsym(handle, entry.c_str());
        if (!fn) {
            fprintf(stderr, "instalix-run: %s: no entry %s\n", lib.c_str(), entry.c_str());
            return 2;
        }
        targets.push_back(Target{entry, fn});
    }
    if (!msi) {
        std::wstring data = i + 1 < argc ? Wide(argv[i + 1]) : std::wstring();
        // Called as rundll32 would call it: no window or instance handle, and a show flag of 1.
        // The result is read as an HRESULT, where a negative value means failure.
        int32_t hr = reinterpret_cast<RundllEntry>(targets[0].fn)(nullptr, nullptr, data.c_str(), 1);
        if (hr < 0) {
            fprintf(stderr, "instalix-run: %s failed (0x%08x)\n", targets[0].name.c_str(), static_cast<unsigned>(hr));
            return 1;
        }
        return 0;
    }

    int logFd = -1;
    if (logPath) {
        // The log is appended with mode 0600, and a symbolic link at the path is refused.
        logFd = open(logPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (logFd < 0) {
            fprintf(stderr, "instalix-run: %s: %s\n", logPath, strerror(errno));
            return 2;
        }
    }
    MSIHANDLE session = MsiSession_Open(logFd);
    if (!session) return 2;
    // Files are read before the -p pairs, so a -p value overrides a file value whatever their
    // order on the command line.
    for (const auto& f : files)
        if (!ReadProperties(session, f.c_str())) {
            fprintf(stderr, "instalix-run: cannot read properties from %s\n", f.c_str());
            return 2;
        }
    for (const auto& p : properties)
        if (!SetProperty(session, p)) return Usage();
    // One session and one process for the whole sequence: the second-installation
    // lock taken by the first entry covers the ones after it.
    for (const Target& t : targets) {
        // A nonzero return stops the sequence. The properties set so far are still printed, so the
        // partial result can be seen.
        uint32_t rc = reinterpret_cast<InstallerEntry>(t.fn)(session);
        if (rc != 0) {
            MsiSession_ForEachSetProperty(session, PrintProperty, nullptr);
            // Standard output is flushed before the message goes to standard error, so the printed
            // properties come first when both streams share one file.
            fflush(stdout);
            fprintf(stderr, "instalix-run: %s returned %u%s%s\n", t.name.c_str(), rc, logPath ? "; see " : "",
                    logPath ? logPath : "");
            return 1;
        }
    }
    MsiSession_ForEachSetProperty(session, PrintProperty, nullptr);
    fflush(stdout);
    return 0;
}
