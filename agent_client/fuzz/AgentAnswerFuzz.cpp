// Fuzz entry point of what the client reads from the agent core and from its callers: the token,
// client, key set, registration, id, folder and zmq answers, and token verification.
//
// The input is each answer in turn, a key set for both a fixed token and the "kid"s "" and
// "fuzz-1", and, split at its first line break, a token and the key set to verify it with (the
// fixed key set when there is no line break). Verification runs at a fixed time. Built as a
// libFuzzer program with -DMORVANE_FUZZ=ON and clang; the normal test program runs it, with the
// address and undefined-behaviour sanitizers, over fixed seeds and random and mutated inputs.

#include "agent_client/AgentAnswers.h"
#include "agent_client/TokenVerification.h"
#include "agent_client/Zub.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace {

void Discard(const char*, void*) {}

bool Accept(const char*, const char*, const char*, const char*, void*)
{
    return true;
}

// A 1024-bit key of the fuzzer's own, and a token it signed (kid "fuzz-1", "exp" in 2100).
const std::string FixedKeySet =
    R"({"keys":[{"kid":"fuzz-1","kty":"RSA","e":"AQAB","n":"sjli7ScTaF6v6ktMW_VczHRtnCF8n0HjNAhJnKcMBxmmSAK81lyacBTICKC0jF95jBjA32tPe0nrzRNZdDcP2CWHJsN9KKVMrG_A-6505Q46nFJ3jBKPTVi2zQTFxYZFpdcmtGRglSRidxNekl-8Cx1haxp_7yjNwgOkLSsmLu8"}]})";

template <class Read>
void Survive(Read read)
{
    try {
        read();
    } catch (const std::exception&) {
        // Failing is allowed; crashing, hanging and leaking are not.
    }
}

}  // namespace

namespace {
const std::string FixedToken =
    "eyJhbGciOiJSUzI1NiIsImtpZCI6ImZ1enotMSIsInR5cCI6IkpXVCJ9."
    "eyJzY29wZSI6W3sidGlkIjoidCIsInJuIjoibiIsInJwIjoiLyIsInJvbGUiOiJyIn1dLCJleHAiOjQxMDI0NDQ4MDB9."
    "LxIyHCvFsfpLIuMv7C-qgemYc_J500L6E0QUiAqRb19OKleZOpB9HUSYubkwjhB55-jNm0viAFBhV_uTVpwSJYt2CMurkTsYxoZ_hRt_lbM2fLWE"
    "xXOXqkBoM3aIpEQ3jVKSdjMHKB49PgecZ7w3zfWJ2zWiTUDxR62jeljqyHg";
}  // namespace

// The fixed token and key set, as seeds for the test runs.
namespace AgentAnswerFuzz {
const std::string& Token()
{
    return FixedToken;
}
const std::string& KeySet()
{
    return FixedKeySet;
}
}  // namespace AgentAnswerFuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool quiet = [] {
        zub_error_free(zub_set_log_callback(Discard, nullptr));
        return true;
    }();
    (void)quiet;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1900000000));

    Survive([&] { Zub::ParseAccessToken(bytes); });
    Survive([&] { Zub::ParseClientCredentials(bytes); });
    Survive([&] { Zub::ParseRegistration(bytes); });
    Survive([&] { Zub::ParseAgentId(bytes); });
    Survive([&] { Zub::ParseTempDirectory(bytes); });
    Survive([&] { Zub::ParseZmq(bytes); });
    Survive([&] { Zub::SelectKey(bytes, ""); });
    Survive([&] { Zub::VerifyToken(FixedToken, bytes, Accept, nullptr, when); });

    const std::size_t split = bytes.find('\n');
    const std::string_view token = bytes.substr(0, split);
    const std::string_view keySet = split == std::string_view::npos ? std::string_view(FixedKeySet) : bytes.substr(split + 1);
    Survive([&] { Zub::VerifyToken(token, keySet, Accept, nullptr, when); });
    return 0;
}
