/*
 * Keeps version information for files in a registry table and answers version queries from it.
 * AddFileVersionRecord writes one key per path; ReadFileVersionBlock checks that the file exists,
 * finds the entry whose Path value matches and builds a FileVersionBlock from it. The block
 * decodes the stored values once, on construction, and its queries then work on that copy without
 * going back to the registry. The translation table travels as raw bytes beside the decoded
 * record, so a table of odd length survives the way from SetFileVersionTranslationTable into the
 * block.
 */
#include "platform/process/FileVersionInfo.h"

#include "platform/errors/Win32Error.h"
#include "platform/fs/PathMapping.h"
#include "platform/paths/WindowsPath.h"
#include "platform/registry/Registry.h"
#include "platform/registry/RegistryValues.h"
#include "platform/text/CaseFolding.h"
#include "platform/text/TextConversion.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <system_error>

namespace Morvane::Platform {

namespace {

using Text::EqualsNoCase;

// Value names of a table entry.
constexpr const wchar_t* PathValue = L"Path";
constexpr const wchar_t* FileVersionValue = L"FileVersion";
constexpr const wchar_t* ProductVersionValue = L"ProductVersion";
constexpr const wchar_t* TranslationValue = L"Translation";

bool IsText(std::uint32_t type)
{
    return type == Registry::ValueType::String || type == Registry::ValueType::ExpandString;
}

// A table entry as it is stored: the record, and the raw translation table when one was written.
struct StoredEntry {
    FileVersionRecord record;
    // Nothing when no usable Translation value was found, which differs from a table that was
    // written empty: the block falls back to the record's translations only in the first case.
    std::optional<std::vector<std::uint8_t>> translationTable;
};

// Language first, then code page, each low byte first: 0x0409 with 0x04B0 gives the bytes 09 04 B0
// 04. TableEntries reverses this.
std::vector<std::uint8_t> TableBytes(const std::vector<FileVersionTranslation>& translations)
{
    std::vector<std::uint8_t> bytes;
    for (const auto& [language, codePage] : translations) {
        for (const std::uint16_t word : {language, codePage}) {
            bytes.push_back(static_cast<std::uint8_t>(word & 0xFF));
            bytes.push_back(static_cast<std::uint8_t>(word >> 8));
        }
    }
    return bytes;
}

std::vector<FileVersionTranslation> TableEntries(const std::vector<std::uint8_t>& bytes)
{
    std::vector<FileVersionTranslation> translations;
    // A rest of fewer than four bytes is ignored, so 6 bytes give one translation and 3 bytes give
    // none.
    for (std::size_t at = 0; at + 4 <= bytes.size(); at += 4) {
        translations.push_back({static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8),
                                static_cast<std::uint16_t>(bytes[at + 2] | bytes[at + 3] << 8)});
    }
    return translations;
}

std::wstring EntryKeyPath(std::wstring_view path)
{
    // One key per path: the path with '/' for '\' (key names compare without regard to case).
    std::wstring name = Paths::MakePreferred(std::wstring(path));
    // A backslash separates key levels, so it would spread one path over nested keys, while
    // FindEntry looks only at the level right below the table.
    std::replace(name.begin(), name.end(), L'\\', L'/');
    return std::wstring(FileVersionTableKey) + L"\\" + name;
}

// Gathers an entry's values in one pass. Names it knows fill the record's own fields, and other
// text values become version strings.
std::optional<StoredEntry> ReadEntry(const Registry::Key& table, const std::wstring& name)
{
    Registry::Key entry;
    if (Registry::OpenKey(table, name, Registry::Access::Read, entry) != Error::Success) {
        return std::nullopt;
    }
    StoredEntry stored;
    FileVersionRecord& record = stored.record;
    std::wstring valueName;
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
    for (std::uint32_t index = 0; Registry::EnumValue(entry, index, valueName, &type, &data) == Error::Success; ++index) {
        if (EqualsNoCase(valueName, TranslationValue)) {
            // A Dword serves as a table of one pair, with the language in its low word: 0x04B00409
            // is stored as 09 04 B0 04 and decodes to 0x0409 and 0x04B0. A Binary value may have
            // any length.
            if ((type == Registry::ValueType::Dword && data.size() == 4) || type == Registry::ValueType::Binary) {
                record.translations = TableEntries(data);
                stored.translationTable = data;
            }
        } else if (!IsText(type)) {
            continue;
        } else if (EqualsNoCase(valueName, PathValue)) {
            record.path = Registry::TextOfImage(data);
        } else if (EqualsNoCase(valueName, FileVersionValue)) {
            record.fileVersion = Registry::TextOfImage(data);
        } else if (EqualsNoCase(valueName, ProductVersionValue)) {
            record.productVersion = Registry::TextOfImage(data);
        } else {
            record.strings.emplace_back(valueName, Registry::TextOfImage(data));
        }
    }
    // FindEntry matches by this path, so an entry without one counts as absent.
    if (record.path.empty()) {
        return std::nullopt;
    }
    return stored;
}

// The table's entry for a Windows-form path.
std::optional<StoredEntry> FindEntry(std::wstring_view path)
{
    Registry::Key table;
    if (Registry::OpenKey(Registry::LocalMachine(), FileVersionTableKey, Registry::Access::Read, table) != Error::Success) {
        return std::nullopt;
    }
    std::wstring name;
    // A linear search that compares the stored Path value, not the key's name. Entries that cannot
    // be read are passed over, and the first match wins.
    for (std::uint32_t index = 0; Registry::EnumKey(table, index, name) == Error::Success; ++index) {
        if (auto stored = ReadEntry(table, name); stored && Paths::PathsEqual(stored->record.path, path)) {
            return stored;
        }
    }
    return std::nullopt;
}

// Keeps empty parts: "a..b" split at '.' gives "a", "" and "b", and an empty text gives one empty
// part. The parts are views, so the text must outlive them.
std::vector<std::wstring_view> Split(std::wstring_view text, wchar_t separator)
{
    std::vector<std::wstring_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::wstring_view::npos ? std::wstring_view::npos : end - start));
        if (end == std::wstring_view::npos) return parts;
        start = end + 1;
    }
}

std::optional<std::uint32_t> ParseUnsigned(std::wstring_view text, int base, std::uint32_t max)
{
    // Eight digits fit into 32 bits in both bases used here, decimal and hexadecimal.
    if (text.empty() || text.size() > 8) {
        return std::nullopt;
    }
    std::string narrow;
    for (wchar_t c : text) {
        // Without this the cast could turn another character into a digit: U+0131 would be cut to
        // 0x31, which is '1'.
        if (c > 0x7F) return std::nullopt;
        narrow += static_cast<char>(c);
    }
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(narrow.data(), narrow.data() + narrow.size(), value, base);
    // The whole text must be digits: from_chars stops at the first other character, so "12a" in
    // base 10 ends early and is refused. It takes no sign or leading space for an unsigned value
    // either.
    if (error != std::errc() || end != narrow.data() + narrow.size() || value > max) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::optional<std::pair<std::uint32_t, std::uint32_t>> ParseVersionText(std::wstring_view text)
{
    const auto parts = Split(text, L'.');
    if (parts.size() != 4) {
        return std::nullopt;
    }
    std::uint32_t numbers[4] = {};
    for (std::size_t i = 0; i < 4; ++i) {
        const auto number = ParseUnsigned(parts[i], 10, 0xFFFF);
        if (!number) return std::nullopt;
        numbers[i] = *number;
    }
    return std::make_pair(numbers[0] << 16 | numbers[1], numbers[2] << 16 | numbers[3]);
}

FileVersionBlock::FileVersionBlock(const FileVersionRecord& record, std::optional<std::vector<std::uint8_t>> translationTable)
    : translationTable_(translationTable ? std::move(*translationTable) : TableBytes(record.translations))
{
    // Decoded from the table just taken over, not from the record, so that bare names follow what
    // the block itself reports. With an empty table they go to the default translation.
    const auto translations = TableEntries(translationTable_);
    const FileVersionTranslation first = translations.empty() ? FileVersionRecord::DefaultTranslation : translations.front();
    for (const auto& [name, text] : record.strings) {
        // "llllcccc\Name" names its translation; a bare name belongs to the first one.
        const auto separator = name.find(L'\\');
        // The prefix counts only when it is exactly eight characters long: "040904B0\ProductName"
        // becomes ProductName under 0x0409 and 0x04B0. If those eight are not hexadecimal, the
        // full name is kept under the first translation.
        const auto language = separator == 8 ? ParseUnsigned(std::wstring_view(name).substr(0, 4), 16, 0xFFFF) : std::nullopt;
        const auto codePage = separator == 8 ? ParseUnsigned(std::wstring_view(name).substr(4, 4), 16, 0xFFFF) : std::nullopt;
        if (language && codePage) {
            strings_.push_back({{static_cast<std::uint16_t>(*language), static_cast<std::uint16_t>(*codePage)},
                                name.substr(separator + 1), text});
        } else {
            strings_.push_back({first, name, text});
        }
    }
    const auto file = record.fileVersion ? ParseVersionText(*record.fileVersion) : std::nullopt;
    const auto product = record.productVersion ? ParseVersionText(*record.productVersion) : std::nullopt;
    // One readable version is enough for the fixed part; the other then keeps the defaults of
    // FixedFileVersion. With neither, Root has nothing to give.
    if (file || product) {
        FixedFileVersion fixed;
        if (file) std::tie(fixed.fileVersionMS, fixed.fileVersionLS) = *file;
        if (product) std::tie(fixed.productVersionMS, fixed.productVersionLS) = *product;
        fixed_ = fixed;
    }
}

// The pointer leads into this block, so it must not be used after the block is gone.
const FixedFileVersion* FileVersionBlock::Root() const
{
    if (!fixed_) {
        SetLastError(Error::ResourceTypeNotFound);
        return nullptr;
    }
    return &*fixed_;
}

std::vector<FileVersionTranslation> FileVersionBlock::Translations() const
{
    return TableEntries(translationTable_);
}

std::optional<std::wstring> FileVersionBlock::QueryString(std::wstring_view subBlock) const
{
    // "\StringFileInfo\llllcccc\Name"
    const auto parts = Split(subBlock, L'\\');
    // The leading backslash yields an empty first part, so a full query has four: "",
    // "StringFileInfo", "040904B0" and "CompanyName".
    if (parts.size() != 4 || !parts[0].empty() || !EqualsNoCase(parts[1], L"StringFileInfo") || parts[2].size() != 8) {
        return std::nullopt;
    }
    const auto language = ParseUnsigned(parts[2].substr(0, 4), 16, 0xFFFF);
    const auto codePage = ParseUnsigned(parts[2].substr(4), 16, 0xFFFF);
    if (!language || !codePage) {
        return std::nullopt;
    }
    // Compared as numbers, so 040904b0 and 040904B0 ask for the same strings. There is no fallback
    // to another translation.
    const FileVersionTranslation translation{static_cast<std::uint16_t>(*language), static_cast<std::uint16_t>(*codePage)};
    for (const auto& value : strings_) {
        if (value.translation == translation && EqualsNoCase(value.name, parts[3])) {
            return value.text;
        }
    }
    return std::nullopt;
}

std::optional<FileVersionBlock> ReadFileVersionBlock(std::wstring_view path)
{
    // A native absolute path is looked up by its Windows form.
    const bool native = !path.empty() && path.front() == L'/';
    const std::filesystem::path nativePath = Text::WideToUtf8(path);
    const auto file = native ? std::optional<std::filesystem::path>(nativePath) : Fs::ToNativePath(path);
    const auto windowsPath = native ? Fs::ToWindowsPath(nativePath) : std::optional<std::wstring>(path);
    std::error_code error;
    // The error_code overload does not throw; a check that fails counts as a missing file. The
    // last error tells a missing file (FileNotFound) from a file without an entry
    // (ResourceTypeNotFound).
    if (!file || !windowsPath || !std::filesystem::exists(*file, error)) {
        SetLastError(Error::FileNotFound);
        return std::nullopt;
    }
    if (auto stored = FindEntry(*windowsPath)) {
        return FileVersionBlock(stored->record, std::move(stored->translationTable));
    }
    SetLastError(Error::ResourceTypeNotFound);
    return std::nullopt;
}

// Replaces whatever the table held for this path. After the first failed write the remaining ones
// are skipped and its status is returned; what was written before it stays.
std::uint32_t AddFileVersionRecord(const FileVersionRecord& record)
{
    const std::wstring entry = EntryKeyPath(record.path);
    // Clears values of an earlier record that the new one may lack, such as a version string. The
    // result is not checked, so having nothing to delete does not stop the call.
    Registry::DeleteTree(Registry::LocalMachine(), entry);
    const Registry::Key& root = Registry::LocalMachine();
    std::uint32_t status = Registry::PutString(root, entry, PathValue, record.path);
    if (status == Error::Success && record.fileVersion) {
        status = Registry::PutString(root, entry, FileVersionValue, *record.fileVersion);
    }
    if (status == Error::Success && record.productVersion) {
        status = Registry::PutString(root, entry, ProductVersionValue, *record.productVersion);
    }
    if (status == Error::Success) {
        status = SetFileVersionTranslationTable(record.path, TableBytes(record.translations));
    }
    for (const auto& [valueName, text] : record.strings) {
        if (status == Error::Success) {
            status = Registry::PutString(root, entry, valueName, text);
        }
    }
    return status;
}

// Stores the bytes as given, without checking that they form whole pairs. The entry's key is
// opened here, and a failure to open it is returned before anything is written.
std::uint32_t SetFileVersionTranslationTable(std::wstring_view path, const std::vector<std::uint8_t>& table)
{
    Registry::Key entry;
    const std::uint32_t status =
        Registry::OpenKey(Registry::LocalMachine(), EntryKeyPath(path), Registry::Access::Write, entry);
    if (status != Error::Success) {
        return status;
    }
    return Registry::SetValue(entry, TranslationValue, Registry::ValueType::Binary, table.data(),
                              static_cast<std::uint32_t>(table.size()));
}

}  // namespace Morvane::Platform
