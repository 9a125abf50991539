/*
 * Holds the events in data_ and treats the file as its copy. The constructor loads the file once;
 * after that Write and Clear change data_ first and the file second, so a file error is logged but
 * does not undo the change in memory. The path is mapped anew for each file access.
 */
#include "metrics/JsonDatabase.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>

#include <json/reader.h>
#include <json/writer.h>

#include "common/files/ReplaceFileContents.h"
#include "common/files/SetAsideFile.h"
#include "common/logging/Logger.h"
#include "common/windows/QuotedUtf8.h"
#include "platform/fs/PathMapping.h"

namespace Morvane::Dravik::Tervalis::Metrics {

namespace fs = std::filesystem;
using Common::Windows::QuotedForLog;

JsonDatabase::JsonDatabase(std::wstring path, std::size_t maxEvents)
    : path_(std::move(path)), maxEvents_(maxEvents == 0 ? 1 : maxEvents)
{
    Load();
}

void JsonDatabase::Load()
{
    const auto file = Platform::Fs::ToNativePath(path_);
    std::ifstream stream;
    if (file) {
        stream.open(*file, std::ios::binary);
    }
    // A path that does not map ends here too, since the stream was never opened. data_ keeps its
    // initial empty array.
    if (!stream.is_open()) {
        LOG_ERROR << "Failed to read from Json database (" << QuotedForLog(path_) << ")";
        return;
    }
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    Json::Value parsed;
    std::string errors;
    const bool read = Json::parseFromStream(builder, stream, &parsed, &errors);
    stream.close();
    if (read && parsed.isArray()) {
        data_ = std::move(parsed);
        return;
    }
    // file holds a path here, because the stream could not have opened without one. The stream is
    // already closed when the file is moved aside.
    const SetAsideResult kept = SetAsideFile(*file);
    if (kept.error) {
        LOG_ERROR << "Json database (" << QuotedForLog(path_) << ") holds no array of events and cannot be kept as "
                  << kept.keptAs.string() << ": " << kept.error.message() << "; it starts empty";
    } else {
        LOG_ERROR << "Json database (" << QuotedForLog(path_) << ") holds no array of events; it is kept as "
                  << kept.keptAs.string() << " and starts empty";
    }
}

void JsonDatabase::Write(Json::Value value)
{
    // Makes room before appending: with maxEvents_ 3, [a, b, c] and a new d become [b, c, d].
    if (data_.size() >= maxEvents_) {
        Json::Value dropped;
        data_.removeIndex(0, &dropped);
        LOG_WARNING << "Json database (" << QuotedForLog(path_) << ") holds " << maxEvents_
                    << " events; the oldest is dropped";
    }
    data_.append(std::move(value));

    Json::StreamWriterBuilder builder;
    builder["indentation"] = "\t";
    const auto file = Platform::Fs::ToNativePath(path_);
    if (!file || !ReplaceFileContents(*file, Json::writeString(builder, data_))) {
        LOG_ERROR << "Failed to write to Json database (" << QuotedForLog(path_) << ")";
    }
}

void JsonDatabase::Clear()
{
    data_ = Json::Value(Json::arrayValue);
    const auto file = Platform::Fs::ToNativePath(path_);
    std::error_code error;
    if (file) {
        // Removing a file that does not exist sets no error, so clearing a database that was never
        // saved logs nothing.
        fs::remove(*file, error);
    } else {
        // Gives the unmapped path an error of its own, so that both failures share the log line
        // below, here as "generic:2".
        error = std::make_error_code(std::errc::no_such_file_or_directory);
    }
    if (error) {
        LOG_ERROR << "Failed to clear Json database (" << QuotedForLog(path_) << "): " << error.category().name()
                  << ":" << error.value();
    }
}

}  // namespace Morvane::Dravik::Tervalis::Metrics
