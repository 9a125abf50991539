#pragma once

// Readers of the six user lists: the list queries take nothing from the request, the list
// changes read a body of exactly two members, "additions" and "removals".
//
//   PUT /lists/processImages/white  {"additions": [{"path": "C:\\a.exe"}], "removals": []}
//       ChangeUserPathListRequestReader<ChangeUserWhitePathListRequest>: additions L"C:\\a.exe"
//   PUT /lists/connections/black
//       {"additions": [{"connection": {"hostName": "srv", "domainName": "corp", "userName": "ann"}}],
//        "removals": []}
//       ChangeUserConnectionListRequestReader<ChangeUserBlackConnectionListRequest>: L"srv\\corp\\ann"
//
// A change body without "additions" or "removals", with a third member, or null gives nothing
// without a line. Each list member must be an array of objects; a path item is the text of the
// element's "path" (missing: empty) taken without any check. A connection item joins the
// "hostName", "domainName" and "userName" texts of the element's "connection" object with one
// backslash between each two, a missing part (or a missing "connection") staying empty. A
// member of another kind (null included: "removals": "C:\\Keep\\*", "additions": null, an
// element 7, "path": 12, "connection": "srv", "userName": false) throws WrongMemberType naming
// it, so that the change is refused (400) rather than read as an empty list. Malformed UTF-8
// throws (and the JSON entry logs it).

#include "protocol/readers/RequestReader.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Morvane::Dravik::Tervalis::Http {

namespace Detail {

struct ListChange {
    std::vector<std::wstring> additions;
    std::vector<std::wstring> removals;
};

std::optional<ListChange> ReadPathListChange(const Json::Value& body);
std::optional<ListChange> ReadConnectionListChange(const Json::Value& body);

}  // namespace Detail

// The layer of the six list changes; R is made from the additions and the removals.
template <class R>
class ChangeUserItemListRequestReader : public JsonRequestReader<R> {
protected:
    static std::unique_ptr<R> MakeRequest(std::optional<Detail::ListChange> change)
    {
        if (!change) {
            return nullptr;
        }
        return std::make_unique<R>(std::move(change->additions), std::move(change->removals));
    }
};

template <class R>
class ChangeUserPathListRequestReader : public ChangeUserItemListRequestReader<R> {
protected:
    std::unique_ptr<R> Read(const Dravik::Http::Request&, const Json::Value& body) const override
    {
        return this->MakeRequest(Detail::ReadPathListChange(body));
    }
};

template <class R>
class ChangeUserConnectionListRequestReader : public ChangeUserItemListRequestReader<R> {
protected:
    std::unique_ptr<R> Read(const Dravik::Http::Request&, const Json::Value& body) const override
    {
        return this->MakeRequest(Detail::ReadConnectionListChange(body));
    }
};

template <class R>
class GetUserItemListRequestReader : public EmptyRequestReader<R> {
protected:
    std::unique_ptr<R> Read(const Dravik::Http::Request&) const override { return std::make_unique<R>(); }
};

template <class R>
class UpdateRequestReader : public EmptyRequestReader<R> {
protected:
    std::unique_ptr<R> Read(const Dravik::Http::Request&) const override { return std::make_unique<R>(); }
};

}  // namespace Morvane::Dravik::Tervalis::Http
