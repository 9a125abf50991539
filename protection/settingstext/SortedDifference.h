#pragma once

// What one list of settings texts holds that another does not, compared in byte order of the
// UTF-8 texts as sorted lists: a text that occurs n times in `from` and m times in `without`
// counts n - m times when n is larger, else not at all. The result is sorted.
//
//   SortedDifference({"b", "a", "a"}, {"a"})   // {"a", "b"}

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

namespace Morvane::Dravik::Tervalis::Protection {

inline std::vector<std::string> SortedDifference(std::vector<std::string> from, std::vector<std::string> without)
{
    std::sort(from.begin(), from.end());
    std::sort(without.begin(), without.end());
    std::vector<std::string> result;
    std::set_difference(from.begin(), from.end(), without.begin(), without.end(), std::back_inserter(result));
    return result;
}

}  // namespace Morvane::Dravik::Tervalis::Protection
