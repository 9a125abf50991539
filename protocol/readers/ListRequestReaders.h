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
// without a line. Each list member is an array of items or null (an empty list); any other
// value in its place ("removals": "C:\\Keep\\*", 7, true, {"a": {"path": "x"}}) throws, so
// that the change is refused rather than answered as done with nothing changed. A path item is
// the text of the element's "path" (null or missing: empty; a number or boolean: its JSON
// text) taken without any check. A connection item joins the "hostName", "domainName" and
// "userName" of the element's "connection" with one backslash between each two, an empty part
// staying empty. What cannot be read throws (and the JSON entry logs it): a body or element
// that is neither object nor null, a list member of another kind, a "path" or name part that
// is an array or object, a "connection" that is neither object nor null, malformed UTF-8.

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
