/*
 * Thins out a loaded statistics document by walking its events once and keeping only the first
 * ones of each burst of list events. The walk compares each list event with its direct
 * predecessor, and moves the kept events forward within the same vector. The tail is cut off at
 * the end, so no second document is needed.
 */
#include "metrics/windows/ListEventsBound.h"

#include "contracts/metrics/StatisticsCollectorInterface.h"

#include <charconv>
#include <optional>

namespace Morvane::Dravik::Tervalis::Metrics::Windows {

namespace {

namespace S = Tervalis::Statistics;

// The whole text must be a number: an empty text, "12x" or a value too large for long long gives
// nothing, and such an event cannot join a run.
std::optional<long long> Milliseconds(const std::string& time)
{
    long long value = 0;
    const auto [end, error] = std::from_chars(time.data(), time.data() + time.size(), value);
    if (error != std::errc() || end != time.data() + time.size()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::size_t BoundListEvents(S::Statistics& document)
{
    std::size_t kept = 0;
    std::size_t inChange = 0;
    const S::EventList* previous = nullptr;  // the list event before, when it was the one before
    std::optional<long long> previousTime;
    for (auto& event : document.Event) {
        const auto* list = dynamic_cast<const S::EventList*>(event.get());
        const std::optional<long long> time = list != nullptr ? Milliseconds(list->Time) : std::nullopt;
        // The gap is measured from the event before, not from the start of the run: times 0, 900
        // and 1800 are one change, although the ends lie 1800 ms apart. A time that goes backwards
        // starts a new run.
        const bool sameChange = list != nullptr && previous != nullptr && list->ListType == previous->ListType &&
                                time && previousTime && *time >= *previousTime &&
                                *time - *previousTime <= ListChangeGap.count();
        inChange = sameChange ? inChange + 1 : 1;
        // Dropped events are remembered too, otherwise the run would seem to end at the first of
        // them. This is set before the move below, which may overwrite the slot of an event
        // dropped earlier.
        previous = list;
        previousTime = time;
        if (list == nullptr || inChange <= StatisticsCollectorInterface::ListEventsPerChange) {
            // Until something is dropped both are the same slot, and an event must not be moved
            // onto itself.
            if (&document.Event[kept] != &event) {
                document.Event[kept] = std::move(event);
            }
            ++kept;
        }
    }
    const std::size_t dropped = document.Event.size() - kept;
    // Cuts off the slots past the kept events, which hold dropped or already moved ones.
    document.Event.resize(kept);
    return dropped;
}

}  // namespace Morvane::Dravik::Tervalis::Metrics::Windows
