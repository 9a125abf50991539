/*
 * Prints process and connection records to narrow and wide streams and to the log, and compares
 * records for equality. Two helpers build a fully filled record of each kind; the tests print it,
 * or change one field of a fresh copy and compare it with another fresh one. Together they fix
 * which fields count for equality, how paths and SIDs are escaped, and what printing does to the
 * number base of the caller's stream.
 */
#include "common/identity/ConnectionInfo.h"
#include "common/identity/ProcessInfo.h"
#include "common/logging/Logger.h"
#include "common/testing/LogCapture.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

using namespace Morvane::Dravik::Tervalis;
using Morvane::Dravik::Common::HashFromHexString;
using Morvane::Dravik::Common::InternalTag;
using Morvane::Dravik::Common::ProcessID;
using Morvane::Dravik::Common::SystemWideTag;

namespace {

// The hash and parent ids are set although printing leaves them out: the equality tests need a
// value in each field they change or clear.
ProcessInfo Notepad()
{
    ProcessInfo info;
    info.internalId = ProcessID<InternalTag>(4711);
    info.systemWideId = ProcessID<SystemWideTag>(2280);
    info.parentInternalId = ProcessID<InternalTag>(12);
    info.parentSystemWideId = ProcessID<SystemWideTag>(600);
    info.imagePath = L"C:\\Windows\\notepad.exe";
    info.imageHash = HashFromHexString("A9993E364706816ABA3E25717850C26C9CD0D89D");
    info.commandLine = L"notepad.exe a.txt";
    info.running = true;
    return info;
}

// Host and account name are both present, so clearing either one is a real change.
ConnectionInfo Share()
{
    ConnectionInfo info;
    info.connectionId = 17;
    info.sid = L"S-1-5-18";
    info.address = L"10.0.0.7";
    info.addressFamily = AddressFamily::IPv4;
    info.port = 445;
    info.hostName = L"fileserver";
    info.accountName = L"NT AUTHORITY\\SYSTEM";
    return info;
}

// Setting hex before the value shows whether the output follows the stream's base. A bare id does,
// so 255 prints as ff; the process and connection records print their ids in decimal regardless.
template <class T>
std::string Print(const T& value, bool hexFirst = false)
{
    std::ostringstream out;
    if (hexFirst) out << std::hex;
    out << value;
    return out.str();
}

}  // namespace

TEST(IdentityOutput, PrintForms)
{
    ProcessInfo odd;
    odd.internalId = ProcessID<InternalTag>(1);
    odd.systemWideId = ProcessID<SystemWideTag>(4);
    // Ampersand and quote are each written with an ampersand before them, while backslashes stay
    // single.
    odd.imagePath = L"C:\\R&D\\say \"hi\".exe";
    ProcessInfo unicode = Notepad();
    unicode.imagePath = L"C:\\Users\\J\u00fcrgen\\\u6587.exe";

    const std::pair<std::string, std::string> cases[] = {
        {Print(ProcessID<InternalTag>(1)), "1 (internal)"},
        {Print(ProcessID<SystemWideTag>(4)), "4 (system-wide)"},
        {Print(ProcessID<InternalTag>(18446744073709551615ull)), "18446744073709551615 (internal)"},
        {Print(ProcessID<SystemWideTag>(255), true), "ff (system-wide)"},
        {Print(Notepad()), "[4711 (internal), 2280 (system-wide), \"C:\\Windows\\notepad.exe\"]"},
        {Print(Notepad(), true), "[4711 (internal), 2280 (system-wide), \"C:\\Windows\\notepad.exe\"]"},
        {Print(odd), "[1 (internal), 4 (system-wide), \"C:\\R&&D\\say &\"hi&\".exe\"]"},
        {Print(ProcessInfo()), "[0 (internal), 0 (system-wide), \"\"]"},
        {Print(unicode), "[4711 (internal), 2280 (system-wide), \"C:\\Users\\J\xc3\xbcrgen\\\xe6\x96\x87.exe\"]"},
        {Print(Share()), "[17, S-1-5-18 (SID)]"},
        {Print(Share(), true), "[17, S-1-5-18 (SID)]"},
    };
    for (const auto& [printed, expected] : cases) {
        EXPECT_EQ(printed, expected);
    }
}

TEST(IdentityOutput, RecordsLeaveTheStreamDecimal)
{
    for (const std::function<void(std::ostream&)>& write : std::vector<std::function<void(std::ostream&)>>{
             [](std::ostream& out) { out << Notepad(); }, [](std::ostream& out) { out << Share(); }}) {
        std::ostringstream out;
        out << std::hex;
        write(out);
        // Clears the text but keeps the format flags, so the next number shows the base that the
        // record left behind: 255 if decimal, ff if the caller's hex had survived.
        out.str("");
        out << 255;
        EXPECT_EQ(out.str(), "255");
    }
}

TEST(IdentityOutput, WideStreamsAndBareValues)
{
    std::wostringstream wide;
    wide << ProcessID<InternalTag>(7) << L"; " << ProcessID<SystemWideTag>(8) << L"; ";
    // The bare writers add no "(internal)" or "(system-wide)" suffix.
    Morvane::Dravik::Common::WriteId64(wide, 9);
    wide << std::hex;
    // The separator is written while the argument is evaluated, so it comes before the number. The
    // 32-bit writer follows the stream's base, hence ff.
    Morvane::Dravik::Common::WriteId32(wide << L";", 255);
    EXPECT_EQ(wide.str(), L"7 (internal); 8 (system-wide); 9;ff");
}

TEST(IdentityOutput, ReachesTheLogAsUtf8)
{
    Morvane::Testing::ScopedLogCapture capture;
    LOG_INFO << "Suspended " << Notepad() << " for " << Share();
    EXPECT_TRUE(capture.Contains(
        "Suspended [4711 (internal), 2280 (system-wide), \"C:\\Windows\\notepad.exe\"] for [17, S-1-5-18 (SID)]"));
}

TEST(IdentityOutput, SidThatIsNotUnicodeIsWrittenEscaped)
{
    const std::pair<std::wstring, std::string> cases[] = {
        {std::wstring(L"S-1-") + static_cast<wchar_t>(0xD800), "[17, S-1-\\uD800 (SID)]"},
        {std::wstring(L"S-") + static_cast<wchar_t>(0xDFFF) + L"1\n", "[17, S-\\uDFFF1\\n (SID)]"},
        {std::wstring(1, static_cast<wchar_t>(0x110000)), "[17, \\U00110000 (SID)]"},
        {L"S-1-\u00e9", "[17, S-1-\xC3\xA9 (SID)]"},
    };
    for (const auto& [sid, expected] : cases) {
        ConnectionInfo info = Share();
        info.sid = sid;
        std::ostringstream out;
        // An exception from the text conversion would otherwise escape into the code that is
        // merely logging a connection.
        EXPECT_NO_THROW(out << info);
        EXPECT_EQ(out.str(), expected);
    }
}

TEST(ProcessInfoEquality, ComparesIdsPathHashAndRunningFlagOnly)
{
    using Change = std::function<void(ProcessInfo&)>;
    // The path comparison is case-sensitive: Notepad.exe differs from notepad.exe. A hash of zeros
    // and a missing hash are separate cases, since both must differ from the hash that is set.
    const std::pair<const char*, Change> different[] = {
        {"internal id", [](ProcessInfo& p) { p.internalId = ProcessID<InternalTag>(1); }},
        {"system-wide id", [](ProcessInfo& p) { p.systemWideId = ProcessID<SystemWideTag>(1); }},
        {"parent internal id", [](ProcessInfo& p) { p.parentInternalId = ProcessID<InternalTag>(1); }},
        {"parent system-wide id", [](ProcessInfo& p) { p.parentSystemWideId = ProcessID<SystemWideTag>(1); }},
        {"image path", [](ProcessInfo& p) { p.imagePath = L"C:\\Windows\\Notepad.exe"; }},
        {"image hash", [](ProcessInfo& p) { p.imageHash = HashFromHexString(std::string(40, '0')); }},
        {"no image hash", [](ProcessInfo& p) { p.imageHash = {}; }},
        {"running", [](ProcessInfo& p) { p.running = false; }},
    };
    for (const auto& [name, change] : different) {
        ProcessInfo changed = Notepad();
        change(changed);
        EXPECT_FALSE(changed == Notepad()) << name;
    }
    // Neither form of the command line takes part in equality, and paths that differ just in the
    // kind or number of separators count as the same.
    const std::pair<const char*, Change> same[] = {
        {"command line", [](ProcessInfo& p) { p.commandLine = L"other"; }},
        {"parsed command line", [](ProcessInfo& p) { p.parsedCommandLine = ParsedCommandLine{L"notepad.exe", {}, {}, {}}; }},
        {"forward slashes", [](ProcessInfo& p) { p.imagePath = L"C:/Windows/notepad.exe"; }},
        {"doubled separator", [](ProcessInfo& p) { p.imagePath = L"C:\\Windows\\\\notepad.exe"; }},
    };
    for (const auto& [name, change] : same) {
        ProcessInfo changed = Notepad();
        change(changed);
        EXPECT_TRUE(changed == Notepad()) << name;
    }
}

TEST(ProcessInfoEquality, CopiesOwnTheirHash)
{
    ProcessInfo original = Notepad();
    ProcessInfo copy = original;
    // Different addresses show that the copy holds its own hash bytes; the equality after it shows
    // that their content was carried over.
    EXPECT_NE(copy.imageHash.Data(), original.imageHash.Data());
    EXPECT_TRUE(copy == original);
    const ProcessInfo withoutHash;
    // Copying a record without a hash must leave the copy without one too.
    const ProcessInfo copyWithoutHash = withoutHash;
    EXPECT_FALSE(copyWithoutHash.imageHash.HasValue());
}

TEST(ConnectionInfoEquality, EveryFieldCountsAndAbsentDiffersFromEmpty)
{
    using Change = std::function<void(ConnectionInfo&)>;
    // Clearing the host name and setting it to an empty string are separate changes, and both must
    // differ from a name that is set.
    const std::pair<const char*, Change> different[] = {
        {"id", [](ConnectionInfo& c) { c.connectionId = 18; }},
        {"sid", [](ConnectionInfo& c) { c.sid = L"S-1-5-19"; }},
        {"address", [](ConnectionInfo& c) { c.address = L"10.0.0.8"; }},
        {"family", [](ConnectionInfo& c) { c.addressFamily = AddressFamily::IPv6; }},
        {"port", [](ConnectionInfo& c) { c.port = 139; }},
        {"host name absent", [](ConnectionInfo& c) { c.hostName = boost::none; }},
        {"host name empty", [](ConnectionInfo& c) { c.hostName = std::wstring(); }},
        {"account absent", [](ConnectionInfo& c) { c.accountName = boost::none; }},
    };
    for (const auto& [name, change] : different) {
        ConnectionInfo changed = Share();
        change(changed);
        EXPECT_FALSE(changed == Share()) << name;
    }
    // Compares the two special states with each other: an absent name is not an empty one, yet two
    // absent names are equal.
    ConnectionInfo absent = Share();
    ConnectionInfo empty = Share();
    absent.hostName = boost::none;
    empty.hostName = std::wstring();
    EXPECT_FALSE(absent == empty);
    empty.hostName = boost::none;
    EXPECT_TRUE(absent == empty);
}
