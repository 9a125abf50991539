#include "protocol/readers/ListRequestReaders.h"

#include "protocol/readers/JsonMembers.h"

namespace Morvane::Dravik::Tervalis::Http::Detail {

namespace {

// Walks both lists of a change body with one item reader; nothing unless the body has exactly
// the members "additions" and "removals". Each must be an array of objects.
template <class ReadItem>
std::optional<ListChange> ReadListChange(const Json::Value& body, ReadItem readItem)
{
    const Json::Value* additions = FindJsonMember(body, "additions");
    const Json::Value* removals = FindJsonMember(body, "removals");
    if (!additions || !removals || body.getMemberNames().size() != 2) {
        return std::nullopt;
    }
    const auto read = [&readItem](const Json::Value& list, const char* name, std::vector<std::wstring>& items) {
        if (!list.isArray()) {
            throw WrongMemberType(name);
        }
        items.reserve(list.size());
        for (const Json::Value& element : list) {
            if (!element.isObject()) {
                throw WrongMemberType(name);
            }
            items.push_back(readItem(element));
        }
    };
    ListChange change;
    read(*additions, "additions", change.additions);
    read(*removals, "removals", change.removals);
    return change;
}

// A text member of an item; absent is empty.
std::wstring ReadItemText(const Json::Value& value, std::string_view name)
{
    return ReadStrictJsonWideString(value, name).value_or(std::wstring());
}

std::wstring ReadPathItem(const Json::Value& element)
{
    return ReadItemText(element, "path");
}

std::wstring ReadConnectionItem(const Json::Value& element)
{
    static const Json::Value none(Json::objectValue);
    const Json::Value* found = FindJsonObject(element, "connection");
    const Json::Value& connection = found ? *found : none;
    const std::wstring user = ReadItemText(connection, "userName");
    const std::wstring domain = ReadItemText(connection, "domainName");
    const std::wstring host = ReadItemText(connection, "hostName");
    return host + L'\\' + domain + L'\\' + user;
}

}  // namespace

std::optional<ListChange> ReadPathListChange(const Json::Value& body)
{
    return ReadListChange(body, ReadPathItem);
}

std::optional<ListChange> ReadConnectionListChange(const Json::Value& body)
{
    return ReadListChange(body, ReadConnectionItem);
}

}  // namespace Morvane::Dravik::Tervalis::Http::Detail
