/*
 * Checks version records from text to lookup: a dotted version is packed into two 32-bit halves, a
 * record is turned into a block that answers queries, and a table on the machine root finds the
 * record for a file. Block tests build the block straight from a record. Table tests first add the
 * record, then read the block back by path, which also needs the file itself to exist.
 */
#include "platform/errors/Win32Error.h"
#include "platform/fs/PathMapping.h"
#include "platform/process/FileVersionInfo.h"

#include "common/testing/ScopedMachineRoot.h"
#include "common/testing/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace Morvane::Platform;

TEST(ParseVersionText, FourSixteenBitNumbers)
{
    using Halves = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
    // Each half holds two numbers, the first in its upper 16 bits. For 10.0.19041.1 that is 10 and
    // 0, giving 0x000A0000, then 19041 (0x4A61) and 1, giving 0x4A610001. 65536 no longer fits in
    // 16 bits, so the whole text is refused.
    const std::pair<const wchar_t*, Halves> cases[] = {
        {L"10.0.19041.1", std::make_pair(0x000A0000u, 0x4A610001u)},
        {L"65535.0.0.65535", std::make_pair(0xFFFF0000u, 0x0000FFFFu)},
        {L"65536.0.0.0", std::nullopt},
        {L"1.2.3", std::nullopt},
        {L"1.2.3.4.5", std::nullopt},
        {L"1.2..4", std::nullopt},
        {L"1.2.3.x", std::nullopt},
        {L"-1.2.3.4", std::nullopt},
        {L"", std::nullopt},
    };
    for (const auto& [text, halves] : cases) {
        EXPECT_EQ(ParseVersionText(text), halves) << std::wstring(text).size();
    }
}

TEST(FileVersionBlock, StringTableAnswersItsOwnTranslationOnly)
{
    FileVersionRecord record;
    record.path = L"Z:\\usr\\bin\\app";
    record.fileVersion = L"1.2.3.4";
    record.strings = {{L"CompanyName", L"Morvane"}, {L"FileDescription", L"An app"}};
    const FileVersionBlock block(record);
    ASSERT_NE(block.Root(), nullptr);
    EXPECT_EQ(block.Root()->fileVersionMS, 0x00010002u);
    EXPECT_EQ(block.Root()->productVersionMS, 0u);
    // The record names no translation, so the default pair stands in. In the raw table each number
    // is two bytes, low byte first, language before code page.
    EXPECT_EQ(block.Translations(), (std::vector<FileVersionTranslation>{{0x0409, 0x04B0}}));
    EXPECT_EQ(block.TranslationTable(), (std::vector<std::uint8_t>{0x09, 0x04, 0xB0, 0x04}));

    // The middle part of a query is the language and code page as eight hex digits. Letter case is
    // ignored, but the leading backslash and the translation are required: 0407 is not in this
    // record, so it finds nothing even though the name exists.
    const std::pair<const wchar_t*, std::optional<std::wstring>> cases[] = {
        {L"\\StringFileInfo\\040904b0\\CompanyName", L"Morvane"},
        {L"\\stringfileinfo\\040904B0\\companyname", L"Morvane"},
        {L"\\StringFileInfo\\040904b0\\FileDescription", L"An app"},
        {L"\\StringFileInfo\\040904b0\\ProductName", std::nullopt},
        {L"\\StringFileInfo\\040704b0\\CompanyName", std::nullopt},
        {L"\\StringFileInfo\\CompanyName", std::nullopt},
        {L"StringFileInfo\\040904b0\\CompanyName", std::nullopt},
    };
    for (const auto& [subBlock, text] : cases) {
        EXPECT_EQ(block.QueryString(subBlock), text) << std::wstring(subBlock).size();
    }
}

TEST(FileVersionTable, FindsEntriesByPathInAnyLetterCase)
{
    Morvane::Testing::ScopedMachineRoot root;
    Morvane::Testing::TempDir dir;
    const auto file = dir.Path() / "Tool.bin";
    std::ofstream(file) << "x";
    std::wstring windowsPath = L"Z:" + file.wstring();
    std::replace(windowsPath.begin(), windowsPath.end(), L'/', L'\\');

    // The file exists but has no record yet, which gives 1813. That differs from the FileNotFound
    // expected at the end, where the record remains and the file is gone.
    SetLastError(0);
    EXPECT_FALSE(ReadFileVersionBlock(windowsPath));
    EXPECT_EQ(GetLastError(), 1813u);

    FileVersionRecord record;
    record.path = windowsPath;
    record.productVersion = L"5.6.7.8";
    record.translations = {{0x0407, 0x04E4}};
    record.strings = {{L"ProductName", L"Tool"}};
    ASSERT_EQ(AddFileVersionRecord(record), Error::Success);

    std::wstring otherCase = windowsPath;
    for (wchar_t& c : otherCase) c = static_cast<wchar_t>(std::towupper(c));
    // The same record must answer to the Windows path as stored, to its upper-case form and to the
    // plain Linux path.
    for (const std::wstring& query : {windowsPath, otherCase, file.wstring()}) {
        const auto block = ReadFileVersionBlock(query);
        ASSERT_TRUE(block);
        ASSERT_NE(block->Root(), nullptr);
        EXPECT_EQ(block->Root()->productVersionLS, 0x00070008u);
        EXPECT_EQ(block->QueryString(L"\\StringFileInfo\\040704e4\\ProductName"), L"Tool");
    }
    std::filesystem::remove(file);
    SetLastError(0);
    EXPECT_FALSE(ReadFileVersionBlock(windowsPath));
    EXPECT_EQ(GetLastError(), Error::FileNotFound);
}

TEST(FileVersionBlock, TranslationTablesHoldNoneOneOrSeveralEntriesWithTheirOwnStrings)
{
    FileVersionRecord record;
    record.path = L"Z:\\usr\\bin\\app";
    record.translations = {{0x0407, 0x04E4}, {0x0409, 0x04B0}};
    // A bare name belongs to the first translation, here 040704e4, and a prefixed name to the
    // translation it spells out. An empty text is still an entry: it answers with an empty string,
    // while an absent name gives no value.
    record.strings = {{L"CompanyName", L"Erste"}, {L"040904b0\\CompanyName", L"Second"}, {L"040904B0\\ProductName", L""}};
    const FileVersionBlock several(record);
    EXPECT_EQ(several.Translations(), (std::vector<FileVersionTranslation>{{0x0407, 0x04E4}, {0x0409, 0x04B0}}));
    EXPECT_EQ(several.TranslationTable().size(), 8u);
    EXPECT_EQ(several.QueryString(L"\\StringFileInfo\\040704e4\\CompanyName"), L"Erste");
    EXPECT_EQ(several.QueryString(L"\\StringFileInfo\\040904b0\\CompanyName"), L"Second");
    EXPECT_EQ(several.QueryString(L"\\StringFileInfo\\040904b0\\ProductName"), L"");
    EXPECT_EQ(several.QueryString(L"\\StringFileInfo\\040704e4\\ProductName"), std::nullopt);

    record.translations.clear();
    const FileVersionBlock none(record);
    EXPECT_TRUE(none.Translations().empty());
    EXPECT_TRUE(none.TranslationTable().empty());
    // Bare names belong to the default translation when the table is empty; the first text wins.
    EXPECT_EQ(none.QueryString(L"\\StringFileInfo\\040904b0\\CompanyName"), L"Erste");

    // A raw table passed in is kept as it is, even when its two bytes are too few for one
    // four-byte translation.
    const FileVersionBlock shortTable(record, std::vector<std::uint8_t>{0x09, 0x04});
    EXPECT_TRUE(shortTable.Translations().empty());
    EXPECT_EQ(shortTable.TranslationTable().size(), 2u);
}

TEST(FileVersionTable, KeepsWholeAndShortTranslationTables)
{
    Morvane::Testing::ScopedMachineRoot root;
    Morvane::Testing::TempDir dir;
    const auto file = dir.Path() / "tool";
    std::ofstream(file) << "x";
    FileVersionRecord record;
    record.path = *Fs::ToWindowsPath(file);
    record.fileVersion = L"1.0.0.0";
    // Language 0 is a valid entry and appears in the query key as 0000, so the pair reads
    // 000004b0.
    record.translations = {{0, 0x04B0}, {0x0409, 1252}};
    record.strings = {{L"000004b0\\FileDescription", L"Tool"}};
    ASSERT_EQ(AddFileVersionRecord(record), Error::Success);
    auto block = ReadFileVersionBlock(record.path);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->Translations(), record.translations);
    EXPECT_EQ(block->QueryString(L"\\StringFileInfo\\000004b0\\FileDescription"), L"Tool");

    // Neither table holds a whole four-byte entry, so both give no translations, yet the bytes
    // must come back unchanged. The block is read anew after each change.
    for (const std::vector<std::uint8_t>& table : {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{1, 2, 3}}) {
        ASSERT_EQ(SetFileVersionTranslationTable(record.path, table), Error::Success);
        block = ReadFileVersionBlock(record.path);
        ASSERT_TRUE(block);
        EXPECT_EQ(block->TranslationTable(), table);
        EXPECT_TRUE(block->Translations().empty());
    }
    // 1033 is 0x0409, the language of the default translation checked above.
    EXPECT_EQ(SystemDefaultLanguage, 1033);
}
