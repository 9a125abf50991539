/*
 * Runs the registry wrapper against a machine root that belongs to the single test, and judges it
 * by two things: the value an operation returns and the log records it writes. The fixture
 * supplies the root and one Registry object; LogOf isolates the records of one action, while Put
 * plants raw typed bytes through the platform layer, beneath the wrapper. The first test is one
 * long scenario whose steps build on the keys left by earlier steps, so their order matters. The
 * others cover a damaged store, decoding by byte count, access rights and change notification.
 */
#include "common/windows/Registry.h"

#include "common/logging/Logger.h"
#include "common/testing/LogCapture.h"
#include "common/testing/ScopedMachineRoot.h"
#include "platform/registry/RegistryValues.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

namespace Morvane::Dravik::Common::Windows {
namespace {

using Morvane::Testing::CapturedRecord;
using Morvane::Testing::ScopedLogCapture;
namespace Reg = Platform::Registry;
namespace Severity = Logging::Severity;
using namespace std::chrono_literals;

// The text of an optional result, "<none>" when it is empty.
std::wstring Shown(const boost::optional<std::wstring>& text)
{
    // A present but empty string stays empty, so a comparison can tell it from a missing value.
    return text ? *text : L"<none>";
}

// Expected ending both for a missing key and for a missing value; the two report the same code 2.
const std::string kNotFound = "The system cannot find the file specified. (Win32 error code = 2)";

class WindowsRegistryTest : public ::testing::Test {
protected:
    // Runs the action and returns the log records it wrote.
    std::vector<CapturedRecord> LogOf(const std::function<void()>& action)
    {
        // The capture has to exist before the action runs. The returned vector is built before the
        // capture is destroyed at the end of the function.
        ScopedLogCapture capture;
        action();
        return capture.Records();
    }

    // Takes the type and the bytes as they are, so a test can store a type and length that do not
    // match. ASSERT_EQ leaves only this helper on failure; the calling test goes on.
    void Put(const std::wstring& subKey, const std::wstring& name, std::uint32_t type, const std::vector<std::uint8_t>& data)
    {
        Reg::Key key;
        ASSERT_EQ(Reg::CreateKey(Reg::LocalMachine(), subKey, Reg::Access::AllAccess, key), 0u);
        ASSERT_EQ(Reg::SetValue(key, name, type, data), 0u);
    }

    // Declared ahead of registry_, so the root is in place when registry_ is constructed and
    // outlives it.
    Morvane::Testing::ScopedMachineRoot root_;
    const Registry registry_{};
};

// Compares the whole message, not a part of it. With the empty description gMock builds the
// failure text from the matcher's name and parameters.
MATCHER_P2(Record, severity, message, "")
{
    return arg.severity == severity && arg.message == message;
}

// ElementsAre fixes the number and order of the records, so one extra or missing log line fails a
// step.
TEST_F(WindowsRegistryTest, EachOperationWritesItsSentences)
{
    using ::testing::ElementsAre;
    // The expected texts for X are shared by steps on both sides of its lifetime: missingX holds
    // before the creation and again after the deletion.
    const RootKey hklm = LocalMachineRoot();
    const std::string openedX = "Successfully opened registry key. Key :SOFTWARE\\Morvane\\X";
    const std::string missingX = "Failed to open registry key. Key: SOFTWARE\\Morvane\\X, Error: " + kNotFound;

    // CreateKey tries to open the key first, which is why a successful creation is preceded by a
    // warning.
    EXPECT_THAT(LogOf([&] { EXPECT_TRUE(registry_.CreateKey(hklm, L"SOFTWARE\\Morvane\\X")); }),
                ElementsAre(Record(Severity::Warning, missingX),
                            Record(Severity::Info, "Successfully created registry key. Key: SOFTWARE\\Morvane\\X")));
    // An existing key gives false although nothing failed; the records, not the result, tell this
    // from an error.
    EXPECT_THAT(LogOf([&] { EXPECT_FALSE(registry_.CreateKey(hklm, L"SOFTWARE\\Morvane\\X")); }),
                ElementsAre(Record(Severity::Info, openedX),
                            Record(Severity::Info, "Not creating registry key because registry key is already created.")));
    // The success line names the key but not the value Flag.
    EXPECT_THAT(LogOf([&] { EXPECT_TRUE(registry_.SetQword(hklm, L"SOFTWARE\\Morvane\\X", L"Flag", 7)); }),
                ElementsAre(Record(Severity::Info, openedX), Record(Severity::Info, "Successfully set registry key. Key: SOFTWARE\\Morvane\\X")));
    // A successful read adds no record beyond the open line. A missing value would turn into 0 and
    // fail the comparison with 7.
    EXPECT_THAT(LogOf([&] { EXPECT_EQ(registry_.ReadQword(hklm, L"SOFTWARE\\Morvane\\X", L"Flag").value_or(0), std::uint64_t{7}); }),
                ElementsAre(Record(Severity::Info, openedX)));
    // Here the key opens and the value is absent, so the warning joins key and value name into one
    // path.
    EXPECT_THAT(LogOf([&] { EXPECT_FALSE(registry_.ReadString(hklm, L"SOFTWARE\\Morvane\\X", L"Absent")); }),
                ElementsAre(Record(Severity::Info, openedX),
                            Record(Severity::Warning, "Fail to query registry key SOFTWARE\\Morvane\\X\\Absent. Error: " + kNotFound)));
    // Setting a value does not create its key: the call ends at the failed open.
    EXPECT_THAT(LogOf([&] { EXPECT_FALSE(registry_.SetString(hklm, L"SOFTWARE\\Morvane\\Missing", L"v", L"x")); }),
                ElementsAre(Record(Severity::Warning, "Failed to open registry key. Key: SOFTWARE\\Morvane\\Missing, Error: " + kNotFound)));

    // Index 0 of a key without children has a sentence of its own, unlike an index past the last
    // child, which reports error 259 below.
    EXPECT_THAT(LogOf([&] { EXPECT_FALSE(registry_.FindSubKey(hklm, L"SOFTWARE\\Morvane\\X", 0)); }),
                ElementsAre(Record(Severity::Info, openedX), Record(Severity::Warning, "There is no subkey in SOFTWARE\\Morvane\\X")));
    // Created outside LogOf, so its records are not compared.
    ASSERT_TRUE(registry_.CreateKey(hklm, L"SOFTWARE\\Morvane\\X\\Child"));
    EXPECT_THAT(LogOf([&] { EXPECT_EQ(Shown(registry_.FindSubKey(hklm, L"SOFTWARE\\Morvane\\X", 0)), std::wstring(L"Child")); }),
                ElementsAre(Record(Severity::Info, openedX), Record(Severity::Info, "Successfully found sub key from SOFTWARE\\Morvane\\X")));
    EXPECT_THAT(LogOf([&] { EXPECT_FALSE(registry_.FindSubKey(hklm, L"SOFTWARE\\Morvane\\X", 1)); }),
                ElementsAre(Record(Severity::Info, openedX),
                            Record(Severity::Warning, "Failed to find registry sub key from SOFTWARE\\Morvane\\X Error: No more data is "
                                                      "available. (Win32 error code = 259)")));

    // A marker that no expected outcome produces, so a written status can be told from an
    // untouched one.
    std::uint32_t status = 12345;
    // X still contains Child at this point, so the step also shows that a key with a subkey can be
    // deleted.
    EXPECT_THAT(LogOf([&] { EXPECT_TRUE(registry_.DeleteKey(hklm, L"SOFTWARE\\Morvane\\X", &status)); }),
                ElementsAre(Record(Severity::Info, openedX), Record(Severity::Info, "Successfully deleted registry key. Key: SOFTWARE\\Morvane\\X")));
    EXPECT_EQ(status, 0u);
    // Set back to the marker, because the successful deletion has just stored 0.
    status = 12345;
    EXPECT_THAT(LogOf([&] { EXPECT_FALSE(registry_.DeleteKey(hklm, L"SOFTWARE\\Morvane\\X", &status)); }),
                ElementsAre(Record(Severity::Warning, missingX),
                            Record(Severity::Info, "Not deleting registry key because registry key does not exist.")));
    // A key that does not exist leaves the caller's status alone; a caller must initialise it
    // before reading it.
    EXPECT_EQ(status, 12345u);

    // A null root gives an empty handle silently, whereas a null key passed to NotifyChange is
    // logged with error 6.
    EXPECT_THAT(LogOf([&] { EXPECT_TRUE(registry_.OpenKey(nullptr, L"SOFTWARE").IsEmpty()); }), ElementsAre());
    EXPECT_THAT(LogOf([&] { EXPECT_TRUE(registry_.NotifyChange(nullptr).IsEmpty()); }),
                ElementsAre(Record(Severity::Warning, "Failed to notify event for registry key. Error: The handle is invalid. (Win32 error code = 6)")));
}

TEST_F(WindowsRegistryTest, FailedWritesAreReportedWithTheStatus)
{
    const RootKey hklm = LocalMachineRoot();
    // Succeeds before the damage, so the later failures can be put down to the file's changed
    // content.
    ASSERT_TRUE(registry_.CreateKey(hklm, L"SOFTWARE\\Broken"));
    {
        // The stream is a temporary: it is flushed and closed at the end of the statement, before
        // the registry is used again.
        std::ofstream(Reg::HiveFile(Reg::Root::LocalMachine), std::ios::trunc) << "damaged";
    }
    const std::string corrupt = "The configuration registry database is corrupt. (Win32 error code = 1009)";
    ScopedLogCapture capture;
    // An open that fails with 1009 does not stop CreateKey; it still attempts the creation, so
    // both failures are logged with the same status.
    EXPECT_FALSE(registry_.CreateKey(hklm, L"SOFTWARE\\Other"));
    EXPECT_TRUE(capture.Contains("Failed to open registry key. Key: SOFTWARE\\Other, Error: " + corrupt));
    EXPECT_TRUE(capture.Contains("Failed to create registry key. Error: " + corrupt));
}

TEST_F(WindowsRegistryTest, DecodingLooksAtTheByteCount)
{
    // Four bytes are too few for a 64-bit value, so ReadQword gives nothing for this one.
    Put(L"SOFTWARE\\Decode", L"Dword", Reg::ValueType::Dword, {1, 2, 3, 4});
    // The stored type is Binary, yet its eight bytes are read as a little-endian number: lowest
    // byte 0x01 and highest 0x80 give 0x8000000000000001.
    Put(L"SOFTWARE\\Decode", L"Binary8", Reg::ValueType::Binary, {1, 0, 0, 0, 0, 0, 0, 0x80});
    // Two zero bytes are one terminator, hence a present, empty string. The single byte of the
    // next value is less than one character and gives no result.
    Put(L"SOFTWARE\\Decode", L"Two", Reg::ValueType::String, {0, 0});
    Put(L"SOFTWARE\\Decode", L"One", Reg::ValueType::String, {'a'});
    Put(L"SOFTWARE\\Decode", L"Abc", Reg::ValueType::String, Reg::StringImage(L"abc"));
    // Six bytes without a terminator: the reader must not cut off the last character, so "abc"
    // comes back whole.
    Put(L"SOFTWARE\\Decode", L"Unterminated", Reg::ValueType::String, {'a', 0, 'b', 0, 'c', 0});
    Put(L"SOFTWARE\\Decode", L"Multi", Reg::ValueType::MultiString, Reg::MultiStringImage({L"x", L"y"}));
    const std::wstring longText(40, L'L');
    Put(L"SOFTWARE\\Decode", L"Long", Reg::ValueType::String, Reg::StringImage(longText));

    const RootKey hklm = LocalMachineRoot();
    const std::wstring key = L"SOFTWARE\\Decode";
    ScopedLogCapture capture;
    EXPECT_FALSE(registry_.ReadQword(hklm, key, L"Dword"));
    EXPECT_EQ(capture.Records().size(), 1u);  // only the open line
    EXPECT_EQ(registry_.ReadQword(hklm, key, L"Binary8").value_or(0), std::uint64_t{0x8000000000000001ull});
    EXPECT_EQ(Shown(registry_.ReadString(hklm, key, L"Two")), std::wstring());
    EXPECT_FALSE(registry_.ReadString(hklm, key, L"One"));
    EXPECT_EQ(Shown(registry_.ReadString(hklm, key, L"Abc")), std::wstring(L"abc"));
    EXPECT_EQ(Shown(registry_.ReadString(hklm, key, L"Unterminated")), std::wstring(L"abc"));
    // Inner zeros survive decoding, and so does the one after y. The explicit length 4 is needed
    // because a plain literal would end at the first zero.
    EXPECT_EQ(Shown(registry_.ReadString(hklm, key, L"Multi")), std::wstring(L"x\0y\0", 4));
    EXPECT_EQ(Shown(registry_.ReadString(hklm, key, L"Long")), longText);

    // U+1F600 lies outside the 16-bit range and takes two UTF-16 units, so both conversions must
    // handle surrogate pairs.
    ASSERT_TRUE(registry_.SetString(hklm, key, L"RoundTrip", L"Grüße \U0001F600"));
    EXPECT_EQ(Shown(registry_.ReadString(hklm, key, L"RoundTrip")), std::wstring(L"Grüße \U0001F600"));
}

TEST_F(WindowsRegistryTest, ReadsNeedNoWriteAccess)
{
    const RootKey hklm = LocalMachineRoot();
    ASSERT_TRUE(registry_.CreateKey(hklm, L"SOFTWARE\\ReadOnly"));
    const RegistryKeyHandle key = registry_.OpenKey(hklm, L"SOFTWARE\\ReadOnly");
    ASSERT_FALSE(key.IsEmpty());
    // Tests the one bit that would permit writing values; other access bits are not judged.
    EXPECT_EQ(key.Get()->Access() & Reg::Access::SetValue, 0u);
}

TEST_F(WindowsRegistryTest, NotificationIsOneShotAndSeesKeysBelow)
{
    const RootKey hklm = LocalMachineRoot();
    // Creating the deeper key also brings its parent Watch into being, which is opened below.
    ASSERT_TRUE(registry_.CreateKey(hklm, L"SOFTWARE\\Watch\\Below"));
    ASSERT_TRUE(registry_.CreateKey(hklm, L"SOFTWARE\\Marker"));
    const RegistryKeyHandle watched = registry_.OpenKey(hklm, L"SOFTWARE\\Watch");
    const RegistryKeyHandle marker = registry_.OpenKey(hklm, L"SOFTWARE\\Marker");
    RegistryEventHandle event = registry_.NotifyChange(watched.Get());
    ASSERT_FALSE(event.IsEmpty());
    // The change is made in the child key, while the event was requested on Watch.
    ASSERT_TRUE(registry_.SetQword(hklm, L"SOFTWARE\\Watch\\Below", L"v", 1));
    ASSERT_TRUE(event.Wait(60s));

    // Not re-armed: a second change sets nothing new (judged together with the marker's).
    RegistryEventHandle old = registry_.NotifyChange(marker.Get());
    Platform::Sync::Event* first = event.Get();
    // Clears the signal of the first change; otherwise IsSet below would still report it.
    first->Reset();
    // The watched key changes before the marker does. Once the marker's event has arrived, the
    // earlier change is taken as delivered too, so the test needs no fixed delay to show that
    // nothing came.
    ASSERT_TRUE(registry_.SetQword(hklm, L"SOFTWARE\\Watch\\Below", L"v", 2));
    ASSERT_TRUE(registry_.SetQword(hklm, L"SOFTWARE\\Marker", L"m", 1));
    ASSERT_TRUE(old.Wait(60s));
    EXPECT_FALSE(first->IsSet());

    // The same key handle can be used to ask again, and this time the change is in Watch itself.
    RegistryEventHandle again = registry_.NotifyChange(watched.Get());
    ASSERT_TRUE(registry_.SetString(hklm, L"SOFTWARE\\Watch", L"w", L"x"));
    EXPECT_TRUE(again.Wait(60s));
}

}  // namespace
}  // namespace Morvane::Dravik::Common::Windows
