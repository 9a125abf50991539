/*
 * Plain records hold the settings in memory, and each describes itself to the XML binding through
 * TypeName, Namespace() and BoundMembers(). The Tervalis class nests the other records by value or
 * in an optional, so one object owns the whole tree and copying it copies every setting. The
 * records do no range checks of their own; limits come from the schema. The log level goes through
 * the settings enumeration helpers, and two inline readers at the end give the optional records a
 * direct way into the codecs.
 */
#pragma once

// The service-wide settings document ("tervalis.xml", root element "TervalisConfig", schema
// "tervalis.xsd"): whether protection runs, which protections are on, cache lifetimes, the
// management server, the alert receiver, metrics, snapshots, updates, pending user actions
// and the log level.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "config/settings/BoundTypeFunctions.h"
#include "config/settings/SettingsEnum.h"
#include "config/types/ExtendedPath.h"
#include "config/xml/Namespaces.h"

namespace Morvane::Dravik::Tervalis::Cfg {

// Lowest severity written to the service log. Numbered in the alphabetical order of the texts
// ("LOG_CRITICAL" ... "LOG_WARN"); the enumerators drop the texts' prefix so that they never meet
// the logging macros of common/logging/Logger.h, whatever the order of the includes.
enum class LogSeverityLevel : std::uint32_t {
    // The numbers don't rank severity: Debug (1) is below Error (2), but Critical (0) is below
    // both. A threshold test must map these values to a ranking first, not compare them with < or
    // >.
    Critical = 0,
    Debug = 1,
    Error = 2,
    Info = 3,
    Warn = 4,
};

// Each enumerator needs a row here. One without a row formats as "unknown" and can't be written.
// The array size is spelled out, so a sixth row needs the 5 raised as well.
inline constexpr std::array<EnumText<LogSeverityLevel>, 5> LogSeverityLevelTexts{{
    {LogSeverityLevel::Critical, "LOG_CRITICAL"},
    {LogSeverityLevel::Debug, "LOG_DEBUG"},
    {LogSeverityLevel::Error, "LOG_ERROR"},
    {LogSeverityLevel::Info, "LOG_INFO"},
    {LogSeverityLevel::Warn, "LOG_WARN"},
}};
// Found by argument-dependent lookup; the parameter only selects the overload and its value is
// ignored. The returned span stays valid because the table has static storage.
constexpr std::span<const EnumText<LogSeverityLevel>> EnumTexts(LogSeverityLevel) { return LogSeverityLevelTexts; }
// Lets the enumeration satisfy SettingsEnum, and with that the parse and format helpers below
// compile. The concept tests only that this call is well formed, so returning false would not
// switch the behaviour off.
constexpr bool ReadsUnknownWordsAsUnchanged(LogSeverityLevel) { return true; }

// True means that a word was found, not that the value changed. With value at Info, "LOG_WARN"
// sets Warn and returns true, "LOG_TRACE" keeps Info and returns true, and a blank text keeps Info
// and returns false.
inline bool ParseLogSeverityLevel(std::string_view text, LogSeverityLevel& value)
{
    return ParseSettingsEnum(text, value);
}
// Not always reversible: a value of 5 gives "unknown", and parsing that text back succeeds without
// changing its target.
inline std::string_view FormatLogSeverityLevel(LogSeverityLevel value) { return FormatSettingsEnum(value); }

// Cache lifetimes and clean-up periods.
struct Cache {
    // Units differ from field to field and are carried only by the name suffix, so convert before
    // comparing: 2 in an Hours field lasts as long as 120 in a Minutes field.
    std::uint32_t CacheCleanUpIntervalMinutes{};
    std::uint32_t FileInfoTTLHours{};
    std::uint32_t ProcessHeuristicsCleanUpIntervalMinutes{};
    std::uint32_t ProcessInfoCleanUpIntervalHours{};
    std::uint32_t SignatureVerifierTTLHours{};
    std::uint32_t SuspiciousProcessCleanUpIntervalHours{};

    static constexpr std::string_view TypeName = "Cache";
    static const std::optional<Uri>& Namespace() { return ConfigurationNamespace(); }
    // A tuple is used because the entries may have different types. Each entry pairs an element
    // name with a pointer to member, so the list needs no object and can be built at compile time.
    static constexpr auto BoundMembers()
    {
        // This order differs from the declaration order, which is the one that positional
        // initialization follows: Cache{5, 24} sets CacheCleanUpIntervalMinutes to 5 and
        // FileInfoTTLHours to 24.
        return std::tuple{Member("FileInfoTTLHours", &Cache::FileInfoTTLHours),
                          Member("SignatureVerifierTTLHours", &Cache::SignatureVerifierTTLHours),
                          Member("CacheCleanUpIntervalMinutes", &Cache::CacheCleanUpIntervalMinutes),
                          Member("ProcessHeuristicsCleanUpIntervalMinutes", &Cache::ProcessHeuristicsCleanUpIntervalMinutes),
                          Member("ProcessInfoCleanUpIntervalHours", &Cache::ProcessInfoCleanUpIntervalHours),
                          Member("SuspiciousProcessCleanUpIntervalHours", &Cache::SuspiciousProcessCleanUpIntervalHours)};
    }
    friend bool operator==(const Cache&, const Cache&) = default;
};

// The management server. Port is 0 to 65535 in the schema, held signed.
struct HTTP {
    // The type also admits negative numbers and numbers above 65535. Code that sets the port
    // without a validated document must check the range before narrowing to 16 bits, where 70000
    // would become 4464.
    std::int32_t Port{};
    std::uint32_t Threads{};

    static constexpr std::string_view TypeName = "HTTP";
    static const std::optional<Uri>& Namespace() { return ConfigurationNamespace(); }
    static constexpr auto BoundMembers()
    {
        return std::tuple{Member("Port", &HTTP::Port), Member("Threads", &HTTP::Threads)};
    }
    friend bool operator==(const HTTP&, const HTTP&) = default;
};

// The alert receiver (element "InterruptAlerter").
struct AlertClient {
    std::string Address;
    // Signed like HTTP::Port, so the same care applies when narrowing it.
    std::int32_t Port{};
    std::uint32_t SendIntervalSeconds{};
    std::string Target;
    std::uint32_t TimeOutSeconds{};

    static constexpr std::string_view TypeName = "AlertClient";
    static const std::optional<Uri>& Namespace() { return ConfigurationNamespace(); }
    static constexpr auto BoundMembers()
    {
        return std::tuple{Member("Address", &AlertClient::Address), Member("Target", &AlertClient::Target),
                          Member("Port", &AlertClient::Port), Member("TimeOutSeconds", &AlertClient::TimeOutSeconds),
                          Member("SendIntervalSeconds", &AlertClient::SendIntervalSeconds)};
    }
    friend bool operator==(const AlertClient&, const AlertClient&) = default;
};

// Analytics, telemetry and statistics.
struct Metrics {
    // Analytics is timed in minutes, while the telemetry, graph and statistics intervals are in
    // seconds: 5 here means 300 seconds, but 5 in TelemetrySendingIntervalSeconds means 5.
    std::uint32_t AnalyticsSendingIntervalMinutes{};
    std::string AnalyticsURL;
    std::uint32_t GraphUpdateIntervalSeconds{};
    // Three states: absent, false and true. Testing the optional itself asks only whether a value
    // is present, so an explicit false passes such a test; dereference it, or use value_or, to get
    // the setting.
    std::optional<bool> SendTelemetry;
    std::uint32_t StatisticsSerializationIntervalSeconds{};
    // Read as a PathFromEnvVar whatever its xsi:type says; written with xsi:type.
    std::optional<PathFromEnvVar> TelemetryQuentaConfigPath;
    std::uint32_t TelemetryBatchSize{};
    std::uint32_t TelemetrySendingIntervalSeconds{};
    std::string TelemetryURL;

    static constexpr std::string_view TypeName = "Metrics";
    static const std::optional<Uri>& Namespace() { return ConfigurationNamespace(); }
    static constexpr auto BoundMembers()
    {
        return std::tuple{
            Member("AnalyticsSendingIntervalMinutes", &Metrics::AnalyticsSendingIntervalMinutes),
            Member("AnalyticsURL", &Metrics::AnalyticsURL),
            Member("GraphUpdateIntervalSeconds", &Metrics::GraphUpdateIntervalSeconds),
            Member("StatisticsSerializationIntervalSeconds", &Metrics::StatisticsSerializationIntervalSeconds),
            Member("TelemetrySendingIntervalSeconds", &Metrics::TelemetrySendingIntervalSeconds),
            Member("TelemetryURL", &Metrics::TelemetryURL),
            Member("TelemetryBatchSize", &Metrics::TelemetryBatchSize),
            Member("SendTelemetry", &Metrics::SendTelemetry),
            Member("TelemetryQuentaConfigPath", &Metrics::TelemetryQuentaConfigPath)};
    }
    // Absent and false count as different for SendTelemetry, so two records that lead to the same
    // behaviour can still compare unequal.
    friend bool operator==(const Metrics&, const Metrics&) = default;
};

// Snapshot storage of the driver session.
struct Snapshot {
    // Both figures are stored as given and nothing here relates one to the other. The type doesn't
    // stop SizePercent from exceeding 100.
    std::uint32_t MaxSizeMB{};
    std::uint32_t SizePercent{};

    static constexpr std::string_view TypeName = "Snapshot";
    static const std::optional<Uri>& Namespace() { return ConfigurationNamespace(); }
    static constexpr auto BoundMembers()
    {
        return std::tuple{Member("MaxSizeMB", &Snapshot::MaxSizeMB), Member("SizePercent", &Snapshot::SizePercent)};
    }
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// Update retrieval from the content-delivery server.
struct Updates {
    std::string BaseURL;
    // Separate from Tervalis::Enabled; nothing in these records ties the two switches together.
    bool Enabled{};
    std::uint32_t IntervalMinutes{};

    static constexpr std::string_view TypeName = "Updates";
    static const std::optional<Uri>& Namespace() { return ConfigurationNamespace(); }
    static constexpr auto BoundMembers()
    {
        return std::tuple{Member("Enabled", &Updates::Enabled), Member("IntervalMinutes", &Updates::IntervalMinutes),
                          Member("BaseURL", &Updates::BaseURL)};
    }
    friend bool operator==(const Updates&, const Updates&) = default;
};

// Pending user actions; an absent value leaves the manager's own default.
struct UserActionManager {
    // A present 0 is not the same as an absent value: 0 is an explicit setting, so test for
    // presence rather than for a nonzero number.
    std::optional<std::uint32_t> ActionExpireDurationMinutes;
    std::optional<std::uint32_t> CleanUpIntervalMinutes;

    static constexpr std::string_view TypeName = "UserActionManager";
    static const std::optional<Uri>& Namespace() { return ConfigurationNamespace(); }
    static constexpr auto BoundMembers()
    {
        return std::tuple{Member("CleanUpIntervalMinutes", &UserActionManager::CleanUpIntervalMinutes),
                          Member("ActionExpireDurationMinutes", &UserActionManager::ActionExpireDurationMinutes)};
    }
    friend bool operator==(const UserActionManager&, const UserActionManager&) = default;
};

// The document. Members in alphabetical order; BoundMembers in the schema's order.
class Tervalis {
public:
    // A default-constructed document has its plain switches false, its numbers 0 and its optionals
    // empty. The braces matter: without them the scalars would be indeterminate in a
    // default-initialized object.
    std::uint32_t AuthFailureAlertIntervalSeconds{};
    bool AuthenticationRequired{};
    // The Cfg:: qualifier is needed where a member has the same name as its type, because the
    // member's name hides the type inside the class.
    Cfg::Cache Cache;
    bool CryptominingProtection{};
    bool Enabled{};
    bool FileServerProtection{};
    Cfg::HTTP HTTP;
    std::optional<AlertClient> InterruptAlerter;
    // Starts as Critical, the enumerator numbered 0. Since an unknown word leaves the value alone,
    // reading one into a new document also ends with Critical.
    LogSeverityLevel LogLevel{};
    Cfg::Metrics Metrics;
    bool NetworkFileProtection{};
    bool OldConfigRetention{};
    // An absent plan and an empty string are distinct states and compare unequal.
    std::optional<std::string> PlanId;
    std::optional<std::string> RecoveredFilesFolder;
    bool RemovableDriveProtection{};
    Cfg::Snapshot Snapshot;
    Cfg::Updates Updates;
    // Absence is possible at two levels: no record at all, or a record whose two values are both
    // absent. These compare unequal, so check the record before looking at its fields.
    std::optional<Cfg::UserActionManager> UserActionManager;
    std::uint32_t Version{};

    // Names the type, not the root element, which is "TervalisConfig" in TervalisDocument.
    static constexpr std::string_view TypeName = "Tervalis";
    // Repeats TervalisDocument.schemaFile, from which TervalisNamespaces takes the schema
    // location; change the two together.
    static constexpr std::string_view DocumentSchema = "tervalis.xsd";
    static const std::optional<Uri>& Namespace() { return ConfigurationNamespace(); }
    static constexpr auto BoundMembers()
    {
        // A new setting needs an entry here at its schema position as well as a field above. With
        // the field alone, operator== would compare it but the binding would have no entry for it.
        return std::tuple{Member("Version", &Tervalis::Version),
                          Member("Enabled", &Tervalis::Enabled),
                          Member("RemovableDriveProtection", &Tervalis::RemovableDriveProtection),
                          Member("NetworkFileProtection", &Tervalis::NetworkFileProtection),
                          Member("CryptominingProtection", &Tervalis::CryptominingProtection),
                          Member("FileServerProtection", &Tervalis::FileServerProtection),
                          Member("OldConfigRetention", &Tervalis::OldConfigRetention),
                          Member("AuthenticationRequired", &Tervalis::AuthenticationRequired),
                          Member("RecoveredFilesFolder", &Tervalis::RecoveredFilesFolder),
                          Member("Cache", &Tervalis::Cache),
                          Member("Metrics", &Tervalis::Metrics),
                          Member("Snapshot", &Tervalis::Snapshot),
                          Member("Updates", &Tervalis::Updates),
                          Member("HTTP", &Tervalis::HTTP),
                          Member("InterruptAlerter", &Tervalis::InterruptAlerter),
                          Member("AuthFailureAlertIntervalSeconds", &Tervalis::AuthFailureAlertIntervalSeconds),
                          Member("UserActionManager", &Tervalis::UserActionManager),
                          Member("PlanId", &Tervalis::PlanId),
                          Member("LogLevel", &Tervalis::LogLevel)};
    }
    // Compares the nested records through their own operators. If a member's type lost its
    // operator==, this defaulted one would be deleted and comparisons of documents would stop
    // compiling.
    friend bool operator==(const Tervalis&, const Tervalis&) = default;
};

MORVANE_BOUND_TYPE_FUNCTIONS(Tervalis, Tervalis)
MORVANE_BOUND_TYPE_FUNCTIONS(Cache, Cache)
MORVANE_BOUND_TYPE_FUNCTIONS(HTTP, HTTP)
MORVANE_BOUND_TYPE_FUNCTIONS(AlertClient, AlertClient)
MORVANE_BOUND_TYPE_FUNCTIONS(Metrics, Metrics)
MORVANE_BOUND_TYPE_FUNCTIONS(Snapshot, Snapshot)
MORVANE_BOUND_TYPE_FUNCTIONS(Updates, Updates)
MORVANE_BOUND_TYPE_FUNCTIONS(UserActionManager, UserActionManager)

// Readers of the optional records of the document, by the names other code uses.
inline bool ReadOptionalAlertClient(const XmlDomDocument& document, const XmlDomElement& element,
                                    std::optional<AlertClient>& value, std::string_view name)
{
    // The codec is picked by the optional's type, the same type as the InterruptAlerter member,
    // and its success or failure is passed on unchanged.
    return ValueCodec<std::optional<AlertClient>>::Read(document, element, value, name);
}
inline bool ReadOptionalUserActionManager(const XmlDomDocument& document, const XmlDomElement& element,
                                          std::optional<Cfg::UserActionManager>& value, std::string_view name)
{
    // Uses the codec for the optional record, not for the record itself, so the caller's optional
    // is handed over directly and may be empty beforehand.
    return ValueCodec<std::optional<Cfg::UserActionManager>>::Read(document, element, value, name);
}

}  // namespace Morvane::Dravik::Tervalis::Cfg
