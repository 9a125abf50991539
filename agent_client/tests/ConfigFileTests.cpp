/*
 * Checks how the agent's YAML files are located, read, changed and saved, and the three readers
 * built on them for connection settings, registration and the running agent's location. Each test
 * works in its own machine root, where Windows paths map to folders below drives. Tests write a
 * file through the fixture, open it by its configuration name and compare values or exceptions.
 * Changes stay in memory until Save, so tests of saving open the file a second time to see what
 * reached the disk.
 */
#include "agent_client/ConfigFile.h"
#include "agent_client/ConfigParserException.h"
#include "agent_client/QuentaConfig.h"
#include "agent_client/QuentaInfo.h"
#include "agent_client/RegConfig.h"
#include "agent_client/testing/ScopedZubSettings.h"
#include "platform/environment/Environment.h"

#include "common/testing/ScopedMachineRoot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>

using namespace Zub;
using Morvane::Testing::ScopedMachineRoot;
using Morvane::Testing::ScopedZubSettings;

namespace {

class ConfigFiles : public ::testing::Test {
protected:
    // Dereferences the mapped path unchecked, so it may be called only while ProgramData points to
    // a mapped drive.
    std::filesystem::path Native(const char* name) { return *ConfigFile::ResolvePath(name).native; }

    void Write(const char* name, const std::string& text)
    {
        std::filesystem::create_directories(Native(name).parent_path());
        // The temporary stream closes at the end of this statement, so the text is on file before
        // the mode is set. Mode 0600 matters for the info file, which is ignored when others may
        // write it.
        std::ofstream(Native(name)) << text;
        ::chmod(Native(name).c_str(), 0600);
    }

    std::string Read(const char* name)
    {
        std::ifstream stream(Native(name));
        std::ostringstream text;
        text << stream.rdbuf();
        return text.str();
    }

    // Gives the message of a refused open, or "opened". Other exception types pass through and
    // fail the test.
    std::string ParseFailure(const char* name)
    {
        try {
            ConfigFile::Open(name);
        } catch (const ConfigParserException& error) {
            return error.what();
        }
        return "opened";
    }

    ScopedMachineRoot root_;
    ScopedZubSettings settings_;
};

}  // namespace

TEST_F(ConfigFiles, ResolveTheThreeNamesBelowProgramData)
{
    EXPECT_EQ(ConfigFile::ResolvePath("quenta").windowsPath, "C:\\ProgramData\\Morvane\\Agent\\etc\\quenta.yaml");
    EXPECT_EQ(Native("quenta"), root_.Path() / "drives/C/ProgramData/Morvane/Agent/etc/quenta.yaml");
    EXPECT_EQ(Native("info"), root_.Path() / "drives/C/ProgramData/Morvane/Agent/var/run/quenta/quenta.info");
    // The first component alone picks the file; the rest of the name is a key path inside it.
    EXPECT_EQ(Native("reg/registration/server"), root_.Path() / "drives/C/ProgramData/Morvane/Agent/var/quenta/reg.yml");
    EXPECT_EQ(SplitConfigPath("quenta/tls/insecure-skip-verify"),
              (std::pair<std::string, std::string>{"quenta", "tls/insecure-skip-verify"}));
    EXPECT_EQ(SplitConfigPath("reg"), (std::pair<std::string, std::string>{"reg", ""}));

    EXPECT_EQ(ParseFailure(""), "config name is empty");
    EXPECT_EQ(ParseFailure("quentax"), "'quentax' config name is incorrect");
    // Names are matched with regard to case.
    EXPECT_EQ(ParseFailure("Quenta/tls"), "'Quenta/tls' config name is incorrect");

    // A ProgramData that maps to no drive: the files are neither read nor written.
    ASSERT_TRUE(Morvane::Platform::Environment::SetVariable(L"ProgramData", L"Q:\\Nowhere"));
    const auto unmapped = ConfigFile::Open("reg");
    // Opening does not fail without a native path: it gives an undefined document, as for a
    // missing file. Saving has to throw, or the changes would be lost silently.
    EXPECT_TRUE(unmapped->IsUndefined());
    EXPECT_THROW(unmapped->Save(), ConfigParserException);
    // Removes the variable again, since the environment belongs to the whole process and would
    // reach later tests.
    ASSERT_TRUE(Morvane::Platform::Environment::SetVariable(L"ProgramData", std::nullopt));
}

TEST_F(ConfigFiles, FollowKeyPaths)
{
    Write("quenta", "a:\n  b: inner\n  list: [zero, one, two]\n  map: {0: zero-key}\ntop: t\nflag: yes\nempty:\n");
    const auto file = ConfigFile::Open("quenta/whatever");
    ASSERT_FALSE(file->IsUndefined());
    // Empty components are skipped, so "a//b/" equals "a/b". An index that is missing or not a
    // number counts as 0, and a component with an index but no name is passed over. On a map the
    // index is used as a key, so "a/map[0]" finds "zero-key".
    const std::pair<const char*, const char*> found[] = {
        {"a//b/", "inner"}, {"/a/b", "inner"}, {"a/list[2]", "two"}, {"a/list[]", "zero"},
        {"a/list]", "zero"}, {"a/list[x]", "zero"}, {"a/[3]/b", "inner"}, {"a/map[0]", "zero-key"}, {"top", "t"},
    };
    for (const auto& [keyPath, value] : found) {
        EXPECT_EQ(file->GetString(keyPath), value) << keyPath;
    }
    // Covers a missing key, an index past the end, a missing parent and a path leading through a
    // plain value. All four count as not found, so a default applies to them.
    for (const char* missing : {"a/c", "a/list[3]", "nothing/at/all", "top/below"}) {
        try {
            file->GetString(missing);
            ADD_FAILURE() << missing;
        } catch (const ConfigParserException& error) {
            EXPECT_EQ(error.what(), "'" + std::string(missing) + "' parameter is not found");
        }
        EXPECT_EQ(file->GetString(missing, "fallback"), "fallback") << missing;
        EXPECT_TRUE(file->GetBool(missing, true)) << missing;
    }
    EXPECT_TRUE(file->GetBool("flag"));
    EXPECT_THROW(file->GetBool("top"), YAML::BadConversion);
    // The default replaces a missing key, not a value of the wrong kind: a key without a value, or
    // a map where text is expected, still throws.
    EXPECT_THROW(file->GetString("empty", "default"), YAML::BadConversion);
    EXPECT_THROW(file->GetString("a", "default"), YAML::BadConversion);
}

TEST_F(ConfigFiles, RemoveAndSaveWithEveryMissingFolder)
{
    // Nothing exists below the root yet, so Save has to create the whole chain of folders.
    EXPECT_FALSE(std::filesystem::exists(root_.Path() / "drives"));
    auto file = ConfigFile::Open("reg");
    EXPECT_TRUE(file->IsUndefined());
    EXPECT_THROW(file->GetString("x"), ConfigParserException);
    file->SetString("a/b", "v");
    file->SetBool("a/flag", true);
    file->SetStrings("a/list", {"zero", "one", "two"});
    file->SetString("keep", "k");
    // Later elements move up: "two" goes from index 2 to index 1, and index 2 is gone when the
    // file is read again.
    file->Remove("a/list[1]");
    file->Remove("a/[0]");        // an indexed component without key: nothing
    file->Remove("a/missing");    // no error
    // A missing last key is no error, but a missing parent or a missing list to index into is.
    EXPECT_THROW(file->Remove("x/y"), ConfigParserException);
    EXPECT_THROW(file->Remove("a/absent[0]"), ConfigParserException);
    file->Save();

    struct stat info {};
    ASSERT_EQ(::stat(Native("reg").c_str(), &info), 0);
    // The registration file can hold the client secret, so the file and its folder must be closed
    // to other users.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(Native("reg").parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    auto again = ConfigFile::Open("reg");
    EXPECT_EQ(again->GetString("a/b"), "v");
    EXPECT_TRUE(again->GetBool("a/flag"));
    EXPECT_EQ(again->GetString("a/list[1]"), "two");
    EXPECT_THROW(again->GetString("a/list[2]"), ConfigParserException);
    again->Remove("a");
    EXPECT_THROW(again->GetString("a/b"), ConfigParserException);
    EXPECT_EQ(again->GetString("keep"), "k");
    // The empty key path stands for the whole document.
    again->Remove("");
    EXPECT_TRUE(again->IsUndefined());

    Write("quenta", "a: [unclosed\n");
    // The message names the Windows path, not the native one. Only its start is compared, because
    // the rest is the YAML parser's own text.
    EXPECT_EQ(ParseFailure("quenta").rfind("Failed to parse config at 'C:\\ProgramData\\Morvane\\Agent\\etc\\quenta.yaml' "
                                          "with error: ",
                                          0),
              0u);
}

TEST_F(ConfigFiles, QuentaConfigDefaultsAndSkipFlags)
{
    const QuentaConfig missing;
    // With no file at all, every certificate check stays on.
    EXPECT_TRUE(missing.verify && missing.verifyHost && missing.verifyPeer);
    EXPECT_EQ(missing.httpProxy, "");

    struct Case {
        const char* text;
        bool verify, verifyHost, verifyPeer;
        const char* proxy;
    };
    // Each skip flag is inverted into its own field and leaves the other two alone.
    const Case cases[] = {
        {"tls:\n  insecure-skip-verify: true\n", false, true, true, ""},
        {"tls:\n  insecure-skip-verify-host: true\n", true, false, true, ""},
        {"tls:\n  insecure-skip-verify-peer: true\n", true, true, false, ""},
        {"env:\n  http-proxy: http://proxy:3128\n", true, true, true, "http://proxy:3128"},
    };
    for (const Case& c : cases) {
        Write("quenta", c.text);
        const QuentaConfig config;
        EXPECT_EQ(config.verify, c.verify) << c.text;
        EXPECT_EQ(config.verifyHost, c.verifyHost) << c.text;
        EXPECT_EQ(config.verifyPeer, c.verifyPeer) << c.text;
        EXPECT_EQ(config.httpProxy, c.proxy) << c.text;
    }
    Write("quenta", "env:\n  http-proxy:\n");
    // A setting that is present but unreadable throws and does not fall back to a default, so a
    // mistyped flag is noticed.
    EXPECT_THROW(QuentaConfig(), YAML::BadConversion);
    Write("quenta", "tls:\n  insecure-skip-verify: maybe\n");
    EXPECT_THROW(QuentaConfig(), YAML::BadConversion);
}

TEST_F(ConfigFiles, RegConfigRoundTrips)
{
    Write("reg", "registration:\n  iscloud: true\n  server: https://mgmt\n  zeromqgateway:\n"
                 "    addresses: [tcp://a, tcp://b, tcp://c]\n    publickey: gw-key\n"
                 "oauth:\n  client:\n    id: client-1\n    secret: s3cret\nid: agent-7\nextra: kept\n");
    RegConfig config;
    EXPECT_TRUE(config.isCloud);
    EXPECT_EQ(config.server, "https://mgmt");
    EXPECT_EQ(config.gatewayAddresses, (std::vector<std::string>{"tcp://a", "tcp://b", "tcp://c"}));
    EXPECT_EQ(config.gatewayPublicKey, "gw-key");
    EXPECT_EQ(config.clientSecret, "s3cret");
    EXPECT_EQ(config.id, "agent-7");
    EXPECT_EQ(config.tenantId, "");

    // One address replaces three; a save that overwrote element by element would leave the old
    // second and third behind.
    config.gatewayAddresses = {"tcp://new"};
    config.tenantId = "t1";
    config.Save();
    const RegConfig reread;
    EXPECT_EQ(reread.gatewayAddresses, std::vector<std::string>{"tcp://new"});
    EXPECT_EQ(reread.tenantId, "t1");
    EXPECT_EQ(reread.clientId, "client-1");
    // Save changes the existing document, so keys that RegConfig does not know survive.
    EXPECT_EQ(ConfigFile::Open("reg")->GetString("extra"), "kept");
    // Fields without a value are written as empty text, so reading this one without a default does
    // not throw.
    EXPECT_EQ(ConfigFile::Open("reg")->GetString("registration/deploymenttag"), "");

    Write("reg", "registration:\n  server: s\n");
    EXPECT_TRUE(RegConfig().gatewayAddresses.empty());
}

TEST_F(ConfigFiles, ASaveIsNeverSeenHalfWritten)
{
    RegConfig config;
    config.server = "https://mgmt";
    // The first save comes before the reader starts, because a missing file reads as empty and
    // would count as torn.
    config.Save();
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    const std::filesystem::path path = Native("reg");
    std::thread reader([&] {
        while (!done) {
            std::ifstream stream(path);
            std::ostringstream text;
            text << stream.rdbuf();
            // A complete file has an id line, even with an empty id. An empty or cut-off one lacks
            // it.
            if (text.str().find("\nid: ") == std::string::npos) {
                ++torn;
            }
        }
    });
    for (int i = 0; i < 200; ++i) {
        // The server text grows by 40 characters a round, up to 7960, so that file sizes differ
        // and a rewrite in place would have more chances to be caught halfway.
        config.server = "https://mgmt/" + std::string(static_cast<std::size_t>(i) * 40, 'x');
        config.Save();
    }
    // The flag has to be set before the join, or the reader would never end. The join in turn has
    // to precede the check and the end of the locals the thread refers to.
    done = true;
    reader.join();
    EXPECT_EQ(torn, 0);
}

TEST_F(ConfigFiles, QuentaInfoIsReadOnlyWhenOthersCannotWriteIt)
{
    // Recording has to start before the reads, so that the warning about the ignored file is
    // caught.
    settings_.RecordLog(ZUB_LOG_WARN);
    EXPECT_EQ(ReadQuentaInfoLocation(), "");
    Write("info", "location: http://127.0.0.1:8089\n");
    EXPECT_EQ(ReadQuentaInfoLocation(), "http://127.0.0.1:8089");
    ::chmod(Native("info").c_str(), 0646);
    EXPECT_EQ(ReadQuentaInfoLocation(), "");
    EXPECT_TRUE(settings_.HasLine(
        "level=warn; message=ignoring 'C:\\ProgramData\\Morvane\\Agent\\var\\run\\quenta\\quenta.info': it may be "
        "written by other users"))
        << settings_.Text();
    // Writing sets the mode back to 0600, so the empty answer below comes from the missing
    // location key and not from the permissions.
    Write("info", "other: x\n");
    EXPECT_EQ(ReadQuentaInfoLocation(), "");
}
