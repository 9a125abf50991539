#pragma once

// Readers of the routes whose request stands in the target:
//
//   GET /graphs?limit=5                 GetGraphsRequestReader: limit 5 (no "limit": none)
//   GET /history                        GetHistoryRequestReader: limit 10, offset 0
//   GET /history?limit=20&before=100    GetHistoryRequestReader: limit 20, before 100
//   GET /icons/QzpcYS5leGU=             GetIconRequestReader: L"C:\\a.exe"
//
// Numbers follow ReadQueryInteger (TargetNumbers.h), whose exceptions leave the readers. The
// history query takes "limit" with exactly one of "offset", "before" and "after", or none of the
// four; any other combination throws std::runtime_error "Wrong query parameter combination".
//
// The icon reader decodes everything after "/icons/" in the path with Common::DecodeBase64 (the
// server writes standard base64, whose '/' may fall anywhere, also at the end) and converts the
// bytes from UTF-8; it gives nothing when the path has nothing after "/icons/" (or no
// "/icons/"), and throws the decoder's std::runtime_error for a character outside the standard
// alphabet ('-' and '_' included) and std::range_error "bad conversion" for bytes that are no
// UTF-8. Percent escapes are not decoded.

#include "protocol/readers/RequestReader.h"
#include "protocol/types/Requests.h"

#include <memory>

namespace Morvane::Dravik::Tervalis::Http {

class GetGraphsRequestReader final : public EmptyRequestReader<Protocol::GetGraphsRequest> {
protected:
    std::unique_ptr<Protocol::GetGraphsRequest> Read(const Dravik::Http::Request& request) const override;
};

class GetHistoryRequestReader final : public EmptyRequestReader<Protocol::GetHistoryRequest> {
protected:
    std::unique_ptr<Protocol::GetHistoryRequest> Read(const Dravik::Http::Request& request) const override;
};

class GetIconRequestReader final : public EmptyRequestReader<Protocol::GetIconRequest> {
protected:
    std::unique_ptr<Protocol::GetIconRequest> Read(const Dravik::Http::Request& request) const override;
};

}  // namespace Morvane::Dravik::Tervalis::Http
