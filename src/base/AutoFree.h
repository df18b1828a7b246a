// Owners for the plain records, C library handles and OpenSSL objects, so that every
// early return releases what a function took.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "Buffer.h"
#include "Buffer_crypt.h"
#include "IniReader.h"

// Calls Release on a non-null pointer.
template <auto Release>
struct AutoFreeDeleter {
    // Templated on T, so one deleter serves every pointer type Release takes; unique_ptr calls it
    // only for a non-null pointer.
    template <class T>
    void operator()(T* p) const
    {
        Release(p);
    }
};

struct MallocFree {
    // For blocks from malloc, calloc or realloc, such as the ones the Buffer code hands out.
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using MallocPtr = std::unique_ptr<T, MallocFree>;
using CharPtr = MallocPtr<char>;

struct FileClose {
    // unique_ptr skips the deleter for null, so fclose is only ever given an open stream.
    void operator()(FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileClose>;

using BufferPtr = std::unique_ptr<Buffer, AutoFreeDeleter<&Buffer_Free>>;
using SecretBufferPtr = std::unique_ptr<Buffer, AutoFreeDeleter<&Buffer_FreeSecret>>;
using IniReaderPtr = std::unique_ptr<IniReader, AutoFreeDeleter<&IniReader_Free>>;

using BioPtr = std::unique_ptr<BIO, AutoFreeDeleter<&BIO_free>>;
using BnPtr = std::unique_ptr<BIGNUM, AutoFreeDeleter<&BN_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, AutoFreeDeleter<&EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, AutoFreeDeleter<&EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, AutoFreeDeleter<&EVP_MD_CTX_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, AutoFreeDeleter<&EVP_CIPHER_CTX_free>>;
using X509Ptr = std::unique_ptr<X509, AutoFreeDeleter<&X509_free>>;
using X509ReqPtr = std::unique_ptr<X509_REQ, AutoFreeDeleter<&X509_REQ_free>>;
using X509NamePtr = std::unique_ptr<X509_NAME, AutoFreeDeleter<&X509_NAME_free>>;

// Owns a descriptor; -1 means none. Movable, so it can live in containers.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    // The source is left at -1, so exactly one object closes the descriptor.
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        // release empties fd_ before reset looks at it, so a self-move keeps the descriptor open
        // instead of closing it.
        reset(other.release());
        return *this;
    }
    int get() const { return fd_; }
    // Hands over the descriptor without closing it; the caller then has to close it.
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1)
    {
        // Only a non-negative descriptor is closed, so an empty object is reset without a system
        // call.
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};
