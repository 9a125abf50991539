// An attacker whose program file is gone while it runs, played through the driver stand-in and the
// driver library into the service's chain (StandInAttack.h) with the real signature verifier: a
// real process started from a program of its own (a copy of sleep with 16 bytes of its own
// appended), whose file is deleted once it runs (and, in one case, another program, trusted by
// the trust table and known to the cloud white list, put at its path), or one run from memory
// with no file at all, enciphers six documents, named by the driver's id of its pid. It is found
// at its sixth change, suspended and ended, every document comes back, and everything read of
// its image (signature, hash asked of the cloud) is its own running image's; the log and the
// alert say that its file is gone.

#include "common/testing/ChildProcess.h"
#include "common/testing/FileText.h"
#include "common/testing/ProcessEnd.h"
#include "common/testing/TempDir.h"
#include "contracts/protocol/alerts/Alerts.h"
#include "detection/tests/DetectionTestSupport.h"
#include "detection/tests/StandInAttack.h"
#include "platform/fs/PathMapping.h"
#include "platform/process/DriverProcessId.h"
#include "platform/text/TextConversion.h"
#include "platform/trust/TrustTable.h"
#include "protection/signatures/SignatureVerifier.h"
#include "protection/testing/RecordingCatalogueInfoExtractor.h"
#include "updates/testing/FakeHashListHandler.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace Morvane::Dravik::Tervalis::Detection {
namespace {

namespace Fs = Morvane::Platform::Fs;
namespace Trust = Morvane::Platform::Trust;
using TestSupport::Permutation;

// What becomes of the attacker's program file once the attacker runs.
enum class ImageFile {
    LeftInPlace,
    Deleted,
    ReplacedByTrustedProgram,  // deleted, then a copy of another program put at its path
    NeverHad,                  // run from memory (memfd_create, then exec)
};

struct Case {
    const char* name;
    ImageFile file;
};

std::string Sha256Text(const std::filesystem::path& file)
{
    const auto digest = Trust::HashFileSha256(file);
    return digest ? Morvane::Platform::Text::WideToUtf8(Trust::DigestText(*digest)) : std::string();
}

class DeletedImageAttackTest : public Testing::StandInAttack, public ::testing::WithParamInterface<Case> {
protected:
    std::shared_ptr<Protection::SignatureVerifierInterface> MakeVerifier(
        Protection::ProcessInfoCollectionInterface& collection) override
    {
        return std::make_shared<Protection::Windows::SignatureVerifier>(
            clock, 24, collection, std::make_shared<Protection::Testing::RecordingCatalogueInfoExtractor>(), fileInfo,
            std::make_shared<Tervalis::Testing::FakeHashListHandler>());
    }

    // A program of the attacker's own: its content is nobody else's.
    void WriteProgram()
    {
        std::filesystem::copy_file("/usr/bin/sleep", program);
        std::ofstream out(program, std::ios::binary | std::ios::app);
        std::mt19937 random(std::random_device{}());
        for (int i = 0; i < 16; ++i) {
            out.put(static_cast<char>(random()));
        }
        out.close();
        std::filesystem::permissions(program, std::filesystem::perms(0755));
    }

    // Waits until the child runs the program whose /proc/<pid>/exe link starts with the text.
    static bool WaitForImage(pid_t pid, const std::string& image)
    {
        const auto link = "/proc/" + std::to_string(pid) + "/exe";
        for (int i = 0; i < 2000; ++i) {
            std::error_code error;
            if (std::filesystem::read_symlink(link, error).string().starts_with(image)) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    // Runs the queues and the executors as the service would, until every document is itself
    // again, the attacker's end has been taken in, or ten seconds have passed.
    void RunUntilSettled()
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            events.Run();
            ends.Run();
            serviceExecutor.RunPending();
            restoreExecutor.RunPending();
            bool restored = true;
            for (std::size_t document = 0; document < documents.size() && restored; ++document) {
                restored = Morvane::Testing::ReadFileText(*Fs::ToNativePath(documents[document])) == originals[document];
            }
            if (restored) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    Morvane::Testing::TempDir programs;
    const std::filesystem::path program = programs.Path() / "dropper";
};

TEST_P(DeletedImageAttackTest, TheAttackerIsFoundAtItsSixthChangeEndedAndEveryDocumentRestored)
{
    const Case& given = GetParam();
    WriteDocuments();

    std::optional<Morvane::Testing::ChildProcess> attacker;
    std::string ownImageSha256;
    if (given.file == ImageFile::NeverHad) {
        ownImageSha256 = Sha256Text("/usr/bin/sleep");
        attacker.emplace(std::vector<std::string>{
            "/usr/bin/python3", "-c",
            "import os\n"
            "fd = os.memfd_create('dropper', 0)\n"
            "os.write(fd, open('/usr/bin/sleep', 'rb').read())\n"
            "os.execv('/proc/self/fd/%d' % fd, ['dropper', '60'])\n"});
        ASSERT_TRUE(WaitForImage(attacker->Pid(), "/memfd:dropper"));
    } else {
        WriteProgram();
        ownImageSha256 = Sha256Text(program);
        attacker.emplace(std::vector<std::string>{program.string(), "60"});
        ASSERT_TRUE(WaitForImage(attacker->Pid(), program.string()));
    }
    std::string otherSha256;
    if (given.file == ImageFile::Deleted || given.file == ImageFile::ReplacedByTrustedProgram) {
        std::filesystem::remove(program);
    }
    if (given.file == ImageFile::ReplacedByTrustedProgram) {
        std::filesystem::copy_file("/usr/bin/true", program);
        otherSha256 = Sha256Text(program);
        Trust::TrustEntry verified;
        verified.providerResult = Trust::TrustResult::Verified;
        ASSERT_EQ(Trust::WriteFileEntry(program, verified), 0u);
    }
    const std::uint64_t id =
        Morvane::Platform::RunningProcessId(static_cast<std::uint32_t>(attacker->Pid())).value_or(0);
    ASSERT_NE(id, 0U);

    ChangeFirstFiveDocuments(id);
    EXPECT_TRUE(alerter.Calls().empty()) << "five changes are within the count";
    EXPECT_FALSE(log.ContainsSubstring("callback as process executable no longer exists"))
        << testing::PrintToString(log.Messages());

    Write(id, documents[5], Permutation(4096));
    events.Run();
    // The cloud white list is asked about the running image: it knows the other program only.
    ASSERT_EQ(cloud.Hashes().size(), 1u) << "the attacker was not found at its sixth change";
    EXPECT_EQ(cloud.Hashes()[0], ownImageSha256);
    cloud.Answer(!otherSha256.empty() && cloud.Hashes()[0] == otherSha256);
    RunUntilSettled();

    for (std::size_t document = 0; document < documents.size(); ++document) {
        EXPECT_EQ(Morvane::Testing::ReadFileText(*Fs::ToNativePath(documents[document])), originals[document])
            << "document " << document + 1;
    }
    EXPECT_EQ(alerter.Calls(), (std::vector<std::string>{"RaiseSuspiciousProcessAlert " + std::to_string(id)}));
    EXPECT_TRUE(log.ContainsSubstring("suspended successfully")) << testing::PrintToString(log.Messages());
    const auto status = attacker->Wait(std::chrono::seconds(10));
    ASSERT_TRUE(status.has_value()) << "the attacker was not ended";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << *status;

    // The log and the alert say whether its file is gone.
    const bool gone = given.file != ImageFile::LeftInPlace;
    const auto alerts = alerter.Alerts();
    ASSERT_EQ(alerts.size(), 1u);
    const auto* alert = dynamic_cast<const SuspiciousProcessAlert*>(alerts[0].get());
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->processInfo.imageDeleted, gone);
    EXPECT_EQ(log.ContainsSubstring("\" (deleted)] was deleted or replaced while it runs"), gone)
        << testing::PrintToString(log.Messages());
}

INSTANTIATE_TEST_SUITE_P(ImageFiles, DeletedImageAttackTest,
                         ::testing::Values(Case{"LeftInPlace", ImageFile::LeftInPlace},
                                           Case{"Deleted", ImageFile::Deleted},
                                           Case{"ReplacedByTrustedProgram", ImageFile::ReplacedByTrustedProgram},
                                           Case{"RunFromMemory", ImageFile::NeverHad}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Morvane::Dravik::Tervalis::Detection
