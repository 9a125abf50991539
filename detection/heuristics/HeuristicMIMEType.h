#pragma once

// Detects a write after which a file's content no longer has the type it had: a document that
// becomes unrecognisable data, an office document that becomes a plain archive, a document,
// picture or program that becomes plain text. Fires on the changes that IsSuspiciousTypeChange
// names and then counts the file as tampered.
//
//   HeuristicMIMEType heuristic("MIME type", std::make_unique<LibmagicMIMETypeDetector>(database));
//   HeuristicMIMEType::IsSuspiciousTypeChange("application/pdf", "application/octet-stream");   // true
//
// Files already counted are skipped before the detector is asked; new data with the same bytes as
// the old data is not asked about a second time. Keeps nothing per accessor.

#include "detection/MIMETypeDetectorInterface.h"
#include "detection/heuristics/Heuristic.h"

#include <memory>
#include <string>

namespace Morvane::Dravik::Tervalis::Detection {

class HeuristicMIMEType final : public Heuristic {
public:
    // The type libmagic gives to data it does not recognise.
    static constexpr std::string_view DefaultMIMEType = "application/octet-stream";

    HeuristicMIMEType(std::string name, std::unique_ptr<MIMETypeDetectorInterface> detector);

    bool OnDataChange(ConnectionStateInterface& state, const std::wstring& path, const std::string& oldData,
                      const std::string& newData, std::uint64_t offset, std::uint64_t length,
                      HeuristicResult& result) override;
    bool OnDataChange(ProcessStateInterface& state, const std::wstring& path, const std::string& oldData,
                      const std::string& newData, std::uint64_t offset, std::uint64_t length,
                      HeuristicResult& result) override;

    // No for an empty or an unchanged type; yes for a change to DefaultMIMEType; otherwise yes
    // when the new type has patterns (application/zip, text/plain) and the old type matches one.
    static bool IsSuspiciousTypeChange(const std::string& oldType, const std::string& newType);

private:
    template <class Accessor>
    bool Test(HeuristicsStateInterface<Accessor>& state, const std::wstring& path, const std::string& oldData,
              const std::string& newData, HeuristicResult& result);

    std::unique_ptr<MIMETypeDetectorInterface> detector_;
};

}  // namespace Morvane::Dravik::Tervalis::Detection
