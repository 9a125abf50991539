/*
 * Covers encryption of settings text and the registry-backed choice of its key. The first tests go
 * through Encrypt and Decrypt, which build a fresh processor for each call, and compare the output
 * with the openssl command-line tool to fix the format: AES-256 in CBC mode with padded blocks.
 * The SettingsKey tests follow a key through the registry: the configured key is read first, then
 * those recorded as in use, then the built-in one. They write to the machine registry, so a
 * ScopedMachineRoot comes first in each.
 */
#include "common/crypto/EncryptorFactory.h"
#include "common/crypto/SettingsKey.h"
#include "common/testing/FileText.h"
#include "common/testing/LogCapture.h"
#include "common/testing/RunCommand.h"
#include "common/testing/ScopedMachineRoot.h"
#include "common/testing/TempDir.h"

#include "platform/registry/RegistryValues.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace Morvane::Dravik::Tervalis;
using Morvane::Testing::RunCommand;
using Morvane::Testing::TempDir;

namespace {

// Both must equal the built-in defaults, since the SettingsKey tests compare against them. Their
// lengths, 7 and 6 characters, also fix the 25 and 10 zero bytes of filling used below.
const std::string Key = "tarnbel";
const std::string Iv = "plodex";

std::string Encrypt(const std::string& data, const std::string& key = Key, const std::string& iv = Iv)
{
    return EncryptorFactory().CreateEncryptor(data, key, iv)->Process();
}

std::string Decrypt(const std::string& data, const std::string& key = Key, const std::string& iv = Iv)
{
    return EncryptorFactory().CreateDecryptor(data, key, iv)->Process();
}

// The text's bytes, zero-filled to size, as hexadecimal for the openssl tool.
std::string HexPadded(const std::string& text, std::size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (std::size_t i = 0; i < size; ++i) {
        // The unsigned cast keeps a byte of 0x80 or more from turning negative, which would make
        // the shifted value a negative index. For example 't', 0x74, gives "74".
        const auto byte = static_cast<unsigned char>(i < text.size() ? text[i] : '\0');
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    return hex;
}

using Morvane::Testing::ReadFileText;

std::string Document(std::size_t size)
{
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        // The letters repeat every 26 characters, not every 16, so neighbouring cipher blocks hold
        // different text and a swapped block would be noticed.
        text += static_cast<char>('a' + i % 26);
    }
    return text;
}

}  // namespace

TEST(EncryptorFactory, OutputIsWholeBlocksAndDecryptsBack)
{
    for (std::size_t size : {0u, 1u, 15u, 16u, 17u, 1000u}) {
        const std::string document = Document(size);
        const std::string cipher = Encrypt(document);
        // Padding adds 1 to 16 bytes, so a text that already fills its blocks gains a whole one:
        // 15 bytes give 16, 16 give 32, and 1000 give 1008.
        EXPECT_EQ(cipher.size(), 16 * (size / 16 + 1)) << size;
        EXPECT_EQ(Decrypt(cipher), document) << size;
    }
}

TEST(EncryptorFactory, KeyAndIvTextsAreCutOrZeroFilled)
{
    const std::string document = "<Settings/>";
    const std::string key40(40, 'k');
    EXPECT_EQ(Encrypt(document, key40), Encrypt(document, key40.substr(0, 32)));
    // 7 characters and 25 zeros make the 32 bytes of the key, so writing the filling out changes
    // nothing. The "x" in the next line takes the place of the first filling byte and must change
    // the output.
    EXPECT_EQ(Encrypt(document, Key), Encrypt(document, Key + std::string(25, '\0')));
    EXPECT_NE(Encrypt(document, Key), Encrypt(document, Key + "x"));
    const std::string iv20 = "0123456789abcdefWXYZ";
    // Only the first 16 of these 20 characters count, the size of one block.
    EXPECT_EQ(Encrypt(document, Key, iv20), Encrypt(document, Key, iv20.substr(0, 16)));
    EXPECT_EQ(Encrypt(document, Key, Iv), Encrypt(document, Key, Iv + std::string(10, '\0')));
}

TEST(EncryptorFactory, InteroperatesWithTheOpensslTool)
{
    TempDir dir;
    const std::string document = "<?xml version=\"1.0\"?><Tervalis>" + Document(700) + "</Tervalis>";
    // The tool takes raw key bytes in hexadecimal, so the same zero filling has to be done here by
    // hand.
    const std::vector<std::string> keyArgs = {"-K", HexPadded(Key, 32), "-iv", HexPadded(Iv, 16)};
    auto openssl = [&](const char* direction, const std::filesystem::path& input) {
        std::vector<std::string> argv = {"openssl", "enc", direction, "-aes-256-cbc"};
        argv.insert(argv.end(), keyArgs.begin(), keyArgs.end());
        const auto result = RunCommand(argv, input);
        // EXPECT rather than ASSERT, because ASSERT returns without a value and would not compile
        // in a lambda that returns the output.
        EXPECT_EQ(result.exitCode, 0) << direction;
        return result.output;
    };

    const auto ours = dir.Path() / "ours.bin";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before openssl opens it.
    std::ofstream(ours, std::ios::binary) << Encrypt(document);
    EXPECT_EQ(openssl("-d", ours), document);

    const auto plain = dir.Path() / "plain.xml";
    std::ofstream(plain, std::ios::binary) << document;
    const std::string theirs = openssl("-e", plain);
    // With the same key, IV and text the cipher text is fixed, so both sides can be compared byte
    // for byte.
    EXPECT_EQ(theirs, ReadFileText(ours));
    EXPECT_EQ(Decrypt(theirs), document);
}

TEST(EncryptorFactory, BadCipherTextThrowsTheFinalStepError)
{
    // 40 bytes encrypt to 48, so the cases below hold 0, 47 and 49 bytes.
    const std::string cipher = Encrypt(Document(40));
    const std::string cases[] = {
        "",                          // no block at all
        cipher.substr(0, 47),        // not a whole number of blocks
        cipher + "x",
    };
    for (const auto& input : cases) {
        try {
            Decrypt(input);
            ADD_FAILURE() << "no exception for " << input.size() << " bytes";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Error when performing OpenSSL encryption/decryption.");
        }
    }
    // Here the length is right, and the error comes from the padding that the wrong key yields in
    // the last block. Text, keys and IV are fixed, so the outcome is the same on each run.
    EXPECT_THROW(Decrypt(cipher, "another"), std::runtime_error);
}

TEST(SettingsKey, IsARegistrySettingWithTheBuiltInDefault)
{
    namespace Registry = Morvane::Platform::Registry;
    Morvane::Testing::ScopedMachineRoot root;
    Morvane::Testing::ScopedLogCapture capture;
    EXPECT_EQ(SettingsKeyText(), Key);
    EXPECT_EQ(SettingsIvText(), Iv);

    // A string value is stored as wide text and must come back as UTF-8: U+00E9 becomes the two
    // bytes C3 A9.
    ASSERT_EQ(Registry::PutString(Registry::LocalMachine(), SettingsKeyRegistryKey, SettingsKeyValueName, L"\u00e9tag\u00e8re"), 0u);
    EXPECT_EQ(SettingsKeyText(), "\xc3\xa9tag\xc3\xa8re");

    Registry::Key key;
    ASSERT_EQ(Registry::OpenKey(Registry::LocalMachine(), SettingsKeyRegistryKey, Registry::Access::Write, key), 0u);
    const std::vector<std::uint8_t> raw = {0x00, 0xFF, 0x10, 0x41};
    ASSERT_EQ(Registry::SetValue(key, SettingsKeyValueName, Registry::ValueType::Binary, raw), 0u);
    // A binary value is used byte for byte. The length 4 is needed, since the literal starts with
    // a zero byte and would otherwise be read as an empty string.
    EXPECT_EQ(SettingsKeyText(), std::string("\x00\xff\x10\x41", 4));

    // An empty setting does not leave the files without a key.
    ASSERT_EQ(Registry::PutString(Registry::LocalMachine(), SettingsKeyRegistryKey, SettingsKeyValueName, L""), 0u);
    EXPECT_EQ(SettingsKeyText(), Key);
    EXPECT_TRUE(capture.Messages().empty());
}

// Every key a file may have been written with stays recorded, in the order added, until the
// record is set to one key again; each is read in that order after the configured one.
TEST(SettingsKey, AddedKeysStayRecordedUntilOneKeyIsRecorded)
{
    namespace Registry = Morvane::Platform::Registry;
    Morvane::Testing::ScopedMachineRoot root;
    using Keys = std::vector<std::string>;
    // Recording replaces the whole list with one key, whereas AddSettingsKeyInUse in the loop
    // below appends to it.
    ASSERT_TRUE(RecordSettingsKeyInUse("first"));
    const struct {
        std::string added;
        Keys recorded;
    } steps[] = {
        {"second", {"first", "second"}},
        {"third", {"first", "second", "third"}},
        {"second", {"first", "second", "third"}},  // already recorded
        {Key, {"first", "second", "third"}},       // the built-in key is never recorded
    };
    // The steps share one registry state, so their order matters: each expected list builds on the
    // step before.
    for (const auto& step : steps) {
        EXPECT_TRUE(AddSettingsKeyInUse(step.added)) << step.added;
        EXPECT_EQ(SettingsKeysInUseTexts(), step.recorded) << step.added;
    }
    // With several keys recorded, the single-key getter gives the oldest one.
    EXPECT_EQ(SettingsKeyInUseText(), "first");
    ASSERT_EQ(Registry::PutString(Registry::LocalMachine(), SettingsKeyRegistryKey, SettingsKeyValueName, L"fourth"), 0u);
    EXPECT_EQ(SettingsKeyTextsToRead(), (Keys{"fourth", "first", "second", "third", Key}));

    ASSERT_TRUE(RecordSettingsKeyInUse("fourth"));
    EXPECT_EQ(SettingsKeysInUseTexts(), Keys{"fourth"});
    EXPECT_EQ(SettingsKeyTextsToRead(), (Keys{"fourth", Key}));
    // Recording the built-in key leaves the list empty, as that key is tried in any case.
    ASSERT_TRUE(RecordSettingsKeyInUse(Key));
    EXPECT_TRUE(SettingsKeysInUseTexts().empty());
}

// The key of the stored files is recorded beside the setting: read second, each key tried once,
// the built-in key never written to the registry.
TEST(SettingsKey, TheRecordedKeyOfTheFilesIsTriedAfterTheConfiguredOne)
{
    namespace Registry = Morvane::Platform::Registry;
    Morvane::Testing::ScopedMachineRoot root;
    Morvane::Testing::ScopedLogCapture capture;
    using Keys = std::vector<std::string>;
    EXPECT_EQ(SettingsKeyInUseText(), Key);
    // Configured, recorded and built-in key are all the same here, so it is listed once and not
    // three times.
    EXPECT_EQ(SettingsKeyTextsToRead(), Keys{Key});

    ASSERT_EQ(Registry::PutString(Registry::LocalMachine(), SettingsKeyRegistryKey, SettingsKeyValueName, L"first"), 0u);
    EXPECT_EQ(SettingsKeyTextsToRead(), (Keys{"first", Key}));
    ASSERT_TRUE(RecordSettingsKeyInUse("first"));
    EXPECT_EQ(SettingsKeyInUseText(), "first");
    EXPECT_EQ(SettingsKeyTextsToRead(), (Keys{"first", Key}));

    // The setting changes while the record stays, so files still written with "first" can be read.
    ASSERT_EQ(Registry::PutString(Registry::LocalMachine(), SettingsKeyRegistryKey, SettingsKeyValueName, L"second"), 0u);
    EXPECT_EQ(SettingsKeyTextsToRead(), (Keys{"second", "first", Key}));

    ASSERT_TRUE(RecordSettingsKeyInUse(Key));
    Registry::Key key;
    ASSERT_EQ(Registry::OpenKey(Registry::LocalMachine(), SettingsKeyRegistryKey, Registry::Access::Read, key), 0u);
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
    // The registry key still opens because it holds the setting; only the value with the recorded
    // key is gone.
    EXPECT_EQ(Registry::QueryValue(key, SettingsKeyInUseValueName, type, data), Morvane::Platform::Error::FileNotFound);
    // Succeeds again although there is no longer a value to remove.
    EXPECT_TRUE(RecordSettingsKeyInUse(Key));
    EXPECT_TRUE(capture.Messages().empty());
}
