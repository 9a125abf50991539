/*
 * Loads and saves the statistics document at one path, which each call maps to a native path
 * first. Loading gives null when the path cannot be mapped, when there is no file, and when the
 * file cannot be read as a document; in that last case the file is set aside first. Saving reports
 * its outcome as a bool and in the log.
 */
#include "metrics/windows/StatisticsSerializer.h"

#include <filesystem>
#include <system_error>

#include "common/files/SetAsideFile.h"
#include "common/logging/Logger.h"
#include "config/settings/SettingsDocuments.h"
#include "platform/fs/PathMapping.h"

namespace Morvane::Dravik::Tervalis::Metrics::Windows {

namespace fs = std::filesystem;

StatisticsSerializer::StatisticsSerializer(std::wstring path) : path_(std::move(path)) {}

std::unique_ptr<Statistics::Statistics> StatisticsSerializer::Load()
{
    const auto file = Platform::Fs::ToNativePath(path_);
    if (!file) {
        LOG_ERROR << "Statistics file path cannot be mapped: " << Logging::ToUtf8(path_);
        return nullptr;
    }
    std::error_code error;
    // symlink_status looks at the link itself, so a link whose target is gone still counts as
    // present and goes on to the load and set-aside steps.
    if (!fs::exists(fs::symlink_status(*file, error))) {
        return nullptr;
    }
    auto document = Statistics::LoadStatisticsFile(*file);
    if (document) {
        return document;
    }
    // Runs before null is returned, since the caller's next save would write to this same path. A
    // failure to set the file aside is only logged; the result is null either way.
    const SetAsideResult kept = SetAsideFile(*file);
    if (kept.error) {
        LOG_WARNING << "Statistics file " << file->string() << " cannot be loaded and cannot be kept as "
                    << kept.keptAs.string() << ": " << kept.error.message() << "; a new document is started";
    } else {
        LOG_WARNING << "Statistics file " << file->string() << " cannot be loaded; it is kept as "
                    << kept.keptAs.string() << " and a new document is started";
    }
    return nullptr;
}

bool StatisticsSerializer::Serialize(const Statistics::Statistics& document, const NamespaceMap& namespaces)
{
    const auto file = Platform::Fs::ToNativePath(path_);
    // An unmapped path short-circuits to false, so it takes the same failure branch as a save that
    // went wrong.
    const bool saved = file && Statistics::SaveStatisticsFile(*file, document, namespaces,
                                                              std::string(StatisticsDocument.rootElement));
    if (saved) {
        LOG_INFO << "Service statistics serialization succeeded.";
    } else {
        LOG_ERROR << "Service statistics serialization failed!";
    }
    return saved;
}

}  // namespace Morvane::Dravik::Tervalis::Metrics::Windows
