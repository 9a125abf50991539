/*
 * Gives the settings tests their file and XML helpers. The validating helper writes the document
 * into a temporary folder and runs xmllint on it against a schema folder that is filled on the
 * first call and shared by later ones. The other two work together without a schema: one builds
 * the text of a document around given children, the other parses such text.
 */
#include "config/settings/tests/SettingsTestSupport.h"

#include <fstream>
#include <regex>

#include "common/testing/TempDir.h"
#include "config/tests/XmllintValidator.h"
#include "config/xml/Namespaces.h"
#include "config/xml/XmlDocument.h"
#include "schemas/SchemaFiles.h"

namespace Morvane::Dravik::Testing {

namespace {

namespace fs = std::filesystem;

// The program's schemas as files. The name of an element declaration is an xs:NCName, whose
// white space a schema processor collapses; libxml2 does not, so the names are collapsed
// here for xmllint ("BackupAlertEnabled " declares "BackupAlertEnabled").
const fs::path& SchemaFolder()
{
    static const Morvane::Testing::TempDir folder;
    // Initialised after the folder and only once, so the schemas are written a single time per
    // process.
    static const bool written = [] {
        WriteProgramSchemas(folder.Path());
        const std::regex paddedName(R"re(name="\s*([^"\s]+)\s*")re");
        for (const auto& name : Tervalis::Schemas::GetSchemaFileNames()) {
            // The stream is a temporary, closed at the end of the statement, so each file is
            // complete before xmllint reads it.
            std::ofstream(folder.Path() / name, std::ios::binary | std::ios::trunc)
                << std::regex_replace(std::string(*Tervalis::Schemas::GetSchemaText(name)), paddedName, R"(name="$1")");
        }
        return true;
    }();
    (void)written;
    return folder.Path();
}

}  // namespace

bool XmllintValidates(std::string_view schemaFile, const std::string& document, std::string& diagnostics)
{
    const Morvane::Testing::TempDir work;
    const fs::path documentPath = work.Path() / "document.xml";
    std::ofstream(documentPath, std::ios::binary) << document;
    const XmllintResult result = ValidateWithXmllint(SchemaFolder() / schemaFile, documentPath);
    diagnostics = result.output;
    return result.valid;
}

std::unique_ptr<xercesc::XercesDOMParser> ParseUnvalidated(const std::string& text)
{
    return ParseXmlBuffer(text, {}, {});
}

std::string UnvalidatedDocument(std::string_view rootName, std::string_view namespaceText, std::string_view children)
{
    // Nothing is escaped here, so the children must already be well-formed XML; they may use the
    // prefixes r, xsi and common declared on the root.
    return "<?xml version=\"1.0\"?>\n<r:" + std::string(rootName) + " xmlns:r=\"" + std::string(namespaceText) +
           "\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:common=\"" +
           std::string(ConfigurationNamespaceText) + "\">" + std::string(children) + "</r:" +
           std::string(rootName) + ">\n";
}

}  // namespace Morvane::Dravik::Testing
