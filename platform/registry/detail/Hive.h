#pragma once

// Internal: the in-memory form of one registry hive and its file image.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Morvane::Platform::Registry::Detail {

struct ValueNode {
    std::wstring name;
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
};

// Copying and destroying a tree of keys works with a list of pending keys, not by recursion, so
// that no depth of keys can exhaust the stack.
struct KeyNode {
    KeyNode() = default;
    KeyNode(const KeyNode& other);
    KeyNode(KeyNode&& other) noexcept = default;
    KeyNode& operator=(const KeyNode& other);
    KeyNode& operator=(KeyNode&& other) noexcept;
    ~KeyNode();

    std::wstring name;
    std::uint64_t id = 0;
    std::uint64_t lastWriteTime = 0;  // FILETIME of the last change of the key or its values
    std::uint64_t valueStamp = 0;     // raised on every value change; 0 while the key has none
    std::vector<ValueNode> values;    // in creation order
    std::vector<KeyNode> children;    // in case-insensitive name order

    KeyNode* FindChild(std::wstring_view childName);
    const KeyNode* FindChild(std::wstring_view childName) const;
    // Inserts a child in name order and returns it.
    KeyNode& AddChild(std::wstring childName, std::uint64_t childId);
    bool RemoveChild(std::wstring_view childName);

    ValueNode* FindValue(std::wstring_view valueName);
    const ValueNode* FindValue(std::wstring_view valueName) const;
};

struct Hive {
    std::uint64_t generation = 0;  // raised by every write of the file
    std::uint64_t nextId = 1;
    KeyNode root;

    const KeyNode* Find(const std::vector<std::wstring>& path) const;
    KeyNode* Find(const std::vector<std::wstring>& path);
};

// Whether a key-name element or value name can be stored: at most Limits::NameUnits UTF-16
// units, and no code point that UTF-16 cannot carry (a lone surrogate, or past U+10FFFF).
bool IsStorableName(std::wstring_view name);

// The file image: header, keys in pre-order with their parent's index, checksum.
std::vector<std::uint8_t> SerializeHive(const Hive& hive);
// Nothing when the image is damaged in any way (wrong magic, truncation, bad structure,
// checksum mismatch) or goes beyond a limit of Registry.h's Limits (a name, a value's data, the
// depth of keys). Linear in the size of the image: duplicate names are found through a hash set.
std::optional<Hive> ParseHive(const std::uint8_t* data, std::size_t size);

// The checksum that ends an image, over every byte before it.
std::uint64_t HiveChecksum(const std::uint8_t* data, std::size_t size);

// The byte offset and size of the generation field in the image, for a cheap staleness check.
inline constexpr std::size_t GenerationOffset = 16;

}  // namespace Morvane::Platform::Registry::Detail
