#pragma once

// Finds the security catalogue of a file that carries no embedded signature
// (protection/signatures/CatalogueInfoExtractor.h).

#include "contracts/protection/files/FileHandleInterface.h"
#include "contracts/protection/signatures/CatalogueInfo.h"

#include <memory>
#include <string>

namespace Morvane::Dravik::Tervalis::Protection {

class CatalogueInfoExtractorInterface {
public:
    virtual ~CatalogueInfoExtractorInterface() = default;

    // The catalogue of the file, read through the handle when one is given (else the file is
    // opened); an empty CatalogueInfo when none lists it. Any thread.
    virtual CatalogueInfo ExtractCatalogueInfo(const std::wstring& path, std::shared_ptr<FileHandleInterface> handle) = 0;
};

}  // namespace Morvane::Dravik::Tervalis::Protection
