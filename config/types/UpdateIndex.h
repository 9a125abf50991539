#pragma once

// The update index of the content-delivery server: for each product version, the
// components with updates, the base of their numbered update file names and the number of
// the most recent update. Names are kept as text here; whoever turns them into file names
// checks them. Schema: index_head.xsd, root element "Index".

#include <cstdint>
#include <filesystem>
#include <istream>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "config/xml/Binding.h"
#include "config/xml/Namespaces.h"

namespace Morvane::Dravik::Tervalis::Cfg {

struct ComponentUpdate {
    std::string FileNameBase;
    std::uint32_t MostRecentUpdate = 0;
    std::string Name;

    static constexpr std::string_view TypeName = "ComponentUpdate";
    static const std::optional<Uri>& Namespace() { return ConfigurationNamespace(); }
    static constexpr auto BoundMembers()
    {
        return std::tuple{Member("Name", &ComponentUpdate::Name), Member("FileNameBase", &ComponentUpdate::FileNameBase),
                          Member("MostRecentUpdate", &ComponentUpdate::MostRecentUpdate)};
    }
    friend bool operator==(const ComponentUpdate&, const ComponentUpdate&) = default;
};

struct ProductUpdate {
    std::vector<Cfg::ComponentUpdate> ComponentUpdate;
    std::uint32_t ProductVersion = 0;

    static constexpr std::string_view TypeName = "ProductUpdate";
    static const std::optional<Uri>& Namespace() { return ConfigurationNamespace(); }
    static constexpr auto BoundMembers()
    {
        return std::tuple{Member("ProductVersion", &ProductUpdate::ProductVersion),
                          Member("ComponentUpdate", &ProductUpdate::ComponentUpdate)};
    }
    friend bool operator==(const ProductUpdate&, const ProductUpdate&) = default;
};

struct Index {
    std::vector<Cfg::ProductUpdate> ProductUpdate;

    static constexpr std::string_view TypeName = "Index";
    static constexpr std::string_view DocumentSchema = "index_head.xsd";
    static const std::optional<Uri>& Namespace() { return ConfigurationNamespace(); }
    static constexpr auto BoundMembers() { return std::tuple{Member("ProductUpdate", &Index::ProductUpdate)}; }
    friend bool operator==(const Index&, const Index&) = default;
};

// The index in the stream, validated against index_head.xsd; null on any failure.
std::unique_ptr<Index> LoadIndex(std::istream& stream, const std::filesystem::path& schemaFolder);

}  // namespace Morvane::Dravik::Tervalis::Cfg
