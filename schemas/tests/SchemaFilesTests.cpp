/*
 * Compares the schema texts built into the program with the .xsd files of the source folder, in
 * both names and contents. Names are paths relative to that folder, with forward slashes, and a
 * lookup finds a text only under exactly that spelling. The last test reads the namespaces out of
 * each text with a pattern.
 */
#include <filesystem>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "common/testing/FileText.h"
#include "schemas/SchemaFiles.h"

namespace Morvane::Dravik::Tervalis::Schemas {
namespace {

namespace fs = std::filesystem;

using Morvane::Testing::ReadFileText;

TEST(SchemaFiles, EveryFileOfTheFolderIsEmbeddedUnchanged)
{
    const fs::path folder = MORVANE_SCHEMA_SOURCE_DIR;
    std::vector<std::string> expected;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        // The name of folder/common/common.xsd becomes "common/common.xsd" on every platform.
        if (entry.path().extension() == ".xsd") {
            expected.push_back(entry.path().lexically_relative(folder).generic_string());
        }
    }
    // The folder is walked in no fixed order, so the names are compared sorted.
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(GetSchemaFileNames(), expected);
    for (const auto& name : expected) {
        const auto text = GetSchemaText(name);
        ASSERT_TRUE(text.has_value()) << name;
        EXPECT_EQ(*text, ReadFileText(folder / name)) << name;
    }
}

TEST(SchemaFiles, UnknownNamesHaveNoText)
{
    EXPECT_FALSE(GetSchemaText("missing.xsd").has_value());
    EXPECT_FALSE(GetSchemaText("/common/common.xsd").has_value());
    EXPECT_FALSE(GetSchemaText("common\\common.xsd").has_value());
}

// Every namespace in every schema uses the one namespace host of the program.
TEST(SchemaFiles, EveryNamespaceUsesTheProgramsHost)
{
    // The raw string needs its own delimiter because the pattern contains )" itself.
    const std::regex namespaceText(R"re((?:targetNamespace|xmlns:\w+|namespace)="([^"]*)")re");
    for (const auto& name : GetSchemaFileNames()) {
        const std::string text(*GetSchemaText(name));
        std::size_t targets = 0;
        for (std::sregex_iterator it(text.begin(), text.end(), namespaceText), end; it != end; ++it) {
            const std::string ns = (*it)[1];
            if (ns == "http://www.w3.org/2001/XMLSchema") {
                continue;
            }
            EXPECT_EQ(ns.rfind("http://schemas.morvane.com/Morvane/Dravik/", 0), 0u) << name << ": " << ns;
            ++targets;
        }
        EXPECT_GT(targets, 0u) << name;
    }
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis::Schemas
