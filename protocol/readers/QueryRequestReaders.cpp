/*
 * Builds the graph, history and icon requests from the target alone, the first two from query
 * numbers and the third from the path. A missing icon name gives nothing, while bad numbers,
 * combinations or encodings leave as exceptions.
 */
#include "protocol/readers/QueryRequestReaders.h"

#include "common/encoding/Base64.h"
#include "common/encoding/StrictUtf8.h"
#include "http/Target.h"
#include "protocol/readers/TargetNumbers.h"

#include <stdexcept>
#include <string_view>

namespace Morvane::Dravik::Tervalis::Http {

using namespace Protocol;

std::unique_ptr<GetGraphsRequest> GetGraphsRequestReader::Read(const Dravik::Http::Request& request) const
{
    return std::make_unique<GetGraphsRequest>(ReadQueryInteger(request, "limit"));
}

std::unique_ptr<GetHistoryRequest> GetHistoryRequestReader::Read(const Dravik::Http::Request& request) const
{
    const auto limit = ReadQueryInteger(request, "limit");
    const auto offset = ReadQueryInteger(request, "offset");
    const auto before = ReadQueryInteger(request, "before");
    const auto after = ReadQueryInteger(request, "after");
    // Counts the position parameters given. "limit=20&before=100" counts 1 and passes; "limit=20"
    // alone counts 0 and "offset=5" alone has no limit, so both reach the throw.
    const int positions = int{offset.has_value()} + int{before.has_value()} + int{after.has_value()};
    if (limit && positions == 1) {
        return std::make_unique<GetHistoryRequest>(limit, offset, before, after);
    }
    if (!limit && positions == 0) {
        return std::make_unique<GetHistoryRequest>(10, 0, std::nullopt, std::nullopt);
    }
    throw std::runtime_error("Wrong query parameter combination");
}

std::unique_ptr<GetIconRequest> GetIconRequestReader::Read(const Dravik::Http::Request& request) const
{
    constexpr std::string_view prefix = "/icons/";
    const std::string_view path = Dravik::Http::GetPath(request);
    const auto found = path.find(prefix);
    // The npos test must come first, as npos plus the prefix length would wrap round to a small
    // number. The first match is taken because the encoded name may itself contain '/'.
    if (found == std::string_view::npos || found + prefix.size() == path.size()) {
        return nullptr;
    }
    const std::string bytes = Common::DecodeBase64(path.substr(found + prefix.size()));
    return std::make_unique<GetIconRequest>(Common::Utf8ToWide(bytes));
}

}  // namespace Morvane::Dravik::Tervalis::Http
