/*
 * Runs the real signature verifier over fixture images whose signatures are entries in a trust
 * table, and checks the verdict, the reason and the log lines of each answer. A helper writes an
 * image and its entry, a process record is taken from the image, and the verifier is asked about
 * that record. The verifier shares a manual clock, a configuration document and a list of
 * untrusted signers with the fixture, so a test can move time or change a list between two
 * questions. Whether an answer came from the cache is read from the log, since the verdict alone
 * doesn't show it. The last test covers the recording double instead.
 */
#include "protection/signatures/SignatureVerifier.h"
#include "protection/signatures/CatalogueInfoExtractor.h"
#include "protection/testing/RecordingSignatureVerifier.h"

#include "common/logging/Logger.h"
#include "common/testing/LogCapture.h"
#include "common/testing/ScopedMachineRoot.h"
#include "common/testing/TestCertificate.h"
#include "common/testing/TestImages.h"
#include "common/time/testing/ManualClock.h"
#include "common/windows/QuotedUtf8.h"
#include "platform/text/TextConversion.h"
#include "platform/trust/Certificate.h"
#include "platform/trust/TrustTable.h"
#include "protection/processes/ProcessInfoCollection.h"
#include "restoration/files/FileInfoProvider.h"
#include "restoration/testing/RecordingIconExtractor.h"
#include "updates/testing/FakeHashListHandler.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <sstream>

namespace Morvane::Dravik::Tervalis::SignatureVerifierTests {

using Morvane::Dravik::Common::Testing::ManualClock;
using Morvane::Dravik::Common::Windows::QuotedForLog;
using Morvane::Dravik::Tervalis::Protection::MonitoredReason;
using Morvane::Dravik::Tervalis::Protection::Cfg::CertificateError;
using Morvane::Dravik::Tervalis::Protection::Windows::SignatureVerifier;
using Morvane::Testing::ScopedLogCapture;
using Morvane::Testing::TestImage;
namespace Trust = Morvane::Platform::Trust;
namespace R = Morvane::Platform::Trust::TrustResult;

namespace {

using Reason = boost::optional<MonitoredReason>;

// The thumbprint as UTF-8 digest text, the form in which the configuration document lists signers.
std::string Hex(const std::vector<std::uint8_t>& certificate)
{
    return Morvane::Platform::Text::WideToUtf8(Trust::DigestText(Trust::CertificateThumbprint(certificate)));
}

// An empty reason becomes "none", so that a failed comparison prints words and not an optional.
std::string ReasonText(const Reason& reason)
{
    return reason ? Protection::MonitoredReasonText(*reason) : "none";
}

class SignatureVerifierTest : public ::testing::Test {
protected:
    // The document must be filled before the two Update calls that hand it on. The certificates
    // used here are declared after the verifier but are ready all the same: every member
    // initialiser runs before this body.
    SignatureVerifierTest()
    {
        document->Thumbprints.Morvane.push_back(Hex(makerSigner));
        // The Microsoft list pairs a thumbprint with the errors it is listed for, while the
        // maker's list holds bare thumbprints. The two signers get different errors on purpose: an
        // untrusted root is then accepted for the first and refused for the second.
        document->Thumbprints.Microsoft.push_back({{CertificateError::CERT_UNTRUSTEDROOT_ERROR}, Hex(microsoftSigner)});
        document->Thumbprints.Microsoft.push_back({{CertificateError::CERT_EXPIRED_ERROR}, Hex(otherMicrosoftSigner)});
        processes.Update(nullptr, document);
        MakeVerifier(1);
    }

    // Replaces the verifier, and its cache with it. The new one knows no thumbprints until Update
    // has run, so the two steps belong together.
    void MakeVerifier(std::int32_t hours)
    {
        verifier.emplace(clock, hours, processes, catalogues, files, untrustedSigners);
        verifier->Update(nullptr, document);
    }

    // An image with a trust entry: the provider's result, and the signer and its chain status.
    TestImage Signed(const std::string& name, std::uint32_t result, const std::vector<std::uint8_t>& certificate = {},
                     std::uint32_t chainPolicyError = 0)
    {
        const TestImage image = images.Pe(name, name);
        // Unsigned is told by the absence of an entry: nothing is written for NoSignature without
        // a certificate.
        if (result != R::NoSignature || !certificate.empty()) {
            Trust::TrustEntry entry{result, certificate, chainPolicyError};
            // EXPECT and not ASSERT, because an ASSERT returns without a value and can't be used
            // in a function that returns one.
            EXPECT_EQ(Trust::WriteFileEntry(image.native, entry), 0u);
        }
        return image;
    }

    // A member of a catalogue signed with the result, listed in the pass.
    TestImage CatalogueMember(const std::string& name, std::uint32_t catalogueResult, Trust::CataloguePass pass)
    {
        // The member's own entry is a bad digest without a certificate, so only the catalogue can
        // make it trusted.
        const TestImage image = Signed(name, R::BadDigest);
        // The catalogue is a signed file with an entry of its own, and its result is the one a
        // test chooses: R::Expired here gives the "expired, by catalogue" case.
        const TestImage catalogue = Signed(name + ".cat", catalogueResult, testSigner);
        const auto sha256 = *Trust::HashFileSha256(image.native);
        const auto sha1 = *Trust::HashFileSha1(image.native);
        // Each pass is given its own kind of digest, so a member listed for the SHA-256 pass is
        // written under its SHA-256 hash and not under its SHA-1 hash.
        EXPECT_EQ(pass == Trust::CataloguePass::Sha256 ? Trust::WriteCatalogueMember(sha256, pass, catalogue.path)
                                                       : Trust::WriteCatalogueMember(sha1, pass, catalogue.path),
                  0u);
        return image;
    }

    // The test's own pid, so the record names a process that is running while the verifier is
    // asked.
    ProcessInfo ProcessOf(const TestImage& image) { return images.ProcessOf(image, static_cast<std::uint32_t>(::getpid())); }

    bool Trusted(const ProcessInfo& process, Reason& reason) { return verifier->IsSignatureTrusted(process, &reason); }

    // Declared first, so the machine root exists before the members below are built and outlives
    // them. The clock likewise comes before the members that are given it.
    Morvane::Testing::ScopedMachineRoot root;
    Morvane::Testing::TestImages images;
    ManualClock clock;
    Protection::ProcessInfoCollection processes{clock};
    std::shared_ptr<Protection::Windows::CatalogueInfoExtractor> catalogues =
        std::make_shared<Protection::Windows::CatalogueInfoExtractor>();
    std::shared_ptr<Windows::FileInfoProvider> files = std::make_shared<Windows::FileInfoProvider>(
        clock, 1, catalogues, std::make_shared<Testing::RecordingIconExtractor>());
    std::shared_ptr<Testing::FakeHashListHandler> untrustedSigners = std::make_shared<Testing::FakeHashListHandler>();
    std::shared_ptr<Protection::Cfg::SelfDefense> document = std::make_shared<Protection::Cfg::SelfDefense>();
    // Optional because it is built in the constructor's body and built again by a test that needs
    // another cache lifetime.
    std::optional<SignatureVerifier> verifier;

    // In neither list of the document: trust in this signer has to come from the verification
    // result.
    const std::vector<std::uint8_t> testSigner = Morvane::Testing::MakeCertificate({{"CN", "Test Signer"}}, {{"CN", "Test CA"}});
    const std::vector<std::uint8_t> makerSigner = Morvane::Testing::MakeCertificate({{"CN", "Morvane Ltd"}}, {{"CN", "Test CA"}});
    const std::vector<std::uint8_t> microsoftSigner =
        Morvane::Testing::MakeCertificate({{"CN", "Microsoft Windows"}}, {{"CN", "Microsoft Root"}});
    const std::vector<std::uint8_t> otherMicrosoftSigner =
        Morvane::Testing::MakeCertificate({{"CN", "Microsoft Corporation"}}, {{"CN", "Microsoft Root"}});
};

}  // namespace

TEST_F(SignatureVerifierTest, TheVerdictsOverFixtureFilesAndTrustEntries)
{
    // The image is a function, so its files are created only when its case runs. The reason is
    // independent of the verdict: an expired embedded signature is trusted and still reports
    // CertificateNotValid.
    struct Case {
        const char* name;
        std::function<TestImage()> image;
        bool trusted;
        Reason reason;
        bool impersonatedRetry;
    };
    // The Microsoft rows show what decides. ms.exe has an untrusted root and is listed with that
    // error: trusted, without a retry. ms-other.exe has the same result but is listed for expiry:
    // refused after a retry. ms-tampered.exe has the signer and chain status of ms.exe, but its
    // result is a bad digest, so the listing doesn't help it.
    const Case cases[] = {
        {"unsigned", [&] { return Signed("unsigned.exe", R::NoSignature); }, false, MonitoredReason::CertificateNotValid, false},
        {"signed by a test CA", [&] { return Signed("signed.exe", R::Verified, testSigner); }, true, boost::none, false},
        {"a catalogue member found by the SHA-256 pass",
         [&] { return CatalogueMember("modern.exe", R::Verified, Trust::CataloguePass::Sha256); }, true,
         MonitoredReason::CertificateNotValid, false},
        {"a legacy member found by the default pass",
         [&] { return CatalogueMember("legacy.exe", R::Verified, Trust::CataloguePass::Sha1); }, true,
         MonitoredReason::CertificateNotValid, false},
        {"expired, embedded", [&] { return Signed("expired.exe", R::Expired, testSigner); }, true,
         MonitoredReason::CertificateNotValid, false},
        {"expired, by catalogue", [&] { return CatalogueMember("expired-member.exe", R::Expired, Trust::CataloguePass::Sha256); },
         true, MonitoredReason::CertificateNotValid, false},
        {"another failure retried impersonated", [&] { return Signed("digest.exe", R::BadDigest, testSigner); }, false,
         MonitoredReason::CertificateNotValid, true},
        {"Microsoft issuee, untrusted root, listed with that error",
         [&] { return Signed("ms.exe", R::UntrustedRoot, microsoftSigner, R::UntrustedRoot); }, true,
         MonitoredReason::CertificateNotValid, false},
        {"Microsoft issuee, untrusted root, listed with another error",
         [&] { return Signed("ms-other.exe", R::UntrustedRoot, otherMicrosoftSigner, R::UntrustedRoot); }, false,
         MonitoredReason::CertificateNotValid, true},
        {"a verified maker thumbprint", [&] { return Signed("maker.exe", R::UntrustedRoot, makerSigner, R::UntrustedRoot); },
         true, MonitoredReason::CertificateNotValid, false},
        // The faults: facts of a signature that does not verify grant nothing.
        {"a maker thumbprint on a tampered image", [&] { return Signed("maker-tampered.exe", R::BadDigest, makerSigner); },
         false, MonitoredReason::CertificateNotValid, true},
        {"a listed Microsoft thumbprint on a tampered image",
         [&] { return Signed("ms-tampered.exe", R::BadDigest, microsoftSigner, R::UntrustedRoot); }, false,
         MonitoredReason::CertificateNotValid, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The image and the record are made before the capture starts, so the log holds only what
        // the verification wrote.
        const ProcessInfo process = ProcessOf(c.image());
        ScopedLogCapture log;
        Reason reason;
        EXPECT_EQ(Trusted(process, reason), c.trusted);
        EXPECT_EQ(ReasonText(reason), ReasonText(c.reason));
        // A retry is recognised by its failure lines: either the impersonation failed or the
        // verification under it did. Which of the two appears may depend on the rights the test
        // runs with, so both count.
        const bool retried = log.ContainsSubstring("Failed to impersonate process ") ||
                             log.ContainsSubstring("Failed to Verify Signature through impersonation of process ");
        EXPECT_EQ(retried, c.impersonatedRetry);
        EXPECT_TRUE(log.Contains(QuotedForLog(process.imagePath) + "'s certificate " + (c.trusted ? "has been" : "couldn't be") +
                                 " verified"));
    }
}

// The certificate can still be read from a tampered image, so its thumbprint is present and
// matches the maker's. The checks on the signer must therefore depend on SignerVerified and not on
// the thumbprint alone.
TEST_F(SignatureVerifierTest, ATamperedImageCarryingTheMakersCertificatePassesNoSignerTest)
{
    const auto process = ProcessOf(Signed("maker-tampered.exe", R::BadDigest, makerSigner));
    const FileInfo info = files->ReadVersionInfo(process.imagePath, nullptr);
    EXPECT_TRUE(info.Thumbprint);
    EXPECT_FALSE(info.SignerVerified);
    EXPECT_FALSE(processes.HasTrustedThumbprint(info));
    EXPECT_FALSE(processes.IsMorvaneSigned(info));
    Reason reason;
    EXPECT_FALSE(Trusted(process, reason));
}

TEST_F(SignatureVerifierTest, AnImageReplacedBySignedContentAfterItsStartIsNotTrustedNorCached)
{
    const auto image = Signed("app.exe", R::NoSignature);
    // The record is taken before the replacement, so it describes the old content, while the file
    // on disk then verifies with a listed maker's certificate.
    const ProcessInfo process = ProcessOf(image);
    images.Replace(image, "a signed program");
    ASSERT_EQ(Trust::WriteFileEntry(image.native, Trust::TrustEntry{R::Verified, makerSigner, 0}), 0u);
    // Asked twice: had the first refusal been cached, the second answer would log "verified
    // (cache)" instead of comparing the content again.
    for (int i = 0; i < 2; ++i) {
        ScopedLogCapture log;
        Reason reason;
        EXPECT_FALSE(Trusted(process, reason));
        EXPECT_EQ(ReasonText(reason), "CertificateNotValid");
        EXPECT_FALSE(log.ContainsSubstring("verified (cache)"));
        EXPECT_TRUE(log.ContainsSubstring("no longer holds the content it was started from"));
    }
}

TEST_F(SignatureVerifierTest, AnUntrustedSignerIsRefusedAndThatIsCached)
{
    const auto process = ProcessOf(Signed("listed.exe", R::Verified, testSigner));
    const auto thumbprint = Trust::CertificateThumbprint(testSigner);
    // The handler takes the raw digest bytes, unlike the document, which takes text. The signature
    // itself verifies, so the list alone causes the refusal.
    untrustedSigners->Add(Morvane::Dravik::Common::Sha1Hash(thumbprint.begin(), thumbprint.end()));
    ScopedLogCapture log;
    Reason reason;
    EXPECT_FALSE(Trusted(process, reason));
    EXPECT_EQ(ReasonText(reason), "CertificateInBlackList");
    std::ostringstream record;
    record << process;
    EXPECT_TRUE(log.Contains(record.str() + " will not be trusted since it's signature thumbprint is in the untrusted signers hash list"));
    // Cleared so that the second answer must supply the reason itself: the cache has to keep the
    // reason along with the verdict.
    reason = boost::none;
    EXPECT_FALSE(Trusted(process, reason));
    EXPECT_EQ(ReasonText(reason), "CertificateInBlackList");
    EXPECT_TRUE(log.Contains(QuotedForLog(process.imagePath) + "'s certificate couldn't be verified (cache)"));
}

TEST_F(SignatureVerifierTest, ATimeStampFailureIsVerifiedEveryTime)
{
    const auto process = ProcessOf(Signed("stamp.exe", R::TimeStamp, testSigner));
    const std::string line = "Verification of " + QuotedForLog(process.imagePath) + " by embedded certificate: unknown error (2148098053)";
    ScopedLogCapture log;
    // Counts the messages equal to the whole line among those captured so far.
    const auto count = [&] {
        const auto messages = log.Messages();
        return std::count(messages.begin(), messages.end(), line);
    };
    EXPECT_FALSE(verifier->IsSignatureTrusted(process, nullptr));
    const auto once = count();
    EXPECT_GE(once, 1);
    EXPECT_FALSE(verifier->IsSignatureTrusted(process, nullptr));
    // One question may log the line more than once, so the test asks for twice the first count and
    // not for a fixed number. A cached second answer would leave the count unchanged.
    EXPECT_EQ(count(), 2 * once);
    EXPECT_FALSE(log.ContainsSubstring("verified (cache)"));
}

TEST_F(SignatureVerifierTest, CachedEntriesLiveForTheirLifetimeToTheNanosecond)
{
    const auto process = ProcessOf(Signed("signed.exe", R::Verified, testSigner));
    // The end of the lifetime is inclusive. With 1 hour, the entry still answers at exactly 1 hour
    // and is cleared a nanosecond later. With 0 hours, it answers only as long as the clock hasn't
    // moved.
    for (const std::int32_t hours : {1, 0}) {
        SCOPED_TRACE(hours);
        MakeVerifier(hours);
        EXPECT_TRUE(verifier->IsSignatureTrusted(process, nullptr));
        clock.Advance(std::chrono::hours(hours));
        ScopedLogCapture log;
        EXPECT_TRUE(verifier->IsSignatureTrusted(process, nullptr));
        EXPECT_TRUE(log.Contains(QuotedForLog(process.imagePath) + "'s certificate has been verified (cache)"));
        // Without this, the cache line of the previous question would fail the last check of the
        // loop.
        log.Clear();
        clock.Advance(std::chrono::nanoseconds(1));
        EXPECT_TRUE(verifier->IsSignatureTrusted(process, nullptr));
        EXPECT_TRUE(log.Contains("Clearing signature verification cache entry for " + QuotedForLog(process.imagePath)));
        EXPECT_FALSE(log.ContainsSubstring("verified (cache)"));
    }
    ScopedLogCapture log;
    // The loop's last question stored a fresh entry and the clock hasn't moved since, so it would
    // still be valid even with a lifetime of 0. Only the clearing explains why the next answer
    // doesn't come from the cache.
    verifier->ClearCache();
    EXPECT_TRUE(log.Contains("Cleared all cached signature verifications"));
    EXPECT_TRUE(verifier->IsSignatureTrusted(process, nullptr));
    EXPECT_FALSE(log.ContainsSubstring("verified (cache)"));
}

TEST_F(SignatureVerifierTest, AnUnreadableImageIsNotReadableAndARecordWithoutHashIsNeverCached)
{
    const auto image = Signed("gone.exe", R::Verified, testSigner);
    ProcessInfo process = ProcessOf(image);
    // Removed after the record was taken, so the record names a path that no longer exists.
    std::filesystem::remove(image.native);
    EXPECT_FALSE(verifier->IsSignatureReadable(process));

    const auto present = ProcessOf(Signed("present.exe", R::Verified, testSigner));
    ProcessInfo withoutHash = present;
    // The file stays in place and verifies. Only the record lacks its hash, which must prevent
    // neither reading nor trust.
    withoutHash.imageHash = {};
    ScopedLogCapture log;
    EXPECT_TRUE(verifier->IsSignatureReadable(withoutHash));
    EXPECT_TRUE(verifier->IsSignatureTrusted(withoutHash, nullptr));
    EXPECT_FALSE(log.ContainsSubstring("verified (cache)"));
}

TEST_F(SignatureVerifierTest, UpdateTakesTheFirstOfARepeatedThumbprintAndRefusesAMalformedOne)
{
    const auto process = ProcessOf(Signed("ms.exe", R::UntrustedRoot, microsoftSigner, R::UntrustedRoot));
    auto repeated = std::make_shared<Protection::Cfg::SelfDefense>();
    // The fixture's document would trust this image. Here expiry comes first and the untrusted
    // root second, so a refusal shows that the first entry counts: taking the last one, or joining
    // both, would trust it.
    repeated->Thumbprints.Microsoft.push_back({{CertificateError::CERT_EXPIRED_ERROR}, Hex(microsoftSigner)});
    repeated->Thumbprints.Microsoft.push_back({{CertificateError::CERT_UNTRUSTEDROOT_ERROR}, Hex(microsoftSigner)});
    verifier->Update(document, repeated);
    EXPECT_FALSE(verifier->IsSignatureTrusted(process, nullptr));

    auto malformed = std::make_shared<Protection::Cfg::SelfDefense>();
    // Three hex digits can't form whole bytes, let alone a thumbprint. Update throws instead of
    // skipping the entry.
    malformed->Thumbprints.Microsoft.push_back({{CertificateError::CERT_EXPIRED_ERROR}, "ABC"});
    EXPECT_THROW(verifier->Update(repeated, malformed), std::exception);
}

// The double finds its answer by image path and hands out the preset reason even with a trusted
// verdict. Readability is true here without any preparation. Calls are kept in order, with the
// path where the call has a process.
TEST(RecordingSignatureVerifier, AnswersFromItsSetsAndRecordsCalls)
{
    Protection::Testing::RecordingSignatureVerifier verifier;
    ProcessInfo process;
    process.imagePath = L"C:\\a.exe";
    verifier.trusted.insert(process.imagePath);
    verifier.reason = MonitoredReason::CertificateNotValid;
    Reason reason;
    EXPECT_TRUE(verifier.IsSignatureTrusted(process, &reason));
    EXPECT_EQ(ReasonText(reason), "CertificateNotValid");
    EXPECT_TRUE(verifier.IsSignatureReadable(process));
    verifier.ClearCache();
    EXPECT_EQ(verifier.Calls(), (std::vector<std::string>{"IsSignatureTrusted C:\\a.exe", "IsSignatureReadable C:\\a.exe", "ClearCache"}));
}

}  // namespace Morvane::Dravik::Tervalis::SignatureVerifierTests
