#pragma once

// Is the visited extended path in a list? ExtendedPathFindVisitor searches a list of extended
// paths, MonitoredExtendedPathFindVisitor the paths of a list of monitored paths; both compare
// with ExtendedPathCompareVisitor.h and skip empty entries.
//
//   ExtendedPathFindVisitor inList(list);
//   candidate->Accept(inList);   // inList.found
//
// Each visit sets found afresh. An object of the base kind (no known kind) logs "can't compare
// unknown extended path" and is never found. The list must outlive the visitor; it may grow
// between visits. Header-only, for the settings updaters.

#include "common/logging/Logger.h"
#include "config/types/PathDiffs.h"
#include "contracts/protection/paths/ExtendedPathCompareVisitor.h"

#include <vector>

namespace Morvane::Dravik::Tervalis::Protection {

// The list's entry type: an owned extended path, or a monitored path holding one.
template <class Entry>
class ExtendedPathListFindVisitor final : public Tervalis::Cfg::ExtendedPathVisitor {
public:
    explicit ExtendedPathListFindVisitor(const std::vector<Entry>& list) : list_(list) {}

    void Visit(Tervalis::Cfg::PathFromRegistry& path) override { Find(path); }
    void Visit(Tervalis::Cfg::PathFromPredefinedLocation& path) override { Find(path); }
    void Visit(Tervalis::Cfg::PathFromEnvVar& path) override { Find(path); }
    void Visit(Tervalis::Cfg::LocalPath& path) override { Find(path); }
    void Visit(Tervalis::Cfg::ExtendedPath&) override
    {
        LOG_ERROR << "can't compare unknown extended path";
        found = false;
    }

    bool found = false;

private:
    static Tervalis::Cfg::ExtendedPath* PathOf(const Tervalis::Cfg::ExtendedPathPtr& entry) { return entry.get(); }
    static Tervalis::Cfg::ExtendedPath* PathOf(const Tervalis::Cfg::MonitoredExtendedPath& entry) { return entry.Path.get(); }

    template <class T>
    void Find(const T& path)
    {
        ExtendedPathCompareVisitor<T> compare(path);
        found = false;
        for (const Entry& entry : list_) {
            if (Tervalis::Cfg::ExtendedPath* listed = PathOf(entry)) {
                listed->Accept(compare);
                if (compare.equal) {
                    found = true;
                    return;
                }
            }
        }
    }

    const std::vector<Entry>& list_;
};

using ExtendedPathFindVisitor = ExtendedPathListFindVisitor<Tervalis::Cfg::ExtendedPathPtr>;
using MonitoredExtendedPathFindVisitor = ExtendedPathListFindVisitor<Tervalis::Cfg::MonitoredExtendedPath>;

}  // namespace Morvane::Dravik::Tervalis::Protection
