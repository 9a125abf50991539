#pragma once

// Helpers of the settings document tests.

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include <xercesc/parsers/XercesDOMParser.hpp>

namespace Morvane::Dravik::Testing {

// Validates the document text with xmllint against one of the program's schemas (relative
// name, e.g. "protection/self_defense.xsd"), written out once into a folder of its own.
// On failure, xmllint's diagnostics are returned in `diagnostics`.
bool XmllintValidates(std::string_view schemaFile, const std::string& document, std::string& diagnostics);

// Parses the text without validation (the text names no schema); null when it is not
// well-formed.
std::unique_ptr<xercesc::XercesDOMParser> ParseUnvalidated(const std::string& text);

// The text of a document whose root element, in the namespace given, holds `children`.
// It names no schema, so it is read without validation.
std::string UnvalidatedDocument(std::string_view rootName, std::string_view namespaceText, std::string_view children);

// Saves with `save(stream)` and returns what reached the stream, or "<failed>" when the
// save reported failure.
template <class Save>
std::string SavedText(Save save)
{
    std::ostringstream out;
    if (!save(out)) {
        return "<failed>";
    }
    return out.str();
}

}  // namespace Morvane::Dravik::Testing
