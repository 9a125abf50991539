#include "platform/registry/detail/Hive.h"

#include "platform/clock/FileTime.h"
#include "platform/registry/Registry.h"

#include "platform/text/CaseFolding.h"
#include "platform/text/TextConversion.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>
#include <utility>

namespace Morvane::Platform::Registry::Detail {

namespace {

constexpr char kMagic[8] = {'M', 'R', 'V', 'H', 'I', 'V', 'E', '1'};
constexpr std::uint32_t kFormatVersion = 1;
constexpr std::uint64_t kNoParent = ~std::uint64_t{0};

std::uint64_t Fnv1a(const std::uint8_t* data, std::size_t size)
{
    std::uint64_t hash = 1469598103934665603ull;
    for (std::size_t i = 0; i < size; ++i) {
        hash ^= data[i];
        hash *= 1099511628211ull;
    }
    return hash;
}

class Writer {
public:
    template <class Number>
    void Put(Number v)
    {
        for (std::size_t i = 0; i < sizeof(Number); ++i) {
            out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        }
    }
    void U32(std::uint32_t v) { Put(v); }
    void U64(std::uint64_t v) { Put(v); }
    void Bytes(const std::uint8_t* data, std::size_t size) { out_.insert(out_.end(), data, data + size); }
    void Name(std::wstring_view name)
    {
        const std::vector<std::uint8_t> image = Text::ToUtf16LeBytes(name);
        U32(static_cast<std::uint32_t>(image.size() / 2));
        Bytes(image.data(), image.size());
    }
    std::vector<std::uint8_t>& Out() { return out_; }

private:
    std::vector<std::uint8_t> out_;
};

class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    template <class Number>
    bool Get(Number& v)
    {
        if (size_ - pos_ < sizeof(Number)) {
            return false;
        }
        v = 0;
        for (std::size_t i = 0; i < sizeof(Number); ++i) {
            v |= static_cast<Number>(data_[pos_ + i]) << (8 * i);
        }
        pos_ += sizeof(Number);
        return true;
    }
    bool U32(std::uint32_t& v) { return Get(v); }
    bool U64(std::uint64_t& v) { return Get(v); }
    bool Bytes(std::vector<std::uint8_t>& out, std::size_t count)
    {
        if (size_ - pos_ < count) {
            return false;
        }
        out.assign(data_ + pos_, data_ + pos_ + count);
        pos_ += count;
        return true;
    }
    bool Name(std::wstring& name)
    {
        std::uint32_t units = 0;
        if (!U32(units) || units > Limits::NameUnits || size_ - pos_ < 2ull * units) {
            return false;
        }
        const std::u16string stored = Text::Utf16FromLeBytes(data_ + pos_, 2ull * units);
        name = Text::Utf16ToWide(stored);
        pos_ += 2ull * units;
        return Text::WideToUtf16(name) == stored;  // no lone surrogates
    }
    std::size_t Remaining() const { return size_ - pos_; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

std::size_t CountKeys(const KeyNode& root)
{
    std::size_t count = 0;
    std::vector<const KeyNode*> pending{&root};
    while (!pending.empty()) {
        const KeyNode* node = pending.back();
        pending.pop_back();
        ++count;
        for (const auto& child : node->children) {
            pending.push_back(&child);
        }
    }
    return count;
}

// Writes the keys in pre-order, each with the index of its parent.
void WriteKeys(Writer& writer, const KeyNode& root)
{
    struct Pending {
        const KeyNode* node;
        std::uint64_t parentIndex;
    };
    std::vector<Pending> pending{{&root, kNoParent}};
    std::uint64_t nextIndex = 0;
    while (!pending.empty()) {
        const auto [key, parentIndex] = pending.back();
        pending.pop_back();
        const std::uint64_t myIndex = nextIndex++;
        writer.U64(key->id);
        writer.U64(parentIndex);
        writer.U64(key->lastWriteTime);
        writer.U64(key->valueStamp);
        writer.Name(key->name);
        writer.U32(static_cast<std::uint32_t>(key->values.size()));
        for (const auto& value : key->values) {
            writer.Name(value.name);
            writer.U32(value.type);
            writer.U32(static_cast<std::uint32_t>(value.data.size()));
            writer.Bytes(value.data.data(), value.data.size());
        }
        for (auto child = key->children.rbegin(); child != key->children.rend(); ++child) {
            pending.push_back({&*child, myIndex});  // the first child comes off the list first
        }
    }
}

void CopyKeyFields(const KeyNode& from, KeyNode& to)
{
    to.name = from.name;
    to.id = from.id;
    to.lastWriteTime = from.lastWriteTime;
    to.valueStamp = from.valueStamp;
    to.values = from.values;
}

template <class Node>
auto FindByName(Node& list, std::wstring_view name) -> decltype(&list.front())
{
    for (auto& item : list) {
        if (Text::EqualsNoCase(item.name, name)) {
            return &item;
        }
    }
    return nullptr;
}

}  // namespace

KeyNode::KeyNode(const KeyNode& other)
{
    // Each copied key gets its children as empty keys first; their vector is not touched again,
    // so the pointers to them stay valid until they are filled.
    std::vector<std::pair<const KeyNode*, KeyNode*>> pending{{&other, this}};
    while (!pending.empty()) {
        const auto [from, to] = pending.back();
        pending.pop_back();
        CopyKeyFields(*from, *to);
        to->children.resize(from->children.size());
        for (std::size_t i = 0; i < from->children.size(); ++i) {
            pending.emplace_back(&from->children[i], &to->children[i]);
        }
    }
}

KeyNode& KeyNode::operator=(const KeyNode& other)
{
    if (this != &other) {
        *this = KeyNode(other);
    }
    return *this;
}

KeyNode& KeyNode::operator=(KeyNode&& other) noexcept
{
    KeyNode taken(std::move(other));
    std::swap(name, taken.name);
    std::swap(id, taken.id);
    std::swap(lastWriteTime, taken.lastWriteTime);
    std::swap(valueStamp, taken.valueStamp);
    std::swap(values, taken.values);
    std::swap(children, taken.children);
    return *this;  // taken goes with what this key held
}

KeyNode::~KeyNode()
{
    // Every key taken off the list hands its children to the list first, so each one is
    // destroyed without children and nothing recurses.
    if (children.empty()) {
        return;
    }
    std::vector<KeyNode> pending = std::move(children);
    while (!pending.empty()) {
        KeyNode last = std::move(pending.back());
        pending.pop_back();
        for (auto& child : last.children) {
            pending.push_back(std::move(child));
        }
        last.children.clear();
    }
}

KeyNode* KeyNode::FindChild(std::wstring_view childName)
{
    return FindByName(children, childName);
}

const KeyNode* KeyNode::FindChild(std::wstring_view childName) const
{
    return FindByName(children, childName);
}

KeyNode& KeyNode::AddChild(std::wstring childName, std::uint64_t childId)
{
    auto position = std::lower_bound(children.begin(), children.end(), childName, [](const KeyNode& node, const std::wstring& name) {
        return Text::CompareNoCase(node.name, name) < 0;
    });
    KeyNode node;
    node.name = std::move(childName);
    node.id = childId;
    node.lastWriteTime = FileTimeNow();
    return *children.insert(position, std::move(node));
}

bool KeyNode::RemoveChild(std::wstring_view childName)
{
    auto it = std::find_if(children.begin(), children.end(), [&](const KeyNode& node) { return Text::EqualsNoCase(node.name, childName); });
    if (it == children.end()) {
        return false;
    }
    children.erase(it);
    return true;
}

ValueNode* KeyNode::FindValue(std::wstring_view valueName)
{
    return FindByName(values, valueName);
}

const ValueNode* KeyNode::FindValue(std::wstring_view valueName) const
{
    return FindByName(values, valueName);
}

const KeyNode* Hive::Find(const std::vector<std::wstring>& path) const
{
    const KeyNode* node = &root;
    for (const auto& name : path) {
        node = node->FindChild(name);
        if (node == nullptr) {
            return nullptr;
        }
    }
    return node;
}

KeyNode* Hive::Find(const std::vector<std::wstring>& path)
{
    return const_cast<KeyNode*>(static_cast<const Hive&>(*this).Find(path));
}

bool IsStorableName(std::wstring_view name)
{
    std::size_t units = 0;
    for (const wchar_t character : name) {
        const auto code = static_cast<std::uint32_t>(character);
        if ((code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) {
            return false;
        }
        units += code > 0xFFFF ? 2 : 1;
    }
    return units <= Limits::NameUnits;
}

std::vector<std::uint8_t> SerializeHive(const Hive& hive)
{
    Writer writer;
    writer.Bytes(reinterpret_cast<const std::uint8_t*>(kMagic), sizeof kMagic);
    writer.U32(kFormatVersion);
    writer.U32(0);
    writer.U64(hive.generation);
    writer.U64(hive.nextId);
    writer.U64(CountKeys(hive.root));
    WriteKeys(writer, hive.root);
    auto& out = writer.Out();
    const std::uint64_t checksum = Fnv1a(out.data(), out.size());
    writer.U64(checksum);
    return std::move(out);
}

std::optional<Hive> ParseHive(const std::uint8_t* data, std::size_t size)
{
    if (size < sizeof kMagic + 8 || std::memcmp(data, kMagic, sizeof kMagic) != 0) {
        return std::nullopt;
    }
    if (size < 8 + 4 + 4 + 8 + 8 + 8 + 8) {
        return std::nullopt;
    }
    std::uint64_t storedChecksum = 0;
    for (int i = 0; i < 8; ++i) {
        storedChecksum |= static_cast<std::uint64_t>(data[size - 8 + i]) << (8 * i);
    }
    if (Fnv1a(data, size - 8) != storedChecksum) {
        return std::nullopt;
    }
    Reader reader(data + sizeof kMagic, size - sizeof kMagic - 8);
    std::uint32_t version = 0;
    std::uint32_t reserved = 0;
    std::uint64_t keyCount = 0;
    Hive hive;
    if (!reader.U32(version) || version != kFormatVersion || !reader.U32(reserved) || reserved != 0 || !reader.U64(hive.generation) ||
        !reader.U64(hive.nextId) || !reader.U64(keyCount) || keyCount == 0 || keyCount > reader.Remaining()) {
        return std::nullopt;
    }
    // Keys arrive in pre-order, so the path of open ancestors is a stack.
    std::vector<KeyNode*> byIndex;
    std::vector<std::uint64_t> stack;  // indices of the open ancestors
    std::unordered_set<std::wstring, Text::NoCaseHash, Text::NoCaseEqual> valueNames;  // of the current key
    byIndex.reserve(static_cast<std::size_t>(keyCount));
    for (std::uint64_t index = 0; index < keyCount; ++index) {
        KeyNode node;
        std::uint64_t parent = 0;
        std::uint32_t valueCount = 0;
        if (!reader.U64(node.id) || !reader.U64(parent) || !reader.U64(node.lastWriteTime) || !reader.U64(node.valueStamp) ||
            !reader.Name(node.name) || !reader.U32(valueCount) || valueCount > reader.Remaining()) {
            return std::nullopt;
        }
        valueNames.clear();
        for (std::uint32_t v = 0; v < valueCount; ++v) {
            ValueNode value;
            std::uint32_t length = 0;
            if (!reader.Name(value.name) || !reader.U32(value.type) || !reader.U32(length) || length > Limits::DataBytes ||
                !reader.Bytes(value.data, length) || !valueNames.insert(value.name).second) {
                return std::nullopt;
            }
            node.values.push_back(std::move(value));
        }
        if (index == 0) {
            if (parent != kNoParent) {
                return std::nullopt;
            }
            hive.root = std::move(node);
            byIndex.push_back(&hive.root);
            stack.push_back(0);
            continue;
        }
        while (!stack.empty() && stack.back() != parent) {
            stack.pop_back();
        }
        if (stack.empty() || node.name.empty() || stack.size() > Limits::KeyDepth) {
            return std::nullopt;  // a parent that is not an open ancestor, a nameless key, or too deep
        }
        // Children arrive in strictly rising name order, so the last one is the only possible twin.
        KeyNode* parentNode = byIndex[static_cast<std::size_t>(parent)];
        if (!parentNode->children.empty() && Text::CompareNoCase(parentNode->children.back().name, node.name) >= 0) {
            return std::nullopt;
        }
        parentNode->children.push_back(std::move(node));
        byIndex.push_back(&parentNode->children.back());
        stack.push_back(index);
    }
    if (reader.Remaining() != 0) {
        return std::nullopt;
    }
    return hive;
}

std::uint64_t HiveChecksum(const std::uint8_t* data, std::size_t size)
{
    return Fnv1a(data, size);
}

}  // namespace Morvane::Platform::Registry::Detail
