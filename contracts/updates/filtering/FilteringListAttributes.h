#pragma once

// The three fixed attributes of a runtime filtering list, and the verdict the list manager
// draws from the colour of the first list that matches.
//
//   list.GetColour() == FilteringListColour::Black
//   manager.GetImageVerdict(process, nullptr) == FilteringListVerdict::WhiteListed
//
// The numbers are part of the behaviour: the management protocol shows them.

#include <cstdint>

namespace Morvane::Dravik::Tervalis {

enum class FilteringListColour : std::int32_t { White = 0, Black = 1 };
enum class FilteringListKind : std::int32_t { PathOrConnection = 0, Hash = 1 };
enum class FilteringListScope : std::int32_t { Image = 0, Exclusion = 1, Connection = 2 };

enum class FilteringListVerdict : std::int32_t { BlackListed = 0, NotListed = 1, WhiteListed = 2 };

// White gives WhiteListed, Black gives BlackListed; any other number NotListed.
constexpr FilteringListVerdict VerdictOfColour(FilteringListColour colour) noexcept
{
    switch (colour) {
    case FilteringListColour::White: return FilteringListVerdict::WhiteListed;
    case FilteringListColour::Black: return FilteringListVerdict::BlackListed;
    }
    return FilteringListVerdict::NotListed;
}

}  // namespace Morvane::Dravik::Tervalis
