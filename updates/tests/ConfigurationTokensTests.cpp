// The tokenizer of stored files that no longer validate, and the field look-ups over it.

#include <gtest/gtest.h>

#include "updates/ConfigurationTokens.h"

namespace Morvane::Dravik::Tervalis {
namespace {

// Pins down how a text is cut into a flat list of tokens and how the look-ups then read a field as
// the token right behind its name. Empty pieces vanish, so a name and its value sit side by side,
// while a piece of blanks survives as a token. No nesting is kept: a closing tag is just a token
// such as "/Item".
TEST(ConfigurationTokens, CutsAtAngleBracketsAndLineEndsAndKeepsPiecesThatBeginWithABlank)
{
    struct Case {
        std::string text;
        std::vector<std::string> tokens;
    };
    for (const auto& [text, tokens] : std::vector<Case>{
             {"", {}},
             {"<>\r\n<<>>\n", {}},
             {"<Hash>\r\n  <Item>ab</Item>", {"Hash", "  ", "Item", "ab", "/Item"}},
             {"<Path> C:\\a b</Path>", {"Path", " C:\\a b", "/Path"}},
             {"text without tags", {"text without tags"}},
         }) {
        EXPECT_EQ(SplitTokens(text), tokens) << text;
    }
}

TEST(ConfigurationTokens, AFieldIsTheTokenAfterTheFirstOfItsNames)
{
    const auto tokens = SplitTokens("<A><Enabled>yes</Enabled><MBREnabled>false</MBREnabled><Enabled>true</Enabled>"
                                    "<Folder>D:\\x</Folder><Last>");
    EXPECT_EQ(FindBooleanTokenValue(tokens, {"Enabled"}), std::nullopt);  // the first one is not a Boolean
    // The expected false is a value that was found; nullopt would mean that there is no usable
    // value.
    EXPECT_EQ(FindBooleanTokenValue(tokens, {"MBREnabled", "MBRProtectionEnabled"}), false);
    EXPECT_EQ(FindTokenValue(tokens, {"Folder"}), "D:\\x");
    // "Last" is the final token, so no token follows that could be its value.
    EXPECT_EQ(FindTokenValue(tokens, {"Last"}), std::nullopt);
    EXPECT_EQ(FindTokenValue(tokens, {"Missing"}), std::nullopt);
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis
