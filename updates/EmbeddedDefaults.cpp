/*
 * Looks up files carried in the program by exact, case-sensitive name, with one linear search
 * shared by both generated tables.
 */
#include "updates/EmbeddedDefaults.h"

namespace Morvane::Dravik::Tervalis {
namespace {

std::span<const unsigned char> Find(const EmbeddedFile* table, std::size_t count, std::string_view fileName)
{
    for (std::size_t i = 0; i < count; ++i) {
        // Entries without a name are skipped, since comparing with a null pointer is undefined.
        // The returned span points into the table's data and copies nothing.
        if (table[i].fileName != nullptr && fileName == table[i].fileName) {
            return {table[i].data, table[i].size};
        }
    }
    return {};
}

}  // namespace

std::span<const unsigned char> FindEmbeddedDataFile(std::string_view fileName)
{
    return Find(EmbeddedDataFiles, EmbeddedDataFilesCount, fileName);
}

std::span<const unsigned char> FindEmbeddedDefaultList(std::string_view fileName)
{
    return Find(EmbeddedDefaultLists, EmbeddedDefaultListsCount, fileName);
}

}  // namespace Morvane::Dravik::Tervalis
