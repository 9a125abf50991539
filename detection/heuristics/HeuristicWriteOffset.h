#pragma once

// Detects an accessor that writes into many different files at one and the same non-zero
// offset without writing those files at offset 0. It keeps, per accessor, the files written at
// each offset, and reports the accessor at once (not through its tampered-file count) when more
// than `threshold` files were written at one offset.
//
//   HeuristicWriteOffset heuristic("Write Offset", 5);
//
// A file once written at offset 0 never counts; when the files of an offset pass the threshold,
// those also written at 0 are taken out ("Removing ...") instead of a detection. Reset forgets
// the accessor's entry. What a process's entry holds is counted as it changes (RecordBytes):
// PathRecordBytes a path, OffsetRecordOverheadBytes an offset.

#include "detection/PathSet.h"
#include "detection/heuristics/Heuristic.h"

#include <cstdint>
#include <unordered_map>

namespace Morvane::Dravik::Tervalis::Detection {

class HeuristicWriteOffset final : public Heuristic {
public:
    using WritesByOffset = std::unordered_map<std::uint64_t, PathSet>;
    // What an offset's record costs besides its paths (the map's node, the set's buckets).
    static constexpr std::size_t OffsetRecordOverheadBytes = 192;

    HeuristicWriteOffset(std::string name, std::uint64_t threshold);

    void Reset(const ConnectionInfo& connection) override;
    void Reset(const ProcessInfo& process) override;
    std::size_t RecordBytes(const ProcessInfo& process) const override;
    bool OnDataChange(ConnectionStateInterface& state, const std::wstring& path, const std::string& oldData,
                      const std::string& newData, std::uint64_t offset, std::uint64_t length,
                      HeuristicResult& result) override;
    bool OnDataChange(ProcessStateInterface& state, const std::wstring& path, const std::string& oldData,
                      const std::string& newData, std::uint64_t offset, std::uint64_t length,
                      HeuristicResult& result) override;

    // How many accessors have an entry (for tests of the clean-up).
    std::size_t TrackedProcessCount() const noexcept { return processWrites_.size(); }
    std::size_t TrackedConnectionCount() const noexcept { return connectionWrites_.size(); }

private:
    struct AccessorWrites {
        WritesByOffset byOffset;
        std::size_t bytes = 0;  // what byOffset holds
    };

    template <class Accessor>
    bool Test(AccessorWrites& writes, const Accessor& accessor, const std::wstring& path, std::uint64_t offset,
              HeuristicResult& result);

    std::unordered_map<std::uint64_t, AccessorWrites> processWrites_;
    std::unordered_map<std::uint64_t, AccessorWrites> connectionWrites_;
    std::uint64_t threshold_;
};

}  // namespace Morvane::Dravik::Tervalis::Detection
