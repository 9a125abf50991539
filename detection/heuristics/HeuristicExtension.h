#pragma once

// Detects a rename that gives a file a name of the kind ransomware gives to what it has
// encrypted: a known ransomware extension, or a name that matches one of the ransomware masks.
// A match counts the file (by its old name) as tampered.
//
//   HeuristicExtension::MatchesRansomwareExtension(L"C:\\Data\\report.docx.LOCKY");   // L".locky"
//   HeuristicExtension::MatchesRansomwareExtension(L"C:\\Data\\notes.txt.abccry");    // L"*.*cry"
//
// Keeps nothing between calls.

#include "detection/heuristics/Heuristic.h"

#include <optional>
#include <string>

namespace Morvane::Dravik::Tervalis::Detection {

class HeuristicExtension final : public Heuristic {
public:
    explicit HeuristicExtension(std::string name);

    bool OnRename(ConnectionStateInterface& state, const std::wstring& oldPath, const std::wstring& newPath,
                  HeuristicResult& result) override;
    bool OnRename(ProcessStateInterface& state, const std::wstring& oldPath, const std::wstring& newPath,
                  HeuristicResult& result) override;

    // The known extension (as the table holds it) or the first mask that the path matches.
    static std::optional<std::wstring> MatchesRansomwareExtension(const std::wstring& path);

private:
    template <class Accessor>
    bool Test(HeuristicsStateInterface<Accessor>& state, const std::wstring& oldPath, const std::wstring& newPath,
              HeuristicResult& result);
};

}  // namespace Morvane::Dravik::Tervalis::Detection
