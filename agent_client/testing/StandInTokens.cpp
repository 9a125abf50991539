#include "agent_client/testing/StandInTokens.h"

#include "common/encoding/Base64.h"

#include <jwt/jwt.hpp>
#include <nlohmann/json.hpp>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace Morvane::Testing {
namespace {

using Morvane::Dravik::Common::Base64Decode;
using Morvane::Dravik::Common::Base64UrlEncode;

std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> ReadPublicKey(const std::string& pem)
{
    // The BIO reads straight from pem's memory without copying it, so pem has to outlive the BIO;
    // the key itself is parsed before this function returns.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    return {PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free};
}

std::string BigNumberParam(const EVP_PKEY* key, const char* name)
{
    // Starts as null so that OpenSSL allocates the number, which then belongs to this function and
    // is freed below.
    BIGNUM* number = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &number) != 1) {
        throw std::runtime_error("can't read the key's parameter");
    }
    // BN_num_bytes gives the shortest length, with no leading zero bytes, which is the form a JSON
    // web key uses. An exponent of 65537 would be the bytes 01 00 01 and encode as "AQAB".
    std::vector<unsigned char> bytes(static_cast<std::size_t>(BN_num_bytes(number)));
    BN_bn2bin(number, bytes.data());
    BN_free(number);
    return Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

SigningKey MakeKey(std::string kid)
{
    auto pair = Zub::GenerateKeyPair();
    const auto key = ReadPublicKey(pair->publicPem);
    return {std::move(kid), pair->privatePem, pair->publicPem, BigNumberParam(key.get(), OSSL_PKEY_PARAM_RSA_N),
            BigNumberParam(key.get(), OSSL_PKEY_PARAM_RSA_E)};
}

nlohmann::json KeyJson(const SigningKey& key)
{
    return {{"kid", key.kid}, {"kty", "RSA"}, {"alg", "RS256"}, {"use", "sig"}, {"n", key.n}, {"e", key.e}};
}

}  // namespace

const SigningKey& StandInSigningKey(int index)
{
    // The first call makes all three keys, and other threads calling meanwhile wait for it. An
    // index outside 0 to 2 throws std::out_of_range; a negative one becomes a huge size_t and is
    // caught the same way.
    static const std::vector<SigningKey> keys{MakeKey("key-1"), MakeKey("key-2"), MakeKey("key-other")};
    return keys.at(static_cast<std::size_t>(index));
}

const ZubRsaKeyPair& StandInSharedKeyPair()
{
    static const std::unique_ptr<ZubRsaKeyPair> pair = Zub::GenerateKeyPair();
    return *pair;
}

std::string StandInKeySet()
{
    // The inner braces become a JSON array because their items are objects, not name and value
    // pairs.
    return nlohmann::json{{"keys", {KeyJson(StandInSigningKey(0)), KeyJson(StandInSigningKey(1))}}}.dump();
}

std::string MintToken(const TokenClaims& claims)
{
    // The index picks only the signing key; the header's kid comes from kidJson. With index 2 and
    // the default kidJson the token names key-1 but carries a signature by key-other, so checking
    // it against key-1 fails.
    const SigningKey& key = StandInSigningKey(claims.keyIndex);
    // For HS256 the public PEM text is the HMAC secret, which gives tests a token that a verifier
    // must refuse if it expects an RSA signature.
    const std::string secret = claims.algorithm == "HS256" ? key.publicPem : key.privatePem;
    jwt::jwt_object token{jwt::params::algorithm(claims.algorithm), jwt::params::secret(secret)};
    if (claims.kidJson) {
        // Parsed as JSON so that a test can send a kid of another type, such as the number 7; text
        // that is not JSON throws.
        token.header().add_header("kid", nlohmann::json::parse(*claims.kidJson));
    }
    token.add_claim("sub", "stand-in-client");
    if (claims.scopeJson) {
        token.add_claim("scope", nlohmann::json::parse(*claims.scopeJson));
    }
    if (claims.expires) {
        token.add_claim("exp", *claims.expires);
    }
    if (claims.notBefore) {
        token.add_claim("nbf", *claims.notBefore);
    }
    if (!claims.id.empty()) {
        token.add_claim("jti", claims.id);
    }
    // Despite its name, signature() returns the whole encoded token: header, payload and signature
    // joined by dots.
    return token.signature();
}

std::optional<std::string> VerifyPkiAssertion(std::string_view authorization, const std::string& publicPem)
{
    constexpr std::string_view prefix = "Bearer pki.";
    // A header shorter than the prefix just gives a shorter view and fails the comparison, so the
    // substr below stays in range.
    if (authorization.substr(0, prefix.size()) != prefix) {
        return std::nullopt;
    }
    const std::string_view assertion = authorization.substr(prefix.size());
    const auto dot = assertion.find('.');
    if (dot == std::string_view::npos) {
        return std::nullopt;
    }
    const auto text = Base64Decode(assertion.substr(0, dot));
    const auto signature = Base64Decode(assertion.substr(dot + 1));
    const auto key = ReadPublicKey(publicPem);
    if (!text || !signature || !key) {
        return std::nullopt;
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // The signature covers the decoded text, not its Base64 form. Only a result of 1 means
    // success; OpenSSL reports a mismatch as 0 and may report other errors as negative values.
    const bool verified =
        EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
        EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
                         reinterpret_cast<const unsigned char*>(text->data()), text->size()) == 1;
    // A failed check leaves entries in OpenSSL's per-thread error queue, where a later call on
    // this thread could take them for its own.
    ERR_clear_error();
    return verified ? std::optional<std::string>(*text) : std::nullopt;
}

}  // namespace Morvane::Testing
