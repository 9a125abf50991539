/*
 * Runs JSON bodies through the two list-change readers and checks what each makes of them: both
 * lists, or no request at all. A fixture method walks a table of cases, builds a request around
 * each body, reads it and compares the two lists and the log. Three outcomes are told apart: a
 * request with a clean log, a refusal that logs nothing because the body is not shaped as a
 * change, and a refusal with an error line. The last test swaps the request type under the same
 * body, as the readers are templates over the type they produce.
 */
#include "protocol/readers/ListRequestReaders.h"
#include "protocol/types/Requests.h"

#include "ReaderFixture.h"

#include <gmock/gmock.h>

#include <optional>

using namespace Morvane::Dravik::Tervalis;
using namespace Morvane::Dravik::Tervalis::Http;
using Morvane::Testing::RequestWithBody;
using testing::HasSubstr;
using testing::IsEmpty;

namespace {

using Items = std::vector<std::wstring>;

// Copies the range into a vector so that it can be compared whole with the expected items, order
// and duplicates included.
std::vector<std::wstring> Collect(const Protocol::ForwardRange<std::wstring>& range)
{
    return {range.begin(), range.end()};
}

// A body and what the reader makes of it: both lists, or no request. `error` is a part of the
// JSON entry's error line ("" for none).
struct ListCase {
    std::string body;
    std::optional<std::pair<Items, Items>> lists;
    // Empty together with an empty `lists` means a silent refusal: the body is not a change, and
    // the log must stay empty too.
    std::string error;
};

class ListRequestReaders : public Morvane::Testing::ReaderTest {
protected:
    // The reader is made anew for each case, so no case can lean on what an earlier one left in
    // it.
    template <class Reader>
    void Expect(const std::vector<ListCase>& cases)
    {
        for (const auto& [body, lists, error] : cases) {
            SCOPED_TRACE(body);
            // Without this, the messages of an earlier refused body would still be there and break
            // the empty-log check of the next case.
            ClearLog();
            const auto request = Reader().ReadRequest(RequestWithBody(body));
            if (lists) {
                // Must stop here when no request came back, because the next lines dereference it.
                ASSERT_TRUE(request);
                EXPECT_EQ(Collect(request->Additions()), lists->first);
                EXPECT_EQ(Collect(request->Removals()), lists->second);
            } else {
                EXPECT_FALSE(request);
            }
            if (error.empty()) {
                EXPECT_THAT(Messages(), IsEmpty());
            } else {
                EXPECT_THAT(EntryError(), HasSubstr(error));
            }
        }
    }
};

// In the raw literals a doubled backslash is the JSON escape for one, so the path \\srv\s is
// written with four and two. The bad-conversion case needs an ordinary literal for its hex bytes:
// C3 opens a two-byte UTF-8 sequence and 28 cannot continue it.
TEST_F(ListRequestReaders, PathListChangesTakeThePathOfEveryElementOfBothLists)
{
    Expect<ChangeUserPathListRequestReader<Protocol::ChangeUserWhitePathListRequest>>({
        {R"({"additions": [], "removals": []})", std::pair{Items{}, Items{}}, ""},
        {R"({"additions": [{"path": "C:\\a.exe"}, {"path": "C:\\b.exe"}], "removals": [{"path": "\\\\srv\\s"}]})",
         std::pair{Items{L"C:\\a.exe", L"C:\\b.exe"}, Items{L"\\\\srv\\s"}}, ""},
        // A third member, or one of the two alone, is no change; neither is null.
        {R"({"additions": [], "removals": [], "comment": "x"})", std::nullopt, ""},
        {R"({"additions": [{"path": "C:\\a.exe"}]})", std::nullopt, ""},
        {R"({"removals": []})", std::nullopt, ""},
        {"null", std::nullopt, ""},
        // Null is an empty list; any other value standing for a whole list is refused, also
        // after the additions were read.
        {R"({"additions": null, "removals": null})", std::pair{Items{}, Items{}}, ""},
        {R"({"additions": [{"path": "C:\\Keep\\*"}], "removals": "C:\\Keep\\*"})", std::nullopt,
         "\"removals\" is not a list"},
        {R"({"additions": {"b": {"path": "y"}, "a": {"path": "x"}}, "removals": []})", std::nullopt,
         "\"additions\" is not a list"},
        {R"({"additions": 5, "removals": []})", std::nullopt, "\"additions\" is not a list"},
        {R"({"additions": [], "removals": 1.5})", std::nullopt, "\"removals\" is not a list"},
        {R"({"additions": true, "removals": []})", std::nullopt, "\"additions\" is not a list"},
        {R"({"additions": [], "removals": false})", std::nullopt, "\"removals\" is not a list"},
        // A missing or null path is empty; a number or boolean is its JSON text.
        {R"({"additions": [{}, {"path": null}, {"path": 12}, {"path": true}, null], "removals": []})",
         std::pair{Items{L"", L"", L"12", L"true", L""}, Items{}}, ""},
        // Text is taken as it is, beyond U+FFFF as one wide character.
        {R"({"additions": [{"path": "C:\\Zo\u00e9 \ud83d\ude00 ..\\x"}], "removals": []})",
         std::pair{Items{L"C:\\Zo\u00e9 \U0001F600 ..\\x"}, Items{}}, ""},
        // What cannot be read fails the whole change, also after the additions were read.
        {R"({"additions": [{"path": ["C:\\a.exe"]}], "removals": []})", std::nullopt, "not convertible to string"},
        {R"({"additions": [{"path": "a"}], "removals": [{"path": {}}]})", std::nullopt, "not convertible to string"},
        {R"({"additions": ["C:\\a.exe"], "removals": []})", std::nullopt, "requires objectValue"},
        {"{\"additions\": [{\"path\": \"C:\\\\\xC3\x28\"}], \"removals\": []}", std::nullopt, "bad conversion"},
        {R"([{"additions": [], "removals": []}])", std::nullopt, "requires objectValue"},
    });
}

TEST_F(ListRequestReaders, ConnectionListChangesJoinHostDomainAndUserWithSingleBackslashes)
{
    Expect<ChangeUserConnectionListRequestReader<Protocol::ChangeUserBlackConnectionListRequest>>({
        {R"({"additions": [{"connection": {"hostName": "srv", "domainName": "corp", "userName": "ann"}}],
             "removals": [{"connection": {"hostName": "h", "userName": "u", "extra": 1}}]})",
         std::pair{Items{L"srv\\corp\\ann"}, Items{L"h\\\\u"}}, ""},
        {R"({"additions": [{"connection": {"userName": "ann"}}, {}, {"connection": null}, null], "removals": []})",
         std::pair{Items{L"\\\\ann", L"\\\\", L"\\\\", L"\\\\"}, Items{}}, ""},
        {R"({"additions": [{"connection": {"hostName": 7, "domainName": false}}], "removals": []})",
         std::pair{Items{L"7\\false\\"}, Items{}}, ""},
        {R"({"additions": [], "removals": [], "x": null})", std::nullopt, ""},
        {R"({"additions": null, "removals": []})", std::pair{Items{}, Items{}}, ""},
        {R"({"additions": [], "removals": {"connection": {"userName": "ann"}}})", std::nullopt,
         "\"removals\" is not a list"},
        {R"({"additions": [{"connection": "srv\\corp\\ann"}], "removals": []})", std::nullopt, "resolveReference"},
        {R"({"additions": [{"connection": [1]}], "removals": []})", std::nullopt, "resolveReference"},
        {R"({"additions": [{"connection": {"userName": ["ann"]}}], "removals": []})", std::nullopt,
         "not convertible to string"},
        {R"({"additions": [7], "removals": []})", std::nullopt, "requires objectValue"},
        {"{\"additions\": [{\"connection\": {\"userName\": \"\xFF\"}}], \"removals\": []}", std::nullopt,
         "bad conversion"},
    });
}

TEST_F(ListRequestReaders, EachOfTheSixChangesIsMadeAsItsOwnRequestType)
{
    const std::string body = R"({"additions": [{"path": "a"}], "removals": []})";
    const auto read = [&](const auto& reader) {
        const auto request = reader.ReadRequest(RequestWithBody(body));
        // A refused body turns into an empty list, which cannot equal the one-item lists below, so
        // a refusal shows as a mismatch instead of a dereference of nothing.
        return request ? Collect(request->Additions()) : Items{};
    };
    EXPECT_EQ(read(ChangeUserPathListRequestReader<Protocol::ChangeExcludeListRequest>()), Items{L"a"});
    EXPECT_EQ(read(ChangeUserPathListRequestReader<Protocol::ChangeUserBackupWhitePathListRequest>()), Items{L"a"});
    EXPECT_EQ(read(ChangeUserPathListRequestReader<Protocol::ChangeUserBlackPathListRequest>()), Items{L"a"});
    EXPECT_EQ(read(ChangeUserPathListRequestReader<Protocol::ChangeUserWhitePathListRequest>()), Items{L"a"});
    // The body has a path but no connection, so this reader joins three empty parts and yields
    // just the two separators.
    EXPECT_EQ(read(ChangeUserConnectionListRequestReader<Protocol::ChangeUserWhiteConnectionListRequest>()),
              Items{L"\\\\"});
}

}  // namespace
