#include <stdexcept>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "config/xml/Namespaces.h"
#include "config/xml/Uri.h"

namespace Morvane::Dravik {
namespace {

struct UriCase {
    const char* text;
    const char* scheme;
    const char* host;  // nullptr: no authority
    const char* path;
    const char* written;
};

void PrintTo(const UriCase& c, std::ostream* out)
{
    *out << '"' << c.text << '"';
}

class UriParses : public ::testing::TestWithParam<UriCase> {};

TEST_P(UriParses, IntoItsPartsAndBack)
{
    const UriCase& c = GetParam();
    const Uri uri = ParseUri(c.text);
    EXPECT_EQ(uri.scheme, c.scheme);
    if (c.host == nullptr) {
        EXPECT_FALSE(uri.host.has_value());
    } else {
        EXPECT_EQ(uri.host, std::string(c.host));
    }
    EXPECT_EQ(uri.path, c.path);
    EXPECT_EQ(UriToString(uri), c.written);
}

INSTANTIATE_TEST_SUITE_P(
    Grammar, UriParses,
    ::testing::Values(
        UriCase{"http://schemas.morvane.com/Morvane/Dravik/Tervalis/Cfg", "http", "schemas.morvane.com",
                "/Morvane/Dravik/Tervalis/Cfg", "http://schemas.morvane.com/Morvane/Dravik/Tervalis/Cfg"},
        UriCase{"http:///Morvane/Cfg", "http", nullptr, "/Morvane/Cfg", "http:///Morvane/Cfg"},
        // The user part is matched and dropped.
        UriCase{"http://user:secret1@host/a", "http", "host", "/a", "http://host/a"},
        UriCase{"http://user@host/a", "http", "host", "/a", "http://host/a"},
        // Blanks around the text and inside names vanish.
        UriCase{" http://ho st/a b/c \n", "http", "host", "/ab/c", "http://host/ab/c"},
        // The port stays in the authority text; leading zeros are allowed.
        UriCase{"http://host:8080/a", "http", "host:8080", "/a", "http://host:8080/a"},
        UriCase{"http://host:065535/a", "http", "host:065535", "/a", "http://host:065535/a"},
        UriCase{"urn-x.1://h_1.b-2/x_y.z-1", "urn-x.1", "h_1.b-2", "/x_y.z-1", "urn-x.1://h_1.b-2/x_y.z-1"}));

class UriRejects : public ::testing::TestWithParam<const char*> {};

TEST_P(UriRejects, WithTheParseError)
{
    try {
        ParseUri(GetParam());
        FAIL() << "parsed: " << GetParam();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "failed to parse URI string");
    }
}

INSTANTIATE_TEST_SUITE_P(Grammar, UriRejects,
                         ::testing::Values("", "http", "http:/host/a", "http://host", "http://host/", "http://host/a/",
                                           "http://host//a", "http://host/a%20b", "http:/ /host/a", "1http://host/a",
                                           "http://1host/a", "http://192.168.0.1/a", "http://host:65536/a",
                                           "http://host:/a", "http://h\xc3\xa9st/a", "http://host/a?b",
                                           "http://user:@host/a"));

TEST(UriEquality, ComparesEveryPartExactly)
{
    EXPECT_EQ(ParseUri("http://host/a"), ParseUri(" http://us er@host/a "));
    EXPECT_NE(ParseUri("http://host/a"), ParseUri("HTTP://host/a"));
    EXPECT_NE(ParseUri("http://host/a"), ParseUri("http://Host/a"));
    EXPECT_NE(ParseUri("http://host/a"), ParseUri("http:///a"));
    EXPECT_NE(ParseUri("http://host/a"), ParseUri("http://host/A"));
    EXPECT_EQ(Uri("http://host/a"), ParseUri("http://host/a"));
    EXPECT_THROW(Uri("nothing"), std::runtime_error);
}

TEST(Namespaces, ShareOneHostAndDifferFromEachOther)
{
    const std::optional<Uri>* all[] = {&ConfigurationNamespace(), &ProtectionNamespace(),
                                       &MachineLearningNamespace(), &VendorProtectionNamespace(),
                                       &StatisticsNamespace(), &CryptominerRulesNamespace()};
    const std::string_view texts[] = {ConfigurationNamespaceText, ProtectionNamespaceText,
                                      MachineLearningNamespaceText, VendorProtectionNamespaceText,
                                      StatisticsNamespaceText, CryptominerRulesNamespaceText};
    for (std::size_t i = 0; i < std::size(all); ++i) {
        ASSERT_TRUE(all[i]->has_value());
        EXPECT_EQ((*all[i])->host, std::string(NamespaceHost));
        EXPECT_EQ(UriToString(**all[i]), texts[i]);
        for (std::size_t j = 0; j < i; ++j) {
            EXPECT_NE(*all[i], *all[j]) << texts[i] << " " << texts[j];
        }
    }
}

}  // namespace
}  // namespace Morvane::Dravik
