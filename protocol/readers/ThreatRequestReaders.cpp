/*
 * Builds the typed requests about threats, or gives null when a request lacks what they need. One
 * reader takes the threat id and action from the JSON body; the other two take the id from the
 * path through a shared template and differ just in the type they create.
 */
#include "protocol/readers/ThreatRequestReaders.h"

#include "common/logging/Logger.h"
#include "protocol/readers/JsonMembers.h"
#include "protocol/readers/TargetNumbers.h"

#include <array>
#include <string_view>
#include <utility>

namespace Morvane::Dravik::Tervalis::Http {

using namespace Protocol;

namespace {

// The comparison is exact and case-sensitive: "completed" gives nullopt, "Completed" an action.
std::optional<UserActionType> ParseUserAction(std::string_view text)
{
    static const std::array<std::pair<std::string_view, UserActionType>, 4> actions{{
        {"AllowProcess", UserActionType::AllowProcess},
        {"TerminateProcess", UserActionType::TerminateProcess},
        {"RestoreFiles", UserActionType::RestoreFiles},
        {"Completed", UserActionType::Completed},
    }};
    for (const auto& [actionText, action] : actions) {
        if (text == actionText) {
            return action;
        }
    }
    return std::nullopt;
}

template <class R>
std::unique_ptr<R> ReadThreatIdRequest(const Dravik::Http::Request& request)
{
    // A path without an id becomes null, but a malformed or oversized id throws through this
    // template to the reader's caller.
    const auto threatId = ParseThreatId(request);
    return threatId ? std::make_unique<R>(*threatId) : nullptr;
}

}  // namespace

std::unique_ptr<ThreatUserActionRequest> ThreatUserActionRequestReader::Read(const Dravik::Http::Request&,
                                                                             const Json::Value& body) const
{
    const auto actionText = ReadJsonString(body, "action");
    if (!actionText) {
        return nullptr;
    }
    const auto threatId = ReadJsonUnsigned(body, "threatId");
    if (!threatId) {
        return nullptr;
    }
    // The text is matched after both members have been read, so a body with an unknown action and
    // no usable threatId returns null without the warning.
    const auto action = ParseUserAction(*actionText);
    if (!action) {
        LOG_WARNING << "Unknown action found in threat user action request.";
        return nullptr;
    }
    return std::make_unique<ThreatUserActionRequest>(*threatId, *action);
}

std::unique_ptr<ThreatAffectedFilesRequest> ThreatAffectedFilesRequestReader::Read(
    const Dravik::Http::Request& request) const
{
    return ReadThreatIdRequest<ThreatAffectedFilesRequest>(request);
}

std::unique_ptr<ThreatRestoreStatusRequest> ThreatRestoreStatusRequestReader::Read(
    const Dravik::Http::Request& request) const
{
    return ReadThreatIdRequest<ThreatRestoreStatusRequest>(request);
}

}  // namespace Morvane::Dravik::Tervalis::Http
