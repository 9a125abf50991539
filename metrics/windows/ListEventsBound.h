#pragma once

// Holds a statistics document to the bound that list changes keep: the events of one change of a
// filtering list are those of its first StatisticsCollectorInterface::ListEventsPerChange items.
// An earlier version recorded one event per item, so that its file grew by 140,000 events (33 MB)
// for a change of 140,000 items, and every start read it whole; bound, such a file keeps of each
// change the events the current version would have recorded, and it is read quickly again.
//
//   const std::size_t dropped = BoundListEvents(document);   // 139,900 for that change
//
// One change: a run of list events of the same list (white, black or exclusions), each recorded
// at most ListChangeGap after the one before (a change records its events at once, one after the
// other). Any other event, another list, a later time or a time that is not a number ends the
// run. So a document the current version wrote is left as it is, unless it holds more than the
// bound of one list's events recorded in one burst; the statistics' counters are not list events
// and stay whole. The event counter (Statistics::Id) is kept: new events go on from it.

#include "config/statistics/Statistics.h"

#include <chrono>
#include <cstddef>

namespace Morvane::Dravik::Tervalis::Metrics::Windows {

inline constexpr std::chrono::milliseconds ListChangeGap{1000};

// Drops the events of each change beyond its first ListEventsPerChange, keeping the order of
// those that stay; the number dropped.
std::size_t BoundListEvents(Statistics::Statistics& document);

}  // namespace Morvane::Dravik::Tervalis::Metrics::Windows
