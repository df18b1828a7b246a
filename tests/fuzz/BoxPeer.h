// What the tovra-box targets share: the session key a login reply leads to, and
// reply bodies made from plain text as the box sends them.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "Buffer_crypt.h"
#include "FuzzSupport.h"

namespace fuzz {

// The value of the first "Name:" line of a reply, blanks before it and the line end cut.
inline std::string HeaderOf(const std::string& reply, const char* name)
{
    const std::string prefix = std::string(name) + ":";
    size_t at = 0;
    while (at < reply.size()) {
        size_t end = reply.find('\n', at);
        if (end == std::string::npos) end = reply.size();
        if (reply.compare(at, prefix.size(), prefix) == 0) {
            size_t v = at + prefix.size();
            while (v < end && (reply[v] == ' ' || reply[v] == '\t')) ++v;
            size_t stop = end;
            while (stop > v && (reply[stop - 1] == '\r' || reply[stop - 1] == ' ' || reply[stop - 1] == '\t')) --stop;
            return reply.substr(v, stop - v);
        }
        at = end + 1;
    }
    return {};
}

// K = hex(digest(password)); key = digest(K + challenge), under the reply's password type.
inline void SessionKey(const std::string& login_reply, const char* password, uint8_t key[32])
{
    std::memset(key, 0, 32);
    const EVP_MD* md = Buffer_PasswordTypeToMd(HeaderOf(login_reply, "Password-Type").c_str());
    if (!md || EVP_MD_get_size(md) != 32) return;
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    if (EVP_Digest(password, std::strlen(password), digest, &n, md, nullptr) != 1) std::abort();
    static const char kHex[] = "0123456789abcdef";
    std::string k;
    for (unsigned i = 0; i < n; ++i) {
        k += kHex[digest[i] >> 4];
        k += kHex[digest[i] & 15];
    }
    k += HeaderOf(login_reply, "Challenge");
    if (EVP_Digest(k.data(), k.size(), key, &n, md, nullptr) != 1) std::abort();
}

// head (status line and headers), the empty line, the body and its closing empty line.
inline std::string WithBody(const std::string& head, const std::string& body_lines)
{
    return head + "\r\n" + body_lines + "\r\n";
}

}  // namespace fuzz
