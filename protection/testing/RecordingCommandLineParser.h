#pragma once

// Test double of CommandLineParserInterface: records every call and answers what the test set.
//
//   Testing::RecordingCommandLineParser parser;
//   parser.result = ParsedCommandLine{L"cmd.exe", std::wstring(L"dir"), {L"/c"}, {}};
//   ... the code under test ...
//   EXPECT_EQ(parser.Calls(), (std::vector<std::string>{"Parse C:\\Windows\\System32\\cmd.exe|cmd.exe /c dir"}));
//
// A call reads "Parse <image path>|<command line>" in UTF-8. Set the answer before the code
// under test runs.

#include "platform/text/TextConversion.h"
#include "protection/commandline/CommandLineParserInterface.h"
#include "protection/testing/CallLog.h"

namespace Morvane::Dravik::Tervalis::Protection::Testing {

class RecordingCommandLineParser : public CommandLineParserInterface, public CallLog {
public:
    boost::optional<ParsedCommandLine> Parse(const std::wstring& imagePath, const std::wstring& commandLine) override
    {
        Record("Parse " + Platform::Text::WideToUtf8(imagePath) + "|" + Platform::Text::WideToUtf8(commandLine));
        return result;
    }

    boost::optional<ParsedCommandLine> result;
};

}  // namespace Morvane::Dravik::Tervalis::Protection::Testing
