/*
 * Turns the base64url modulus and exponent of an RSA key into PEM text. The numbers are decoded,
 * handed to OpenSSL as named parameters, made into a key object and written to a memory buffer.
 * Input that is not base64url or is too long throws std::invalid_argument, while a failing OpenSSL
 * step checked here throws RsaException.
 */
#include "agent_client/JwkToPem.h"

#include "agent_client/OpenSslHandles.h"
#include "agent_client/RsaException.h"
#include "common/encoding/Base64.h"

#include <openssl/core_names.h>
#include <openssl/pem.h>

#include <climits>
#include <stdexcept>

namespace Zub {
namespace {

OpenSsl::BigNumber BigNumberOf(std::string_view base64url, const char* what)
{
    const auto bytes = Morvane::Dravik::Common::Base64UrlDecode(base64url);
    if (!bytes) {
        throw std::invalid_argument(std::string("the key's ") + what + " is not base64url text");
    }
    // BN_bin2bn takes the length as an int, so a larger size must not reach the cast.
    if (bytes->size() > static_cast<std::size_t>(INT_MAX)) {
        throw std::invalid_argument(std::string("the key's ") + what + " is too long");
    }
    // The bytes are read with the highest first: "AQAB" decodes to 01 00 01, which is 65537.
    OpenSsl::BigNumber number(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes->data()),
                                        static_cast<int>(bytes->size()), nullptr));
    if (!number) {
        throw RsaException("can't convert the key's numbers");
    }
    return number;
}

}  // namespace

std::string JwkToPem(std::string_view n, std::string_view e)
{
    const OpenSsl::BigNumber modulus = BigNumberOf(n, "modulus");
    const OpenSsl::BigNumber exponent = BigNumberOf(e, "exponent");

    const OpenSsl::ParamBuilder builder(OSSL_PARAM_BLD_new());
    // The builder only refers to the numbers until OSSL_PARAM_BLD_to_param runs, so modulus and
    // exponent must live at least that long.
    if (!builder || OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, modulus.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, exponent.get()) != 1) {
        throw RsaException("can't describe the key");
    }
    const OpenSsl::Params params(OSSL_PARAM_BLD_to_param(builder.get()));
    const OpenSsl::KeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1) {
        throw RsaException("can't create the key object");
    }
    EVP_PKEY* made = nullptr;
    if (EVP_PKEY_fromdata(context.get(), &made, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        throw RsaException("can't create the key object");
    }
    const OpenSsl::Key key(made);
    const OpenSsl::Bio bio = OpenSsl::NewMemoryBio();
    // This writes the general "BEGIN PUBLIC KEY" form, not the RSA-only "BEGIN RSA PUBLIC KEY"
    // one.
    if (PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1) {
        throw RsaException("can't write the public key");
    }
    return OpenSsl::MemoryBioText(*bio);
}

}  // namespace Zub
