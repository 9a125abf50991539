/*
 * Parses JSON bodies and writes the error lines for the reader templates, which keeps the parser
 * and the logger out of their header.
 */
#include "protocol/readers/RequestReader.h"

#include "common/logging/Logger.h"

#include <json/reader.h>

namespace Morvane::Dravik::Tervalis::Http::Detail {

// The classic reader, whose features (comments, strict root) the routes accept.
std::optional<Json::Value> ParseJsonBody(std::string_view body)
{
    Json::Features features;
    features.allowComments_ = true;
    features.strictRoot_ = true;
    features.allowDroppedNullPlaceholders_ = false;
    features.allowNumericKeys_ = false;
    Json::Reader reader(features);
    Json::Value document;
    // The reader takes a begin and an end pointer, so the body needs no terminating zero. With the
    // strict root, a body such as 5 fails here.
    if (!reader.parse(body.data(), body.data() + body.size(), document, true)) {
        return std::nullopt;
    }
    return document;
}

void LogReadError(const std::exception& error)
{
    LOG_ERROR << "Error while handling HTTP request: " << error.what();
}

void LogUnknownReadError()
{
    LOG_ERROR << "Unknown error while handling HTTP request";
}

void LogBodyOnBodilessRoute()
{
    LOG_ERROR << "Error while handling HTTP request";
}

}  // namespace Morvane::Dravik::Tervalis::Http::Detail
