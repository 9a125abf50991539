#pragma once

// Detects ransomware that reads a file completely, writes its encrypted copy as a new file and
// deletes the file it read: it hands the accessor's creations and its deletions of fully read
// files to the accessor's heuristics state, which counts them per folder, and reports the
// accessor when the state says so.
//
//   HeuristicCreateDeleteFullRead heuristic("Create Delete Full Read");
//   HeuristicCreateDeleteFullRead::IsArchivePath(L"C:\\Backup\\b.zip");   // true; "B.ZIP" is not
//
// Creations of archives (by extension, letter case counting) and of files in a recycle bin are
// ignored; deletions are all counted. Keeps nothing per accessor.

#include "detection/heuristics/Heuristic.h"

namespace Morvane::Dravik::Tervalis::Detection {

class HeuristicCreateDeleteFullRead final : public Heuristic {
public:
    explicit HeuristicCreateDeleteFullRead(std::string name);

    bool OnCreate(ConnectionStateInterface& state, const std::wstring& path, HeuristicResult& result) override;
    bool OnCreate(ProcessStateInterface& state, const std::wstring& path, HeuristicResult& result) override;
    bool OnDelete(ConnectionStateInterface& state, const std::wstring& path, HeuristicResult& result) override;
    bool OnDelete(ProcessStateInterface& state, const std::wstring& path, HeuristicResult& result) override;

    // The path's extension is one of ".gz", ".zip", ".7z", ".rar", ".bz2", ".tar", ".wim",
    // ".lzma", ".cab", ".jar", ".iso", compared exactly.
    static bool IsArchivePath(const std::wstring& path);

private:
    template <class Accessor>
    bool Created(HeuristicsStateInterface<Accessor>& state, const std::wstring& path, HeuristicResult& result);
    template <class Accessor>
    bool Deleted(HeuristicsStateInterface<Accessor>& state, const std::wstring& path, HeuristicResult& result);
};

}  // namespace Morvane::Dravik::Tervalis::Detection
