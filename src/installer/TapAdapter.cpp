// The virtual network adapter: a persistent tap device whose alias is the
// connection name, recorded under <state dir>/adapters/<device> so that it can
// be re-created at boot, removed later and found by the launcher.
#include <dirent.h>
#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cwctype>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "InstalixModule.h"

// net/if.h clashes with linux/if.h; this is all we need of it.
extern "C" unsigned int if_nametoindex(const char* ifname);

namespace {

constexpr const char* kNameTemplate = "tovra%d";
constexpr size_t kMaxHardwareId = 258;
// The longest alias the kernel keeps for a link, in bytes.
constexpr size_t kMaxAlias = IFALIASZ - 1;

struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0) close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

struct AdapterRecord {
    std::string name;  // the device
    std::string hardwareId;
    std::string classGuid;
    std::string className;
    std::string connName;
    bool hasConnName = false;
};

std::string AdaptersDir() { return InstalixPaths_StateDir() + "/adapters"; }

bool HasControl(const std::string& s)
{
    return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

bool ValidDeviceName(const std::string& s)
{
    if (s.empty() || s.size() >= IFNAMSIZ || s == "." || s == "..") return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.'; });
}

std::string Trim(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t\r");
    size_t e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Reads key=value lines of one INI section (all sections when section is empty).
bool ReadIni(const std::string& path, const char* section, std::vector<std::pair<std::string, std::string>>* pairs)
{
    std::ifstream in(path);
    if (!in) return false;
    std::string line, current;
    while (std::getline(in, line)) {
        line = Trim(line);
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        if (line[0] == '[') {
            current = line.substr(1, line.find(']') == std::string::npos ? std::string::npos : line.find(']') - 1);
            continue;
        }
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        if (*section && strcasecmp(current.c_str(), section) != 0) continue;
        pairs->emplace_back(Trim(line.substr(0, eq)), Trim(line.substr(eq + 1)));
    }
    return !in.bad();
}

bool ReadRecord(const std::string& name, AdapterRecord* rec)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    errno = 0;
    if (!ReadIni(AdaptersDir() + "/" + name, "", &pairs)) return false;
    rec->name = name;
    for (const auto& [k, v] : pairs) {
        if (k == "HardwareId") rec->hardwareId = v;
        else if (k == "ClassGuid") rec->classGuid = v;
        else if (k == "ClassName") rec->className = v;
        else if (k == "ConnName") {
            rec->connName = v;
            rec->hasConnName = true;
        }
    }
    return true;
}

// Writes path atomically: a temporary file beside it, then a rename.
int WriteFileAtomic(const std::string& path, const std::string& content)
{
    std::string tmp = path + ".tmp";
    unlink(tmp.c_str());
    Fd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.fd < 0) return errno;
    if (write(fd.fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()) || fsync(fd.fd) != 0) {
        int e = errno ? errno : EIO;
        unlink(tmp.c_str());
        return e;
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        int e = errno;
        unlink(tmp.c_str());
        return e;
    }
    return 0;
}

int MakeDir(const std::string& path)
{
    if (mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) {
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) return errno;
        return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    }
    return errno;
}

int WriteRecord(const AdapterRecord& rec)
{
    if (int e = MakeDir(InstalixPaths_StateDir())) return e;
    if (int e = MakeDir(AdaptersDir())) return e;
    std::string text = "# A virtual network adapter of tovra-access, made by its installer.\n";
    text += "HardwareId=" + rec.hardwareId + "\n";
    text += "ClassGuid=" + rec.classGuid + "\n";
    text += "ClassName=" + rec.className + "\n";
    if (rec.hasConnName) text += "ConnName=" + rec.connName + "\n";
    return WriteFileAtomic(AdaptersDir() + "/" + rec.name, text);
}

// Names of the recorded adapters, sorted; false with errno when the folder cannot be listed.
bool ListRecords(std::vector<std::string>* names)
{
    DIR* dir = opendir(AdaptersDir().c_str());
    if (!dir) {
        if (errno == ENOENT) return true;
        return false;
    }
    while (dirent* e = readdir(dir)) {
        std::string n = e->d_name;
        if (ValidDeviceName(n) && n.find(".tmp") == std::string::npos) names->push_back(n);
    }
    closedir(dir);
    std::sort(names->begin(), names->end());
    return true;
}

// The launcher's OpenVPN uses the first recorded adapter (its unit reads this file).
void UpdateLauncherSetting()
{
    std::vector<std::string> names;
    if (!ListRecords(&names)) return;
    std::string path = InstalixPaths_StateDir() + "/launcher.env";
    if (names.empty()) {
        if (unlink(path.c_str()) != 0 && errno != ENOENT)
            g_logger.Log(LOG_WARNING, "remove failed - %s %s", path.c_str(), FormatErrorText(HResultFromErrno(errno)).c_str());
        return;
    }
    if (int e = WriteFileAtomic(path, "TOVRA_TAP_DEVICE=" + names.front() + "\n"))
        g_logger.Log(LOG_WARNING, "write failed - %s %s", path.c_str(), FormatErrorText(HResultFromErrno(e)).c_str());
}

// Attaches fd to the tap device name (a template with %d makes a new one).
int AttachTap(int fd, const char* name, std::string* actual)
{
    ifreq ifr{};
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name);
    if (ioctl(fd, TUNSETIFF, &ifr) != 0) return errno;
    if (actual) *actual = ifr.ifr_name;
    return 0;
}

// ---- rtnetlink: the alias of a link

using MnlSocketPtr = std::unique_ptr<mnl_socket, int (*)(mnl_socket*)>;

// Sends request and reads the kernel's answer up to its end; each message of it
// goes to cb (none for a plain acknowledgement). 0 or the errno.
int NetlinkTalk(nlmsghdr* request, mnl_cb_t cb, void* data)
{
    MnlSocketPtr nl(mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC), mnl_socket_close);
    if (!nl) return errno;
    // The kernel answers at once; the time-out only guards against waiting for ever.
    timeval tv{5, 0};
    if (mnl_socket_bind(nl.get(), 0, MNL_SOCKET_AUTOPID) < 0 ||
        setsockopt(mnl_socket_get_fd(nl.get()), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) < 0)
        return errno;
    const unsigned seq = request->nlmsg_seq = 1;
    const unsigned portid = mnl_socket_get_portid(nl.get());
    if (mnl_socket_sendto(nl.get(), request, request->nlmsg_len) < 0) return errno;
    std::vector<char> buf(32768);
    for (;;) {
        ssize_t n = mnl_socket_recvfrom(nl.get(), buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK ? ETIMEDOUT : errno;
        }
        errno = 0;
        int r = mnl_cb_run(buf.data(), static_cast<size_t>(n), seq, portid, cb, data);
        if (r == MNL_CB_ERROR) return errno ? errno : EPROTO;
        if (r == MNL_CB_STOP) return 0;
    }
}

// A link request for index: the header and its link message.
nlmsghdr* PutLinkRequest(char* buf, uint16_t type, uint16_t flags, unsigned index)
{
    nlmsghdr* h = mnl_nlmsg_put_header(buf);
    h->nlmsg_type = type;
    h->nlmsg_flags = flags;
    auto* i = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(h, sizeof(ifinfomsg)));
    i->ifi_family = AF_UNSPEC;
    i->ifi_index = static_cast<int>(index);
    return h;
}

int GetAlias(unsigned index, std::string* alias)
{
    char buf[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr* h = PutLinkRequest(buf, RTM_GETLINK, NLM_F_REQUEST, index);
    struct Reply {
        std::string* alias;
        bool seen;
    } reply{alias, false};
    alias->clear();
    auto onLink = [](const nlmsghdr* m, void* data) -> int {
        auto* r = static_cast<Reply*>(data);
        if (m->nlmsg_type != RTM_NEWLINK) return MNL_CB_OK;
        r->seen = true;
        auto onAttr = [](const nlattr* a, void* out) -> int {
            if (mnl_attr_get_type(a) == IFLA_IFALIAS) {
                const char* text = static_cast<const char*>(mnl_attr_get_payload(a));
                static_cast<std::string*>(out)->assign(text, strnlen(text, mnl_attr_get_payload_len(a)));
            }
            return MNL_CB_OK;
        };
        mnl_attr_parse(m, sizeof(ifinfomsg), onAttr, r->alias);
        return MNL_CB_STOP;
    };
    if (int e = NetlinkTalk(h, onLink, &reply)) return e;
    return reply.seen ? 0 : EPROTO;
}

int SetAlias(unsigned index, const std::string& alias)
{
    // The attribute's length field would wrap, and the kernel takes no more anyway.
    if (alias.size() > kMaxAlias) return EINVAL;
    char buf[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr* h = PutLinkRequest(buf, RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK, index);
    // Without a NUL: with one the kernel counts 256 bytes for a 255-byte alias.
    if (!mnl_attr_put_check(h, sizeof buf, IFLA_IFALIAS, alias.size(), alias.data())) return EMSGSIZE;
    return NetlinkTalk(h, nullptr, nullptr);
}

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" in any letter case.
bool ParseGuid(const std::string& text, std::string* canonical)
{
    static const char kShape[] = "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}";
    if (text.size() != sizeof kShape - 1) return false;
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (kShape[i] == 'X') {
            if (!isxdigit(static_cast<unsigned char>(c))) return false;
            out += static_cast<char>(tolower(static_cast<unsigned char>(c)));
        } else if (c != kShape[i]) {
            return false;
        } else {
            out += c;
        }
    }
    *canonical = out;
    return true;
}

HRESULT Fail(const char* call, int error)
{
    HRESULT hr = HResultFromErrno(error);
    g_logger.Log(LOG_ERROR, "%s() = %s", call, FormatErrorText(hr).c_str());
    return hr;
}

}  // namespace

HRESULT CInstalixModule::InstallDevice(void* parent, const ActionDataMap& data)
{
    CLogScope scope("CInstalixModule::InstallDevice");
    const std::string inf = Narrow(ActionData_Get(data, "inf"));
    AdapterRecord rec;
    rec.hardwareId = Narrow(ActionData_Get(data, "hwid"));

    // The adapter's description file names its setup class, as a driver INF does.
    std::vector<std::pair<std::string, std::string>> version;
    if (!ReadIni(inf, "Version", &version)) return Fail("SetupDiGetINFClass", errno ? errno : EIO);
    for (const auto& [k, v] : version) {
        if (strcasecmp(k.c_str(), "Class") == 0) rec.className = v;
        if (strcasecmp(k.c_str(), "ClassGUID") == 0) rec.classGuid = v;
    }
    std::string guid;
    if (rec.className.empty() || HasControl(rec.className) || !ParseGuid(rec.classGuid, &guid))
        return Fail("SetupDiGetINFClass", EINVAL);
    rec.classGuid = guid;

    Fd tun(open("/dev/net/tun", O_RDWR | O_CLOEXEC));
    if (tun.fd < 0) return Fail("SetupDiCreateDeviceInfoList", errno);
    if (int e = AttachTap(tun.fd, kNameTemplate, &rec.name)) return Fail("SetupDiCreateDeviceInfo", e);
    // Until it is made persistent the device ends with our descriptor.
    if (rec.hardwareId.empty() || rec.hardwareId.size() > kMaxHardwareId || HasControl(rec.hardwareId))
        return Fail("SetupDiSetDeviceRegistryProperty", EINVAL);
    if (ioctl(tun.fd, TUNSETPERSIST, 1) != 0) return Fail("SetupDiCallClassInstaller", errno);

    auto conn = data.find("ConnName");
    if (conn != data.end()) {
        std::string name = Narrow(conn->second);
        // A line break would add keys to the record; a name the kernel cannot take
        // would only be refused again at every boot.
        if (!HasControl(name) && name.size() <= kMaxAlias) {
            rec.connName = name;
            rec.hasConnName = true;
        }
    }
    if (int e = WriteRecord(rec)) {
        // An adapter nobody recorded could never be removed again.
        ioctl(tun.fd, TUNSETPERSIST, 0);
        return Fail("UpdateDriverForPlugAndPlayDevices", e);
    }
    UpdateLauncherSetting();
    g_logger.Log(LOG_INFO, "UpdateDriverForPlugAndPlayDevices succeeded. bRebootRequired = %d", 0);
    g_logger.Log(LOG_INFO, "adapter = %s", rec.name.c_str());
    if (close(tun.fd) != 0) {
        tun.fd = -1;
        return Fail("SetupDiDestroyDeviceInfoList", errno);
    }
    tun.fd = -1;

    if (conn != data.end()) {
        g_logger.Log(LOG_INFO, "SetConnectionName(\"%ls\")", conn->second.c_str());
        HRESULT hr = SetConnectionName(parent, Wide(rec.classGuid), rec.name, conn->second);
        if (hr < 0) g_logger.LogText(LOG_ERROR, FormatErrorText(hr));
    }
    return S_OK;
}

HRESULT CInstalixModule::SetConnectionName(void*, const std::wstring&, const std::string& ifname,
                                           const std::wstring& name)
{
    CLogScope scope("CInstalixModule::SetConnectionName");
    unsigned index = if_nametoindex(ifname.c_str());
    if (index == 0) return HR_FILE_NOT_FOUND;
    std::string alias = Narrow(name);
    if (HasControl(alias)) return E_INVALIDARG;
    if (alias.size() > kMaxAlias) {
        g_logger.Log(LOG_ERROR, "connection name too long: %zu bytes, at most %zu", alias.size(), kMaxAlias);
        return E_INVALIDARG;
    }
    std::string old;
    if (int e = GetAlias(index, &old)) return HResultFromErrno(e);
    if (int e = SetAlias(index, alias)) return HResultFromErrno(e);
    g_logger.Log(LOG_INFO, "Change connection name: \"%s\" -> \"%ls\"", old.c_str(), name.c_str());
    return S_OK;
}

HRESULT CInstalixModule::UninstallDevice(void* parent, const ActionDataMap& data)
{
    CLogScope scope("CInstalixModule::UninstallDevice");
    const std::string hwid = Narrow(ActionData_Get(data, "hwid"));
    std::string guid;
    if (!ParseGuid(Narrow(ActionData_Get(data, "clsid")), &guid)) {
        g_logger.LogText(LOG_ERROR, FormatErrorText(CO_E_CLASSSTRING));
        return CO_E_CLASSSTRING;
    }
    std::vector<std::string> names;
    if (!ListRecords(&names)) return Fail("SetupDiGetClassDevsEx", errno);
    for (const std::string& name : names) {
        AdapterRecord rec;
        if (!ReadRecord(name, &rec)) {
            // A damaged record must not block the removal of the others.
            g_logger.Log(LOG_WARNING, "%s : record unreadable %s", name.c_str(), FormatErrorText(HResultFromErrno(errno ? errno : EIO)).c_str());
            continue;
        }
        std::string recGuid;
        if (!ParseGuid(rec.classGuid, &recGuid) || recGuid != guid || rec.hardwareId != hwid) continue;
        if (if_nametoindex(name.c_str()) == 0) {
            // The device is gone already; its record would bring it back at boot.
            unlink((AdaptersDir() + "/" + name).c_str());
            g_logger.Log(LOG_INFO, "%s : not present, record removed", name.c_str());
            continue;
        }
        HRESULT hr = RemoveDevice(parent, name);
        g_logger.Log(LOG_INFO, "%s : RemoveDevice result = %08x", name.c_str(), static_cast<unsigned>(hr));
    }
    UpdateLauncherSetting();
    return S_OK;
}

HRESULT CInstalixModule::RemoveDevice(void*, const std::string& ifname)
{
    CLogScope scope("CInstalixModule::RemoveDevice");
    Fd tun(open("/dev/net/tun", O_RDWR | O_CLOEXEC));
    if (tun.fd < 0) return Fail("SetupDiCallClassInstaller", errno);
    // Attaching is the test for use: the kernel refuses a second owner (EBUSY)
    // while OpenVPN holds the device, and while we hold it nobody else can start.
    if (int e = AttachTap(tun.fd, ifname.c_str(), nullptr)) {
        if (e == EBUSY) {
            g_logger.Log(LOG_WARNING, "%s is in use, kept", ifname.c_str());
            return HResultFromErrno(e);
        }
        return Fail("SetupDiCallClassInstaller", e);
    }
    if (ioctl(tun.fd, TUNSETPERSIST, 0) != 0) return Fail("SetupDiCallClassInstaller", errno);
    std::string record = AdaptersDir() + "/" + ifname;
    if (unlink(record.c_str()) != 0 && errno != ENOENT)
        g_logger.Log(LOG_WARNING, "SetupUninstallOEMInf() = %s", FormatErrorText(HResultFromErrno(errno)).c_str());
    return S_OK;  // the device ends when our descriptor closes
}

int TapAdapter_RestoreAll()
{
    CLogScope scope("TapAdapter_RestoreAll");
    std::vector<std::string> names;
    if (!ListRecords(&names)) {
        g_logger.Log(LOG_ERROR, "%s %s", AdaptersDir().c_str(), FormatErrorText(HResultFromErrno(errno)).c_str());
        return 1;
    }
    int failed = 0;
    for (const std::string& name : names) {
        AdapterRecord rec;
        if (!ReadRecord(name, &rec)) {
            g_logger.Log(LOG_ERROR, "%s : record unreadable", name.c_str());
            failed++;
            continue;
        }
        if (if_nametoindex(name.c_str()) == 0) {
            Fd tun(open("/dev/net/tun", O_RDWR | O_CLOEXEC));
            int e = tun.fd < 0 ? errno : AttachTap(tun.fd, name.c_str(), nullptr);
            if (!e && ioctl(tun.fd, TUNSETPERSIST, 1) != 0) e = errno;
            if (e) {
                g_logger.Log(LOG_ERROR, "%s : %s", name.c_str(), FormatErrorText(HResultFromErrno(e)).c_str());
                failed++;
                continue;
            }
            g_logger.Log(LOG_INFO, "%s : made", name.c_str());
            // Only a device made here gets the alias: a present one of that name may not be ours.
            unsigned index = if_nametoindex(name.c_str());
            if (rec.hasConnName && index != 0) {
                if (int e = SetAlias(index, rec.connName))
                    g_logger.Log(LOG_WARNING, "%s : alias %s", name.c_str(), FormatErrorText(HResultFromErrno(e)).c_str());
            }
        }
    }
    UpdateLauncherSetting();
    return failed;
}
