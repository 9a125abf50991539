/*
 * Pins the text given for each enumeration value. Every test walks a table of raw numbers and
 * expected texts, casts the number to the enumeration and compares, so renumbering an enumerator
 * or renaming a text fails here. Each table also holds at least one number past the named values
 * to fix the fallback text.
 */
#include "protocol/text/EnumerationTexts.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using namespace Morvane::Dravik::Tervalis;

// Value is the plain integer type and not the enumeration, so that a table can list numbers that
// have no enumerator and a failure can print them.
template <class Value>
using Table = std::vector<std::pair<Value, std::string>>;

TEST(EnumerationTexts, DetectionActionNames)
{
    const Table<std::uint32_t> table{
        {0, "Alert"}, {1, "AlertTerminate"}, {2, "AlertTerminateRecover"}, {3, "WaitForUserAction"}, {4, "unknown"}};
    for (const auto& [value, text] : table) {
        EXPECT_EQ(Protocol::DetectionActionName(static_cast<Protocol::DetectionAction>(value)), text) << value;
    }
}

TEST(EnumerationTexts, FilterReasonNames)
{
    // The fallback here is "Unknown" with a capital letter, while the other functions answer
    // "unknown". The table uses int because it includes -1.
    const Table<int> table{{0, "Cryptominer"}, {1, "CreateDeleteFullRead"}, {2, "Encryption"}, {3, "Extension"},
                           {4, "Mime"},        {5, "WriteOffset"},          {6, "Manual"},     {7, "Unknown"},
                           {12, "Unknown"},    {-1, "Unknown"}};
    for (const auto& [value, text] : table) {
        EXPECT_EQ(Protocol::FilterReasonName(static_cast<Cfg::FilterReason>(value)), text) << value;
    }
}

TEST(EnumerationTexts, MonitoredReasonNames)
{
    const Table<std::uint32_t> table{{0, "CertificateNotValid"},         {1, "CertificateInBlackList"},
                                     {2, "ProcessExplicitlyMonitored"},  {3, "ParentCertificateNotValid"},
                                     {4, "ParentCertificateInBlackList"}, {5, "ParentProcessExplicitlyMonitored"},
                                     {6, "unknown"}};
    for (const auto& [value, text] : table) {
        EXPECT_EQ(Protocol::MonitoredReasonName(static_cast<Protection::MonitoredReason>(value)), text) << value;
    }
}

TEST(EnumerationTexts, SuspectedReasonNamesNumberTheHeuristicsTheirOwnWay)
{
    // Some texts are shared with the filter reasons but under other numbers: "Encryption" is 4
    // here and 2 there. A value cast from one enumeration to the other would get the wrong name.
    const Table<std::uint32_t> table{{0, "Mime"},        {1, "CreateDeleteFullRead"}, {2, "Extension"},
                                     {3, "WriteOffset"}, {4, "Encryption"},           {5, "unknown"}};
    for (const auto& [value, text] : table) {
        EXPECT_EQ(Protocol::SuspectedReasonName(static_cast<Detection::HeuristicType>(value)), text) << value;
    }
}

TEST(EnumerationTexts, RestoreStatesOfOneFile)
{
    const Table<std::uint32_t> table{
        {0, "NotStarted"}, {1, "InProgress"}, {2, "Succeeded"}, {3, "Failed"}, {4, "unknown"}, {9, "unknown"}};
    for (const auto& [value, text] : table) {
        EXPECT_EQ(Protocol::RestoreStateName(static_cast<RestoreState>(value)), text) << value;
    }
}

}  // namespace
