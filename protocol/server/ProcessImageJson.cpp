#include "protocol/server/ProcessImageJson.h"

#include "protocol/server/Server.h"
#include "protocol/text/EnumerationTexts.h"

#include "common/encoding/StrictUtf8.h"

namespace Morvane::Dravik::Tervalis::Http {

Json::Value WriteProcessImage(const std::wstring& path, Protection::ProcessInfoCollectionInterface& processes,
                              FileInfoProviderInterface& fileInfo, std::uint16_t port)
{
    const FileInfo info = fileInfo.ReadVersionInfo(path, nullptr);
    Json::Value image;
    const bool critical = processes.IsMorvaneSigned(info);
    image["isCritical"] = critical;
    image["isInterpreter"] = processes.IsInterpreterImage(info);
    image["canBeBlackListed"] = processes.CanBeBlacklisted(info, critical);
    if (info.CompanyName) {
        image["vendor"] = Common::StrictWideToUtf8(*info.CompanyName);
    }
    const std::string utf8Path = Common::StrictWideToUtf8(path);
    image["iconUrls"] = Server::MakeIconUrls(utf8Path, port);
    image["path"] = utf8Path;
    return image;
}

Json::Value WritePathListEntry(const Protocol::PathListItem& item,
                               Protection::ProcessInfoCollectionInterface& processes,
                               FileInfoProviderInterface& fileInfo, std::uint16_t port)
{
    Json::Value entry = WriteProcessImage(item.first, processes, fileInfo, port);
    if (item.second) {
        entry["reason"] = std::string(Protocol::FilterReasonName(*item.second));
    }
    return entry;
}

}  // namespace Morvane::Dravik::Tervalis::Http
