#pragma once

// Helpers of the rules document tests: fixtures, documents built around a few children,
// and xmllint's verdict on saved texts.

#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "common/testing/TempDir.h"

namespace Morvane::Dravik::CryptominingProtection::Rules::Cfg::Testing {

// The text of a fixture of cryptomining/tests/fixtures.
std::string Fixture(std::string_view name);

// A document of the given root element ("CryptominerRules" or "Update") in the rules
// namespace, naming the given schema, around the children.
std::string DocumentText(std::string_view rootName, std::string_view schema, std::string_view children);

// A rules document with Version 1, both switches false and one rule (ID 1) whose
// conditions are the given elements.
std::string RuleDocumentText(std::string_view conditions);

// A folder holding the program's schemas as files, for xmllint.
class SchemaFolder {
public:
    SchemaFolder();
    const std::filesystem::path& Path() const { return folder_.Path(); }
    // Success when xmllint finds the text valid against the schema (relative name).
    ::testing::AssertionResult Validates(std::string_view schema, const std::string& text) const;

private:
    Morvane::Testing::TempDir folder_;
};

// What a save wrote to a stream, or "<failed>" when it reported failure.
template <class Save>
std::string SavedText(Save save)
{
    std::ostringstream out;
    if (!save(out)) {
        return "<failed>";
    }
    return out.str();
}

}  // namespace Morvane::Dravik::CryptominingProtection::Rules::Cfg::Testing
