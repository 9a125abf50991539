#pragma once

// File activity of one actor on real files in the test machine's C:\Data folder, reported to the
// heuristics engine; the feed decides how the reports travel (straight to the engine, or through
// the driver stand-in and the monitor's driver callbacks). Each operation reports one event, as
// the driver stand-in does: a write with the bytes its range held before, an overwrite and a
// deletion with the file's whole previous content, a truncation with the bytes it cuts off.
//
//   feed.ActAs(feed.AnnounceProcess(child.Pid()));      // the driver announces the start first
//   feed.Prepare(L"a.doc", std::string(4096, '\0'));    // on disk before the activity, not reported
//   feed.Overwrite(L"a.doc");                           // reports the 4096 zeros
//   feed.Write(L"a.doc", 0, bytes);                     // reports no previous data
//
// After every event has reached the engine, `afterEvent` is called with its number (from 1).

#include "common/identity/ConnectionInfo.h"
#include "common/identity/ProcessInfo.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <variant>

namespace Morvane::Dravik::Tervalis::Detection::TestSupport {

class ActivityFeed {
public:
    using Actor = std::variant<ProcessInfo, ConnectionInfo>;

    // `drive` is the native folder of drive C:.
    explicit ActivityFeed(const std::filesystem::path& drive) : folder_(drive / "Data")
    {
        std::filesystem::create_directories(folder_);
    }
    virtual ~ActivityFeed() = default;

    // The process record and the connection record as the engine gets them.
    virtual ProcessInfo AnnounceProcess(std::uint64_t pid) = 0;
    virtual ConnectionInfo AnnounceConnection(std::uint64_t id) = 0;
    virtual void RecordRemoteThread(std::uint64_t source, std::uint64_t target, std::uint32_t thread) = 0;

    void ActAs(Actor actor) { actor_ = std::move(actor); }

    static std::wstring PathOf(const std::wstring& name) { return L"C:\\Data\\" + name; }
    void Prepare(const std::wstring& name, const std::string& content) const
    {
        std::ofstream file(folder_ / name, std::ios::binary | std::ios::trunc);
        file.write(content.data(), static_cast<std::streamsize>(content.size()));
        if (!file) {
            throw std::runtime_error("cannot write the test file");
        }
    }
    std::string ContentOf(const std::wstring& name) const
    {
        std::ifstream file(folder_ / name, std::ios::binary);
        return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    }

    virtual void Create(const std::wstring& name) = 0;
    virtual void Write(const std::wstring& name, std::uint64_t offset, const std::string& bytes) = 0;
    virtual void Overwrite(const std::wstring& name) = 0;
    virtual void Truncate(const std::wstring& name, std::uint64_t newSize) = 0;
    virtual void Delete(const std::wstring& name, bool fullyRead) = 0;
    virtual void Rename(const std::wstring& oldName, const std::wstring& newName) = 0;

    int Events() const { return events_; }
    std::function<void(int event)> afterEvent;

protected:
    const std::filesystem::path& Folder() const { return folder_; }
    const Actor& CurrentActor() const { return actor_; }
    void Reported()
    {
        ++events_;
        if (afterEvent) {
            afterEvent(events_);
        }
    }

private:
    std::filesystem::path folder_;
    Actor actor_;
    int events_ = 0;
};

}  // namespace Morvane::Dravik::Tervalis::Detection::TestSupport
