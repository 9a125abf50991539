/*
 * Checks how a file's signer is found: from its own signature first, otherwise from a catalogue
 * that lists the file's digest. The tests write real files, then register trust entries and
 * catalogue members for them, and the extractor and GetSignerInfo answer from those. Files must
 * have their final content before they are registered, because membership goes by digest and not
 * by path. A recording extractor stands in where the point is whether the catalogue was asked at
 * all. Log capture separates an ordinary "not found", which is silent, from a failure, which is
 * reported.
 */
#include "contracts/protection/files/FileHandle.h"
#include "protection/signatures/CatalogueInfoExtractor.h"
#include "contracts/protection/signatures/SignerInfo.h"
#include "protection/testing/RecordingCatalogueInfoExtractor.h"

#include "common/testing/LogCapture.h"
#include "common/testing/ScopedMachineRoot.h"
#include "common/testing/TempDir.h"
#include "common/testing/TestCertificate.h"
#include "common/windows/QuotedUtf8.h"
#include "platform/fs/PathMapping.h"
#include "platform/trust/TrustTable.h"

#include <gtest/gtest.h>

#include <fstream>

namespace Morvane::Dravik::Tervalis::CatalogueAndSignerTests {

using Morvane::Dravik::Common::Windows::QuotedForLog;
using Morvane::Dravik::Tervalis::Protection::CatalogueInfo;
using Morvane::Dravik::Tervalis::Protection::Testing::RecordingCatalogueInfoExtractor;
using Morvane::Dravik::Tervalis::Protection::Windows::CatalogueInfoExtractor;
using Morvane::Dravik::Tervalis::Protection::Windows::GetSignerInfo;
using Morvane::Testing::ScopedLogCapture;
namespace Trust = Morvane::Platform::Trust;

namespace {

class CatalogueTest : public ::testing::Test {
protected:
    // A file with the content, in Windows form.
    std::wstring MakeFile(const std::string& name, const std::string& content)
    {
        const auto native = dir.Path() / name;
        std::ofstream(native, std::ios::binary) << content;
        return *Morvane::Platform::Fs::ToWindowsPath(native);
    }

    // The trust table functions take native paths while the extractor and GetSignerInfo take
    // Windows ones, so the helpers convert here. The result is dereferenced unchecked: pass only
    // paths that map.
    static std::filesystem::path Native(const std::wstring& path) { return *Morvane::Platform::Fs::ToNativePath(path); }

    static std::vector<std::uint8_t> Sha256(const std::wstring& path)
    {
        // The digest is copied into a vector so that it can be compared with the hash in a
        // CatalogueInfo.
        const auto digest = *Trust::HashFileSha256(Native(path));
        return {digest.begin(), digest.end()};
    }
    static std::vector<std::uint8_t> Sha1(const std::wstring& path)
    {
        const auto digest = *Trust::HashFileSha1(Native(path));
        return {digest.begin(), digest.end()};
    }

    // A catalogue file signed by the certificate, listing the member in the pass.
    void Catalogue(const std::wstring& catalogue, const std::vector<std::uint8_t>& certificate, const std::wstring& member,
                   Trust::CataloguePass pass)
    {
        Trust::TrustEntry entry;
        // The entry belongs to the catalogue file, not to the member: result 0 makes the
        // catalogue's signature count as verified, and its certificate becomes the member's
        // signer.
        entry.providerResult = 0;
        entry.signerCertificate = certificate;
        ASSERT_EQ(Trust::WriteFileEntry(Native(catalogue), entry), 0u);
        // The digest must be of the kind its pass looks up, or the member would not be found.
        const auto digest = pass == Trust::CataloguePass::Sha256 ? Sha256(member) : Sha1(member);
        ASSERT_EQ(Trust::WriteCatalogueMember(digest, pass, catalogue), 0u);
    }

    // Members are built in this order and destroyed in reverse, so the machine root is in place
    // before the files and the extractor, and outlasts them.
    Morvane::Testing::ScopedMachineRoot root;
    Morvane::Testing::TempDir dir;
    CatalogueInfoExtractor extractor;
    // Two different subjects let a test tell from the certificate alone whether the embedded or
    // the catalogue route answered.
    const std::vector<std::uint8_t> catalogueSigner = Morvane::Testing::MakeCertificate({{"CN", "Catalogue Signer"}}, {{"CN", "CA"}});
    const std::vector<std::uint8_t> embeddedSigner = Morvane::Testing::MakeCertificate({{"CN", "Embedded Signer"}}, {{"CN", "CA"}});
};

// The certificate, or "none" as bytes no certificate has.
std::vector<std::uint8_t> Bytes(const boost::optional<Morvane::Dravik::Tervalis::Protection::Windows::SignerCertificate>& signer)
{
    return signer ? signer->Certificate : std::vector<std::uint8_t>{'n', 'o', 'n', 'e'};
}

}  // namespace

TEST_F(CatalogueTest, MembersAreFoundByTheSha256PassThenByTheDefaultPass)
{
    const auto catalogue = MakeFile("system.cat", "catalogue");
    const auto modern = MakeFile("modern.ps1", "Write-Host modern");
    const auto legacy = MakeFile("legacy.ps1", "Write-Host legacy");
    const auto outside = MakeFile("outside.ps1", "Write-Host outside");
    Catalogue(catalogue, catalogueSigner, modern, Trust::CataloguePass::Sha256);
    Catalogue(catalogue, catalogueSigner, legacy, Trust::CataloguePass::Sha1);

    ScopedLogCapture capture;
    // Each member is registered for one pass only, so the hash that comes back shows which pass
    // matched: SHA-256 for modern, SHA-1 for legacy.
    EXPECT_EQ(extractor.ExtractCatalogueInfo(modern, nullptr), (CatalogueInfo{catalogue, Sha256(modern)}));
    EXPECT_EQ(extractor.ExtractCatalogueInfo(legacy, nullptr), (CatalogueInfo{catalogue, Sha1(legacy)}));
    EXPECT_EQ(extractor.ExtractCatalogueInfo(outside, nullptr), CatalogueInfo{});
    // The given handle is the file that is read.
    auto handle = std::make_shared<Windows::FileHandle>(modern);
    EXPECT_EQ(extractor.ExtractCatalogueInfo(L"C:\\some\\other\\name.ps1", handle), (CatalogueInfo{catalogue, Sha256(modern)}));
    // This must come before the missing file is tried: a file in no catalogue logs nothing, while
    // one that cannot be opened does.
    EXPECT_TRUE(capture.Messages().empty());

    const std::wstring missing = modern + L".missing";
    EXPECT_EQ(extractor.ExtractCatalogueInfo(missing, nullptr), CatalogueInfo{});
    EXPECT_TRUE(capture.ContainsSubstring("Couldn't get a handle to " + QuotedForLog(missing) + " to extract its catalogue: "));
}

TEST_F(CatalogueTest, AnEmbeddedSignatureNeverConsultsTheCatalogue)
{
    const auto file = MakeFile("app.exe", "MZ embedded");
    Trust::TrustEntry entry;
    entry.providerResult = Trust::TrustResult::BadDigest;  // whether it verifies is not asked here
    entry.signerCertificate = embeddedSigner;
    ASSERT_EQ(Trust::WriteFileEntry(Native(file), entry), 0u);
    RecordingCatalogueInfoExtractor catalogues;
    // The recorder has an answer ready for this very file, so asking it would be possible; the
    // empty Paths() at the end shows that nobody did.
    catalogues.byPath[file] = {L"C:\\never.cat", {1}};
    EXPECT_EQ(Bytes(GetSignerInfo(file, nullptr, catalogues)), embeddedSigner);
    const auto signer = GetSignerInfo(file, std::make_shared<Windows::FileHandle>(file), catalogues);
    EXPECT_EQ(Bytes(signer), embeddedSigner);
    EXPECT_EQ(signer->SignedPath, file);
    EXPECT_EQ(signer->ProviderResult, Trust::TrustResult::BadDigest);
    // A failed verification does not hide the signer: the certificate and the provider's result
    // are still returned, and the caller has to look at Verified.
    EXPECT_FALSE(signer->Verified);
    EXPECT_TRUE(catalogues.Paths().empty());
}

TEST_F(CatalogueTest, ACatalogueMemberHasTheCataloguesSignerAndAnUnsignedFileNone)
{
    const auto catalogue = MakeFile("system.cat", "catalogue");
    const auto member = MakeFile("member.ps1", "Write-Host member");
    const auto unsignedFile = MakeFile("unsigned.ps1", "Write-Host unsigned");
    Catalogue(catalogue, catalogueSigner, member, Trust::CataloguePass::Sha1);

    ScopedLogCapture capture;
    const auto signer = GetSignerInfo(member, nullptr, extractor);
    EXPECT_EQ(Bytes(signer), catalogueSigner);
    // SignedPath names the file that carries the signature, which is the catalogue here and the
    // file itself for an embedded one.
    EXPECT_EQ(signer->SignedPath, catalogue);
    EXPECT_TRUE(signer->Verified);
    EXPECT_FALSE(GetSignerInfo(unsignedFile, nullptr, extractor));
    EXPECT_TRUE(capture.Messages().empty());

    // Bytes that are no certificate are refused, named by the catalogue they came from.
    Catalogue(catalogue, {0x30, 0x01, 0x00}, member, Trust::CataloguePass::Sha1);
    // The member is still listed, but its catalogue's entry now holds the unusable bytes, so the
    // lookup succeeds and reading the certificate fails. That gives no signer and, unlike the
    // unsigned file, a log message.
    EXPECT_FALSE(GetSignerInfo(member, nullptr, extractor));
    EXPECT_TRUE(capture.ContainsSubstring("Couldn't get certificate context for " + QuotedForLog(catalogue) + ": "));
}

TEST(RecordingCatalogueInfoExtractor, RecordsPathsAndHandles)
{
    RecordingCatalogueInfoExtractor catalogues;
    catalogues.byPath[L"C:\\a.ps1"] = {L"C:\\a.cat", {1, 2}};
    EXPECT_EQ(catalogues.ExtractCatalogueInfo(L"C:\\a.ps1", nullptr), (CatalogueInfo{L"C:\\a.cat", {1, 2}}));
    // A path with no prepared answer gives an empty result but is still recorded, in call order.
    EXPECT_EQ(catalogues.ExtractCatalogueInfo(L"C:\\b.ps1", nullptr), CatalogueInfo{});
    EXPECT_EQ(catalogues.Paths(), (std::vector<std::wstring>{L"C:\\a.ps1", L"C:\\b.ps1"}));
    EXPECT_EQ(catalogues.WithHandle(), (std::vector<bool>{false, false}));
}

TEST(SignatureVerifiesContent, OnlyResultsOfASignatureThatHoldsOverTheContent)
{
    using Morvane::Dravik::Tervalis::Protection::Windows::SignatureVerifiesContent;
    namespace R = Trust::TrustResult;
    // These results fault the certificate or its chain, not the match between signature and
    // content. True therefore means the content is what was signed, not that the signer is
    // trusted.
    for (const std::uint32_t verified : {R::Verified, R::Expired, R::UntrustedRoot, R::Revoked, R::RevocationOffline, R::Chaining}) {
        EXPECT_TRUE(SignatureVerifiesContent(verified)) << std::hex << verified;
    }
    // Here the signature is absent, does not match or could not be judged. The last value is a raw
    // code, showing that false is also the answer beyond the named results listed.
    for (const std::uint32_t failed : {R::NoSignature, R::BadDigest, R::SubjectNotTrusted, R::ExplicitDistrust, R::TimeStamp,
                                       R::FileError, R::SubjectFormUnknown, 0x80070005u}) {
        EXPECT_FALSE(SignatureVerifiesContent(failed)) << std::hex << failed;
    }
}

}  // namespace Morvane::Dravik::Tervalis::CatalogueAndSignerTests
