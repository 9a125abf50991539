/*
 * Turns members of a parsed JSON body into optional values, or appends them to a list of the
 * caller's. Every lookup ends in FindJsonMember; the scalar readers then let jsoncpp convert or
 * check the kind first, while the two list readers go through FindJsonList, which settles absent,
 * null and wrong kinds before they walk the elements. Text stays UTF-8 while it is compared or
 * joined and is widened last.
 */
#include "protocol/readers/JsonMembers.h"

#include "common/encoding/StrictUtf8.h"

#include <array>
#include <utility>

namespace Morvane::Dravik::Tervalis::Http {

using Protocol::DetectionAction;
using Protocol::PolicyState;

const Json::Value* FindJsonMember(const Json::Value& value, std::string_view name)
{
    // The lookup takes a begin and end pointer, so the name needs no terminating zero and no
    // string is built for it. The result points into the value and lasts only as long as that
    // member does.
    return value.find(name.data(), name.data() + name.size());
}

std::optional<bool> ReadJsonBool(const Json::Value& value, std::string_view name)
{
    const Json::Value* member = FindJsonMember(value, name);
    if (!member) {
        return std::nullopt;
    }
    // A member that is present but null gets here, since its pointer is not nullptr; that keeps
    // "off": null (false) apart from a missing "off" (nothing).
    return member->asBool();
}

std::optional<std::uint32_t> ReadJsonUnsigned(const Json::Value& value, std::string_view name)
{
    const Json::Value* member = FindJsonMember(value, name);
    if (!member) {
        return std::nullopt;
    }
    return member->asUInt();
}

std::optional<std::string> ReadJsonString(const Json::Value& value, std::string_view name)
{
    const Json::Value* member = FindJsonMember(value, name);
    // The kind is checked first because asString would also turn numbers, booleans and null into
    // text: 5 would come back as "5" instead of nothing.
    if (!member || !member->isString()) {
        return std::nullopt;
    }
    return member->asString();
}

std::optional<std::wstring> ReadJsonWideString(const Json::Value& value, std::string_view name)
{
    auto text = ReadJsonString(value, name);
    if (!text) {
        return std::nullopt;
    }
    return Common::Utf8ToWide(*text);
}

namespace {

// The array of a list member, with null standing for an empty array; nullptr when the member
// is absent or of another kind.
const Json::Value* FindJsonList(const Json::Value& value, std::string_view name)
{
    // Static because its address is returned: a local array would be gone before the caller's loop
    // ran over it.
    static const Json::Value empty(Json::arrayValue);
    const Json::Value* member = FindJsonMember(value, name);
    if (!member || !(member->isNull() || member->isArray())) {
        return nullptr;
    }
    return member->isNull() ? &empty : member;
}

}  // namespace

bool ReadStringList(const Json::Value& value, std::string_view name, std::vector<std::wstring>& list)
{
    const Json::Value* array = FindJsonList(value, name);
    if (!array) {
        return false;
    }
    for (const Json::Value& element : *array) {
        if (!element.isString()) {
            return false;
        }
        // Appends without clearing, so items already in the list stay in front; a caller that gets
        // false has to discard the list or cut it back itself.
        list.push_back(Common::Utf8ToWide(element.asString()));
    }
    return true;
}

bool ReadConnectionIdentity(const Json::Value& value, std::string_view name, std::vector<std::wstring>& list)
{
    const Json::Value* array = FindJsonList(value, name);
    if (!array) {
        return false;
    }
    for (const Json::Value& element : *array) {
        const auto host = ReadJsonString(element, "HostName");
        const auto account = ReadJsonString(element, "AccountName");
        // A null element has no members, so it ends here with false instead of throwing.
        if (!host || !account) {
            return false;
        }
        // Joined as UTF-8 and widened once: "PC1" and "bob" become L"PC1\\bob". The separator is a
        // single ASCII byte, so it cannot complete a broken sequence at the end of the host name.
        list.push_back(Common::Utf8ToWide(*host + '\\' + *account));
    }
    return true;
}

std::optional<DetectionAction> ReadDetectionAction(const Json::Value& value, std::string_view name)
{
    static const std::array<std::pair<std::string_view, DetectionAction>, 4> actions{{
        {"Alert", DetectionAction::Alert},
        {"AlertTerminate", DetectionAction::AlertTerminate},
        {"AlertTerminateRecover", DetectionAction::AlertTerminateRecover},
        {"WaitForUserAction", DetectionAction::WaitForUserAction},
    }};
    const auto text = ReadJsonString(value, name);
    if (text) {
        for (const auto& [actionText, action] : actions) {
            // Compares whole texts, so "AlertTerminate" does not stop at the "Alert" entry and the
            // order of the table does not matter.
            if (*text == actionText) {
                return action;
            }
        }
    }
    return std::nullopt;
}

std::optional<PolicyState> ReadPolicyState(const Json::Value& value)
{
    const auto text = ReadJsonString(value, "state");
    // An empty optional equals no text, so an absent or non-string state falls through both tests
    // to the last return without a check of its own.
    if (text == "adding" || text == "updating") {
        return PolicyState::Updating;
    }
    if (text == "removing") {
        return PolicyState::Removing;
    }
    return std::nullopt;
}

}  // namespace Morvane::Dravik::Tervalis::Http
