/*
 * Builds rule documents as text for the tests, reads fixture files and checks documents against
 * the program's schemas with xmllint. RuleDocumentText fills in a minimal rule and passes it to
 * DocumentText, which adds the root element and its namespaces.
 */
#include "cryptomining/tests/RulesDocumentTestSupport.h"

#include <fstream>

#include "common/testing/FileText.h"
#include "config/tests/XmllintValidator.h"
#include "config/xml/Namespaces.h"

namespace Morvane::Dravik::CryptominingProtection::Rules::Cfg::Testing {

namespace fs = std::filesystem;

std::string Fixture(std::string_view name)
{
    // An absolute name would replace the fixture folder, as path's operator/ does, so names should
    // be relative.
    return Morvane::Testing::ReadFileText(fs::path(MORVANE_CRYPTOMINING_FIXTURE_DIR) / name);
}

std::string DocumentText(std::string_view rootName, std::string_view schema, std::string_view children)
{
    // The arguments are inserted without escaping, so children must already be well-formed XML.
    const std::string ns(CryptominerRulesNamespaceText);
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<cp:" + std::string(rootName) + " xmlns:cp=\"" + ns +
           "\" xmlns:xsi=\"" + std::string(SchemaInstanceNamespaceText) + "\" xsi:schemaLocation=\"" + ns + " " +
           std::string(schema) + "\">" + std::string(children) + "</cp:" + std::string(rootName) + ">\n";
}

std::string RuleDocumentText(std::string_view conditions)
{
    // The conditions follow the metadata inside the document's single rule, whose id is 1.
    return DocumentText("CryptominerRules", "rules.xsd",
                        "<Version>1</Version><AutoTerminate>false</AutoTerminate>"
                        "<CollectTelemetry>false</CollectTelemetry><Rule><RuleMetadata><ID>1</ID><Name>one</Name>"
                        "<ShouldAlertUser>false</ShouldAlertUser></RuleMetadata>" +
                            std::string(conditions) + "</Rule>");
}

SchemaFolder::SchemaFolder() { Dravik::Testing::WriteProgramSchemas(Path()); }

::testing::AssertionResult SchemaFolder::Validates(std::string_view schema, const std::string& text) const
{
    const Morvane::Testing::TempDir work;
    const fs::path document = work.Path() / "document.xml";
    // The unnamed stream closes at the end of this statement, so the text is on disk before
    // xmllint reads it.
    std::ofstream(document, std::ios::binary) << text;
    const auto result = Dravik::Testing::ValidateWithXmllint(Path() / schema, document);
    if (result.valid) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << result.output << "\n" << text;
}

}  // namespace Morvane::Dravik::CryptominingProtection::Rules::Cfg::Testing
