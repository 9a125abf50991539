/*
 * Checks which version texts, signer facts and icon a FileInfoProvider reports for an image file,
 * and when it may answer from its cache. A test sets up images, version records and trust entries
 * first, then builds the provider through Provider() and goes on using it through the provider
 * member. Cached answers hang on the image's content and on the age of the entry, so the tests
 * change files, records or the manual clock between two reads and compare the answers. Expected
 * log lines tell a cache hit from a fresh read. The last test pins down how the recording fake
 * answers and notes its calls.
 */
#include "restoration/files/FileInfoProvider.h"
#include "restoration/testing/RecordingFileInfoProvider.h"
#include "restoration/testing/RecordingIconExtractor.h"

#include "common/logging/Logger.h"
#include "common/testing/LogCapture.h"
#include "common/testing/ScopedMachineRoot.h"
#include "common/testing/TestCertificate.h"
#include "common/testing/TestImages.h"
#include "common/time/testing/ManualClock.h"
#include "common/windows/QuotedUtf8.h"
#include "platform/process/DriverProcessId.h"
#include "platform/process/FileVersionInfo.h"
#include "platform/trust/Certificate.h"
#include "platform/trust/TrustTable.h"
#include "protection/testing/RecordingCatalogueInfoExtractor.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <sstream>

using namespace Morvane::Dravik::Tervalis;
using Morvane::Dravik::Common::Testing::ManualClock;
using Morvane::Dravik::Common::Windows::QuotedForLog;
using Morvane::Dravik::Tervalis::Protection::Testing::RecordingCatalogueInfoExtractor;
using Morvane::Dravik::Tervalis::Testing::RecordingIconExtractor;
using Morvane::Dravik::Tervalis::Windows::FileInfoProvider;
using Morvane::Testing::ScopedLogCapture;
using Morvane::Testing::TestImage;
namespace Platform = Morvane::Platform;
namespace Trust = Morvane::Platform::Trust;

namespace {

// The expected answer when nothing but the path is known. Comparing a whole FileInfo with it also
// proves that every other compared field stayed unset, which single field checks would not.
FileInfo PathOnly(const std::wstring& path)
{
    FileInfo info;
    info.Path = path;
    return info;
}

std::string LogForm(const FileInfo& info)
{
    std::ostringstream stream;
    Windows::WriteFileInfoForLog(stream, info);
    return stream.str();
}

std::wstring Text(const boost::optional<std::wstring>& text)
{
    return text ? *text : L"<none>";
}

class FileInfoProviderTest : public ::testing::Test {
protected:
    // Builds a new provider in place and destroys the previous one, so a second call in a test
    // starts with an empty cache. A test that wants cached entries to survive must go on through
    // the provider member instead.
    FileInfoProvider& Provider(std::int32_t lifetimeHours = 1)
    {
        provider.emplace(clock, lifetimeHours, catalogues, icons);
        return *provider;
    }

    // Registers the version resource of an image. Calling it again for the same path replaces the
    // texts, which the lifetime test relies on. A failing ASSERT_EQ leaves this helper only, not
    // the calling test, and is allowed here because the function returns void.
    void Version(const TestImage& image, std::vector<Platform::FileVersionTranslation> translations,
                 std::vector<std::pair<std::wstring, std::wstring>> strings)
    {
        Platform::FileVersionRecord record;
        record.path = image.path;
        record.fileVersion = L"1.2.3.4";
        record.productVersion = L"5.6.7.8";
        record.translations = std::move(translations);
        record.strings = std::move(strings);
        ASSERT_EQ(Platform::AddFileVersionRecord(record), 0u);
    }

    // Gives the image a signature by the fixture's one certificate. The certificate stays the same
    // whatever the result, so tests with different results differ in the verdict alone and not in
    // the signer's names.
    void Sign(const TestImage& image, std::uint32_t result)
    {
        Trust::TrustEntry entry;
        entry.providerResult = result;
        entry.signerCertificate = signer;
        ASSERT_EQ(Trust::WriteFileEntry(image.native, entry), 0u);
    }

    // Members are built in this order and destroyed in reverse: the machine root outlives
    // everything else, and the provider goes before the clock and the recorders it was given.
    Morvane::Testing::ScopedMachineRoot root;
    Morvane::Testing::TestImages images;
    ManualClock clock;
    std::shared_ptr<RecordingCatalogueInfoExtractor> catalogues = std::make_shared<RecordingCatalogueInfoExtractor>();
    std::shared_ptr<RecordingIconExtractor> icons = std::make_shared<RecordingIconExtractor>();
    std::optional<FileInfoProvider> provider;
    // The first name list shows up as Issuee and the second as Issuer. Of the first list the
    // provider reports the CN and not the O, as the expected values of the first test show.
    const std::vector<std::uint8_t> signer = Morvane::Testing::MakeCertificate(
        {{"O", "Morvane Ltd"}, {"CN", "Morvane Code Signing"}}, {{"CN", "Morvane Test CA"}});
};

}  // namespace

TEST_F(FileInfoProviderTest, ReadsVersionTextsAndSignerFactsOfAnExecutable)
{
    const auto app = images.Pe("app.exe", "app");
    Version(app, {{0x0409, 1200}}, {{L"CompanyName", L"Morvane"}, {L"ProductName", L"Tervalis"}, {L"FileDescription", L"App"}});
    Sign(app, Trust::TrustResult::Verified);
    const FileInfo info = Provider().ReadVersionInfo(app.path, nullptr);
    const auto thumbprint = Trust::CertificateThumbprint(signer);
    // The whole struct is compared, so a field filled by mistake fails as surely as one left out.
    const FileInfo expected{.Path = app.path,
                            .FileVersion = std::wstring(L"1.2.3.4"),
                            .ProductVersion = std::wstring(L"5.6.7.8"),
                            .Issuer = std::wstring(L"Morvane Test CA"),
                            .Issuee = std::wstring(L"Morvane Code Signing"),
                            .CompanyName = std::wstring(L"Morvane"),
                            .ProductName = std::wstring(L"Tervalis"),
                            .FileDescription = std::wstring(L"App"),
                            .Thumbprint = Morvane::Dravik::Common::Sha1Hash(thumbprint.begin(), thumbprint.end()),
                            .SignerVerified = true};
    EXPECT_EQ(info, expected);
    // The log form joins the fields in a fixed order and ends with the thumbprint. SignerVerified
    // has no place in it, so the flag has to be checked on the struct.
    EXPECT_EQ(LogForm(info), "[" + Platform::Text::WideToUtf8(app.path) +
                                 ", 1.2.3.4, 5.6.7.8, Morvane Test CA, Morvane Code Signing, Morvane, Tervalis, App, " +
                                 Platform::Text::WideToUtf8(Trust::DigestText(thumbprint)) + "]");
    // With the path alone the line shrinks to the path, one separator and nothing after it, not
    // one separator for each absent text.
    EXPECT_EQ(LogForm(PathOnly(L"C:\\x")), "[C:\\x, ]");
}

TEST_F(FileInfoProviderTest, SignerFactsOfASignatureThatDoesNotVerifyAreNotVerified)
{
    const auto tampered = images.Pe("tampered.exe", "tampered");
    const auto elf = images.Elf("tool", "tool");
    Sign(tampered, Trust::TrustResult::BadDigest);
    Sign(elf, Trust::TrustResult::UntrustedRoot);
    const FileInfo tamperedInfo = Provider().ReadVersionInfo(tampered.path, nullptr);
    // The signer's names and thumbprint are reported even for a bad digest. Code that reads Issuee
    // must therefore look at SignerVerified before relying on it.
    EXPECT_EQ(Text(tamperedInfo.Issuee), L"Morvane Code Signing");
    EXPECT_TRUE(tamperedInfo.Thumbprint);
    EXPECT_FALSE(tamperedInfo.SignerVerified);
    // An ELF image is executable; an untrusted root still verifies over the content.
    const FileInfo elfInfo = provider->ReadVersionInfo(elf.path, nullptr);
    EXPECT_EQ(Text(elfInfo.Issuee), L"Morvane Code Signing");
    EXPECT_TRUE(elfInfo.SignerVerified);
}

TEST_F(FileInfoProviderTest, TheEdgeCasesOfReadingAFile)
{
    // One row of the table: make creates the file and registers its data, check then sees the
    // answer, the log of that one read and the image.
    struct Case {
        const char* name;
        std::function<TestImage()> make;
        std::function<void(const FileInfo&, const ScopedLogCapture&, const TestImage&)> check;
    };
    const Case cases[] = {
        {"no version resource",
         [&] { return images.Pe("plain.exe", "plain"); },
         [&](const FileInfo& info, const ScopedLogCapture& log, const TestImage& image) {
             EXPECT_EQ(info, PathOnly(image.path));
             EXPECT_TRUE(log.ContainsSubstring("Couldn't retrieve file information of " + QuotedForLog(image.path)));
         }},
        {"a missing translation table",
         [&] {
             const auto image = images.Pe("none.exe", "none");
             // The key prefix is language and code page in hexadecimal: 0409, then 04b0, which is
             // 1200. With no translation table the provider has to arrive at this pair by its
             // default, or the company name would stay unset.
             Version(image, {}, {{L"040904b0\\CompanyName", L"Default language"}});
             return image;
         },
         [&](const FileInfo& info, const ScopedLogCapture& log, const TestImage& image) {
             EXPECT_EQ(Text(info.CompanyName), L"Default language");
             EXPECT_TRUE(log.Contains("No translations supported by " + QuotedForLog(image.path) +
                                      "; will use system default LANGID"));
         }},
        {"a translation table shorter than one entry",
         [&] {
             const auto image = images.Pe("short.exe", "short");
             Version(image, {{0x0407, 1252}}, {{L"040904b0\\CompanyName", L"Default language"}});
             // Cuts the table down to two bytes, where one entry takes four (two 16-bit words).
             // The provider must treat the rest as no table at all. Reading it as an entry would
             // miss the string stored under the default language.
             EXPECT_EQ(Platform::SetFileVersionTranslationTable(image.path, {0x07, 0x04}), 0u);
             return image;
         },
         [&](const FileInfo& info, const ScopedLogCapture& log, const TestImage& image) {
             EXPECT_EQ(Text(info.CompanyName), L"Default language");
             EXPECT_TRUE(log.ContainsSubstring("No translations supported by " + QuotedForLog(image.path)));
         }},
        {"language 0 with its own code page",
         [&] {
             const auto image = images.Pe("zero.exe", "zero");
             // Language 0 is replaced by the default 0409 while the entry keeps its own code page:
             // 1252 is 04e4, which gives the key 040904e4. The literal key 000004e4 is present
             // too, to show that it is not the one looked up.
             Version(image, {{0, 1252}, {0x0407, 1200}}, {{L"040904e4\\ProductName", L"Chosen"}, {L"000004e4\\ProductName", L"Not"}});
             return image;
         },
         [&](const FileInfo& info, const ScopedLogCapture&, const TestImage&) { EXPECT_EQ(Text(info.ProductName), L"Chosen"); }},
        {"a string of its terminator alone",
         [&] {
             const auto image = images.Pe("empty.exe", "empty");
             // An empty text counts as absent rather than as an empty string. The product name
             // beside it shows that this does not stop the reading of the other texts.
             Version(image, {{0x0409, 1200}}, {{L"CompanyName", L""}, {L"ProductName", L"P"}});
             return image;
         },
         [&](const FileInfo& info, const ScopedLogCapture&, const TestImage&) {
             EXPECT_FALSE(info.CompanyName);
             EXPECT_EQ(Text(info.ProductName), L"P");
         }},
        {"a script that a catalogue vouches for",
         [&] {
             const auto image = images.Script("run.ps1", "Write-Host");
             // The catalogue has an answer ready for this script, so the bare path expected below
             // cannot come from the catalogue having nothing to say.
             catalogues->byPath[image.path] = {L"C:\\catalogue.cat", {1, 2, 3}};
             return image;
         },
         [&](const FileInfo& info, const ScopedLogCapture&, const TestImage& image) {
             EXPECT_EQ(info, PathOnly(image.path));
             const auto asked = catalogues->Paths();
             EXPECT_EQ(std::count(asked.begin(), asked.end(), image.path), 0);
         }},
    };
    // One provider serves all rows. Each row uses a file name of its own, so no row sees the data
    // of another.
    Provider();
    for (const Case& c : cases) {
        const TestImage image = c.make();
        // Starts after make and anew for each row, so a message from an earlier row can't satisfy
        // a check.
        ScopedLogCapture log;
        SCOPED_TRACE(c.name);
        c.check(provider->ReadVersionInfo(image.path, nullptr), log, image);
    }
}

TEST_F(FileInfoProviderTest, IdenticalContentUnderTwoPathsSharesOneEntry)
{
    const auto first = images.Pe("first.exe", "same");
    const auto second = images.Pe("second.exe", "same");
    // Only the first path gets a version record. The second file can show the company name "First"
    // only by sharing the first one's entry.
    Version(first, {{0x0409, 1200}}, {{L"CompanyName", L"First"}});
    // The two paths have different icons on purpose: getting byte 1 for both shows that the second
    // path was answered from the shared entry.
    icons->byPath[first.path] = PngIcon{32, 32, {1}};
    icons->byPath[second.path] = PngIcon{32, 32, {2}};
    Provider();
    ScopedLogCapture log;
    const FileInfo a = provider->GetFileInfo(images.ProcessOf(first, 10));
    const FileInfo b = provider->GetFileInfo(images.ProcessOf(second, 11));
    // The path is the exception to sharing: each answer carries the path of the process asked
    // about, not the one the entry was read from.
    EXPECT_EQ(a.Path, first.path);
    EXPECT_EQ(b.Path, second.path);
    EXPECT_EQ(Text(b.CompanyName), L"First");  // read once, for the first path
    EXPECT_EQ(provider->GetIcon(images.ProcessOf(first, 10))->Png, std::vector<std::uint8_t>{1});
    EXPECT_EQ(provider->GetIcon(images.ProcessOf(second, 11))->Png, std::vector<std::uint8_t>{1});
    // Four requests touched the entry, two of them for icons of different paths, yet the extractor
    // ran once, for the first path.
    EXPECT_EQ(icons->Paths(), std::vector<std::wstring>{first.path});
    EXPECT_TRUE(log.Contains("Successfully retrieved icon(cached) for " + QuotedForLog(second.path)));
    EXPECT_TRUE(log.ContainsSubstring("Added file information: [" + Platform::Text::WideToUtf8(first.path)));
}

TEST_F(FileInfoProviderTest, EntriesLiveForTheirLifetimeToTheNanosecond)
{
    const auto app = images.Pe("app.exe", "app");
    const auto process = images.ProcessOf(app, 10);
    // A lifetime of 0 follows the same rule as any other: the entry still answers at the very
    // instant it was made and is gone one nanosecond later.
    for (const std::int32_t hours : {1, 0}) {
        Provider(hours);
        Version(app, {{0x0409, 1200}}, {{L"CompanyName", L"Before"}});
        EXPECT_EQ(Text(provider->GetFileInfo(process).CompanyName), L"Before");
        Version(app, {{0x0409, 1200}}, {{L"CompanyName", L"After"}});
        clock.Advance(std::chrono::hours(hours));
        // At exactly the full lifetime the entry is still valid, so the old text comes back. This
        // hit does not renew the entry, because one nanosecond more is enough to end it.
        EXPECT_EQ(Text(provider->GetFileInfo(process).CompanyName), L"Before") << hours;
        clock.Advance(std::chrono::nanoseconds(1));
        ScopedLogCapture log;
        EXPECT_EQ(Text(provider->GetFileInfo(process).CompanyName), L"After") << hours;
        EXPECT_TRUE(log.Contains("Clearing file information cache entry for " + QuotedForLog(app.path)));
    }
}

TEST_F(FileInfoProviderTest, TheIconIsExtractedOnceAndClearFileInfoForgetsIt)
{
    const auto app = images.Pe("app.exe", "app");
    const auto process = images.ProcessOf(app, 10);
    Provider();
    provider->GetFileInfo(process);
    EXPECT_TRUE(provider->GetIcon(process));
    ScopedLogCapture log;
    EXPECT_TRUE(provider->GetIcon(process));
    // Counted after two icon requests: one extraction, the second request being answered from the
    // entry.
    EXPECT_EQ(icons->Paths().size(), 1u);
    EXPECT_TRUE(log.Contains("Successfully retrieved icon(cached) for " + QuotedForLog(app.path)));

    // Clearing reads the file information again at once, hence the "Updated" line, but leaves the
    // icon to be extracted at the next request, which makes the count 2.
    provider->ClearFileInfo(process);
    EXPECT_TRUE(log.ContainsSubstring("Updated file information: [" + Platform::Text::WideToUtf8(app.path)));
    EXPECT_TRUE(provider->GetIcon(process));
    EXPECT_EQ(icons->Paths().size(), 2u);

    // A failed extraction is cached too.
    const auto other = images.Pe("other.exe", "other");
    icons->byPath[other.path] = boost::none;
    EXPECT_FALSE(provider->GetIcon(images.ProcessOf(other, 11)));
    EXPECT_FALSE(provider->GetIcon(images.ProcessOf(other, 11)));
    // Two extractions for the first program and one for this one; its second request did not try
    // again.
    EXPECT_EQ(icons->Paths().size(), 3u);
}

TEST_F(FileInfoProviderTest, AReplacedImageOrOneWithoutHashIsReadButNeverCached)
{
    const auto app = images.Pe("app.exe", "signed");
    Sign(app, Trust::TrustResult::Verified);
    // The process takes its image hash here, before the file is replaced. With the order reversed
    // the hash would match the new content and there would be no mismatch to notice.
    const auto process = images.ProcessOf(app, 10);
    images.Replace(app, "another program");
    // The new content is signed as well, so the bare path expected below shows that a valid
    // signature on other content is not credited to the process.
    Sign(app, Trust::TrustResult::Verified);
    Provider();
    ScopedLogCapture log;
    EXPECT_EQ(provider->GetFileInfo(process), PathOnly(app.path));
    EXPECT_TRUE(log.ContainsSubstring("no longer holds the content it was started from"));
    EXPECT_FALSE(log.ContainsSubstring("Added file information"));

    auto withoutHash = images.ProcessOf(app, 12);
    // Without a hash there is nothing to compare the file with and no key to cache it under. The
    // file is read on both calls, its signer is reported, and nothing is added.
    withoutHash.imageHash = {};
    EXPECT_TRUE(provider->GetFileInfo(withoutHash).SignerVerified);
    EXPECT_TRUE(provider->GetFileInfo(withoutHash).SignerVerified);
    EXPECT_FALSE(log.ContainsSubstring("Added file information"));
}

// A program that deleted or replaced its own file while it runs is described by its running image,
// read through the process: what lies at its path now lends it nothing. Once it has ended, nothing
// describes it.
TEST_F(FileInfoProviderTest, AProcessWhoseImageFileIsGoneIsDescribedByItsRunningImage)
{
    for (const bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "another unsigned program put at its path" : "its file deleted");
        // A signed program of its own (a copy of sleep with a byte that is its alone).
        const TestImage program = images.Elf(replaced ? "replaced" : "deleted", "");
        std::filesystem::copy_file("/usr/bin/sleep", program.native, std::filesystem::copy_options::overwrite_existing);
        std::ofstream(program.native, std::ios::binary | std::ios::app).put(replaced ? '\1' : '\2');
        // The copy must be executable, or posix_spawn could not start it.
        std::filesystem::permissions(program.native, std::filesystem::perms(0755));
        Sign(program, Trust::TrustResult::Verified);
        const std::string file = program.native.string();
        char* const arguments[] = {const_cast<char*>(file.c_str()), const_cast<char*>("30"), nullptr};
        pid_t pid = 0;
        ASSERT_EQ(::posix_spawn(&pid, file.c_str(), nullptr, nullptr, arguments, environ), 0);
        const auto id = Platform::RunningProcessId(static_cast<std::uint32_t>(pid));
        ASSERT_TRUE(id.has_value());
        // Must come before the file is removed, since the process entry is made from the program's
        // file. The internal id is then set to that of the real child, so that the provider can
        // find the running process.
        auto process = images.ProcessOf(program, static_cast<std::uint32_t>(pid));
        process.internalId = Morvane::Dravik::Common::ProcessID<Morvane::Dravik::Common::InternalTag>(*id);
        // Removing the name does not end the program: its image stays readable through the process
        // for as long as it runs.
        std::filesystem::remove(program.native);
        if (replaced) {
            std::filesystem::copy_file("/usr/bin/true", program.native);
        }
        // The running image's own signer, though the path holds another file or none.
        Provider();
        ScopedLogCapture log;
        const FileInfo running = provider->GetFileInfo(process);
        EXPECT_TRUE(running.SignerVerified);
        EXPECT_EQ(Text(running.Issuee), L"Morvane Code Signing");
        EXPECT_TRUE(log.ContainsSubstring("was deleted or replaced while it runs: its own running image is read"));

        ::kill(pid, SIGKILL);
        // Reaps the child, so that it is really gone and not left as a zombie that still holds its
        // process id.
        ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
        // From here on the process stands for an ended program whose image was deleted. The new
        // provider on the next line has an empty cache, so the signer read while it ran can't
        // answer for it.
        process.imageDeleted = true;
        Provider();
        EXPECT_EQ(provider->GetFileInfo(process), PathOnly(program.path)) << "ended: nothing describes it";
        EXPECT_TRUE(log.ContainsSubstring("nothing describes its image"));
    }
}

TEST(RecordingFileInfoProvider, AnswersByPathAndRecordsCalls)
{
    Testing::RecordingFileInfoProvider files;
    FileInfo a;
    a.CompanyName = std::wstring(L"A");
    files.byPath[L"C:\\a.exe"] = a;
    ProcessInfo process;
    process.imagePath = L"C:\\a.exe";
    EXPECT_EQ(Text(files.GetFileInfo(process).CompanyName), L"A");
    // A path without an entry in byPath is answered with the path alone, not with an error.
    EXPECT_EQ(files.ReadVersionInfo(L"C:\\b.exe", nullptr), PathOnly(L"C:\\b.exe"));
    files.ClearFileInfo(process);
    EXPECT_TRUE(files.GetIcon(process));
    EXPECT_EQ(files.Calls(), (std::vector<std::string>{"GetFileInfo C:\\a.exe", "ReadVersionInfo C:\\b.exe",
                                                       "ClearFileInfo C:\\a.exe", "GetIcon C:\\a.exe"}));
}
