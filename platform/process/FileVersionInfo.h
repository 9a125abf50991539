#pragma once

// File version resources of program files. Stand-in: Linux programs carry no version resource,
// so a table in the registry names the files that have one:
//
//   HKLM\SOFTWARE\Morvane\Platform\FileVersionInfo\<any name>
//       "Path"            REG_SZ     the file, Windows form ("Z:\usr\bin\python3"), any letter case
//       "FileVersion"     REG_SZ     "10.0.19041.1"
//       "ProductVersion"  REG_SZ     "10.0.19041.1"
//       "Translation"     REG_DWORD  language in the low word, code page in the high word
//                                    (0x04B00409, English and Unicode, when absent)
//       any other REG_SZ             a text of the string table, e.g. "CompanyName"
//
//   auto block = ReadFileVersionBlock(L"Z:\\usr\\bin\\python3");   // nothing: not in the table
//   if (block && block->Root()) { ... block->Root()->fileVersionMS ... }
//   block->QueryString(L"\\StringFileInfo\\040904b0\\CompanyName");
//
// Files not named by the table have no version resource (last error 1813, as Windows reports
// for a program without one); a missing file gives FileNotFound.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Morvane::Platform {

// The numbers of a version resource's fixed record: two 32-bit halves each, high word first.
struct FixedFileVersion {
    std::uint32_t fileVersionMS = 0;
    std::uint32_t fileVersionLS = 0;
    std::uint32_t productVersionMS = 0;
    std::uint32_t productVersionLS = 0;
};

// One entry of the table.
struct FileVersionRecord {
    static constexpr std::uint32_t DefaultTranslation = 0x04B00409;

    std::wstring path;
    std::optional<std::wstring> fileVersion;     // "a.b.c.d"
    std::optional<std::wstring> productVersion;  // "a.b.c.d"
    std::uint32_t translation = DefaultTranslation;
    std::vector<std::pair<std::wstring, std::wstring>> strings;  // name, text
};

// The table's key under HKEY_LOCAL_MACHINE.
inline constexpr const wchar_t* FileVersionTableKey = L"SOFTWARE\\Morvane\\Platform\\FileVersionInfo";

// "a.b.c.d" (four decimal numbers of 16 bits) as the two 32-bit halves; nothing for other text.
std::optional<std::pair<std::uint32_t, std::uint32_t>> ParseVersionText(std::wstring_view text);

class FileVersionBlock {
public:
    explicit FileVersionBlock(const FileVersionRecord& record);

    // The fixed record, or null (last error set) when the entry gives neither version number.
    const FixedFileVersion* Root() const;
    // The (language, code page) pairs of the translation table.
    std::vector<std::pair<std::uint16_t, std::uint16_t>> Translations() const;
    // A text of the string table by its sub-block path "\StringFileInfo\<llllcccc>\<Name>"
    // (hexadecimal language and code page, any letter case); nothing when absent.
    std::optional<std::wstring> QueryString(std::wstring_view subBlock) const;

private:
    std::optional<FixedFileVersion> fixed_;
    std::uint32_t translation_;
    std::vector<std::pair<std::wstring, std::wstring>> strings_;
};

std::optional<FileVersionBlock> ReadFileVersionBlock(std::wstring_view path);

// Adds or replaces the table's entry for the record's path. Returns a Win32 status.
std::uint32_t AddFileVersionRecord(const FileVersionRecord& record);

}  // namespace Morvane::Platform
