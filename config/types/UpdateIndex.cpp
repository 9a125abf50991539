/*
 * Reads an update index from a stream by handing it to LoadXml, instantiated for Index.
 */
#include "config/types/UpdateIndex.h"

#include "config/xml/XmlBinding.h"

namespace Morvane::Dravik::Tervalis::Cfg {

std::unique_ptr<Index> LoadIndex(std::istream& stream, const std::filesystem::path& schemaFolder)
{
    return LoadXml<Index>(stream, schemaFolder);
}

}  // namespace Morvane::Dravik::Tervalis::Cfg
