/*
 * Turns protocol enumeration values into fixed texts by using the value as an index into a table.
 * TableText does the bounds check, so entry order in each table must follow the numbering of its
 * enumeration.
 */
#include "protocol/text/EnumerationTexts.h"

#include "protocol/text/TableText.h"

#include <array>

namespace Morvane::Dravik::Tervalis::Protocol {
namespace {

constexpr std::array<std::string_view, 4> DetectionActionTexts{"Alert", "AlertTerminate", "AlertTerminateRecover",
                                                               "WaitForUserAction"};
constexpr std::array<std::string_view, 7> FilterReasonTexts{"Cryptominer", "CreateDeleteFullRead", "Encryption",
                                                            "Extension",   "Mime",                 "WriteOffset",
                                                            "Manual"};
// Shares words with the filter reasons but not their positions: "Mime" is entry 0 here and entry 4
// there, so the tables can't be merged.
constexpr std::array<std::string_view, 5> HeuristicTexts{"Mime", "CreateDeleteFullRead", "Extension", "WriteOffset",
                                                         "Encryption"};
constexpr std::array<std::string_view, 4> RestoreStateTexts{"NotStarted", "InProgress", "Succeeded", "Failed"};

}  // namespace

std::string_view DetectionActionName(DetectionAction action)
{
    return TableText(action, DetectionActionTexts, "unknown");
}

std::string_view FilterReasonName(Cfg::FilterReason reason)
{
    return TableText(reason, FilterReasonTexts, "Unknown");
}

std::string_view MonitoredReasonName(Protection::MonitoredReason reason)
{
    // These texts are kept with the enumeration in Protection; this function only forwards.
    return Protection::MonitoredReasonText(reason);
}

std::string_view SuspectedReasonName(Detection::HeuristicType heuristic)
{
    // The value is cast first, so a negative one becomes a large index and gets the fallback.
    return TableText(static_cast<std::uint32_t>(heuristic), HeuristicTexts, "unknown");
}

std::string_view RestoreStateName(RestoreState state)
{
    return TableText(state, RestoreStateTexts, "unknown");
}

}  // namespace Morvane::Dravik::Tervalis::Protocol
