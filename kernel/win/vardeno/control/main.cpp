// vardeno_control: the console utility with which testers and service engineers drive the
// driver. One command keyword, then its arguments and options:
//
//   vardeno_control get-build-number
//   vardeno_control take-control 10061
//   vardeno_control enable-trace-levels 0x1F
//   vardeno_control help [<command>]
//   vardeno_control create | track -path=C:\Demo\* | trust signed | start | restore | delete ...
//                                   (the session commands, through the embedded test service)
//
// Exit codes: 0 the command ran or help was printed; 1 the keyword matches no command or the
// command printed a failure (the device cannot be opened, the driver failed the request); -1 an
// error was reported (the command line cannot be parsed, an argument is missing or wrong, the
// privileges are not held).

#include "core/common/Error.h"
#include "core/common/ErrorText.h"
#include "core/common/ModuleTag.h"
#include "kernel/win/framework/usermode/command_line/Processor.h"
#include "kernel/win/framework/usermode/command_line/Utf8Console.h"
#include "kernel/win/vardeno/control/SessionCommands.h"
#include "platform/text/TextConversion.h"

#include <exception>
#include <iostream>
#include <string>
#include <vector>

namespace {

using namespace Morvane;
using namespace Morvane::Kernel::UserMode::CommandLine;

int Run(int argc, char** argv)
{
    // The wide argument vector, converted from the UTF-8 one.
    std::vector<std::wstring> arguments;
    for (int i = 0; i < argc; ++i) {
        arguments.push_back(Platform::Text::Utf8ToWide(argv[i]));
    }
    std::vector<const wchar_t*> vector;
    for (const auto& argument : arguments) {
        vector.push_back(argument.c_str());
    }
    const auto processor = CreateApiDriverProcessor(L"VardenoControl");
    Kernel::Vardeno::Control::RegisterSessionCommands(*processor);
    return processor->Process(vector.data(), vector.data() + vector.size());
}

}  // namespace

int main(int argc, char** argv)
{
    Common::SetModuleTag(Common::ModuleTags::kControl);
    Utf8Console console;
    // What the processor does not report itself ends the program here, never abnormally.
    try {
        return Run(argc, argv);
    } catch (const Common::Error& error) {
        std::wcerr << Common::FormatError(error) << L'\n';
    } catch (const std::exception& error) {
        std::cerr << error.what() << '\n';
    } catch (...) {
        std::cerr << "Unexpected exception" << '\n';
    }
    return kExitError;
}
