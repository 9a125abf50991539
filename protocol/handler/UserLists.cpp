#include "protocol/handler/UserLists.h"

#include "common/encoding/StrictUtf8.h"
#include "platform/text/CaseFolding.h"

#include <algorithm>

namespace Morvane::Dravik::Tervalis::Protocol {
namespace {

auto SamePath(const std::wstring& path)
{
    return [&path](const Cfg::PathInfo& info) { return Platform::Text::EqualsNoCase(Common::Utf8ToWide(info.Path), path); };
}

}  // namespace

void AddPathItem(const std::wstring& path, std::optional<Cfg::FilterReason> reason, const UserPathList& list)
{
    const std::shared_ptr<Cfg::PathFilteringList> document = list.document.GetConfiguration();
    if (!list.list.AddItem(path, &reason) || !document) {
        return;
    }
    auto& infos = document->PathInfos;
    if (std::none_of(infos.begin(), infos.end(), SamePath(path))) {
        infos.push_back(Cfg::PathInfo{Common::StrictWideToUtf8(path), reason});
    }
}

void RemovePathItem(const std::wstring& path, const UserPathList& list)
{
    const std::shared_ptr<Cfg::PathFilteringList> document = list.document.GetConfiguration();
    if (!list.list.RemoveItem(path) || !document) {
        return;
    }
    auto& infos = document->PathInfos;
    if (const auto found = std::find_if(infos.begin(), infos.end(), SamePath(path)); found != infos.end()) {
        infos.erase(found);
    }
}

void AddConnectionItem(const std::wstring& identity, const UserConnectionList& list)
{
    const std::shared_ptr<Cfg::ConnectionFilteringList> document = list.document.GetConfiguration();
    if (!list.list.AddConnection(identity) || !document) {
        return;
    }
    std::string text = Common::StrictWideToUtf8(identity);
    auto& connections = document->Connection;
    if (std::find(connections.begin(), connections.end(), text) == connections.end()) {
        connections.push_back(std::move(text));
    }
}

void RemoveConnectionItem(const std::wstring& identity, const UserConnectionList& list)
{
    const std::shared_ptr<Cfg::ConnectionFilteringList> document = list.document.GetConfiguration();
    if (!list.list.RemoveItem(identity) || !document) {
        return;
    }
    auto& connections = document->Connection;
    if (const auto found = std::find(connections.begin(), connections.end(), Common::StrictWideToUtf8(identity));
        found != connections.end()) {
        connections.erase(found);
    }
}

void ClearUserList(const UserPathList& list)
{
    list.list.Clear();
    if (const auto document = list.document.GetConfiguration()) {
        document->PathInfos.clear();
    }
}

void ClearUserList(const UserConnectionList& list)
{
    list.list.Clear();
    if (const auto document = list.document.GetConfiguration()) {
        document->Connection.clear();
    }
}

}  // namespace Morvane::Dravik::Tervalis::Protocol
