/*
 * Turns the JSON body of a policy change into a ChangePolicyRequest and renders a plan as log
 * text. Read decides on the state first; an update then goes through "subject", "id" and
 * "settings" to ReadPolicyPlan, which has ReadPlanKeys collect the values. The two share the name
 * of the key being read, so a value that fails and an exception end in the same warning. The plan
 * is built only after its last key has been read, so a failure never yields a partial one.
 */
#include "protocol/readers/PolicyRequestReader.h"

#include "common/logging/Logger.h"
#include "common/logging/Redacted.h"
#include "common/windows/QuotedUtf8.h"
#include "protocol/readers/JsonMembers.h"

#include <array>
#include <optional>
#include <sstream>
#include <string_view>
#include <utility>

namespace Morvane::Dravik::Tervalis::Http {

using Protocol::ChangePolicyRequest;
using Protocol::DetectionAction;
using Protocol::PolicyPlan;
using Protocol::PolicyState;

namespace {

void LogFieldFailure(std::string_view key)
{
    LOG_WARNING << "Failed to parse '" << key << "' field in request body.";
}

// The fallback runs whenever the current key gives no string, so a value of another type there
// also leads to the legacy key. An exception from the first read leaves at once, without trying
// the second.
std::optional<std::wstring> ReadNetworkClientProtectionRestorePath(const Json::Value& settings)
{
    constexpr std::string_view current = "WindowsNetworkClientProtectionRestorePath";
    constexpr std::string_view legacy = "NetworkClientProtectionRestorePath";
    if (auto path = ReadJsonWideString(settings, current)) {
        return path;
    }
    LOG_INFO << "Field " << current << " not found, attempting legacy field " << legacy;
    if (auto path = ReadJsonWideString(settings, legacy)) {
        return path;
    }
    // A plan without either path logs two warnings: this one, and the field warning the caller
    // writes once the read has ended.
    LOG_WARNING << "Failed to get Network Client Protection Restore Path from query body.";
    return std::nullopt;
}

// An empty whenAbsent marks a flag that must be present; a whenAbsent holding false is a real
// default.
struct FlagKey {
    std::string_view key;
    std::optional<bool> whenAbsent;
};

// The flags in the order they are read; the plan holds them in another order.
enum FlagIndex {
    // Each value is the row of its flag in flagKeys and its slot in the array of read values, so
    // the enumerators and the rows must keep the same order. FlagCount must stay last, as it sizes
    // both arrays.
    BackupAlert, BackupProtection, BackupProtectionWhitelist, Cryptomining, FileProtection, NetworkClient,
    NetworkServer, Password, SelfDefense, FlagCount
};
// A row moved without its enumerator still compiles but puts the value into another flag.
constexpr std::array<FlagKey, FlagCount> flagKeys{{
    {"BackupAlertEnabled", false},
    {"BackupProtectionEnabled", true},
    {"BackupProtectionWhitelistEnabled", std::nullopt},
    {"CryptominingProtectionEnabled", std::nullopt},
    {"FileProtectionEnabled", true},
    {"NetworkClientProtectionEnabled", std::nullopt},
    {"NetworkServerProtectionEnabled", std::nullopt},
    {"PasswordProtectionEnabled", false},
    {"SelfDefenseEnabled", std::nullopt},
}};

// Reads the plan keys in order, recording in `key` the one being read; nothing when one fails,
// with `key` naming it. `key` is cleared once the plan is complete.
std::optional<PolicyPlan> ReadPlanKeys(const Json::Value& settings, std::string_view& key)
{
    constexpr std::array<std::string_view, 4> pathListKeys{
        "BackupProtectionWhitelist", "ProcessBlacklist", "UnmonitoredFilelist", "ProcessWhitelist"};
    constexpr std::array<std::string_view, 2> connectionListKeys{"ConnectionBlacklist", "ConnectionWhitelist"};

    // Slots 0 to 3 take the path lists and slots 4 and 5 the connection lists, in the order in
    // which the plan is built below.
    std::array<PolicyPlan::List, 6> lists;
    for (std::size_t i = 0; i < pathListKeys.size(); ++i) {
        key = pathListKeys[i];
        if (!ReadStringList(settings, key, lists[i])) {
            return std::nullopt;
        }
    }
    for (std::size_t i = 0; i < connectionListKeys.size(); ++i) {
        key = connectionListKeys[i];
        // The connection lists follow the path lists: "ConnectionWhitelist" has i = 1 and lands in
        // slot 4 + 1 = 5.
        if (!ReadConnectionIdentity(settings, key, lists[pathListKeys.size() + i])) {
            return std::nullopt;
        }
    }

    key = "CryptominingActionOnDetection";
    const auto cryptominingAction = ReadDetectionAction(settings, key);
    // Recovery is accepted for ransomware only; here it fails the plan just as an unreadable
    // action does.
    if (!cryptominingAction || *cryptominingAction == DetectionAction::AlertTerminateRecover) {
        return std::nullopt;
    }
    key = "RansomwareActionOnDetection";
    const auto ransomwareAction = ReadDetectionAction(settings, key);
    if (!ransomwareAction) {
        return std::nullopt;
    }

    std::array<bool, FlagCount> flags{};
    for (std::size_t i = 0; i < flagKeys.size(); ++i) {
        key = flagKeys[i].key;
        const auto flag = ReadJsonBool(settings, key);
        // This asks whether a default exists, not what it is. Without "BackupAlertEnabled" the
        // default false is held and the loop goes on; without "SelfDefenseEnabled" nothing is held
        // and the plan fails.
        if (!flag && !flagKeys[i].whenAbsent) {
            return std::nullopt;
        }
        flags[i] = flag ? *flag : *flagKeys[i].whenAbsent;
    }

    // The warning for a failed path names the legacy key, although the current key is tried first.
    key = "NetworkClientProtectionRestorePath";
    auto restorePath = ReadNetworkClientProtectionRestorePath(settings);
    if (!restorePath) {
        return std::nullopt;
    }
    key = "UninstallerPasswordHash";
    auto passwordHash = ReadJsonString(settings, key);
    // A plan without a hash goes on; only the length can refuse one that was read. 512 bytes pass
    // and 513 fail, and the log line gives the size but not the hash itself.
    if (passwordHash && passwordHash->size() > MaxUninstallerPasswordHashBytes) {
        LOG_WARNING << "The uninstaller password hash of " << passwordHash->size() << " bytes is longer than the "
                    << MaxUninstallerPasswordHashBytes << " bytes a validation request can carry";
        return std::nullopt;
    }
    // From here on no key is being read, so an exception while the plan is built is not blamed on
    // the last key.
    key = {};

    // The values are matched by position, and neighbouring flags are all bool, so a swap would
    // compile unnoticed. The plan wants SelfDefense before NetworkServer and Password, whereas
    // FlagIndex has it last.
    return PolicyPlan{std::move(lists[0]), std::move(lists[1]), std::move(lists[2]), std::move(lists[3]),
                      std::move(lists[4]), std::move(lists[5]), *cryptominingAction, *ransomwareAction,
                      flags[BackupAlert], flags[BackupProtection], flags[BackupProtectionWhitelist],
                      flags[Cryptomining], flags[FileProtection], flags[NetworkClient], flags[SelfDefense],
                      flags[NetworkServer], flags[Password], std::move(*restorePath), std::move(passwordHash)};
}

std::unique_ptr<ChangePolicyRequest> ReadPolicyPlan(std::wstring planId, const Json::Value& settings)
{
    std::string_view key;
    std::optional<PolicyPlan> plan;
    try {
        plan = ReadPlanKeys(settings, key);
    } catch (...) {
        // The key is set before each read, so it names the value that threw. The exception goes on
        // to ReadRequest, which logs its text and gives nothing; a throwing key therefore leaves
        // two lines.
        if (!key.empty()) {
            LogFieldFailure(key);
        }
        throw;
    }
    if (!plan) {
        LogFieldFailure(key);
        return nullptr;
    }
    // The plan must be formatted before the return below moves it into the request.
    LOG_INFO << "Policy plan: {\n" << FormatPolicyPlan(*plan) << "}";
    LOG_INFO << "Successfully generated change policy request.";
    return std::make_unique<ChangePolicyRequest>(std::move(planId), std::move(*plan));
}

}  // namespace

std::unique_ptr<ChangePolicyRequest> ChangePolicyRequestReader::Read(const Dravik::Http::Request&,
                                                                     const Json::Value& body) const
{
    const auto state = ReadPolicyState(body);
    if (!state) {
        LogFieldFailure("state");
        return nullptr;
    }
    // A removal ends here, before "subject" is looked for, so whatever else the body holds has no
    // effect.
    if (*state == PolicyState::Removing) {
        LOG_INFO << "Policy State: Removing";
        return std::make_unique<ChangePolicyRequest>();
    }
    LOG_INFO << "Policy State: Updating";

    const Json::Value* subject = FindJsonMember(body, "subject");
    if (!subject) {
        LogFieldFailure("subject");
        return nullptr;
    }
    // Presence is checked apart from the value, because ReadJsonWideString gives nothing both for
    // a missing id and for one that is no string. Only the missing one is refused: "id": 7 goes on
    // with an empty plan id.
    if (!FindJsonMember(*subject, "id")) {
        LogFieldFailure("id");
        return nullptr;
    }
    std::wstring planId = ReadJsonWideString(*subject, "id").value_or(std::wstring());
    const Json::Value* settings = FindJsonMember(*subject, "settings");
    if (!settings) {
        LogFieldFailure("settings");
        return nullptr;
    }
    return ReadPolicyPlan(std::move(planId), *settings);
}

// Builds the text in the plan's order through three small writers, each ending its entry with a
// comma and a line feed.
std::string FormatPolicyPlan(const PolicyPlan& plan)
{
    std::ostringstream out;
    // A global locale with digit grouping or other number forms would otherwise shape the numbers
    // in the text.
    out.imbue(std::locale::classic());
    const auto writeList = [&out](std::string_view label, const PolicyPlan::List& items) {
        out << '"' << label << "\": [\n";
        for (std::size_t i = 0; i < items.size(); ++i) {
            out << "  ";
            Common::Windows::WriteQuotedUtf8(out, items[i]);
            // The last item gets no comma; an empty list writes just its opening and closing
            // lines.
            out << (i + 1 < items.size() ? ",\n" : "\n");
        }
        out << "],\n";
    };
    const auto writeAction = [&out](std::string_view label, DetectionAction action) {
        // A scoped enumeration has no stream output of its own, so the action is written as its
        // number.
        out << '"' << label << "\": " << static_cast<std::uint32_t>(action) << ",\n";
    };
    const auto writeFlag = [&out](std::string_view label, bool value) {
        out << '"' << label << "\": " << (value ? "true" : "false") << ",\n";
    };

    writeList("BackupProtectionWhitelist", plan.BackupProtectionWhitelist);
    writeList("ProcessBlacklist", plan.ProcessBlacklist);
    // This label and those of the connection lists differ in case from the request keys,
    // "UnmonitoredFilelist" for one, so a case-sensitive search of the log for the key finds
    // nothing here.
    writeList("UnmonitoredFileList", plan.UnmonitoredFilelist);
    writeList("ProcessWhitelist", plan.ProcessWhitelist);
    writeList("ConnectionBlackList", plan.ConnectionBlacklist);
    writeList("ConnectionWhiteList", plan.ConnectionWhitelist);
    writeAction("CryptominingActionOnDetection", plan.CryptominingActionOnDetection);
    writeAction("RansomwareActionOnDetection", plan.RansomwareActionOnDetection);
    writeFlag("BackupAlertEnabled", plan.BackupAlertEnabled);
    writeFlag("BackupProtectionEnabled", plan.BackupProtectionEnabled);
    writeFlag("BackupProtectionWhitelistEnabled", plan.BackupProtectionWhitelistEnabled);
    writeFlag("CryptominingProtectionEnabled", plan.CryptominingProtectionEnabled);
    writeFlag("FileProtectionEnabled", plan.FileProtectionEnabled);
    writeFlag("NetworkClientProtectionEnabled", plan.NetworkClientProtectionEnabled);
    writeFlag("SelfDefenseEnabled", plan.SelfDefenseEnabled);
    writeFlag("NetworkServerProtectionEnabled", plan.NetworkServerProtectionEnabled);
    writeFlag("PasswordProtectionEnabled", plan.PasswordProtectionEnabled);
    out << "\"NetworkClientProtectionRestorePath\": "
        << Common::Windows::QuotedForLog(plan.NetworkClientProtectionRestorePath) << ",\n";
    // The hash passes through Redacted before it reaches the stream, as this text goes into the
    // log. Being the last entry, it has no comma.
    out << "\"UninstallerPasswordHash\": "
        << (plan.UninstallerPasswordHash ? Logging::Redacted(*plan.UninstallerPasswordHash) : std::string("none"))
        << '\n';
    return out.str();
}

}  // namespace Morvane::Dravik::Tervalis::Http
