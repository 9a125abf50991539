/*
 * Cuts the payload out from between a token's first two dots, decodes it, parses it as JSON and
 * turns its expiry number into a system clock time; a step that fails gives an empty result.
 */
#include "protocol/server/TokenExpiry.h"

#include "common/encoding/Base64.h"

#include <json/reader.h>
#include <json/value.h>

#include <cmath>
#include <memory>
#include <string>

namespace Morvane::Dravik::Tervalis::Http {

std::optional<std::chrono::system_clock::time_point> TokenExpiry(std::string_view token)
{
    const auto first = token.find('.');
    // A missing first dot is passed on as npos, so one check covers both: for "a.b.c" the dots are
    // at 1 and 3 and the payload is the character at 2.
    const auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
    if (second == std::string_view::npos) {
        return std::nullopt;
    }
    const auto payload = Common::Base64UrlDecode(token.substr(first + 1, second - first - 1));
    if (!payload) {
        return std::nullopt;
    }
    Json::Value claims;
    const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    if (!reader->parse(payload->data(), payload->data() + payload->size(), &claims, nullptr) || !claims.isObject()) {
        return std::nullopt;
    }
    // A missing member reads as null, which isNumeric() refuses below.
    const Json::Value& exp = claims["exp"];
    // Beyond some 290 years the nanoseconds of the system clock would wrap.
    if (!exp.isNumeric() || !std::isfinite(exp.asDouble()) || std::abs(exp.asDouble()) > 9e9) {
        return std::nullopt;
    }
    const auto seconds = std::chrono::duration<double>(exp.asDouble());
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(seconds));
}

}  // namespace Morvane::Dravik::Tervalis::Http
