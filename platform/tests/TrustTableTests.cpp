/*
 * Checks the table that ties file content to a stored trust verdict and signer certificate, and
 * the helpers that read thumbprints and display names from certificates. Entries are written
 * through a path but found by the SHA-256 of the content, so the tests copy, change and reopen
 * files to show what a lookup follows. Table tests get a machine root of their own and keep their
 * files in a separate temporary folder; the certificate tests generate their input and use no
 * table.
 */
#include "platform/errors/Win32Error.h"
#include "platform/trust/Certificate.h"
#include "platform/trust/TrustTable.h"
#include "platform/text/TextConversion.h"

#include "common/testing/ScopedMachineRoot.h"
#include "common/testing/RunCommand.h"
#include "common/testing/TempDir.h"
#include "common/testing/TestCertificate.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

using namespace Morvane::Platform;
using namespace Morvane::Platform::Trust;

namespace {

class TrustTableTest : public ::testing::Test {
protected:
    // Written in binary mode and closed before the return, so a following hash sees exactly these
    // bytes.
    std::filesystem::path MakeFile(const std::string& name, const std::string& content)
    {
        const std::filesystem::path path = files_.Path() / name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    Morvane::Testing::ScopedMachineRoot root_;
    Morvane::Testing::TempDir files_;
};

// Lower-cases the digest text to match what sha1sum prints. The cast to unsigned char is needed
// because tolower is undefined for negative char values.
std::string DigestTextNarrow(std::span<const std::uint8_t> digest)
{
    std::string text = Morvane::Platform::Text::WideToUtf8(DigestText(digest));
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

TEST_F(TrustTableTest, AFileWithoutEntryIsUnsignedWithTheLastErrorSet)
{
    const auto file = MakeFile("plain", "no signature here");
    // Cleared first, so that the value checked below can only come from the query.
    SetLastError(0);
    const TrustEntry entry = QueryFileTrust(file);
    EXPECT_EQ(entry.providerResult, TrustResult::NoSignature);
    EXPECT_TRUE(entry.signerCertificate.empty());
    EXPECT_EQ(GetLastError(), TrustResult::NoSignature);
    EXPECT_FALSE(FindCatalogue(*HashFileSha256(file), CataloguePass::Sha256));
}

TEST_F(TrustTableTest, AnEntryAnswersForTheContentUntilTheFileChanges)
{
    const auto file = MakeFile("signed", "signed content");
    const auto twin = MakeFile("twin", "signed content");
    // The two results differ, so a mix-up between them would show. The certificate bytes are only
    // a DER header announcing 0x0100 = 256 bytes that do not follow: the table has to return them
    // as given, without parsing.
    TrustEntry written{TrustResult::Expired, {0x30, 0x82, 0x01, 0x00}, TrustResult::UntrustedRoot};
    ASSERT_EQ(WriteFileEntry(file, written), Error::Success);

    EXPECT_EQ(QueryFileTrust(file), written);
    EXPECT_EQ(QueryFileTrust(twin), written) << "keyed by content, not by path";

    // Appending changes the hash and so the key. The entry itself stays in the table and still
    // answers for the twin.
    std::ofstream(file, std::ios::app) << "tampered";
    EXPECT_EQ(QueryFileTrust(file).providerResult, TrustResult::NoSignature);

    // Rewriting without a certificate removes the one written before.
    ASSERT_EQ(WriteFileEntry(twin, TrustEntry{0, {}, 0}), Error::Success);
    // A stored entry of zeros is not the same as no entry: it comes back as written, while a file
    // without one gives NoSignature.
    EXPECT_EQ(QueryFileTrust(twin), (TrustEntry{0, {}, 0}));
    ASSERT_EQ(RemoveEntry(*HashFileSha256(twin)), Error::Success);
    EXPECT_FALSE(FindEntry(*HashFileSha256(twin)));
}

TEST_F(TrustTableTest, CatalogueMembersAreFoundByTheirPassOnly)
{
    const auto member = MakeFile("member", "catalogued");
    const auto sha256 = *HashFileSha256(member);
    const auto sha1 = *HashFileSha1(member);
    ASSERT_EQ(WriteCatalogueMember(sha256, CataloguePass::Sha256, L"C:\\Windows\\Catalogs\\a.cat"), Error::Success);
    ASSERT_EQ(WriteCatalogueMember(sha1, CataloguePass::Sha1, L"C:\\Windows\\Catalogs\\legacy.cat"), Error::Success);

    EXPECT_EQ(FindCatalogue(sha256, CataloguePass::Sha256), L"C:\\Windows\\Catalogs\\a.cat");
    EXPECT_EQ(FindCatalogue(sha1, CataloguePass::Sha1), L"C:\\Windows\\Catalogs\\legacy.cat");
    // The pass is part of the lookup: the digest is on record, but under the other pass.
    EXPECT_FALSE(FindCatalogue(sha256, CataloguePass::Sha1));
    // A SHA-1 digest has 20 bytes, each written as two hex digits.
    EXPECT_EQ(DigestText(sha1).size(), 40u);
}

TEST_F(TrustTableTest, AFileThatCannotBeReadGivesItsErrorAsAnHResult)
{
    const TrustEntry entry = QueryFileTrust(files_.Path() / "missing");
    // The query wraps the Win32 code as an HRESULT: file not found is 2, giving 0x80070000 + 2.
    // The write below returns the plain code instead.
    EXPECT_EQ(entry.providerResult, 0x80070002u);
    EXPECT_TRUE(entry.signerCertificate.empty());
    EXPECT_EQ(WriteFileEntry(files_.Path() / "missing", TrustEntry{}), Error::FileNotFound);
}

TEST_F(TrustTableTest, AnOpenFileIsReadFromItsStartWhateverItsPosition)
{
    const auto file = MakeFile("signed", "signed content");
    TrustEntry signedEntry;
    signedEntry.providerResult = TrustResult::Verified;
    ASSERT_EQ(WriteFileEntry(file, signedEntry), 0u);
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Moves the offset into the text. A hash taken from here would cover only "d content" and
    // match neither the path's hash nor the entry.
    ASSERT_EQ(::lseek(fd, 5, SEEK_SET), 5);
    EXPECT_EQ(HashOpenFileSha256(fd), HashFileSha256(file));
    EXPECT_EQ(HashOpenFileSha1(fd), HashFileSha1(file));
    EXPECT_EQ(QueryOpenFileTrust(fd), signedEntry);
    ::close(fd);
    SetLastError(0);
    // An invalid descriptor gives Win32 error 6, invalid handle, in the same HRESULT form.
    EXPECT_EQ(QueryOpenFileTrust(-1).providerResult, 0x80070006u);
}

TEST(Certificate, ThumbprintIsTheSha1OfTheDer)
{
    const auto der = Morvane::Testing::MakeCertificate({{"CN", "Signer"}}, {{"CN", "CA"}});
    Morvane::Testing::TempDir dir;
    std::ofstream(dir.Path() / "cert.der", std::ios::binary)
        .write(reinterpret_cast<const char*>(der.data()), static_cast<std::streamsize>(der.size()));
    const auto sha1sum = Morvane::Testing::RunCommand({"sha1sum", (dir.Path() / "cert.der").string()});
    // An independent tool confirms the thumbprint. Its output continues with the file name, so
    // only the 40 digits are compared.
    EXPECT_EQ(sha1sum.output.substr(0, 40), DigestTextNarrow(CertificateThumbprint(der)));
    EXPECT_TRUE(IsCertificate(der));
    // The bytes must be exactly one certificate: one extra byte at the end or one missing byte is
    // enough for a refusal.
    auto longer = der;
    longer.push_back(0);
    EXPECT_FALSE(IsCertificate(longer));
    EXPECT_FALSE(IsCertificate(std::vector<std::uint8_t>(der.begin(), der.end() - 1)));
}

TEST(Certificate, SimpleDisplayNamesFollowTheWindowsOrder)
{
    using Parts = Morvane::Testing::CertificateNameParts;
    // The cases take away the preferred attribute step by step: CN comes before OU, OU before O,
    // and O before the mail address even when the address stands first. Of two CNs the first is
    // used, and an empty name gives no value.
    const std::pair<Parts, std::optional<std::wstring>> cases[] = {
        {{{"C", "US"}, {"O", "Morvane Ltd"}, {"OU", "Builds"}, {"CN", "Morvane Code Signing"}}, L"Morvane Code Signing"},
        {{{"C", "US"}, {"O", "Morvane Ltd"}, {"OU", "Builds"}}, L"Builds"},
        {{{"C", "US"}, {"emailAddress", "sign@morvane.test"}, {"O", "Morvane Ltd"}}, L"Morvane Ltd"},
        {{{"C", "US"}, {"emailAddress", "sign@morvane.test"}}, L"sign@morvane.test"},
        {{{"C", "DE"}, {"L", "Köln"}}, L"DE"},
        {{{"CN", "Zürich Signer"}, {"CN", "Second"}}, L"Zürich Signer"},
        {{}, std::nullopt},
    };
    for (const auto& [parts, name] : cases) {
        // The issuer stays the same in each case, so an answer taken from the wrong name would
        // show at once.
        const auto der = Morvane::Testing::MakeCertificate(parts, {{"CN", "Issuing CA"}, {"O", "CA Org"}});
        EXPECT_EQ(SimpleDisplayName(der, CertificateName::Subject), name) << (name ? name->size() : 0);
        EXPECT_EQ(SimpleDisplayName(der, CertificateName::Issuer), L"Issuing CA");
    }
    SetLastError(0);
    // The header announces three content bytes but only two follow, so the failure comes from
    // parsing and must set the last error.
    const std::vector<std::uint8_t> garbage = {0x30, 0x03, 0x02, 0x01};
    EXPECT_FALSE(SimpleDisplayName(garbage, CertificateName::Subject));
    EXPECT_EQ(GetLastError(), CertificateResult::Asn1BadTag);
}
