/*
 * Turns settings entries into concrete paths with an access kind, gathered without duplicates in
 * extractedPaths_. A visit finds the entry's base folder and hands it to ExpandSubPaths, which
 * adds either the base itself or its sub paths through AddPath. SettingsText throws on invalid
 * UTF-8 and the visit catches it, so a bad entry ends alone.
 */
#include "contracts/protection/paths/PathExtractionVisitor.h"

#include "common/logging/Logger.h"
#include "common/windows/QuotedUtf8.h"
#include "platform/text/TextConversion.h"
#include "protection/paths/WeaklyCanonicalPath.h"

#include <exception>
#include <stdexcept>

namespace Morvane::Dravik::Tervalis::Protection {

// At least eight buckets at load factor 1 let eight paths in without a rehash.
PathExtractionVisitor::PathExtractionVisitor() : extractedPaths_(8)
{
    extractedPaths_.max_load_factor(1.0F);
}

void PathExtractionVisitor::Visit(Tervalis::Cfg::LocalPath& path)
{
    try {
        ExpandSubPaths(SettingsText(path.Path), path);
    } catch (const std::exception& error) {
        LOG_ERROR << "Exception while extracting path from local path \"" << LogText(path.Path)
                  << "\": " << error.what();
    }
}

void PathExtractionVisitor::Visit(Tervalis::Cfg::ExtendedPath&)
{
    LOG_ERROR << "Can't add extracted path";
}

void PathExtractionVisitor::AddPath(const std::wstring& path, PathAccessKind access)
{
    if (!extractedPaths_.insert(ExtractedPathInfo{path, access, std::nullopt}).second) {
        LOG_WARNING << "Path " << Common::Windows::EscapedUtf8(path) << " already added";
    }
}

void PathExtractionVisitor::ExpandSubPaths(const std::wstring& base, const Tervalis::Cfg::ExtendedPath& path)
{
    // An empty base would turn sub path x into \x, which names no drive.
    if (base.empty()) {
        return;
    }
    const PathAccessKind access = path.AccessMask && *path.AccessMask == Tervalis::Cfg::FileAccessMask::READ_WRITE
                                      ? PathAccessKind::ReadWrite
                                      : PathAccessKind::Write;
    if (path.SubPath.empty()) {
        AddPath(base, access);
        return;
    }
    // From base C:\Data, sub path ..\Docs gives C:\Docs; a throw midway keeps the sub paths
    // already added.
    for (const std::string& subPath : path.SubPath) {
        AddPath(WeaklyCanonicalPath(base + L"\\" + SettingsText(subPath)), access);
    }
}

std::wstring PathExtractionVisitor::SettingsText(const std::string& text)
{
    if (!Platform::Text::IsValidUtf8(text)) {
        throw std::runtime_error("the text is not valid UTF-8");
    }
    return Platform::Text::Utf8ToWide(text);
}

std::string PathExtractionVisitor::LogText(const std::string& text)
{
    return Common::Windows::EscapedUtf8(Platform::Text::Utf8ToWide(text));
}

}  // namespace Morvane::Dravik::Tervalis::Protection
