/*
 * Opens a real temporary file through FileHandle, in some tests while another handle holds it
 * without read sharing, and checks the number of attempts, the delays between them, the last error
 * and the log. The wait function passed in records each delay instead of sleeping, so the retry
 * tests run without real waiting. It can also release the holder, which lets a test choose the
 * attempt that succeeds. The last test compares a hash of the file with its content before and
 * after a replacement.
 */
#include "contracts/protection/files/FileHandle.h"
#include "contracts/protection/files/ImageHash.h"

#include "common/logging/Logger.h"
#include "common/testing/LogCapture.h"
#include "common/testing/ScopedMachineRoot.h"
#include "common/testing/TempDir.h"
#include "common/windows/QuotedUtf8.h"
#include "platform/errors/Win32Error.h"
#include "platform/fs/PathMapping.h"
#include "platform/fs/SharedOpen.h"
#include "platform/trust/TrustTable.h"

#include <gtest/gtest.h>

#include <fstream>

using Morvane::Dravik::Tervalis::Windows::FileHandle;
using Morvane::Testing::ScopedLogCapture;
namespace Fs = Morvane::Platform::Fs;

namespace {

class FileHandleTest : public ::testing::Test {
protected:
    FileHandleTest() { std::ofstream(native) << "image"; }

    std::string GotLine(int attempt) const
    {
        return "Got a handle to " + Morvane::Dravik::Common::Windows::QuotedForLog(path) + " on attempt #" +
               std::to_string(attempt);
    }

    Morvane::Testing::ScopedMachineRoot root;
    // The order of declaration matters: path is computed from native, and native from dir. The
    // constructor body runs after all of them and can write the file.
    Morvane::Testing::TempDir dir;
    std::filesystem::path native = dir.Path() / "app.exe";
    std::wstring path = *Fs::ToWindowsPath(native);
    std::vector<std::chrono::milliseconds> waits;
};

}  // namespace

TEST_F(FileHandleTest, AFileHeldForHalfASecondOpensOnALaterAttemptWithAWarning)
{
    // The holder keeps the file without read sharing through two 250 ms waits.
    auto holder = Fs::OpenForReading(path, Fs::FileShare::None);
    ASSERT_TRUE(holder.Valid());
    ScopedLogCapture capture;
    const FileHandle handle(path, [&](std::chrono::milliseconds delay) {
        waits.push_back(delay);
        // Attempts 1 and 2 fail and a wait follows each; the second wait releases the file, so
        // attempt 3 opens it, as GotLine(3) expects.
        if (waits.size() == 2) holder.Reset();
    });
    EXPECT_GE(handle.Descriptor(), 0);
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(250), std::chrono::milliseconds(250)}));
    EXPECT_EQ(capture.SeverityOf(GotLine(3)), static_cast<int>(Morvane::Dravik::Logging::Severity::Warning));
}

TEST_F(FileHandleTest, AFileNeverReleasedFailsAfterFiveAttempts)
{
    const auto holder = Fs::OpenForReading(path, Fs::FileShare::None);
    ScopedLogCapture capture;
    const FileHandle handle(path, [&](std::chrono::milliseconds delay) { waits.push_back(delay); });
    EXPECT_EQ(handle.Descriptor(), -1);
    EXPECT_EQ(Morvane::Platform::GetLastError(), Morvane::Platform::Error::SharingViolation);
    // The waits lie between the attempts, so five attempts give four.
    EXPECT_EQ(waits.size(), 4u);
    EXPECT_TRUE(capture.Messages().empty());
}

TEST_F(FileHandleTest, OpensAtOnceOrFailsAtOnceWithoutTheAttemptLine)
{
    ScopedLogCapture capture;
    const FileHandle present(path, [&](std::chrono::milliseconds delay) { waits.push_back(delay); });
    EXPECT_GE(present.Descriptor(), 0);
    // A missing file isn't retried: the handle fails at the first attempt, so no delay is
    // recorded.
    const FileHandle missing(path + L".missing", [&](std::chrono::milliseconds delay) { waits.push_back(delay); });
    EXPECT_EQ(missing.Descriptor(), -1);
    EXPECT_EQ(Morvane::Platform::GetLastError(), Morvane::Platform::Error::FileNotFound);
    EXPECT_TRUE(waits.empty());
    EXPECT_TRUE(capture.Messages().empty());
}

TEST_F(FileHandleTest, AnImageHashMatchesOnlyTheContentItWasTakenFrom)
{
    using Morvane::Dravik::Tervalis::HasImageHash;
    const auto digest = *Morvane::Platform::Trust::HashFileSha1(native);
    const Morvane::Dravik::Common::Sha1Hash hash(digest.begin(), digest.end());
    const FileHandle handle(path);
    EXPECT_TRUE(HasImageHash(handle, hash));
    EXPECT_FALSE(HasImageHash(handle, {}));
    // The temporary stream truncates the file and is closed at the end of the statement, so the
    // new handle sees the new content.
    std::ofstream(native) << "replaced";
    const FileHandle replaced(path);
    EXPECT_FALSE(HasImageHash(replaced, hash));
    const FileHandle missing(path + L".missing");
    EXPECT_FALSE(HasImageHash(missing, hash));
}
