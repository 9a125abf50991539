/*
 * Plays scenario lines against real files and real child processes below a machine root, then
 * compares three things: the state on disk, what the driver double was told and the text of the
 * step reports. The fixture parses the lines and runs them through a new ScenarioPlayer for each
 * call, but world and driver last for the whole test, so processes, connections and recorded
 * notifications carry over between calls. A step that names the process "attacker" therefore needs
 * an earlier StartAttacker or start step. Tests that look at the first or only notification clear
 * the lists or count on what was sent before.
 */
#include "platform/driver_sim/scenario/ContentCipher.h"
#include "platform/driver_sim/scenario/ScenarioParser.h"
#include "platform/driver_sim/scenario/ScenarioPlayer.h"

#include "RecordingScenarioDriver.h"
#include "common/testing/ScopedMachineRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <unistd.h>

using namespace Morvane::Platform::DriverSim::Scenario;
using Morvane::Testing::RecordingScenarioDriver;
namespace Api = Morvane::Kernel::Vardeno::Driver::Api;

namespace {

std::vector<std::byte> Bytes(std::string_view text)
{
    const auto* begin = reinterpret_cast<const std::byte*>(text.data());
    return {begin, begin + text.size()};
}

// Builds the string from pointer and size, so zero bytes inside the range are kept and compared.
std::string Text(std::span<const std::byte> bytes)
{
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

class ScenarioPlay : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The host folder behind C:\Users\Public\Documents. Put and Get reach it directly, past
        // the player, so they cause no notification.
        docs = root.Path() / "drives" / "C" / "Users" / "Public" / "Documents";
        std::filesystem::create_directories(docs);
    }

    void Put(const std::string& name, std::string_view content)
    {
        // Replaces any former content. The temporary stream closes at the end of the statement, so
        // the bytes are in the file before the next step reads it.
        std::ofstream(docs / name, std::ios::binary) << content;
    }

    // Returns nullopt for a missing file, so a deleted file can be told from one that was
    // overwritten with nothing.
    std::optional<std::string> Get(const std::string& name)
    {
        if (!std::filesystem::exists(docs / name)) {
            return std::nullopt;
        }
        std::ifstream in(docs / name, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Plays the lines; the reports of the steps played.
    std::vector<StepReport> Play(const std::string& lines)
    {
        const ParseOutcome parsed = ParseScenario(lines);
        // The streamed part is evaluated only when the expectation fails, that is when error holds
        // a value, so the dereference is valid.
        EXPECT_FALSE(parsed.error) << parsed.error->Describe();
        std::vector<StepReport> reports;
        // The player stops after a failed step, whose report is still delivered. The result can
        // thus be shorter than the number of lines, and its last entry tells why.
        ScenarioPlayer(world, driver).Play(parsed.script, [&](const StepReport& r) { reports.push_back(r); });
        return reports;
    }

    StepReport PlayOne(const std::string& line)
    {
        auto reports = Play(line);
        EXPECT_EQ(reports.size(), 1u);
        // An empty report stands in when none arrived, so the test fails on its expectations
        // instead of calling front() on an empty vector.
        return reports.empty() ? StepReport{} : reports.front();
    }

    // Starts a sleeping child named "attacker" and returns its pid.
    std::uint64_t StartAttacker()
    {
        // Works only while no running process has this name, because a second start under a taken
        // name fails. The start also sends a ProcessCreateNotification, which a test counting
        // notifications must allow for.
        const StepReport report = PlayOne(R"({"do":"start","process":"attacker"})");
        EXPECT_TRUE(report.ok) << report.text;
        return world.Processes().Find("attacker")->pid;
    }

    // Declared first, so the root exists before world and driver are built and is destroyed after
    // them.
    Morvane::Testing::ScopedMachineRoot root;
    std::filesystem::path docs;
    ScenarioWorld world;
    RecordingScenarioDriver driver;
};

// One JSON member without braces, to be joined into a step. The doubled backslashes are JSON
// escapes and reach the parser as single ones.
const char* const kFile = R"("path":"C:\\Users\\Public\\Documents\\f.txt")";

TEST_F(ScenarioPlay, FileChangesActOnTheRealFileAfterItWasKept)
{
    // Each case starts from the ten bytes 0123456789. The past range covers only bytes that
    // existed and are lost: writing three bytes at 8 replaces just 8 and 9, so its size is 2 while
    // the file grows to 11. A write at 12 loses nothing and leaves two zero bytes at 10 and 11.
    // Truncating to 4 loses 10 - 4 = 6 bytes from offset 4, and growing to 12 loses none. Strings
    // with zero bytes give their length, as the literal would otherwise end at the first zero.
    const struct Case {
        std::string step;
        std::optional<std::string> after;  // nothing: the file is gone
        Api::PacketType type;
        FileChangeKind kind;
        std::uint64_t pastOffset;
        std::uint64_t pastSize;
        std::string pastBytes;
    } cases[] = {
        {R"("do":"write","offset":3,"text":"ab")", "012ab56789", Api::PacketType::FileWrite, FileChangeKind::Write, 3, 2, "34"},
        {R"("do":"write","offset":8,"text":"XYZ")", "01234567XYZ", Api::PacketType::FileWrite, FileChangeKind::Write, 8, 2, "89"},
        {R"("do":"write","offset":12,"text":"Q")", std::string("0123456789\0\0Q", 13), Api::PacketType::FileWrite,
         FileChangeKind::Write, 12, 0, ""},
        {R"("do":"write","offset":0,"text":"mm","mapped":true)", "mm23456789", Api::PacketType::MappedFileChange,
         FileChangeKind::MappedWrite, 0, 2, "01"},
        {R"("do":"overwrite","text":"new")", "new", Api::PacketType::FileOverwrite, FileChangeKind::Overwrite, 0, 10, "0123456789"},
        {R"("do":"overwrite")", "", Api::PacketType::FileOverwrite, FileChangeKind::Overwrite, 0, 10, "0123456789"},
        {R"("do":"truncate","size":4)", "0123", Api::PacketType::FileTruncate, FileChangeKind::Truncate, 4, 6, "456789"},
        {R"("do":"truncate","size":12,"type":"allocation")", std::string("0123456789\0\0", 12), Api::PacketType::FileTruncate,
         FileChangeKind::Truncate, 12, 0, ""},
        {R"("do":"delete")", std::nullopt, Api::PacketType::FileDelete, FileChangeKind::Delete, 0, 10, "0123456789"},
    };
    // Started once before the loop, since the name would be taken in the second round.
    const std::uint64_t pid = StartAttacker();
    for (const Case& item : cases) {
        // The file is put back for every case because the one before has changed it. Emptying the
        // lists also drops the notification of the process start, so that front() below belongs to
        // this step.
        Put("f.txt", "0123456789");
        driver.prepared.clear();
        driver.recorded.clear();
        driver.notifications.clear();
        const StepReport report = PlayOne("{" + item.step + R"(,"process":"attacker",)" + kFile + "}");
        ASSERT_TRUE(report.ok) << item.step << ": " << report.text;
        EXPECT_EQ(Get("f.txt"), item.after) << item.step;

        ASSERT_EQ(driver.prepared.size(), 1u) << item.step;
        // The old content proves the order: had the change come before PrepareFileChange, the
        // double would have read the new bytes.
        EXPECT_EQ(driver.prepared[0].contentBefore, Bytes("0123456789")) << item.step;
        EXPECT_EQ(driver.prepared[0].actor.id, pid);
        ASSERT_EQ(driver.recorded.size(), 1u) << item.step;
        EXPECT_EQ(driver.recorded[0].kind, item.kind) << item.step;
        EXPECT_EQ(driver.recorded[0].windowsPath, L"C:\\Users\\Public\\Documents\\f.txt");

        ASSERT_FALSE(driver.notifications.empty()) << item.step;
        const Api::Notification& first = driver.notifications.front();
        EXPECT_EQ(Api::TypeOf(first), item.type) << item.step;
        std::visit(
            [&](const auto& sent) {
                // The visitor is compiled for every notification type, including those without
                // these members. Reaching the other branch at run time means the step sent the
                // wrong kind first, which is reported as a failure.
                if constexpr (requires { sent.pastRange; sent.path; }) {
                    EXPECT_EQ(sent.pastRange.offset, item.pastOffset) << item.step;
                    EXPECT_EQ(sent.pastRange.size, item.pastSize) << item.step;
                    EXPECT_EQ(Text(sent.pastRange.data), item.pastBytes) << item.step;
                    // The path arrives in two parts: drive C: becomes its device name, and the
                    // rest starts with a backslash and has no drive letter.
                    EXPECT_EQ(sent.volumeName, u"\\Device\\HarddiskVolume2");
                    EXPECT_EQ(sent.path, u"\\Users\\Public\\Documents\\f.txt");
                } else {
                    ADD_FAILURE() << item.step << " sent a notification without a past range";
                }
            },
            first);
        // The session name and outcome come from the fixed Delivery in Notify, so this shows that
        // the player puts the driver's answer into its report.
        EXPECT_NE(report.text.find("session {fake}: replied, status 0"), std::string::npos) << report.text;
    }
}

TEST_F(ScenarioPlay, WritesCarryTheChangeAndTheirModifier)
{
    StartAttacker();
    Put("f.txt", "0123456789");
    ASSERT_TRUE(PlayOne(R"({"do":"write","process":"attacker","offset":3,"text":"ab","paging":true,"flags":9,)" +
                        std::string(kFile) + "}")
                    .ok);
    // Sent returns copies, but their data still points into the driver's buffers, which the later
    // steps leave alone.
    const auto writes = driver.Sent<Api::FileWriteNotification>();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].change.offset, 3u);
    EXPECT_EQ(Text(writes[0].change.data), "ab");
    EXPECT_EQ(writes[0].paging, 1u);
    EXPECT_EQ(writes[0].operationFlags, 9u);
    EXPECT_EQ(writes[0].modifier, 0u);

    // The same write by a remote client.
    ASSERT_TRUE(PlayOne(R"({"do":"connect","connection":"smb","address":"192.0.2.7","user":"S-1-5-21-1-2-3-1001"})").ok);
    ASSERT_EQ(driver.connections.size(), 1u);
    ASSERT_TRUE(PlayOne(R"({"do":"write","connection":"smb","offset":0,"text":"R",)" + std::string(kFile) + "}").ok);
    // The list now holds both writes, so the remote one is the last. Its modifier is 1 instead of
    // 0, and its id is that of the connection rather than of a process.
    const auto remote = driver.Sent<Api::FileWriteNotification>().back();
    EXPECT_EQ(remote.modifier, 1u);
    EXPECT_EQ(remote.id, driver.connections[0].id);
}

TEST_F(ScenarioPlay, EncipheringReplacesTheContentWithItsCipherText)
{
    StartAttacker();
    // Longer than the 4096 bytes that a notification carries here, so the full size of a range
    // (5000) can be told from the length of its data (4096).
    std::string original(5000, '\0');
    for (std::size_t i = 0; i < original.size(); ++i) {
        original[i] = static_cast<char>('a' + i % 26);
    }
    Put("f.txt", original);
    ASSERT_TRUE(PlayOne(R"({"do":"write","process":"attacker","encipher":true,)" + std::string(kFile) + "}").ok);

    const std::string after = *Get("f.txt");
    ASSERT_EQ(after.size(), original.size());
    EXPECT_NE(after, original);
    // Enciphering a second time from the same offset with the same key gives back the original, so
    // no separate deciphering function is needed.
    EXPECT_EQ(Text(EncipherContent(Bytes(after), 0, DefaultContentKey())), original);

    const auto write = driver.Sent<Api::FileWriteNotification>().at(0);
    EXPECT_EQ(write.change.size, 5000u);
    EXPECT_EQ(Text(write.change.data), after.substr(0, 4096));
    EXPECT_EQ(write.pastRange.size, 5000u);
    EXPECT_EQ(Text(write.pastRange.data), original.substr(0, 4096));

    // Part of a file enciphers as the same bytes of the whole.
    const auto whole = EncipherContent(Bytes(original), 0, DefaultContentKey());
    // The second argument is the position of the first byte in the file. Bytes 37 to 136
    // enciphered alone must equal the same stretch of the whole, which holds only if the result
    // depends on that position and not on where a call begins.
    const auto part = EncipherContent(Bytes(original.substr(37, 100)), 37, DefaultContentKey());
    EXPECT_TRUE(std::equal(part.begin(), part.end(), whole.begin() + 37));
}

TEST_F(ScenarioPlay, AFileThatCannotBeKeptIsNotChanged)
{
    StartAttacker();
    Put("f.txt", "0123456789");
    driver.prepareStatus = 112;  // disk full
    // A status other than 0 from PrepareFileChange ends the step before the file is touched.
    // Neither RecordFileChange nor Notify may follow, since both would tell of a change that did
    // not happen.
    const StepReport report = PlayOne(R"({"do":"write","process":"attacker","text":"x",)" + std::string(kFile) + "}");
    EXPECT_FALSE(report.ok);
    EXPECT_NE(report.text.find("cannot be kept before its change (status 112)"), std::string::npos) << report.text;
    EXPECT_EQ(Get("f.txt"), "0123456789");
    EXPECT_TRUE(driver.recorded.empty());
    EXPECT_TRUE(driver.Sent<Api::FileWriteNotification>().empty());
}

TEST_F(ScenarioPlay, CreateRenameAndReplaceMoveRealFiles)
{
    StartAttacker();
    // Five steps, of which three are reported: create and rename succeed, the read fails, and
    // replace and the last create are not reached. The first two keep their effect, so moved.txt
    // with "hello" is there for the second run.
    const auto reports = Play(R"({"do":"create","process":"attacker","path":"C:\\Users\\Public\\Documents\\new.txt","text":"hello"}
{"do":"rename","process":"attacker","path":"C:\\Users\\Public\\Documents\\new.txt","to":"C:\\Users\\Public\\Documents\\moved.txt"}
{"do":"read","process":"attacker","path":"C:\\Users\\Public\\Documents\\old.txt"}
{"do":"replace","process":"attacker","path":"C:\\Users\\Public\\Documents\\old.txt","with":"C:\\Users\\Public\\Documents\\moved.txt"}
)" + std::string("{\"do\":\"create\",\"process\":\"attacker\",\"path\":\"C:\\\\Users\\\\Public\\\\Documents\\\\old.txt\"}"));
    // The file old.txt is missing at the read: put it there first and play again.
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_FALSE(reports[2].ok);
    EXPECT_NE(reports[2].text.find("No such file"), std::string::npos) << reports[2].text;

    Put("old.txt", "former");
    // Names are matched without regard to case: OLD.TXT finds old.txt. The last step must fail
    // because the replace before it leaves old.txt in place.
    const auto again = Play(R"({"do":"read","process":"attacker","path":"C:\\Users\\Public\\Documents\\OLD.TXT"}
{"do":"replace","process":"attacker","path":"C:\\Users\\Public\\Documents\\old.txt","with":"C:\\Users\\Public\\Documents\\moved.txt"}
{"do":"create","process":"attacker","path":"C:\\Users\\Public\\Documents\\old.txt"})");
    ASSERT_EQ(again.size(), 3u);
    EXPECT_TRUE(again[1].ok) << again[1].text;
    EXPECT_FALSE(again[2].ok);
    EXPECT_NE(again[2].text.find("already exists"), std::string::npos) << again[2].text;

    // Both earlier names are gone: the rename took new.txt away, and the replace moved moved.txt
    // over old.txt, which now has its content.
    EXPECT_EQ(Get("new.txt"), std::nullopt);
    EXPECT_EQ(Get("moved.txt"), std::nullopt);
    EXPECT_EQ(Get("old.txt"), "hello");

    // Only the create that succeeded was announced; the refused one in the second run sent
    // nothing.
    const auto creates = driver.Sent<Api::FileCreateNotification>();
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_EQ(creates[0].path, u"\\Users\\Public\\Documents\\new.txt");
    // A create with text sends a create and then a write. The past range is empty because the new
    // file had no bytes to lose.
    const auto createWrite = driver.Sent<Api::FileWriteNotification>().at(0);
    EXPECT_EQ(Text(createWrite.change.data), "hello");
    EXPECT_EQ(createWrite.pastRange.size, 0u);

    const auto renames = driver.Sent<Api::FileRenameNotification>();
    ASSERT_EQ(renames.size(), 1u);
    EXPECT_EQ(renames[0].oldPath, u"\\Users\\Public\\Documents\\new.txt");
    EXPECT_EQ(renames[0].newPath, u"\\Users\\Public\\Documents\\moved.txt");

    const auto replaces = driver.Sent<Api::FileReplaceNotification>();
    ASSERT_EQ(replaces.size(), 1u);
    EXPECT_EQ(replaces[0].destinationPath, u"\\Users\\Public\\Documents\\old.txt");
    EXPECT_EQ(replaces[0].sourcePath, u"\\Users\\Public\\Documents\\moved.txt");
    EXPECT_EQ(Text(replaces[0].pastRange.data), "former");
    EXPECT_EQ(replaces[0].fullRead, 1u);  // read whole, under another spelling of its name
    // The read saw the name as it is spelled on disk.
    EXPECT_EQ(driver.Sent<Api::FileReadNotification>().back().path, u"\\Users\\Public\\Documents\\old.txt");
}

TEST_F(ScenarioPlay, DeleteTellsWhetherTheWholeFileWasRead)
{
    StartAttacker();
    // The order matters: the first case reads the whole file and deletes it, and the second
    // expects 0 for a new file of the same name. The last two read 8 and 5 of the ten bytes, so
    // neither counts as a whole read.
    const struct {
        const char* before;
        std::uint8_t fullRead;
    } cases[] = {
        // A whole read counts until the file is deleted; then the next file of that name starts afresh.
        {R"({"do":"read","process":"attacker","path":"C:\\Users\\Public\\Documents\\f.txt"})", 1},
        {R"({"do":"wait","ms":0})", 0},
        {R"({"do":"read","process":"attacker","path":"C:\\Users\\Public\\Documents\\f.txt","offset":2})", 0},
        {R"({"do":"read","process":"attacker","path":"C:\\Users\\Public\\Documents\\f.txt","length":5})", 0},
    };
    for (const auto& item : cases) {
        // The delete of the previous round removed the file, so it is created anew.
        Put("f.txt", "0123456789");
        const auto reports = Play(std::string(item.before) + "\n" +
                                  R"({"do":"delete","process":"attacker","deleteType":3,)" + kFile + "}");
        ASSERT_EQ(reports.size(), 2u);
        ASSERT_TRUE(reports[1].ok) << reports[1].text;
        // Deletes of earlier rounds stay in the list; the last one belongs to this round.
        const auto deleted = driver.Sent<Api::FileDeleteNotification>().back();
        EXPECT_EQ(deleted.fullRead, item.fullRead) << item.before;
        EXPECT_EQ(deleted.deleteType, 3u);
    }
}

TEST_F(ScenarioPlay, PathsOutsideTheDrivesAreRefused)
{
    StartAttacker();
    std::filesystem::create_directories(root.Path() / "outside");
    // A link inside the drive that points beside it, so a check of the path's text alone would let
    // the step through.
    std::filesystem::create_directory_symlink(root.Path() / "outside", docs / "escape");
    // Drops the notification of the process start, so the list can be expected to be empty after
    // the refused steps.
    driver.notifications.clear();
    // The raw strings are placed in JSON, where each doubled backslash becomes one: the third path
    // is \\server\share\x.txt. The last two tell a path that passes through the link from one that
    // ends at it.
    const struct {
        const char* path;
        const char* reason;
    } cases[] = {
        {R"(Q:\\x.txt)", "is not on a drive of the machine"},
        {R"(x.txt)", "is not on a drive of the machine"},
        {R"(\\\\server\\share\\x.txt)", "is not on a drive of the machine"},
        {R"(C:\\)", "names the root of its drive"},
        {R"(C:\\Users\\Public\\Documents\\escape\\x.txt)", "leads out of its drive"},
        {R"(C:\\Users\\Public\\Documents\\escape)", "is a link"},
    };
    for (const auto& item : cases) {
        const StepReport report =
            PlayOne(std::string(R"({"do":"create","process":"attacker","text":"x","path":")") + item.path + "\"}");
        EXPECT_FALSE(report.ok) << item.path;
        EXPECT_NE(report.text.find(item.reason), std::string::npos) << report.text;
    }
    // Nothing was created behind the link and nothing announced, so a refusal comes before both
    // the file access and the notification.
    EXPECT_TRUE(std::filesystem::is_empty(root.Path() / "outside"));
    EXPECT_TRUE(driver.notifications.empty());

    // ".." never climbs above the drive.
    ASSERT_TRUE(PlayOne(R"({"do":"create","process":"attacker","text":"x","path":"C:\\..\\..\\top.txt"})").ok);
    // The surplus ".." at the root are dropped, so C:\..\..\top.txt ends up as C:\top.txt.
    EXPECT_TRUE(std::filesystem::exists(root.Path() / "drives" / "C" / "top.txt"));
}

TEST_F(ScenarioPlay, ProcessesAreRealChildren)
{
    const std::uint64_t pid = StartAttacker();
    std::error_code error;
    // With no program given, a start runs sleep. The error_code overload returns an empty path on
    // failure, so a vanished process fails the comparison instead of throwing.
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error), "/usr/bin/sleep");
    const auto created = driver.Sent<Api::ProcessCreateNotification>();
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].processId, pid);
    EXPECT_EQ(created[0].parentProcessId, static_cast<std::uint64_t>(::getpid()));

    EXPECT_FALSE(PlayOne(R"({"do":"start","process":"attacker"})").ok);  // the name is taken
    ASSERT_TRUE(PlayOne(R"({"do":"stop","process":"attacker"})").ok);
    // A child that ended keeps its /proc entry until its parent waits for it, so the missing entry
    // shows that stop also collected the child.
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
    EXPECT_EQ(driver.Sent<Api::ProcessDeleteNotification>().at(0).processId, pid);

    // The name is still known after the stop, so the report says that the process has ended, and
    // the write is refused.
    const StepReport ended = PlayOne(R"({"do":"write","process":"attacker","text":"x",)" + std::string(kFile) + "}");
    EXPECT_FALSE(ended.ok);
    EXPECT_NE(ended.text.find("has ended"), std::string::npos);
    // This path does not name a program that can be run, so the start has to come back as a failed
    // step.
    EXPECT_FALSE(PlayOne(R"({"do":"start","process":"p","program":"/etc/hostname"})").ok);

    // A name can be used again once its process has ended; EndAll leaves no child.
    const std::uint64_t second = StartAttacker();
    EXPECT_NE(second, pid);
    world.Processes().EndAll();
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(second)));
}

TEST_F(ScenarioPlay, EveryNotificationKindComesFromSomeStep)
{
    Put("f.txt", "0123456789");
    Put("g.txt", "abc");
    // The steps build on each other: n.txt is created, renamed to m.txt and then consumed by the
    // replace of g.txt, which is deleted last. The victim is stopped only at the end, because
    // several steps need it as a running target.
    const auto reports = Play(R"({"do":"start","process":"attacker"}
{"do":"start","process":"victim"}
{"do":"create","process":"attacker","path":"C:\\Users\\Public\\Documents\\n.txt"}
{"do":"read","process":"attacker","path":"C:\\Users\\Public\\Documents\\f.txt"}
{"do":"write","process":"attacker","path":"C:\\Users\\Public\\Documents\\f.txt","text":"x"}
{"do":"write","process":"attacker","path":"C:\\Users\\Public\\Documents\\f.txt","text":"y","mapped":true}
{"do":"overwrite","process":"attacker","path":"C:\\Users\\Public\\Documents\\f.txt","random":20}
{"do":"truncate","process":"attacker","path":"C:\\Users\\Public\\Documents\\f.txt","size":3}
{"do":"rename","process":"attacker","path":"C:\\Users\\Public\\Documents\\n.txt","to":"C:\\Users\\Public\\Documents\\m.txt"}
{"do":"replace","process":"attacker","path":"C:\\Users\\Public\\Documents\\g.txt","with":"C:\\Users\\Public\\Documents\\m.txt"}
{"do":"delete","process":"attacker","path":"C:\\Users\\Public\\Documents\\g.txt"}
{"do":"ask-file","process":"attacker","path":"C:\\Users\\Public\\Documents\\f.txt","access":"0x120089"}
{"do":"ask-process","process":"attacker","target":"victim","access":"0x1fffff"}
{"do":"ask-thread","process":"attacker","target":"victim","access":"0x1fffff"}
{"do":"ask-registry","process":"attacker","operation":"create-key","key":"HKLM\\Software\\x","access":1}
{"do":"ask-registry","process":"attacker","operation":"open-key","key":"HKLM\\Software\\x","access":1}
{"do":"ask-registry","process":"attacker","operation":"delete-key","key":"HKLM\\Software\\x"}
{"do":"ask-registry","process":"attacker","operation":"rename-key","key":"HKLM\\Software\\x","newName":"y"}
{"do":"ask-registry","process":"attacker","operation":"set-value","key":"HKLM\\Software\\x","value":"v","type":1,"size":4}
{"do":"ask-registry","process":"attacker","operation":"delete-value","key":"HKU\\S-1-5-18\\x","value":"v"}
{"do":"disk-write","process":"attacker","drive":"\\Device\\Harddisk0\\DR0"}
{"do":"disk-write","process":"attacker","drive":"\\Device\\Harddisk0\\DR0","scsi":true,"offset":2}
{"do":"volume-write","process":"attacker","volume":"C:"}
{"do":"remote-thread","process":"attacker","target":"victim"}
{"do":"stack-trace","process":"attacker","anomaly":2,"frames":["Z:\\usr\\bin\\sleep"]}
{"do":"restore","process":"attacker"}
{"do":"cleanup","process":"attacker"}
{"do":"stop","process":"victim"})");
    for (const StepReport& report : reports) {
        EXPECT_TRUE(report.ok) << report.text;
    }
    // A set, so repeated types count once: the 28 steps include two starts of the same type. The
    // restore counts because the double itself keeps a FileRestoreNotification, while its
    // CleanupSnapshots keeps none.
    std::set<std::uint32_t> types;
    for (const auto& notification : driver.notifications) {
        types.insert(static_cast<std::uint32_t>(Api::TypeOf(notification)));
    }
    EXPECT_EQ(types.size(), 26u);

    const auto key = driver.Sent<Api::RegistryKeySetValueNotification>().at(0);
    // Scenario keys use the short root names; the driver gets the kernel's form, HKLM as
    // \REGISTRY\MACHINE and HKU as \REGISTRY\USER.
    EXPECT_EQ(key.keyPath, u"\\REGISTRY\\MACHINE\\Software\\x");
    EXPECT_EQ(driver.Sent<Api::RegistryKeyDeleteValueNotification>().at(0).keyPath, u"\\REGISTRY\\USER\\S-1-5-18\\x");
    EXPECT_EQ(driver.Sent<Api::DirectVolumeWriteNotification>().at(0).volumeName, u"\\Device\\HarddiskVolume2");
    const auto victim = static_cast<std::uint32_t>(world.Processes().Find("victim")->pid);
    // On Linux the main thread of a process has the process id as its thread id, so the victim's
    // pid is expected for both.
    EXPECT_EQ(driver.Sent<Api::ThreadAccessNotification>().at(0).targetThreadId, victim);
    EXPECT_EQ(driver.Sent<Api::RemoteThreadCreateNotification>().at(0).targetProcessId, victim);
    const auto trace = driver.Sent<Api::StackTraceInfoNotification>().at(0);
    ASSERT_EQ(trace.frames.size(), 1u);
    // Frame names are counted in bytes with two for each character: the 16 characters of the path
    // give 32.
    EXPECT_EQ(trace.frames[0].name.size(), 2 * std::string_view("Z:\\usr\\bin\\sleep").size());
    EXPECT_EQ(trace.anomaly, 2u);
    EXPECT_EQ(driver.restored.size(), 1u);
    EXPECT_EQ(driver.cleaned.size(), 1u);
}

TEST_F(ScenarioPlay, DecisionsAppearInTheReport)
{
    StartAttacker();
    // Set before the step, since Notify copies the reply when it is called. The step asks for
    // 0x12019f and is granted only 0x120089. This test puts no f.txt, so asking for access does
    // not need the file.
    driver.reply = {0, 0x120089, 2, 0};
    const StepReport file = PlayOne(
        R"({"do":"ask-file","process":"attacker","path":"C:\\Users\\Public\\Documents\\f.txt","access":"0x12019f"})");
    EXPECT_NE(file.text.find("FileAccess -> session {fake}: replied, status 0, decision 2 (restricted), granted 0x120089"),
              std::string::npos)
        << file.text;
    driver.reply = {0, 0, 0, 0};
    const StepReport disk = PlayOne(R"({"do":"disk-write","process":"attacker","drive":"\\Device\\Harddisk0\\DR0"})");
    EXPECT_NE(disk.text.find("decision 0 (disallowed)"), std::string::npos) << disk.text;
}

}  // namespace
