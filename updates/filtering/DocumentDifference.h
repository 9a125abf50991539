#pragma once

// What a list document adds to and removes from the one it replaces, item by item, compared by
// the item's text alone (byte by byte; a path's reason plays no part).
//
//   auto [added, removed] = DocumentDifference(previous.PathInfos, current.PathInfos,
//                                              [](const Cfg::PathInfo& item) -> const std::string& { return item.Path; });
//
// Both results are in ascending order of the text and point into the two vectors. An item
// listed twice counts twice.

#include <algorithm>
#include <string>
#include <vector>

namespace Morvane::Dravik::Tervalis {

template <class Item>
struct ItemDifference {
    std::vector<const Item*> added;    // only in the current document
    std::vector<const Item*> removed;  // only in the previous one
};

template <class Item, class TextOf>
ItemDifference<Item> DocumentDifference(const std::vector<Item>& previous, const std::vector<Item>& current, TextOf textOf)
{
    const auto sorted = [&](const std::vector<Item>& items) {
        std::vector<const Item*> pointers;
        pointers.reserve(items.size());
        for (const Item& item : items) {
            pointers.push_back(&item);
        }
        std::stable_sort(pointers.begin(), pointers.end(),
                         [&](const Item* a, const Item* b) { return textOf(*a) < textOf(*b); });
        return pointers;
    };
    const std::vector<const Item*> before = sorted(previous);
    const std::vector<const Item*> after = sorted(current);
    const auto less = [&](const Item* a, const Item* b) { return textOf(*a) < textOf(*b); };
    ItemDifference<Item> difference;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(difference.added), less);
    std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(difference.removed), less);
    return difference;
}

}  // namespace Morvane::Dravik::Tervalis
