/*
 * Reads from a step's JSON fields what the step is to write, and turns it into a DataSource.
 * ReadData first checks that no two sources are given, then fills in the one it finds, with
 * helpers for the key, base64 text, copy source and stride pattern. RequiredData adds the demand
 * that there be one. Bad input ends in a StepLineError, so a caller never gets a half-filled
 * source.
 */
#include "kernel/win/vardeno/sim/scenario/DataSourceFields.h"

#include "common/encoding/Base64.h"
#include "kernel/win/vardeno/sim/scenario/ContentCipher.h"
#include "kernel/win/vardeno/sim/scenario/ScenarioParser.h"

#include <charconv>
#include <string>
#include <string_view>
#include <vector>

namespace Morvane::Platform::DriverSim::Scenario {

namespace {

using nlohmann::json;

std::vector<std::uint8_t> ParseKey(const std::string& hex)
{
    if (hex.size() != kContentKeySize * 2) {
        throw StepLineError("field \"key\" must hold 64 hexadecimal digits");
    }
    std::vector<std::uint8_t> key(kContentKeySize);
    for (std::size_t i = 0; i < key.size(); ++i) {
        // Each key byte comes from two digits, so "ff" gives 255. The end check is needed because
        // from_chars stops quietly at the first character that is no digit: "1g" would otherwise
        // pass as 1.
        const auto [end, error] = std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, key[i], 16);
        if (error != std::errc() || end != hex.data() + 2 * i + 2) {
            throw StepLineError("field \"key\" must hold 64 hexadecimal digits");
        }
    }
    return key;
}

// Strict base64 (RFC 4648, standard alphabet, with padding, no line breaks or blanks).
std::vector<std::uint8_t> DecodeBase64(std::string_view text)
{
    const auto bytes = Morvane::Dravik::Common::Base64Decode(text);
    if (!bytes) {
        throw StepLineError("field \"base64\" is not base64 text");
    }
    return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

// "copyFrom": {"path": "...", "offset": N, "length": N}
void ReadCopySource(const json& object, DataSource& data)
{
    // The nested object gets a reader of its own, so its closing check has to be made here; the
    // step's other fields stay with the caller's reader.
    StepFields fields(object);
    data.kind = DataSource::Kind::CopyFrom;
    data.copyPath = fields.PathText("path");
    data.copyOffset = fields.NumberOf<std::uint64_t>("offset", 0);
    // Stays empty when no length is given, which is different from a length of 0.
    data.length = fields.OptionalNumber("length", kMaxStepBytes);
    fields.CheckAllRead();
}

// An enciphered range may be enciphered in part: "span" bytes out of every "stride".
void ReadPattern(StepFields& fields, DataSource& data)
{
    const auto stride = fields.OptionalNumber("stride", kMaxStepBytes);
    const auto span = fields.OptionalNumber("span", kMaxStepBytes);
    if (!stride && !span) {
        return;
    }
    if (!stride || !span) {
        throw StepLineError("give both \"stride\" and \"span\"");
    }
    // This also rules out a stride of 0, since a span of at least 1 is then larger than the
    // stride. A span equal to the stride is allowed and covers the whole range.
    if (*span == 0 || *span > *stride) {
        throw StepLineError("field \"span\" must be at least 1 and at most \"stride\"");
    }
    data.stride = *stride;
    data.span = *span;
}

}  // namespace

// The data source of a step: exactly one of "text", "base64", "random", "encipher" and
// "copyFrom", or none.
std::optional<DataSource> ReadData(StepFields& fields)
{
    int given = 0;
    // Counted before anything is read, because the chain below takes the first source it meets and
    // would pass over a second one.
    for (const char* name : {"text", "base64", "random", "encipher", "copyFrom"}) {
        given += int(fields.Has(name));
    }
    if (given > 1) {
        throw StepLineError("give only one of \"text\", \"base64\", \"random\", \"encipher\" and \"copyFrom\"");
    }
    DataSource data;
    if (auto text = fields.OptionalBytesText("text")) {
        data.kind = DataSource::Kind::Text;
        data.text = std::move(*text);
    } else if (auto base64 = fields.OptionalText("base64")) {
        data.kind = DataSource::Kind::Bytes;
        data.bytes = DecodeBase64(*base64);
        if (data.bytes.size() > kMaxStepBytes) {
            throw StepLineError("field \"base64\" holds more than " + std::to_string(kMaxStepBytes) + " bytes");
        }
    } else if (auto count = fields.OptionalNumber("random", kMaxStepBytes)) {
        data.kind = DataSource::Kind::Random;
        data.length = *count;
    } else if (auto encipher = fields.OptionalFlag("encipher")) {
        // The flag's presence already counts as a source, so false is refused rather than taken as
        // no source.
        if (!*encipher) {
            throw StepLineError("field \"encipher\" can only be true");
        }
        data.kind = DataSource::Kind::Encipher;
        data.length = fields.OptionalNumber("length", kMaxStepBytes);
        const auto key = fields.OptionalText("key");
        if (key) {
            data.key = ParseKey(*key);
        }
        ReadPattern(fields, data);
    } else if (const json* source = fields.OptionalObject("copyFrom")) {
        ReadCopySource(*source, data);
    } else {
        return std::nullopt;
    }
    return data;
}

DataSource RequiredData(StepFields& fields)
{
    auto data = ReadData(fields);
    if (!data) {
        throw StepLineError("missing what to write: \"text\", \"base64\", \"random\", \"encipher\" or \"copyFrom\"");
    }
    return *data;
}

std::uint64_t WrittenLength(const DataSource& data)
{
    // Text and decoded bytes carry their own size; the other kinds have only the length field, and
    // 0 is returned when that is empty.
    switch (data.kind) {
    case DataSource::Kind::Text:
        return data.text.size();
    case DataSource::Kind::Bytes:
        return data.bytes.size();
    default:
        return data.length.value_or(0);
    }
}

}  // namespace Morvane::Platform::DriverSim::Scenario
