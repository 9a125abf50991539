#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <unistd.h>

#include "common/crypto/EncryptorFactory.h"
#include "common/testing/FileText.h"
#include "common/testing/ScopedMachineRoot.h"
#include "common/testing/ScopedTmpfs.h"
#include "config/tests/XmllintValidator.h"
#include "updates/MLAnalysisUpdater.h"
#include "platform/fs/PathMapping.h"
#include "updates/DefaultXML.h"

namespace Morvane::Dravik::Tervalis::ML {
namespace {

namespace fs = std::filesystem;

std::string Fixture(const char* name)
{
    return Morvane::Testing::ReadFileText(fs::path(MORVANE_UPDATES_FIXTURES) / name);
}

std::shared_ptr<Cfg::MLAnalysis> Document(std::string model, std::uint32_t version, bool collectTelemetry)
{
    auto document = std::make_shared<Cfg::MLAnalysis>();
    document->Model = std::move(model);
    document->Version = version;
    document->CollectTelemetry = collectTelemetry;
    return document;
}

// An updater of "C:\ProgramData\Morvane\Tervalis\ml_analysis.xml" in a fresh machine root.
class MLAnalysisUpdaterTest : public ::testing::Test {
protected:
    MLAnalysisUpdaterTest()
    {
        fs::create_directories(NativeFolder());
    }

    fs::path NativeFolder() const { return *Platform::Fs::ToNativePath(L"C:\\ProgramData\\Morvane\\Tervalis"); }

    Morvane::Testing::ScopedMachineRoot root;
    EncryptorFactory factory;
    MLAnalysisUpdater updater{L"C:\\ProgramData\\Morvane\\Tervalis\\ml_analysis.xml",
                              std::make_unique<DefaultXMLFile>(L"C:\\ProgramData\\Morvane\\Tervalis\\.backup\\ml_analysis.xml"),
                              factory};
};

TEST_F(MLAnalysisUpdaterTest, AnUpdateWithoutModelKeepsTheModelAndTakesVersionAndTelemetrySwitch)
{
    ASSERT_TRUE(updater.SetConfiguration(Document("eJzLSM3JyVcozy/KSQEAGgQEXQ==", 3, false)));
    const std::string update = Fixture("ml_analysis_update_without_model.xml");
    EXPECT_TRUE(updater.ValidateUpdate(update));
    ASSERT_TRUE(updater.AcceptUpdate(update));
    updater.CommitUpdate();
    EXPECT_EQ(*updater.GetConfiguration(), *Document("eJzLSM3JyVcozy/KSQEAGgQEXQ==", 12, true));
    EXPECT_EQ(updater.GetVersion(), 12U);

    ASSERT_TRUE(updater.AcceptUpdate(Fixture("ml_analysis_update.xml")));
    updater.CommitUpdate();
    EXPECT_EQ(*updater.GetConfiguration(), *Document("eJwrSS0uAQAEXQHB", 12, true));
}

TEST_F(MLAnalysisUpdaterTest, RefusesUpdatesBeforeAnyDocumentAndTextsThatAreNoUpdate)
{
    EXPECT_FALSE(updater.AcceptUpdate(Fixture("ml_analysis_update.xml")));
    ASSERT_TRUE(updater.SetConfiguration(Document("", 1, false)));
    EXPECT_FALSE(updater.ValidateUpdate("<not an update/>"));
    EXPECT_FALSE(updater.AcceptUpdate("<not an update/>"));
    EXPECT_EQ(updater.GetConfiguration()->Version, 1U);
}

TEST_F(MLAnalysisUpdaterTest, WritingWithoutADocumentWritesNothingAndSucceeds)
{
    std::ostringstream output;
    EXPECT_TRUE(updater.SerializeConfiguration(output));
    EXPECT_TRUE(output.str().empty());
}

TEST_F(MLAnalysisUpdaterTest, AWrittenDocumentValidatesAgainstItsSchemaAndReadsBack)
{
    ASSERT_TRUE(updater.SetConfiguration(Document("eJwrSS0uAQAEXQHB", 4294967295U, true)));
    std::ostringstream output;
    ASSERT_TRUE(updater.SerializeConfiguration(output));
    EXPECT_NE(output.str().find("<ml:TervalisMLAnalysis "), std::string::npos);

    const fs::path schemas = root.Path() / "schemas";
    Dravik::Testing::WriteProgramSchemas(schemas);
    const fs::path written = root.Path() / "ml_analysis.xml";
    std::ofstream(written, std::ios::binary) << output.str();
    const auto result = Dravik::Testing::ValidateWithXmllint(schemas / "ml_analyzer" / "ml_analysis.xsd", written);
    EXPECT_TRUE(result.valid) << result.output;

    std::istringstream input(output.str());
    const auto parsed = updater.ParseConfiguration(input);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, *Document("eJwrSS0uAQAEXQHB", 4294967295U, true));
}

TEST_F(MLAnalysisUpdaterTest, SavingWhereTheFileCannotBeWrittenReportsFailure)
{
    // A regular file where the data folder should be: no file can be made in it, root or not.
    fs::remove_all(NativeFolder());
    std::ofstream(NativeFolder()) << "not a folder";
    EXPECT_FALSE(updater.SetConfiguration(Document("", 2, true)));
    EXPECT_EQ(updater.GetConfiguration()->Version, 2U);  // published all the same
}

TEST_F(MLAnalysisUpdaterTest, SavingIntoAReadOnlyFolderReportsFailure)
{
    // Root writes into a folder whatever its mode, but not onto a read-only file system.
    std::optional<Morvane::Testing::ScopedTmpfs> readOnly;
    if (geteuid() == 0) {
        readOnly.emplace(NativeFolder(), "1m", Morvane::Testing::ScopedTmpfs::Access::ReadOnly);
        if (!readOnly->Mounted()) {
            GTEST_SKIP() << "a read-only tmpfs cannot be mounted here";
        }
    } else {
        fs::permissions(NativeFolder(), fs::perms::owner_read | fs::perms::owner_exec);
    }
    EXPECT_FALSE(updater.SetConfiguration(Document("", 2, true)));
    EXPECT_FALSE(fs::exists(NativeFolder() / "ml_analysis.xml"));
    if (!readOnly) {
        fs::permissions(NativeFolder(), fs::perms::owner_all);
    }
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis::ML
