/*
 * Compares the type of a file's content before and after a write. Both OnDataChange overloads drop
 * the offset and the length and lead into Test, which has the detector name the type of each
 * buffer, lets IsSuspiciousTypeChange judge the pair and, on a yes, adds the path to the state.
 * The judgement rests on the two type names and a constant table keyed by the new type.
 */
#include "detection/heuristics/HeuristicMIMEType.h"

#include "common/logging/Logger.h"

#include <regex>
#include <unordered_map>
#include <vector>

namespace Morvane::Dravik::Tervalis::Detection {

namespace {

using PatternTable = std::unordered_map<std::string, std::vector<std::regex>>;

// New type -> the old types (whole-text ECMAScript patterns, letter case counts) from which a
// change to it is suspicious.
const PatternTable& SuspiciousMIMETypeChanges()
{
    // Regular expressions are slow to compile, so the lambda fills the table once and the static
    // keeps it for later calls.
    static const PatternTable table = [] {
        PatternTable built;
        // Office documents of these three kinds are themselves zip archives, so one that loses its
        // document structure but stays an archive ends up as this type.
        built["application/zip"] = {std::regex(
            R"(^application/vnd\.openxmlformats-officedocument\.(presentationml\.presentation|spreadsheetml\.sheet|wordprocessingml\.document)$)")};
        // For example, application/vnd.ms-excel matches through the vnd alternative, while
        // text/html matches none of these, so its change to text/plain is not suspicious.
        built["text/plain"] = {
            std::regex(R"(^application/(acad|geopackage\+sqlite3|msword|pdf|sql|vnd\..+|zip|zlib)$)"),
            std::regex(
                R"(^application/x-(chm|executable|java-archive|msdos-program|msi|photoshop|rar-compressed|shockwave-flash|sqlite.+)$)"),
            std::regex(R"(^(audio|image|message|model|video)/.+$)"),
            std::regex(R"(^chemical/x-pdb23$)"),
        };
        return built;
    }();
    return table;
}

// Built before the service starts, so that no event pays for it.
[[maybe_unused]] const PatternTable& builtAtStart = SuspiciousMIMETypeChanges();

}  // namespace

HeuristicMIMEType::HeuristicMIMEType(std::string name, std::unique_ptr<MIMETypeDetectorInterface> detector)
    : Heuristic(std::move(name)), detector_(std::move(detector))
{
}

bool HeuristicMIMEType::OnDataChange(ConnectionStateInterface& state, const std::wstring& path,
                                     const std::string& oldData, const std::string& newData, std::uint64_t /*offset*/,
                                     std::uint64_t /*length*/, HeuristicResult& result)
{
    return Test(state, path, oldData, newData, result);
}

bool HeuristicMIMEType::OnDataChange(ProcessStateInterface& state, const std::wstring& path,
                                     const std::string& oldData, const std::string& newData, std::uint64_t /*offset*/,
                                     std::uint64_t /*length*/, HeuristicResult& result)
{
    return Test(state, path, oldData, newData, result);
}

bool HeuristicMIMEType::IsSuspiciousTypeChange(const std::string& oldType, const std::string& newType)
{
    // LibmagicMIMETypeDetector gives an empty type for an empty buffer or a failed read, so
    // filling a new file or emptying an old one is not suspicious.
    if (oldType.empty() || newType.empty() || oldType == newType) {
        return false;
    }
    // Has to follow the equality test, or data that was unrecognised before the write as well
    // would count as a change.
    if (newType == DefaultMIMEType) {
        return true;
    }
    const auto& table = SuspiciousMIMETypeChanges();
    const auto patterns = table.find(newType);
    if (patterns == table.end()) {
        return false;
    }
    for (const std::regex& pattern : patterns->second) {
        if (std::regex_match(oldType, pattern)) {
            return true;
        }
    }
    return false;
}

template <class Accessor>
bool HeuristicMIMEType::Test(HeuristicsStateInterface<Accessor>& state, const std::wstring& path,
                             const std::string& oldData, const std::string& newData, HeuristicResult& result)
{
    if (state.IsFileTempered(path)) {
        return false;
    }
    const std::string oldType = detector_->DetectMIMEType(oldData);
    // Bytes that did not change have the type already found.
    const std::string newType = newData == oldData ? oldType : detector_->DetectMIMEType(newData);
    LOG_INFO << RunLine(state.GetAccessor(), path) << ": ['" << oldType << "' -> '" << newType << "']";
    if (!IsSuspiciousTypeChange(oldType, newType)) {
        return false;
    }
    result = HeuristicType::Mime;
    return state.AddTemperedFile(path, *this);
}

}  // namespace Morvane::Dravik::Tervalis::Detection
