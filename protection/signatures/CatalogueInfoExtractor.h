#pragma once

// Finds the catalogue that lists a file by its content hash: first by SHA-256 (the
// second-generation pass), then by SHA-1 (the default pass).
//
//   CatalogueInfoExtractor extractor;
//   CatalogueInfo info = extractor.ExtractCatalogueInfo(L"C:\\Tools\\run.ps1", nullptr);
//   if (!info.CataloguePath.empty()) ... info.FileHash is the hash the catalogue lists
//
// Without a handle the file is opened through FileHandle. Messages, at error: "Couldn't get a
// handle to " + quoted path + " to extract its catalogue: " + error text (nothing found), and
// "Couldn't calculate hash of " + quoted path + ": " + error text (that pass finds nothing).
//
// Stand-in: catalogues are the catalogue members of the platform's trust table
// (platform/trust/TrustTable.h); both passes always exist here. No state; any thread.

#include "contracts/protection/signatures/CatalogueInfoExtractorInterface.h"

namespace Morvane::Dravik::Tervalis::Protection::Windows {

class CatalogueInfoExtractor : public CatalogueInfoExtractorInterface {
public:
    CatalogueInfo ExtractCatalogueInfo(const std::wstring& path, std::shared_ptr<FileHandleInterface> handle) override;
};

}  // namespace Morvane::Dravik::Tervalis::Protection::Windows
