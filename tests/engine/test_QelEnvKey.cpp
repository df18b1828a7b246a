// PC environment key: generation on the setup worker, the encrypted "req.dat",
// its checks on load, the certificate request value and the ".rae" export.
//
// Key generation takes seconds, so only the two setup tests generate keys; every
// other test builds its "req.dat" from a fixed 4096-bit test key with the file
// layout written out here independently of the engine.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Buffer.h"
#include "QelEnvKey.h"
#include "QelEnvKeyv2.h"
#include "QelError_linux.h"
#include "SystemInfo_linux.h"
#include "TestSupport.h"

namespace fs = std::filesystem;

namespace {

using namespace testsupport;

const std::string kDataDir = std::string(TOVRA_TEST_DATA_DIR) + "/envkey";
const std::string kLabDir = TOVRA_LAB_DIR;

std::string g_root;     // private folder of this test process
std::string g_image_a;  // firmware image of "this PC"
std::string g_image_b;  // firmware image of another PC

// ---------------------------------------------------------------- files and commands

// Unlike the shared one, it gives the file a mode (private by default).
void WriteBytes(const std::string& path, const std::string& bytes, mode_t mode = 0600)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    chmod(path.c_str(), mode);
}

std::set<std::string> Listing(const std::string& dir)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

mode_t FileMode(const std::string& path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Exit status of a shell command; its output (stdout and stderr) in *output.
int RunWithStderr(const std::string& command, std::string* output)
{
    return RunShell(command + " 2>&1", output);
}

// A fresh folder under the process's private folder, mode 0700 like the data folder.
std::string NewDir(const std::string& name)
{
    std::string dir = g_root + "/" + name;
    fs::remove_all(dir);
    fs::create_directory(dir);
    chmod(dir.c_str(), 0700);
    return dir;
}

// ---------------------------------------------------------------- encodings and crypto

std::string Upper(std::string text)
{
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Base64 in lines of 64 characters, each ending in LF, the last one too.
std::string Base64Lines(const std::string& bytes)
{
    std::string flat(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(flat.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    flat.resize(static_cast<size_t>(n));
    std::string out;
    for (size_t i = 0; i < flat.size(); i += 64) out += flat.substr(i, 64) + "\n";
    return out;
}

std::string Base64Decode(const std::string& text)
{
    EVP_ENCODE_CTX* ctx = EVP_ENCODE_CTX_new();
    std::string out(text.size(), '\0');
    int n = 0, m = 0;
    EVP_DecodeInit(ctx);
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    const auto* src = reinterpret_cast<const unsigned char*>(text.data());
    bool ok = EVP_DecodeUpdate(ctx, dst, &n, src, static_cast<int>(text.size())) >= 0 &&
              EVP_DecodeFinal(ctx, dst + n, &m) == 1;
    EVP_ENCODE_CTX_free(ctx);
    if (!ok) return "<bad base64>";
    out.resize(static_cast<size_t>(n + m));
    return out;
}

std::string Sha256(const std::string& bytes)
{
    unsigned char md[32];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char*>(md), len);
}

std::string Aes256Cbc(const std::string& in, const std::string& key, bool encrypt)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const unsigned char iv[16] = {};
    EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), iv,
                      encrypt ? 1 : 0);
    std::string out(in.size() + 32, '\0');
    int n = 0, m = 0;
    EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                     reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    bool ok = EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &m) == 1;
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n + (ok ? m : 0)));
    return out;
}

std::string MachineKey()
{
    uint8_t key[32];
    if (!SystemInfo_GetUniqueId(key)) return std::string();
    return std::string(reinterpret_cast<char*>(key), 32);
}

// The stored-key text for a Base64 value, signed as the engine signs it.
std::string ReqDatText(const std::string& value, const std::string& machine_key)
{
    return "[Key]\r\nValue=" + value + "\r\nSign=" + ToHex(Sha256(machine_key + value)) + "\r\n";
}

std::string FixturePem()
{
    return ReadBytes(kDataDir + "/env_key.pem");
}

// "req.dat" holding the test key, for the machine key of this PC.
std::string FixtureReqDat()
{
    std::string mk = MachineKey();
    return Aes256Cbc(ReqDatText(Base64Lines(FixturePem()), mk), mk, true);
}

std::string PublicPem(EVP_PKEY* pkey)
{
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, pkey);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
}

std::string PrivatePem(EVP_PKEY* pkey)
{
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
}

// ---------------------------------------------------------------- firmware images

// A firmware image whose system information structure holds a UUID made from seed.
std::string FirmwareImage(uint8_t seed)
{
    std::string table;
    std::string sys(27, '\0');
    sys[0] = 1;     // system information
    sys[1] = 27;    // formatted length
    sys[2] = 0x01;  // handle
    for (int i = 0; i < 16; ++i) sys[8 + i] = static_cast<char>(seed + i * 7 + 1);
    sys[24] = 6;
    table += sys + std::string(2, '\0');
    table += std::string("\x7f\x04\x02\x00", 4) + std::string(2, '\0');  // end of table
    std::string header = {0, 3, 4, 0};
    uint32_t length = static_cast<uint32_t>(table.size());
    for (int i = 0; i < 4; ++i) header += static_cast<char>((length >> (8 * i)) & 0xff);
    return header + table;
}

class EnvKeyEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        char tmpl[] = "/tmp/test_QelEnvKey.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        g_root = tmpl;
        g_image_a = g_root + "/rsmb-a";
        g_image_b = g_root + "/rsmb-b";
        WriteBytes(g_image_a, FirmwareImage(0x10), 0644);
        WriteBytes(g_image_b, FirmwareImage(0x80), 0644);
        setenv("TOVRA_FIRMWARE_IMAGE", g_image_a.c_str(), 1);
        // The built-in store key, whatever this machine's settings are.
        setenv("TOVRA_CONFIG", (g_root + "/no-such.conf").c_str(), 1);
    }
    void TearDown() override
    {
        if (!g_root.empty()) fs::remove_all(g_root);
    }
};

const ::testing::Environment* const kEnvironment = ::testing::AddGlobalTestEnvironment(new EnvKeyEnvironment);

// ---------------------------------------------------------------- key objects

struct KeyDeleter {
    void operator()(QelEnvKey* key) const { QelEnvKey_Destroy(key); }
};
using KeyPtr = std::unique_ptr<QelEnvKey, KeyDeleter>;

// A key object with its slots filled as the profile manager fills them.
KeyPtr NewKey(const std::string& key_file)
{
    QelEnvKey* key = QelEnvKey_New(key_file.c_str(), nullptr);
    if (key) {
        key->version = 1;
        key->Free = _QelEnvKeyv2_Free;
        key->Setup = _QelEnvKeyv2_Setup;
        key->Load = _QelEnvKeyv2_Load;
        key->GetValue = _QelEnvKeyv2_GetValue;
        key->ExportValue = _QelEnvKeyv2_ExportValue;
    }
    return KeyPtr(key);
}

// A key object loaded from a "req.dat" with the test key.
KeyPtr LoadedFixtureKey(const std::string& dir)
{
    std::string path = dir + "/req.dat";
    WriteBytes(path, FixtureReqDat());
    KeyPtr key = NewKey(path);
    if (key && !key->Load(key.get())) ADD_FAILURE() << "Load: " << QelGetLastError()->message;
    return key;
}

struct SetupOutcome {
    std::mutex lock;
    std::condition_variable cv;
    bool done = false;
    bool got_result = false;
    bool success = false;
    QelError error{};
    pid_t thread = 0;
};

void SetupCallback(QelEnvKeySetupResult* result, void* user_data)
{
    auto* outcome = static_cast<SetupOutcome*>(user_data);
    std::lock_guard<std::mutex> guard(outcome->lock);
    outcome->got_result = result != nullptr;
    if (result) {
        outcome->success = result->success != 0;
        outcome->error = result->error;
    }
    outcome->thread = gettid();
    QelEnvKeySetupResult_Free(result);
    outcome->done = true;
    outcome->cv.notify_all();
}

bool WaitSetup(SetupOutcome* outcome)
{
    std::unique_lock<std::mutex> guard(outcome->lock);
    return outcome->cv.wait_for(guard, std::chrono::minutes(5), [&] { return outcome->done; });
}

std::string ValueOf(QelEnvKey* key)
{
    std::vector<char> out(10240, '\0');
    if (!key->GetValue(key, out.data(), 10239)) return "<GetValue failed: " + std::string(QelGetLastError()->message);
    return std::string(out.data());
}

// ================================================================= setup

// One generation exercises the whole setup: the worker, the callback, the stored file,
// and an export asked for from another thread while the worker still runs.
TEST(QelEnvKeySetup, GeneratesStoresAndServesAnExportThatWaitedForIt)
{
    std::string dir = NewDir("setup");
    std::string req = dir + "/req.dat";
    std::string rae = dir + "/during.rae";
    KeyPtr key = NewKey(req);
    ASSERT_TRUE(key);

    SetupOutcome outcome;
    ASSERT_TRUE(key->Setup(key.get(), SetupCallback, &outcome)) << QelGetLastError()->message;
    std::atomic<bool> export_ok{false};
    bool done_when_export_began = true;
    bool done_when_export_returned = false;
    std::thread exporter([&] {
        {
            std::lock_guard<std::mutex> guard(outcome.lock);
            done_when_export_began = outcome.done;
        }
        export_ok = key->ExportValue(key.get(), rae.c_str());
        std::lock_guard<std::mutex> guard(outcome.lock);
        done_when_export_returned = outcome.done;
    });
    exporter.join();
    ASSERT_TRUE(WaitSetup(&outcome));

    EXPECT_TRUE(outcome.got_result);
    EXPECT_TRUE(outcome.success) << outcome.error.message;
    EXPECT_NE(outcome.thread, gettid()) << "the callback runs on the worker";
    EXPECT_FALSE(done_when_export_began) << "the export did not overlap the generation";
    EXPECT_TRUE(export_ok) << "export during setup failed";
    EXPECT_TRUE(done_when_export_returned) << "the export did not wait for the worker";
    ASSERT_NE(key->privateKey, nullptr);
    EXPECT_EQ(EVP_PKEY_get_bits(key->privateKey), 4096);
    EXPECT_TRUE(EVP_PKEY_is_a(key->privateKey, "RSA"));
    {
        BIGNUM* e = nullptr;
        ASSERT_EQ(EVP_PKEY_get_bn_param(key->privateKey, "e", &e), 1);
        EXPECT_EQ(BN_get_word(e), 65537u);
        BN_free(e);
    }

    // The stored file: private, alone (no temporary left), and in its exact layout.
    EXPECT_EQ(FileMode(req), 0600u);
    EXPECT_EQ(FileMode(rae), 0600u);
    EXPECT_EQ(Listing(dir), (std::set<std::string>{"req.dat", "during.rae"}));

    std::string mk = MachineKey();
    ASSERT_EQ(mk.size(), 32u);
    std::string plain;
    ASSERT_EQ(RunWithStderr("openssl enc -d -aes-256-cbc -K " + ToHex(mk) + " -iv " + std::string(32, '0') + " -in '" + req +
                      "'",
                  &plain),
              0)
        << plain;
    const std::string head = "[Key]\r\nValue=";
    ASSERT_EQ(plain.compare(0, head.size(), head), 0) << plain.substr(0, 40);
    size_t value_end = plain.find("\r\nSign=");
    ASSERT_NE(value_end, std::string::npos);
    std::string value = plain.substr(head.size(), value_end - head.size());
    std::string pem = Base64Decode(value);
    EXPECT_EQ(value, Base64Lines(pem)) << "Value is not in 64-character LF lines";
    EXPECT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u) << pem.substr(0, 40);
    EXPECT_EQ(pem, PrivatePem(key->privateKey));
    EXPECT_EQ(plain, ReqDatText(value, mk));

    // The export made during the setup carries the new key: a fresh object that loads
    // the stored file gives the very same bytes (the request signature is deterministic).
    KeyPtr again = NewKey(req);
    ASSERT_TRUE(again->Load(again.get())) << QelGetLastError()->message;
    EXPECT_EQ(EVP_PKEY_eq(again->privateKey, key->privateKey), 1);
    std::string rae_again = dir + "/again.rae";
    ASSERT_TRUE(again->ExportValue(again.get(), rae_again.c_str()));
    EXPECT_EQ(ReadBytes(rae), ReadBytes(rae_again));
}

// A store that fails (here: the file size limit) keeps the old file whole, leaves no
// temporary behind, reports the failure, and still leaves the new key in the object.
TEST(QelEnvKeySetup, FailedStoreKeepsOldFileAndNewKey)
{
    std::string dir = NewDir("store-fails");
    std::string req = dir + "/req.dat";
    std::string old = FixtureReqDat();
    WriteBytes(req, old);
    KeyPtr key = NewKey(req);

    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 512;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    SetupOutcome outcome;
    bool started = key->Setup(key.get(), SetupCallback, &outcome);
    bool finished = started && WaitSetup(&outcome);
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, old_handler);
    ASSERT_TRUE(started);
    ASSERT_TRUE(finished);

    ASSERT_TRUE(outcome.got_result);
    EXPECT_FALSE(outcome.success);
    EXPECT_EQ(outcome.error.code, QEL_ERR_SYSTEM);
    EXPECT_NE(std::string(outcome.error.message).find("fwrite failed :" + req), std::string::npos)
        << outcome.error.message;
    EXPECT_EQ(ReadBytes(req), old);
    EXPECT_EQ(Listing(dir), (std::set<std::string>{"req.dat"}));

    ASSERT_NE(key->privateKey, nullptr);
    EXPECT_EQ(EVP_PKEY_get_bits(key->privateKey), 4096);
    KeyPtr stored = LoadedFixtureKey(NewDir("store-fails-fixture"));
    EXPECT_NE(EVP_PKEY_eq(key->privateKey, stored->privateKey), 1) << "the object kept the old key";
}

TEST(QelEnvKeySetup, MachineKeyFailureReachesTheCallback)
{
    std::string dir = NewDir("no-machine-key");
    KeyPtr key = NewKey(dir + "/req.dat");
    ScopedSetenv image("TOVRA_FIRMWARE_IMAGE", g_root + "/no-such-image");
    SetupOutcome outcome;
    ASSERT_TRUE(key->Setup(key.get(), SetupCallback, &outcome));
    ASSERT_TRUE(WaitSetup(&outcome));
    EXPECT_TRUE(outcome.got_result);
    EXPECT_FALSE(outcome.success);
    EXPECT_EQ(outcome.error.code, QEL_ERR_SYSTEM);
    EXPECT_EQ(key->privateKey, nullptr);
    EXPECT_TRUE(Listing(dir).empty());
    // The next setup joins the finished worker and starts again.
    SetupOutcome second;
    ASSERT_TRUE(key->Setup(key.get(), SetupCallback, &second));
    ASSERT_TRUE(WaitSetup(&second));
    EXPECT_FALSE(second.success);
}

// The check of a new key: the test key passes; halves that do not belong together,
// or a key without its private half, do not.
TEST(QelEnvKeySetup, PairCheckRefusesHalvesThatDoNotMatch)
{
    KeyPtr fixture = LoadedFixtureKey(NewDir("pair-check"));
    ASSERT_NE(fixture->privateKey, nullptr);
    EXPECT_TRUE(_QelEnvKeyv2_CheckPair(fixture->privateKey));

    auto param = [&](const char* name) {
        BIGNUM* bn = nullptr;
        EXPECT_EQ(EVP_PKEY_get_bn_param(fixture->privateKey, name, &bn), 1) << name;
        return std::unique_ptr<BIGNUM, decltype(&BN_free)>(bn, BN_free);
    };
    auto e = param("e"), d = param("d");
    std::unique_ptr<BIGNUM, decltype(&BN_free)> three(BN_new(), BN_free), otherD(BN_dup(d.get()), BN_free);
    BN_set_word(three.get(), 3);
    BN_add_word(otherD.get(), 2);

    struct Case {
        const char* name;
        const BIGNUM* e;
        const BIGNUM* d;  // null: a public key alone
        bool crt;         // with the primes and CRT values of the test key
    };
    const Case cases[] = {
        {"another public exponent", three.get(), d.get(), true},
        {"another private exponent", e.get(), otherD.get(), false},
        {"public half alone", e.get(), nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
        ASSERT_NE(bld, nullptr);
        auto n = param("n");
        OSSL_PARAM_BLD_push_BN(bld, "n", n.get());
        OSSL_PARAM_BLD_push_BN(bld, "e", c.e);
        std::vector<std::unique_ptr<BIGNUM, decltype(&BN_free)>> keep;
        if (c.d) OSSL_PARAM_BLD_push_BN(bld, "d", c.d);
        if (c.crt) {
            for (const char* name : {"rsa-factor1", "rsa-factor2", "rsa-exponent1", "rsa-exponent2",
                                     "rsa-coefficient1"}) {
                keep.push_back(param(name));
                OSSL_PARAM_BLD_push_BN(bld, name, keep.back().get());
            }
        }
        OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
        EVP_PKEY* made = nullptr;
        ASSERT_EQ(EVP_PKEY_fromdata_init(ctx), 1);
        ASSERT_EQ(EVP_PKEY_fromdata(ctx, &made, c.d ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params), 1);
        EXPECT_FALSE(_QelEnvKeyv2_CheckPair(made));
        EVP_PKEY_free(made);
        EVP_PKEY_CTX_free(ctx);
        OSSL_PARAM_free(params);
        OSSL_PARAM_BLD_free(bld);
    }
}

// ================================================================= load

TEST(QelEnvKeyLoad, StoredKeyLoadsAndStays)
{
    std::string dir = NewDir("load");
    std::string req = dir + "/req.dat";
    std::string bytes = FixtureReqDat();
    WriteBytes(req, bytes);
    KeyPtr key = NewKey(req);
    ASSERT_TRUE(key->Load(key.get())) << QelGetLastError()->message;
    ASSERT_NE(key->privateKey, nullptr);
    EXPECT_EQ(PrivatePem(key->privateKey), FixturePem());
    EXPECT_EQ(ReadBytes(req), bytes);
    // Loading again replaces the key without leaking the first one.
    ASSERT_TRUE(key->Load(key.get()));
    EXPECT_EQ(PrivatePem(key->privateKey), FixturePem());
}

TEST(QelEnvKeyLoad, MissingFileIsNoKeyAndDeletesNothing)
{
    std::string dir = NewDir("missing");
    WriteBytes(dir + "/req.dat.tmp", "left over");
    WriteBytes(dir + "/summary.dat", "other");
    KeyPtr key = NewKey(dir + "/req.dat");
    EXPECT_FALSE(key->Load(key.get()));
    EXPECT_EQ(QelGetLastError()->code, QEL_ERR_NO_ENVKEY);
    EXPECT_EQ(key->privateKey, nullptr);
    EXPECT_EQ(Listing(dir), (std::set<std::string>{"req.dat.tmp", "summary.dat"}));
}

// Every stored file that fails a check is unreadable (225) and removed, so that the next
// start finds no key.
TEST(QelEnvKeyLoad, BadStoredKeyIsRefusedAndDeleted)
{
    const std::string mk = MachineKey();
    ASSERT_EQ(mk.size(), 32u);
    const std::string value = Base64Lines(FixturePem());
    const std::string sign = ToHex(Sha256(mk + value));
    auto encrypt = [&](const std::string& text) { return Aes256Cbc(text, mk, true); };
    auto flip_digit = [](std::string hex) {
        hex[10] = hex[10] == '0' ? '1' : '0';
        return hex;
    };
    std::string upper_sign = Upper(sign);
    ASSERT_NE(upper_sign, sign);
    std::string good = encrypt(ReqDatText(value, mk));

    struct Case {
        const char* name;
        std::string file;
        const char* message;  // empty: any message of code 225
        bool other_pc = false;
    };
    const Case cases[] = {
        {"sign with one digit changed", encrypt("[Key]\r\nValue=" + value + "\r\nSign=" + flip_digit(sign) + "\r\n"),
         "invalid sign"},
        {"sign in upper case", encrypt("[Key]\r\nValue=" + value + "\r\nSign=" + upper_sign + "\r\n"), "invalid sign"},
        {"sign over the value without its last LF",
         encrypt("[Key]\r\nValue=" + value + "\r\nSign=" + ToHex(Sha256(mk + value.substr(0, value.size() - 1))) +
                 "\r\n"),
         "invalid sign"},
        {"sign missing", encrypt("[Key]\r\nValue=" + value + "\r\n"), "Key Sign is not found"},
        {"value missing", encrypt("[Key]\r\nSign=" + sign + "\r\n"), "Key Value is not found"},
        {"other section", encrypt("[Keys]\r\nValue=" + value + "\r\nSign=" + sign + "\r\n"), "Key Value is not found"},
        {"signed value that is no Base64", encrypt(ReqDatText("QUJD*RA==\n", mk)), "Buffer_Base64Decode failed"},
        {"signed value that is no key", encrypt(ReqDatText(Base64Lines("-----BEGIN PRIVATE KEY-----\nAAAA\n"), mk)),
         "PEM_read_bio_PrivateKey failed"},
        {"plain text, not encrypted", ReqDatText(value, mk), ""},
        {"cut short", good.substr(0, good.size() - 40), ""},
        {"empty file", "", "Key Value is not found"},
        {"file of another PC", good, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = NewDir("bad");
        std::string req = dir + "/req.dat";
        WriteBytes(req, c.file);
        KeyPtr key = NewKey(req);
        bool ok;
        if (c.other_pc) {
            ScopedSetenv image("TOVRA_FIRMWARE_IMAGE", g_image_b);
            ASSERT_NE(MachineKey(), mk);
            ok = key->Load(key.get());
        } else {
            ok = key->Load(key.get());
        }
        EXPECT_FALSE(ok);
        EXPECT_EQ(QelGetLastError()->code, QEL_ERR_ENVKEY_UNREADABLE);
        if (*c.message) {
            EXPECT_STREQ(QelGetLastError()->message, c.message);
        }
        EXPECT_EQ(key->privateKey, nullptr);
        EXPECT_FALSE(fs::exists(req)) << "not deleted";
        EXPECT_FALSE(key->Load(key.get()));
        EXPECT_EQ(QelGetLastError()->code, QEL_ERR_NO_ENVKEY);
    }
}

// A file that cannot be read, or a machine key that cannot be computed, says nothing
// about the stored key: it fails with 255 and stays, and nothing waits on a pipe.
TEST(QelEnvKeyLoad, UnreadableFileIsKept)
{
    struct Case {
        const char* name;
        const char* message;
    };
    const Case cases[] = {
        {"folder in its place", "fopen failed :"},
        {"named pipe in its place", "fopen failed :"},
        {"no machine key", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = NewDir("unreadable");
        std::string req = dir + "/req.dat";
        std::string name = c.name;
        std::unique_ptr<ScopedSetenv> image;
        if (name == "folder in its place") {
            fs::create_directory(req);
        } else if (name == "named pipe in its place") {
            ASSERT_EQ(mkfifo(req.c_str(), 0600), 0);
        } else {
            WriteBytes(req, FixtureReqDat());
            image = std::make_unique<ScopedSetenv>("TOVRA_FIRMWARE_IMAGE", g_root + "/no-such-image");
        }
        KeyPtr key = NewKey(req);
        EXPECT_FALSE(key->Load(key.get()));
        EXPECT_EQ(QelGetLastError()->code, QEL_ERR_SYSTEM);
        EXPECT_NE(std::string(QelGetLastError()->message).find(c.message), std::string::npos)
            << QelGetLastError()->message;
        EXPECT_TRUE(fs::exists(fs::symlink_status(req))) << "deleted";
        EXPECT_EQ(key->privateKey, nullptr);
    }
}

// ================================================================= value and export

TEST(QelEnvKeyValue, BufferMustHoldMagicTextAndZero)
{
    KeyPtr key = LoadedFixtureKey(NewDir("value"));
    ASSERT_NE(key->privateKey, nullptr);
    Buffer* text = _QelEnvKeyv2_CreateCsr(key.get());
    ASSERT_NE(text, nullptr);
    const std::string csr(reinterpret_cast<char*>(text->data), text->length);
    Buffer_Free(text);
    const uint32_t len = static_cast<uint32_t>(csr.size());

    const char fill = '\x5a';
    std::vector<char> out(len + 8 + 16, fill);
    EXPECT_FALSE(key->GetValue(key.get(), out.data(), len + 7));
    EXPECT_EQ(QelGetLastError()->code, QEL_ERR_SYSTEM);
    EXPECT_STREQ(QelGetLastError()->message, "buffer too short");
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [&](char c) { return c == fill; })) << "written anyway";

    ASSERT_TRUE(key->GetValue(key.get(), out.data(), len + 8)) << QelGetLastError()->message;
    EXPECT_EQ(std::string(out.data(), 7), "TRE2 1\n");
    EXPECT_EQ(std::string(out.data() + 7, len), csr);
    EXPECT_EQ(out[len + 7], '\0');
    EXPECT_TRUE(std::all_of(out.begin() + len + 8, out.end(), [&](char c) { return c == fill; })) << "overrun";

    // As the box client asks for it.
    EXPECT_EQ(ValueOf(key.get()), "TRE2 1\n" + csr);
}

TEST(QelEnvKeyValue, ExportCarriesTheCertificateRequest)
{
    std::string dir = NewDir("export");
    KeyPtr key = LoadedFixtureKey(dir);
    ASSERT_NE(key->privateKey, nullptr);
    std::string rae = dir + "/pc.rae";
    ASSERT_TRUE(key->ExportValue(key.get(), rae.c_str())) << QelGetLastError()->message;
    EXPECT_EQ(FileMode(rae), 0600u);
    EXPECT_EQ(Listing(dir), (std::set<std::string>{"req.dat", "pc.rae"}));

    std::string file = ReadBytes(rae);
    ASSERT_GT(file.size(), 7u);
    EXPECT_EQ(file.substr(0, 7), "TRE2 1\n");
    EXPECT_NE(file.back(), '\0');
    EXPECT_EQ(file.back(), '\n');
    EXPECT_EQ(file + std::string(1, '\0'), ValueOf(key.get()) + std::string(1, '\0'));

    std::string b64 = file.substr(7);
    std::string text = Base64Decode(b64);
    EXPECT_EQ(b64, Base64Lines(text)) << "not in 64-character LF lines";
    char os_version[128] = {0};
    ASSERT_TRUE(SystemInfo_OSVersion(os_version));
    const std::string head = std::string("[Meta]\r\nCharset=") + SystemInfo_Charset() +
                             "\r\n[Client]\r\nVPNType=OpenVPN\r\nSTUN=on\r\nOSVersion=" + os_version +
                             "\r\n[Cert]\r\nFormat=DER\r\nCertSigningRequest=";
    ASSERT_EQ(text.compare(0, head.size(), head), 0) << text.substr(0, 200);
    ASSERT_GE(text.size(), head.size() + 2);
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    std::string hex = text.substr(head.size(), text.size() - head.size() - 2);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << "not lower-case hex";

    std::string der_path = dir + "/csr.der";
    WriteBytes(der_path, FromHex(hex));
    std::string out;
    ASSERT_EQ(RunWithStderr("openssl req -inform DER -in '" + der_path + "' -verify -noout -subject -text", &out), 0)
        << out;
    EXPECT_NE(out.find("verify OK"), std::string::npos) << out;
    EXPECT_NE(out.find("subject=O = \"Brenmoor Co., Ltd.\", OU = tovra, CN = qel-client"), std::string::npos) << out;
    EXPECT_NE(out.find("Version: 1 (0x0)"), std::string::npos) << out;
    EXPECT_NE(out.find("Signature Algorithm: sha1WithRSAEncryption"), std::string::npos) << out;
    EXPECT_NE(out.find("Public-Key: (4096 bit)"), std::string::npos) << out;

    // Each subject entry is a UTF-8 string.
    ASSERT_EQ(RunWithStderr("openssl asn1parse -inform DER -in '" + der_path + "'", &out), 0) << out;
    size_t utf8 = 0;
    for (size_t at = out.find("UTF8STRING"); at != std::string::npos; at = out.find("UTF8STRING", at + 1)) ++utf8;
    EXPECT_EQ(utf8, 3u) << out;

    // The request's public key is the environment key's.
    ASSERT_EQ(RunWithStderr("openssl req -inform DER -in '" + der_path + "' -pubkey -noout", &out), 0) << out;
    EXPECT_EQ(out, PublicPem(key->privateKey));
}

// The export replaces its target in one step: whole new content, or the old one.
TEST(QelEnvKeyValue, ExportNeverLeavesAHalfFile)
{
    std::string dir = NewDir("export-fail");
    KeyPtr key = LoadedFixtureKey(dir);
    ASSERT_NE(key->privateKey, nullptr);
    std::string rae = dir + "/pc.rae";
    WriteBytes(rae, "previous content", 0644);
    ASSERT_TRUE(key->ExportValue(key.get(), rae.c_str()));
    const std::string exported = ReadBytes(rae);
    EXPECT_EQ(exported.substr(0, 7), "TRE2 1\n");
    EXPECT_EQ(FileMode(rae), 0600u);

    WriteBytes(rae, "previous content");
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 100;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    bool ok = key->ExportValue(key.get(), rae.c_str());
    QelError error = *QelGetLastError();
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, old_handler);
    EXPECT_FALSE(ok);
    EXPECT_EQ(error.code, QEL_ERR_SYSTEM);
    EXPECT_NE(std::string(error.message).find("fwrite failed :" + rae), std::string::npos) << error.message;
    EXPECT_EQ(ReadBytes(rae), "previous content");
    EXPECT_EQ(Listing(dir), (std::set<std::string>{"req.dat", "pc.rae"}));

    std::string nowhere = dir + "/no-such-folder/pc.rae";
    EXPECT_FALSE(key->ExportValue(key.get(), nowhere.c_str()));
    EXPECT_EQ(QelGetLastError()->code, QEL_ERR_SYSTEM);
    EXPECT_NE(std::string(QelGetLastError()->message).find("fopen failed :" + nowhere), std::string::npos);
}

TEST(QelEnvKeyValue, NoKeyGivesNoValue)
{
    std::string dir = NewDir("no-key");
    KeyPtr key = NewKey(dir + "/req.dat");
    char out[16] = {0};
    EXPECT_FALSE(key->GetValue(key.get(), out, sizeof out));
    EXPECT_STREQ(QelGetLastError()->message, "X509_REQ_set_pubkey failed");
    std::string rae = dir + "/pc.rae";
    EXPECT_FALSE(key->ExportValue(key.get(), rae.c_str()));
    EXPECT_STREQ(QelGetLastError()->message, "X509_REQ_set_pubkey failed");
    EXPECT_TRUE(Listing(dir).empty());
}

// ================================================================= object

TEST(QelEnvKeyObject, NewCopiesPathsAndRefusesTooLongOnes)
{
    QelEnvKey* key = QelEnvKey_New("/data/req.dat", nullptr);
    ASSERT_NE(key, nullptr);
    EXPECT_STREQ(key->keyFilePath, "/data/req.dat");
    EXPECT_STREQ(key->rootCertDir, "");
    EXPECT_NE(key->slotLock, nullptr);
    EXPECT_EQ(key->privateKey, nullptr);
    EXPECT_EQ(key->Setup, nullptr);
    QelEnvKey_Destroy(key);

    std::string longest(PATH_MAX - 1, 'a');
    key = QelEnvKey_New(longest.c_str(), longest.c_str());
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(std::string(key->rootCertDir), longest);
    QelEnvKey_Destroy(key);

    std::string too_long(PATH_MAX, 'a');
    EXPECT_EQ(QelEnvKey_New(too_long.c_str(), nullptr), nullptr);
    EXPECT_EQ(QelGetLastError()->code, QEL_ERR_SYSTEM);
    EXPECT_EQ(QelEnvKey_New("/data/req.dat", too_long.c_str()), nullptr);
    EXPECT_EQ(QelGetLastError()->code, QEL_ERR_SYSTEM);
    QelEnvKey_Destroy(nullptr);
}

// ================================================================= with the definition maker

// The exported file is what the box side turns into a definition file: the maker accepts
// it, and the definition's wrapped key opens with the environment key's private key.
TEST(QelEnvKeyLab, DefinitionMakerAcceptsTheExport)
{
    const std::string maker = kLabDir + "/definition_maker.py";
    if (!fs::exists(maker)) GTEST_SKIP() << "no definition maker";
    std::string dir = NewDir("lab");
    KeyPtr key = LoadedFixtureKey(dir);
    ASSERT_NE(key->privateKey, nullptr);
    std::string rae = dir + "/pc.rae";
    ASSERT_TRUE(key->ExportValue(key.get(), rae.c_str()));
    std::string pem = dir + "/env_key.pem";
    WriteBytes(pem, PrivatePem(key->privateKey));

    std::string out;
    ASSERT_EQ(RunWithStderr("/usr/bin/python3 '" + maker + "' ca '" + dir + "/pki'", &out), 0) << out;
    std::string rak = dir + "/pc.rak";
    ASSERT_EQ(RunWithStderr("/usr/bin/python3 '" + maker + "' make '" + rae + "' '" + dir + "/pki' '" + rak + "'", &out), 0) << out;

    std::string data = ReadBytes(rak);
    size_t first_lf = data.find('\n');
    ASSERT_NE(first_lf, std::string::npos);
    size_t dot = data.find(".\r\n", first_lf + 1);
    ASSERT_NE(dot, std::string::npos);
    std::string wrapped = Base64Decode(data.substr(first_lf + 1, dot - first_lf - 1));
    EXPECT_EQ(wrapped.size(), 512u);
    WriteBytes(dir + "/wrapped", wrapped);
    ASSERT_EQ(RunWithStderr("openssl pkeyutl -decrypt -inkey '" + pem + "' -in '" + dir + "/wrapped' -out '" + dir +
                      "/body.key' -pkeyopt rsa_padding_mode:pkcs1",
                  &out),
              0)
        << out;
    EXPECT_EQ(ReadBytes(dir + "/body.key").size(), 32u);
}

}  // namespace
