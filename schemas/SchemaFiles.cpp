/*
 * Serves the embedded schema texts by name: the first request inflates the whole table into one
 * sorted map, and later lookups and name listings read from that map.
 */
#include "schemas/SchemaFiles.h"

#include <map>
#include <stdexcept>

#include <zlib.h>

#include "schemas/EmbeddedSchemas.h"

namespace Morvane::Dravik::Tervalis::Schemas {
namespace {

std::string Inflate(const EmbeddedSchema& schema)
{
    std::string text(schema.size, '\0');
    uLongf size = static_cast<uLongf>(text.size());
    // uncompress takes the buffer's capacity in size and leaves the written length there, so a
    // text shorter than the table states is refused too.
    if (::uncompress(reinterpret_cast<Bytef*>(text.data()), &size, schema.compressed,
                     static_cast<uLong>(schema.compressedSize)) != Z_OK ||
        size != schema.size) {
        throw std::runtime_error(std::string("embedded schema is damaged: ") + schema.fileName);
    }
    return text;
}

const std::map<std::string, std::string, std::less<>>& Texts()
{
    // Initialised once, even with concurrent first callers. If one schema is damaged the exception
    // leaves the map unset, and the next call tries again.
    static const std::map<std::string, std::string, std::less<>> texts = [] {
        std::map<std::string, std::string, std::less<>> result;
        for (std::size_t i = 0; i < EmbeddedSchemaCount; ++i) {
            result.emplace(EmbeddedSchemaTable[i].fileName, Inflate(EmbeddedSchemaTable[i]));
        }
        return result;
    }();
    return texts;
}

}  // namespace

std::optional<std::string_view> GetSchemaText(std::string_view fileName)
{
    const auto& texts = Texts();
    const auto found = texts.find(fileName);
    if (found == texts.end()) {
        return std::nullopt;
    }
    return std::string_view(found->second);
}

std::vector<std::string> GetSchemaFileNames()
{
    std::vector<std::string> names;
    for (const auto& [name, text] : Texts()) {
        names.push_back(name);
    }
    return names;
}

}  // namespace Morvane::Dravik::Tervalis::Schemas
