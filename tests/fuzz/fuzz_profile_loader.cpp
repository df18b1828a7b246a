// The connection definition loader. Input parts: the plain body text, which is sent
// encrypted to this PC's key as the box would; with a second part (any content) the
// load also has complete update information that stands in for the [AAA] section.
// An input that starts with "RAW\n" is the file text after its version line, as is.
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "AutoFree.h"
#include "Buffer.h"
#include "FuzzSupport.h"
#include "QelEnvKeyv2.h"
#include "QelProfileBody.h"
#include "QelProfileLoaderv2.h"

namespace {

const uint8_t kBodyKey[32] = {7, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3,
                              2, 3, 8, 4, 6, 2, 6, 4, 3, 3, 8, 3, 2, 7, 9, 5};

QelEnvKey* Key()
{
    static QelEnvKey* key = [] {
        QelEnvKey* made = QelEnvKey_New(fuzz::ScratchPath("req.dat").c_str(), fuzz::DataPath("root").c_str());
        if (!made) std::abort();
        made->privateKey = fuzz::LoadPrivateKey("pc_key.pem");
        made->Free = _QelEnvKeyv2_Free;
        return made;
    }();
    return key;
}

std::string Base64(const std::string& bytes)
{
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<uint8_t*>(text.data()), reinterpret_cast<const uint8_t*>(bytes.data()),
                            static_cast<int>(bytes.size()));
    text.resize(static_cast<size_t>(n));
    return text;
}

// The body key wrapped for this PC (PKCS#1 v1.5), made once.
const std::string& WrappedKey()
{
    static const std::string wrapped = [] {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(Key()->privateKey, nullptr);
        size_t n = 0;
        if (!ctx || EVP_PKEY_encrypt_init(ctx) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) != 1 ||
            EVP_PKEY_encrypt(ctx, nullptr, &n, kBodyKey, sizeof kBodyKey) != 1) {
            std::abort();
        }
        std::string out(n, '\0');
        if (EVP_PKEY_encrypt(ctx, reinterpret_cast<uint8_t*>(out.data()), &n, kBodyKey, sizeof kBodyKey) != 1) {
            std::abort();
        }
        out.resize(n);
        EVP_PKEY_CTX_free(ctx);
        return Base64(out);
    }();
    return wrapped;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 96 * 1024) return 0;
    std::string text;
    QelProfileUpdateInfo update;
    QelProfileUpdateInfo_Init(&update);
    bool with_update = false;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (input.substr(0, 4) == "RAW\n") {
        text = input.substr(4);
    } else {
        std::vector<std::string> parts = fuzz::Split(data, size, 2);
        text = WrappedKey() + ".\r\n" + fuzz::Base64Lines(fuzz::AesEncrypt(parts[0], kBodyKey));
        with_update = parts.size() > 1;
    }
    if (with_update) {
        update.address[0] = const_cast<char*>("198.18.0.10");
        update.address[1] = const_cast<char*>("198.18.0.11");
        update.port[0] = update.port[1] = 8443;
        update.udpPort[0] = update.udpPort[1] = 8444;
    }
    BufferPtr buf(Buffer_New());
    if (!buf || !Buffer_Append(buf.get(), text.data(), static_cast<uint32_t>(text.size()))) std::abort();
    auto* body = static_cast<QelProfileBody*>(std::calloc(1, sizeof(QelProfileBody)));
    if (!body) std::abort();
    QelProfileLoaderv2_Load(body, Key(), buf.get(), with_update ? &update : nullptr);
    QelProfileBody_Free(body);
    return 0;
}
