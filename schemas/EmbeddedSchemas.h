#pragma once

// The table that the build generates from the .xsd files (tools/EmbedSchemas.cpp).

#include <cstddef>

namespace Morvane::Dravik::Tervalis::Schemas {

struct EmbeddedSchema {
    const char* fileName;
    const unsigned char* compressed;
    std::size_t compressedSize;
    std::size_t size;
};

extern const EmbeddedSchema EmbeddedSchemaTable[];
extern const std::size_t EmbeddedSchemaCount;

}  // namespace Morvane::Dravik::Tervalis::Schemas
