/*
 * Checks edge cases of saving and reading the self-defense document: default values, an absent
 * against an empty password hash, and certificate errors outside the enumeration. The first three
 * tests go through Saved and, where a value must come back, through Load. The last one feeds
 * hand-written XML to an unvalidated parser and calls BuildSelfDefense directly, so that the
 * reader alone decides.
 */
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "config/settings/SelfDefense.h"
#include "config/settings/SettingsDocuments.h"
#include "config/settings/tests/SettingsFixtures.h"
#include "config/settings/tests/SettingsTestSupport.h"
#include "config/xml/Namespaces.h"

namespace Morvane::Dravik::Testing::SelfDefenseDocumentTests {
namespace {

using namespace Morvane::Dravik::Tervalis::Protection::Cfg;
using Morvane::Dravik::Tervalis::SelfDefenseNamespaces;

std::string Saved(const SelfDefense& document)
{
    return SavedText(
        [&](std::ostream& out) { return SaveSelfDefense(out, document, SelfDefenseNamespaces(), "TervalisSelfDefense"); });
}

std::unique_ptr<SelfDefense> Load(const std::string& text)
{
    std::istringstream input(text);
    return LoadSelfDefense(input, {});
}

TEST(SelfDefenseDocument, WritesTheMinimalElementSetForANewDocument)
{
    EXPECT_EQ(Saved(SelfDefense{}), SelfDefenseFreshFixture);
}

TEST(SelfDefenseDocument, KeepsAnAbsentPasswordHashApartFromAnEmptyOne)
{
    // Absent, empty and filled are three different states; an empty hash that came back as absent,
    // or the reverse, would fail the comparison below.
    for (const auto& hash : {std::optional<std::string>{}, std::optional<std::string>{""},
                             std::optional<std::string>{"5e884898da28047151d0e56f8dc6292773603d0d"}}) {
        SelfDefense document;
        document.PasswordProtection = PasswordProtection{true, hash};
        const auto loaded = Load(Saved(document));
        ASSERT_TRUE(loaded);
        ASSERT_TRUE(loaded->PasswordProtection);
        EXPECT_EQ(loaded->PasswordProtection->UninstallationPasswordHash, hash);
    }
}

TEST(SelfDefenseDocument, RefusesToSaveACertificateErrorOutsideTheEnumeration)
{
    SelfDefense document;
    MicrosoftThumbprint thumbprint;
    thumbprint.Hash = "ffeeddccbbaa99887766554433221100ffeeddcc";
    thumbprint.AllowCertificateError = {CertificateError::UNKNOWN_ERROR, static_cast<CertificateError>(16)};
    document.Thumbprints.Microsoft = {thumbprint};
    // The marker comes back in place of a document, so the error is not dropped silently while the
    // rest is written.
    EXPECT_EQ(Saved(document), "<failed>");
}

// Without validation, a certificate error word outside the enumeration reads as value 0 and
// an element without a word fails the read.
TEST(SelfDefenseDocument, ReadsCertificateErrorsOfAnUnvalidatedDocument)
{
    struct Case {
        const char* text;
        bool read;
        std::vector<CertificateError> errors;
    };
    // The second row shows that leading blanks are skipped and only the first word counts. In the
    // third the lower-case spelling is an unknown word, so it becomes CERT_CHAINING_ERROR, the
    // enumerator with value 0. The empty row fails the whole document.
    const Case cases[] = {
        {"CERT_VERIFICATION_SUCCESS", true, {CertificateError::CERT_VERIFICATION_SUCCESS}},
        {" CRYPT_CERT_REVOKED trailing", true, {CertificateError::CRYPT_CERT_REVOKED}},
        {"cert_verification_success", true, {CertificateError::CERT_CHAINING_ERROR}},
        {"", false, {}},
    };
    for (const auto& c : cases) {
        const std::string text = UnvalidatedDocument(
            "TervalisSelfDefense", ProtectionNamespaceText,
            "<Thumbprints><Microsoft><Hash>ab</Hash><AllowCertificateError>" + std::string(c.text) +
                "</AllowCertificateError></Microsoft></Thumbprints>");
        const auto parser = ParseUnvalidated(text);
        ASSERT_TRUE(parser) << text;
        const auto document = BuildSelfDefense(*parser);
        // For the empty row a null document is the expected result, and the checks inside the if
        // are then skipped.
        ASSERT_EQ(document != nullptr, c.read) << c.text;
        if (document) {
            ASSERT_EQ(document->Thumbprints.Microsoft.size(), 1u);
            EXPECT_EQ(document->Thumbprints.Microsoft[0].AllowCertificateError, c.errors) << c.text;
        }
    }
}


}  // namespace
}  // namespace Morvane::Dravik::Testing::SelfDefenseDocumentTests
