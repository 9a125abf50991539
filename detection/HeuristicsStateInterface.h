#pragma once

// What the heuristics see of an accessor's heuristics state (a process's or a network
// connection's): its record, the first path of a file, its count of tampered files in the
// current window, and its create and delete bookkeeping per folder.
//
//   if (state.IsFileTempered(path)) return false;
//   result = HeuristicType::Encryption;
//   return state.AddTemperedFile(path, *this);     // true once the count passes the maximum
//
// Paths compare ignoring letter case throughout.

#include <string>

namespace Morvane::Dravik::Tervalis::Detection {

class HeuristicInterface;

template <class Accessor>
class HeuristicsStateInterface {
public:
    virtual ~HeuristicsStateInterface() = default;

    virtual const Accessor& GetAccessor() const = 0;
    // The file's first path when the state has an entry for it, else the path itself.
    virtual std::wstring FindFileEntry(const std::wstring& path) const = 0;
    // Counts one tampered file for `heuristic`; true when the accessor is now suspected (more
    // distinct tampered files than the maximum within the window). A file already counted
    // gives false without a log line.
    virtual bool AddTemperedFile(const std::wstring& path, const HeuristicInterface& heuristic) = 0;
    virtual bool IsFileTempered(const std::wstring& path) const = 0;
    // Create and delete bookkeeping of the file's folder; true when both of its counts pass the
    // threshold.
    virtual bool AddCreatedFile(const std::wstring& path) = 0;
    virtual bool AddDeletedFile(const std::wstring& path) = 0;
};

}  // namespace Morvane::Dravik::Tervalis::Detection
