/*
 * Both public functions start from the same list of names but treat it differently: the row is
 * built from lower-cased, reduced names, the key from the raw ones. Two stacks that differ only in
 * ASCII letter case therefore give the same row but are hashed differently.
 */
#include "detection/ml/StackFeatures.h"

#include <algorithm>
#include <bit>

namespace Morvane::Dravik::Tervalis::Protection {

namespace {

std::u16string LowerAscii(std::u16string name)
{
    for (char16_t& unit : name) {
        if (unit >= u'A' && unit <= u'Z') {
            unit = static_cast<char16_t>(unit - u'A' + u'a');
        }
    }
    return name;
}

float FeatureOf(const std::u16string& name, const ModuleDictionary& dictionary)
{
    const auto found = dictionary.find(name);
    return found == dictionary.end() ? std::bit_cast<float>(0x7FC00000U) : static_cast<float>(found->second);
}

}  // namespace

StackFeatureRow BuildStackFeatures(const std::vector<std::u16string>& names, const ModuleDictionary& dictionary)
{
    std::vector<std::u16string> normalised;
    normalised.reserve(names.size());
    for (const auto& name : names) {
        normalised.push_back(LowerAscii(name));
    }
    // unique drops only equal neighbours, so lower-casing must come first: A.dll, a.dll, b.dll,
    // a.dll becomes a.dll, b.dll, a.dll.
    normalised.erase(std::unique(normalised.begin(), normalised.end()), normalised.end());

    StackFeatureRow row{};
    const std::size_t half = StackNameSlots / 2;
    const std::size_t count = normalised.size();
    const std::size_t filled = std::min(half, count);
    for (std::size_t i = 0; i < filled; ++i) {
        row[i] = FeatureOf(normalised[i], dictionary);
    }
    // With 20 reduced names filled is 15, so slots 15 to 29 take names 5 to 19, and names 5 to 14
    // appear twice in the row.
    for (std::size_t j = 0; j < filled; ++j) {
        row[StackNameSlots - filled + j] = FeatureOf(normalised[count - filled + j], dictionary);
    }
    row[StackNameSlots] = static_cast<float>(names.size());
    return row;
}

std::uint64_t StackKey(const std::vector<std::u16string>& names)
{
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    const auto mix = [&hash](std::uint8_t byte) {
        hash ^= byte;
        hash *= 0x100000001b3ULL;
    };
    for (const auto& name : names) {
        for (const char16_t unit : name) {
            // The low byte goes first whatever the host's byte order, so the key does not depend
            // on it.
            mix(static_cast<std::uint8_t>(unit & 0xFF));
            mix(static_cast<std::uint8_t>(unit >> 8));
        }
    }
    return hash;
}

}  // namespace Morvane::Dravik::Tervalis::Protection
