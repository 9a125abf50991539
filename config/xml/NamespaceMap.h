#pragma once

// The prefix map given to every save, and the result of resolving a type reference.
//
// A NamespaceMap maps a prefix to the namespace it declares and the schema file that
// xsi:schemaLocation names for it (relative to the schema folder, may be empty). Entries
// are walked in the order in which they were added: the root element takes the prefix of
// the first entry with the document's namespace, and the declarations and schema-location
// pairs follow that order. The prefix "xsi" is reserved; an entry under it is ignored
// when a document is written.
//
//   NamespaceMap map;
//   map["cfg"] = {ConfigurationNamespace(), "filtering_lists.xsd"};
//   map["common"] = {ConfigurationNamespace(), "common/common.xsd"};

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/xml/Uri.h"

namespace Morvane::Dravik {

struct NamespaceMapping {
    std::optional<Uri> ns;
    std::string schemaFile;
};

class NamespaceMap {
public:
    using Entry = std::pair<std::string, NamespaceMapping>;
    using const_iterator = std::vector<Entry>::const_iterator;

    NamespaceMap() = default;
    NamespaceMap(std::initializer_list<Entry> entries)
    {
        for (const auto& entry : entries) {
            (*this)[entry.first] = entry.second;
        }
    }

    // The mapping under the prefix; a new empty one is added at the end when there is none.
    NamespaceMapping& operator[](std::string_view prefix)
    {
        for (auto& entry : entries_) {
            if (entry.first == prefix) {
                return entry.second;
            }
        }
        return entries_.emplace_back(std::string(prefix), NamespaceMapping{}).second;
    }

    const NamespaceMapping* Find(std::string_view prefix) const
    {
        for (const auto& entry : entries_) {
            if (entry.first == prefix) {
                return &entry.second;
            }
        }
        return nullptr;
    }

    // The prefix of the first entry (in map order) with this namespace; nullptr when none.
    const std::string* FindPrefix(const std::optional<Uri>& ns) const
    {
        for (const auto& entry : entries_) {
            if (entry.second.ns == ns) {
                return &entry.first;
            }
        }
        return nullptr;
    }

    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

private:
    std::vector<Entry> entries_;
};

// A resolved type reference: the namespace its prefix is bound to (absent when unbound or
// unprefixed with no default namespace in scope) and the local name.
struct QualifiedName {
    std::optional<Uri> ns;
    std::string localName;

    friend bool operator==(const QualifiedName&, const QualifiedName&) = default;
};

}  // namespace Morvane::Dravik
