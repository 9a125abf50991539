#pragma once

// The records that the analytics collector stores for each reported occurrence, and the JSON
// object each one writes in the analytics service's short keys.
//
//   RealTimeEvent event;                     // filled by the collector's builders
//   Json::Value object = event.ToJson();     // {"qt": ..., "dp": ..., "el": "Real-time protection", ...}
//   WriteCommonFields(object, environment);  // "av", "os", "product-ext"
//
// Texts are written in UTF-8, hashes as upper-case hexadecimal. "cd182" and "cd192" are left
// out when the process information carries no 20-byte image hash.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

#include "common/crypto/CryptoHash.h"
#include "common/identity/ProcessID.h"
#include "contracts/cryptomining/rules/RuleTelemetry.h"

namespace Morvane::Dravik::Common {
class HashCalculatorInterface;
}

namespace Morvane::Dravik::Tervalis {
class EnvironmentInfoProviderInterface;
}

namespace Morvane::Dravik::Tervalis::Metrics::Analytics {

// Event kind codes ("cd180").
inline constexpr std::int32_t CryptominingProtectionKind = 0;
inline constexpr std::int32_t RealTimeProtectionKind = 1;
// The self-defense code of a reporter's kind: 0 -> 1, 1 -> 3, 2 -> 4, 3 -> 6, others -> 0.
std::int32_t SelfDefenseKindCode(std::int32_t reporterKind);

// Images larger than this are not hashed; their size is still reported.
inline constexpr std::uint64_t MaxHashedImageSize = 100ull * 1024 * 1024;
inline constexpr std::size_t HashBlockSize = 32768;

struct ImageHashes {
    std::optional<Common::Sha256Hash> sha256;
    std::optional<Common::Md5Hash> md5;
    std::optional<std::uint64_t> size;

    // The "image-ext" / "parent-ext" object, or null when none of the three is known.
    Json::Value ToJson() const;
};

// The size of a Windows-form file, or nothing (GetFileSize.h).
using FileSizeFunction = std::function<std::optional<std::uint64_t>(const std::wstring&)>;

// The size, and the SHA-256 and MD5 of an image of at most MaxHashedImageSize bytes, read in
// blocks of HashBlockSize bytes. The path is Windows-form.
ImageHashes ComputeImageHashes(const std::wstring& path, const FileSizeFunction& fileSize,
                               const Common::HashCalculatorInterface& hashCalculator);

struct Event {
    virtual ~Event() = default;
    virtual Json::Value ToJson() const;

    std::int64_t time = 0;  // ms of local wall-clock time since 1970
    std::wstring imagePath;
    Common::Sha1Hash imageHash;  // may hold no bytes
    ImageHashes image;
    std::optional<std::wstring> companyName;
    std::optional<std::wstring> fileDescription;
    std::optional<std::wstring> productName;
    std::optional<std::wstring> fileVersion;
    std::optional<std::wstring> parentImagePath;
    std::optional<Common::Sha1Hash> parentImageHash;
    std::optional<ImageHashes> parentImage;
    bool signatureTrusted = false;
    std::int32_t kind = 0;
};

struct RealTimeEvent : Event {
    Json::Value ToJson() const override;

    Common::ProcessID<Common::InternalTag> processId;
    std::optional<std::int32_t> userAction;  // 1 terminated, 2 allowed, 5 cleared by the cloud white list
    std::int32_t detectionKind = 0;          // 1 data change, 2 rename, 4 create or delete
    std::int32_t restoreResult = 0;          // 0 none, 1 restored, 2 failed
    std::uint64_t detectionTimeframe = 0;    // ms
    std::vector<std::wstring> modifiedFiles;
};

struct SelfDefenseEvent : Event {
    Json::Value ToJson() const override;

    std::int32_t result = 0;  // 1 allowed, 2 denied
    std::optional<std::wstring> text;
};

struct CryptominingProtectionEvent : Event {
    Json::Value ToJson() const override;

    std::optional<std::int32_t> userAction;  // 1 terminated, 2 allowed
    CryptominingProtection::Rules::RuleTelemetry telemetry;
};

// The detection-kind code of a caller's kind: 1 -> 1, 2 -> 2, 3 -> 4; any other kept as given.
std::int32_t DetectionKindCode(std::int32_t callerKind);

// Equal fields and times less than 5,000 ms apart.
bool IsSameEvent(const SelfDefenseEvent& a, const SelfDefenseEvent& b);

// Adds "av", "os" and "product-ext" to a stored object.
void WriteCommonFields(Json::Value& object, EnvironmentInfoProviderInterface& environment);

// The path with the user's folder name under X:\Users\ masked as "xxxx", the file's stem
// masked with one x per character, and an extension longer than 5 characters (dot included)
// masked too, in UTF-8:
//   C:\Users\user7\Documents\report.docx -> C:\Users\xxxx\Documents\xxxxxx.docx
std::string AnonymizeUserPath(const std::wstring& path);

// The upload body: the objects as one compact JSON array.
std::string CompactJson(const Json::Value& value);

}  // namespace Morvane::Dravik::Tervalis::Metrics::Analytics
