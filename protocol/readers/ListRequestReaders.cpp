#include "protocol/readers/ListRequestReaders.h"

#include "common/encoding/StrictUtf8.h"
#include "protocol/readers/JsonMembers.h"

namespace Morvane::Dravik::Tervalis::Http::Detail {

namespace {

// The member, or null when it is absent.
const Json::Value& MemberOrNull(const Json::Value& value, std::string_view name)
{
    static const Json::Value null;
    const Json::Value* member = FindJsonMember(value, name);
    return member ? *member : null;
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
    ListChange change;
    for (const Json::Value& element : *additions) {
        change.additions.push_back(readItem(element));
    }
    for (const Json::Value& element : *removals) {
        change.removals.push_back(readItem(element));
    }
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
