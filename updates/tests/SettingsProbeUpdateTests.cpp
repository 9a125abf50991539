// tervalis_settings_probe --update: one update of the content-delivery components against the
// HTTPS test server, with a signing key made at run time.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/testing/RunCommand.h"
#include "common/testing/ScopedMachineRoot.h"
#include "common/testing/TempDir.h"
#include "http/testing/TestCertificateAuthority.h"
#include "http/testing/TestServer.h"
#include "updates/CdnComponents.h"
#include "updates/tests/SettingsFolder.h"
#include "updates/tests/UpdateSigning.h"

namespace Morvane::Dravik::Tervalis::SettingsProbeUpdateTests {
namespace {

namespace fs = std::filesystem;
using Morvane::Testing::Deflate;

const std::string kAddedHash(40, 'A');

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

bool HasLine(const std::string& output, const std::string& line)
{
    const auto lines = Lines(output);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// An update of the image white list: the fixture's items (one hash added) as update n.
std::string WhiteListUpdate(std::uint32_t version)
{
    std::string text = Testing::FixtureText("hash_list_update.xml");
    const std::string from = "<Version>8</Version>";
    text.replace(text.find(from), from.size(), "<Version>" + std::to_string(version) + "</Version>");
    return text;
}

std::string IndexXml()
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<cfg:Index xmlns:cfg=\"http://schemas.morvane.com/Morvane/Dravik/Tervalis/Cfg\">\n"
           "  <ProductUpdate><ProductVersion>1</ProductVersion>\n"
           "    <ComponentUpdate><Name>ImageWhiteHashList</Name><FileNameBase>iwhl</FileNameBase>"
           "<MostRecentUpdate>1</MostRecentUpdate></ComponentUpdate>\n"
           "    <ComponentUpdate><Name>MLAnalysis</Name><FileNameBase>mla</FileNameBase>"
           "<MostRecentUpdate>1</MostRecentUpdate></ComponentUpdate>\n"
           "  </ProductUpdate>\n</cfg:Index>\n";
}

class ProbeUpdate : public testing::Test {
protected:
    ProbeUpdate() : ca(temporary.Path()), server(ca.Localhost())
    {
        server.CloseAfterEachAnswer(true);
        keyFile = temporary.Path() / "update-key.pem";
        Testing::WriteFileBytes(keyFile, key.PublicKeyPem());
        EXPECT_EQ(Run("--install-fallbacks " + data.string()).exitCode, 0);
        files.Add("index", Deflate(IndexXml()));
        files.Add("wl/iwhl.1", Deflate(WhiteListUpdate(1)));
        files.Add("ml/mla.1", Deflate(Testing::FixtureText("ml_analysis_update_1.xml")));
    }

    Morvane::Testing::CommandResult Run(const std::string& arguments)
    {
        return Morvane::Testing::RunCommand(
            {"sh", "-c", std::string(MORVANE_SETTINGS_PROBE) + " " + arguments + " 2>&1"});
    }
    // The transfers are polled often, so that the test server, which serves one connection at a
    // time, gets through the handshakes of all of them well within the connect time-out.
    Morvane::Testing::CommandResult Update(const std::string& baseUrl)
    {
        server.ServeFiles(files.Table());
        return Run(data.string() + " --update " + baseUrl + " --key " + keyFile.string() + " --ca " +
                   ca.CaFile().string() + " --connect-timeout-ms 3000 --stall-timeout-ms 1000 --poll-interval-ms 20");
    }
    std::string BaseUrl() const { return "https://127.0.0.1:" + std::to_string(server.Port()) + "/u"; }
    std::string StoredWhiteList() { return Testing::DecipherWithOpenssl(data / "image_white_hash_list.xml"); }

    Morvane::Testing::ScopedMachineRoot root;
    Morvane::Testing::TempDir temporary;
    fs::path data = temporary.Path() / "data";
    Morvane::Testing::TestCertificateAuthority ca;
    Morvane::Testing::TestServer server;
    Morvane::Testing::UpdateSigningKey key;
    fs::path keyFile;
    Morvane::Testing::SignedFiles files{key, "/u/"};
};

TEST_F(ProbeUpdate, AppliesSignedUpdatesOfTheWhiteListAndTheMachineLearningSettingsAndPrintsEveryComponent)
{
    const auto result = Update(BaseUrl());
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_TRUE(HasLine(result.output, "ImageWhiteHashList 1")) << result.output;
    EXPECT_TRUE(HasLine(result.output, "MLAnalysis 1")) << result.output;
    for (const CdnComponent& component : CdnComponents) {
        if (component.name != "ImageWhiteHashList" && component.name != "MLAnalysis") {
            EXPECT_TRUE(HasLine(result.output, std::string(component.name) + " 0")) << component.name;
        }
    }
    EXPECT_EQ(result.output.find("is not part of this program"), std::string::npos);
    EXPECT_NE(result.output.find("All updates are retrieved and applied successfully!"), std::string::npos);
    EXPECT_NE(StoredWhiteList().find(kAddedHash), std::string::npos);

    const auto again = Update(BaseUrl());
    EXPECT_EQ(again.exitCode, 0) << again.output;
    EXPECT_NE(again.output.find("No component updates to retrieve; update finished"), std::string::npos);
    EXPECT_TRUE(HasLine(again.output, "ImageWhiteHashList 1"));
    EXPECT_TRUE(HasLine(again.output, "MLAnalysis 1"));
}

TEST_F(ProbeUpdate, AnUpdateThatFailsItsChecksExitsOneAndLeavesTheVersion)
{
    struct Case {
        const char* what;
        std::function<void(Morvane::Testing::SignedFiles&)> breakIt;
    };
    const std::vector<Case> cases{
        {"one signature byte flipped",
         [this](Morvane::Testing::SignedFiles& served) {
             std::string signature = key.Sign(Deflate(WhiteListUpdate(1)));
             signature[3] = static_cast<char>(signature[3] ^ 0x10);
             served.AddRaw("wl/iwhl.1.signed", signature);
         }},
        {"served under a number other than its Version",
         [](Morvane::Testing::SignedFiles& served) { served.Add("wl/iwhl.1", Deflate(WhiteListUpdate(2))); }},
    };
    for (const Case& failing : cases) {
        SCOPED_TRACE(failing.what);
        failing.breakIt(files);
        const auto result = Update(BaseUrl());
        EXPECT_EQ(result.exitCode, 1) << result.output;
        EXPECT_TRUE(HasLine(result.output, "ImageWhiteHashList 0")) << result.output;
        EXPECT_EQ(StoredWhiteList().find(kAddedHash), std::string::npos);
        files.Add("wl/iwhl.1", Deflate(WhiteListUpdate(1)));
        files.Add("ml/mla.1", Deflate(Testing::FixtureText("ml_analysis_update_1.xml")));
    }
}

TEST_F(ProbeUpdate, AnUnreachableOrRefusedAddressEndsInTimeWithoutATransfer)
{
    std::uint16_t closedPort = 0;
    {
        Morvane::Testing::TestServer gone;
        closedPort = gone.Port();
    }
    Morvane::Testing::TestServer silent(ca.Localhost());
    silent.StallAfterAccept(true);
    const std::vector<std::pair<const char*, std::string>> bases{
        {"a closed port", "https://127.0.0.1:" + std::to_string(closedPort) + "/u"},
        {"a server that never answers", "https://127.0.0.1:" + std::to_string(silent.Port()) + "/u"},
        {"a file:// base address", "file://" + temporary.Path().string() + "/u"},
    };
    for (const auto& [what, base] : bases) {
        SCOPED_TRACE(what);
        const auto result = Update(base);
        EXPECT_EQ(result.exitCode, 1) << result.output;
        EXPECT_NE(result.output.find("Failed to retrieve index"), std::string::npos) << result.output;
        EXPECT_EQ(result.output.find("has finished retrieving content: success"), std::string::npos);
        EXPECT_TRUE(HasLine(result.output, "ImageWhiteHashList 0"));
    }
}

TEST_F(ProbeUpdate, UpdateWithoutAKeyIsAUsageError)
{
    const auto result = Run(data.string() + " --update " + BaseUrl());
    EXPECT_EQ(result.exitCode, 2) << result.output;
    EXPECT_NE(result.output.find("usage:"), std::string::npos);
    EXPECT_EQ(Run(data.string() + " --key " + keyFile.string()).exitCode, 2);
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis::SettingsProbeUpdateTests
