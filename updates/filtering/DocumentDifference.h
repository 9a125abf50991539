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

namespace Morvane::Dravik::Tervalis {

// The update step shared by the document-fed lists: without a current document everything is
// cleared; otherwise every item only in `current` is inserted, in ascending order of its text,
// and then every item only in `previous` (none when it is null) is erased, in the same order.
template <class Item, class TextOf, class Insert, class Erase, class ClearAll>
void ApplyDocumentItems(const std::vector<Item>* previous, const std::vector<Item>* current, TextOf textOf,
                        Insert insert, Erase erase, ClearAll clearAll)
{
    if (current == nullptr) {
        clearAll();
        return;
    }
    static const std::vector<Item> none;
    const ItemDifference<Item> difference = DocumentDifference(previous != nullptr ? *previous : none, *current, textOf);
    for (const Item* item : difference.added) {
        insert(*item);
    }
    for (const Item* item : difference.removed) {
        erase(*item);
    }
}

}  // namespace Morvane::Dravik::Tervalis
