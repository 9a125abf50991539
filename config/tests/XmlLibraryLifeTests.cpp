#include "config/xml/XmlDocument.h"
#include "config/xml/XmlLibrary.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace Morvane::Dravik {
namespace {

// A document schema of the program's own, whose grammars parsing keeps between parses.
constexpr std::string_view OwnSchema = "tervalis.xsd";

// Ends every start the process made, as a program's last end does.
void EndEveryStart()
{
    while (XmlLibraryLife::starts > 0) {
        TerminateXmlLibrary();
    }
}

TEST(XmlLibraryLifeTest, AProgramThatEndsTheLibraryWithGrammarsKeptExitsCleanly)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto folder = std::filesystem::temp_directory_path();
    EXPECT_EXIT(
        {
            InitializeXmlLibrary();
            ParseXmlBuffer("<a/>", folder, OwnSchema);
            EndEveryStart();
            // The statics of the process go after the library: nothing of it may be left to them.
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(XmlLibraryLifeTest, TheLibraryStartedAgainParsesWithItsOwnSchemasAgain)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto folder = std::filesystem::temp_directory_path();
    EXPECT_EXIT(
        {
            // Each round's first parse keeps the grammars anew: none of an ended library is used.
            for (int round = 0; round < 3; ++round) {
                InitializeXmlLibrary();
                ParseXmlBuffer("<a/>", folder, OwnSchema);
                ParseXmlBuffer("<a/>", folder, OwnSchema);
                EndEveryStart();
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(XmlLibraryLifeTest, AnEndWithoutAStartDoesNothing)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            EndEveryStart();
            TerminateXmlLibrary();
            std::exit(XmlLibraryLife::starts == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace Morvane::Dravik
