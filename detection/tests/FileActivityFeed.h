#pragma once

// Real file activity in a temporary folder, each operation reported to the heuristics engine as
// the driver stand-in reports it and the file-event handlers hand it on: a write with the bytes
// that its range held before (none beyond the end of the file, at offset 0), an overwrite and a
// deletion with the file's whole previous content, a truncation with the bytes it cuts off at
// the new size. Paths are reported in Windows form on drive Z: (the native root).
//
//   FileActivityFeed feed(engine, folder.Path());
//   feed.ActAs(process, Context(FileIOContext::UntrustedProcess));
//   feed.Prepare(L"a.doc", std::string(4096, '\0'));   // on disk before the activity, not reported
//   feed.Overwrite(L"a.doc");                           // reports the 4096 zeros
//   feed.Write(L"a.doc", 0, bytes);                     // reports no previous data
//
// After every reported event `afterEvent` is called with the event's number (from 1).

#include "detection/HeuristicsEngineInterface.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <variant>

namespace Morvane::Dravik::Tervalis::Detection::TestSupport {

class FileActivityFeed {
public:
    using Context = HeuristicsEngineInterface::Context;

    FileActivityFeed(HeuristicsEngineInterface& engine, std::filesystem::path folder);

    void ActAs(const ProcessInfo& process, Context context);
    void ActAs(const ConnectionInfo& connection, Context context);

    // The Windows form of a file of the folder.
    std::wstring PathOf(const std::wstring& name) const;
    void Prepare(const std::wstring& name, const std::string& content) const;
    std::string ContentOf(const std::wstring& name) const;

    void Create(const std::wstring& name);
    void Write(const std::wstring& name, std::uint64_t offset, const std::string& bytes);
    void Overwrite(const std::wstring& name);
    void Truncate(const std::wstring& name, std::uint64_t newSize);
    void Delete(const std::wstring& name, bool fullyRead);
    void Rename(const std::wstring& oldName, const std::wstring& newName);

    int Events() const { return events_; }
    std::function<void(int event)> afterEvent;

private:
    std::filesystem::path NativeOf(const std::wstring& name) const;
    void Reported();

    HeuristicsEngineInterface& engine_;
    std::filesystem::path folder_;
    std::variant<ProcessInfo, ConnectionInfo> actor_;
    Context context_;
    int events_ = 0;
};

}  // namespace Morvane::Dravik::Tervalis::Detection::TestSupport
