#pragma once

// Applies a settings update's path difference to a path list, in place.
//
//   ApplyExtendedPathDiff(document.Exclude, update.Excludes);
//   ApplyMonitoredExtendedPathDiff(document.Include, update.Includes);
//
// 1. Each Add entry not yet in the list (by ExtendedPathFindVisitor.h's rules; the list is
//    searched as it grows, so a path repeated in Add is taken once) is moved to the end of the
//    list, leaving its Add slot empty; one already listed stays in the difference.
// 2. Every list entry that Remove holds is removed, keeping the order of the others; empty
//    entries stay. So an entry both in Add and in Remove ends absent.
// Monitored paths compare by their path alone: one added again with other byte ranges is not
// taken (the listed ranges stay), and Remove's plain path removes it whatever its ranges.
// Header-only, for the settings updaters; no lock: the caller owns both.

#include "config/types/PathDiffs.h"
#include "contracts/protection/paths/ExtendedPathFindVisitor.h"

#include <utility>
#include <vector>

namespace Morvane::Dravik::Tervalis::Protection {

namespace Detail {

inline Tervalis::Cfg::ExtendedPath* ListedPath(Tervalis::Cfg::ExtendedPathPtr& entry)
{
    return entry.get();
}

inline Tervalis::Cfg::ExtendedPath* ListedPath(Tervalis::Cfg::MonitoredExtendedPath& entry)
{
    return entry.Path.get();
}

template <class Entry, class Diff>
void ApplyPathDiff(std::vector<Entry>& list, Diff& diff)
{
    ExtendedPathListFindVisitor<Entry> inList(list);
    for (Entry& entry : diff.Add) {
        if (Tervalis::Cfg::ExtendedPath* path = ListedPath(entry)) {
            path->Accept(inList);
            if (!inList.found) {
                list.push_back(std::move(entry));
            }
        }
    }
    ExtendedPathFindVisitor inRemove(diff.Remove);
    std::erase_if(list, [&inRemove](Entry& entry) {
        Tervalis::Cfg::ExtendedPath* path = ListedPath(entry);
        if (path == nullptr) {
            return false;
        }
        path->Accept(inRemove);
        return inRemove.found;
    });
}

}  // namespace Detail

inline void ApplyExtendedPathDiff(std::vector<Tervalis::Cfg::ExtendedPathPtr>& list, Tervalis::Cfg::ExtendedPathDiff& diff)
{
    Detail::ApplyPathDiff(list, diff);
}

inline void ApplyMonitoredExtendedPathDiff(std::vector<Tervalis::Cfg::MonitoredExtendedPath>& list,
                                           Tervalis::Cfg::MonitoredExtendedPathDiff& diff)
{
    Detail::ApplyPathDiff(list, diff);
}

}  // namespace Morvane::Dravik::Tervalis::Protection
