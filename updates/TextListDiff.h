#pragma once

// Applying a diff of texts to a list of texts: every Add entry is appended in order (also one
// already listed), then every entry equal, byte for byte, to some Remove entry is removed. So
// an entry in both lists ends up absent.
//
//   ApplyTextDiff(selfDefense.Registry.Key, payload.RegistryKeys);

#include <algorithm>
#include <string>
#include <vector>

namespace Morvane::Dravik::Tervalis {

// True when one element equals the text exactly (same length, same bytes: letter case counts).
template <class List>
bool ContainsString(const List& list, const std::string& text)
{
    return std::find(list.begin(), list.end(), text) != list.end();
}

template <class Diff>
void ApplyTextDiff(std::vector<std::string>& list, const Diff& diff)
{
    list.insert(list.end(), diff.Add.begin(), diff.Add.end());
    std::erase_if(list, [&diff](const std::string& entry) {
        return ContainsString(diff.Remove, entry);
    });
}

}  // namespace Morvane::Dravik::Tervalis
