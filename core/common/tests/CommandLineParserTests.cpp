/*
 * Checks how a command line is split into positional arguments, options and named values. Most
 * tests send a list of strings through the same path: an enumerator copies them, a parser built
 * from prefixes, separators and keywords sorts them, and the resulting command line is queried.
 * Refusals are checked by error code or by the formatted error text. The last test leaves the
 * parser out and runs an enumerator past its end.
 */
#include "core/common/CommandLine.h"
#include "core/common/Error.h"
#include "core/common/ErrorText.h"
#include "core/common/ParametrizedParser.h"
#include "core/common/TokenEnumerator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Morvane::Common::CommandLineParserTests {

using namespace Morvane::Common::ParametrizedParser;

namespace {

// The keywords of the control utility: the option help and the named arguments of its commands.
KeywordsBuilder<> UtilityKeywords()
{
    // The default builder compares names without regard to case, so StorageSize is also found as
    // storagesize.
    KeywordsBuilder<> keywords;
    keywords.AddOption(L"help");
    keywords.AddNamedArgument(L"path");
    keywords.AddNamedArgument(L"StorageSize");
    return keywords;
}

// Runs the tokens through a parser with the default prefixes and separators. The raw pointers are
// needed just until the enumerator has copied the strings, and an empty list becomes an empty
// range.
std::unique_ptr<CommandLine> Parse(const std::vector<std::wstring>& tokens, const Keywords& keywords)
{
    std::vector<const wchar_t*> argv;
    for (const auto& token : tokens) {
        argv.push_back(token.c_str());
    }
    auto enumerator = MakeTokenEnumerator(argv.data(), argv.data() + argv.size());
    auto parser = CreateParametrizedParser(PrefixBuilder(), ValueSeparatorBuilder(), keywords);
    return CreateCommandLine(*enumerator, *parser);
}

// What one token turned into, as text: "argument X", "option X", "named X=Y" or "error N".
std::wstring Classify(const std::wstring& token)
{
    // The command line holds a single token, so the first query that finds something settles its
    // kind. A parser error becomes text as well, which lets accepted and refused tokens share one
    // table.
    try {
        const auto line = Parse({token}, UtilityKeywords());
        if (line->GetCount() == 1) {
            return L"argument " + line->GetArgument(0);
        }
        if (line->HasOption(L"help")) {
            return L"option help";
        }
        for (const wchar_t* name : {L"path", L"storagesize"}) {
            // An empty value still counts as one value: "-path=" gives "named path=", not
            // "nothing".
            if (const auto values = line->GetValues(name); values.size() == 1) {
                return L"named " + std::wstring(name) + L"=" + values[0];
            }
        }
        return L"nothing";
    } catch (const Error& error) {
        return L"error " + std::to_wstring(error.Code());
    }
}

TEST(CommandLineTokens, EachTokenIsClassifiedByItsPrefixSeparatorAndName)
{
    // A token without a known prefix stays an argument whatever it contains, so C:\dir\file is not
    // split at its colon. After a prefix the name must be registered: -5 is refused rather than
    // read as a negative number, and --path=x fails because just one dash is removed, leaving the
    // name "-path". In "/Path:C:\dir" the first colon separates and the second stays in the value.
    const struct {
        const wchar_t* token;
        const wchar_t* expected;
    } cases[] = {
        {L"create", L"argument create"},
        {L"-help", L"option help"},
        {L"/help", L"option help"},
        {L"-HELP", L"option help"},
        {L"-Help", L"option help"},
        {L"-path=C:\\some dir", L"named path=C:\\some dir"},
        {L"/Path:C:\\dir", L"named path=C:\\dir"},
        {L"-path=", L"named path="},
        {L"-StorageSize=5", L"named storagesize=5"},
        {L"-storagesize:5", L"named storagesize=5"},
        {L"-x:a=b", L"error 10"},
        {L"-", L"error 10"},
        {L"/", L"error 10"},
        {L"-5", L"error 10"},
        {L"--path=x", L"error 10"},
        {L"-nosuch", L"error 10"},
        {L"\\help", L"argument \\help"},
        {L"+help", L"argument +help"},
        {L"C:\\dir\\file", L"argument C:\\dir\\file"},
        {L"two words", L"argument two words"},
        {L"\"quoted\"", L"argument \"quoted\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Classify(c.token), c.expected) << "token: " << std::wstring(c.token);
    }
}

TEST(CommandLineTokens, ARejectedTokenReportsTheParserAsItsThrower)
{
    // FAIL ends the test when Parse returns normally; without it a token wrongly accepted would
    // pass unnoticed.
    try {
        Parse({L"create", L"-x"}, UtilityKeywords());
        FAIL() << "no error";
    } catch (const Error& error) {
        const std::wstring text = FormatError(error);
        EXPECT_NE(text.find(L"Failed to parse command line."), std::wstring::npos) << text;
        // The formatted error carries the name of the throwing function, so renaming ParseOption
        // or ParseNamedArg means changing this test too. A separator in the token decides between
        // them: -x goes to the first, -x=1 to the second.
        EXPECT_NE(text.find(L"ParserImpl::ParseOption"), std::wstring::npos) << text;
    }
    try {
        Parse({L"-x=1"}, UtilityKeywords());
        FAIL() << "no error";
    } catch (const Error& error) {
        EXPECT_NE(FormatError(error).find(L"ParserImpl::ParseNamedArg"), std::wstring::npos);
    }
}

TEST(CommandLineTokens, RepeatedNamesKeepEveryValueAndOptionsAreStoredOnce)
{
    // Positional tokens are mixed with named ones to show that they are numbered among themselves:
    // create is 0 and more is 1, although more is the sixth token.
    const auto line = Parse({L"-path=C:\\a", L"create", L"/HELP", L"-Path=C:\\b", L"-help", L"more"}, UtilityKeywords());
    ASSERT_EQ(line->GetCount(), 2u);
    EXPECT_EQ(line->GetArgument(0), L"create");
    EXPECT_EQ(line->GetArgument(1), L"more");
    EXPECT_TRUE(line->HasOption(L"Help"));
    EXPECT_EQ(line->GetValues(L"PATH"), (std::vector<std::wstring>{L"C:\\a", L"C:\\b"}));
    // All values are kept in the order given, and the single-value getter picks the last one.
    EXPECT_EQ(line->GetValue(L"path", L"none"), L"C:\\b");
    EXPECT_EQ(line->GetValue(L"storagesize", L"none"), L"none");
    EXPECT_TRUE(line->GetValues(L"storagesize").empty());
    EXPECT_FALSE(line->HasOption(L"path"));
}

TEST(CommandLineTokens, NoTokensGiveAnEmptyCommandLine)
{
    const auto line = Parse({}, UtilityKeywords());
    EXPECT_EQ(line->GetCount(), 0u);
    EXPECT_FALSE(line->HasOption(L"help"));
    EXPECT_TRUE(line->GetValues(L"path").empty());
}

TEST(CommandLineTokens, ExactKeywordsCompareNamesAsGiven)
{
    // KeywordTraits compares names exactly, and this holds for the later query as well as for
    // parsing: -Help is accepted, yet asking for help finds nothing.
    KeywordsBuilder<KeywordTraits> keywords;
    keywords.AddOption(L"Help");
    EXPECT_TRUE(Parse({L"-Help"}, keywords)->HasOption(L"Help"));
    EXPECT_FALSE(Parse({L"-Help"}, keywords)->HasOption(L"help"));
    try {
        Parse({L"-help"}, keywords);
        FAIL() << "-help accepted";
    } catch (const Error& error) {
        EXPECT_EQ(error.Code(), kErrorCommandLineNotParsed);
    }
}

TEST(CommandLineTokens, OtherPrefixesAndSeparatorsCanBeConfigured)
{
    KeywordsBuilder<> keywords;
    keywords.AddNamedArgument(L"level");
    std::vector<const wchar_t*> argv{L"--level#3", L"-level#4"};
    auto tokens = MakeTokenEnumerator(argv.data(), argv.data() + argv.size());
    // The given lists replace the defaults. A single dash is then no prefix, so "-level#4" becomes
    // a positional argument, separator included.
    auto parser = CreateParametrizedParser(PrefixBuilder({L"--"}), ValueSeparatorBuilder({L"#"}), keywords);
    const auto line = CreateCommandLine(*tokens, *parser);
    EXPECT_EQ(line->GetValues(L"level"), std::vector<std::wstring>{L"3"});
    EXPECT_EQ(line->GetArgument(0), L"-level#4");
}

TEST(TokenEnumerator, AnExhaustedEnumeratorThrowsNoData)
{
    const wchar_t* argv[] = {L"program"};
    auto tokens = MakeTokenEnumerator(std::begin(argv), std::end(argv));
    ASSERT_TRUE(tokens->HasToken());
    EXPECT_EQ(tokens->GetToken(), L"program");
    tokens->Next();
    EXPECT_FALSE(tokens->HasToken());
    // The first round tries GetToken and the second Next. Both must throw the same code, and the
    // failed read leaves the enumerator at its end.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            if (attempt == 0) {
                tokens->GetToken();
            } else {
                tokens->Next();
            }
            FAIL() << "attempt " << attempt;
        } catch (const Error& error) {
            EXPECT_EQ(error.Code(), kErrorNoMoreData);
            EXPECT_NE(FormatError(error).find(L"Failed to get data. No data is available."), std::wstring::npos);
        }
    }
}

}  // namespace

}  // namespace Morvane::Common::CommandLineParserTests
