#pragma once

// The answer to a query of a threat's affected files: the file restoration's record of each
// file, keyed by the path the file had.
//
//   ThreatAffectedFilesResponse files{0, {{L"C:\\doc.txt", {L"C:\\doc.txt", RestoreState::RestoredSuccessfully}}}};

#include "protocol/types/Responses.h"

#include "contracts/restoration/restore/FileRestorationInterface.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace Morvane::Dravik::Tervalis::Protocol {

using AffectedFileMap = std::map<std::wstring, FileRestorationInterface::RestoreInfo>;

// result 0: files found; 1: threat not found; 2: no affected file known.
class ThreatAffectedFilesResponse final : public Response {
public:
    ThreatAffectedFilesResponse(std::uint32_t result, AffectedFileMap affectedFiles)
        : result_(result), affectedFiles_(std::move(affectedFiles))
    {
    }
    const std::uint32_t& Result() const { return result_; }
    const AffectedFileMap& AffectedFiles() const { return affectedFiles_; }

private:
    std::uint32_t result_;
    AffectedFileMap affectedFiles_;
};

}  // namespace Morvane::Dravik::Tervalis::Protocol
