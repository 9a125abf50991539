// The uninstallation password check over the self-defense document's PasswordProtection.

#include <gtest/gtest.h>

#include "common/logging/Logger.h"
#include "common/testing/LogCapture.h"
#include "updates/password/PasswordProtector.h"
#include "updates/testing/RecordingPasswordProtector.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Morvane::Dravik::Tervalis::Protection {
namespace {

using Morvane::Testing::ScopedLogCapture;

const std::string storedHash = "5E884898DA28047151D0E56F8DC6292773603D0D6AABBDD62A11EF721D1542D8";
const std::string disabledWarning = "Unable to validate uninstallation password because password protection is disabled.";
const std::string noHashWarning =
    "Unable to validate uninstallation password because cached password hash cannot be found.";

// A self-defense document; nullopt for `enabled` leaves out the PasswordProtection element.
std::shared_ptr<Cfg::SelfDefense> Document(std::optional<bool> enabled, std::optional<std::string> hash)
{
    auto document = std::make_shared<Cfg::SelfDefense>();
    if (enabled) {
        document->PasswordProtection = Cfg::PasswordProtection{*enabled, std::move(hash)};
    }
    return document;
}

TEST(PasswordProtector, ValidatesOnlyTheExactStoredHashWhileEnabled)
{
    struct Case {
        std::string name;
        std::vector<std::shared_ptr<Cfg::SelfDefense>> documents;  // published in order
        std::string sent;
        bool valid;
        std::string warning;  // the one line logged, or none
        bool enabled;
        std::optional<std::string> kept;
    };
    std::string lower = storedHash;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::vector<Case> cases{
        {"before the first document", {}, storedHash, false, disabledWarning, false, std::nullopt},
        {"enabled without hash", {Document(true, std::nullopt)}, storedHash, false, noHashWarning, true, std::nullopt},
        {"disabled with a hash", {Document(false, storedHash)}, storedHash, false, disabledWarning, false, storedHash},
        {"the equal text", {Document(true, storedHash)}, storedHash, true, "", true, storedHash},
        {"letter case", {Document(true, storedHash)}, lower, false, "", true, storedHash},
        {"a prefix", {Document(true, storedHash)}, storedHash.substr(0, 63), false, "", true, storedHash},
        {"a longer text", {Document(true, storedHash)}, storedHash + "0", false, "", true, storedHash},
        {"a blank around it", {Document(true, storedHash)}, " " + storedHash, false, "", true, storedHash},
        {"an empty text", {Document(true, storedHash)}, "", false, "", true, storedHash},
        {"the hash kept by a document without one",
         {Document(true, storedHash), Document(true, std::nullopt)}, storedHash, true, "", true, storedHash},
        {"protection ended by a document without the element",
         {Document(true, storedHash), Document(std::nullopt, std::nullopt)}, storedHash, false, disabledWarning, false,
         std::nullopt},
        {"no document at all changes nothing", {Document(true, storedHash), nullptr}, storedHash, true, "", true,
         storedHash},
        {"switched off later", {Document(true, storedHash), Document(false, std::nullopt)}, storedHash, false,
         disabledWarning, false, storedHash},
    };
    for (const auto& c : cases) {
        PasswordProtector protector;
        std::shared_ptr<Cfg::SelfDefense> previous;
        for (const auto& document : c.documents) {
            protector.Update(previous, document);
            previous = document;
        }
        ScopedLogCapture log;
        EXPECT_EQ(protector.ValidateUninstallationPassword(c.sent), c.valid) << c.name;
        const std::vector<std::string> expected = c.warning.empty() ? std::vector<std::string>{}
                                                                    : std::vector<std::string>{c.warning};
        EXPECT_EQ(log.Messages(), expected) << c.name;
        if (!c.warning.empty()) {
            EXPECT_EQ(log.SeverityOf(c.warning), Logging::Severity::Warning) << c.name;
        }
        EXPECT_EQ(protector.IsPasswordProtectionEnabled(), c.enabled) << c.name;
        EXPECT_EQ(protector.GetPasswordHash(), c.kept) << c.name;
    }
}

TEST(PasswordProtector, NoLogLineOfAnySeverityHoldsTheHash)
{
    ScopedLogCapture log;
    PasswordProtector protector;
    protector.ValidateUninstallationPassword(storedHash);
    protector.Update(nullptr, Document(true, std::nullopt));
    protector.ValidateUninstallationPassword(storedHash);
    const auto withHash = Document(true, storedHash);
    protector.Update(nullptr, withHash);
    protector.ValidateUninstallationPassword(storedHash);
    protector.ValidateUninstallationPassword(storedHash + "1");
    protector.Update(withHash, Document(false, std::nullopt));
    protector.ValidateUninstallationPassword(storedHash);
    EXPECT_FALSE(log.Records().empty()) << "the warnings were captured";
    for (const auto& record : log.Records()) {
        EXPECT_EQ(record.message.find(storedHash.substr(0, 16)), std::string::npos) << record.message;
    }
}

TEST(PasswordProtector, ChecksAskedWhileItCannotValidateAddOneWarningAMinutePerKind)
{
    ScopedLogCapture log;
    PasswordProtector disabled;
    PasswordProtector withoutHash;
    withoutHash.Update(nullptr, Document(true, std::nullopt));
    for (int i = 0; i < 100; ++i) {
        EXPECT_FALSE(disabled.ValidateUninstallationPassword("guess"));
        EXPECT_FALSE(withoutHash.ValidateUninstallationPassword("guess"));
    }
    EXPECT_EQ(log.Messages().size(), 2u) << ::testing::PrintToString(log.Messages());
}

TEST(RecordingPasswordProtector, AcceptsOnlyItsHashWhileEnabledAndRecordsNoHash)
{
    Testing::RecordingPasswordProtector protector;
    EXPECT_FALSE(protector.ValidateUninstallationPassword(storedHash));
    protector.enabled = true;
    protector.hash = storedHash;
    EXPECT_TRUE(protector.ValidateUninstallationPassword(storedHash));
    EXPECT_EQ(protector.GetPasswordHash(), storedHash);
    EXPECT_EQ(protector.Calls(), (std::vector<std::string>{"ValidateUninstallationPassword",
                                                           "ValidateUninstallationPassword", "GetPasswordHash"}));
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis::Protection
