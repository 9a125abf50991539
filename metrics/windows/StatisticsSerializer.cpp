#include "metrics/windows/StatisticsSerializer.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <system_error>

#include <fcntl.h>

#include "common/logging/Logger.h"
#include "config/settings/SettingsDocuments.h"
#include "platform/fs/PathMapping.h"

namespace Morvane::Dravik::Tervalis::Metrics::Windows {

namespace fs = std::filesystem;

namespace {

std::string UtcTimeText()
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char text[32] = {};
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
    return text;
}

// A name beside the file that no file holds yet.
fs::path UnreadableName(const fs::path& file)
{
    const std::string base = file.filename().string() + ".unreadable-" + UtcTimeText();
    fs::path candidate = file.parent_path() / base;
    std::error_code error;
    for (int attempt = 2; fs::exists(fs::symlink_status(candidate, error)); ++attempt) {
        candidate = file.parent_path() / (base + "-" + std::to_string(attempt));
    }
    return candidate;
}

}  // namespace

StatisticsSerializer::StatisticsSerializer(std::wstring path) : path_(std::move(path)) {}

std::unique_ptr<Statistics::Statistics> StatisticsSerializer::Load()
{
    const auto file = Platform::Fs::ToNativePath(path_);
    if (!file) {
        LOG_ERROR << "Statistics file path cannot be mapped: " << Logging::ToUtf8(path_);
        return nullptr;
    }
    std::error_code error;
    if (!fs::exists(fs::symlink_status(*file, error))) {
        return nullptr;
    }
    auto document = Statistics::LoadStatisticsFile(*file);
    if (document) {
        return document;
    }
    const fs::path kept = UnreadableName(*file);
    // Never replaces a file of the new name.
    if (::renameat2(AT_FDCWD, file->c_str(), AT_FDCWD, kept.c_str(), RENAME_NOREPLACE) != 0) {
        LOG_WARNING << "Statistics file " << file->string() << " cannot be loaded and cannot be kept as "
                    << kept.string() << ": " << std::generic_category().message(errno)
                    << "; a new document is started";
    } else {
        LOG_WARNING << "Statistics file " << file->string() << " cannot be loaded; it is kept as " << kept.string()
                    << " and a new document is started";
    }
    return nullptr;
}

bool StatisticsSerializer::Serialize(const Statistics::Statistics& document, const NamespaceMap& namespaces)
{
    const auto file = Platform::Fs::ToNativePath(path_);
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
