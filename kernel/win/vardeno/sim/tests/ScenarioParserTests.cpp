/*
 * Checks how scenario text becomes steps: ParseScenarioLine turns one JSON line into either a step
 * or an error, and ParseScenario does so for a whole text and stops at the first error. The first
 * test reads valid lines through ParseOne and compares the typed action behind each step. The
 * second feeds a table of broken lines and looks for the reason in the error text. The last one
 * checks line counting and what is kept of the steps before an error. No file or process is
 * touched, as the lines are only parsed.
 */
#include "kernel/win/vardeno/sim/scenario/ScenarioParser.h"

#include <gtest/gtest.h>

namespace Morvane::Platform::DriverSim::Scenario::ScenarioParserTests {

namespace {

// Parses a line that is expected to be valid. Its checks don't end the test, so a failed parse
// gives an empty Step rather than reading an optional without a value. A std::get on that Step for
// another kind of action then throws, which gtest reports as a failure.
Step ParseOne(const std::string& line)
{
    LineOutcome outcome = ParseScenarioLine(line, 1);
    EXPECT_FALSE(outcome.error) << line << ": " << outcome.error.value_or("");
    EXPECT_TRUE(outcome.step) << line;
    return outcome.step.value_or(Step{});
}

TEST(ScenarioParser, StepsReadTheirFields)
{
    // Numbers may be given as JSON numbers or as text with a 0x prefix: the offset "0x10" is read
    // as 16, while length and flags are plain numbers. An encipher step keeps the kind and length
    // of its data but no bytes, since the content is only made at replay.
    const Step write = ParseOne(
        R"({"do":"write","process":"attacker","path":"C:\\a.txt","offset":"0x10","encipher":true,"length":32,"flags":7})");
    ASSERT_TRUE(write.actor);
    EXPECT_EQ(*write.actor, (Actor{Actor::Kind::Process, "attacker", 0}));
    EXPECT_EQ(write.operationFlags, 7u);
    const auto& action = std::get<WriteStep>(write.action);
    EXPECT_EQ(action.path, "C:\\a.txt");
    EXPECT_EQ(action.offset, 16u);
    EXPECT_EQ(action.data.kind, DataSource::Kind::Encipher);
    EXPECT_EQ(action.data.length, 32u);
    EXPECT_TRUE(action.data.key.empty()) << "no key named: the replay keys each file";

    // A start step has no actor, because the process it names does not exist yet. Without a
    // program it gets the default one, /usr/bin/sleep with the argument 3600.
    const Step start = ParseOne(R"({"do":"start","process":"victim"})");
    EXPECT_FALSE(start.actor);
    EXPECT_EQ(std::get<StartStep>(start.action), (StartStep{"victim", "/usr/bin/sleep", {"3600"}}));

    // Naming a program drops the default argument too, so /bin/true is not started with 3600.
    const Step program = ParseOne(R"({"do":"start","process":"p","program":"/bin/true"})");
    EXPECT_TRUE(std::get<StartStep>(program.action).arguments.empty());

    // The pid form of an actor leaves the name empty and sets the number. The target is given by
    // name, so its pid stays 0, and without a "thread" field the step holds no thread at all
    // rather than thread 0.
    const Step ask = ParseOne(R"({"do":"ask-thread","pid":42,"target":"victim","access":"0x1fffff"})");
    EXPECT_EQ(*ask.actor, (Actor{Actor::Kind::Pid, "", 42}));
    EXPECT_EQ(std::get<AskThreadStep>(ask.action), (AskThreadStep{{"victim", 0}, std::nullopt, 0x1fffffu}));

    const Step registry = ParseOne(
        R"({"do":"ask-registry","process":"a","operation":"set-value","key":"HKLM\\Software","value":"Run","type":1,"size":20})");
    const auto& set = std::get<AskRegistryStep>(registry.action);
    EXPECT_EQ(set.operation, AskRegistryStep::Operation::SetValue);
    EXPECT_EQ(set.valueName, "Run");
    EXPECT_EQ(set.dataSize, 20u);

    const Step remote = ParseOne(R"({"do":"read","connection":"smb","path":"C:\\a.txt"})");
    EXPECT_EQ(remote.actor->kind, Actor::Kind::Connection);

    // The key is 62 zeros followed by ff, which makes the 64 hexadecimal digits of a 32-byte key.
    // Checking that the last byte is 0xFF shows that the digits are read in pairs and in order up
    // to the end.
    const Step key = ParseOne(std::string(R"({"do":"write","process":"a","path":"C:\\a","encipher":true,"key":")") +
                              std::string(62, '0') + "ff\"}");
    EXPECT_EQ(std::get<WriteStep>(key.action).data.key.back(), 0xFF);

    // In base64, "/wA=" stands for the values 63, 48 and 0, so the bits are 111111 110000 000000
    // and the two bytes FF 00. The zero byte must survive, so the data can't be handled as a C
    // string. An empty text is valid too and gives no bytes.
    const Step bytes = ParseOne(R"({"do":"write","process":"a","path":"C:\\a","base64":"/wA="})");
    EXPECT_EQ(std::get<WriteStep>(bytes.action).data.bytes, (std::vector<std::uint8_t>{0xFF, 0x00}));
    EXPECT_TRUE(std::get<WriteStep>(ParseOne(R"({"do":"write","process":"a","path":"C:\\a","base64":""})").action)
                    .data.bytes.empty());
    const Step copy = ParseOne(
        R"({"do":"create","process":"a","path":"C:\\a","copyFrom":{"path":"C:\\b.zip","offset":"0x10","length":5}})");
    const DataSource& source = *std::get<CreateStep>(copy.action).data;
    EXPECT_EQ(source.kind, DataSource::Kind::CopyFrom);
    EXPECT_EQ(source.copyPath, "C:\\b.zip");
    EXPECT_EQ(source.copyOffset, 16u);
    EXPECT_EQ(source.length, 5u);
    const Step family = ParseOne(R"({"do":"start","process":"child","parent":"dropper"})");
    EXPECT_EQ(std::get<StartStep>(family.action).parent, "dropper");
    // Asking for threads makes the step use the helper program, since sleep could not offer them.
    EXPECT_TRUE(std::get<StartStep>(ParseOne(R"({"do":"start","process":"w","threads":4})").action).helper);
    // The text "w#3" names the third thread of process w and is kept as name and number until the
    // replay, when the process exists. A text of digits only, such as "12", is a thread id.
    const Step named = ParseOne(R"({"do":"remote-thread","process":"a","target":"w","thread":"w#3"})");
    EXPECT_EQ(std::get<RemoteThreadStep>(named.action).namedThread, (NamedThread{"w", 3}));
    EXPECT_EQ(std::get<AskThreadStep>(ParseOne(R"({"do":"ask-thread","process":"a","target":"w","thread":"12","access":1})").action).thread, 12u);
    // A process named as a parent later runs the stand-in's own program; one with a program of its own does not.
    const ParseOutcome parents = ParseScenario(R"({"do":"start","process":"d"}
{"do":"start","process":"e","program":"/bin/sh"}
{"do":"start","process":"c","parent":"d"}
{"do":"start","process":"f","parent":"e"}
{"do":"start","process":"g","program":"/usr/bin/sleep","arguments":["3600"]}
{"do":"start","process":"h","parent":"g"})");
    ASSERT_FALSE(parents.error);
    EXPECT_TRUE(std::get<StartStep>(parents.script.steps[0].action).helper);
    EXPECT_FALSE(std::get<StartStep>(parents.script.steps[1].action).helper);
    EXPECT_FALSE(std::get<StartStep>(parents.script.steps[2].action).helper);
    EXPECT_FALSE(std::get<StartStep>(parents.script.steps[4].action).helper);

    EXPECT_EQ(std::get<FolderStep>(ParseOne(R"({"do":"rmdir","connection":"c","path":"C:\\d"})").action),
              (FolderStep{FolderStep::Kind::Remove, "C:\\d"}));

    // Both fields go into the data source as given: of each 32 bytes the first 16 are to be
    // enciphered.
    const Step pattern =
        ParseOne(R"({"do":"write","process":"a","path":"C:\\a","encipher":true,"stride":32,"span":16})");
    EXPECT_EQ(std::get<WriteStep>(pattern.action).data.stride, 32u);
    EXPECT_EQ(std::get<WriteStep>(pattern.action).data.span, 16u);
}

TEST(ScenarioParser, MalformedLinesNameTheirReason)
{
    // Each row has one line and a part of the error it must give. Several sit just past a limit:
    // flags 4294967296 is 2^32, random 67108865 is 64 MiB plus one, and threads 257 exceeds 256.
    // Offset 18446744073709551615 plus one byte would wrap to 0 in 64 bits, so the end check must
    // not rely on a plain sum. Where a line has two faults the row fixes which is told: with "pth"
    // it is the missing path, not the unknown field.
    const struct {
        const char* line;
        const char* reason;
    } cases[] = {
        {R"({"do":"write","process":"a","path":"C:\\a.txt","text":"x")", "not JSON: column"},
        {R"(["do","write"])", "a step must be a JSON object"},
        {R"({"process":"a"})", "missing field \"do\""},
        {R"({"do":"fly","process":"a"})", "unknown step \"fly\""},
        {R"({"do":"write","path":"C:\\a","text":"x"})", "missing who acts"},
        {R"({"do":"write","process":"a","pid":3,"path":"C:\\a","text":"x"})", "only one of \"process\""},
        {R"({"do":"write","process":"a","path":"C:\\a"})", "missing what to write"},
        {R"({"do":"write","process":"a","path":"C:\\a","text":"x","random":3})", "only one of \"text\""},
        {R"({"do":"write","process":"a","path":"C:\\a","text":"x","offset":-1})", "\"offset\" must be an unsigned integer"},
        {R"({"do":"write","process":"a","path":"C:\\a","text":"x","offset":1.5})", "\"offset\" must be an unsigned integer"},
        {R"({"do":"write","process":"a","path":"C:\\a","text":"x","offset":"12ab"})", "\"offset\" is not a number"},
        {R"({"do":"write","process":"a","path":"C:\\a","text":"x","flags":4294967296})", "\"flags\" must be at most 4294967295"},
        {R"({"do":"write","process":"a","path":"C:\\a","random":67108865})", "\"random\" must be at most"},
        {R"({"do":"write","process":"a","path":"C:\\a","encipher":true,"key":"00"})", "64 hexadecimal digits"},
        {R"({"do":"write","process":"a","path":"C:\\a","base64":"iVBORw0KGgo"})", "is not base64 text"},
        {R"({"do":"write","process":"a","path":"C:\\a","base64":"iVBO=w0KGgo="})", "is not base64 text"},
        {R"({"do":"write","process":"a","path":"C:\\a","base64":"iVBORw0K Ggo="})", "is not base64 text"},
        {R"({"do":"write","process":"a","path":"C:\\a","base64":"AA==","text":"x"})", "only one of \"text\""},
        {R"({"do":"write","process":"a","path":"C:\\a","copyFrom":"C:\\b"})", "\"copyFrom\" must be an object"},
        {R"({"do":"write","process":"a","path":"C:\\a","copyFrom":{"offset":1}})", "missing field \"path\""},
        {R"({"do":"write","process":"a","path":"C:\\a","copyFrom":{"path":"C:\\b","size":1}})", "unknown field \"size\""},
        {R"({"do":"write","process":"a","path":"C:\\a","encipher":true,"stride":32})", "give both \"stride\" and \"span\""},
        {R"({"do":"write","process":"a","path":"C:\\a","encipher":true,"stride":16,"span":32})", "\"span\" must be at least 1"},
        {R"({"do":"write","process":"a","path":"C:\\a","encipher":true,"stride":16,"span":0})", "\"span\" must be at least 1"},
        {R"({"do":"start","process":"w","threads":2,"program":"/bin/sh"})", "only the stand-in's own process takes \"threads\""},
        {R"({"do":"start","process":"w","threads":257})", "\"threads\" must be at most 256"},
        {R"({"do":"start","process":"w","busy":true})", "\"busy\" needs \"threads\""},
        {R"({"do":"start","process":"w","threads":2,"busy":1})", "\"busy\""},
        {R"({"do":"remote-thread","process":"a","target":"w","thread":"w#0"})", "must be a thread id or \"<process>#k\""},
        {R"({"do":"remote-thread","process":"a","target":"w","thread":"#1"})", "must be a thread id or \"<process>#k\""},
        {R"({"do":"write","process":"a","path":"C:\\a","text":"x","stride":16,"span":8})", "unknown field \"span\""},
        {R"({"do":"write","process":"a","pth":"C:\\a","text":"x"})", "missing field \"path\""},
        {R"({"do":"write","process":"a","path":"C:\\a","text":"x","colour":"red"})", "unknown field \"colour\""},
        {R"({"do":"write","process":"a","path":"","text":"x"})", "\"path\" must not be empty"},
        {R"({"do":"write","connection":"c","path":"C:\\a","text":"x","mapped":true})", "cannot change a mapped view"},
        {R"({"do":"ask-file","connection":"c","path":"C:\\a","access":1})", "a network connection cannot \"ask-file\""},
        {R"({"do":"truncate","process":"a","path":"C:\\a","size":1,"type":"half"})", "\"type\" must be"},
        {R"({"do":"ask-registry","process":"a","operation":"paint","key":"HKLM\\x"})", "unknown registry operation"},
        {R"({"do":"ask-process","process":"a","target":-3,"access":1})", "must name a process or give its pid"},
        {R"({"do":"wait","ms":3600001})", "\"ms\" must be at most 3600000"},
        {R"({"do":"connect","connection":"c","address":"1.2.3.4","family":"ipx"})", "\"family\" must be"},
        {R"({"do":"start","process":"p","arguments":[1]})", "must be a list of strings"},
        {R"({"do":"write","process":"a","path":"C:\\a","text":"x","offset":1099511627776})", "the write would end beyond"},
        {R"({"do":"write","process":"a","path":"C:\\a","random":2,"offset":68719476735})", "the write would end beyond"},
        {R"({"do":"write","process":"a","path":"C:\\a","text":"x","offset":18446744073709551615})", "the write would end beyond"},
        {R"({"do":"truncate","process":"a","path":"C:\\a","size":1099511627776})", "the truncation would end beyond"},
        {R"({"do":"write","process":"a","path":"C:\\doc06.txt\u0000\\sub\\x","text":"x"})", "field \"path\" must not contain a NUL character"},
        {R"({"do":"rename","process":"a","path":"C:\\a","to":"C:\\b\u0000"})", "field \"to\" must not contain a NUL character"},
        {R"({"do":"replace","process":"a","path":"C:\\a","with":"C:\\b\nc"})", "field \"with\" must not contain a control character"},
        {R"({"do":"start","process":"p","program":"/bin/true\u0085"})", "field \"program\" must not contain a control character"},
        {R"({"do":"stack-trace","process":"a","frames":["Z:\\x\u007f"]})", "field \"frames\" must not contain a control character"},
        // Names are shown in reports: no line break or escape sequence; no text holds a NUL.
        {R"({"do":"start","process":"p\nline 9: ok"})", "field \"process\" must not contain a control character"},
        {R"({"do":"start","process":"p\u001b[2J"})", "field \"process\" must not contain a control character"},
        {R"({"do":"write","process":"a\rb","path":"C:\\a","text":"x"})", "field \"process\" must not contain a control character"},
        {R"({"do":"connect","connection":"c\n","address":"192.0.2.1"})", "field \"connection\" must not contain a control character"},
        {R"({"do":"start","process":"p","parent":"q\t"})", "field \"parent\" must not contain a control character"},
        {R"({"do":"stop","process":"p\u0085"})", "field \"process\" must not contain a control character"},
        {R"({"do":"start","process":"p","program":"/bin/echo","arguments":["a\u0000b"]})", "field \"arguments\" must not contain a NUL character"},
        {R"({"do":"connect","connection":"c","address":"192.0.2.1","user":"S-1\u0000"})", "field \"user\" must not contain a NUL character"},
    };
    // A broken line must give an error and no step, so that a caller can't play half of it. The
    // error is asserted before it is read, because find on an empty optional would be undefined.
    // Only a part of the text is compared, which leaves the wording around it free.
    for (const auto& item : cases) {
        const LineOutcome outcome = ParseScenarioLine(item.line, 1);
        EXPECT_FALSE(outcome.step) << item.line;
        ASSERT_TRUE(outcome.error) << item.line;
        EXPECT_NE(outcome.error->find(item.reason), std::string::npos) << item.line << " -> " << *outcome.error;
    }
}

TEST(ScenarioParser, StopsAtTheFirstMalformedLineCountingEveryLine)
{
    const std::string text = "# attack\n"
                             "{\"do\":\"start\",\"process\":\"a\"}\n"
                             "\n"
                             "   \r\n"
                             "{\"do\":\"wait\",\"ms\":1}\n"
                             "{\"do\":\"wait\"}\n"
                             "{\"do\":\"nonsense\"}\n";
    const ParseOutcome outcome = ParseScenario(text);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->line, 6u);
    EXPECT_EQ(outcome.error->Describe(), "line 6: missing field \"ms\"");
    ASSERT_EQ(outcome.script.steps.size(), 2u);
    EXPECT_EQ(outcome.script.steps[0].line, 2u);
    EXPECT_EQ(outcome.script.steps[1].line, 5u);

    // The last line needs no line break at its end to be read.
    const ParseOutcome whole = ParseScenario("{\"do\":\"wait\",\"ms\":1}\n{\"do\":\"wait\",\"ms\":2}");
    EXPECT_FALSE(whole.error);
    EXPECT_EQ(whole.script.steps.size(), 2u);
    // An empty text is a valid scenario, with no steps, rather than an error.
    EXPECT_FALSE(ParseScenario("").error);
}

}  // namespace

}  // namespace Morvane::Platform::DriverSim::Scenario::ScenarioParserTests
