/*
 * Parses the private key, then runs OpenSSL's digest-and-sign sequence of init, update and final.
 * A failing step throws RsaException at once, while its error is still in OpenSSL's queue, and the
 * handle types release what was made so far.
 */
#include "agent_client/SignRs256.h"

#include "agent_client/OpenSslHandles.h"
#include "agent_client/RsaException.h"

#include <openssl/pem.h>

namespace Zub {
namespace {

// Takes the place of OpenSSL's default callback, which would prompt for a pass phrase on the
// terminal and could block the process.
int NoPassPhrase(char*, int, int, void*)
{
    return 0;
}

OpenSsl::Key ParsePrivateKey(const std::string& pem)
{
    const OpenSsl::Bio bio = OpenSsl::MemoryBioOver(pem);
    OpenSsl::Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassPhrase, nullptr));
    if (!key) {
        throw RsaException("can't read the private key");
    }
    // The PEM reader accepts other key types as well; an EC key, for example, would load and then
    // give a signature that is not RS256.
    if (EVP_PKEY_is_a(key.get(), "RSA") != 1) {
        throw RsaException("the private key is not an RSA key");
    }
    return key;
}

}  // namespace

std::string SignRs256(const ZubRsaKeyPair& pair, std::string_view message)
{
    const OpenSsl::Key key = ParsePrivateKey(pair.privatePem);
    const OpenSsl::DigestContext context(EVP_MD_CTX_new());
    if (!context) {
        throw RsaException("can't create a digest context");
    }
    const OpenSsl::Digest digest(EVP_MD_fetch(nullptr, "SHA256", nullptr));
    if (!digest) {
        throw RsaException("can't find the SHA256 digest");
    }
    if (EVP_DigestSignInit(context.get(), nullptr, digest.get(), nullptr, key.get()) != 1) {
        throw RsaException("can't start signing");
    }
    if (EVP_DigestSignUpdate(context.get(), message.data(), message.size()) != 1) {
        throw RsaException("can't sign the message");
    }
    std::size_t length = 0;
    // With a null buffer this call just reports the size needed; the signature is made by the
    // second call.
    if (EVP_DigestSignFinal(context.get(), nullptr, &length) != 1) {
        throw RsaException("can't learn the signature's length");
    }
    std::string signature(length, '\0');
    // Goes in as the buffer's capacity and comes out as the number of bytes written, so it must
    // start at length. For a 2048-bit key both are 256.
    std::size_t written = length;
    if (EVP_DigestSignFinal(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &written) != 1) {
        throw RsaException("can't finish the signature");
    }
    if (written != length) {
        throw RsaException("the signature's length changed");
    }
    return signature;
}

}  // namespace Zub
