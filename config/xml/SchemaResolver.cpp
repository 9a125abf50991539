/*
 * Decides which bytes the XML parser gets when a schema or another external entity is requested.
 * Parser callbacks and the explicit grammar load both go through Open, which turns a location into
 * a path, checks it against the folder and hands back a source that owns its bytes. Failures go
 * through Refuse, which raises the count in the shared error handler; the grammar load reads that
 * count to tell success from failure, so the handler must outlive the resolver.
 */
#include "config/xml/SchemaResolver.h"

#include <fstream>
#include <iterator>

#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/util/BinMemInputStream.hpp>
#include <xercesc/util/XMLResourceIdentifier.hpp>
#include <xercesc/validators/common/Grammar.hpp>

#include "config/xml/XmlText.h"
#include "schemas/SchemaFiles.h"

namespace Morvane::Dravik {

namespace xml = xercesc;
namespace fs = std::filesystem;

namespace {

// An input source that has nothing to read: what a refused entity gets, so that the
// library never falls back to opening the location itself.
class RefusedInputSource final : public xml::InputSource {
public:
    xml::BinInputStream* makeStream() const override { return nullptr; }
};

// An input source over bytes it owns.
class OwnedBytesInputSource final : public xml::InputSource {
public:
    OwnedBytesInputSource(std::string bytes, const std::string& systemId) : bytes_(std::move(bytes))
    {
        setSystemId(XmlChars(ToXmlText(systemId).value_or(u"")));
    }

    xml::BinInputStream* makeStream() const override
    {
        // BufOpt_Reference makes the stream read bytes_ in place without a copy, so this source
        // must stay alive and unchanged while the stream is in use.
        return new xml::BinMemInputStream(reinterpret_cast<const XMLByte*>(bytes_.data()), bytes_.size(),
                                          xml::BinMemInputStream::BufOpt_Reference);
    }

private:
    std::string bytes_;
};

bool HasScheme(const std::string& location)
{
    const auto colon = location.find(':');
    if (colon == std::string::npos || colon == 0) {
        return false;
    }
    for (std::size_t i = 0; i < colon; ++i) {
        const char c = location[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool other = (c >= '0' && c <= '9') || c == '+' || c == '.' || c == '-';
        if (!letter && !(i > 0 && other)) {
            return false;
        }
    }
    return true;
}

// The path below the folder, or empty when the path is not strictly inside it.
fs::path Inside(const fs::path& folder, const fs::path& path)
{
    // Purely a comparison of text, so both paths must already be normal. With folder /s,
    // /s/a/b.xsd gives a/b.xsd, while /t/b.xsd gives ../t/b.xsd and is turned down.
    const fs::path relative = path.lexically_relative(folder);
    if (relative.empty() || relative == "." || *relative.begin() == "..") {
        return {};
    }
    return relative;
}

}  // namespace

SchemaResolver::SchemaResolver(const fs::path& schemaFolder, ParserErrorHandler& errors)
    : folder_(NormalFolder(schemaFolder)), errors_(errors)
{
}

fs::path SchemaResolver::NormalFolder(const fs::path& path)
{
    std::error_code error;
    fs::path result = path.empty() ? fs::current_path(error) : fs::absolute(path, error);
    result = result.lexically_normal();
    // A trailing separator leaves an empty file name, so "/s/" becomes "/s" here. A bare root has
    // no relative part and is kept, as it has nothing to strip.
    if (!result.has_filename() && result.has_relative_path()) {
        result = result.parent_path();
    }
    return result;
}

// The parser takes ownership of the returned source, hence the release() calls. A refusal also
// returns a source, because a null result would let Xerces open the location itself.
xml::InputSource* SchemaResolver::resolveEntity(xml::XMLResourceIdentifier* resource)
{
    const std::string location = XmlToString(resource->getSystemId());
    switch (resource->getResourceIdentifierType()) {
    case xml::XMLResourceIdentifier::SchemaGrammar:
    case xml::XMLResourceIdentifier::SchemaImport:
    case xml::XMLResourceIdentifier::SchemaInclude:
    case xml::XMLResourceIdentifier::SchemaRedefine:
        return Open(location, XmlToString(resource->getBaseURI())).release();
    default:
        return Refuse("the external entity '" + location + "' is not read").release();
    }
}

std::unique_ptr<xml::InputSource> SchemaResolver::Open(const std::string& location, const std::string& base)
{
    if (location.empty()) {
        return Refuse("a schema location is empty");
    }
    if (HasScheme(location)) {
        return Refuse("the schema '" + location + "' is not fetched");
    }
    std::string baseText = base;
    if (baseText.rfind("file://", 0) == 0) {
        baseText.erase(0, 7);
    }
    fs::path baseFolder = folder_;
    // A base ending in '/' is itself the folder; any other base names a file, whose parent folder
    // is used. Without a base, locations start at the schema folder.
    if (!baseText.empty()) {
        baseFolder = baseText.back() == '/' ? fs::path(baseText) : fs::path(baseText).parent_path();
    }
    // An absolute location replaces baseFolder in this join, and ".." parts are folded away, so
    // the check that follows must look at the result and not at the location as written.
    const fs::path target = (baseFolder / location).lexically_normal();
    const fs::path relative = Inside(folder_, target);
    if (relative.empty()) {
        return Refuse("the schema '" + location + "' is outside the schema folder");
    }
    if (const auto text = Tervalis::Schemas::GetSchemaText(relative.generic_string())) {
        return std::make_unique<OwnedBytesInputSource>(std::string(*text), target.string());
    }
    // The check above saw only text. Resolving symbolic links on both sides and checking again
    // refuses a link inside the folder that leads out of it. When the target does not exist, real
    // is empty and the refusal below is reached.
    std::error_code error;
    const fs::path real = fs::canonical(target, error);
    const fs::path realFolder = fs::canonical(folder_, error);
    if (!real.empty() && !Inside(realFolder, real).empty() && fs::is_regular_file(real, error)) {
        std::ifstream input(real, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
        if (input.is_open() && (input.good() || input.eof())) {
            servedFromFolder_ = true;
            return std::make_unique<OwnedBytesInputSource>(std::move(bytes), target.string());
        }
    }
    return Refuse("the schema '" + location + "' is not in the schema folder");
}

std::unique_ptr<xml::InputSource> SchemaResolver::Refuse(const std::string& message)
{
    errors_.ReportError(message);
    return std::make_unique<RefusedInputSource>();
}

bool SchemaResolver::LoadDocumentGrammar(xml::XercesDOMParser& parser, std::string_view relativeName)
{
    const auto errorsBefore = errors_.ErrorCount();
    const auto source = Open(std::string(relativeName), folder_.string() + "/");
    // Open returns a source even on refusal, so the changed error count is what shows the failure.
    if (errors_.ErrorCount() != errorsBefore) {
        return false;
    }
    const xml::Grammar* grammar = parser.loadGrammar(*source, xml::Grammar::SchemaGrammarType, true);
    // Xerces can return no grammar without calling the error handler; reporting it here makes the
    // count differ, so the result below is false.
    if (grammar == nullptr && errors_.ErrorCount() == errorsBefore) {
        errors_.ReportError("the schema '" + std::string(relativeName) + "' cannot be loaded");
    }
    return errors_.ErrorCount() == errorsBefore;
}

}  // namespace Morvane::Dravik
