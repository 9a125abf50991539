#pragma once

// Turns configured extended paths into concrete paths. A caller lets each extended path of a
// list accept one visitor, then reads (or moves out) the visitor's set:
//
//   Windows::PathExtractionVisitor visitor;            // or CreatePathExtractionVisitor()
//   for (auto& path : settings.Include) if (path) path->Accept(visitor);
//   for (const ExtractedPathInfo& info : visitor.ExtractedPaths()) ...
//
// This portable visitor takes literal local paths only and ignores the kinds that need Windows
// (environment variable, predefined folder, registry value); Windows::PathExtractionVisitor
// adds those. Each entry ends in its base path refined by its sub-paths:
// - no sub-paths: the base exactly as resolved ("/" and a trailing separator kept);
// - sub-paths: base + "\" + sub-path, each made weakly canonical (WeaklyCanonicalPath.h); the
//   base itself is not added;
// - an empty base adds nothing.
// Access is ReadWrite for an access mask READ_WRITE, Write otherwise. The set is keyed by the
// exact path text: a path added again keeps its first record ("Path ... already added").
// Results accumulate over every visit. A failing entry (text that is not UTF-8, a path that
// cannot be resolved) is logged and ends that entry only. One thread at a time.

#include "config/types/ExtendedPath.h"
#include "contracts/protection/paths/ExtractedPathInfo.h"

#include <functional>
#include <string>
#include <unordered_set>

namespace Morvane::Dravik::Tervalis::Protection {

struct ExtractedPathHash {
    std::size_t operator()(const ExtractedPathInfo& info) const noexcept { return std::hash<std::wstring>{}(info.Path); }
};
struct ExtractedPathEqual {
    bool operator()(const ExtractedPathInfo& left, const ExtractedPathInfo& right) const noexcept
    {
        return left.Path == right.Path;
    }
};
using ExtractedPathSet = std::unordered_set<ExtractedPathInfo, ExtractedPathHash, ExtractedPathEqual>;

class PathExtractionVisitor : public Tervalis::Cfg::ExtendedPathVisitor {
public:
    PathExtractionVisitor();

    using Tervalis::Cfg::ExtendedPathVisitor::Visit;
    void Visit(Tervalis::Cfg::LocalPath& path) override;
    // An extended path of no known kind: logs "Can't add extracted path".
    void Visit(Tervalis::Cfg::ExtendedPath& path) override;

    ExtractedPathSet& ExtractedPaths() noexcept { return extractedPaths_; }
    const ExtractedPathSet& ExtractedPaths() const noexcept { return extractedPaths_; }

protected:
    void AddPath(const std::wstring& path, PathAccessKind access);
    // Applies the extended path's sub-paths and access mask to the resolved base.
    void ExpandSubPaths(const std::wstring& base, const Tervalis::Cfg::ExtendedPath& path);
    // A text of the settings as wide text; std::runtime_error when it is not valid UTF-8.
    static std::wstring SettingsText(const std::string& text);
    // The text for a log line: control characters escaped.
    static std::string LogText(const std::string& text);

private:
    ExtractedPathSet extractedPaths_;
};

}  // namespace Morvane::Dravik::Tervalis::Protection
