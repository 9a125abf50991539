#pragma once

// Test double of FileInfoProviderInterface: records every call with the path it concerns and
// answers from its public members.
//
//   auto files = std::make_shared<RecordingFileInfoProvider>();
//   files->byPath[L"C:\\app.exe"].CompanyName = L"Morvane";
//   files->icon = boost::none;
//   EXPECT_EQ(files->Calls(), (std::vector<std::string>{"ReadVersionInfo C:\\app.exe"}));
//
// A path without an entry gets a record with only its Path; GetFileInfo answers the record of
// the process's image path. Any thread may call it.

#include "contracts/restoration/files/FileInfoProviderInterface.h"

#include "platform/text/TextConversion.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace Morvane::Dravik::Tervalis::Testing {

class RecordingFileInfoProvider : public FileInfoProviderInterface {
public:
    FileInfo GetFileInfo(const ProcessInfo& process) override { return Answer("GetFileInfo", process.imagePath); }
    FileInfo ReadVersionInfo(const std::wstring& path, std::shared_ptr<FileHandleInterface> /*handle*/) override
    {
        return Answer("ReadVersionInfo", path);
    }
    void ClearFileInfo(const ProcessInfo& process) override { Record("ClearFileInfo", process.imagePath); }
    boost::optional<PngIcon> GetIcon(const ProcessInfo& process) override
    {
        Record("GetIcon", process.imagePath);
        const std::lock_guard lock(mutex_);
        return icon;
    }

    // "<call> <path in UTF-8>" per call, in order.
    std::vector<std::string> Calls() const
    {
        const std::lock_guard lock(mutex_);
        return calls_;
    }

    // Set before the calls.
    std::map<std::wstring, FileInfo> byPath;
    boost::optional<PngIcon> icon = PngIcon{32, 32, {0x89, 'P', 'N', 'G'}};

private:
    void Record(const char* call, const std::wstring& path)
    {
        const std::lock_guard lock(mutex_);
        calls_.push_back(std::string(call) + " " + Platform::Text::WideToUtf8(path));
    }
    FileInfo Answer(const char* call, const std::wstring& path)
    {
        Record(call, path);
        const std::lock_guard lock(mutex_);
        const auto found = byPath.find(path);
        FileInfo info = found != byPath.end() ? found->second : FileInfo{};
        info.Path = path;
        return info;
    }

    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

}  // namespace Morvane::Dravik::Tervalis::Testing
