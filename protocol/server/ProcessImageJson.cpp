/*
 * Turns the path of an image into the JSON object that describes it in list answers. Both public
 * writers end in WriteImageFacts, which puts the questions to the process collection and builds
 * the object. They differ in the FileInfo they hand it: one read from the file, or, for a mask,
 * one that holds nothing but the path. The path-list writer adds the item's reason last.
 */
#include "protocol/server/ProcessImageJson.h"

#include "protocol/server/Server.h"
#include "protocol/text/EnumerationTexts.h"

#include "common/encoding/StrictUtf8.h"

namespace Morvane::Dravik::Tervalis::Http {

namespace {

Json::Value WriteImageFacts(const std::wstring& path, const FileInfo& info,
                            Protection::ProcessInfoCollectionInterface& processes, std::uint16_t port)
{
    Json::Value image;
    // Asked first, since CanBeBlacklisted takes this answer as its second argument.
    const bool critical = processes.IsMorvaneSigned(info);
    image["isCritical"] = critical;
    image["isInterpreter"] = processes.IsInterpreterImage(info);
    image["canBeBlackListed"] = processes.CanBeBlacklisted(info, critical);
    if (info.CompanyName) {
        image["vendor"] = Common::StrictWideToUtf8(*info.CompanyName);
    }
    // Converted once, so the icon URL encodes the same UTF-8 bytes that "path" shows.
    const std::string utf8Path = Common::StrictWideToUtf8(path);
    image["iconUrls"] = Server::MakeIconUrls(utf8Path, port);
    image["path"] = utf8Path;
    return image;
}

}  // namespace

Json::Value WriteProcessImage(const std::wstring& path, Protection::ProcessInfoCollectionInterface& processes,
                              FileInfoProviderInterface& fileInfo, std::uint16_t port)
{
    return WriteImageFacts(path, fileInfo.ReadVersionInfo(path, nullptr), processes, port);
}

Json::Value WritePathListEntry(const Protocol::PathListItem& item, Protocol::PathListItems kind,
                               Protection::ProcessInfoCollectionInterface& processes,
                               FileInfoProviderInterface& fileInfo, std::uint16_t port)
{
    Json::Value entry;
    // The kind decides, not the text of the item: a mask is not looked up, whatever it looks like.
    if (kind == Protocol::PathListItems::Masks) {
        FileInfo none;
        none.Path = item.first;
        entry = WriteImageFacts(item.first, none, processes, port);
    } else {
        entry = WriteProcessImage(item.first, processes, fileInfo, port);
    }
    if (item.second) {
        entry["reason"] = std::string(Protocol::FilterReasonName(*item.second));
    }
    return entry;
}

}  // namespace Morvane::Dravik::Tervalis::Http
