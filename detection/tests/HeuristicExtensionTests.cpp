/*
 * Checks the rename heuristic at two levels: the static matcher, which turns a new path into the
 * table row or mask it hit, and OnRename, which also counts the old path in the process state,
 * sets the result and logs. The fixture keeps one heuristic and one ProcessState for the whole of
 * a test, so counted files add up from rename to rename while the result is cleared before each.
 * The table test pins the sizes of both lists, so a change of the tables has to be made here as
 * well.
 */
#include "detection/heuristics/HeuristicExtension.h"

#include "detection/HeuristicsState.h"
#include "detection/heuristics/RansomwareTables.h"
#include "detection/tests/DetectionTestSupport.h"

#include <gtest/gtest.h>

namespace Morvane::Dravik::Tervalis::Detection {
namespace {

using namespace TestSupport;
using Morvane::Testing::ScopedLogCapture;

struct NameCase {
    std::wstring newPath;
    // Spelled as the table has it, so REPORT.DOCX.LOCKY still gives ".locky"; nullopt means that
    // neither a row nor a mask matched.
    std::optional<std::wstring> match;
};

TEST(HeuristicExtension, RansomwareNames)
{
    // The masks run over the whole path and not just the file name: in C:\old.data\reportcry the
    // only dot belongs to the folder, yet "*.*cry" matches.
    const std::vector<NameCase> cases{
        {L"C:\\Data\\report.docx.locky", L".locky"},
        {L"C:\\Data\\REPORT.DOCX.LOCKY", L".locky"},
        {L"C:\\Data\\notes.txt.zzzzz", L".zzzzz"},
        {L"C:\\Data\\notes.txt.abccry", L"*.*cry"},
        {L"C:\\Data\\photo.jpg.locked-8a1f", L"*.locked-*"},
        {L"C:\\old.data\\reportcry", L"*.*cry"},
        {L"C:\\Data\\x.\u5DF2\u52A0\u5BC6", L".\u5DF2\u52A0\u5BC6"},
        {L"C:\\Data\\x.\uC554\uD638\uD654\uB428", L".\uC554\uD638\uD654\uB428"},
        {L"C:\\Data\\archive.7z.encrypted", L".encrypted"},
        // A row with a second dot is never an extension; the name may still match a mask.
        {L"C:\\Data\\notes.bart.zip", std::nullopt},
        {L"C:\\Data\\photo.r.i.p", std::nullopt},
        {L"C:\\Data\\report.docx", std::nullopt},
        {L"C:\\Data\\noextension", std::nullopt},
    };
    for (const NameCase& name : cases) {
        EXPECT_EQ(HeuristicExtension::MatchesRansomwareExtension(name.newPath), name.match)
            << Logging::ToUtf8(name.newPath);
    }
}

TEST(HeuristicExtension, TablesHoldTheNamedRowsAndBothFormsOfTheNonAsciiRows)
{
    const PathSet& extensions = RansomwareExtensions();
    EXPECT_EQ(extensions.size(), 433U);
    EXPECT_TRUE(extensions.contains(L".{cryptendblackdc}"));
    EXPECT_TRUE(extensions.contains(L".i'want money"));
    EXPECT_TRUE(extensions.contains(L".\u043A\u0438\u0431\u0435\u0440 \u0440\u0430\u0437\u0432\u0435\u0442\u0432\u0438\u0442\u0435\u043B\u044C"));
    bool storedForm = false;
    for (const std::wstring& row : extensions) {
        // D0 BA is the UTF-8 form of U+043A, the first letter of the Cyrillic row above. A row
        // that starts with these two as separate characters is the same kind of name with each
        // byte widened to a character of its own.
        storedForm = storedForm || row.starts_with(L".\u00D0\u00BA");
    }
    EXPECT_TRUE(storedForm);
    EXPECT_EQ(RansomwareExtensionMasks().size(), 20U);
    EXPECT_EQ(RansomwareExtensionMasks().front(), L"*.*cry");
    EXPECT_EQ(RansomwareExtensionMasks().back(), L"*.~hl*");
}

class HeuristicExtensionTest : public ::testing::Test {
protected:
    // Clears the result first, so that a value left by an earlier rename cannot pass for one set
    // by this call.
    bool Rename(const std::wstring& oldPath, const std::wstring& newPath)
    {
        result.reset();
        return heuristic.OnRename(state, oldPath, newPath, result);
    }

    HeuristicExtension heuristic{"Extension"};
    ProcessState state{Process(7), 0, false, {}};
    HeuristicResult result;
};

TEST_F(HeuristicExtensionTest, AMatchCountsTheOldPathAndLogsTheMatch)
{
    ScopedLogCapture log;
    // The result and the return value say different things: the result is set because this rename
    // matched, while false means that the files counted so far do not yet pass the limit.
    EXPECT_FALSE(Rename(L"C:\\Data\\report.docx", L"C:\\Data\\report.docx.locky"));
    EXPECT_EQ(result, HeuristicType::Extension);
    EXPECT_TRUE(state.IsFileTempered(L"C:\\Data\\report.docx"));
    EXPECT_EQ(log.Messages().front(),
              "[heuristic] \"Extension\" ran by [7 (internal), 1007 (system-wide), \"C:\\Tools\\crypter.exe\"] on "
              "\"C:\\Data\\report.docx\": [\"C:\\Data\\report.docx.locky\" matches \".locky\"]");
}

TEST_F(HeuristicExtensionTest, AHarmlessNameLogsNoMatchesFound)
{
    ScopedLogCapture log;
    EXPECT_FALSE(Rename(L"C:\\Data\\report.docx", L"C:\\Data\\report-final.docx"));
    EXPECT_FALSE(result.has_value());
    EXPECT_EQ(log.Messages(), (std::vector<std::string>{
                                  "[heuristic] \"Extension\" ran by [7 (internal), 1007 (system-wide), "
                                  "\"C:\\Tools\\crypter.exe\"] on \"C:\\Data\\report.docx\": "
                                  "[\"C:\\Data\\report-final.docx\" no matches found]"}));
}

TEST_F(HeuristicExtensionTest, ACountedFileIsSkippedAndTheSixthFileReturnsTrue)
{
    // Five different files are counted without a report; only a sixth one passes the limit.
    for (int file = 1; file <= 5; ++file) {
        const std::wstring path = L"C:\\Data\\" + std::to_wstring(file) + L".doc";
        EXPECT_FALSE(Rename(path, path + L".locky"));
    }
    ScopedLogCapture log;
    // This is file 1 in other letter case. It is counted already, so it is skipped before
    // matching, without a log line or a result, although ".zzzzz" is a row.
    EXPECT_FALSE(Rename(L"C:\\DATA\\1.DOC", L"C:\\Data\\1.doc.zzzzz"));
    EXPECT_FALSE(result.has_value());
    EXPECT_TRUE(log.Messages().empty());
    EXPECT_TRUE(Rename(L"C:\\Data\\6.doc", L"C:\\Data\\6.doc.crypt"));
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis::Detection
