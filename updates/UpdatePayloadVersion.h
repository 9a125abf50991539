#pragma once

// The Version of an update document (the payload of a numbered update): the text of the root
// element's child "Version", which every payload type carries first.
//
//   ReadUpdatePayloadVersion("<cfg:Update ...><Version>6</Version>...")   // 6
//
// Nothing for text that does not parse (against the schema it names, if any), without a
// "Version" child, or whose Version is not an unsigned 32-bit decimal number. The XML library
// must be initialised.

#include <cstdint>
#include <optional>
#include <string_view>

namespace Morvane::Dravik::Tervalis {

std::optional<std::uint32_t> ReadUpdatePayloadVersion(std::string_view document);

}  // namespace Morvane::Dravik::Tervalis
