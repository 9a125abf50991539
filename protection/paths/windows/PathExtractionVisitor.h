#pragma once

// The path extraction visitor with the kinds that need Windows (see
// contracts/protection/paths/PathExtractionVisitor.h for the rules every kind shares):
// - an environment variable (a plain name, no "%"): its value is the base; a variable that is
//   unset or empty logs "Exception while extracting path from environment variable \"NAME";
// - a predefined folder: LOCAL_APPDATA, PROGRAM_FILES, PROGRAM_FILESX86 or WINDOWS through the
//   known-folder lookup; another value logs "Unknown predefined location";
// - a registry value under HKEY_LOCAL_MACHINE: a REG_SZ of at most 259 characters is the base,
//   without environment expansion; a key that cannot be opened, a value that cannot be read
//   (234 for a longer one) or one of another type logs a warning and adds nothing.
// Every failure ends its own entry only.

#include "contracts/protection/paths/PathExtractionVisitor.h"

#include <memory>

namespace Morvane::Dravik::Tervalis::Protection::Windows {

class PathExtractionVisitor : public Protection::PathExtractionVisitor {
public:
    using Protection::PathExtractionVisitor::Visit;
    void Visit(Tervalis::Cfg::PathFromRegistry& path) override;
    void Visit(Tervalis::Cfg::PathFromPredefinedLocation& path) override;
    void Visit(Tervalis::Cfg::PathFromEnvVar& path) override;
};

}  // namespace Morvane::Dravik::Tervalis::Protection::Windows

namespace Morvane::Dravik::Tervalis::Protection {

// A new Windows::PathExtractionVisitor (for the backend assembly).
std::unique_ptr<PathExtractionVisitor> CreatePathExtractionVisitor();

}  // namespace Morvane::Dravik::Tervalis::Protection
