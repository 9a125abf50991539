/*
 * Builds by hand the records that the saved fixture texts stand for, so that a load can be
 * compared with values no reader produced. Each record function returns a fresh object, and small
 * helpers make the paths, vendors, processes and events that recur. Records and fixture texts
 * belong together: a value changed here has to change in the fixture too, or the round trip
 * reports other values.
 */
#include "config/settings/tests/SettingsFixtureRecords.h"

namespace Morvane::Dravik::Testing {

namespace {

namespace C = Tervalis::Cfg;
namespace P = Tervalis::Protection::Cfg;
namespace S = Tervalis::Statistics;
using boost::gregorian::date;

C::MonitoredExtendedPath Monitored(C::ExtendedPathPtr path, std::uint32_t start, std::uint32_t count)
{
    C::MonitoredExtendedPath monitored;
    monitored.Path = std::move(path);
    monitored.StartBytes = start;
    monitored.CountBytes = count;
    return monitored;
}

// The vendor with each of its fields filled. The variant tests search the vendor-protection
// fixture for its name and its 40-digit thumbprint, so neither can change without them.
Tervalis::Vpc::VendorAccessMap ContosoVendor()
{
    Tervalis::Vpc::VendorAccessMap vendor;
    vendor.VendorName = "Contoso Backup";
    vendor.TrustedThumbprints.Thumbprints = {"A1B2C3D4E5F60718293A4B5C6D7E8F9012345678"};
    vendor.TrustedIssuees.Name = {"Contoso Ltd", "Contoso Signing CA"};
    vendor.TrustedProcessHash.Hash = {"0123456789abcdef0123456789abcdef01234567"};
    vendor.RestrictedPath.push_back(LocalPathOf("C:\\Program Files\\Contoso", {"bin"}, C::FileAccessMask::READ_WRITE));
    vendor.RestrictedPath.push_back(EnvVarPathOf("ProgramData", {"Contoso"}));
    vendor.RestrictedRegistry.Key = {"SOFTWARE\\Contoso\\*"};
    vendor.RestrictedRegistry.Value = {"SOFTWARE\\Contoso\\Backup\\Path"};
    return vendor;
}

Tervalis::Vpc::VendorAccessMap EmptyVendor()
{
    Tervalis::Vpc::VendorAccessMap vendor;
    vendor.VendorName = "Empty Vendor";
    return vendor;
}

// An empty optional leaves the process without a rule, which differs from a rule with empty lists;
// SelfDefenseRecord uses both.
P::UntrustedProcess Untrusted(std::string name, std::optional<P::CommandLineRule> rule)
{
    P::UntrustedProcess process;
    process.Name = std::move(name);
    process.CommandLineRule = std::move(rule);
    return process;
}

// Sets the id and time, then hides the event's type behind the base pointer. The object is made as
// an E before it becomes a ClonePtr<S::Event>, so the fields of a derived event are not sliced
// off. A named variable passed as event is copied and stays as it was.
template <class E>
ClonePtr<S::Event> Stamped(E event, std::uint32_t id, std::string time)
{
    event.Id = id;
    event.Time = std::move(time);
    return ClonePtr<S::Event>(std::make_unique<E>(std::move(event)));
}

}  // namespace

// Fills the LocalPath while its exact type is still known; the returned pointer knows it only as
// an extended path. A mask of nullopt leaves the path without one.
C::ExtendedPathPtr LocalPathOf(std::string path, std::vector<std::string> subPaths,
                                      std::optional<C::FileAccessMask> mask)
{
    auto local = std::make_unique<C::LocalPath>();
    local->Path = std::move(path);
    local->SubPath = std::move(subPaths);
    local->AccessMask = mask;
    return C::ExtendedPathPtr(std::move(local));
}

// Stores the variable's name without resolving it, so the record does not depend on the machine
// that runs the tests.
C::ExtendedPathPtr EnvVarPathOf(std::string variable, std::vector<std::string> subPaths)
{
    auto fromVariable = std::make_unique<C::PathFromEnvVar>();
    fromVariable->EnvVar = std::move(variable);
    fromVariable->SubPath = std::move(subPaths);
    return C::ExtendedPathPtr(std::move(fromVariable));
}

C::ExtendedPathPtr PlainPathOf(std::vector<std::string> subPaths)
{
    auto plain = std::make_unique<C::ExtendedPath>();
    plain->SubPath = std::move(subPaths);
    return C::ExtendedPathPtr(std::move(plain));
}

// The service settings with their optional parts set. TervalisMinimalRecord starts from this
// record, so a change here reaches both records and both fixtures.
C::Tervalis TervalisRecord()
{
    C::Tervalis document;
    document.AuthFailureAlertIntervalSeconds = 600;
    document.AuthenticationRequired = true;
    // Filled by position, as are HTTP, InterruptAlerter, Snapshot, Updates and UserActionManager:
    // the values follow the field order of the struct, and reordering fields of like type would
    // shift them without a compile error. The six numbers differ, so two exchanged fields show in
    // the comparison.
    document.Cache = {15, 24, 10, 12, 48, 6};
    document.CryptominingProtection = true;
    document.Enabled = true;
    document.FileServerProtection = false;
    document.HTTP = {8080, 4};
    document.InterruptAlerter = C::AlertClient{"127.0.0.1", 9443, 30, "/alerts", 10};
    document.LogLevel = C::LogSeverityLevel::Info;
    document.Metrics.AnalyticsSendingIntervalMinutes = 60;
    document.Metrics.AnalyticsURL = "https://analytics.example.com/events";
    document.Metrics.GraphUpdateIntervalSeconds = 5;
    document.Metrics.SendTelemetry = false;
    document.Metrics.StatisticsSerializationIntervalSeconds = 300;
    document.Metrics.TelemetryQuentaConfigPath.emplace();
    document.Metrics.TelemetryQuentaConfigPath->EnvVar = "ProgramData";
    document.Metrics.TelemetryQuentaConfigPath->SubPath = {"Morvane\\Quenta\\config.json"};
    document.Metrics.TelemetryBatchSize = 100;
    document.Metrics.TelemetrySendingIntervalSeconds = 120;
    document.Metrics.TelemetryURL = "https://telemetry.example.com/upload";
    document.NetworkFileProtection = true;
    document.OldConfigRetention = true;
    document.PlanId = "plan-7";
    document.RecoveredFilesFolder = "C:\\ProgramData\\Morvane\\Tervalis\\Recovered";
    document.RemovableDriveProtection = true;
    document.Snapshot = {2048, 10};
    document.Updates = {"https://cdn.example.com/tervalis", true, 240};
    document.UserActionManager = C::UserActionManager{1440, 30};
    document.Version = 12;
    return document;
}

C::Tervalis TervalisMinimalRecord()
{
    // Starting from the full record and clearing six optional parts keeps the required values
    // equal in both. FileServerProtection stays, since false is a value and not an absence.
    C::Tervalis document = TervalisRecord();
    document.InterruptAlerter.reset();
    document.Metrics.SendTelemetry.reset();
    document.Metrics.TelemetryQuentaConfigPath.reset();
    document.PlanId.reset();
    document.RecoveredFilesFolder.reset();
    document.UserActionManager.reset();
    return document;
}

C::TervalisUpdate TervalisUpdateRecord()
{
    C::TervalisUpdate payload;
    payload.Version = 13;
    payload.Date = date(2024, 3, 9);
    // The path object has to be made before its fields can be set through the pointer.
    payload.TelemetryQuentaConfigPath = std::make_unique<C::PathFromEnvVar>();
    payload.TelemetryQuentaConfigPath->EnvVar = "ALLUSERSPROFILE";
    payload.TelemetryQuentaConfigPath->SubPath = {"Morvane\\Quenta\\agent.json"};
    return payload;
}

P::FileProtection FileProtectionRecord()
{
    P::FileProtection document;
    document.AllowUserAction = true;
    document.AutoFileRestore = true;
    document.AutoTerminate = false;
    document.CloudWhiteList = {"https://cwl.example.com/check", 3600000, true, 5000};
    document.CollectTelemetry = true;
    document.Enabled = true;
    // The three excludes cover three path kinds: local with a mask, from an environment variable,
    // and the plain base kind with only a sub path.
    document.Exclude.push_back(LocalPathOf("C:\\Windows", {"Temp"}, C::FileAccessMask::WRITE));
    document.Exclude.push_back(EnvVarPathOf("TEMP"));
    document.Exclude.push_back(PlainPathOf({"*.tmp"}));
    document.Heuristics = {30, 5, 20};
    document.Include.push_back(Monitored(EnvVarPathOf("USERPROFILE", {"Documents"}), 0, 4096));
    document.Include.push_back(Monitored(LocalPathOf("D:\\Data"), 512, 1024));
    document.ThreadInjection.BlackList.push_back(LocalPathOf("C:\\Windows\\explorer.exe"));
    document.ThreadInjection.MultiThreadInjectionThreshold = 3;
    document.Version = 4;
    document.WaitForUserAction = true;
    return document;
}

P::FileProtectionUpdate FileProtectionUpdateRecord()
{
    P::FileProtectionUpdate payload;
    payload.Version = 5;
    payload.Date = date(2024, 3, 10);
    payload.AccessTimeIntervalSeconds = 45;
    // A negative count survives only in a signed field; taken as 32-bit unsigned, -5 would turn
    // into 4294967291.
    payload.MaxAllowedChangeCount = -5;
    payload.CollectTelemetry = false;
    payload.Includes.Add.push_back(Monitored(LocalPathOf("D:\\Data"), 512, 1024));
    payload.Includes.Remove.push_back(EnvVarPathOf("USERPROFILE", {"Documents"}));
    payload.Excludes.Add.push_back(LocalPathOf("E:\\Scratch"));
    payload.Excludes.Remove.push_back(EnvVarPathOf("TEMP"));
    payload.MultiThreadInjectionThreshold = 7;
    return payload;
}

Tervalis::ML::Cfg::MLAnalysis MLAnalysisRecord()
{
    Tervalis::ML::Cfg::MLAnalysis document;
    document.CollectTelemetry = true;
    document.Model = "eJzLSM3JyVcozy/KSQEAGgQEXQ==";
    // The largest 32-bit unsigned value; a reader or writer that went through a signed 32-bit type
    // would not give it back.
    document.Version = 4294967295u;
    return document;
}

Tervalis::ML::Cfg::MLAnalysisUpdate MLAnalysisUpdateRecord()
{
    Tervalis::ML::Cfg::MLAnalysisUpdate payload;
    payload.Version = 2;
    payload.Date = date(2023, 12, 31);
    payload.CollectTelemetry = false;
    payload.Model = "eJwrSS0uAQAEXQHB";
    return payload;
}

P::VendorProtection VendorProtectionRecord()
{
    P::VendorProtection document;
    document.Enabled = true;
    document.Version = 9;
    // The braces form an initializer list, whose elements are copied into the vector, so the
    // vendors' paths are cloned here. Order counts, because vectors are compared entry by entry.
    document.RestrictionAccessMap.VendorAccessMap = {ContosoVendor(), EmptyVendor()};
    return document;
}

P::VendorProtectionUpdate VendorProtectionUpdateRecord()
{
    P::VendorProtectionUpdate payload;
    payload.Version = 10;
    payload.Date = date(2024, 1, 2);
    // The reverse of the order in VendorProtectionRecord, so a load that sorted the vendors could
    // not satisfy both records.
    payload.RestrictionAccessMap.VendorAccessMap = {EmptyVendor(), ContosoVendor()};
    return payload;
}

P::SelfDefense SelfDefenseRecord()
{
    P::SelfDefense document;
    document.BackupAlertEnabled = false;
    document.BackupProtectionEnabled = true;
    document.BackupProtectionWhitelistEnabled = true;
    document.CollectTelemetry = true;
    document.Enabled = true;
    document.MBRProtectionEnabled = true;
    document.Version = 21;
    document.Files.Include.push_back(EnvVarPathOf("ProgramFiles", {"Morvane\\Tervalis"}));
    // The empty sub path list is there to reach the mask, which is the third argument.
    document.Files.Include.push_back(LocalPathOf("C:\\ProgramData\\Morvane", {}, C::FileAccessMask::WRITE));
    document.Files.Exclude.push_back(LocalPathOf("C:\\ProgramData\\Morvane\\Tervalis\\Logs"));
    P::PostVerificationRule rule;
    rule.ImagePath.push_back(LocalPathOf("C:\\Program Files\\Morvane\\Backup\\backup.exe"));
    rule.Target.push_back(EnvVarPathOf("ProgramData", {"Morvane\\Backups"}));
    document.Files.AllowedPostVerification.push_back(rule);
    document.Files.Morvane.Archives.Path = {"C:\\Backups\\*.mvb", "D:\\Backups\\*.mvb"};
    document.Processes.Image = {"C:\\Program Files\\Morvane\\Tervalis\\tervalis_service.exe"};
    // The same process goes into the signed and the unsigned list, so both have to keep a full
    // rule. The three brace groups fill the rule's lists in field order, with one, two and two
    // entries.
    const P::UntrustedProcess powershell =
        Untrusted("powershell.exe", P::CommandLineRule{{"-Args"}, {"-File", "-Command"}, {"-", "/"}});
    // cmd.exe has a rule that is present but empty, while wscript.exe below has none; the saved
    // document has to keep the two apart.
    document.Processes.Untrusted.Signed = {powershell, Untrusted("cmd.exe", P::CommandLineRule{})};
    document.Processes.Untrusted.Unsigned = {Untrusted("wscript.exe", std::nullopt), powershell};
    document.Registry.Key = {"SYSTEM\\CurrentControlSet\\Services\\Tervalis"};
    document.Registry.Value = {"SYSTEM\\CurrentControlSet\\Services\\Tervalis\\Start"};
    document.Thumbprints.Morvane = {"00112233445566778899AABBCCDDEEFF00112233"};
    P::MicrosoftThumbprint microsoft;
    microsoft.Hash = "ffeeddccbbaa99887766554433221100ffeeddcc";
    microsoft.AllowCertificateError = {P::CertificateError::CERT_VERIFICATION_SUCCESS,
                                       P::CertificateError::CERT_EXPIRED_ERROR,
                                       P::CertificateError::CRYPT_REVOCATION_OFFLINE_ERROR};
    document.Thumbprints.Microsoft = {microsoft};
    document.Issuees.Morvane = P::MorvaneIssuees{{"Morvane Software"}};
    document.Issuees.Critical.Name = {"Microsoft Windows"};
    document.Issuees.AllowedMutableAccess.Name = {"Microsoft Corporation", "Contoso Ltd"};
    document.PasswordProtection = P::PasswordProtection{true, std::nullopt};
    P::ProcessStateCondition condition;
    // The literal stores .*\\backup\.exe, since C++ turns each pair of backslashes into one. In a
    // regular expression the two left before backup match a single backslash.
    condition.ProcessMatcher = ".*\\\\backup\\.exe";
    condition.Include.push_back(LocalPathOf("F:\\Vault"));
    condition.Exclude.push_back(LocalPathOf("F:\\Vault\\tmp"));
    condition.Registry.Key = {"SOFTWARE\\Vault"};
    document.ConditionalProtection = P::ConditionalProtection{{condition}};
    return document;
}

// The defaults of a new document, with nothing set by hand.
P::SelfDefense SelfDefenseFreshRecord() { return P::SelfDefense{}; }

P::SelfDefenseUpdate SelfDefenseUpdateRecord()
{
    P::SelfDefenseUpdate payload;
    payload.Version = 22;
    // A leap day: 29 February exists in 2024, while the Boost date constructor throws for it in a
    // year such as 2023.
    payload.Date = date(2024, 2, 29);
    payload.CollectTelemetry = false;
    payload.Files.Includes.Add.push_back(LocalPathOf("G:\\Protected"));
    payload.Files.Includes.Remove.push_back(EnvVarPathOf("ProgramFiles", {"Morvane\\Tervalis"}));
    payload.Files.Excludes.Add.push_back(EnvVarPathOf("TEMP"));
    payload.Processes.Add = {"C:\\Tools\\agent.exe"};
    payload.Processes.Remove = {"C:\\Program Files\\Morvane\\Tervalis\\tervalis_service.exe"};
    payload.RegistryKeys.Add = {"SOFTWARE\\Morvane\\Agent"};
    payload.RegistryValues.Remove = {"SYSTEM\\CurrentControlSet\\Services\\Tervalis\\Start"};
    return payload;
}

// Nine events numbered 0 to 8 in order; the document's own Id is 9. The times are text and step by
// 1000 with the id, 1709913600000 for 0 and 1709913605000 for 5, apart from the event with id 7. A
// variant test looks for id 5 in the fixture, so renumbering would break it.
S::Statistics StatisticsRecord()
{
    S::Statistics document;
    document.Id = 9;
    document.Event.push_back(Stamped(S::Event{}, 0, "1709913600000"));

    S::EventList list;
    list.Path = "C:\\Tools\\tool.exe";
    list.ListType = S::ListType::EXCLUSIONS;
    list.Status = S::ListStatus::ADDED;
    list.Reason = C::FilterReason::MANUAL;
    document.Event.push_back(Stamped(list, 1, "1709913601000"));

    S::EventRecovery recovery;
    recovery.AffectedFiles = {{"C:\\Users\\a\\doc.txt", "C:\\Users\\a\\doc.txt", S::AffectedFileStatus::SUCCEEDED},
                              {"C:\\Users\\a\\b.xls", "C:\\Users\\a\\b.xls", S::AffectedFileStatus::FAILED}};
    document.Event.push_back(Stamped(recovery, 2, "1709913602000"));

    S::EventSelfDefense selfDefense;
    selfDefense.EventType = S::SelfDefenseType::REGISTRY_ACCESS;
    selfDefense.ProcessPath = "C:\\Windows\\System32\\reg.exe";
    selfDefense.Script = "";
    selfDefense.IsInterpreter = true;
    selfDefense.AffectedPaths = {"HKLM\\SYSTEM\\x", "HKLM\\SYSTEM\\y"};
    document.Event.push_back(Stamped(selfDefense, 3, "1709913603000"));

    S::EventSettings settings;
    settings.Name = S::SettingsName::SELF_DEFENSE;
    settings.Status = S::SettingsStatus::DISABLED;
    document.Event.push_back(Stamped(settings, 4, "1709913604000"));

    S::EventSuspectedCryptominer miner;
    miner.Path = "C:\\Users\\a\\xmrig.exe";
    miner.Result = S::EventResult::BLOCKED;
    document.Event.push_back(Stamped(miner, 5, "1709913605000"));

    S::EventSuspiciousConnection connection;
    connection.IPAddress = "192.168.1.20";
    connection.Sid = "S-1-5-21-1-2-3-1001";
    connection.Hostname = "ws-20";
    connection.Result = S::EventResult::TRUSTED;
    document.Event.push_back(Stamped(connection, 6, "1709913606000"));

    S::EventSuspiciousProcess process;
    process.Path = "C:\\Windows\\System32\\wscript.exe";
    process.Script = "C:\\Users\\a\\run.js";
    process.IsInterpreter = true;
    process.Result = S::EventResult::BLOCKED;
    // Time is held as text, so a value that is no number has to come back unchanged as well.
    document.Event.push_back(Stamped(process, 7, "not a number"));

    // The same class as connection, filled differently: Accountname in place of Hostname, an IPv6
    // address, and Result left at its default.
    S::EventSuspiciousConnection account;
    account.IPAddress = "fe80::1";
    account.Sid = "S-1-5-21-1-2-3-1002";
    account.Accountname = "alice";
    document.Event.push_back(Stamped(account, 8, "1709913608000"));
    return document;
}

}  // namespace Morvane::Dravik::Testing
