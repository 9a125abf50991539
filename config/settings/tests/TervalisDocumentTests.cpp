/*
 * Tests the service-wide settings document and its update payload through text. Fixtures are
 * loaded from string streams, then saved, altered or cloned, and the result is compared with
 * expected text or members. The cases cover the exact root element, a reload that equals the first
 * load, the reading and writing of log levels, a payload whose path is of another kind, and a
 * clone that outlives its source.
 */
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "config/settings/SettingsDocuments.h"
#include "config/settings/Tervalis.h"
#include "config/settings/TervalisUpdate.h"
#include "config/settings/tests/SettingsFixtures.h"
#include "config/settings/tests/SettingsTestSupport.h"
#include "config/xml/Namespaces.h"

namespace Morvane::Dravik::Testing::TervalisDocumentTests {
namespace {

using namespace Morvane::Dravik::Tervalis;
using Cfg::LogSeverityLevel;

std::unique_ptr<Cfg::Tervalis> Load(const std::string& text)
{
    std::istringstream input(text);
    return Cfg::LoadTervalis(input, {});
}

TEST(TervalisDocument, SavesUnderTheCfgPrefixWithBothDeclarationsAndSchemaLocationsInMapOrder)
{
    const auto document = Load(TervalisFixture);
    ASSERT_TRUE(document);
    const std::string saved = SavedText(
        [&](std::ostream& out) { return Cfg::SaveTervalis(out, *document, TervalisNamespaces(), "TervalisConfig"); });

    // Both prefixes are bound to the same namespace, so the schema location lists that namespace
    // twice, once with each schema file.
    const std::string ns(ConfigurationNamespaceText);
    const std::string rootStart = "<cfg:TervalisConfig xmlns:cfg=\"" + ns + "\" xmlns:common=\"" + ns +
                                  "\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:schemaLocation=\"" +
                                  ns + " tervalis.xsd " + ns + " common/common.xsd\">";
    // The line breaks on both sides require the root start tag to fill a line of its own, with
    // nothing added or reordered.
    EXPECT_NE(saved.find("\n" + rootStart + "\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("</cfg:TervalisConfig>"), std::string::npos);

    const auto reloaded = Load(saved);
    ASSERT_TRUE(reloaded);
    EXPECT_TRUE(*reloaded == *document);
}



TEST(TervalisDocument, ParsesLogLevelTextsByTheFirstWord)
{
    struct Case {
        const char* text;
        bool parsed;
        LogSeverityLevel value;
    };
    // Only blank text reports failure. An unknown word counts as parsed but leaves the value
    // alone, so the caller's previous level survives.
    const Case cases[] = {
        {"LOG_WARN", true, LogSeverityLevel::Warn},
        {"LOG_CRITICAL", true, LogSeverityLevel::Critical},
        {"  LOG_DEBUG trailing", true, LogSeverityLevel::Debug},
        {"log_warn", true, LogSeverityLevel::Info},  // no text matches: the value stays
        {"", false, LogSeverityLevel::Info},
        {"   ", false, LogSeverityLevel::Info},
    };
    for (const auto& c : cases) {
        // Starts at Info in each round, so a case that expects Info shows that the parser did not
        // write to it.
        LogSeverityLevel value = LogSeverityLevel::Info;
        EXPECT_EQ(Cfg::ParseLogSeverityLevel(c.text, value), c.parsed) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
    EXPECT_EQ(Cfg::FormatLogSeverityLevel(LogSeverityLevel::Error), "LOG_ERROR");
    EXPECT_EQ(Cfg::FormatLogSeverityLevel(static_cast<LogSeverityLevel>(7)), "unknown");
}

TEST(TervalisDocument, RefusesToSaveALogLevelOutsideTheEnumeration)
{
    Cfg::Tervalis document;
    // Severity 7 has no text of its own, as the format check above shows with "unknown"; saving
    // must fail instead of writing that word.
    document.LogLevel = static_cast<LogSeverityLevel>(7);
    EXPECT_EQ(SavedText([&](std::ostream& out) {
                  return Cfg::SaveTervalis(out, document, TervalisNamespaces(), "TervalisConfig");
              }),
              "<failed>");
}

TEST(TervalisUpdatePayload, LoadsWithoutAPathWhenItsTypeNamesAnotherPathKind)
{
    std::string text = TervalisUpdateFixture;
    const std::string from = "xsi:type=\"cfg:PathFromEnvVar\"";
    // If the fixture no longer held this text, find would return npos and replace would throw, so
    // the test cannot pass on an unaltered payload.
    text.replace(text.find(from), from.size(), "xsi:type=\"cfg:PathFromRegistry\"");
    const std::string envVar = "<EnvVar>ALLUSERSPROFILE</EnvVar>";
    text.replace(text.find(envVar), envVar.size(), "<Key>SOFTWARE\\Quenta</Key><Value>Config</Value>");

    std::istringstream input(text);
    const auto payload = Cfg::LoadTervalisUpdate(input, {});
    ASSERT_TRUE(payload);
    // The rest of the payload still loads: the version is read, and only the path stays unset.
    EXPECT_EQ(payload->Version, 13u);
    EXPECT_FALSE(payload->TelemetryQuentaConfigPath);
}

TEST(TervalisUpdatePayload, ClonesItsPath)
{
    std::istringstream input(TervalisUpdateFixture);
    auto payload = Cfg::LoadTervalisUpdate(input, {});
    ASSERT_TRUE(payload);
    const auto clone = payload->Clone();
    // Destroys the source first, so the checks below read what the clone itself keeps alive.
    payload.reset();
    // The cast to a reference throws std::bad_cast if the clone is of another class.
    const auto& copy = dynamic_cast<const Cfg::TervalisUpdate&>(*clone);
    ASSERT_TRUE(copy.TelemetryQuentaConfigPath);
    EXPECT_EQ(copy.TelemetryQuentaConfigPath->EnvVar, "ALLUSERSPROFILE");
    EXPECT_EQ(copy.Date, boost::gregorian::date(2024, 3, 9));
    EXPECT_EQ(clone->GetTypeName(), "TervalisUpdate");
}

}  // namespace
}  // namespace Morvane::Dravik::Testing::TervalisDocumentTests
