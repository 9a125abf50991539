/*
 * Defines the words that statistics events may hold and ties each one to its schema text. Each
 * enumeration has a constexpr table of value and text pairs and two overloads that take a value of
 * the enumeration, so that generic code can get from the type to its table and its reading rule.
 * The overloads stand in the namespace of the enumerations, where argument-dependent lookup finds
 * them. A new word therefore needs an enumerator, a table entry and a larger array length
 * together.
 */
#pragma once

// Enumerations of the statistics events. Each is numbered in the alphabetical order of its
// texts, which are the schema's values.

#include <array>
#include <cstdint>
#include <span>

#include "config/settings/SettingsEnum.h"

namespace Morvane::Dravik::Tervalis::Statistics {

// Zero is merely the first word in the alphabet, not a neutral value: a value-initialised
// AffectedFileStatus is FAILED.
enum class AffectedFileStatus : std::uint32_t { FAILED = 0, SUCCEEDED = 1 };
enum class EventResult : std::uint32_t { BLOCKED = 0, TRUSTED = 1 };
enum class ListStatus : std::uint32_t { ADDED = 0, REMOVED = 1 };
// A word added in alphabetical order renumbers those behind it. One between BLACK and EXCLUSIONS
// would move EXCLUSIONS to 2 and WHITE to 3.
enum class ListType : std::uint32_t { BLACK = 0, EXCLUSIONS = 1, WHITE = 2 };
// The values run from 0 to 6, so 7 is the first one without a text, and saving an event that holds
// it fails.
enum class SelfDefenseType : std::uint32_t {
    BACKUP_ACCESS = 0,
    BACKUP_ACCESS_ALLOWED = 1,
    FILE_ACCESS = 2,
    INJECT_INTO_PROCESS = 3,
    MBR_PROTECTION = 4,
    REGISTRY_ACCESS = 5,
    THREAD_ACCESS = 6,
};
enum class SettingsName : std::uint32_t { FILE_PROTECTION = 0, SELF_DEFENSE = 1 };
enum class SettingsStatus : std::uint32_t { DISABLED = 0, ENABLED = 1 };

// In these tables the entry at index i holds the value i. The length is fixed in the type, so an
// extra entry does not compile until the length is raised.
inline constexpr std::array<EnumText<AffectedFileStatus>, 2> AffectedFileStatusTexts{
    {{AffectedFileStatus::FAILED, "FAILED"}, {AffectedFileStatus::SUCCEEDED, "SUCCEEDED"}}};
inline constexpr std::array<EnumText<EventResult>, 2> EventResultTexts{
    {{EventResult::BLOCKED, "BLOCKED"}, {EventResult::TRUSTED, "TRUSTED"}}};
inline constexpr std::array<EnumText<ListStatus>, 2> ListStatusTexts{
    {{ListStatus::ADDED, "ADDED"}, {ListStatus::REMOVED, "REMOVED"}}};
inline constexpr std::array<EnumText<ListType>, 3> ListTypeTexts{
    {{ListType::BLACK, "BLACK"}, {ListType::EXCLUSIONS, "EXCLUSIONS"}, {ListType::WHITE, "WHITE"}}};
inline constexpr std::array<EnumText<SelfDefenseType>, 7> SelfDefenseTypeTexts{{
    {SelfDefenseType::BACKUP_ACCESS, "BACKUP_ACCESS"},
    {SelfDefenseType::BACKUP_ACCESS_ALLOWED, "BACKUP_ACCESS_ALLOWED"},
    {SelfDefenseType::FILE_ACCESS, "FILE_ACCESS"},
    {SelfDefenseType::INJECT_INTO_PROCESS, "INJECT_INTO_PROCESS"},
    {SelfDefenseType::MBR_PROTECTION, "MBR_PROTECTION"},
    {SelfDefenseType::REGISTRY_ACCESS, "REGISTRY_ACCESS"},
    {SelfDefenseType::THREAD_ACCESS, "THREAD_ACCESS"},
}};
inline constexpr std::array<EnumText<SettingsName>, 2> SettingsNameTexts{
    {{SettingsName::FILE_PROTECTION, "FILE_PROTECTION"}, {SettingsName::SELF_DEFENSE, "SELF_DEFENSE"}}};
inline constexpr std::array<EnumText<SettingsStatus>, 2> SettingsStatusTexts{
    {{SettingsStatus::DISABLED, "DISABLED"}, {SettingsStatus::ENABLED, "ENABLED"}}};

// Only the argument's type selects the table; its value is ignored, so even a value outside the
// enumeration gets the right one. The span refers to an inline constant and stays valid for the
// whole run.
constexpr std::span<const EnumText<AffectedFileStatus>> EnumTexts(AffectedFileStatus) { return AffectedFileStatusTexts; }
constexpr std::span<const EnumText<EventResult>> EnumTexts(EventResult) { return EventResultTexts; }
constexpr std::span<const EnumText<ListStatus>> EnumTexts(ListStatus) { return ListStatusTexts; }
constexpr std::span<const EnumText<ListType>> EnumTexts(ListType) { return ListTypeTexts; }
constexpr std::span<const EnumText<SelfDefenseType>> EnumTexts(SelfDefenseType) { return SelfDefenseTypeTexts; }
constexpr std::span<const EnumText<SettingsName>> EnumTexts(SettingsName) { return SettingsNameTexts; }
constexpr std::span<const EnumText<SettingsStatus>> EnumTexts(SettingsStatus) { return SettingsStatusTexts; }

// With this rule a word that matches no text leaves the target's value as it was instead of
// failing the load: "PURPLE" read into the ListType of a new event leaves BLACK. Empty text still
// fails.
constexpr bool ReadsUnknownWordsAsUnchanged(AffectedFileStatus) { return true; }
constexpr bool ReadsUnknownWordsAsUnchanged(EventResult) { return true; }
constexpr bool ReadsUnknownWordsAsUnchanged(ListStatus) { return true; }
constexpr bool ReadsUnknownWordsAsUnchanged(ListType) { return true; }
constexpr bool ReadsUnknownWordsAsUnchanged(SelfDefenseType) { return true; }
constexpr bool ReadsUnknownWordsAsUnchanged(SettingsName) { return true; }
constexpr bool ReadsUnknownWordsAsUnchanged(SettingsStatus) { return true; }

}  // namespace Morvane::Dravik::Tervalis::Statistics
