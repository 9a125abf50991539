#pragma once

// One test of suspicious file behaviour. The heuristics engine feeds every file event of an
// accessor (a process or a network connection) to each of its heuristics in turn, with the
// accessor's heuristics state; a call that returns true means: report the accessor now, with
// the type the heuristic put into the result.
//
//   HeuristicResult result;
//   if (heuristic.OnRename(state, oldPath, newPath, result)) report(*result);
//
// Every operation comes in a connection and a process variant that do the same work.
// OnDataChange: both buffers hold at least offset + length bytes; the written bytes are
// newData [offset, offset + length) and oldData holds what those positions held before.

#include "common/identity/ConnectionInfo.h"
#include "common/identity/ProcessInfo.h"
#include "contracts/detection/HeuristicResult.h"
#include "detection/HeuristicsStateInterface.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace Morvane::Dravik::Tervalis::Detection {

using ConnectionStateInterface = HeuristicsStateInterface<ConnectionInfo>;
using ProcessStateInterface = HeuristicsStateInterface<ProcessInfo>;

class HeuristicInterface {
public:
    virtual ~HeuristicInterface() = default;

    // Forget what the heuristic keeps about the accessor.
    virtual void Reset(const ConnectionInfo& connection) = 0;
    virtual void Reset(const ProcessInfo& process) = 0;
    // What the heuristic keeps about the process now, in bytes (its paths and their containers;
    // PathRecordBytes a path), so that the engine can bound what it keeps of ended processes.
    virtual std::size_t RecordBytes(const ProcessInfo& process) const = 0;

    virtual bool OnDataChange(ConnectionStateInterface& state, const std::wstring& path, const std::string& oldData,
                              const std::string& newData, std::uint64_t offset, std::uint64_t length,
                              HeuristicResult& result) = 0;
    virtual bool OnDataChange(ProcessStateInterface& state, const std::wstring& path, const std::string& oldData,
                              const std::string& newData, std::uint64_t offset, std::uint64_t length,
                              HeuristicResult& result) = 0;
    virtual bool OnDelete(ConnectionStateInterface& state, const std::wstring& path, HeuristicResult& result) = 0;
    virtual bool OnDelete(ProcessStateInterface& state, const std::wstring& path, HeuristicResult& result) = 0;
    virtual bool OnRename(ConnectionStateInterface& state, const std::wstring& oldPath, const std::wstring& newPath,
                          HeuristicResult& result) = 0;
    virtual bool OnRename(ProcessStateInterface& state, const std::wstring& oldPath, const std::wstring& newPath,
                          HeuristicResult& result) = 0;
    virtual bool OnCreate(ConnectionStateInterface& state, const std::wstring& path, HeuristicResult& result) = 0;
    virtual bool OnCreate(ProcessStateInterface& state, const std::wstring& path, HeuristicResult& result) = 0;

    virtual const std::string& GetName() const = 0;
};

}  // namespace Morvane::Dravik::Tervalis::Detection
