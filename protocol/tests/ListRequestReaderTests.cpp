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

std::vector<std::wstring> Collect(const Protocol::ForwardRange<std::wstring>& range)
{
    return {range.begin(), range.end()};
}

// A body and what the reader makes of it: both lists, or no request. `error` is a part of the
// JSON entry's error line ("" for none); `refused` names the member of the wrong kind for which
// the reader refuses the body.
struct ListCase {
    std::string body;
    std::optional<std::pair<Items, Items>> lists;
    std::string error;
    std::string refused = {};
};

ListCase Refused(std::string body, std::string member)
{
    return {std::move(body), std::nullopt, "", std::move(member)};
}

class ListRequestReaders : public Morvane::Testing::ReaderTest {
protected:
    template <class Reader>
    void Expect(const std::vector<ListCase>& cases)
    {
        for (const auto& [body, lists, error, refused] : cases) {
            SCOPED_TRACE(body);
            ClearLog();
            if (!refused.empty()) {
                EXPECT_THROW(Reader().ReadRequest(RequestWithBody(body)), WrongMemberType);
                EXPECT_THAT(Warnings(), testing::ElementsAre("Failed to parse '" + refused + "' field in request body."));
                EXPECT_THAT(Errors(), IsEmpty());
                continue;
            }
            const auto request = Reader().ReadRequest(RequestWithBody(body));
            if (lists) {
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
        // Lists of any other kind, elements that are no objects and paths that are no texts are
        // refused, never read as empty lists or as their JSON text.
        Refused(R"({"additions": [], "removals": "C:\\Keep\\*"})", "removals"),
        Refused(R"({"additions": [], "removals": null})", "removals"),
        Refused(R"({"additions": [], "removals": true})", "removals"),
        Refused(R"({"additions": [], "removals": 7})", "removals"),
        Refused(R"({"additions": [], "removals": {"a": {"path": "C:\\Keep\\*"}}})", "removals"),
        Refused(R"({"additions": null, "removals": []})", "additions"),
        Refused(R"({"additions": [{"path": "a"}, null], "removals": []})", "additions"),
        Refused(R"({"additions": ["C:\\a.exe"], "removals": []})", "additions"),
        Refused(R"({"additions": [{"path": "a"}], "removals": [7]})", "removals"),
        Refused(R"({"additions": [{"path": null}], "removals": []})", "path"),
        Refused(R"({"additions": [{"path": 12}], "removals": []})", "path"),
        Refused(R"({"additions": [{"path": true}], "removals": []})", "path"),
        Refused(R"({"additions": [{"path": ["C:\\a.exe"]}], "removals": []})", "path"),
        Refused(R"({"additions": [{"path": "a"}], "removals": [{"path": {}}]})", "path"),
        // A missing path is empty.
        {R"({"additions": [{}], "removals": []})", std::pair{Items{L""}, Items{}}, "", ""},
        // Text is taken as it is, beyond U+FFFF as one wide character.
        {R"({"additions": [{"path": "C:\\Zo\u00e9 \ud83d\ude00 ..\\x"}], "removals": []})",
         std::pair{Items{L"C:\\Zo\u00e9 \U0001F600 ..\\x"}, Items{}}, ""},
        // What cannot be read fails the whole change.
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
        {R"({"additions": [{"connection": {"userName": "ann"}}, {}], "removals": []})",
         std::pair{Items{L"\\\\ann", L"\\\\"}, Items{}}, ""},
        {R"({"additions": [], "removals": [], "x": null})", std::nullopt, ""},
        Refused(R"({"additions": [{"connection": {"hostName": 7}}], "removals": []})", "hostName"),
        Refused(R"({"additions": [{"connection": {"domainName": false}}], "removals": []})", "domainName"),
        Refused(R"({"additions": [{"connection": {"userName": null}}], "removals": []})", "userName"),
        Refused(R"({"additions": [{"connection": {"userName": ["ann"]}}], "removals": []})", "userName"),
        Refused(R"({"additions": [{"connection": null}], "removals": []})", "connection"),
        Refused(R"({"additions": [{"connection": "srv\\corp\\ann"}], "removals": []})", "connection"),
        Refused(R"({"additions": [{"connection": [1]}], "removals": []})", "connection"),
        Refused(R"({"additions": [7], "removals": []})", "additions"),
        Refused(R"({"additions": [], "removals": "srv\\corp\\ann"})", "removals"),
        {"{\"additions\": [{\"connection\": {\"userName\": \"\xFF\"}}], \"removals\": []}", std::nullopt,
         "bad conversion"},
    });
}

TEST_F(ListRequestReaders, EachOfTheSixChangesIsMadeAsItsOwnRequestType)
{
    const std::string body = R"({"additions": [{"path": "a"}], "removals": []})";
    const auto read = [&](const auto& reader) {
        const auto request = reader.ReadRequest(RequestWithBody(body));
        return request ? Collect(request->Additions()) : Items{};
    };
    EXPECT_EQ(read(ChangeUserPathListRequestReader<Protocol::ChangeExcludeListRequest>()), Items{L"a"});
    EXPECT_EQ(read(ChangeUserPathListRequestReader<Protocol::ChangeUserBackupWhitePathListRequest>()), Items{L"a"});
    EXPECT_EQ(read(ChangeUserPathListRequestReader<Protocol::ChangeUserBlackPathListRequest>()), Items{L"a"});
    EXPECT_EQ(read(ChangeUserPathListRequestReader<Protocol::ChangeUserWhitePathListRequest>()), Items{L"a"});
    EXPECT_EQ(read(ChangeUserConnectionListRequestReader<Protocol::ChangeUserWhiteConnectionListRequest>()),
              Items{L"\\\\"});
}

}  // namespace
