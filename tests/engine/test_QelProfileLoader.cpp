// Connection definition files: version line, decryption, sections and signatures,
// root certificate check, PKCS#12 bundle, update information in place of [AAA].
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "QelEnvKey.h"
#include "QelError_linux.h"
#include "QelProfileBody.h"
#include "QelProfileList.h"
#include "QelProfileLoader.h"
#include "QelProfileLoaderv2.h"
#include "QelProfileUpdateInfo.h"
#include "TestSupport.h"

namespace fs = std::filesystem;

namespace {

using namespace testsupport;

const std::string kMaker = "/usr/bin/python3 " + DefinitionMaker();

X509* ReadCert(const std::string& path)
{
    FILE* file = fopen(path.c_str(), "rb");
    if (!file) return nullptr;
    X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
    fclose(file);
    return cert;
}

// The key identifier text the maker writes: upper-case pairs joined by colons.
std::string SkiText(const std::string& cert_path)
{
    X509* cert = ReadCert(cert_path);
    if (!cert) return "";
    const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(cert);
    std::string text;
    for (int i = 0; ski && i < ASN1_STRING_length(ski); ++i) {
        char pair[4];
        snprintf(pair, sizeof pair, "%02X", ASN1_STRING_get0_data(ski)[i]);
        if (!text.empty()) text += ":";
        text += pair;
    }
    X509_free(cert);
    return text;
}

struct BodyFree {
    void operator()(QelProfileBody* body) const { QelProfileBody_Free(body); }
};
using BodyPtr = std::unique_ptr<QelProfileBody, BodyFree>;

class LoaderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = MakeTempDir("tovra-loader-");
        ASSERT_FALSE(dir_.empty());
        pki_ = dir_ + "/pki";
        rae_ = dir_ + "/pc.rae";
        otherRae_ = dir_ + "/other.rae";
        // The configuration variable points at a file inside the temporary folder that is never
        // created, so every test in the suite sees the same configuration path; TearDownTestSuite
        // removes the variable again.
        setenv("TOVRA_CONFIG", (dir_ + "/no-such.conf").c_str(), 1);
        // The maker's layout: pc.rae, pc.key and pki in the folder.
        ASSERT_TRUE(MakeLabKeys(dir_));
        // release hands the key to the static pcKey_, which TearDownTestSuite frees; every key
        // made by NewKey takes its own extra reference rather than sharing this one.
        pcKey_ = ReadPrivateKey(dir_ + "/pc.key").release();
        ASSERT_NE(pcKey_, nullptr);
        // The good file is made once for the whole suite because most tests load it; later MakeAll
        // calls skip any name whose file already exists.
        MakeAll({{"good", ""}});
    }

    static void TearDownTestSuite()
    {
        // Drops only the suite's own reference; keys made by NewKey have already released theirs
        // in TearDown.
        EVP_PKEY_free(pcKey_);
        pcKey_ = nullptr;
        // Removes every definition file made, so a new run of the suite makes them all again.
        fs::remove_all(dir_);
        unsetenv("TOVRA_CONFIG");
    }

    void SetUp() override
    {
        // A fresh key for each test, so tests that change its version or private key cannot affect
        // the tests after them.
        key_ = NewKey(pki_ + "/rootcerts");
        ASSERT_NE(key_, nullptr);
    }

    void TearDown() override
    {
        // Each private key is freed and set to null before QelEnvKey_Destroy, so the reference
        // taken in NewKey is released here and not through the key object.
        for (QelEnvKey* key : keys_) {
            EVP_PKEY_free(key->privateKey);
            key->privateKey = nullptr;
            QelEnvKey_Destroy(key);
        }
        keys_.clear();
        // Removes the folders that Scratch made during this test.
        for (const std::string& path : scratch_) fs::remove_all(path);
    }

    // Environment key of this PC (version 1) with the given root certificate folder.
    QelEnvKey* NewKey(const std::string& root_dir)
    {
        // Version 1 is set by hand after creation; with version 0 the loader refuses the good
        // file, as KeyOfFirstArchitectureIsRefused shows.
        QelEnvKey* key = QelEnvKey_New((dir_ + "/req.dat").c_str(), root_dir.c_str());
        if (!key) return nullptr;
        key->version = 1;
        // Takes a reference before sharing pcKey_, so each key owns one reference and TearDown can
        // free it without freeing the suite's copy.
        EVP_PKEY_up_ref(pcKey_);
        key->privateKey = pcKey_;
        // Recorded so TearDown destroys it, including the extra keys that RootCertificateFolders
        // makes with other folders.
        keys_.push_back(key);
        return key;
    }

    // A second PC, made on first use.
    static const std::string& OtherRae()
    {
        // The second PC stays in the suite folder until TearDownTestSuite, so the maker runs at
        // most once per suite. EXPECT is used because ASSERT cannot sit in a function that returns
        // a value.
        if (!fs::exists(otherRae_)) {
            EXPECT_EQ(RunShell(kMaker + " rae '" + otherRae_ + "' --key '" + dir_ + "/other.key' >/dev/null"), 0);
        }
        return otherRae_;
    }

    // The maker makes the further CA certificates and the second root on first use, so
    // files that need them are made one by one.
    static void MakeCaVariants()
    {
        // Passing false runs these one after another, so the first run makes the shared
        // certificates before the next run needs them.
        MakeAll({{"foreign", "--ca foreign"}, {"expired", "--ca expired"}, {"not-yet-valid", "--ca not-yet-valid"}},
                false);
    }

    static std::string RakPath(const std::string& name) { return dir_ + "/" + name + ".rak"; }

    // Makes the definition files (name -> maker switches), side by side when parallel.
    static void MakeAll(const std::vector<std::pair<std::string, std::string>>& files, bool parallel = true)
    {
        // Builds one shell script with a maker line for each missing file, ending in "&" when
        // parallel. The closing wait keeps the script running until every background job has
        // ended. For example, {{"good", ""}} after setup produces only "wait".
        std::string script;
        for (const auto& [name, args] : files) {
            if (fs::exists(RakPath(name))) continue;
            script += kMaker + " make '" + rae_ + "' '" + pki_ + "' '" + RakPath(name) + "' " + args +
                      " >/dev/null" + (parallel ? " &\n" : "\n");
        }
        script += "wait\n";
        // The script's exit status is ignored; success is judged only by whether each file exists
        // afterwards.
        RunShell(script);
        for (const auto& file : files) {
            // An ASSERT here ends only this helper, yet the fatal failure is still recorded
            // against the calling test.
            ASSERT_TRUE(fs::exists(RakPath(file.first))) << "maker failed for " << file.first << ": " << file.second;
        }
    }

    // Loads a file; on success the body is handed out, on failure the code.
    BodyPtr Load(const std::string& path, QelEnvKey* key = nullptr, const QelProfileUpdateInfo* info = nullptr)
    {
        // calloc gives a zeroed body, so any field the loader never sets is null when
        // QelProfileBody_Free runs after a failure.
        auto* body = static_cast<QelProfileBody*>(calloc(1, sizeof(QelProfileBody)));
        // A null key selects the per-test key_. info, when given, is passed through to the loader
        // unchanged.
        if (_LoadProfileBodyAndToReg(body, key ? key : key_, path.c_str(), info)) return BodyPtr(body);
        QelProfileBody_Free(body);
        // A failure leaves its code and message in QelGetLastError for the caller to check.
        return nullptr;
    }

    static void ExpectError(int32_t code, const char* message)
    {
        // Streams the message so that a wrong code also shows its text. A null message skips the
        // text check, while "" requires an empty message.
        EXPECT_EQ(QelGetLastError()->code, code) << QelGetLastError()->message;
        if (message) {
            EXPECT_STREQ(QelGetLastError()->message, message);
        }
    }

    // Empties the folder first, so a name reused within one test, as "roots" is in
    // RootCertificateFolders, starts every case with no files.
    std::string Scratch(const std::string& name)
    {
        std::string path = dir_ + "/" + name;
        fs::remove_all(path);
        fs::create_directories(path);
        scratch_.push_back(path);
        return path;
    }

    // Both addresses and all ports are filled, since UpdateInformationReplacesAaaSection shows
    // that a missing address makes the file's own AAA section count again. The strings are heap
    // copies because the tests release them with free and QelProfileUpdateInfo_Free.
    static void CompleteInfo(QelProfileUpdateInfo* info)
    {
        QelProfileUpdateInfo_Init(info);
        info->address[0] = strdup("198.18.5.1");
        info->address[1] = strdup("198.18.5.2");
        info->port[0] = 10443;
        info->port[1] = 10444;
        info->udpPort[0] = 10445;
        info->udpPort[1] = 10446;
    }

    static std::string dir_;
    static std::string pki_;
    static std::string rae_;
    static std::string otherRae_;
    static EVP_PKEY* pcKey_;
    // Set in SetUp and owned through keys_ like any other key made by NewKey.
    QelEnvKey* key_ = nullptr;
    std::vector<QelEnvKey*> keys_;
    std::vector<std::string> scratch_;
};

std::string LoaderTest::dir_;
std::string LoaderTest::pki_;
std::string LoaderTest::rae_;
std::string LoaderTest::otherRae_;
EVP_PKEY* LoaderTest::pcKey_ = nullptr;

TEST_F(LoaderTest, GoodFileFillsTheBody)
{
    BodyPtr body = Load(RakPath("good"));
    ASSERT_TRUE(body) << QelGetLastError()->message;
    EXPECT_STREQ(body->boxId, "TB0000LAB001");
    EXPECT_STREQ(body->clientId, "CL0001");
    EXPECT_STREQ(body->qelKey, "qelkey-0123456789abcdef0123456789abcdef");
    EXPECT_STREQ(body->aaaKey, "aaakey-fedcba9876543210fedcba9876543210");
    EXPECT_STREQ(body->passwordType, "SHA256");
    EXPECT_STREQ(body->companyName, "Lab Customer Co.");
    EXPECT_STREQ(body->siteName, "Lab Office");
    EXPECT_STREQ(body->createdTimeText, "2016-05-03 14:02:11 +0900");
    // tm_year counts from 1900 and tm_mon from 0, so 116 and 4 match the year and month in
    // createdTimeText.
    EXPECT_EQ(body->createdTime.tm_year, 116);
    EXPECT_EQ(body->createdTime.tm_mon, 4);
    EXPECT_EQ(body->createdTime.tm_mday, 3);
    EXPECT_EQ(body->createdTime.tm_hour, 14);
    EXPECT_STREQ(body->aaaServerAddress[0], "127.0.0.1");
    EXPECT_STREQ(body->aaaServerAddress[1], "127.0.0.2");
    EXPECT_EQ(body->aaaServerPort[0], 8443);
    EXPECT_EQ(body->aaaServerPort[1], 8443);
    EXPECT_EQ(body->aaaServerUdpTestPort[0], 8444);
    EXPECT_EQ(body->aaaServerUdpTestPort[1], 8444);
    EXPECT_STREQ(body->keyType, "None");
    EXPECT_EQ(body->securityArchVer, QEL_SECURITY_ARCH_2);
    // The loader keeps the identifier as colon-joined upper-case pairs, the same form that SkiText
    // builds from the installed root.
    EXPECT_EQ(body->rootCertKeyId, SkiText(pki_ + "/root.pem"));

    X509* ca = ReadCert(pki_ + "/ca-normal.pem");
    ASSERT_NE(ca, nullptr);
    // EVP_PKEY_eq returns 1 only when the loaded CA public key matches the one in ca-normal.pem.
    EXPECT_EQ(EVP_PKEY_eq(body->caPublicKey, X509_get0_pubkey(ca)), 1);
    X509_free(ca);
    EXPECT_NE(body->pkcs12, nullptr);
    EXPECT_GT(body->pkcs12Length, 0u);
}

TEST_F(LoaderTest, ExportedBundleHasTheAgreedFormAndContent)
{
    BodyPtr body = Load(RakPath("good"));
    ASSERT_TRUE(body) << QelGetLastError()->message;
    std::string path = Scratch("export") + "/tmp";
    ASSERT_TRUE(QelProfileBody_ExportPkcs12(body.get(), path.c_str())) << QelGetLastError()->message;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Masking with 0777 keeps only the permission bits; 0600 means read and write for the owner
    // only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The file size equals pkcs12Length, so the bundle is written byte for byte with nothing
    // added.
    EXPECT_EQ(static_cast<uint32_t>(st.st_size), body->pkcs12Length);

    std::string info;
    // -legacy lets OpenSSL 3 handle the RC2 and triple-DES algorithms checked below. The empty
    // passin matches the bundle's empty password, and 2>&1 puts errors into info so a failing
    // check prints them.
    RunShell("openssl pkcs12 -info -legacy -nokeys -noout -passin pass: -in '" + path + "' 2>&1", &info);
    EXPECT_NE(info.find("MAC: sha1, Iteration 2048"), std::string::npos) << info;
    EXPECT_NE(info.find("PKCS7 Encrypted data: pbeWithSHA1And40BitRC2-CBC, Iteration 2048"), std::string::npos)
        << info;
    EXPECT_NE(info.find("Shrouded Keybag: pbeWithSHA1And3-KeyTripleDES-CBC, Iteration 2048"), std::string::npos)
        << info;

    // Client certificate, the PC's key, then CA and root; no friendly name.
    const unsigned char* p = body->pkcs12;
    // d2i_PKCS12 moves p forward, so a copy of the pointer is passed and body->pkcs12 stays
    // unchanged.
    PKCS12* p12 = d2i_PKCS12(nullptr, &p, body->pkcs12Length);
    ASSERT_NE(p12, nullptr);
    EVP_PKEY* pkey = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* more = nullptr;
    ASSERT_EQ(PKCS12_parse(p12, "", &pkey, &cert, &more), 1);
    EXPECT_EQ(EVP_PKEY_eq(pkey, pcKey_), 1);
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(cert), pcKey_), 1);
    // A null alias means the certificate carries no friendly-name attribute.
    EXPECT_EQ(X509_alias_get0(cert, nullptr), nullptr);
    // Exactly two extra certificates are expected. Their order is not checked: each expected
    // certificate is searched for below.
    ASSERT_EQ(sk_X509_num(more), 2);
    std::vector<std::string> expected = {pki_ + "/ca-normal.pem", pki_ + "/root.pem"};
    for (const std::string& want : expected) {
        X509* want_cert = ReadCert(want);
        ASSERT_NE(want_cert, nullptr);
        bool found = false;
        // X509_cmp returns 0 for identical certificates. Once found is true, it stays true for the
        // remaining entries.
        for (int i = 0; i < sk_X509_num(more); ++i) found = found || X509_cmp(sk_X509_value(more, i), want_cert) == 0;
        EXPECT_TRUE(found) << want;
        X509_free(want_cert);
    }
    EVP_PKEY_free(pkey);
    X509_free(cert);
    sk_X509_pop_free(more, X509_free);
    PKCS12_free(p12);
}

TEST_F(LoaderTest, ExportFailures)
{
    // Value-initialised, so pkcs12 is null and export stops before any file is created.
    QelProfileBody empty{};
    EXPECT_FALSE(QelProfileBody_ExportPkcs12(&empty, (dir_ + "/never").c_str()));
    ExpectError(QEL_ERR_SYSTEM, "pksc12 is not set");
    EXPECT_FALSE(fs::exists(dir_ + "/never"));

    // Any non-null bytes get export past the "not set" check to fopen, which then fails because
    // the folder does not exist.
    uint8_t bytes[4] = {1, 2, 3, 4};
    empty.pkcs12 = bytes;
    empty.pkcs12Length = sizeof bytes;
    EXPECT_FALSE(QelProfileBody_ExportPkcs12(&empty, (dir_ + "/no-such-folder/tmp").c_str()));
    EXPECT_EQ(QelGetLastError()->code, QEL_ERR_SYSTEM);
    // rfind with position 0 tests for a prefix: the message begins with "fopen failed :" and
    // continues with more text.
    EXPECT_EQ(std::string(QelGetLastError()->message).rfind("fopen failed :", 0), 0u) << QelGetLastError()->message;
}

TEST_F(LoaderTest, VersionLines)
{
    struct Case {
        const char* name;
        const char* args;
        int32_t code;  // 0: loads
        const char* message;
    };
    const Case cases[] = {
        {"lf-version", "--lf-version", 0, nullptr},
        {"v22", "--version-line 'TRK2 2'", QEL_ERR_PROFILE_VERSION, "2.2"},
        {"v10", "--version-line 'TRK 1'", QEL_ERR_PROFILE_VERSION, "1.0"},
        {"v10-in-line", "--version-line 'xx TRK 1 yy'", QEL_ERR_PROFILE_VERSION, "1.0"},
        {"v3", "--version-line 'TRK3 1'", QEL_ERR_PROFILE_VERSION, "3.1"},
        {"xyz", "--version-line XYZ", QEL_ERR_NOT_PROFILE, ""},
        {"trk2", "--version-line TRK2", QEL_ERR_NOT_PROFILE, ""},
        {"lower", "--version-line 'trk2 1'", QEL_ERR_NOT_PROFILE, ""},
    };
    std::vector<std::pair<std::string, std::string>> files;
    // The "version-" prefix keeps these names apart from other tests' files in the shared folder.
    for (const Case& c : cases) files.emplace_back(std::string("version-") + c.name, c.args);
    MakeAll(files);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Per the table, the message carries the version read as major.minor: "TRK2 2" gives 2.2
        // and "TRK3 1" gives 3.1, while "TRK 1", alone or inside other text, gives 1.0. A line
        // with no minor, no upper-case TRK, or other text is not a definition file and leaves an
        // empty message.
        BodyPtr body = Load(RakPath(std::string("version-") + c.name));
        if (c.code == 0) {
            EXPECT_TRUE(body) << QelGetLastError()->message;
        } else {
            EXPECT_FALSE(body);
            ExpectError(c.code, c.message);
        }
    }
}

TEST_F(LoaderTest, VersionLineParsing)
{
    int32_t major = -1;
    int32_t minor = -1;
    // The expected values show that non-numeric text still succeeds with 0 and 0, that a major too
    // large for int32 saturates to INT32_MAX, and that an empty line fails with
    // QEL_ERR_NOT_PROFILE and an empty message.
    ASSERT_TRUE(_LoadVersion("TRK2 1", &major, &minor));
    EXPECT_EQ(major, 2);
    EXPECT_EQ(minor, 1);
    ASSERT_TRUE(_LoadVersion("TRKx y", &major, &minor));
    EXPECT_EQ(major, 0);
    EXPECT_EQ(minor, 0);
    ASSERT_TRUE(_LoadVersion("TRK99999999999 1", &major, &minor));
    EXPECT_EQ(major, INT32_MAX);
    EXPECT_FALSE(_LoadVersion("", &major, &minor));
    ExpectError(QEL_ERR_NOT_PROFILE, "");
}

TEST_F(LoaderTest, KeyOfFirstArchitectureIsRefused)
{
    // With key version 0 the good file is refused as a version error whose message names 2.1.
    key_->version = 0;
    EXPECT_FALSE(Load(RakPath("good")));
    ExpectError(QEL_ERR_PROFILE_VERSION, "2.1");
}

TEST_F(LoaderTest, SeparatorAndSectionsLoad)
{
    struct Case {
        const char* name;
        const char* args;
    };
    const Case cases[] = {
        {"lf-separator", "--lf-separator"},
        {"extension-unsigned", "--box-domain lab.example.test --no-extension-sign"},
        {"extension-signed", "--box-domain lab.example.test"},
        {"extension-sign-over-nothing", "--extension"},
        {"psk", "--psk 'pre shared key'"},
        {"quoted", "--company-name '\"Quoted Co.\"'"},
    };
    std::vector<std::pair<std::string, std::string>> files;
    for (const Case& c : cases) files.emplace_back(std::string("ok-") + c.name, c.args);
    MakeAll(files);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every variant must load and still carry a PKCS#12 bundle.
        BodyPtr body = Load(RakPath(std::string("ok-") + c.name));
        EXPECT_TRUE(body) << QelGetLastError()->code << " " << QelGetLastError()->message;
        if (body) {
            EXPECT_NE(body->pkcs12, nullptr);
        }
    }
}

TEST_F(LoaderTest, DamagedFilesFailWithEighteen)
{
    struct Case {
        const char* name;
        std::string args;
        const char* message;  // null: not checked
    };
    // Made before the parallel batch: "expired-ca" uses "--ca expired", and the maker makes those
    // certificates on first use, which the comment on MakeCaVariants says must not happen side by
    // side.
    MakeCaVariants();
    // The wrong-pc cases encrypt for the second PC, so this PC's key cannot open them.
    const std::string other = " --other-rae '" + OtherRae() + "'";
    const Case cases[] = {
        {"no-separator", "--no-separator", "LF is not found"},
        {"wrong-pc-both", "--wrong-pc both" + other, nullptr},
        {"wrong-pc-wrap", "--wrong-pc wrap" + other, nullptr},
        {"wrong-pc-cert", "--wrong-pc cert" + other, "X509_check_private_key failed"},
        {"tamper-customer", "--tamper customer", nullptr},
        {"tamper-aaa", "--tamper aaa", nullptr},
        {"tamper-key", "--tamper key", nullptr},
        {"tamper-extension", "--tamper extension --box-domain lab.example.test", nullptr},
        // A signature that cannot be one for the CA key is damage too, not a system fault.
        {"short-customer-sign", "--omit Customer/Sign --extra-line Customer=Sign=00ff", nullptr},
        {"short-aaa-sign", "--omit AAA/Sign --extra-line AAA=Sign=00ff", nullptr},
        {"hex-key-sign", "--omit Key/Sign --extra-line Key=Sign=zz", nullptr},
        {"psk-not-signed", "--psk secret --sign-fields Key=BoxID,ClientID,QELKey,AAAKey,PasswordType,CreatedTime",
         nullptr},
        {"psk-signed-but-missing", "--psk secret --omit Key/IPsec+L2TPPSK", nullptr},
        {"wrap-16", "--wrap-length 16", "invalid key length :16"},
        {"wrap-48", "--wrap-length 48", "invalid key length :48"},
        {"bad-time", "--created-time someday", "invalid create_time string :someday"},
        {"port-0", "--port 0", "invalid port :0"},
        {"port-70000", "--udp-test-port 70000", "invalid port :70000"},
        {"no-aaa", "--omit AAA", "AAA/Port not found"},
        {"expired-ca", "--ca expired", "X509_verify_cert failed"},
        {"ca-hex", "--omit Cert/CACert --extra-line Cert=CACert=0011", "d2i_X509_bio failed"},
        {"lf-body", "--lf-body", nullptr},
    };
    std::vector<std::pair<std::string, std::string>> files;
    for (const Case& c : cases) files.emplace_back(std::string("bad-") + c.name, c.args);
    MakeAll(files);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(Load(RakPath(std::string("bad-") + c.name)));
        // Every case here, from a missing separator to a bad port or an expired CA, is reported as
        // QEL_ERR_PROFILE_INVALID. Only some cases also check the message.
        ExpectError(QEL_ERR_PROFILE_INVALID, c.message);
    }
}

TEST_F(LoaderTest, MissingValuesAreNamed)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"RootCert/KeyID", "RootCert/KeyID is not found"},
        {"Cert/CACert", "Cert/CACert not found"},
        {"Cert/ClientCert", "Cert/ClientCert not found"},
        {"Customer/CompanyName", "Customer/CompanyName not found"},
        {"Customer/SiteName", "Customer/SiteName not found"},
        {"Customer/Sign", "Customer/Sign not found"},
        {"AAA/Address2", "AAA/Address2 not found"},
        {"AAA/Sign", "AAA/Sign not found"},
        {"Key/BoxID", "Key/BoxID not found"},
        {"Key/ClientID", "Key/ClientID not found"},
        {"Key/QELKey", "Key/QELKey not found"},
        {"Key/AAAKey", "Key/AAAKey not found"},
        {"Key/PasswordType", "Key/PasswordType not found"},
        {"Key/CreatedTime", "Key/CreatedTime not found"},
        {"Key/Sign", "Key/Sign not found"},
    };
    // Turns a section/key path into a flat file name, for example "Key/BoxID" becomes
    // "omit-Key-BoxID".
    auto file_name = [](std::string omit) {
        for (char& ch : omit) {
            if (ch == '/') ch = '-';
        }
        return "omit-" + omit;
    };
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& [omit, message] : cases) files.emplace_back(file_name(omit), "--omit " + omit);
    MakeAll(files);
    for (const auto& [omit, message] : cases) {
        SCOPED_TRACE(omit);
        EXPECT_FALSE(Load(RakPath(file_name(omit))));
        // Most messages read "<section>/<key> not found"; RootCert/KeyID alone says "is not
        // found".
        ExpectError(QEL_ERR_PROFILE_INVALID, message.c_str());
    }
}

TEST_F(LoaderTest, CaCertificateChecks)
{
    MakeCaVariants();
    // A CA that is not yet valid gives QEL_ERR_ROOTCERT_VERIFY, whereas the expired CA in
    // DamagedFilesFailWithEighteen gives QEL_ERR_PROFILE_INVALID, although both carry the message
    // "X509_verify_cert failed".
    EXPECT_FALSE(Load(RakPath("not-yet-valid")));
    ExpectError(QEL_ERR_ROOTCERT_VERIFY, "X509_verify_cert failed");
    // Issued by a root that is not installed.
    EXPECT_FALSE(Load(RakPath("foreign")));
    ExpectError(QEL_ERR_ROOTCERT_KEYID, "");

    // The key identifier compares byte for byte: lower case does not match.
    std::string lower = SkiText(pki_ + "/root.pem");
    // The cast to unsigned char keeps std::tolower defined for every byte value.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    MakeAll({{"lower-keyid", "--key-id '" + lower + "'"}});
    EXPECT_FALSE(Load(RakPath("lower-keyid")));
    ExpectError(QEL_ERR_ROOTCERT_KEYID, "");
}

TEST_F(LoaderTest, RootCertificateFolders)
{
    MakeCaVariants();
    const std::string root = ReadBytes(pki_ + "/root.pem");
    const std::string other = ReadBytes(pki_ + "/other-root.pem");
    const std::string junk = "not a certificate\n";
    // A certificate without a Subject Key Identifier (an EC key: quick to make).
    const std::string work = Scratch("noski");
    // A configuration with only an empty distinguished-name section lets openssl req run with just
    // -subj and the command-line options.
    std::ofstream(work + "/min.cnf") << "[req]\ndistinguished_name=dn\n[dn]\n";
    ASSERT_EQ(RunShell("openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "
                       "/dev/null -subj /CN=NoSki -days 1 -config '" + work + "/min.cnf' -out '" + work +
                       "/noski.pem' 2>/dev/null"),
              0);
    const std::string no_ski = ReadBytes(work + "/noski.pem");
    struct Case {
        const char* name;
        std::map<std::string, std::string> files;
        int32_t code;  // 0: loads
        const char* message;
    };
    // Files are tried in name order; the last failure is what the record holds.
    const Case cases[] = {
        {"empty", {}, QEL_ERR_SYSTEM, "Root CA Crt is not found"},
        {"only a subfolder", {{"sub/root.pem", root}}, QEL_ERR_SYSTEM, "Root CA Crt is not found"},
        {"other root only", {{"root.pem", other}}, QEL_ERR_ROOTCERT_KEYID, ""},
        {"junk only", {{"root.pem", junk}}, QEL_ERR_ROOTCERT_VERIFY, "PEM_read_X509 failed"},
        {"no key identifier", {{"root.pem", no_ski}}, QEL_ERR_SYSTEM, "X509v3 Subject Key Identifier not found"},
        {"junk then other", {{"a.pem", junk}, {"b.pem", other}}, QEL_ERR_ROOTCERT_KEYID, ""},
        {"other then junk", {{"a.pem", other}, {"b.pem", junk}}, QEL_ERR_ROOTCERT_VERIFY, "PEM_read_X509 failed"},
        {"junk then root", {{"a.pem", junk}, {"b.pem", root}}, 0, nullptr},
        {"root then junk", {{"a.pem", root}, {"b.pem", junk}}, 0, nullptr},
        {"other and root", {{"a.pem", other}, {"b.pem", root}, {"c.pem", other}}, 0, nullptr},
    };
    // Root files are tried in name order, and the last failure decides the result. So "junk then
    // other" ends with a key-identifier error and "other then junk" ends with a PEM error, while
    // any folder that holds the matching root loads. A certificate in a subfolder is not found.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same folder name is reused for each case; Scratch empties it first.
        std::string folder = Scratch("roots");
        for (const auto& [name, text] : c.files) {
            // Creates parent folders so that names like "sub/root.pem" can be written.
            fs::create_directories(fs::path(folder + "/" + name).parent_path());
            std::ofstream(folder + "/" + name, std::ios::binary) << text;
        }
        // A new key for each case, pointing at this case's folder; TearDown destroys it with the
        // rest.
        BodyPtr body = Load(RakPath("good"), NewKey(folder));
        if (c.code == 0) {
            EXPECT_TRUE(body) << QelGetLastError()->message;
        } else {
            EXPECT_FALSE(body);
            ExpectError(c.code, c.message);
        }
    }
    // A folder that does not exist is a system error; the message is not checked.
    EXPECT_FALSE(Load(RakPath("good"), NewKey(dir_ + "/no-such-folder")));
    EXPECT_EQ(QelGetLastError()->code, QEL_ERR_SYSTEM);
}

TEST_F(LoaderTest, KeyWithoutPrivateKeyIsAnError)
{
    // Set to null after freeing, so TearDown's EVP_PKEY_free receives null, which does nothing.
    EVP_PKEY_free(key_->privateKey);
    key_->privateKey = nullptr;
    EXPECT_FALSE(Load(RakPath("good")));
    ExpectError(QEL_ERR_SYSTEM, "private key is not loaded");
}

TEST_F(LoaderTest, MissingFileFails)
{
    EXPECT_FALSE(Load(dir_ + "/no-such.rak"));
    EXPECT_EQ(QelGetLastError()->code, QEL_ERR_SYSTEM);
    EXPECT_EQ(std::string(QelGetLastError()->message).rfind("fopen failed :", 0), 0u);

    std::string empty = Scratch("empty-file") + "/empty.rak";
    // A zero-length file is treated like an empty version line: not a definition file, with an
    // empty message.
    std::ofstream(empty).close();
    EXPECT_FALSE(Load(empty));
    ExpectError(QEL_ERR_NOT_PROFILE, "");
}

TEST_F(LoaderTest, UpdateInformationReplacesAaaSection)
{
    MakeAll({{"bad-no-aaa", "--omit AAA"}, {"bad-tamper-aaa", "--tamper aaa"}});
    QelProfileUpdateInfo info;
    CompleteInfo(&info);
    // Complete update information replaces the AAA section, so a file missing that section, or
    // with it tampered, still loads with the information's values.
    for (const char* name : {"good", "bad-no-aaa", "bad-tamper-aaa"}) {
        SCOPED_TRACE(name);
        BodyPtr body = Load(RakPath(name), key_, &info);
        ASSERT_TRUE(body) << QelGetLastError()->message;
        EXPECT_STREQ(body->aaaServerAddress[0], "198.18.5.1");
        EXPECT_STREQ(body->aaaServerAddress[1], "198.18.5.2");
        EXPECT_EQ(body->aaaServerPort[0], 10443);
        EXPECT_EQ(body->aaaServerPort[1], 10444);
        EXPECT_EQ(body->aaaServerUdpTestPort[0], 10445);
        EXPECT_EQ(body->aaaServerUdpTestPort[1], 10446);
    }

    // Incomplete information cannot stand in for the section: the file's own is read.
    free(info.address[1]);
    // With the second address gone the information is incomplete. The good file then keeps its own
    // address and port, and the file without an AAA section fails exactly as it would with no
    // information at all.
    info.address[1] = nullptr;
    BodyPtr body = Load(RakPath("good"), key_, &info);
    ASSERT_TRUE(body) << QelGetLastError()->message;
    EXPECT_STREQ(body->aaaServerAddress[1], "127.0.0.2");
    EXPECT_EQ(body->aaaServerPort[0], 8443);
    EXPECT_FALSE(Load(RakPath("bad-no-aaa"), key_, &info));
    ExpectError(QEL_ERR_PROFILE_INVALID, "AAA/Port not found");
    // Freed only after the last load that reads it.
    QelProfileUpdateInfo_Free(&info);
}

TEST_F(LoaderTest, BodyNewUsesStoredUpdateInformation)
{
    MakeAll({{"bad-no-aaa", "--omit AAA"}});
    std::string folder = Scratch("update_info");
    QelProfileSummary entry{};
    // snprintf into the fixed-size path fields cuts off an over-long path instead of overflowing
    // it.
    snprintf(entry.rakPath, sizeof entry.rakPath, "%s", RakPath("bad-no-aaa").c_str());
    // The stored file is named after the box ID of the loaded definition.
    snprintf(entry.updateInfoPath, sizeof entry.updateInfoPath, "%s/TB0000LAB001", folder.c_str());

    // Without a stored file the definition's own (here missing) section counts.
    EXPECT_EQ(QelProfileBody_New(&entry, key_), nullptr);
    ExpectError(QEL_ERR_PROFILE_INVALID, "AAA/Port not found");

    QelProfileUpdateInfo info;
    CompleteInfo(&info);
    // Store writes the information to disk. The in-memory copy is freed at once because
    // QelProfileBody_New reads the stored file.
    ASSERT_TRUE(QelProfileUpdateInfo_Store(&info, entry.updateInfoPath)) << QelGetLastError()->message;
    QelProfileUpdateInfo_Free(&info);
    BodyPtr body(QelProfileBody_New(&entry, key_));
    ASSERT_TRUE(body) << QelGetLastError()->message;
    EXPECT_STREQ(body->aaaServerAddress[0], "198.18.5.1");
    EXPECT_EQ(body->aaaServerUdpTestPort[1], 10446);

    // A file that a stopped store left under its temporary name is adopted.
    fs::rename(entry.updateInfoPath, std::string(entry.updateInfoPath) + ".tmp");
    body.reset(QelProfileBody_New(&entry, key_));
    ASSERT_TRUE(body) << QelGetLastError()->message;
    EXPECT_STREQ(body->aaaServerAddress[1], "198.18.5.2");
    EXPECT_TRUE(fs::exists(entry.updateInfoPath));

    // An unreadable update information file fails the load.
    fs::remove(entry.updateInfoPath);
    // A folder in place of the file makes the read fail, which fails the whole load with a system
    // error.
    fs::create_directory(entry.updateInfoPath);
    EXPECT_EQ(QelProfileBody_New(&entry, key_), nullptr);
    EXPECT_EQ(QelGetLastError()->code, QEL_ERR_SYSTEM);
}

TEST_F(LoaderTest, BodyNewWithoutUpdateInformationPath)
{
    // Zero-initialised, so updateInfoPath is empty and the definition's own AAA section is used.
    QelProfileSummary entry{};
    snprintf(entry.rakPath, sizeof entry.rakPath, "%s", RakPath("good").c_str());
    BodyPtr body(QelProfileBody_New(&entry, key_));
    ASSERT_TRUE(body) << QelGetLastError()->message;
    EXPECT_STREQ(body->aaaServerAddress[0], "127.0.0.1");

    snprintf(entry.rakPath, sizeof entry.rakPath, "%s/missing.rak", dir_.c_str());
    // A definition file that does not exist fails with a system error, as in MissingFileFails.
    EXPECT_EQ(QelProfileBody_New(&entry, key_), nullptr);
    EXPECT_EQ(QelGetLastError()->code, QEL_ERR_SYSTEM);
}

}  // namespace
