#pragma once

// Internal to the parsing functions of XmlDocument.cpp: the entity resolver that serves
// schemas from the schema folder only.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/sax/InputSource.hpp>
#include <xercesc/util/XMLEntityResolver.hpp>

#include "config/xml/ParserErrorHandler.h"

namespace Morvane::Dravik {

// Serves the schemas that a document or a schema names, resolved against the document's
// or the naming schema's location, when they lie inside the schema folder: the program's
// own schema of that relative name first, else the file of the folder. Anything else (a
// URL, a place outside the folder, a missing schema, any other external entity) is
// refused and reported as an error.
class SchemaResolver final : public xercesc::XMLEntityResolver {
public:
    SchemaResolver(const std::filesystem::path& schemaFolder, ParserErrorHandler& errors);

    xercesc::InputSource* resolveEntity(xercesc::XMLResourceIdentifier* resource) override;

    // Loads the schema with this name (relative to the folder) into the parser's grammar
    // cache; false, with the failure reported, when it cannot be loaded.
    bool LoadDocumentGrammar(xercesc::XercesDOMParser& parser, std::string_view relativeName);

    // True when some schema was served from a file of the folder rather than from the
    // program's own schemas.
    bool ServedFromFolder() const noexcept { return servedFromFolder_; }

    // The path made absolute and lexically normal, without a trailing separator; the
    // current folder for an empty path.
    static std::filesystem::path NormalFolder(const std::filesystem::path& path);

private:
    std::unique_ptr<xercesc::InputSource> Open(const std::string& location, const std::string& base);
    std::unique_ptr<xercesc::InputSource> Refuse(const std::string& message);

    std::filesystem::path folder_;
    ParserErrorHandler& errors_;
    bool servedFromFolder_ = false;
};

}  // namespace Morvane::Dravik
