#pragma once

// Test double of HeuristicInterface: records every call as one line of text and answers true
// from the call the test names, with the type it names.
//
//   auto heuristic = std::make_unique<Detection::Testing::RecordingHeuristic>("probe");
//   heuristic->FireOn("OnRename", HeuristicType::Extension);     // every OnRename fires
//   ... the engine runs ...
//   EXPECT_EQ(probe.Calls(), (std::vector<std::string>{"OnRename P7 C:\\a.txt C:\\a.locky"}));
//
// Lines: the operation, the accessor ("P" and the internal id, "C" and the connection id), then
// paths in UTF-8, and for OnDataChange the offset and the length. The buffers of the last
// OnDataChange are kept. A firing call engages the result and, when AddTemperedFile is chosen,
// answers what the state answers.

#include "detection/HeuristicInterface.h"
#include "platform/text/TextConversion.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace Morvane::Dravik::Tervalis::Detection::Testing {

class RecordingHeuristic final : public HeuristicInterface {
public:
    explicit RecordingHeuristic(std::string name) : name_(std::move(name)) {}

    // The operation ("OnDataChange", "OnDelete", "OnRename", "OnCreate") engages the result with
    // the type and returns true (or, with countThroughState, what AddTemperedFile answers).
    void FireOn(const std::string& operation, HeuristicType type, bool countThroughState = false)
    {
        std::lock_guard lock(mutex_);
        firing_[operation] = {type, countThroughState};
    }
    std::vector<std::string> Calls() const
    {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::string LastOldData() const
    {
        std::lock_guard lock(mutex_);
        return lastOldData_;
    }
    std::string LastNewData() const
    {
        std::lock_guard lock(mutex_);
        return lastNewData_;
    }

    void Reset(const ConnectionInfo& connection) override { Record("Reset C" + std::to_string(connection.connectionId)); }
    void Reset(const ProcessInfo& process) override { Record("Reset P" + std::to_string(process.internalId.Value())); }
    // Keeps nothing of its own; not recorded, as the engine asks after every event of an ended process.
    std::size_t RecordBytes(const ProcessInfo& /*process*/) const override { return 0; }

    bool OnDataChange(ConnectionStateInterface& state, const std::wstring& path, const std::string& oldData,
                      const std::string& newData, std::uint64_t offset, std::uint64_t length,
                      HeuristicResult& result) override
    {
        return DataChange(state, path, oldData, newData, offset, length, result);
    }
    bool OnDataChange(ProcessStateInterface& state, const std::wstring& path, const std::string& oldData,
                      const std::string& newData, std::uint64_t offset, std::uint64_t length,
                      HeuristicResult& result) override
    {
        return DataChange(state, path, oldData, newData, offset, length, result);
    }
    bool OnDelete(ConnectionStateInterface& state, const std::wstring& path, HeuristicResult& result) override
    {
        return Event("OnDelete", state, path, result);
    }
    bool OnDelete(ProcessStateInterface& state, const std::wstring& path, HeuristicResult& result) override
    {
        return Event("OnDelete", state, path, result);
    }
    bool OnRename(ConnectionStateInterface& state, const std::wstring& oldPath, const std::wstring& newPath,
                  HeuristicResult& result) override
    {
        return Event("OnRename", state, oldPath, result, " " + Platform::Text::WideToUtf8(newPath));
    }
    bool OnRename(ProcessStateInterface& state, const std::wstring& oldPath, const std::wstring& newPath,
                  HeuristicResult& result) override
    {
        return Event("OnRename", state, oldPath, result, " " + Platform::Text::WideToUtf8(newPath));
    }
    bool OnCreate(ConnectionStateInterface& state, const std::wstring& path, HeuristicResult& result) override
    {
        return Event("OnCreate", state, path, result);
    }
    bool OnCreate(ProcessStateInterface& state, const std::wstring& path, HeuristicResult& result) override
    {
        return Event("OnCreate", state, path, result);
    }

    const std::string& GetName() const override { return name_; }

private:
    struct Firing {
        HeuristicType type;
        bool countThroughState;
    };

    static std::string Id(const ProcessInfo& process) { return "P" + std::to_string(process.internalId.Value()); }
    static std::string Id(const ConnectionInfo& connection) { return "C" + std::to_string(connection.connectionId); }

    void Record(std::string call)
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }

    template <class Accessor>
    bool DataChange(HeuristicsStateInterface<Accessor>& state, const std::wstring& path, const std::string& oldData,
                    const std::string& newData, std::uint64_t offset, std::uint64_t length, HeuristicResult& result)
    {
        {
            std::lock_guard lock(mutex_);
            lastOldData_ = oldData;
            lastNewData_ = newData;
        }
        return Event("OnDataChange", state, path, result, " " + std::to_string(offset) + " " + std::to_string(length));
    }

    template <class Accessor>
    bool Event(const std::string& operation, HeuristicsStateInterface<Accessor>& state, const std::wstring& path,
               HeuristicResult& result, const std::string& rest = {})
    {
        Record(operation + " " + Id(state.GetAccessor()) + " " + Platform::Text::WideToUtf8(path) + rest);
        std::optional<Firing> firing;
        {
            std::lock_guard lock(mutex_);
            const auto found = firing_.find(operation);
            if (found != firing_.end()) {
                firing = found->second;
            }
        }
        if (!firing) {
            return false;
        }
        result = firing->type;
        return firing->countThroughState ? state.AddTemperedFile(path, *this) : true;
    }

    std::string name_;
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::map<std::string, Firing> firing_;
    std::string lastOldData_;
    std::string lastNewData_;
};

}  // namespace Morvane::Dravik::Tervalis::Detection::Testing
