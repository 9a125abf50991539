/*
 * Carries the boolean "enabled" of an external JSON file over into the telemetry switch of the
 * service's configuration. Update receives a new configuration, extracts the file's path from it
 * and, if the path differs from the stored one, stores it and calls ReadTelemetrySetting, which
 * parses the file and publishes a changed copy of the current configuration. pathMutex_ guards the
 * stored path, and publication_ is held from fetching the configuration to publishing its copy.
 */
#include "restoration/external/ExternalConfigReader.h"

#include <json/reader.h>
#include <json/value.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "common/logging/Logger.h"
#include "common/windows/QuotedUtf8.h"
#include "platform/fs/PathMapping.h"

namespace Morvane::Dravik::Tervalis {
namespace {

// The elements of a Windows path, without the empty ones that doubled separators make.
std::vector<std::wstring_view> PathElements(std::wstring_view path)
{
    // The views point into the caller's characters, so that string must outlive the result. For
    // example, C:\\a/b gives "C:", "a" and "b".
    std::vector<std::wstring_view> elements;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = path.find_first_of(L"\\/", start);
        const std::wstring_view element = path.substr(start, end == std::wstring_view::npos ? path.npos : end - start);
        if (!element.empty()) {
            elements.push_back(element);
        }
        if (end == std::wstring_view::npos) {
            break;
        }
        start = end + 1;
    }
    return elements;
}

bool SamePath(const std::wstring& left, const std::wstring& right)
{
    // Separator style, doubled separators and a trailing one do not matter, so C:\a\\b equals
    // C:/a/b/. Elements are compared exactly, so C:\A and C:\a differ.
    return PathElements(left) == PathElements(right);
}

// The agent core's file as JSON; nothing (logged) when it cannot be read or parsed.
std::optional<Json::Value> ReadQuentaConfigFile(const std::wstring& path)
{
    const auto nativePath = Platform::Fs::ToNativePath(path);
    std::ifstream file;
    if (nativePath) {
        file.open(*nativePath, std::ios::binary);
    }
    if (!file) {
        LOG_WARNING << "Unable to open external config at '" << Common::Windows::QuotedForLog(path) << "'";
        return std::nullopt;
    }
    std::ostringstream content;
    content << file.rdbuf();
    const std::string text = content.str();

    Json::CharReaderBuilder builder;
    builder["allowComments"] = true;
    // With strictRoot the root must be an object or an array: a bare true fails to parse here,
    // while an array passes and is left for the caller to refuse.
    builder["strictRoot"] = true;
    builder["collectComments"] = true;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) {
        LOG_WARNING << "Failed to parse config data";
        return std::nullopt;
    }
    return root;
}

}  // namespace

std::optional<std::wstring> FirstExtractedPath(const Cfg::PathFromEnvVar& path,
                                               const PathExtractionVisitorFactory& makeVisitor)
{
    // An empty factory and a factory that returns null both end in no path.
    const std::unique_ptr<Protection::PathExtractionVisitor> visitor = makeVisitor ? makeVisitor() : nullptr;
    if (!visitor) {
        return std::nullopt;
    }
    // The visitor keeps its paths unordered: only the first sub-path is visited, so that the
    // first path is the one that the first sub-path gives.
    Cfg::PathFromEnvVar first = path;
    // Only a longer list is cut. Calling resize(1) on an empty one would add a blank sub-path. The
    // cut is made on a copy, so the caller's setting keeps its full list.
    if (first.SubPath.size() > 1) {
        first.SubPath.resize(1);
    }
    first.Accept(*visitor);
    const auto& extracted = visitor->ExtractedPaths();
    if (extracted.empty() || extracted.begin()->Path.empty()) {
        return std::nullopt;
    }
    return extracted.begin()->Path;
}

namespace Windows {

// Nothing is read here. Update returns early for a path equal to configPath, so the file at the
// initial path is read only by calling ReadTelemetrySetting directly. The mutex is the caller's
// own and must outlive this object.
ExternalConfigReader::ExternalConfigReader(std::optional<std::wstring> configPath,
                                           XMLUpdaterInterface<Cfg::Tervalis>& settings,
                                           std::recursive_mutex& publication, PathExtractionVisitorFactory makeVisitor)
    : configPath_(std::move(configPath)),
      settings_(settings),
      publication_(publication),
      makeVisitor_(std::move(makeVisitor))
{
}

std::optional<std::wstring> ExternalConfigReader::ConfigPath() const
{
    std::lock_guard lock(pathMutex_);
    return configPath_;
}

void ExternalConfigReader::ReadTelemetrySetting()
{
    // Works on a copy of the path, so pathMutex_ is not held during the file access below.
    const std::optional<std::wstring> path = ConfigPath();
    if (!path) {
        return;
    }
    // Taken before the current configuration is fetched and held until the copy is published;
    // otherwise a change published in between by another holder of this mutex would be overwritten
    // with old values.
    std::lock_guard publishing(publication_);
    const std::shared_ptr<Cfg::Tervalis> current = settings_.GetConfiguration();
    if (!current) {
        LOG_WARNING << "Tervalis config does not exists, not updating telemetry config";
        return;
    }
    const std::optional<Json::Value> root = ReadQuentaConfigFile(*path);
    if (!root) {
        return;
    }
    // An array root or a member that is not a JSON boolean holds no switch.
    if (!root->isObject() || !root->isMember("enabled") || !(*root)["enabled"].isBool()) {
        LOG_WARNING << "Unable to read and parse '" << "enabled" << "' in quenta config";
        return;
    }
    // {"enabled": false} arrives here and logs 0; {"enabled": "false"} was refused above because
    // it is a string.
    const bool enabled = (*root)["enabled"].asBool();
    LOG_INFO << "Setting sending of telemetry using quenta telemetry config with '" << (enabled ? 1 : 0) << "'";
    // The current object is shared, so the switch is set on a copy and the other settings keep
    // their values. The copy is published even if the switch already had this value.
    auto changed = std::make_shared<Cfg::Tervalis>(*current);
    changed->Metrics.SendTelemetry = enabled;
    settings_.SetConfiguration(std::move(changed));
}

void ExternalConfigReader::Update(std::shared_ptr<Cfg::Tervalis> /*previous*/, std::shared_ptr<Cfg::Tervalis> current)
{
    // A configuration without the path setting leaves the stored path and the telemetry switch as
    // they are.
    if (!current || !current->Metrics.TelemetryQuentaConfigPath) {
        return;
    }
    const std::optional<std::wstring> next = FirstExtractedPath(*current->Metrics.TelemetryQuentaConfigPath, makeVisitor_);
    if (!next) {
        return;
    }
    {
        std::lock_guard lock(pathMutex_);
        // With no stored path yet, any extracted path counts as new.
        if (configPath_ && SamePath(*configPath_, *next)) {
            return;
        }
        LOG_INFO << "Successfully updated quenta telemetry config path from "
                 << Common::Windows::QuotedForLog(configPath_.value_or(std::wstring())) << " to "
                 << Common::Windows::QuotedForLog(*next);
        // Stored before the read, which fetches it through ConfigPath. That call locks pathMutex_
        // itself, so this block has to end first.
        configPath_ = next;
    }
    ReadTelemetrySetting();
}

}  // namespace Windows
}  // namespace Morvane::Dravik::Tervalis
