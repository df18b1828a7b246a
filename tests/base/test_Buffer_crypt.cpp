/*
 * Checks the Buffer crypto routines against OpenSSL's command-line tool and Python's hmac module,
 * using RunCommand's output as the expected bytes. The routines covered are random fill, digests,
 * HMAC, AES-256-CBC encryption and decryption with a zero IV, RSA private decryption and signature
 * verification. Each successful operation replaces the Buffer's content in place, and the tests
 * also pin the capacity it leaves, which is rounded to the buffer's growth step. Failures are
 * checked through QelGetLastError for code, message or location, and for an untouched buffer. Keys
 * and input files live in TempDir directories, and the RSA suite creates its keys once and shares
 * them.
 */
#include "Buffer_crypt.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "QelError_linux.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace testsupport;

// Strips only trailing LF and CR characters, so the hex line Python prints compares equal to
// ToHex's output.
std::string Trim(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// Compares both the code and the full message text of the most recently recorded error, so it
// belongs right after a call that failed.
void ExpectError(int32_t code, const std::string& message)
{
    const QelError* err = QelGetLastError();
    EXPECT_EQ(err->code, code);
    EXPECT_EQ(std::string(err->message), message);
}

uint32_t RoundUp(uint32_t n, uint32_t step)
{
    // Rounds n up to a multiple of step, e.g. n=17, step=8 gives (17+7)/8*8 = 24. A zero step
    // would divide by zero.
    return (n + step - 1) / step * step;
}

// ---------------------------------------------------------------- random bytes

TEST(BufferCrypt, Rand)
{
    // The old content is replaced rather than appended to: length ends at 64, not 64 plus the 11
    // old bytes.
    BufPtr a = MakeBuf("old content");
    ASSERT_TRUE(Buffer_Rand(a.get(), 64));
    EXPECT_EQ(a->length, 64u);
    // 256 is the 64 requested bytes rounded up to the default step of 256.
    EXPECT_EQ(a->capacity, 256u);
    BufPtr b(Buffer_NewWithSize(10));
    ASSERT_TRUE(Buffer_Rand(b.get(), 64));
    // 70 is 64 rounded up to a multiple of 10, the size given at creation.
    EXPECT_EQ(b->capacity, 70u);
    // Two separate draws of 64 bytes must differ; equal output would mean a fixed byte source.
    EXPECT_NE(Content(a.get()), Content(b.get()));

    BufPtr none = MakeBuf("x");
    // A zero count still succeeds and empties the buffer.
    ASSERT_TRUE(Buffer_Rand(none.get(), 0));
    EXPECT_EQ(none->length, 0u);
}

// ---------------------------------------------------------------- digests and HMAC

TEST(BufferCrypt, DigestKnownValues)
{
    struct Case {
        const EVP_MD* md;
        std::string input;
        std::string hex;
    };
    const Case cases[] = {
        {EVP_sha256(), "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {EVP_sha256(), "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {EVP_sha1(), "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {EVP_sha1(), "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    };
    for (const Case& c : cases) {
        BufPtr buf = MakeBuf(c.input);
        ASSERT_TRUE(Buffer_Digest(buf.get(), c.md));
        EXPECT_EQ(ToHex(Content(buf.get())), c.hex) << c.input;
        // The 20- or 32-byte digest still leaves capacity 256, because the result block is rounded
        // to the step.
        EXPECT_EQ(buf->capacity, 256u);
    }
    BufPtr empty(Buffer_NewWithSize(1));  // never stored anything: data is null
    ASSERT_TRUE(Buffer_Digest(empty.get(), EVP_sha256()));
    // A buffer that never held data hashes as empty input. With size 1 the block is exactly the
    // 32-byte digest.
    EXPECT_EQ(empty->length, 32u);
    EXPECT_EQ(empty->capacity, 32u);
}

TEST(BufferCrypt, DigestMatchesOpensslCli)
{
    TempDir dir("bufcrypt");
    ASSERT_FALSE(dir.path().empty());
    // 55 is the longest input whose padding fits one 64-byte hash block, 64 fills a block exactly,
    // and 70000 spans many blocks.
    for (size_t n : {1, 55, 64, 1000, 70000}) {
        std::string bytes = RandomBytes(n, static_cast<unsigned>(n));
        std::string file = dir.Write("in.bin", bytes);
        for (const auto& [md, name] : {std::pair{EVP_sha256(), "sha256"}, std::pair{EVP_sha1(), "sha1"}}) {
            // -binary makes the tool print raw digest bytes, so they compare directly with
            // Content.
            std::string expected = RunCommand(std::string("openssl dgst -") + name + " -binary " + file);
            BufPtr buf = MakeBuf(bytes);
            ASSERT_TRUE(Buffer_Digest(buf.get(), md));
            EXPECT_EQ(Content(buf.get()), expected) << name << " of " << n << " bytes";
        }
    }
}

TEST(BufferCrypt, HMAC)
{
    // RFC 4231, test case 2.
    BufPtr buf = MakeBuf("what do ya want for nothing?");
    ASSERT_TRUE(Buffer_HMAC(buf.get(), EVP_sha256(), "Jefe", 4));
    EXPECT_EQ(ToHex(Content(buf.get())), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");

    // Keys shorter than, equal to and longer than the hash block, against Python's hmac.
    for (size_t key_len : {0, 1, 32, 64, 65, 131}) {
        std::string key = RandomBytes(key_len, static_cast<unsigned>(key_len + 1));
        // The data grows with the key, e.g. 5 bytes for the empty key and 398 bytes for the
        // 131-byte key. Keys of 65 and 131 bytes exceed the 64-byte SHA-256 block, so HMAC hashes
        // them first.
        std::string data = RandomBytes(3 * key_len + 5, static_cast<unsigned>(key_len + 2));
        // Key and data reach Python as hex arguments; Trim removes the newline print adds.
        std::string expected = Trim(RunCommand(
            "/usr/bin/python3 -c 'import hmac,hashlib,sys; "
            "print(hmac.new(bytes.fromhex(sys.argv[1]), bytes.fromhex(sys.argv[2]), hashlib.sha256).hexdigest())' '" +
            ToHex(key) + "' '" + ToHex(data) + "'"));
        // Step 1, so the capacity checked below is exactly the 32-byte tag.
        BufPtr b = MakeBuf(data, 1);
        ASSERT_TRUE(Buffer_HMAC(b.get(), EVP_sha256(), key.data(), static_cast<int>(key.size())));
        EXPECT_EQ(ToHex(Content(b.get())), expected) << "key of " << key_len << " bytes";
        EXPECT_EQ(b->capacity, 32u);
    }
}

// ---------------------------------------------------------------- AES-256-CBC

const std::string kKey = FromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
// Differs from kKey only in its first byte.
const std::string kOtherKey = FromHex("ff0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
// The tool's -iv takes hex, so these 32 characters are 16 zero bytes.
const std::string kZeroIv = "00000000000000000000000000000000";

// Only views the string's bytes; the string must outlive the call and hold the 32 bytes AES-256
// reads.
const uint8_t* KeyBytes(const std::string& key)
{
    return reinterpret_cast<const uint8_t*>(key.data());
}

// Zero IV and PKCS#7 padding: the same as the command-line tool given the key and a zero IV.
TEST(BufferCrypt, EncryptMatchesOpensslCliAndDecryptsBack)
{
    TempDir dir("bufcrypt");
    ASSERT_FALSE(dir.path().empty());
    // PKCS#7 always adds 1 to 16 bytes: 0 and 15 give 16, 16 gives 32 because a whole padding
    // block is added, and 100 gives 112.
    const std::pair<size_t, uint32_t> cases[] = {{0, 16}, {1, 16}, {15, 16}, {16, 32}, {17, 32}, {100, 112}};
    for (const auto& [n, cipher_len] : cases) {
        std::string plain = RandomBytes(n, static_cast<unsigned>(n + 9));
        std::string file = dir.Write("plain.bin", plain);
        std::string expected =
            RunCommand("openssl enc -aes-256-cbc -K " + ToHex(kKey) + " -iv " + kZeroIv + " -in " + file);

        BufPtr buf = MakeBuf(plain, 8);
        ASSERT_TRUE(Buffer_Encrypt(buf.get(), EVP_aes_256_cbc(), KeyBytes(kKey)));
        EXPECT_EQ(buf->length, cipher_len) << n;
        // The block reserves plaintext plus one cipher block, rounded to step 8, e.g. n=100 gives
        // RoundUp(116, 8) = 120 while length is 112.
        EXPECT_EQ(buf->capacity, RoundUp(static_cast<uint32_t>(n) + 16, 8)) << n;
        EXPECT_EQ(Content(buf.get()), expected) << n;

        ASSERT_TRUE(Buffer_Decrypt(buf.get(), EVP_aes_256_cbc(), KeyBytes(kKey)));
        EXPECT_EQ(Content(buf.get()), plain) << n;
        // Decryption reserves ciphertext plus one block, e.g. 32+16 = 48 for n=16 and n=17.
        EXPECT_EQ(buf->capacity, RoundUp(cipher_len + 16, 8)) << n;
    }
}

// The final padding check is not a failure: a wrong key loses the last block and still
// "succeeds"; callers judge what they decrypted.
TEST(BufferCrypt, DecryptWithWrongKeyLosesTheLastBlock)
{
    TempDir dir("bufcrypt");
    ASSERT_FALSE(dir.path().empty());
    std::string plain = "[AAA]\nkey=value\nother=entry\n";  // 28 bytes, 2 blocks
    BufPtr buf = MakeBuf(plain);
    ASSERT_TRUE(Buffer_Encrypt(buf.get(), EVP_aes_256_cbc(), KeyBytes(kKey)));
    std::string cipher = Content(buf.get());
    ASSERT_EQ(cipher.size(), 32u);

    // With the wrong key the padding check on the last block fails, yet the call returns true and
    // keeps only the first block.
    ASSERT_TRUE(Buffer_Decrypt(buf.get(), EVP_aes_256_cbc(), KeyBytes(kOtherKey)));
    EXPECT_EQ(buf->length, 16u);
    std::string file = dir.Write("cipher.bin", cipher);
    // -nopad makes the tool decrypt both blocks without checking padding, so its first 16 bytes
    // must match what Buffer_Decrypt kept.
    std::string raw = RunCommand("openssl enc -d -nopad -aes-256-cbc -K " + ToHex(kOtherKey) + " -iv " + kZeroIv +
                          " -in " + file);
    EXPECT_EQ(Content(buf.get()), raw.substr(0, 16));
    // Guards that the other key really changed the first block.
    EXPECT_NE(Content(buf.get()), plain.substr(0, 16));
}

// Whole blocks are decrypted; a cut or overlong tail only makes the final step fail, which
// is ignored.
TEST(BufferCrypt, DecryptOfPartialBlocks)
{
    std::string plain(16, 'P');
    BufPtr enc = MakeBuf(plain);
    ASSERT_TRUE(Buffer_Encrypt(enc.get(), EVP_aes_256_cbc(), KeyBytes(kKey)));
    std::string cipher = Content(enc.get());  // P block, padding block

    // Two whole blocks plus 5 stray bytes: both blocks are decrypted, and the final step that
    // would strip padding fails on the tail.
    BufPtr longer = MakeBuf(cipher + "12345");
    ASSERT_TRUE(Buffer_Decrypt(longer.get(), EVP_aes_256_cbc(), KeyBytes(kKey)));
    EXPECT_EQ(Content(longer.get()), plain + std::string(16, '\x10'));  // padding block kept as is

    // 20 bytes are one whole block plus 4. Only the first block comes out, and the 4-byte tail
    // makes the final step fail.
    BufPtr cut = MakeBuf(cipher.substr(0, 20));
    ASSERT_TRUE(Buffer_Decrypt(cut.get(), EVP_aes_256_cbc(), KeyBytes(kKey)));
    EXPECT_EQ(Content(cut.get()), plain);

    // Five bytes are less than one block, so nothing is decrypted and the call still succeeds.
    BufPtr tiny = MakeBuf("short");
    ASSERT_TRUE(Buffer_Decrypt(tiny.get(), EVP_aes_256_cbc(), KeyBytes(kKey)));
    EXPECT_EQ(tiny->length, 0u);

    BufPtr empty = MakeBuf("");
    ASSERT_TRUE(Buffer_Decrypt(empty.get(), EVP_aes_256_cbc(), KeyBytes(kKey)));
    EXPECT_EQ(empty->length, 0u);
}

// ---------------------------------------------------------------- RSA

class BufferCryptRsa : public ::testing::Test {
protected:
    // Generates two 2048-bit RSA pairs, "key" and "other", plus an X25519 key once for the whole
    // suite. All are kept in dir_, which every test reads.
    static void SetUpTestSuite()
    {
        dir_ = new TempDir("bufcrypt");
        ASSERT_FALSE(dir_->path().empty());
        for (const char* name : {"key", "other"}) {
            std::string key = dir_->File(std::string(name) + ".pem");
            // Key generation's progress output on stderr is discarded.
            RunCommand("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + key + " 2>/dev/null");
            RunCommand("openssl pkey -in " + key + " -pubout -out " + dir_->File(std::string(name) + ".pub"));
        }
        // X25519 cannot verify RSA signatures; it serves the case of a key that cannot verify.
        RunCommand("openssl genpkey -algorithm X25519 -out " + dir_->File("x25519.pem"));
    }
    static void TearDownTestSuite()
    {
        // Resets the pointer so no later suite sees a deleted directory.
        delete dir_;
        dir_ = nullptr;
    }

    static PkeyPtr LoadPrivate(const std::string& name) { return ReadPrivateKey(dir_->File(name + ".pem")); }
    static PkeyPtr LoadPublic(const std::string& name)
    {
        // A missing .pub file yields a null PkeyPtr, which the tests catch with ASSERT_TRUE.
        FilePtr f(std::fopen(dir_->File(name + ".pub").c_str(), "r"));
        return PkeyPtr(f ? PEM_read_PUBKEY(f.get(), nullptr, nullptr, nullptr) : nullptr);
    }
    // Encrypted with the public key by the command-line tool.
    static std::string RsaEncrypt(const std::string& plain, const std::string& key_name, const char* padding)
    {
        // Fixed file names mean each call overwrites the previous files, so calls must run one
        // after another.
        std::string in = dir_->Write("rsa_plain.bin", plain);
        std::string out = dir_->File("rsa_cipher.bin");
        RunCommand("openssl pkeyutl -encrypt -pubin -inkey " + dir_->File(key_name + ".pub") +
            " -pkeyopt rsa_padding_mode:" + padding + " -in " + in + " -out " + out);
        return ReadBytes(out);
    }
    static std::string Sign(const std::string& content, const std::string& key_name, const char* md)
    {
        std::string in = dir_->Write("content.bin", content);
        std::string out = dir_->File("content.sig");
        // Without a padding option, dgst -sign with an RSA key writes a PKCS#1 v1.5 signature over
        // the md digest.
        RunCommand(std::string("openssl dgst -") + md + " -sign " + dir_->File(key_name + ".pem") + " -out " + out + " " + in);
        return ReadBytes(out);
    }

    static TempDir* dir_;
};

TempDir* BufferCryptRsa::dir_ = nullptr;

TEST_F(BufferCryptRsa, PrivateDecrypt)
{
    PkeyPtr key = LoadPrivate("key");
    ASSERT_TRUE(key);
    std::string aes_key = RandomBytes(32, 3);
    std::string cipher = RsaEncrypt(aes_key, "key", "pkcs1");
    // 256 bytes is the size of the 2048-bit modulus.
    ASSERT_EQ(cipher.size(), 256u);

    // Step 100: the result block is sized for the 256-byte modulus, not for the 32 bytes
    // recovered.
    BufPtr buf = MakeBuf(cipher, 100);
    ASSERT_TRUE(Buffer_RSAPrivateDecrypt(buf.get(), key.get()));
    EXPECT_EQ(Content(buf.get()), aes_key);
    EXPECT_EQ(buf->capacity, 300u);  // the modulus size, rounded up

    // An empty message is a valid PKCS#1 block; it decrypts to length 0 and success.
    BufPtr empty_msg = MakeBuf(RsaEncrypt("", "key", "pkcs1"));
    ASSERT_TRUE(Buffer_RSAPrivateDecrypt(empty_msg.get(), key.get()));
    EXPECT_EQ(empty_msg->length, 0u);
}

// A wrong key or a text that is no PKCS#1 v1.5 block must fail, not yield random bytes.
TEST_F(BufferCryptRsa, PrivateDecryptFailures)
{
    PkeyPtr key = LoadPrivate("key");
    ASSERT_TRUE(key);
    // "too long" is 300 bytes, more than the 256-byte modulus. "no encryption block" is 2+247+7 =
    // 256 bytes, exactly a modulus, as raw RSA with no padding needs.
    const std::pair<const char*, std::string> cases[] = {
        {"other key", RsaEncrypt("secret", "other", "pkcs1")},
        // A whole block in the signature layout (type 1), encrypted without further padding.
        {"no encryption block", RsaEncrypt(std::string("\x00\x01", 2) + std::string(247, '\xff') +
                                               std::string("\x00secret", 7), "key", "none")},
        {"too long", std::string(300, '\x01')},
        {"empty", ""},
    };
    for (const auto& [name, cipher] : cases) {
        BufPtr buf = MakeBuf(cipher);
        // The struct copy keeps the old data pointer, so the test can show that a failure neither
        // reallocates nor changes the bytes.
        Buffer before = *buf;
        EXPECT_FALSE(Buffer_RSAPrivateDecrypt(buf.get(), key.get())) << name;
        ExpectError(QEL_ERR_CRYPT, "RSA_private_decrypt failed");
        EXPECT_EQ(buf->data, before.data) << name;
        EXPECT_EQ(Content(buf.get()), cipher) << name;
    }
}

TEST_F(BufferCryptRsa, VerifySign)
{
    PkeyPtr pub = LoadPublic("key");
    ASSERT_TRUE(pub);
    std::string content = "[AAA]\nServer=198.18.0.1\nPort=443\n";
    std::string sig = Sign(content, "key", "sha256");
    ASSERT_EQ(sig.size(), 256u);

    BufPtr buf = MakeBuf(content);
    // Verification only reads the content: the same block and bytes must remain afterwards.
    const uint8_t* data = buf->data;
    EXPECT_TRUE(Buffer_VerifySign(buf.get(), EVP_sha256(), pub.get(), reinterpret_cast<const uint8_t*>(sig.data()),
                                  static_cast<uint32_t>(sig.size())));
    EXPECT_EQ(buf->data, data);
    EXPECT_EQ(Content(buf.get()), content);

    // Certificate requests are signed with SHA-1.
    std::string sig1 = Sign(content, "key", "sha1");
    EXPECT_TRUE(Buffer_VerifySign(buf.get(), EVP_sha1(), pub.get(), reinterpret_cast<const uint8_t*>(sig1.data()),
                                  static_cast<uint32_t>(sig1.size())));
}

// A signature that does not match is code 5 (forged or wrong key); one that cannot be a
// signature for the key, or a key that cannot verify, is code 255.
TEST_F(BufferCryptRsa, VerifySignFailures)
{
    PkeyPtr pub = LoadPublic("key");
    PkeyPtr other_pub = LoadPublic("other");
    PkeyPtr x25519 = LoadPrivate("x25519");
    ASSERT_TRUE(pub && other_pub && x25519);
    std::string content = "[AAA]\nServer=198.18.0.1\nPort=443\n";
    std::string sig = Sign(content, "key", "sha256");
    std::string flipped = sig;
    // Flips one bit well inside the 256-byte signature, keeping its length valid.
    flipped[200] ^= 0x01;
    std::string modified = content;
    // Changes one character of the content.
    modified[6] = 's';

    struct Case {
        const char* name;
        std::string content;
        const EVP_MD* md;
        EVP_PKEY* key;
        std::string sig;
        int32_t code;
    };
    const Case cases[] = {
        {"modified content", modified, EVP_sha256(), pub.get(), sig, QEL_ERR_CRYPT},
        {"other key", content, EVP_sha256(), other_pub.get(), sig, QEL_ERR_CRYPT},
        {"flipped bit", content, EVP_sha256(), pub.get(), flipped, QEL_ERR_CRYPT},
        {"other digest", content, EVP_sha1(), pub.get(), sig, QEL_ERR_CRYPT},
        {"appended content", content + "x", EVP_sha256(), pub.get(), sig, QEL_ERR_CRYPT},
        {"cut signature", content, EVP_sha256(), pub.get(), sig.substr(0, 255), QEL_ERR_SYSTEM},
        {"long signature", content, EVP_sha256(), pub.get(), sig + "x", QEL_ERR_SYSTEM},
        {"empty signature", content, EVP_sha256(), pub.get(), "", QEL_ERR_SYSTEM},
        {"key that cannot verify", content, EVP_sha256(), x25519.get(), sig, QEL_ERR_SYSTEM},
    };
    // All nine cases share one message, so only the error code tells a mismatch from an unusable
    // signature or key.
    for (const Case& c : cases) {
        BufPtr buf = MakeBuf(c.content);
        EXPECT_FALSE(Buffer_VerifySign(buf.get(), c.md, c.key, reinterpret_cast<const uint8_t*>(c.sig.data()),
                                       static_cast<uint32_t>(c.sig.size())))
            << c.name;
        const QelError* err = QelGetLastError();
        EXPECT_EQ(err->code, c.code) << c.name;
        EXPECT_STREQ(err->message, "EVP_VerifyFinal failed") << c.name;
        EXPECT_EQ(Content(buf.get()), c.content) << c.name;
    }
}

// ---------------------------------------------------------------- password types

TEST(BufferCrypt, PasswordTypeToMd)
{
    // Only the exact name "SHA256" is accepted.
    const EVP_MD* md = Buffer_PasswordTypeToMd("SHA256");
    ASSERT_NE(md, nullptr);
    EXPECT_EQ(EVP_MD_get_type(md), NID_sha256);

    // The lowercase, hyphenated and trailing-space spellings, another algorithm name and the empty
    // name are all refused.
    for (const char* name : {"sha256", "SHA-256", "SHA1", "SHA256 ", ""}) {
        EXPECT_EQ(Buffer_PasswordTypeToMd(name), nullptr) << name;
        // No space follows the colon, so the empty name leaves just the prefix.
        ExpectError(QEL_ERR_MALFORMED, std::string("unrecognized password type:") + name);
    }
}

}  // namespace

TEST(BufferCipherLocation, FailuresNameThePublicOperation)
{
    // The null cipher makes both calls fail before the zero key matters.
    const uint8_t key[32] = {};
    for (bool encrypt : {true, false}) {
        BufPtr buf = MakeBuf("abc");
        EXPECT_FALSE(encrypt ? Buffer_Encrypt(buf.get(), nullptr, key) : Buffer_Decrypt(buf.get(), nullptr, key));
        std::string location = QelGetLastError()->location;
        std::string expected = encrypt ? "Buffer_Encrypt at Buffer_crypt.cpp line " : "Buffer_Decrypt at Buffer_crypt.cpp line ";
        // rfind with position 0 is a prefix test, since the line number in the location varies.
        // The buffer content must stay unchanged.
        EXPECT_EQ(location.rfind(expected, 0), 0u) << location;
        EXPECT_EQ(Content(buf.get()), "abc");
    }
}
