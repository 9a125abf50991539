/*
 * Checks how failures are turned into codes, texts, zub_error records and log lines. Codes have
 * fixed texts, HTTP statuses and server answers are reduced to codes and strings, and exceptions
 * become records and can be rebuilt from them. The guards join these steps: they run an operation,
 * catch what it throws, and return a record, with or without a log line depending on the kind of
 * entry. Tests that look at the log hold a ScopedZubSettings and call RecordLog before the code
 * under test.
 */
#include "agent_client/EntryGuards.h"
#include "agent_client/Error.h"
#include "agent_client/ErrorCodeText.h"
#include "agent_client/ErrorRecord.h"
#include "agent_client/FormatZubError.h"
#include "agent_client/HttpStatusToRc.h"
#include "agent_client/RsaException.h"
#include "agent_client/ServerError.h"
#include "agent_client/TextResult.h"
#include "agent_client/testing/ScopedZubSettings.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace Zub {
namespace {

using Morvane::Testing::ScopedZubSettings;

// Lets a unique_ptr release records through zub_error_free, so they are freed even when a failed
// ASSERT leaves the test early.
struct RecordDeleter {
    void operator()(zub_error* error) const { zub_error_free(error); }
};
using Record = std::unique_ptr<zub_error, RecordDeleter>;

// Keeps a null text apart from an empty one in comparisons: null gives "(null)", which no expected
// text here equals. It also avoids building a std::string from null.
std::string TextOf(const char* text)
{
    return text ? std::string(text) : std::string("(null)");
}

TEST(ErrorCodes, EveryCodeHasItsStandardTextAsTheLibraryWritesIt)
{
    // Compared letter for letter, so the spelling is part of what callers get and must stay as it
    // is. Codes without a text, such as 13, -1 and 99, give an empty string, and the record still
    // keeps the code.
    const std::pair<int, std::string> texts[] = {
        {0, "No error"},
        {1, "A null pointer was passed as an argument"},
        {2, "Not enough memory"},
        {3, "Connection error"},
        {4, "Server returned an incorrect response"},
        {5, "Incorrect credentials"},
        {6, "Invalid argument is provided"},
        {7, "Internal error has occured"},
        {8, "Methos is not implemented yet"},
        {9, "Token signature is invalid"},
        {10, "Token's verification failed"},
        {11, "Passed buffer is too small"},
        {12, "Operation was aborted by from client's side"},
        {13, ""},
        {-1, ""},
        {99, ""},
    };
    for (const auto& [code, text] : texts) {
        EXPECT_EQ(ErrorCodeText(code), text) << code;
        const Record record(MakeError(code));
        EXPECT_EQ(record->rc, code);
        // For an unknown code the message must be empty but not null, since TextOf would turn null
        // into "(null)". Records made from exceptions differ: there an empty text becomes null.
        EXPECT_EQ(TextOf(record->message), text);
        EXPECT_EQ(record->httpCode, 0);
        EXPECT_EQ(record->domain, nullptr);
        EXPECT_EQ(record->code, nullptr);
    }
}

TEST(ErrorCodes, CodeTextComparesTheSizeBeforeLookingAtTheBuffer)
{
    struct Case {
        int code;
        std::size_t size;
        bool withBuffer;
        int result;
        std::size_t length;
        std::string text;
    };
    // The text for code 12 has 43 characters and needs 44 bytes, so 43 is refused and 44 is
    // enough. An unknown code still needs 1 byte for the terminator. With a null buffer, size 0
    // gives 11 but size 9 gives 1, which shows that the size is compared first.
    const Case cases[] = {
        {12, 43, true, 11, 44, ""},
        {12, 44, true, 0, 44, "Operation was aborted by from client's side"},
        {99, 1, true, 0, 1, ""},
        {99, 0, true, 11, 1, ""},
        {0, 0, false, 11, 9, ""},
        {0, 9, false, 1, 9, ""},
        {0, 100, true, 0, 9, "No error"},
    };
    for (const auto& c : cases) {
        char buffer[64];
        std::fill(std::begin(buffer), std::end(buffer), 'x');
        // A start value that no case expects, so the check below proves the length is written on
        // failure as well as on success.
        std::size_t length = 12345;
        EXPECT_EQ(zub_error_code_text(c.code, c.withBuffer ? buffer : nullptr, c.size, &length), c.result)
            << c.code << " size " << c.size;
        EXPECT_EQ(length, c.length) << c.code << " size " << c.size;
        if (c.result == 0) {
            EXPECT_EQ(std::string(buffer), c.text);
        } else if (c.withBuffer) {
            EXPECT_EQ(buffer[0], 'x') << "nothing is copied";
        }
    }
    // Size 0 alone would give code 11; code 1 shows that a null length pointer is caught before
    // the size is compared.
    EXPECT_EQ(zub_error_code_text(0, nullptr, 0, nullptr), ZUB_NULL_ARGUMENT);
}

TEST(ErrorRecords, AreMadeFromAnExceptionWithEmptyTextsAsNull)
{
    const Record full(ErrorFromException(ZubErrorException(5, "unauthorized", "Auth", "INVALID_CLIENT", 401)));
    EXPECT_EQ(full->rc, 5);
    EXPECT_EQ(full->httpCode, 401);
    EXPECT_EQ(TextOf(full->message), "unauthorized");
    EXPECT_EQ(TextOf(full->domain), "Auth");
    EXPECT_EQ(TextOf(full->code), "INVALID_CLIENT");

    // Empty texts are stored as null pointers, so readers of a record must check for null before
    // using message, domain or code.
    const Record empty(ErrorFromException(ZubErrorException(9, "")));
    EXPECT_EQ(empty->rc, 9);
    EXPECT_EQ(empty->message, nullptr);
    EXPECT_EQ(empty->domain, nullptr);
    EXPECT_EQ(empty->code, nullptr);

    const Record given(MakeError(6, "port can't be 0"));
    EXPECT_EQ(TextOf(given->message), "port can't be 0");

    // The result tells whether there was a record to free: false for null, true otherwise.
    EXPECT_FALSE(zub_error_free(nullptr));
    EXPECT_TRUE(zub_error_free(MakeError(1)));
}

TEST(ErrorRecords, TurnBackIntoTheServiceExceptionWithNullTextsEmpty)
{
    // The empty domain becomes null in the record and must come back as "" in the exception, so
    // the round trip loses nothing.
    const Record record(ErrorFromException(ZubErrorException(3, "can't connect", "", "E1", 503)));
    const Error error(*record);
    EXPECT_EQ(error.Rc(), 3);
    EXPECT_STREQ(error.what(), "can't connect");
    EXPECT_EQ(error.Domain(), "");
    EXPECT_EQ(error.Code(), "E1");
    EXPECT_EQ(error.HttpCode(), 503);
    // Exceptions may be copied while being thrown, so a copy must carry the texts too.
    const Error copy(error);
    EXPECT_EQ(copy.Message(), "can't connect");
    EXPECT_EQ(copy.Code(), "E1");
}

TEST(HttpStatus, MapsToTheLibrarysCodes)
{
    // The cases sit on the edges of the ranges: 200 to 299 is success, 400 to 499 gives 5, and 500
    // upwards gives 3, even 999. Everything else gives 4, including redirects, 199, 0 and negative
    // values.
    const std::pair<int, int> cases[] = {
        {302, 4}, {199, 4}, {401, 5}, {503, 3}, {204, 0}, {200, 0}, {299, 0}, {300, 4},
        {399, 4}, {400, 5}, {499, 5}, {500, 3}, {999, 3}, {0, 4},   {-1, 4},
    };
    for (const auto& [status, rc] : cases) {
        EXPECT_EQ(HttpStatusToRc(status), rc) << status;
    }
}

TEST(ServerErrors, ReadTheMembersThatAreStrings)
{
    struct Case {
        std::string body;
        ServerError expected;
    };
    // A member of the wrong type counts as missing and does not spoil the rest. The debug text is
    // taken only from a string "msg" inside an object "debug", so a plain string there gives
    // nothing. An empty body gives an empty result.
    const Case cases[] = {
        {"", {}},
        {R"({"domain":"Reconnect"})", {"Reconnect", "", "", "", ""}},
        {R"({"domain":"D","code":"C","error":"invalid_client","error_description":"bad","debug":{"msg":"revproxy: down"}})",
         {"D", "C", "invalid_client", "bad", "revproxy: down"}},
        {R"({"code":401,"error":null,"domain":["x"]})", {}},
        {R"({"debug":"revproxy: down"})", {}},
        {R"({"debug":{"msg":7}})", {}},
        {R"({"debug":{"message":"x"}})", {}},
    };
    for (const auto& c : cases) {
        ScopedZubSettings settings;
        settings.RecordLog();
        const ServerError error = ParseServerError(c.body);
        EXPECT_EQ(error.domain, c.expected.domain) << c.body;
        EXPECT_EQ(error.code, c.expected.code) << c.body;
        EXPECT_EQ(error.error, c.expected.error) << c.body;
        EXPECT_EQ(error.errorDescription, c.expected.errorDescription) << c.body;
        EXPECT_EQ(error.debugMessage, c.expected.debugMessage) << c.body;
        // None of these bodies may log, not even the empty one; only a body that can't be read as
        // an object does.
        EXPECT_TRUE(settings.Lines().empty()) << c.body;
    }
}

TEST(ServerErrors, ABodyThatIsNoJsonObjectIsLoggedAndGivesNothing)
{
    ScopedZubSettings settings;
    settings.RecordLog(ZUB_LOG_ERR);

    const ServerError notJson = ParseServerError("<html>Bad Gateway</html>");
    EXPECT_EQ(notJson.domain, "");
    EXPECT_EQ(notJson.code, "");
    ASSERT_EQ(settings.Lines().size(), 1u);
    const std::string line = settings.Lines()[0];
    // rfind with position 0 tests for a prefix. The rest of the line is the JSON library's own
    // wording and is left open.
    EXPECT_EQ(line.rfind("level=err; message=can't parse json '<html>Bad Gateway</html>': [json.exception.parse_error", 0), 0u)
        << line;

    // Cleared so that the size check below counts only the line of the next body.
    settings.Clear();
    // 1e400 is beyond the largest double, about 1.8e308, so parsing fails. The domain stands
    // before the number but is lost as well: a body is read whole or not at all.
    const ServerError overflow = ParseServerError(R"({"domain":"D","n":1e400})");
    EXPECT_EQ(overflow.domain, "") << "a number beyond a double is no JSON the library reads";
    ASSERT_EQ(settings.Lines().size(), 1u);
    EXPECT_NE(settings.Lines()[0].find("': [json.exception.out_of_range.406] number overflow"), std::string::npos)
        << settings.Lines()[0];

    // Valid JSON, but an array and not an object, so it is logged like a body that can't be
    // parsed.
    const ServerError array = ParseServerError(R"(["domain","Reconnect"])");
    EXPECT_EQ(array.domain, "");
    EXPECT_TRUE(settings.HasLine(R"(level=err; message=can't parse json '["domain","Reconnect"]': )"));
}

TEST(ZubErrorLines, NameTheCodeAndTheAnswerButNotTheMessage)
{
    EXPECT_EQ(ZubErrorLine(ZubErrorException(11, "Passed buffer is too small")),
              "zub error: Passed buffer is too small (rc=11)");
    // The line carries the standard text of code 5 in place of the exception's own message, which
    // keeps message contents out of the log.
    EXPECT_EQ(ZubErrorLine(ZubErrorException(5, "a secret message", "Auth", "INVALID_CLIENT", 401)),
              "zub error: Incorrect credentials (rc=5), http = {.httpCode = 401, .domain = Auth, .code = INVALID_CLIENT}");
    // Code 42 has no text, which leaves two spaces in the line. With HTTP code 0 the http part is
    // left out.
    EXPECT_EQ(ZubErrorLine(ZubErrorException(42, "", "", "", 0)), "zub error:  (rc=42)");

    ScopedZubSettings settings;
    settings.RecordLog(ZUB_LOG_ERR);
    // An HTTP code is enough to add the http part, even when domain and code are empty.
    FormatZubError(ZubErrorException(3, "x", "", "", 503));
    EXPECT_TRUE(settings.HasLine("level=err; message=zub error: Connection error (rc=3), http = {.httpCode = 503, "
                                 ".domain = , .code = }"));
}

// Each kind of exception an operation may throw, and the record and line the guard makes of it.
TEST(EntryGuards, TurnEveryExceptionIntoARecordAndItsLine)
{
    struct Case {
        std::string name;
        std::function<void()> operation;
        int rc;
        std::string message;
        std::string line;
    };
    // Running out of memory has its own code 2, and its record holds the standard text while the
    // log shows what(). The other exceptions that aren't service errors give code 7 with their
    // what() in both places. A thrown int has no what(), so a fixed text is used.
    // ConfigParserException gives 7 here, but 6 in the configuration guard.
    const Case cases[] = {
        {"zub error", [] { throw ZubErrorException(5, "unauthorized", "Auth", "C", 401); }, 5, "unauthorized",
         "level=err; message=zub error: Incorrect credentials (rc=5), http = {.httpCode = 401, .domain = Auth, .code = C}"},
        {"out of memory", [] { throw std::bad_alloc(); }, 2, "Not enough memory",
         "level=err; message=allocation has failed: std::bad_alloc"},
        {"rsa", [] { throw RsaException("no key"); }, 7, "no key", "level=err; message=internal error has occurred: no key"},
        {"config outside the configuration entries", [] { throw ConfigParserException("bad name"); }, 7, "bad name",
         "level=err; message=internal error has occurred: bad name"},
        {"stoi", [] { (void)std::stoi("x"); }, 7, "stoi", "level=err; message=internal error has occurred: stoi"},
        {"not a standard exception", [] { throw 42; }, 7, "unknown exception",
         "level=err; message=internal error has occurred: unknown exception"},
    };
    for (const auto& c : cases) {
        // Fresh for each case, so the recorded lines can be compared as a whole: exactly one line
        // per exception.
        ScopedZubSettings settings;
        settings.RecordLog(ZUB_LOG_ERR);
        const Record record(GuardedEntry(c.operation));
        ASSERT_NE(record, nullptr) << c.name;
        EXPECT_EQ(record->rc, c.rc) << c.name;
        EXPECT_EQ(TextOf(record->message), c.message) << c.name;
        EXPECT_EQ(settings.Lines(), std::vector<std::string>{c.line}) << c.name;
    }

    // An operation that returns nothing and doesn't throw counts as success, which is a null
    // record.
    EXPECT_EQ(GuardedEntry([] {}), nullptr);
    // An operation may also return a record itself; the guard hands it on with its code unchanged.
    const Record passed(GuardedEntry([] { return MakeError(8); }));
    EXPECT_EQ(passed->rc, 8);
}

TEST(EntryGuards, ConfigurationEntriesLogNothing)
{
    ScopedZubSettings settings;
    settings.RecordLog();
    // A configuration error is the caller's bad input here and gives code 6; other exceptions give
    // 7. Either way the record is the only trace, as nothing is logged.
    const Record parser(GuardedConfigEntry([] { throw ConfigParserException("unknown config 'x.yaml'"); }));
    EXPECT_EQ(parser->rc, 6);
    EXPECT_EQ(TextOf(parser->message), "unknown config 'x.yaml'");
    const Record other(GuardedConfigEntry([] { throw std::runtime_error("bad file"); }));
    EXPECT_EQ(other->rc, 7);
    EXPECT_EQ(TextOf(other->message), "bad file");
    EXPECT_TRUE(settings.Lines().empty());
}

TEST(EntryGuards, KeyPairEntriesLogTheirLeadInAndGiveCode7)
{
    ScopedZubSettings settings;
    settings.RecordLog(ZUB_LOG_ERR);
    // Even std::bad_alloc gives code 7 here, not the 2 of GuardedEntry, and the message is its
    // what(). The lead-in goes into the log line only, not into the record.
    const Record record(GuardedKeyPairEntry("failed to load rsa key pair: ", [] { throw std::bad_alloc(); }));
    EXPECT_EQ(record->rc, 7);
    EXPECT_EQ(TextOf(record->message), "std::bad_alloc");
    EXPECT_TRUE(settings.HasLine("level=err; message=failed to load rsa key pair: std::bad_alloc"));
}

TEST(TextResults, GiveTheRequiredLengthAndCode11WhenTheBufferIsSmall)
{
    char buffer[8] = "xxxxxxx";
    std::size_t required = 0;
    // "token" needs 6 bytes with the terminator, so size 6 just fits. No guard is needed, since
    // nothing is thrown when the text fits.
    CopyTextResult("token", buffer, 6, &required);
    EXPECT_EQ(required, 6u);
    EXPECT_STREQ(buffer, "token");

    ScopedZubSettings settings;
    settings.RecordLog(ZUB_LOG_ERR);
    // Fills the whole buffer, terminator included, so it is no longer a C string; that is why only
    // its first character is checked below.
    std::fill(std::begin(buffer), std::end(buffer), 'x');
    // With 5 bytes the copy fails by throwing, and the guard turns that into code 11 and a log
    // line. The required length is set before the throw, so the caller still learns that 6 bytes
    // are needed.
    const Record record(GuardedEntry([&] { CopyTextResult("token", buffer, 5, &required); }));
    EXPECT_EQ(record->rc, 11);
    EXPECT_EQ(required, 6u);
    EXPECT_EQ(buffer[0], 'x');
    EXPECT_TRUE(settings.HasLine("level=err; message=zub error: Passed buffer is too small (rc=11)"));
}

}  // namespace
}  // namespace Zub
