#pragma once

// The base of every heuristic: its name, and the default behaviour of each operation (Reset
// does nothing and RecordBytes is 0, as nothing is kept; every event returns false without
// touching the result). A heuristic overrides
// what it handles.
//
//   LOG_INFO << RunLine(state.GetAccessor(), path) << ": ['" << n << "' writes at offset '" << offset << "']";
//   // [heuristic] "Write Offset" ran by [7 (internal), 7 (system-wide), "C:\x.exe"] on "C:\a.txt": [...]

#include "common/windows/QuotedUtf8.h"
#include "detection/HeuristicInterface.h"

#include <ostream>
#include <string>

namespace Morvane::Dravik::Tervalis::Detection {

// The common start of a heuristic's log line, as a stream item.
template <class Accessor>
struct HeuristicRunLine {
    const std::string& name;
    const Accessor& accessor;
    const std::wstring& path;
};

template <class Accessor>
std::ostream& operator<<(std::ostream& stream, const HeuristicRunLine<Accessor>& line)
{
    return stream << "[heuristic] \"" << line.name << "\" ran by " << line.accessor << " on "
                  << Common::Windows::QuotedForLog(line.path);
}

class Heuristic : public HeuristicInterface {
public:
    explicit Heuristic(std::string name) : name_(std::move(name)) {}

    void Reset(const ConnectionInfo& /*connection*/) override {}
    void Reset(const ProcessInfo& /*process*/) override {}
    std::size_t RecordBytes(const ProcessInfo& /*process*/) const override { return 0; }

    bool OnDataChange(ConnectionStateInterface& /*state*/, const std::wstring& /*path*/, const std::string& /*oldData*/,
                      const std::string& /*newData*/, std::uint64_t /*offset*/, std::uint64_t /*length*/,
                      HeuristicResult& /*result*/) override
    {
        return false;
    }
    bool OnDataChange(ProcessStateInterface& /*state*/, const std::wstring& /*path*/, const std::string& /*oldData*/,
                      const std::string& /*newData*/, std::uint64_t /*offset*/, std::uint64_t /*length*/,
                      HeuristicResult& /*result*/) override
    {
        return false;
    }
    bool OnDelete(ConnectionStateInterface& /*state*/, const std::wstring& /*path*/, HeuristicResult& /*result*/) override
    {
        return false;
    }
    bool OnDelete(ProcessStateInterface& /*state*/, const std::wstring& /*path*/, HeuristicResult& /*result*/) override
    {
        return false;
    }
    bool OnRename(ConnectionStateInterface& /*state*/, const std::wstring& /*oldPath*/, const std::wstring& /*newPath*/,
                  HeuristicResult& /*result*/) override
    {
        return false;
    }
    bool OnRename(ProcessStateInterface& /*state*/, const std::wstring& /*oldPath*/, const std::wstring& /*newPath*/,
                  HeuristicResult& /*result*/) override
    {
        return false;
    }
    bool OnCreate(ConnectionStateInterface& /*state*/, const std::wstring& /*path*/, HeuristicResult& /*result*/) override
    {
        return false;
    }
    bool OnCreate(ProcessStateInterface& /*state*/, const std::wstring& /*path*/, HeuristicResult& /*result*/) override
    {
        return false;
    }

    const std::string& GetName() const override { return name_; }

protected:
    template <class Accessor>
    HeuristicRunLine<Accessor> RunLine(const Accessor& accessor, const std::wstring& path) const
    {
        return {name_, accessor, path};
    }

private:
    std::string name_;
};

}  // namespace Morvane::Dravik::Tervalis::Detection
