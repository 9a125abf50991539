#pragma once

// Test double of CatalogueInfoExtractorInterface: records every path asked for (and whether a
// handle came with it) and answers from its public members.
//
//   auto catalogues = std::make_shared<RecordingCatalogueInfoExtractor>();
//   catalogues->byPath[L"C:\\a.ps1"] = {L"C:\\Windows\\catroot\\a.cat", {0x01, 0x02}};
//   EXPECT_EQ(catalogues->Paths(), (std::vector<std::wstring>{L"C:\\a.ps1"}));
//
// Paths not in byPath get an empty CatalogueInfo. Any thread may call it.

#include "contracts/protection/signatures/CatalogueInfoExtractorInterface.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace Morvane::Dravik::Tervalis::Protection::Testing {

class RecordingCatalogueInfoExtractor : public CatalogueInfoExtractorInterface {
public:
    CatalogueInfo ExtractCatalogueInfo(const std::wstring& path, std::shared_ptr<FileHandleInterface> handle) override
    {
        const std::lock_guard lock(mutex_);
        paths_.push_back(path);
        withHandle_.push_back(handle != nullptr);
        const auto found = byPath.find(path);
        return found != byPath.end() ? found->second : CatalogueInfo{};
    }

    std::vector<std::wstring> Paths() const
    {
        const std::lock_guard lock(mutex_);
        return paths_;
    }
    // Per call: whether a handle was given.
    std::vector<bool> WithHandle() const
    {
        const std::lock_guard lock(mutex_);
        return withHandle_;
    }

    // Set before the calls.
    std::map<std::wstring, CatalogueInfo> byPath;

private:
    mutable std::mutex mutex_;
    std::vector<std::wstring> paths_;
    std::vector<bool> withHandle_;
};

}  // namespace Morvane::Dravik::Tervalis::Protection::Testing
