#include "platform/process/FileVersionInfo.h"

#include "platform/process/PendingPlatformUses.h"

#include <cerrno>
#include <charconv>
#include <cwctype>
#include <filesystem>
#include <system_error>

namespace Morvane::Platform {

namespace {

constexpr std::uint32_t FileNotFound = 2;               // ERROR_FILE_NOT_FOUND
constexpr std::uint32_t ResourceTypeNotFound = 1813;    // ERROR_RESOURCE_TYPE_NOT_FOUND

bool EqualsNoCase(std::wstring_view a, std::wstring_view b)
{
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) { return std::towupper(x) == std::towupper(y); });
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
    const auto native = ProcessPending::NativePathOf(path);
    std::error_code error;
    if (!native || !std::filesystem::exists(*native, error)) {
        ProcessPending::FailWith(FileNotFound);
        return std::nullopt;
    }
    for (const auto& record : ProcessPending::FileVersionRecords()) {
        if (ProcessPending::SamePath(record.path, path)) {
            return FileVersionBlock(record);
        }
    }
    ProcessPending::FailWith(ResourceTypeNotFound);
    return std::nullopt;
}

std::uint32_t AddFileVersionRecord(const FileVersionRecord& record)
{
    return ProcessPending::StoreFileVersionRecord(record);
}

}  // namespace Morvane::Platform
