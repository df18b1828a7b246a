#include "NetshCmd_linux.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "AutoFree.h"
#include "File.h"
#include "PlatformPaths.h"
#include "QelError_linux.h"
#include "QelLogger.h"

namespace {

// Saved before the raise; negative: nothing saved. Kept for the life of the process.
int32_t g_savedPrecedence = -1;

// glibc's own precedence table, in force while gai.conf has no precedence line.
const PrefixPolicy kBuiltIn[] = {
    {50, "::1/128"}, {40, "::/0"}, {30, "2002::/16"}, {20, "::/96"}, {10, "::ffff:0:0/96"},
};

std::vector<std::string> Words(const std::string& line)
{
    std::string text = line.substr(0, line.find('#'));
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// "<IPv6 address>[/<bits>]" as glibc reads it; bits default to 128.
bool ParsePrefix(const char* text, in6_addr* addr, unsigned* bits)
{
    char buf[64];
    if (strlen(text) >= sizeof buf) return false;
    strcpy(buf, text);
    *bits = 128;
    if (char* slash = strchr(buf, '/')) {
        *slash = '\0';
        char* end = nullptr;
        errno = 0;
        unsigned long b = strtoul(slash + 1, &end, 10);
        if (errno || end == slash + 1 || *end || b > 128) return false;
        *bits = static_cast<unsigned>(b);
    }
    return inet_pton(AF_INET6, buf, addr) == 1;
}

bool IsMappedPrefix(const char* prefix)
{
    in6_addr a{}, mapped{};
    unsigned bits = 0;
    inet_pton(AF_INET6, "::ffff:0:0", &mapped);
    return ParsePrefix(prefix, &a, &bits) && bits == 96 && memcmp(&a, &mapped, sizeof a) == 0;
}

bool IsPrecedenceOrReload(const std::string& line)
{
    auto words = Words(line);
    return !words.empty() && (words[0] == "precedence" || words[0] == "reload");
}

// mountinfo escapes blanks, tabs, line feeds and backslashes as \ooo.
std::string Unescape(const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '\\' && i + 3 < s.size()) {
            int v = 0;
            bool ok = true;
            for (size_t k = 1; k <= 3; k++) {
                char c = s[i + k];
                if (c < '0' || c > '7') ok = false;
                v = v * 8 + (c - '0');
            }
            if (ok) {
                out += static_cast<char>(v);
                i += 3;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

std::string GaiFilePath() { return PlatformPaths_RuntimeDir() + "/" + NETSH_CMD_GAI_FILE_NAME; }

// The gai.conf path with its links resolved, as the mount table names it.
bool ResolvedGaiPath(std::string* path)
{
    char buf[PATH_MAX];
    std::string gai = PlatformPaths_GaiConf();
    if (!realpath(gai.c_str(), buf)) return false;
    *path = buf;
    return true;
}

}  // namespace

bool _ParsePrefixPolicyLine(const char* line, int32_t* precedence, char* prefix, uint32_t room)
{
    if (!line) return false;
    auto words = Words(line);
    if (words.size() < 3 || words[0] != "precedence") return false;
    in6_addr addr{};
    unsigned bits = 0;
    if (!ParsePrefix(words[1].c_str(), &addr, &bits)) return false;
    const std::string& value = words[2];
    if (value.empty() || value[0] < '0' || value[0] > '9') return false;
    char* end = nullptr;
    errno = 0;
    unsigned long v = strtoul(value.c_str(), &end, 10);
    if (errno || *end || v > INT32_MAX) return false;
    if (words[1].size() >= room) return false;
    *precedence = static_cast<int32_t>(v);
    strcpy(prefix, words[1].c_str());
    return true;
}

bool NetshCmd_ShowPrefixPolicies(PrefixPolicyTable* table)
{
    memset(table, 0, sizeof *table);
    std::string path = PlatformPaths_GaiConf();
    std::ifstream in(path);
    if (in) {
        for (std::string line; std::getline(in, line);) {
            PrefixPolicy p{};
            if (!_ParsePrefixPolicyLine(line.c_str(), &p.precedence, p.prefix, sizeof p.prefix)) continue;
            if (table->count == NETSH_CMD_MAX_POLICIES)
                return QEL_SET_ERROR(QEL_ERR_SYSTEM, E2BIG, "too many precedence lines :%s", path.c_str());
            table->entries[table->count++] = p;
        }
        if (in.bad()) return QEL_SET_ERROR(QEL_ERR_SYSTEM, EIO, "read failed :%s", path.c_str());
    }
    if (table->count == 0) {
        table->builtIn = true;
        for (const auto& p : kBuiltIn) table->entries[table->count++] = p;
    }
    return true;
}

bool _NetshCmd_IsRaised(bool* raised)
{
    *raised = false;
    std::string target;
    if (!ResolvedGaiPath(&target)) return true;  // no gai.conf: nothing can cover it
    std::ifstream in("/proc/self/mountinfo");
    if (!in) return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "open failed :/proc/self/mountinfo");
    // The last mount on the path is the one in view.
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string id, parent, dev, root, point;
        if (!(fields >> id >> parent >> dev >> root >> point)) continue;
        if (Unescape(point) != target) continue;
        std::string source = Unescape(root);
        const std::string deleted = "//deleted";
        if (source.size() > deleted.size() && source.compare(source.size() - deleted.size(), deleted.size(), deleted) == 0)
            source.resize(source.size() - deleted.size());
        auto slash = source.rfind('/');
        std::string name = slash == std::string::npos ? source : source.substr(slash + 1);
        *raised = name == NETSH_CMD_GAI_FILE_NAME;
    }
    return true;
}

bool _NetshCmd_DropMounts()
{
    std::string target;
    // A raise of an earlier run of the service may lie stacked under a later one.
    for (int i = 0; i < 16; i++) {
        bool raised = false;
        if (!_NetshCmd_IsRaised(&raised)) return false;
        if (!raised) {
            unlink(GaiFilePath().c_str());
            return true;
        }
        ResolvedGaiPath(&target);
        if (umount2(target.c_str(), MNT_DETACH) < 0)
            return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "umount failed :%s", target.c_str());
    }
    return QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "umount failed :%s", target.c_str());
}

bool NetshCmd_SetPrefixPolicy(const std::function<void(int32_t saved)>& note)
{
    g_savedPrecedence = -1;
    // Read the real table, never one that a raise left in place: saving a raised
    // value would make every later restore put the raise back.
    if (!_NetshCmd_DropMounts()) return false;
    PrefixPolicyTable* table = new (std::nothrow) PrefixPolicyTable;
    if (!table) return QEL_SET_ERROR(QEL_ERR_SYSTEM, ENOMEM, "malloc failed");
    std::unique_ptr<PrefixPolicyTable> owner(table);
    if (!NetshCmd_ShowPrefixPolicies(table)) return false;

    int32_t mapped = -1, highest = 0;
    for (int32_t i = 0; i < table->count; i++) {
        if (IsMappedPrefix(table->entries[i].prefix))
            mapped = table->entries[i].precedence;
        else if (table->entries[i].precedence > highest)
            highest = table->entries[i].precedence;
    }
    if (mapped < 0) return true;  // not listed: nothing to raise
    int32_t raised = highest > INT32_MAX - 10 ? INT32_MAX : highest + 10;

    std::string gai = PlatformPaths_GaiConf();
    struct stat st{};
    if (stat(gai.c_str(), &st) < 0) {
        char text[512];
        snprintf(text, sizeof text, "%s cannot be covered (%s): IPv4 is not preferred", gai.c_str(), strerror(errno));
        QEL_LOG_WARN(text);
        return true;
    }

    // The whole file again, with our precedence table in place of its own.
    std::string out;
    {
        std::ifstream in(gai);
        for (std::string line; std::getline(in, line);)
            if (!IsPrecedenceOrReload(line)) out += line + "\n";
    }
    for (int32_t i = 0; i < table->count; i++) {
        const PrefixPolicy& p = table->entries[i];
        out += "precedence " + std::string(p.prefix) + " " +
               std::to_string(IsMappedPrefix(p.prefix) ? raised : p.precedence) + "\n";
    }
    // Running programs notice the swap at their next lookup.
    out += "reload yes\n";

    // Noted first: a service that ends in between still knows to put it back.
    if (note) note(mapped);
    std::string file = GaiFilePath();
    // Every program resolves names through it: readable by all whatever the umask.
    const FileChunk chunk = {out.data(), out.size()};
    if (!File_WriteReplace(file.c_str(), (file + ".tmp").c_str(), &chunk, 1, 0644)) return false;
    if (mount(file.c_str(), gai.c_str(), nullptr, MS_BIND, nullptr) < 0) {
        int e = errno;
        unlink(file.c_str());
        return QEL_SET_ERROR(QEL_ERR_SYSTEM, e, "mount failed :%s", gai.c_str());
    }
    g_savedPrecedence = mapped;
    char text[256];
    snprintf(text, sizeof text, "prefix policy %s: precedence %d -> %d", NETSH_CMD_MAPPED_PREFIX, mapped, raised);
    QEL_LOG_INFO(text);
    return true;
}

bool NetshCmd_RestorePrefixPolicy()
{
    if (g_savedPrecedence < 0) return true;
    // The real file was never touched, so dropping the cover puts the saved value back.
    if (!_NetshCmd_DropMounts()) return false;
    char text[256];
    snprintf(text, sizeof text, "prefix policy %s: precedence %d restored", NETSH_CMD_MAPPED_PREFIX,
             g_savedPrecedence);
    QEL_LOG_INFO(text);
    return true;
}

void NetshCmd_TakeOverRaise(int32_t saved) { g_savedPrecedence = saved; }

int32_t NetshCmd_GetSavedPrecedence() { return g_savedPrecedence; }
