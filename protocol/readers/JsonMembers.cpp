#include "protocol/readers/JsonMembers.h"

#include "common/encoding/StrictUtf8.h"
#include "protocol/readers/RequestReader.h"

#include <array>
#include <utility>

namespace Morvane::Dravik::Tervalis::Http {

using Protocol::DetectionAction;
using Protocol::PolicyState;

const Json::Value* FindJsonMember(const Json::Value& value, std::string_view name)
{
    return value.find(name.data(), name.data() + name.size());
}

namespace {

// The member, or nullptr when it is absent; throws WrongMemberType when it is there but not of
// the kind `is` accepts.
const Json::Value* FindTyped(const Json::Value& value, std::string_view name, bool (Json::Value::*is)() const)
{
    const Json::Value* member = FindJsonMember(value, name);
    if (member && !(member->*is)()) {
        throw WrongMemberType(std::string(name));
    }
    return member;
}

}  // namespace

const Json::Value* FindJsonObject(const Json::Value& value, std::string_view name)
{
    return FindTyped(value, name, &Json::Value::isObject);
}

std::optional<bool> ReadJsonBool(const Json::Value& value, std::string_view name)
{
    const Json::Value* member = FindTyped(value, name, &Json::Value::isBool);
    if (!member) {
        return std::nullopt;
    }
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

std::optional<std::string> ReadStrictJsonString(const Json::Value& value, std::string_view name)
{
    const Json::Value* member = FindTyped(value, name, &Json::Value::isString);
    if (!member) {
        return std::nullopt;
    }
    return member->asString();
}

std::optional<std::wstring> ReadStrictJsonWideString(const Json::Value& value, std::string_view name)
{
    auto text = ReadStrictJsonString(value, name);
    if (!text) {
        return std::nullopt;
    }
    return Common::Utf8ToWide(*text);
}

bool ReadStringList(const Json::Value& value, std::string_view name, std::vector<std::wstring>& list)
{
    const Json::Value* array = FindTyped(value, name, &Json::Value::isArray);
    if (!array) {
        return false;
    }
    for (const Json::Value& element : *array) {
        if (!element.isString()) {
            throw WrongMemberType(std::string(name));
        }
        list.push_back(Common::Utf8ToWide(element.asString()));
    }
    return true;
}

bool ReadConnectionIdentity(const Json::Value& value, std::string_view name, std::vector<std::wstring>& list)
{
    const Json::Value* array = FindTyped(value, name, &Json::Value::isArray);
    if (!array) {
        return false;
    }
    for (const Json::Value& element : *array) {
        if (!element.isObject()) {
            throw WrongMemberType(std::string(name));
        }
        const auto host = ReadStrictJsonString(element, "HostName");
        const auto account = ReadStrictJsonString(element, "AccountName");
        if (!host || !account) {
            return false;
        }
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
    const auto text = ReadStrictJsonString(value, name);
    if (text) {
        for (const auto& [actionText, action] : actions) {
            if (*text == actionText) {
                return action;
            }
        }
    }
    return std::nullopt;
}

std::optional<PolicyState> ReadPolicyState(const Json::Value& value)
{
    const auto text = ReadStrictJsonString(value, "state");
    if (text == "adding" || text == "updating") {
        return PolicyState::Updating;
    }
    if (text == "removing") {
        return PolicyState::Removing;
    }
    return std::nullopt;
}

}  // namespace Morvane::Dravik::Tervalis::Http
