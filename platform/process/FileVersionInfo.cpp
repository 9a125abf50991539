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

// ERROR_RESOURCE_TYPE_NOT_FOUND: the file has no version resource.
constexpr std::uint32_t ResourceTypeNotFound = 1813;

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

std::optional<FileVersionRecord> ReadEntry(const Registry::Key& table, const std::wstring& name)
{
    Registry::Key entry;
    if (Registry::OpenKey(table, name, Registry::Access::Read, entry) != Error::Success) {
        return std::nullopt;
    }
    FileVersionRecord record;
    std::wstring valueName;
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
    for (std::uint32_t index = 0; Registry::EnumValue(entry, index, valueName, &type, &data) == Error::Success; ++index) {
        if (EqualsNoCase(valueName, TranslationValue)) {
            if (type == Registry::ValueType::Dword && data.size() == 4) {
                record.translation = static_cast<std::uint32_t>(data[0] | data[1] << 8 | data[2] << 16) |
                                     static_cast<std::uint32_t>(data[3]) << 24;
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
    if (record.path.empty()) {
        return std::nullopt;
    }
    return record;
}

// The table's entry for a Windows-form path.
std::optional<FileVersionRecord> FindRecord(std::wstring_view path)
{
    Registry::Key table;
    if (Registry::OpenKey(Registry::LocalMachine(), FileVersionTableKey, Registry::Access::Read, table) != Error::Success) {
        return std::nullopt;
    }
    std::wstring name;
    for (std::uint32_t index = 0; Registry::EnumKey(table, index, name) == Error::Success; ++index) {
        if (auto record = ReadEntry(table, name); record && Paths::PathsEqual(record->path, path)) {
            return record;
        }
    }
    return std::nullopt;
}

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
    if (text.empty() || text.size() > 8) {
        return std::nullopt;
    }
    std::string narrow;
    for (wchar_t c : text) {
        if (c > 0x7F) return std::nullopt;
        narrow += static_cast<char>(c);
    }
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(narrow.data(), narrow.data() + narrow.size(), value, base);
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

FileVersionBlock::FileVersionBlock(const FileVersionRecord& record)
    : translation_(record.translation), strings_(record.strings)
{
    const auto file = record.fileVersion ? ParseVersionText(*record.fileVersion) : std::nullopt;
    const auto product = record.productVersion ? ParseVersionText(*record.productVersion) : std::nullopt;
    if (file || product) {
        FixedFileVersion fixed;
        if (file) std::tie(fixed.fileVersionMS, fixed.fileVersionLS) = *file;
        if (product) std::tie(fixed.productVersionMS, fixed.productVersionLS) = *product;
        fixed_ = fixed;
    }
}

const FixedFileVersion* FileVersionBlock::Root() const
{
    if (!fixed_) {
        SetLastError(ResourceTypeNotFound);
        return nullptr;
    }
    return &*fixed_;
}

std::vector<std::pair<std::uint16_t, std::uint16_t>> FileVersionBlock::Translations() const
{
    return {{static_cast<std::uint16_t>(translation_ & 0xFFFF), static_cast<std::uint16_t>(translation_ >> 16)}};
}

std::optional<std::wstring> FileVersionBlock::QueryString(std::wstring_view subBlock) const
{
    // "\StringFileInfo\llllcccc\Name"
    const auto parts = Split(subBlock, L'\\');
    if (parts.size() != 4 || !parts[0].empty() || !EqualsNoCase(parts[1], L"StringFileInfo") || parts[2].size() != 8) {
        return std::nullopt;
    }
    const auto language = ParseUnsigned(parts[2].substr(0, 4), 16, 0xFFFF);
    const auto codePage = ParseUnsigned(parts[2].substr(4), 16, 0xFFFF);
    if (!language || !codePage || (*codePage << 16 | *language) != translation_) {
        return std::nullopt;
    }
    for (const auto& [name, text] : strings_) {
        if (EqualsNoCase(name, parts[3])) {
            return text;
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
    if (!file || !windowsPath || !std::filesystem::exists(*file, error)) {
        SetLastError(Error::FileNotFound);
        return std::nullopt;
    }
    if (auto record = FindRecord(*windowsPath)) {
        return FileVersionBlock(*record);
    }
    SetLastError(ResourceTypeNotFound);
    return std::nullopt;
}

std::uint32_t AddFileVersionRecord(const FileVersionRecord& record)
{
    // One key per path: the path with '/' for '\' (key names compare without regard to case).
    std::wstring name = Paths::MakePreferred(record.path);
    std::replace(name.begin(), name.end(), L'\\', L'/');
    const std::wstring entry = std::wstring(FileVersionTableKey) + L"\\" + name;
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
        status = Registry::PutDword(root, entry, TranslationValue, record.translation);
    }
    for (const auto& [valueName, text] : record.strings) {
        if (status == Error::Success) {
            status = Registry::PutString(root, entry, valueName, text);
        }
    }
    return status;
}

}  // namespace Morvane::Platform
