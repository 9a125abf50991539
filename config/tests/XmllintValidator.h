#pragma once

// Test helper: an independent check of documents against the program's schemas with
// xmllint (libxml2), the schemas written out of the program into a folder.

#include <filesystem>
#include <string>

namespace Morvane::Dravik::Testing {

// Writes every embedded schema into the folder under its relative name.
void WriteProgramSchemas(const std::filesystem::path& folder);

struct XmllintResult {
    bool valid = false;
    std::string output;
};

// xmllint --noout --nonet --schema <schema> <document>.
XmllintResult ValidateWithXmllint(const std::filesystem::path& schema, const std::filesystem::path& document);

}  // namespace Morvane::Dravik::Testing
