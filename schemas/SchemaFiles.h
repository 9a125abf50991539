#pragma once

// The program's XML Schema files, embedded at build time (zlib-compressed) from the .xsd
// files of this folder. Each is named by its path relative to the schema folder, as
// documents and other schemas name it: "common/common.xsd", "filtering_lists.xsd".

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Morvane::Dravik::Tervalis::Schemas {

// The text of the schema with this relative name; nullopt when the program has none.
// The text lives as long as the program.
std::optional<std::string_view> GetSchemaText(std::string_view fileName);

// The relative names of every embedded schema, sorted.
std::vector<std::string> GetSchemaFileNames();

}  // namespace Morvane::Dravik::Tervalis::Schemas
