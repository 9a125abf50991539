#pragma once

// Owning handles for the OpenSSL objects this library makes, each released by its own free
// function. Kept out of the public headers: only the library's sources include OpenSSL.

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>
#include <string>

namespace Zub::OpenSsl {

template <auto Free>
struct Releaser {
    template <class T>
    void operator()(T* object) const noexcept
    {
        Free(object);
    }
};

using Bio = std::unique_ptr<BIO, Releaser<BIO_free_all>>;
using BigNumber = std::unique_ptr<BIGNUM, Releaser<BN_free>>;
using Key = std::unique_ptr<EVP_PKEY, Releaser<EVP_PKEY_free>>;
using KeyContext = std::unique_ptr<EVP_PKEY_CTX, Releaser<EVP_PKEY_CTX_free>>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, Releaser<EVP_MD_CTX_free>>;
using Digest = std::unique_ptr<EVP_MD, Releaser<EVP_MD_free>>;
using ParamBuilder = std::unique_ptr<OSSL_PARAM_BLD, Releaser<OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Releaser<OSSL_PARAM_free>>;

// A new memory buffer; RsaException when it cannot be made.
Bio NewMemoryBio();

// A read-only memory buffer over the bytes, which must outlive it; RsaException when it cannot be
// made (or the bytes are more than OpenSSL can address).
Bio MemoryBioOver(const std::string& bytes);

// Everything written into a memory buffer.
std::string MemoryBioText(BIO& bio);

}  // namespace Zub::OpenSsl
