// Key pairs, signatures and assertions, each checked by an independent program: the openssl
// command-line tool.

#include "agent_client/EntryGuards.h"
#include "agent_client/JwkToPem.h"
#include "agent_client/PkiAssertion.h"
#include "agent_client/RsaException.h"
#include "agent_client/SignRs256.h"
#include "agent_client/Zub.h"
#include "agent_client/ZubRsaKeyPair.h"
#include "agent_client/testing/ScopedZubSettings.h"
#include "common/encoding/Base64.h"
#include "common/testing/RunCommand.h"
#include "common/testing/ScopedMachineRoot.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace Zub {
namespace {

using Morvane::Dravik::Common::Base64Decode;
using Morvane::Dravik::Common::Base64UrlEncode;
using Morvane::Testing::RunCommand;
using Morvane::Testing::ScopedMachineRoot;
using Morvane::Testing::ScopedZubSettings;

struct PairDeleter {
    void operator()(ZubRsaKeyPair* pair) const { zub_error_free(zub_rsa_key_pair_free(pair)); }
};
using Pair = std::unique_ptr<ZubRsaKeyPair, PairDeleter>;

int ErrorCode(zub_error* error)
{
    const int rc = error ? error->rc : 0;
    zub_error_free(error);
    return rc;
}

std::string PemOf(const ZubRsaKeyPair& pair, bool privateKey)
{
    size_t length = 0;
    char probe[1];
    const auto get = privateKey ? zub_rsa_key_pair_get_private_key : zub_rsa_key_pair_get_public_key;
    EXPECT_EQ(ErrorCode(get(&pair, probe, 0, &length)), ZUB_BUFFER_TOO_SMALL);
    std::string pem(length, '\0');
    EXPECT_EQ(ErrorCode(get(&pair, pem.data(), pem.size(), &length)), 0);
    return pem;
}

// A generated pair, shared by the tests that only read it (generating one takes a while).
class KeyPairs : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ZubRsaKeyPair* made = nullptr;
        ASSERT_EQ(ErrorCode(zub_rsa_key_pair_generate(&made)), 0);
        pair_ = made;
    }
    static void TearDownTestSuite()
    {
        zub_error_free(zub_rsa_key_pair_free(pair_));
        pair_ = nullptr;
    }

    std::filesystem::path Write(const std::string& name, const std::string& bytes) const
    {
        const auto path = root_.Path() / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    // Whether openssl finds the signature of the message good under the public key PEM.
    bool OpensslVerifies(const std::string& publicPem, const std::string& message, const std::string& signature) const
    {
        const auto result = RunCommand({"openssl", "dgst", "-sha256", "-verify", Write("verify.pem", publicPem).string(),
                                        "-signature", Write("signature.bin", signature).string(),
                                        Write("message.txt", message).string()});
        return result.exitCode == 0 && result.output == "Verified OK\n";
    }

    static ZubRsaKeyPair* pair_;
    ScopedMachineRoot root_;
    ScopedZubSettings settings_;
};

ZubRsaKeyPair* KeyPairs::pair_ = nullptr;

TEST_F(KeyPairs, GeneratedPairIsAPkcs1PrivateKeyAndASubjectPublicKeyInfoThatOpensslAccepts)
{
    const std::string privatePem = PemOf(*pair_, true);
    const std::string publicPem = PemOf(*pair_, false);
    EXPECT_EQ(privatePem.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
    EXPECT_EQ(publicPem.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);

    const auto check = RunCommand({"openssl", "rsa", "-check", "-noout", "-in", Write("private.pem", privatePem).string()});
    EXPECT_EQ(check.exitCode, 0);
    EXPECT_EQ(check.output, "RSA key ok\n");

    const auto text = RunCommand({"openssl", "rsa", "-pubin", "-noout", "-text", "-in", Write("public.pem", publicPem).string()});
    EXPECT_EQ(text.exitCode, 0);
    EXPECT_NE(text.output.find("Public-Key: (2048 bit)"), std::string::npos) << text.output;
    EXPECT_NE(text.output.find("Exponent: 65537 (0x10001)"), std::string::npos) << text.output;

    // The public key is the private key's own.
    const auto derived = RunCommand({"openssl", "rsa", "-pubout", "-in", (root_.Path() / "private.pem").string()});
    EXPECT_EQ(derived.output, publicPem);
}

TEST_F(KeyPairs, SignaturesVerifyWithOpensslAndLeaveThePairAsItWas)
{
    const std::string privateBefore = PemOf(*pair_, true);
    const std::string first = SignRs256(*pair_, "tervalis:1");
    const std::string second = SignRs256(*pair_, "tervalis:1");
    EXPECT_EQ(first.size(), 256u);
    EXPECT_EQ(first, second) << "PKCS#1 v1.5 signatures are deterministic";
    EXPECT_TRUE(OpensslVerifies(PemOf(*pair_, false), "tervalis:1", first));
    EXPECT_FALSE(OpensslVerifies(PemOf(*pair_, false), "tervalis:2", first));
    EXPECT_EQ(PemOf(*pair_, true), privateBefore);
    EXPECT_TRUE(OpensslVerifies(PemOf(*pair_, false), "", SignRs256(*pair_, "")));
}

TEST_F(KeyPairs, AssertionIsTheSignedUnitNameAndNonceInStandardBase64)
{
    zub_set_unit_name("tervalis");
    const std::regex form("tervalis:([0-9]+)");
    for (int round = 0; round < 3; ++round) {
        const std::string assertion = MakePkiAssertion(*pair_);
        const auto dot = assertion.find('.');
        ASSERT_NE(dot, std::string::npos) << assertion;
        const auto text = Base64Decode(assertion.substr(0, dot));
        const auto signature = Base64Decode(assertion.substr(dot + 1));
        ASSERT_TRUE(text && signature) << assertion;
        std::smatch match;
        ASSERT_TRUE(std::regex_match(*text, match, form)) << *text;
        const long nonce = std::stol(match[1]);
        EXPECT_GE(nonce, 1);
        EXPECT_LE(nonce, 65535);
        EXPECT_EQ(match[1].str(), std::to_string(nonce)) << "plain decimal";
        EXPECT_TRUE(OpensslVerifies(PemOf(*pair_, false), *text, *signature));
    }
    EXPECT_EQ(PkiAssertionPrefix, "pki.");

    zub_set_unit_name("");
    const std::string unnamed = MakePkiAssertion(*pair_);
    EXPECT_EQ(Base64Decode(unnamed.substr(0, unnamed.find('.')))->front(), ':');
}

TEST(PkiNonce, RefusesTheHighestDrawAndFoldsTheRestInto1To65535)
{
    const std::pair<std::vector<std::uint32_t>, std::uint16_t> cases[] = {
        {{0}, 1},
        {{65534}, 65535},
        {{65535}, 1},
        {{4294967294u}, 4294967294u % 65535 + 1},
        {{4294967295u, 7}, 8},
        {{4294967295u, 4294967295u, 65534}, 65535},
    };
    for (const auto& [draws, nonce] : cases) {
        std::size_t next = 0;
        EXPECT_EQ(NonceFromDraws([&, &draws = draws] { return draws.at(next++); }), nonce) << draws.front();
        EXPECT_EQ(next, draws.size());
    }
}

TEST_F(KeyPairs, JwkMadeFromThePairsModulusAndExponentVerifiesItsSignature)
{
    const auto modulus = RunCommand({"openssl", "rsa", "-pubin", "-noout", "-modulus", "-in",
                                     Write("public.pem", PemOf(*pair_, false)).string()});
    ASSERT_EQ(modulus.output.rfind("Modulus=", 0), 0u) << modulus.output;
    std::string hex = modulus.output.substr(8);
    hex.erase(hex.find_last_not_of('\n') + 1);
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    const std::string n = Base64UrlEncode(bytes);
    ASSERT_EQ(n.find('='), std::string::npos);

    const std::string pem = JwkToPem(n, "AQAB");
    EXPECT_EQ(pem, PemOf(*pair_, false));
    EXPECT_TRUE(OpensslVerifies(pem, "tervalis:9", SignRs256(*pair_, "tervalis:9")));
    EXPECT_EQ(JwkToPem(n + std::string((4 - n.size() % 4) % 4, '='), "AQAB"), pem) << "fill is taken as well";
}

TEST(JwkToPem, RefusesTextThatIsNotBase64Url)
{
    EXPECT_THROW(JwkToPem("a+b/", "AQAB"), std::invalid_argument);
    EXPECT_THROW(JwkToPem("AQAB", "A"), std::invalid_argument);
}

TEST_F(KeyPairs, GettersCopyExactlyThePemWithoutATerminatingZero)
{
    for (const bool privateKey : {true, false}) {
        const std::string pem = privateKey ? pair_->privatePem : pair_->publicPem;
        const auto get = privateKey ? zub_rsa_key_pair_get_private_key : zub_rsa_key_pair_get_public_key;
        std::vector<char> buffer(pem.size() + 1, 'x');
        size_t length = 0;
        EXPECT_EQ(ErrorCode(get(pair_, buffer.data(), pem.size(), &length)), 0);
        EXPECT_EQ(length, pem.size());
        EXPECT_EQ(std::string(buffer.data(), pem.size()), pem);
        EXPECT_EQ(buffer[pem.size()], 'x') << "no terminating zero";

        std::fill(buffer.begin(), buffer.end(), 'x');
        length = 0;
        zub_error* small = get(pair_, buffer.data(), pem.size() - 1, &length);
        ASSERT_NE(small, nullptr);
        EXPECT_EQ(small->rc, ZUB_BUFFER_TOO_SMALL);
        EXPECT_STREQ(small->message, "Passed buffer is too small");
        zub_error_free(small);
        EXPECT_EQ(length, pem.size());
        EXPECT_EQ(buffer[0], 'x') << "nothing copied";

        EXPECT_EQ(ErrorCode(get(nullptr, buffer.data(), 1, &length)), ZUB_NULL_ARGUMENT);
        EXPECT_EQ(ErrorCode(get(pair_, nullptr, 1, &length)), ZUB_NULL_ARGUMENT);
        EXPECT_EQ(ErrorCode(get(pair_, buffer.data(), 1, nullptr)), ZUB_NULL_ARGUMENT);
    }
}

TEST_F(KeyPairs, CopyHoldsTheSameTexts)
{
    const auto copy = CopyKeyPair(*pair_);
    EXPECT_EQ(copy->privatePem, pair_->privatePem);
    EXPECT_EQ(copy->publicPem, pair_->publicPem);
    EXPECT_NE(copy->privatePem.data(), pair_->privatePem.data());
}

TEST(LoadedKeyPairs, HoldCopiesOfTheGivenBytesUnchecked)
{
    const char privateText[] = {'a', '\0', 'b'};
    ZubRsaKeyPair* loaded = nullptr;
    ASSERT_EQ(ErrorCode(zub_rsa_key_pair_load(privateText, 3, "pub", 3, &loaded)), 0);
    const Pair pair(loaded);
    EXPECT_EQ(pair->privatePem, std::string("a\0b", 3));
    EXPECT_EQ(pair->publicPem, "pub");

    ZubRsaKeyPair* untouched = reinterpret_cast<ZubRsaKeyPair*>(0x1);
    EXPECT_EQ(ErrorCode(zub_rsa_key_pair_load(nullptr, 0, "", 0, &untouched)), ZUB_NULL_ARGUMENT);
    EXPECT_EQ(ErrorCode(zub_rsa_key_pair_load("", 0, nullptr, 0, &untouched)), ZUB_NULL_ARGUMENT);
    EXPECT_EQ(ErrorCode(zub_rsa_key_pair_load("", 0, "", 0, nullptr)), ZUB_NULL_ARGUMENT);
    EXPECT_EQ(ErrorCode(zub_rsa_key_pair_generate(nullptr)), ZUB_NULL_ARGUMENT);
    EXPECT_EQ(ErrorCode(zub_rsa_key_pair_free(nullptr)), ZUB_NULL_ARGUMENT);
    EXPECT_EQ(untouched, reinterpret_cast<ZubRsaKeyPair*>(0x1));
}

TEST(LoadedKeyPairs, EmptyTextsLoadAndSigningWithThemFailsWithOpensslsText)
{
    ScopedZubSettings settings;
    settings.RecordLog(ZUB_LOG_ERR);
    ZubRsaKeyPair* loaded = nullptr;
    ASSERT_EQ(ErrorCode(zub_rsa_key_pair_load("", 0, "", 0, &loaded)), 0);
    const Pair pair(loaded);

    zub_error* error = GuardedEntry([&] { SignRs256(*pair, "tervalis:1"); });
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->rc, ZUB_INTERNAL_ERROR);
    const std::string message = error->message;
    zub_error_free(error);
    EXPECT_EQ(message.rfind("error:", 0), 0u) << "OpenSSL's text: " << message;
    EXPECT_TRUE(settings.HasLine("level=err; message=internal error has occurred: " + message));
}

TEST(LoadedKeyPairs, KeysThatAreNotUnencryptedRsaKeysDoNotSign)
{
    ScopedMachineRoot root;
    const auto ec = RunCommand({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"});
    ASSERT_EQ(ec.exitCode, 0);
    const ZubRsaKeyPair ecPair(ec.output, "");
    EXPECT_THROW(SignRs256(ecPair, "x"), RsaException);

    const auto rsa = RunCommand({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024",
                                 "-aes-128-cbc", "-pass", "pass:secret"});
    ASSERT_EQ(rsa.exitCode, 0);
    const ZubRsaKeyPair encrypted(rsa.output, "");
    EXPECT_THROW(SignRs256(encrypted, "x"), RsaException) << "no pass phrase is asked for";
}

}  // namespace
}  // namespace Zub
