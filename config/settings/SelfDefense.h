/*
 * Holds the self-defense settings as a tree of plain values with SelfDefense at the root, and
 * describes to the binding layer how each node maps to XML. Every struct carries a type name, a
 * namespace and a tuple of element names with member pointers; the generic templates work from
 * these, and the macros at the end put named functions in front of them. Certificate errors are an
 * enum with a table of texts. The ExtendedPathList alias is also declared in FileProtection.h, so
 * both must name the same type or a source file that includes the two headers will not compile.
 */
#pragma once

// The self-defense settings document ("self_defense.xml", root element "TervalisSelfDefense",
// schema "protection/self_defense.xsd"): which files, registry items and processes of the
// system the driver guards, trusted certificates, untrusted processes, conditional
// protection, the uninstallation password and the self-defense switches.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/settings/BoundTypeFunctions.h"
#include "config/settings/SettingsEnum.h"
#include "config/types/ExtendedPath.h"
#include "config/xml/Namespaces.h"

namespace Morvane::Dravik::Tervalis::Protection::Cfg {

using ExtendedPathList = std::vector<Tervalis::Cfg::ExtendedPathPtr>;

// Certificate verification results that still count as trusted. Numbered in the alphabetical
// order of the texts, so CERT_VERIFICATION_SUCCESS is 8.
enum class CertificateError : std::uint32_t {
    // The numbers run from 0 without gaps. A new name put in its alphabetical place moves every
    // later number up by one: one that sorts just before CERT_VERIFICATION_SUCCESS would turn that
    // from 8 into 9, which matters wherever a number is stored or compared.
    CERT_CHAINING_ERROR = 0,
    CERT_CRITICAL_ERROR = 1,
    CERT_EXPIRED_ERROR = 2,
    CERT_INVALID_NAME_ERROR = 3,
    CERT_INVALID_POLICY_ERROR = 4,
    CERT_UNTRUSTEDROOT_ERROR = 5,
    CERT_UNTRUSTEDTESTROOT_ERROR = 6,
    CERT_VALIDITYPERIODNESTING_ERROR = 7,
    // Success is not zero here. A test against 0 would match CERT_CHAINING_ERROR instead, so
    // compare with the enumerator.
    CERT_VERIFICATION_SUCCESS = 8,
    CERT_WRONG_USAGE_ERROR = 9,
    CRYPT_CERT_REVOKED = 10,
    CRYPT_NO_REVOCATION_CHECK_ERROR = 11,
    CRYPT_REVOCATION_OFFLINE_ERROR = 12,
    TRUST_BASIC_CONSTRAINTS_ERROR = 13,
    TRUST_CERT_SIGNATURE_ERROR = 14,
    // The highest value, 15, which gives the text table its size of 16.
    UNKNOWN_ERROR = 15,
};

// One entry for each enumerator, in numeric order, so the entry at index 8 is
// CERT_VERIFICATION_SUCCESS. Change the enum and the table together: an enumerator left out here
// has no text, and a 17th entry does not compile until the size is raised.
inline constexpr std::array<EnumText<CertificateError>, 16> CertificateErrorTexts{{
    {CertificateError::CERT_CHAINING_ERROR, "CERT_CHAINING_ERROR"},
    {CertificateError::CERT_CRITICAL_ERROR, "CERT_CRITICAL_ERROR"},
    {CertificateError::CERT_EXPIRED_ERROR, "CERT_EXPIRED_ERROR"},
    {CertificateError::CERT_INVALID_NAME_ERROR, "CERT_INVALID_NAME_ERROR"},
    {CertificateError::CERT_INVALID_POLICY_ERROR, "CERT_INVALID_POLICY_ERROR"},
    {CertificateError::CERT_UNTRUSTEDROOT_ERROR, "CERT_UNTRUSTEDROOT_ERROR"},
    {CertificateError::CERT_UNTRUSTEDTESTROOT_ERROR, "CERT_UNTRUSTEDTESTROOT_ERROR"},
    {CertificateError::CERT_VALIDITYPERIODNESTING_ERROR, "CERT_VALIDITYPERIODNESTING_ERROR"},
    {CertificateError::CERT_VERIFICATION_SUCCESS, "CERT_VERIFICATION_SUCCESS"},
    {CertificateError::CERT_WRONG_USAGE_ERROR, "CERT_WRONG_USAGE_ERROR"},
    {CertificateError::CRYPT_CERT_REVOKED, "CRYPT_CERT_REVOKED"},
    {CertificateError::CRYPT_NO_REVOCATION_CHECK_ERROR, "CRYPT_NO_REVOCATION_CHECK_ERROR"},
    {CertificateError::CRYPT_REVOCATION_OFFLINE_ERROR, "CRYPT_REVOCATION_OFFLINE_ERROR"},
    {CertificateError::TRUST_BASIC_CONSTRAINTS_ERROR, "TRUST_BASIC_CONSTRAINTS_ERROR"},
    {CertificateError::TRUST_CERT_SIGNATURE_ERROR, "TRUST_CERT_SIGNATURE_ERROR"},
    {CertificateError::UNKNOWN_ERROR, "UNKNOWN_ERROR"},
}};
// The argument's value is not used; its type alone selects this overload, so a call with any
// CertificateError gives the same table. The returned span does not own the entries, but the table
// has static storage, so the span stays valid.
constexpr std::span<const EnumText<CertificateError>> EnumTexts(CertificateError) { return CertificateErrorTexts; }
// Answers for the enum type as a whole: the parameter has no name, and every value gives true.
constexpr bool ReadsUnknownWordsAsUnchanged(CertificateError) { return true; }

// Paths of the maker's archives, to which the user must grant access explicitly.
struct Archives {
    // Order and repeats count in the defaulted ==: a list of A and B differs from one of B and A.
    std::vector<std::string> Path;

    static constexpr std::string_view TypeName = "Archives";
    static const std::optional<Uri>& Namespace() { return ProtectionNamespace(); }
    // A tuple even for a single member, so generic code can walk it in the same way as the longer
    // ones.
    static constexpr auto BoundMembers() { return std::tuple{Member("Path", &Archives::Path)}; }
    friend bool operator==(const Archives&, const Archives&) = default;
};

// The maker's own files.
struct MorvaneFiles {
    // Qualified with Cfg:: because the member shares its type's name; a bare Archives would change
    // meaning within the struct. The same pattern is used for the other members below that are
    // named after their type.
    Cfg::Archives Archives;

    static constexpr std::string_view TypeName = "MorvaneFiles";
    static const std::optional<Uri>& Namespace() { return ProtectionNamespace(); }
    static constexpr auto BoundMembers() { return std::tuple{Member("Archives", &MorvaneFiles::Archives)}; }
    friend bool operator==(const MorvaneFiles&, const MorvaneFiles&) = default;
};

// Process images that may reach the targets once the images were verified successfully.
struct PostVerificationRule {
    // The entries are pointers to paths, so the defaulted == on these lists relies on the
    // comparison that ExtendedPathPtr provides.
    ExtendedPathList ImagePath;
    ExtendedPathList Target;

    static constexpr std::string_view TypeName = "PostVerificationRule";
    static const std::optional<Uri>& Namespace() { return ProtectionNamespace(); }
    static constexpr auto BoundMembers()
    {
        return std::tuple{Member("ImagePath", &PostVerificationRule::ImagePath),
                          Member("Target", &PostVerificationRule::Target)};
    }
    friend bool operator==(const PostVerificationRule&, const PostVerificationRule&) = default;
};

// Guarded files.
struct Files {
    // The element name comes from the string in BoundMembers, not from the type: this member is
    // bound as "Morvane" although its TypeName is "MorvaneFiles".
    MorvaneFiles Morvane;
    // Each rule keeps its own image and target lists, so one rule's images are not mixed with
    // another rule's targets.
    std::vector<PostVerificationRule> AllowedPostVerification;
    ExtendedPathList Exclude;
    ExtendedPathList Include;

    static constexpr std::string_view TypeName = "Files";
    static const std::optional<Uri>& Namespace() { return ProtectionNamespace(); }
    static constexpr auto BoundMembers()
    {
        // Almost the reverse of the declaration order: Include is declared last and bound first.
        // Sorting this tuple to match the fields would change the element order.
        return std::tuple{Member("Include", &Files::Include), Member("Exclude", &Files::Exclude),
                          Member("AllowedPostVerification", &Files::AllowedPostVerification),
                          Member("Morvane", &Files::Morvane)};
    }
    friend bool operator==(const Files&, const Files&) = default;
};

// How the command line of an untrusted process is parsed.
struct CommandLineRule {
    // Options that take several arguments.
    std::vector<std::string> Multi;
    // Options that name a script (a file name or a command).
    std::vector<std::string> Script;
    // Symbols that mark an argument as an option.
    std::vector<std::string> Symbol;

    static constexpr std::string_view TypeName = "CommandLineRule";
    static const std::optional<Uri>& Namespace() { return ProtectionNamespace(); }
    static constexpr auto BoundMembers()
    {
        // Symbol comes first and Multi last, the opposite of how the fields are declared.
        return std::tuple{Member("Symbol", &CommandLineRule::Symbol), Member("Script", &CommandLineRule::Script),
                          Member("Multi", &CommandLineRule::Multi)};
    }
    friend bool operator==(const CommandLineRule&, const CommandLineRule&) = default;
};

// One untrusted process, known by its name, with an optional rule for parsing its command line. An
// absent rule and a present rule with three empty lists are different states, and == tells them
// apart.
struct UntrustedProcess {
    std::optional<Cfg::CommandLineRule> CommandLineRule;
    std::string Name;

    static constexpr std::string_view TypeName = "UntrustedProcess";
    static const std::optional<Uri>& Namespace() { return ProtectionNamespace(); }
    static constexpr auto BoundMembers()
    {
        // Name is bound before the rule although it is declared after it.
        return std::tuple{Member("Name", &UntrustedProcess::Name),
                          Member("CommandLineRule", &UntrustedProcess::CommandLineRule)};
    }
    friend bool operator==(const UntrustedProcess&, const UntrustedProcess&) = default;
};

// Untrusted processes whose images are signed, and those whose images are not.
struct Untrusted {
    // Both lists hold the same type, and an entry has no signed flag of its own. The list it sits
    // in is the only record of that, so moving an entry from one list to the other changes what it
    // says.
    std::vector<UntrustedProcess> Signed;
    std::vector<UntrustedProcess> Unsigned;

    static constexpr std::string_view TypeName = "Untrusted";
    static const std::optional<Uri>& Namespace() { return ProtectionNamespace(); }
    static constexpr auto BoundMembers()
    {
        return std::tuple{Member("Signed", &Untrusted::Signed), Member("Unsigned", &Untrusted::Unsigned)};
    }
    friend bool operator==(const Untrusted&, const Untrusted&) = default;
};

// Joins two separate process lists: images to protect, kept as plain strings, and untrusted
// processes, kept as structs because each can carry its own command-line rule.
struct Processes {
    // Images of the system's processes that are protected.
    std::vector<std::string> Image;
    // Held by value, so it is present even when both of its lists are empty.
    Cfg::Untrusted Untrusted;

    static constexpr std::string_view TypeName = "Processes";
    static const std::optional<Uri>& Namespace() { return ProtectionNamespace(); }
    static constexpr auto BoundMembers()
    {
        return std::tuple{Member("Image", &Processes::Image), Member("Untrusted", &Processes::Untrusted)};
    }
    friend bool operator==(const Processes&, const Processes&) = default;
};

// Registry keys and values to include in protection.
struct Registry {
    // Two independent lists, which may differ in length. A key and a value at the same index are
    // not a pair.
    std::vector<std::string> Key;
    std::vector<std::string> Value;

    static constexpr std::string_view TypeName = "Registry";
    static const std::optional<Uri>& Namespace() { return ProtectionNamespace(); }
    static constexpr auto BoundMembers()
    {
        return std::tuple{Member("Key", &Registry::Key), Member("Value", &Registry::Value)};
    }
    friend bool operator==(const Registry&, const Registry&) = default;
};

// A Microsoft signing certificate with the verification errors it may have.
struct MicrosoftThumbprint {
    // Belongs to this one certificate, so two thumbprints can tolerate different errors. Being a
    // vector, it does not itself prevent repeated entries.
    std::vector<CertificateError> AllowCertificateError;
    // Kept as plain text; this struct checks neither its length nor its characters.
    std::string Hash;

    static constexpr std::string_view TypeName = "MicrosoftThumbprint";
    static const std::optional<Uri>& Namespace() { return ProtectionNamespace(); }
    static constexpr auto BoundMembers()
    {
        return std::tuple{Member("Hash", &MicrosoftThumbprint::Hash),
                          Member("AllowCertificateError", &MicrosoftThumbprint::AllowCertificateError)};
    }
    friend bool operator==(const MicrosoftThumbprint&, const MicrosoftThumbprint&) = default;
};

// Trusted certificate thumbprints.
struct Thumbprints {
    // Plain strings, with no room for tolerated errors. The Microsoft entries need a struct
    // because each one pairs its hash with such a list.
    std::vector<std::string> Morvane;
    std::vector<MicrosoftThumbprint> Microsoft;

    static constexpr std::string_view TypeName = "Thumbprints";
    static const std::optional<Uri>& Namespace() { return ProtectionNamespace(); }
    static constexpr auto BoundMembers()
    {
        return std::tuple{Member("Morvane", &Thumbprints::Morvane), Member("Microsoft", &Thumbprints::Microsoft)};
    }
    friend bool operator==(const Thumbprints&, const Thumbprints&) = default;
};

// A list of names wrapped in its own type so that the whole group can be left out: Issuees holds
// it in an optional, while the two groups below are plain members there.
struct MorvaneIssuees {
    std::vector<std::string> Name;

    static constexpr std::string_view TypeName = "MorvaneIssuees";
    static const std::optional<Uri>& Namespace() { return ProtectionNamespace(); }
    static constexpr auto BoundMembers() { return std::tuple{Member("Name", &MorvaneIssuees::Name)}; }
    friend bool operator==(const MorvaneIssuees&, const MorvaneIssuees&) = default;
};

// Has the same shape as MorvaneIssuees but remains a separate type with its own TypeName and
// generated functions. It is a plain member of Issuees, so a group without names is an empty list,
// not an absent element.
struct Critical {
    std::vector<std::string> Name;

    static constexpr std::string_view TypeName = "Critical";
    static const std::optional<Uri>& Namespace() { return ProtectionNamespace(); }
    static constexpr auto BoundMembers() { return std::tuple{Member("Name", &Critical::Name)}; }
    friend bool operator==(const Critical&, const Critical&) = default;
};

// The third group of names, also a plain member of Issuees. Since the three groups are distinct
// C++ types, passing one where another is expected does not compile.
struct AllowedMutableAccess {
    std::vector<std::string> Name;

    static constexpr std::string_view TypeName = "AllowedMutableAccess";
    static const std::optional<Uri>& Namespace() { return ProtectionNamespace(); }
    static constexpr auto BoundMembers() { return std::tuple{Member("Name", &AllowedMutableAccess::Name)}; }
    friend bool operator==(const AllowedMutableAccess&, const AllowedMutableAccess&) = default;
};

// Certificate issuee names.
struct Issuees {
    // Check that it is present before reading Name. A group that is absent and one that is present
    // without names compare as different.
    std::optional<MorvaneIssuees> Morvane;
    Cfg::AllowedMutableAccess AllowedMutableAccess;
    Cfg::Critical Critical;

    static constexpr std::string_view TypeName = "Issuees";
    static const std::optional<Uri>& Namespace() { return ProtectionNamespace(); }
    static constexpr auto BoundMembers()
    {
        // Critical is bound before AllowedMutableAccess, the other way round from the
        // declarations.
        return std::tuple{Member("Morvane", &Issuees::Morvane), Member("Critical", &Issuees::Critical),
                          Member("AllowedMutableAccess", &Issuees::AllowedMutableAccess)};
    }
    friend bool operator==(const Issuees&, const Issuees&) = default;
};

// The uninstallation password. An absent hash differs from a present empty one.
struct PasswordProtection {
    // Nothing in this struct ties the switch to the hash: it can be true while the hash is absent,
    // so code that uses the hash must test the optional as well.
    bool PasswordProtectionEnabled{};
    std::optional<std::string> UninstallationPasswordHash;

    static constexpr std::string_view TypeName = "PasswordProtection";
    static const std::optional<Uri>& Namespace() { return ProtectionNamespace(); }
    static constexpr auto BoundMembers()
    {
        return std::tuple{Member("PasswordProtectionEnabled", &PasswordProtection::PasswordProtectionEnabled),
                          Member("UninstallationPasswordHash", &PasswordProtection::UninstallationPasswordHash)};
    }
    friend bool operator==(const PasswordProtection&, const PasswordProtection&) = default;
};

// Extra paths and registry items guarded while a process matching ProcessMatcher (a regular
// expression) runs.
struct ProcessStateCondition {
    // These lists belong to this condition alone and are separate from the lists of the same names
    // in Files.
    ExtendedPathList Exclude;
    ExtendedPathList Include;
    // Stored as text and not compiled here, so this struct does not notice a malformed expression.
    std::string ProcessMatcher;
    // The same type as the document's own Registry member, so keys and values have one form in
    // both places.
    Cfg::Registry Registry;

    static constexpr std::string_view TypeName = "ProcessStateCondition";
    static const std::optional<Uri>& Namespace() { return ProtectionNamespace(); }
    static constexpr auto BoundMembers()
    {
        // The matcher is bound first, ahead of the lists it governs, although it is declared after
        // them.
        return std::tuple{Member("ProcessMatcher", &ProcessStateCondition::ProcessMatcher),
                          Member("Include", &ProcessStateCondition::Include),
                          Member("Exclude", &ProcessStateCondition::Exclude),
                          Member("Registry", &ProcessStateCondition::Registry)};
    }
    friend bool operator==(const ProcessStateCondition&, const ProcessStateCondition&) = default;
};

// Wraps the list of conditions in an element of its own, which lets SelfDefense leave out the
// whole group. An absent group and a present one without conditions are distinct values.
struct ConditionalProtection {
    std::vector<Cfg::ProcessStateCondition> ProcessStateCondition;

    static constexpr std::string_view TypeName = "ConditionalProtection";
    static const std::optional<Uri>& Namespace() { return ProtectionNamespace(); }
    static constexpr auto BoundMembers()
    {
        return std::tuple{Member("ProcessStateCondition", &ConditionalProtection::ProcessStateCondition)};
    }
    friend bool operator==(const ConditionalProtection&, const ConditionalProtection&) = default;
};

// The document. Members in alphabetical order; BoundMembers in the schema's order. Every
// required nested element is always written, also when its lists are empty. Copies are deep.
class SelfDefense {
public:
    // Readers of the switch take an absent value as false.
    std::optional<bool> BackupAlertEnabled;
    // Plain switches start as false, Enabled among them, so a default-made SelfDefense has them
    // all off and Version 0. Unlike BackupAlertEnabled, they cannot record that a value was
    // missing.
    bool BackupProtectionEnabled{};
    bool BackupProtectionWhitelistEnabled{};
    bool CollectTelemetry{};
    // Test for presence before use; a default-made document has no conditional protection.
    std::optional<Cfg::ConditionalProtection> ConditionalProtection;
    bool Enabled{};
    Cfg::Files Files;
    Cfg::Issuees Issuees;
    bool MBRProtectionEnabled{};
    // Two optionals are nested here, so reaching the hash takes two tests: first that this element
    // is present, then that UninstallationPasswordHash inside it is. An element with no hash is
    // not the same as no element.
    std::optional<Cfg::PasswordProtection> PasswordProtection;
    Cfg::Processes Processes;
    // Stands on its own, outside ConditionalProtection; the registry items of a condition are held
    // in that condition.
    Cfg::Registry Registry;
    Cfg::Thumbprints Thumbprints;
    std::uint32_t Version{};

    static constexpr std::string_view TypeName = "SelfDefense";
    // The only type here with a DocumentSchema; the nested structs have a type name and a
    // namespace but no schema path of their own.
    static constexpr std::string_view DocumentSchema = "protection/self_defense.xsd";
    static const std::optional<Uri>& Namespace() { return ProtectionNamespace(); }
    static constexpr auto BoundMembers()
    {
        // Version is declared last and bound first, followed by the switches, the required groups
        // and then the two optional groups. Keep this order when adding a member, and put the new
        // one where the schema expects it; a member left out here is not mapped although == still
        // compares it.
        return std::tuple{Member("Version", &SelfDefense::Version),
                          Member("Enabled", &SelfDefense::Enabled),
                          Member("BackupAlertEnabled", &SelfDefense::BackupAlertEnabled),
                          Member("BackupProtectionEnabled", &SelfDefense::BackupProtectionEnabled),
                          Member("BackupProtectionWhitelistEnabled", &SelfDefense::BackupProtectionWhitelistEnabled),
                          Member("MBRProtectionEnabled", &SelfDefense::MBRProtectionEnabled),
                          Member("CollectTelemetry", &SelfDefense::CollectTelemetry),
                          Member("Files", &SelfDefense::Files),
                          Member("Processes", &SelfDefense::Processes),
                          Member("Registry", &SelfDefense::Registry),
                          Member("Thumbprints", &SelfDefense::Thumbprints),
                          Member("Issuees", &SelfDefense::Issuees),
                          Member("PasswordProtection", &SelfDefense::PasswordProtection),
                          Member("ConditionalProtection", &SelfDefense::ConditionalProtection)};
    }
    // Compares the whole tree member by member, including list order and the difference between an
    // absent optional and a present default value.
    friend bool operator==(const SelfDefense&, const SelfDefense&) = default;
};

// Placed after the last struct, when every type is complete, so the order of these lines is free.
// A new struct needs its own line to get named functions. CertificateError has none: it is an enum
// without BoundMembers and is mapped through its text table.
MORVANE_BOUND_TYPE_FUNCTIONS(SelfDefense, SelfDefense)
MORVANE_BOUND_TYPE_FUNCTIONS(Files, Files)
MORVANE_BOUND_TYPE_FUNCTIONS(MorvaneFiles, MorvaneFiles)
MORVANE_BOUND_TYPE_FUNCTIONS(Archives, Archives)
MORVANE_BOUND_TYPE_FUNCTIONS(PostVerificationRule, PostVerificationRule)
MORVANE_BOUND_TYPE_FUNCTIONS(Processes, Processes)
MORVANE_BOUND_TYPE_FUNCTIONS(Untrusted, Untrusted)
MORVANE_BOUND_TYPE_FUNCTIONS(UntrustedProcess, UntrustedProcess)
MORVANE_BOUND_TYPE_FUNCTIONS(CommandLineRule, CommandLineRule)
MORVANE_BOUND_TYPE_FUNCTIONS(Registry, Registry)
MORVANE_BOUND_TYPE_FUNCTIONS(Thumbprints, Thumbprints)
MORVANE_BOUND_TYPE_FUNCTIONS(MicrosoftThumbprint, MicrosoftThumbprint)
MORVANE_BOUND_TYPE_FUNCTIONS(Issuees, Issuees)
MORVANE_BOUND_TYPE_FUNCTIONS(MorvaneIssuees, MorvaneIssuees)
MORVANE_BOUND_TYPE_FUNCTIONS(Critical, Critical)
MORVANE_BOUND_TYPE_FUNCTIONS(AllowedMutableAccess, AllowedMutableAccess)
MORVANE_BOUND_TYPE_FUNCTIONS(PasswordProtection, PasswordProtection)
MORVANE_BOUND_TYPE_FUNCTIONS(ConditionalProtection, ConditionalProtection)
MORVANE_BOUND_TYPE_FUNCTIONS(ProcessStateCondition, ProcessStateCondition)

}  // namespace Morvane::Dravik::Tervalis::Protection::Cfg
