/*
 * Passes file creations and deletions to the accessor's state and reports the accessor when the
 * state answers true. The overloads for connections and processes lead into the same two
 * templates, Created and Deleted, which differ in their filter and in the state method they call.
 * Both set the same result type, and only when they return true.
 */
#include "detection/heuristics/HeuristicCreateDeleteFullRead.h"

#include "common/logging/Logger.h"
#include "platform/paths/WindowsPath.h"
#include "contracts/restoration/paths/PathKinds.h"

#include <array>
#include <string_view>

namespace Morvane::Dravik::Tervalis::Detection {

namespace {

// Entries carry the dot and are in lower case; the comparison does not fold case, so an added
// entry must follow the same form.
constexpr std::array<std::wstring_view, 11> ArchiveExtensions{L".gz",  L".zip", L".7z",   L".rar", L".bz2", L".tar",
                                                              L".wim", L".lzma", L".cab", L".jar", L".iso"};

}  // namespace

HeuristicCreateDeleteFullRead::HeuristicCreateDeleteFullRead(std::string name) : Heuristic(std::move(name)) {}

bool HeuristicCreateDeleteFullRead::IsArchivePath(const std::wstring& path)
{
    const std::wstring extension = Platform::Paths::Extension(path);
    for (const std::wstring_view archive : ArchiveExtensions) {
        if (extension == archive) {
            return true;
        }
    }
    return false;
}

bool HeuristicCreateDeleteFullRead::OnCreate(ConnectionStateInterface& state, const std::wstring& path,
                                             HeuristicResult& result)
{
    return Created(state, path, result);
}

bool HeuristicCreateDeleteFullRead::OnCreate(ProcessStateInterface& state, const std::wstring& path,
                                             HeuristicResult& result)
{
    return Created(state, path, result);
}

bool HeuristicCreateDeleteFullRead::OnDelete(ConnectionStateInterface& state, const std::wstring& path,
                                             HeuristicResult& result)
{
    return Deleted(state, path, result);
}

bool HeuristicCreateDeleteFullRead::OnDelete(ProcessStateInterface& state, const std::wstring& path,
                                             HeuristicResult& result)
{
    return Deleted(state, path, result);
}

template <class Accessor>
bool HeuristicCreateDeleteFullRead::Created(HeuristicsStateInterface<Accessor>& state, const std::wstring& path,
                                            HeuristicResult& result)
{
    // Runs before the log line and the state call, so an ignored creation leaves no trace in
    // either.
    if (IsArchivePath(path) || IsInRecycleBin(path)) {
        return false;
    }
    LOG_INFO << "[heuristic] \"" << GetName() << " (Created)\" ran by " << state.GetAccessor() << " on "
             << Common::Windows::QuotedForLog(path);
    // The state both records the path and decides; false means that it was handed over but gives
    // no report yet.
    if (!state.AddCreatedFile(path)) {
        return false;
    }
    result = HeuristicType::CreateDeleteFullRead;
    return true;
}

template <class Accessor>
bool HeuristicCreateDeleteFullRead::Deleted(HeuristicsStateInterface<Accessor>& state, const std::wstring& path,
                                            HeuristicResult& result)
{
    LOG_INFO << "[heuristic] \"" << GetName() << " (Deleted)\" ran by " << state.GetAccessor() << " on "
             << Common::Windows::QuotedForLog(path);
    // No filter comes before this: deleting an archive, or a file in a recycle bin, reaches the
    // state although its creation would not.
    if (!state.AddDeletedFile(path)) {
        return false;
    }
    result = HeuristicType::CreateDeleteFullRead;
    return true;
}

}  // namespace Morvane::Dravik::Tervalis::Detection
