#pragma once

// File version resources of program files. Stand-in: Linux programs carry no version resource,
// so a table in the registry names the files that have one:
//
//   HKLM\SOFTWARE\Morvane\Platform\FileVersionInfo\<any name>
//       "Path"            REG_SZ     the file, Windows form ("Z:\usr\bin\python3"), any letter case
//       "FileVersion"     REG_SZ     "10.0.19041.1"
//       "ProductVersion"  REG_SZ     "10.0.19041.1"
//       "Translation"     REG_BINARY the translation table: 16-bit language, 16-bit code page per
//                                    entry, little-endian; no bytes for none (a short table is
//                                    kept as it is written). REG_DWORD: one entry, language in the
//                                    low word. Absent: one entry, 0x0409 and 1200 (English, Unicode)
//       "<llllcccc>\<Name>" REG_SZ   a text of the string table of that language and code page
//       any other REG_SZ             a text of the string table of the first translation, e.g.
//                                    "CompanyName" (of 0x0409 and 1200 when the table is empty)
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

// One entry of a translation table: a language and a code page.
struct FileVersionTranslation {
    std::uint16_t language = 0;
    std::uint16_t codePage = 0;

    bool operator==(const FileVersionTranslation&) const = default;
};

// The language that GetSystemDefaultLangID reports here (English, United States).
inline constexpr std::uint16_t SystemDefaultLanguage = 1033;

// One entry of the table.
struct FileVersionRecord {
    static constexpr FileVersionTranslation DefaultTranslation{0x0409, 1200};

    std::wstring path;
    std::optional<std::wstring> fileVersion;     // "a.b.c.d"
    std::optional<std::wstring> productVersion;  // "a.b.c.d"
    std::vector<FileVersionTranslation> translations{DefaultTranslation};  // none, one or several
    // Texts of the string table: name, text. A name "llllcccc\\Name" (hexadecimal language and code
    // page) belongs to that translation; a bare name to the first one.
    std::vector<std::pair<std::wstring, std::wstring>> strings;
};

// The table's key under HKEY_LOCAL_MACHINE.
inline constexpr const wchar_t* FileVersionTableKey = L"SOFTWARE\\Morvane\\Platform\\FileVersionInfo";

// "a.b.c.d" (four decimal numbers of 16 bits) as the two 32-bit halves; nothing for other text.
std::optional<std::pair<std::uint32_t, std::uint32_t>> ParseVersionText(std::wstring_view text);

class FileVersionBlock {
public:
    // The translation table is the record's, or the raw bytes given.
    explicit FileVersionBlock(const FileVersionRecord& record,
                              std::optional<std::vector<std::uint8_t>> translationTable = std::nullopt);

    // The fixed record, or null (last error set) when the entry gives neither version number.
    const FixedFileVersion* Root() const;
    // The whole entries of the translation table, in order.
    std::vector<FileVersionTranslation> Translations() const;
    // The bytes of "\VarFileInfo\Translation" as VerQueryValue gives them: 4 per entry, and a
    // table written shorter than one entry as it was written.
    const std::vector<std::uint8_t>& TranslationTable() const { return translationTable_; }
    // A text of the string table by its sub-block path "\StringFileInfo\<llllcccc>\<Name>"
    // (hexadecimal language and code page, any letter case); nothing when absent. An empty text
    // stands for a value that holds its terminator alone.
    std::optional<std::wstring> QueryString(std::wstring_view subBlock) const;

private:
    struct StringValue {
        FileVersionTranslation translation;
        std::wstring name;
        std::wstring text;
    };

    std::optional<FixedFileVersion> fixed_;
    std::vector<std::uint8_t> translationTable_;
    std::vector<StringValue> strings_;
};

std::optional<FileVersionBlock> ReadFileVersionBlock(std::wstring_view path);

// Adds or replaces the table's entry for the record's path. Returns a Win32 status.
std::uint32_t AddFileVersionRecord(const FileVersionRecord& record);
// Replaces the translation table of an existing entry by raw bytes (tests of short tables).
std::uint32_t SetFileVersionTranslationTable(std::wstring_view path, const std::vector<std::uint8_t>& table);

}  // namespace Morvane::Platform
