// Makes one VPN connection with the engine from the command line, until the
// client application exists: sets up the PC environment key, imports a
// connection definition, connects through the launcher service, shows what the
// tovra-box said, optionally watches the tunnel, and disconnects.
//
//   tovra-connect setup --data DIR --rae OUT.rae
//   tovra-connect connect --data DIR --root-certs DIR --login ID
//                 [--rak FILE] [--box-id ID] [--observe] [--stay SECONDS]
//                 [--stop-after MS] [--log FILE]
//
// The password is asked for at a prompt without echo, or read as the first
// line of standard input when that is not a terminal; never from the command
// line, where every user of the machine could read it.
// The launcher's runtime folder and the firmware image come from the usual
// settings (TOVRA_RUNTIME_DIR, TOVRA_FIRMWARE_IMAGE). Every event is one line
// on standard output, "WHAT: DETAILS t=SECONDS" with the time since the start
// request. Exit status: 0 connected (and disconnected when asked), 1 usage or
// set-up failure, 2 the start failed, 3 the stop failed. SIGINT or SIGTERM
// disconnects.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "IdentityHint.h"
#include "QelConnMgr.h"
#include "QelEnvKey.h"
#include "QelError_linux.h"
#include "QelLogger.h"
#include "QelProfileBody.h"
#include "QelProfileList.h"
#include "QelProfileMgr.h"

namespace {

using Clock = std::chrono::steady_clock;

const char kUsage[] =
    "usage: tovra-connect setup --data DIR --rae OUT.rae\n"
    "       tovra-connect connect --data DIR --root-certs DIR --login ID\n"
    "                     [--rak FILE] [--box-id ID] [--observe] [--stay SECONDS]\n"
    "                     [--stop-after MS] [--log FILE]\n";

Clock::time_point g_origin = Clock::now();

double Since()
{
    return std::chrono::duration<double>(Clock::now() - g_origin).count();
}

void Say(const char* what, const std::string& details)
{
    std::printf("%s: %s%st=%.3f\n", what, details.c_str(), details.empty() ? "" : " ", Since());
    std::fflush(stdout);
}

std::string Quoted(const char* text)
{
    std::string out = "\"";
    for (const char* p = text ? text : ""; *p; ++p) {
        if (*p == '"' || *p == '\\') out += '\\';
        if (*p == '\r' || *p == '\n') {
            out += *p == '\r' ? "\\r" : "\\n";
            continue;
        }
        out += *p;
    }
    return out + "\"";
}

std::string ErrorText(const QelError& err)
{
    char code[32];
    std::snprintf(code, sizeof code, "code=%d", err.code);
    return std::string(code) + " message=" + Quoted(err.message) + " extra=" + Quoted(err.extra) +
           " at=" + Quoted(err.location);
}

// The failure's record, and what to do where the user can mend it.
void SayFailure(const char* what, const QelError& err)
{
    Say(what, "failed " + ErrorText(err));
    const std::string hint = IdentityHint(err);
    if (!hint.empty()) Say(what, hint);
}

int Fail(const char* what)
{
    SayFailure(what, *QelGetLastError());
    return 1;
}

std::string TimeText(const struct tm& t)
{
    if (t.tm_year == 0 && t.tm_mon == 0 && t.tm_mday == 0) return "none";
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec);
    return text;
}

struct Options {
    std::map<std::string, std::string> values;
    bool observe = false;
    bool has(const std::string& name) const { return values.count(name) != 0; }
    std::string get(const std::string& name) const
    {
        auto it = values.find(name);
        return it == values.end() ? std::string() : it->second;
    }
};

bool Parse(int argc, char** argv, Options* options)
{
    for (int i = 2; i < argc; ++i) {
        std::string name = argv[i];
        if (name == "--observe") {
            options->observe = true;
            continue;
        }
        if (name == "--password") {
            std::fputs("tovra-connect: the password is not taken from the command line, where every user of the\n"
                       "machine can read it: type it at the prompt, or give it as the first line of standard input\n",
                       stderr);
            return false;
        }
        if (name.rfind("--", 0) != 0 || i + 1 >= argc) return false;
        options->values[name.substr(2)] = argv[++i];
    }
    return true;
}

// Waits for a condition while SIGINT and SIGTERM (blocked in every thread) are
// taken here. Returns false at the time-out; *signalled tells about a signal.
class Waiter {
public:
    Waiter()
    {
        sigemptyset(&signals_);
        sigaddset(&signals_, SIGINT);
        sigaddset(&signals_, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
    }

    bool Wait(const std::function<bool()>& done, double seconds, bool* signalled)
    {
        const auto deadline = seconds < 0 ? Clock::time_point::max()
                                          : Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                               std::chrono::duration<double>(seconds));
        for (;;) {
            {
                std::unique_lock<std::mutex> hold(lock);
                if (done()) return true;
                changed.wait_for(hold, std::chrono::milliseconds(100));
                if (done()) return true;
            }
            if (TakeSignal()) {
                *signalled = true;
                return false;
            }
            if (Clock::now() >= deadline) return false;
        }
    }

    // True when SIGINT or SIGTERM has come (and says so); does not wait.
    bool TakeSignal()
    {
        timespec zero{0, 0};
        int sig = sigtimedwait(&signals_, nullptr, &zero);
        if (sig <= 0) return false;
        Say("signal", std::string(sig == SIGINT ? "SIGINT" : "SIGTERM"));
        return true;
    }

    std::mutex lock;  // guards g_progress; changed is notified when it changes
    std::condition_variable changed;

private:
    sigset_t signals_;
};

Waiter* g_waiter = nullptr;

struct Progress {
    bool started = false;
    bool startOk = false;
    bool stopped = false;
    bool stopOk = false;
    bool observed = false;
    bool stopRequested = false;
};
Progress g_progress;

void OnStart(QelConnMgrStartConnResult* result, void*)
{
    if (!result) {
        Say("start", "failed code=255 message=\"no result record\"");
    } else if (!result->success) {
        SayFailure("start", result->error);
    } else {
        Say("start", "connected");
        Say("box address", result->boxAddressText);
        Say("virtual box address", result->virtualBoxAddressText);
        Say("collision", std::to_string(result->collisionKind));
        Say("last login", TimeText(result->lastLoginTime) + " from " + Quoted(result->lastLoginHostName));
        Say("expiry date", TimeText(result->expiryDate));
        Say("security policy", "max " + std::to_string(result->maxVpnConnectionTerm) + " min, confirm every " +
                                   std::to_string(result->vpnConnectionConfirmInterval) + " min");
        Say("message", "type=" + std::to_string(result->messageType) + " title=" + Quoted(result->title) +
                           " text=" + Quoted(result->text) + " url=" + Quoted(result->url));
        const QelProfileUpdateInfo& u = result->updateInfo;
        Say("update info", "box=" + Quoted(u.boxId) + " previous user=" + Quoted(u.previousUser) +
                               " brokers=" + Quoted(u.address[0]) + "," + Quoted(u.address[1]));
    }
    std::lock_guard<std::mutex> hold(g_waiter->lock);
    g_progress.started = true;
    g_progress.startOk = result && result->success;
    g_waiter->changed.notify_all();
    QelConnMgrStartConnResult_Free(result);
}

void OnStop(QelConnMgrStopConnResult* result, void*)
{
    if (!result) {
        Say("stop", "failed code=255 message=\"no result record\"");
    } else if (!result->success) {
        Say("stop", "failed " + ErrorText(result->error));
    } else {
        Say("stop", "done");
    }
    std::lock_guard<std::mutex> hold(g_waiter->lock);
    g_progress.stopped = true;
    g_progress.stopOk = result && result->success;
    g_waiter->changed.notify_all();
    std::free(result);
}

void OnObserve(QelConnMgrStopConnResult* result, void*)
{
    bool stopRequested;
    {
        std::lock_guard<std::mutex> hold(g_waiter->lock);
        stopRequested = g_progress.stopRequested;
    }
    if (!result) {
        Say("observe", "failed code=255 message=\"no result record\"");
    } else if (!result->success) {
        Say("observe", "failed " + ErrorText(result->error));
    } else {
        Say("observe", stopRequested ? "stopped" : "tunnel ended");
    }
    std::lock_guard<std::mutex> hold(g_waiter->lock);
    g_progress.observed = true;
    g_waiter->changed.notify_all();
    std::free(result);
}

// The profile manager of the data folder, released at the end.
struct Store {
    QelProfileMgr* mgr = nullptr;
    int init = QEL_PROFILE_MGR_FAILED;
    ~Store()
    {
        if (!mgr) return;
        QelProfileList_Release(&mgr->list);
        if (mgr->envKey) QelEnvKey_Destroy(mgr->envKey);
        std::free(mgr);
    }
    bool Open(const std::string& data, const std::string& rootCerts)
    {
        if (mkdir(data.c_str(), 0700) != 0 && errno != EEXIST) {
            QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "mkdir failed :%s", data.c_str());
            return false;
        }
        mgr = _QelProfileMgr_New();
        if (!mgr) return false;
        init = QelProfileMgr_Init(mgr, data.c_str(), rootCerts.empty() ? nullptr : rootCerts.c_str());
        return init != QEL_PROFILE_MGR_FAILED;
    }
};

bool OpenLog(const Options& options)
{
    std::string log = options.has("log") ? options.get("log") : options.get("data") + "/tovra-connect.log";
    return QelLogger_Open(QelLogger_GetInstance(), log.c_str(), 0, 0, false);
}

int Setup(const Options& options)
{
    if (!options.has("data") || !options.has("rae")) {
        std::fputs(kUsage, stderr);
        return 1;
    }
    Store store;
    if (!store.Open(options.get("data"), options.get("root-certs"))) return Fail("setup");
    if (!OpenLog(options)) return Fail("setup");
    QelEnvKey* key = store.mgr->envKey;
    if (store.init != QEL_PROFILE_MGR_READY) {
        struct Done {
            std::mutex lock;
            std::condition_variable cv;
            bool done = false;
            bool ok = false;
            QelError error{};
        } done;
        auto callback = [](QelEnvKeySetupResult* result, void* userData) {
            auto* d = static_cast<Done*>(userData);
            std::lock_guard<std::mutex> hold(d->lock);
            d->ok = result && result->success;
            if (result) d->error = result->error;
            QelEnvKeySetupResult_Free(result);
            d->done = true;
            d->cv.notify_all();
        };
        Say("setup", "generating the PC environment key");
        if (!key->Setup(key, callback, &done)) return Fail("setup");
        std::unique_lock<std::mutex> hold(done.lock);
        done.cv.wait(hold, [&] { return done.done; });
        if (!done.ok) {
            SayFailure("setup", done.error);
            return 1;
        }
    }
    if (!key->ExportValue(key, options.get("rae").c_str())) return Fail("setup");
    Say("setup", "key file " + options.get("rae"));
    return 0;
}

// The box id of a definition file, read with the environment key.
bool BoxIdOf(QelEnvKey* key, const std::string& path, std::string* boxId)
{
    auto* body = static_cast<QelProfileBody*>(std::calloc(1, sizeof(QelProfileBody)));
    if (!body) return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "malloc failed");
    bool ok = _LoadProfileBodyAndToReg(body, key, path.c_str(), nullptr);
    if (ok) *boxId = body->boxId ? body->boxId : "";
    QelProfileBody_Free(body);
    return ok;
}

// Copies the definition into the data folder and imports it from there, as the
// client does; its box id comes back.
bool Import(Store* store, const std::string& data, const std::string& rak, std::string* boxId)
{
    const std::string staged = data + "/import.rak.tmp";
    {
        std::ifstream in(rak, std::ios::binary);
        std::ofstream out(staged, std::ios::binary | std::ios::trunc);
        if (!in || !out || !(out << in.rdbuf())) {
            unlink(staged.c_str());
            return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "cannot copy %s", rak.c_str());
        }
    }
    chmod(staged.c_str(), 0600);
    bool ok = BoxIdOf(store->mgr->envKey, staged, boxId) &&
              _QelProfileList_ImportWithTempFile(&store->mgr->list, staged.c_str(), true) >= 0;
    if (!ok) {
        const QelError failure = *QelGetLastError();
        unlink(staged.c_str());
        *QelGetLastError() = failure;
    }
    return ok;
}

// The password, kept out of the process list; its bytes are wiped at the end.
struct Password {
    std::string text;
    ~Password() { OPENSSL_cleanse(text.data(), text.size()); }
};

// Puts the terminal's echo back however the prompt ends.
struct EchoOff {
    int fd;
    termios saved{};
    bool changed = false;
    explicit EchoOff(int terminal) : fd(terminal)
    {
        if (tcgetattr(fd, &saved) != 0) return;
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        changed = tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
    }
    ~EchoOff()
    {
        if (changed) tcsetattr(fd, TCSAFLUSH, &saved);
    }
};

constexpr size_t kMaxPassword = 4096;

// Reads the password: at a prompt on the terminal, without echo, when standard
// input is one; otherwise the first line of standard input. SIGINT or SIGTERM
// ends the wait (*interrupted). False with a message when there is none.
bool ReadPassword(const std::string& login, Password* password, bool* interrupted)
{
    int fd = STDIN_FILENO;
    int tty = -1;
    if (isatty(STDIN_FILENO)) {
        tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (tty >= 0) fd = tty;
    }
    struct Closer {
        int fd;
        ~Closer()
        {
            if (fd >= 0) close(fd);
        }
    } closer{tty};
    const bool terminal = isatty(fd);
    std::unique_ptr<EchoOff> echo;
    if (terminal) {
        // Echo off before the prompt shows: the user may start typing as soon as it does.
        echo = std::make_unique<EchoOff>(fd);
        const std::string prompt = "Password for " + login + ": ";
        if (write(fd, prompt.data(), prompt.size()) < 0) {
            // The prompt is a courtesy; reading still works.
        }
    }
    std::string& text = password->text;
    text.reserve(kMaxPassword + 1);  // no reallocation leaves copies behind
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        int n = poll(&ready, 1, 100);
        if (g_waiter->TakeSignal()) {
            *interrupted = true;
            if (terminal && write(fd, "\n", 1) < 0) {
                // The line is cosmetic.
            }
            return false;
        }
        if (n < 0 && errno != EINTR) {
            Say("password", std::string("failed: cannot read it: ") + std::strerror(errno));
            return false;
        }
        if (n <= 0) continue;
        char c;
        ssize_t got = read(fd, &c, 1);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            Say("password", std::string("failed: cannot read it: ") + std::strerror(errno));
            return false;
        }
        if (got == 0) {
            if (text.empty()) {
                Say("password", terminal ? "failed: none given" : "failed: standard input holds no password line");
                return false;
            }
            break;
        }
        if (c == '\n') break;
        if (text.size() == kMaxPassword) {
            Say("password", "failed: longer than " + std::to_string(kMaxPassword) + " bytes");
            return false;
        }
        text += c;
    }
    if (!text.empty() && text.back() == '\r') text.pop_back();
    return true;
}

int Connect(const Options& options)
{
    for (const char* required : {"data", "root-certs", "login"}) {
        if (!options.has(required)) {
            std::fputs(kUsage, stderr);
            return 1;
        }
    }
    const std::string data = options.get("data");
    Store store;
    if (!store.Open(data, options.get("root-certs"))) return Fail("profile store");
    if (!OpenLog(options)) return Fail("log");
    if (store.init != QEL_PROFILE_MGR_READY) {
        Say("profile store", "failed: no PC environment key (run setup first)");
        return 1;
    }
    std::string boxId = options.get("box-id");
    if (options.has("rak")) {
        if (!Import(&store, data, options.get("rak"), &boxId)) return Fail("import");
        Say("import", "box=" + Quoted(boxId.c_str()));
    } else if (boxId.empty() && store.mgr->list.count == 1) {
        boxId = store.mgr->list.entries[0].boxId;
    }
    int index = QelProfileList_GetIndexWithBodId(&store.mgr->list, boxId.c_str());
    if (index < 0) {
        Say("profile store", "failed: no definition for box " + Quoted(boxId.c_str()));
        return 1;
    }
    const QelProfileSummary& entry = store.mgr->list.entries[index];
    Say("profile", Quoted(entry.boxId) + " company=" + Quoted(entry.companyName) + " site=" + Quoted(entry.siteName));

    Password password;
    bool interrupted = false;
    if (!ReadPassword(options.get("login"), &password, &interrupted)) {
        if (interrupted) Say("password", "interrupted");
        return 1;
    }

    QelConnMgr* mgr = _QelConnMgr_New();
    if (!mgr) return Fail("manager");
    struct Release {
        QelConnMgr* mgr;
        ~Release()
        {
            Thread_Close(&mgr->thread);
            if (mgr->conn) {
                mgr->conn->Free(mgr->conn);
                std::free(mgr->conn);
            }
            delete mgr;
        }
    } release{mgr};
    QelClientInfo info{};
    std::snprintf(info.agentVersion, sizeof info.agentVersion, "%s", "0.1.0");
    std::snprintf(info.agentPlatform, sizeof info.agentPlatform, "%s", "x86");
    if (!QelConnMgr_SetConf(mgr, data.c_str(), &info)) return Fail("configuration");

    bool signalled = false;
    auto requestStop = [&]() {
        {
            std::lock_guard<std::mutex> hold(g_waiter->lock);
            g_progress.stopRequested = true;
        }
        Say("stop", "requested");
        if (!QelConnMgr_StopConn(mgr, OnStop, nullptr)) {
            Fail("stop");
            return false;
        }
        return true;
    };

    g_origin = Clock::now();
    Say("start", "requested login=" + Quoted(options.get("login").c_str()));
    if (!QelConnMgr_StartConn(mgr, options.get("login").c_str(), password.text.c_str(), &entry,
                              store.mgr->envKey, OnStart, nullptr)) {
        Fail("start");
        return 2;
    }

    const double stopAfter = options.has("stop-after") ? std::atof(options.get("stop-after").c_str()) / 1000 : -1;
    bool started = g_waiter->Wait([] { return g_progress.started; }, stopAfter, &signalled);
    if (!started) {
        // A stop request ends the start first: its result comes before StopConn returns.
        if (!requestStop()) return 3;
        g_waiter->Wait([] { return g_progress.started && g_progress.stopped; }, -1, &signalled);
        return g_progress.stopOk ? (g_progress.startOk ? 0 : 2) : 3;
    }
    if (!g_progress.startOk) return 2;

    if (options.observe) {
        // Without a watch the connection still stands: go on.
        if (QelConnMgr_ObserveConn(mgr, OnObserve, nullptr)) {
            Say("observe", "watching");
        } else {
            Fail("observe");
        }
    }
    const double stay = options.has("stay") ? std::atof(options.get("stay").c_str()) : 0;
    if (stay != 0) {
        Say("connected", stay < 0 ? "until SIGINT or SIGTERM" : "for " + options.get("stay") + " s");
        g_waiter->Wait([] { return g_progress.observed; }, stay, &signalled);
    }
    {
        std::lock_guard<std::mutex> hold(mgr->lock);
        if (mgr->state == QEL_CONN_MGR_IDLE) return 0;  // the observer saw the tunnel end
    }
    if (!requestStop()) return 3;
    g_waiter->Wait([] { return g_progress.stopped; }, -1, &signalled);
    return g_progress.stopOk ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv)
{
    Waiter waiter;  // blocks the signals before any thread exists
    g_waiter = &waiter;
    Options options;
    if (argc < 2 || !Parse(argc, argv, &options)) {
        std::fputs(kUsage, stderr);
        return 1;
    }
    const std::string command = argv[1];
    if (command == "setup") return Setup(options);
    if (command == "connect") return Connect(options);
    std::fputs(kUsage, stderr);
    return 1;
}
