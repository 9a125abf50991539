#include "platform/errors/Win32Error.h"
#include "platform/trust/TrustTable.h"

#include "common/testing/ScopedMachineRoot.h"
#include "common/testing/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace Morvane::Platform;
using namespace Morvane::Platform::Trust;

namespace {

class TrustTableTest : public ::testing::Test {
protected:
    std::filesystem::path MakeFile(const std::string& name, const std::string& content)
    {
        const std::filesystem::path path = files_.Path() / name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    Morvane::Testing::ScopedMachineRoot root_;
    Morvane::Testing::TempDir files_;
};

}  // namespace

TEST_F(TrustTableTest, AFileWithoutEntryIsUnsignedWithTheLastErrorSet)
{
    const auto file = MakeFile("plain", "no signature here");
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
    TrustEntry written{TrustResult::Expired, {0x30, 0x82, 0x01, 0x00}, TrustResult::UntrustedRoot};
    ASSERT_EQ(WriteFileEntry(file, written), Error::Success);

    EXPECT_EQ(QueryFileTrust(file), written);
    EXPECT_EQ(QueryFileTrust(twin), written) << "keyed by content, not by path";

    std::ofstream(file, std::ios::app) << "tampered";
    EXPECT_EQ(QueryFileTrust(file).providerResult, TrustResult::NoSignature);

    // Rewriting without a certificate removes the one written before.
    ASSERT_EQ(WriteFileEntry(twin, TrustEntry{0, {}, 0}), Error::Success);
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
    EXPECT_FALSE(FindCatalogue(sha256, CataloguePass::Sha1));
    EXPECT_EQ(DigestText(sha1).size(), 40u);
}

TEST_F(TrustTableTest, AFileThatCannotBeReadGivesItsErrorAsAnHResult)
{
    const TrustEntry entry = QueryFileTrust(files_.Path() / "missing");
    EXPECT_EQ(entry.providerResult, 0x80070002u);
    EXPECT_TRUE(entry.signerCertificate.empty());
    EXPECT_EQ(WriteFileEntry(files_.Path() / "missing", TrustEntry{}), Error::FileNotFound);
}
