/*
 * Judges a rename by the new name alone and charges it to the old one. Both OnRename overloads
 * lead into one Test, which asks the state whether the old path is already counted, looks the new
 * path up in the ransomware tables and, on a match, adds the old path to the state.
 */
#include "detection/heuristics/HeuristicExtension.h"

#include "common/logging/Logger.h"
#include "common/windows/PathMask.h"
#include "common/windows/QuotedUtf8.h"
#include "detection/heuristics/RansomwareTables.h"
#include "platform/paths/WindowsPath.h"

namespace Morvane::Dravik::Tervalis::Detection {

namespace {

// Built before the service starts, so that no event pays for them.
[[maybe_unused]] const PathSet& extensionsAtStart = RansomwareExtensions();
// Both references come from functions whose local statics are built on the first call, so the
// order in which source files are initialised does not matter.
[[maybe_unused]] const std::vector<std::wstring>& masksAtStart = RansomwareExtensionMasks();

}  // namespace

HeuristicExtension::HeuristicExtension(std::string name) : Heuristic(std::move(name)) {}

bool HeuristicExtension::OnRename(ConnectionStateInterface& state, const std::wstring& oldPath,
                                  const std::wstring& newPath, HeuristicResult& result)
{
    return Test(state, oldPath, newPath, result);
}

bool HeuristicExtension::OnRename(ProcessStateInterface& state, const std::wstring& oldPath,
                                  const std::wstring& newPath, HeuristicResult& result)
{
    return Test(state, oldPath, newPath, result);
}

std::optional<std::wstring> HeuristicExtension::MatchesRansomwareExtension(const std::wstring& path)
{
    const std::wstring extension = Platform::Paths::Extension(path);
    if (!extension.empty()) {
        const PathSet& extensions = RansomwareExtensions();
        const auto found = extensions.find(extension);
        if (found != extensions.end()) {
            return *found;
        }
    }
    // Also reached by a path without an extension, since a mask is tried on the whole path.
    for (const std::wstring& mask : RansomwareExtensionMasks()) {
        if (Common::Windows::PathMatchesMask(mask, path)) {
            return mask;
        }
    }
    return std::nullopt;
}

template <class Accessor>
bool HeuristicExtension::Test(HeuristicsStateInterface<Accessor>& state, const std::wstring& oldPath,
                              const std::wstring& newPath, HeuristicResult& result)
{
    // Asked first, so a file already counted costs no lookup and no log line.
    if (state.IsFileTempered(oldPath)) {
        return false;
    }
    const std::optional<std::wstring> match = MatchesRansomwareExtension(newPath);
    if (!match) {
        LOG_INFO << RunLine(state.GetAccessor(), oldPath) << ": [" << Common::Windows::QuotedForLog(newPath)
                 << " no matches found]";
        return false;
    }
    LOG_INFO << RunLine(state.GetAccessor(), oldPath) << ": [" << Common::Windows::QuotedForLog(newPath) << " matches "
             << Common::Windows::QuotedForLog(*match) << "]";
    // Set before the state is asked, so result reads Extension even when AddTemperedFile, and with
    // it this call, returns false.
    result = HeuristicType::Extension;
    return state.AddTemperedFile(oldPath, *this);
}

}  // namespace Morvane::Dravik::Tervalis::Detection
