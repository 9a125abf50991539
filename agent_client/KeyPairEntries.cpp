// The key-pair entries of Zub.h.

#include "agent_client/EntryGuards.h"
#include "agent_client/ErrorRecord.h"
#include "agent_client/Zub.h"
#include "agent_client/ZubRsaKeyPair.h"

#include <cstring>
#include <string>

using namespace Zub;

namespace {

// The PEM text without a terminating zero; code 11 and nothing copied when it does not fit.
zub_error* CopyPem(const std::string& pem, char* buffer, size_t size, size_t* length) noexcept
{
    *length = pem.size();
    // The length is already stored at this point, so a caller refused for a small buffer still
    // learns how much to allocate. An exact fit is accepted: 450 bytes of text go into a buffer of
    // 450.
    if (size < pem.size()) {
        return MakeError(ZUB_BUFFER_TOO_SMALL);
    }
    std::memcpy(buffer, pem.data(), pem.size());
    return nullptr;
}

}  // namespace

extern "C" {

zub_error* zub_rsa_key_pair_generate(ZubRsaKeyPair** pair) noexcept
{
    if (!pair) {
        return MakeError(ZUB_NULL_ARGUMENT);
    }
    // release() hands ownership to the caller, who gives the pair back through
    // zub_rsa_key_pair_free. If GenerateKeyPair throws, the assignment is not reached and *pair
    // keeps its old value.
    return GuardedKeyPairEntry("failed to generate rsa key pair: ", [&] { *pair = GenerateKeyPair().release(); });
}

zub_error* zub_rsa_key_pair_load(const char* private_pem, size_t private_length, const char* public_pem,
                                 size_t public_length, ZubRsaKeyPair** pair) noexcept
{
    if (!private_pem || !public_pem || !pair) {
        return MakeError(ZUB_NULL_ARGUMENT);
    }
    // Both texts are copied with their explicit lengths, so they need no terminating zero and the
    // caller may drop its buffers after the call.
    return GuardedKeyPairEntry("failed to load rsa key pair: ", [&] {
        *pair = new ZubRsaKeyPair(std::string(private_pem, private_length), std::string(public_pem, public_length));
    });
}

zub_error* zub_rsa_key_pair_free(ZubRsaKeyPair* pair) noexcept
{
    if (!pair) {
        return MakeError(ZUB_NULL_ARGUMENT);
    }
    // The pointer must come from the generate or load entry and is dead afterwards; freeing it
    // twice is undefined behaviour.
    return GuardedKeyPairEntry("failed to delete rsa key pair: ", [&] { delete pair; });
}

zub_error* zub_rsa_key_pair_get_private_key(const ZubRsaKeyPair* pair, char* buffer, size_t size,
                                            size_t* length) noexcept
{
    // A null buffer is refused even with size 0. To ask for the length alone, pass a real pointer
    // with size 0.
    if (!pair || !buffer || !length) {
        return MakeError(ZUB_NULL_ARGUMENT);
    }
    return CopyPem(pair->privatePem, buffer, size, length);
}

zub_error* zub_rsa_key_pair_get_public_key(const ZubRsaKeyPair* pair, char* buffer, size_t size,
                                           size_t* length) noexcept
{
    if (!pair || !buffer || !length) {
        return MakeError(ZUB_NULL_ARGUMENT);
    }
    return CopyPem(pair->publicPem, buffer, size, length);
}

}  // extern "C"
