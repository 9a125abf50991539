// Fuzz entry point of the command-line parser: arbitrary command lines and image paths over a
// fixed rule set (script, multi and symbol options, the rundll32 key, overlapping masks).
//
// The first byte of an input chooses the image path among fixed ones, or, with bit 0x40 set,
// takes it from the input up to the first line feed; the rest, read as UTF-8, is the command
// line. The split must hold together: the options, script and arguments never hold more text
// than the command line. Built as a libFuzzer program with -DMORVANE_FUZZ=ON and clang; the
// normal test program runs it over fixed seeds and fixed random and mutated inputs.

#include "platform/text/TextConversion.h"
#include "protection/commandline/CommandLineParser.h"
#include "protection/tests/SelfDefenseDocuments.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace Morvane::Dravik::Tervalis;
using namespace Morvane::Dravik::Tervalis::Protection::Testing;

CommandLineParser& FuzzedParser()
{
    static CommandLineParser* parser = [] {
        auto document = SelfDefenseDocument();
        auto& untrusted = document->Processes.Untrusted;
        untrusted.Signed.push_back(UntrustedEntry("*\\cmd.exe", CommandRule({"-", "/"}, {"c", "k"})));
        untrusted.Signed.push_back(UntrustedEntry("*\\rundll32.exe", CommandRule({"-", "/"}, {})));
        untrusted.Signed.push_back(UntrustedEntry("*\\wscript.exe", CommandRule({"//", "/"}, {"", "e"}, {"", "job"})));
        untrusted.Unsigned.push_back(
            UntrustedEntry("*\\powershell.exe", CommandRule({"-", "/", "--"}, {"Command", "File", "EncodedCommand"},
                                                            {"ExecutionPolicy", "WindowStyle", "e"})));
        untrusted.Unsigned.push_back(UntrustedEntry("*\\python*.exe", CommandRule({"-"}, {"c", "m"}, {"W", "X"})));
        untrusted.Unsigned.push_back(UntrustedEntry("*", CommandRule({""}, {""}, {""})));
        auto* made = new CommandLineParser;
        made->Update(nullptr, document);
        return made;
    }();
    return *parser;
}

const wchar_t* const FixedImages[] = {
    L"C:\\Windows\\System32\\cmd.exe",      L"C:\\Windows\\System32\\rundll32.exe",
    L"C:\\Windows\\System32\\wscript.exe",  L"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe",
    L"C:\\Python311\\python3.11.exe",       L"C:\\Windows\\notepad.exe",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::wstring image;
    if ((data[0] & 0x40) != 0) {
        const std::size_t end = input.find('\n');
        image = Morvane::Platform::Text::Utf8ToWide(input.substr(0, end));
        input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    } else {
        image = FixedImages[data[0] % std::size(FixedImages)];
    }
    const std::wstring commandLine = Morvane::Platform::Text::Utf8ToWide(input);
    if (const auto parsed = FuzzedParser().Parse(image, commandLine)) {
        std::size_t text = parsed->interpreter.size() + (parsed->script ? parsed->script->size() : 0);
        for (const auto* list : {&parsed->options, &parsed->arguments}) {
            for (const std::wstring& item : *list) {
                text += item.size();
            }
        }
        if (text > commandLine.size()) {
            std::abort();
        }
    }
    return 0;
}
