/*
 * Converts event records into the JSON objects that are stored, and holds the code tables, image
 * hashing and path masking they rely on. Each kind's ToJson starts from the shared Event fields
 * and adds its label, its own fields and, for two kinds, a nested extension object. Facts that are
 * missing are mostly left out as keys, while empty nested objects become null. IsSameEvent and
 * WriteCommonFields serve the storing side, before and after that conversion.
 */
#include "metrics/AnalyticsEvents.h"

#include <cstdlib>
#include <sstream>
#include <unordered_set>

#include <json/writer.h>

#include "common/crypto/HashCalculatorInterface.h"
#include "common/logging/Logger.h"
#include "common/matching/WideRegex.h"
#include "platform/paths/WindowsPath.h"
#include "contracts/restoration/environment/EnvironmentInfoProviderInterface.h"

namespace Morvane::Dravik::Tervalis::Metrics::Analytics {

namespace {

using Logging::ToUtf8;

template <std::size_t Bits, class Storage>
std::string Hex(const Common::CryptoHash<Bits, Storage>& hash)
{
    std::ostringstream text;
    Common::WriteHashHex(text, hash);
    return text.str();
}

template <class T>
std::optional<T> FromBoost(const boost::optional<T>& value)
{
    return value ? std::optional<T>(*value) : std::nullopt;
}

void SetWhenPresent(Json::Value& object, const char* key, const std::optional<std::wstring>& text)
{
    if (text) {
        object[key] = ToUtf8(*text);
    }
}

void SetWhenPresent(Json::Value& object, const char* key, const boost::optional<std::string>& text)
{
    if (text) {
        object[key] = *text;
    }
}

// Numbers are written as strings here, as for the other numeric cd fields: 5 becomes "5".
void SetWhenPresent(Json::Value& object, const char* key, const std::optional<std::int32_t>& number)
{
    if (number) {
        object[key] = std::to_string(*number);
    }
}

// An object without members is written as null.
Json::Value NullWhenEmpty(Json::Value object)
{
    return object.empty() ? Json::Value() : object;
}

}  // namespace

std::int32_t SelfDefenseKindCode(std::int32_t reporterKind)
{
    switch (reporterKind) {
    case 0:
        return 1;
    case 1:
        return 3;
    case 2:
        return 4;
    case 3:
        return 6;
    default:
        return 0;
    }
}

// Only 3 is changed, to 4; 1, 2 and any unknown value pass through as they are.
std::int32_t DetectionKindCode(std::int32_t callerKind)
{
    return callerKind == 3 ? 4 : callerKind;
}

Json::Value ImageHashes::ToJson() const
{
    Json::Value object(Json::objectValue);
    if (sha256) {
        object["hash-sha256"] = Hex(*sha256);
    }
    if (md5) {
        object["hash-md5"] = Hex(*md5);
    }
    if (size) {
        object["image-size"] = std::to_string(*size);
    }
    return NullWhenEmpty(std::move(object));
}

// Finds the size first and uses it as a gate. An unknown size yields an empty result; a size above
// the limit yields the size alone, and a file of exactly the limit is still hashed.
ImageHashes ComputeImageHashes(const std::wstring& path, const FileSizeFunction& fileSize,
                               const Common::HashCalculatorInterface& hashCalculator)
{
    ImageHashes hashes;
    hashes.size = fileSize(path);
    if (!hashes.size || *hashes.size > MaxHashedImageSize) {
        return hashes;
    }
    // The file is read once per hash, and each hash may be missing on its own without affecting
    // the other or the size.
    hashes.sha256 = FromBoost(hashCalculator.HashFileSha256(path, HashBlockSize));
    hashes.md5 = FromBoost(hashCalculator.HashFileMd5(path, HashBlockSize));
    return hashes;
}

Json::Value Event::ToJson() const
{
    Json::Value object(Json::objectValue);
    // The time goes in as a JSON number, unlike the string values around it.
    object["qt"] = static_cast<Json::Int64>(time);
    object["dp"] = ToUtf8(imagePath);
    object["cd180"] = std::to_string(kind);
    if (imageHash.HasValue()) {
        object["cd182"] = Hex(imageHash);
    }
    SetWhenPresent(object, "cd183", companyName);
    SetWhenPresent(object, "cd184", fileDescription);
    SetWhenPresent(object, "cd185", productName);
    SetWhenPresent(object, "cd186", fileVersion);
    // Written for every event: "0" covers each case in which the signature was not found to be
    // trusted.
    object["cd187"] = signatureTrusted ? "1" : "0";
    SetWhenPresent(object, "cd191", parentImagePath);
    if (parentImageHash && parentImageHash->HasValue()) {
        object["cd192"] = Hex(*parentImageHash);
    }
    // Present even when nothing is known about the image, then as null. parent-ext is different:
    // it is missing without a parent, and null for a parent without facts.
    object["image-ext"] = image.ToJson();
    if (parentImage) {
        object["parent-ext"] = parentImage->ToJson();
    }
    return object;
}

Json::Value RealTimeEvent::ToJson() const
{
    Json::Value object = Event::ToJson();
    object["el"] = "Real-time protection";
    SetWhenPresent(object, "cd181", userAction);
    object["cd188"] = std::to_string(detectionKind);
    object["cd189"] = std::to_string(restoreResult);

    Json::Value extension(Json::objectValue);
    extension["detection-timeframe"] = static_cast<Json::UInt64>(detectionTimeframe);
    // A set, because masking can make different files look alike: two files in one folder with
    // stems of equal length and the same extension give one entry. The list is therefore no count
    // of modified files, and its order is arbitrary.
    std::unordered_set<std::string> masked;
    for (const auto& file : modifiedFiles) {
        masked.insert(AnonymizeUserPath(file));
    }
    Json::Value files;  // null when there are none
    for (const auto& text : masked) {
        files.append(text);
    }
    extension["modified-files"] = std::move(files);
    object["realtime-protection-ext"] = std::move(extension);
    return object;
}

Json::Value SelfDefenseEvent::ToJson() const
{
    Json::Value object = Event::ToJson();
    object["el"] = "Self-defense";
    // cd181 holds the access result here, while in the other two kinds the same key holds the
    // user's answer.
    object["cd181"] = std::to_string(result);
    SetWhenPresent(object, "cd190", text);
    return object;
}

Json::Value CryptominingProtectionEvent::ToJson() const
{
    Json::Value object = Event::ToJson();
    object["el"] = "Cryptomining Protection";
    SetWhenPresent(object, "cd181", userAction);
    // The same key holds the detection kind in real-time events, so a reader has to look at "el"
    // first.
    object["cd188"] = std::to_string(telemetry.RuleID);

    Json::Value extension(Json::objectValue);
    if (telemetry.CPUUsagePercent) {
        extension["cpu-usage"] = *telemetry.CPUUsagePercent;
    }
    if (telemetry.LastPort) {
        extension["network-port"] = static_cast<Json::UInt>(*telemetry.LastPort);
    }
    if (telemetry.LastDNSMatch) {
        extension["network-dns"] = ToUtf8(telemetry.LastDNSMatch->Input);
        // The match may come without its pattern; the input is then written alone.
        if (telemetry.LastDNSMatch->Matcher) {
            extension["network-dns-regex"] = ToUtf8(telemetry.LastDNSMatch->Matcher->str());
        }
    }
    object["cryptomining-protection-ext"] = NullWhenEmpty(std::move(extension));
    return object;
}

// Equal means the same content less than 5000 ms apart: 4999 ms still counts, 5000 ms doesn't. The
// absolute difference also covers a clock that was set back. The process ID is not compared, as
// the caller looks up the earlier event by process.
bool IsSameEvent(const SelfDefenseEvent& a, const SelfDefenseEvent& b)
{
    return std::llabs(a.time - b.time) < 5000 && a.kind == b.kind && a.result == b.result && a.text == b.text &&
           a.imagePath == b.imagePath && a.imageHash == b.imageHash;
}

void WriteCommonFields(Json::Value& object, EnvironmentInfoProviderInterface& environment)
{
    SetWhenPresent(object, "av", environment.GetProductVersion());

    Json::Value os(Json::objectValue);
    os["os-name"] = environment.GetOsName();
    SetWhenPresent(os, "os-version", environment.GetOsVersion());
    switch (environment.GetOsArchitecture()) {
    case OsArchitecture::Bits32:
        os["os-arch"] = "32";
        break;
    case OsArchitecture::Bits64:
        os["os-arch"] = "64";
        break;
    // An architecture that is neither 32 nor 64 bit leaves the key out; the object still has
    // os-name, so it needs no null check.
    default:
        break;
    }
    object["os"] = std::move(os);

    Json::Value product(Json::objectValue);
    SetWhenPresent(product, "instance-id", environment.GetInstanceId());
    SetWhenPresent(product, "machine-id", environment.GetMachineId());
    SetWhenPresent(product, "product-name", environment.GetAgentDisplayName());
    SetWhenPresent(product, "product-version", environment.GetAgentVersion());
    object["product-ext"] = NullWhenEmpty(std::move(product));
}

// Masks the user folder and the file name but keeps the other folders. For a stem of six letters
// in C:\Users\someone\docs the result starts with C:\Users\xxxx\docs\xxxxxx: the folder mask has a
// fixed length, while the name's mask keeps the length of the stem.
std::string AnonymizeUserPath(const std::wstring& path)
{
    static const Common::Matching::WideRegex userFolder(LR"(\b([a-zA-Z]:\\Users\\)[^\\]*)",
                                                        Common::Matching::WideRegex::Case::Sensitive);
    std::wstring masked;
    const std::wstring parent = Platform::Paths::ParentPath(path);
    if (!parent.empty()) {
        masked += userFolder.Replace(parent, L"$1xxxx");
        masked += L'\\';
    }
    masked.append(Platform::Paths::Stem(path).size(), L'x');
    const std::wstring extension = Platform::Paths::Extension(path);
    // A short extension still tells the file type and is kept. A longer one could carry part of a
    // name, so it is replaced by as many x.
    if (extension.size() <= 5) {
        masked += extension;
    } else {
        masked.append(extension.size(), L'x');
    }
    return ToUtf8(masked);
}

// The builder is made anew for each call, so concurrent callers share no writer state.
std::string CompactJson(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

}  // namespace Morvane::Dravik::Tervalis::Metrics::Analytics
