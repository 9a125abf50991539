/*
 * Runs VerifyToken on minted tokens and on hand-built ones and compares the code it ends with.
 * MintToken signs a TokenClaims value, Verify turns the result or exception into a number, and a
 * Recorder passed as the callback's user data keeps the scope entries it is handed. Further tests
 * record the log to show which check failed first and that token text stays out of it.
 */
#include "agent_client/TokenVerification.h"
#include "agent_client/ZubErrorException.h"
#include "agent_client/testing/ScopedZubSettings.h"
#include "agent_client/testing/StandInTokens.h"
#include "common/encoding/Base64.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

using namespace Zub;
using Morvane::Testing::MintToken;
using Morvane::Testing::ScopedZubSettings;
using Morvane::Testing::StandInKeySet;
using Morvane::Testing::TokenClaims;

namespace {

struct ScopeEntry {
    std::string tenant, name, path, role;
    bool operator==(const ScopeEntry&) const = default;
};

struct Recorder {
    std::vector<ScopeEntry> entries;
    bool answer = true;

    // Static, so that it can be passed as a plain function pointer; the recorder travels in the
    // user data. The entry is stored before the answer is returned, so a refused entry is counted
    // too. The strings are built from the raw pointers, which therefore must not be null.
    static bool Keep(const char* tenant, const char* name, const char* path, const char* role, void* self)
    {
        auto* recorder = static_cast<Recorder*>(self);
        recorder->entries.push_back({tenant, name, path, role});
        return recorder->answer;
    }
};

std::int64_t Now()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The code the verification ends with: 0 for success, -1 for another exception (code 7 at an entry).
std::int32_t Verify(const std::string& token, Recorder& recorder, const std::string& keySet = StandInKeySet())
{
    // ZubErrorException is caught first so that its own code survives. Other standard exceptions
    // all become -1, which keeps them apart from the numbered failures.
    try {
        VerifyToken(token, keySet, &Recorder::Keep, &recorder);
    } catch (const ZubErrorException& error) {
        return error.Rc();
    } catch (const std::exception&) {
        return -1;
    }
    return 0;
}

// Starts from default claims, so a table row spells out just what differs from a token that
// passes.
TokenClaims With(const std::function<void(TokenClaims&)>& change)
{
    TokenClaims claims;
    change(claims);
    return claims;
}

}  // namespace

TEST(TokenVerification, ChecksKeySignatureTimesAndScope)
{
    // The kid chooses the key: without one the first key is used, so a token signed by the second
    // ends with 9, while a kid that is not in the set ends with 10. Times 30 seconds off on either
    // side pass and 3600 seconds off fail. The HS256 row matters because the public key is no
    // secret: if it were accepted as an HMAC key, anyone holding it could sign tokens.
    const struct {
        const char* name;
        TokenClaims claims;
        std::int32_t rc;
    } cases[] = {
        {"a stand-in token", {}, 0},
        {"second key by kid", With([](TokenClaims& c) { c.keyIndex = 1; c.kidJson = "\"key-2\""; }), 0},
        {"no kid: the first key", With([](TokenClaims& c) { c.kidJson.reset(); }), 0},
        {"no kid, signed by the second key", With([](TokenClaims& c) { c.keyIndex = 1; c.kidJson.reset(); }), 9},
        {"numeric kid", With([](TokenClaims& c) { c.kidJson = "7"; }), -1},
        {"another key under a known kid", With([](TokenClaims& c) { c.keyIndex = 2; }), 9},
        {"unknown kid", With([](TokenClaims& c) { c.keyIndex = 2; c.kidJson = "\"key-other\""; }), 10},
        {"scope as text", With([](TokenClaims& c) { c.scopeJson = "\"admin\""; }), 6},
        {"no scope", With([](TokenClaims& c) { c.scopeJson.reset(); }), 6},
        {"element without role", With([](TokenClaims& c) { c.scopeJson = R"([{"tid":"t"}])"; }), 6},
        {"element with a numeric tid", With([](TokenClaims& c) { c.scopeJson = R"([{"tid":1,"role":"r"}])"; }), 6},
        {"element not an object", With([](TokenClaims& c) { c.scopeJson = "[1]"; }), -1},
        {"empty scope", With([](TokenClaims& c) { c.scopeJson = "[]"; }), 0},
        {"valid in time", With([](TokenClaims& c) { c.expires = Now() + 600; c.notBefore = Now() - 600; }), 0},
        {"within the leeway", With([](TokenClaims& c) { c.expires = Now() - 30; c.notBefore = Now() + 30; }), 0},
        {"expired", With([](TokenClaims& c) { c.expires = Now() - 3600; }), 10},
        {"not yet valid", With([](TokenClaims& c) { c.notBefore = Now() + 3600; }), 10},
        {"alg none", With([](TokenClaims& c) { c.algorithm = "none"; }), 9},
        {"HS256 with the public key as secret", With([](TokenClaims& c) { c.algorithm = "HS256"; }), 9},
    };
    for (const auto& test : cases) {
        Recorder recorder;
        EXPECT_EQ(Verify(MintToken(test.claims), recorder), test.rc) << test.name;
    }
}

TEST(TokenVerification, HandsEveryScopeEntryToTheCallbackUntilOneIsRefused)
{
    TokenClaims claims;
    // The tid and role must be text, but rn and rp are optional. In the second entry rp is a
    // number and in the third both are left out; the callback gets empty text for them, not null.
    claims.scopeJson = R"([{"tid":"t1","rp":"/a","role":"r1"},{"tid":"t2","rn":"n2","rp":7,"role":"r2"},{"tid":"t3","role":"r3"}])";
    const std::string token = MintToken(claims);
    Recorder recorder;
    EXPECT_EQ(Verify(token, recorder), 0);
    EXPECT_EQ(recorder.entries, (std::vector<ScopeEntry>{{"t1", "", "/a", "r1"}, {"t2", "n2", "", "r2"}, {"t3", "", "", "r3"}}));

    Recorder refusing;
    refusing.answer = false;
    EXPECT_EQ(Verify(token, refusing), ZUB_VERIFICATION_FAILED);
    // The token holds three entries, but the first refusal ends the walk, so one is recorded and
    // the verification as a whole fails.
    EXPECT_EQ(refusing.entries.size(), 1u);
}

TEST(TokenVerification, UnknownKidFailsBeforeTheSignatureAndTimesAreNumbers)
{
    ScopedZubSettings settings;
    settings.RecordLog(ZUB_LOG_DBG);
    Recorder recorder;
    TokenClaims claims;
    claims.kidJson = "\"key-9\"";
    EXPECT_EQ(Verify(MintToken(claims), recorder), ZUB_VERIFICATION_FAILED);
    EXPECT_TRUE(settings.HasLine("level=err; message=Key for token with kid key-9 not found in keys")) << settings.Text();
    // With no key found there is nothing to check a signature with, so no line may mention one.
    EXPECT_EQ(settings.Text().find("signature"), std::string::npos);

    // A time claim that is no number, written by hand and signed as it stands.
    const std::string good = MintToken({});
    const auto dot = good.find('.');
    using Morvane::Dravik::Common::Base64UrlEncode;
    // Joins the good token's header with its dot, a new payload, and the last dot with the old
    // signature. That signature was made over the other payload, so the result is the signature
    // code and not one about the time claim.
    const std::string forged = good.substr(0, dot + 1) +
                               Base64UrlEncode(R"({"exp":"tomorrow","scope":[]})") + good.substr(good.rfind('.'));
    EXPECT_EQ(Verify(forged, recorder), ZUB_INVALID_SIGNATURE);

    // Without clearing, lines from the earlier attempts would stay in the record that the next
    // checks search.
    settings.Clear();
    // Resetting also drops the unknown kid set above; otherwise the lookup would fail before the
    // times are looked at.
    claims = {};
    claims.expires = Now() - 3600;
    EXPECT_EQ(Verify(MintToken(claims), recorder), ZUB_VERIFICATION_FAILED);
    EXPECT_TRUE(settings.HasLine("level=err; message=Token has expired"));
    claims = {};
    claims.notBefore = Now() + 3600;
    EXPECT_EQ(Verify(MintToken(claims), recorder), ZUB_VERIFICATION_FAILED);
    EXPECT_TRUE(settings.HasLine("level=err; message=Token is not valid yet"));
}

TEST(TokenVerification, MalformedTokensAndKeySets)
{
    Recorder recorder;
    const std::string token = MintToken({});
    // The empty text, "a.b" and the token with ".x" added do not have exactly three parts, and '!'
    // is outside the base64url alphabet. Broken input ends in an exception without a ZUB code,
    // hence -1.
    for (const std::string& bad : {std::string(), std::string("a.b"), token + ".x", std::string("!!.e30.AA"), std::string("e30.e30.!"),
                                   std::string("W10.e30.AA"), std::string("e30.bm90IGpzb24.AA")}) {
        EXPECT_EQ(Verify(bad, recorder), -1) << bad;
    }
    // A key set that parses but holds no keys has a code of its own, while a key whose modulus
    // cannot be decoded falls under the general -1.
    EXPECT_EQ(Verify(token, recorder, R"({"keys":[]})"), ZUB_INCORRECT_RESPONSE);
    EXPECT_EQ(Verify(token, recorder, R"({"keys":[{"kid":"key-1","kty":"RSA","n":"***","e":"AQAB"}]})"), -1);
    // The recorder was shared by all the attempts above, so this shows that none of them reached
    // the callback.
    EXPECT_TRUE(recorder.entries.empty());
}

TEST(TokenVerification, NoLineShowsTheToken)
{
    ScopedZubSettings settings;
    settings.RecordLog(ZUB_LOG_DBG);
    Recorder recorder;
    TokenClaims claims;
    claims.scopeJson.reset();
    const std::string withoutScope = MintToken(claims);
    EXPECT_EQ(Verify(withoutScope, recorder), ZUB_INVALID_ARGUMENT);
    claims.scopeJson = R"([{"role":"r"}])";
    const std::string badScope = MintToken(claims);
    EXPECT_EQ(Verify(badScope, recorder), ZUB_INVALID_ARGUMENT);
    // The log names the length of the token in place of its text, so the expected line is built
    // from the size of the token that was sent.
    EXPECT_TRUE(settings.HasLine("level=err; message=Token doesn't contain scope claim: <redacted: " +
                                 std::to_string(withoutScope.size()) + " bytes>"))
        << settings.Text();
    EXPECT_TRUE(settings.HasLine("level=err; message=can't parse jwt's scope '<redacted: " +
                                 std::to_string(badScope.size()) + " bytes>"));
    // Looks for single parts, a header from one token and a signature from the other, because a
    // search for the whole token would miss a line that shows a piece of it.
    for (const std::string& part : {withoutScope.substr(0, withoutScope.find('.')), badScope.substr(badScope.rfind('.') + 1)}) {
        EXPECT_EQ(settings.Text().find(part), std::string::npos);
    }
}
