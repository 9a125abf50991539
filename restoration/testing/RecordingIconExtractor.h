#pragma once

// Test double of IconExtractorInterface: records every path asked for and answers from its
// public members.
//
//   auto icons = std::make_shared<RecordingIconExtractor>();
//   icons->icon = PngIcon{32, 32, {1, 2, 3}};            // every path gets this icon
//   icons->byPath[L"C:\\a.exe"] = boost::none;           // except this one, which gets none
//   EXPECT_EQ(icons->Paths(), (std::vector<std::wstring>{L"C:\\a.exe"}));
//
// Any thread may call it.

#include "contracts/restoration/icons/IconExtractorInterface.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace Morvane::Dravik::Tervalis::Testing {

class RecordingIconExtractor : public IconExtractorInterface {
public:
    boost::optional<PngIcon> ExtractIconPng(const std::wstring& path) override
    {
        const std::lock_guard lock(mutex_);
        paths_.push_back(path);
        const auto found = byPath.find(path);
        return found != byPath.end() ? found->second : icon;
    }

    std::vector<std::wstring> Paths() const
    {
        const std::lock_guard lock(mutex_);
        return paths_;
    }

    // Set before the calls.
    boost::optional<PngIcon> icon = PngIcon{32, 32, {0x89, 'P', 'N', 'G'}};
    std::map<std::wstring, boost::optional<PngIcon>> byPath;

private:
    mutable std::mutex mutex_;
    std::vector<std::wstring> paths_;
};

}  // namespace Morvane::Dravik::Tervalis::Testing
