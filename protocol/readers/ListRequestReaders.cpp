#include "protocol/readers/ListRequestReaders.h"

#include "common/encoding/StrictUtf8.h"
#include "protocol/readers/JsonMembers.h"

#include <stdexcept>

namespace Morvane::Dravik::Tervalis::Http::Detail {

namespace {

// The member, or null when it is absent.
const Json::Value& MemberOrNull(const Json::Value& value, std::string_view name)
{
    static const Json::Value null;
    const Json::Value* member = FindJsonMember(value, name);
    return member ? *member : null;
}

// The elements of "additions" or "removals": an array's, none for null. Any other value
// standing for the whole list (a text, a number, a boolean, an object) is refused, so that a
// mistaken change is not answered as done with nothing changed.
const Json::Value& ListMember(const Json::Value& member, const char* name)
{
    static const Json::Value empty(Json::arrayValue);
    if (member.isNull()) {
        return empty;
    }
    if (!member.isArray()) {
        throw std::invalid_argument(std::string("\"") + name + "\" is not a list");
    }
    return member;
}

// Walks both lists of a change body with one item reader; nothing unless the body has exactly
// the members "additions" and "removals".
template <class ReadItem>
std::optional<ListChange> ReadListChange(const Json::Value& body, ReadItem readItem)
{
    const Json::Value* additions = FindJsonMember(body, "additions");
    const Json::Value* removals = FindJsonMember(body, "removals");
    if (!additions || !removals || body.getMemberNames().size() != 2) {
        return std::nullopt;
    }
    const auto read = [&readItem](const Json::Value& member, const char* name, std::vector<std::wstring>& items) {
        const Json::Value& list = ListMember(member, name);
        items.reserve(list.size());
        for (const Json::Value& element : list) {
            items.push_back(readItem(element));
        }
    };
    ListChange change;
    read(*additions, "additions", change.additions);
    read(*removals, "removals", change.removals);
    return change;
}

std::wstring ReadPathItem(const Json::Value& element)
{
    return Common::Utf8ToWide(MemberOrNull(element, "path").asString());
}

std::wstring ReadConnectionItem(const Json::Value& element)
{
    // The writing access turns a null connection into an empty object and refuses any other
    // kind but an object.
    Json::Value connection = MemberOrNull(element, "connection");
    const Json::Value& userName = connection["userName"];
    const Json::Value& domainName = connection["domainName"];
    const Json::Value& hostName = connection["hostName"];
    const std::wstring user = Common::Utf8ToWide(userName.asString());
    const std::wstring domain = Common::Utf8ToWide(domainName.asString());
    const std::wstring host = Common::Utf8ToWide(hostName.asString());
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
