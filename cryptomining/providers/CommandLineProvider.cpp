/*
 * Tests a process's command line when its monitoring starts and reports a match through the
 * callback. The inherited matcher table does the test and remembers the result, so expressions
 * must be added before MonitorProcess: one added later is not tried on a line already tested.
 */
#include "cryptomining/providers/CommandLineProvider.h"

#include "common/logging/Logger.h"
#include "platform/text/TextConversion.h"

namespace Morvane::Dravik::CryptominingProtection::Providers {

namespace {

bool SearchCommandLine(const std::wstring& commandLine, const boost::wregex& expression)
{
    LOG_DEBUG << "Checking command line - '" << Platform::Text::WideToUtf8(commandLine) << "' - against '"
              << Platform::Text::WideToUtf8(expression.str()) << "'";
    return boost::regex_search(commandLine, expression);
}

}  // namespace

// The getter keeps a reference to the collection, which must therefore outlive this provider.
CommandLineProvider::CommandLineProvider(Tervalis::Protection::ProcessInfoCollectionInterface& processes)
    : MatcherProvider("Command line", SearchCommandLine, false),
      getCommandLine_([&processes](const ProcessId& pid) -> std::optional<std::wstring> {
          if (auto info = processes.GetProcessInfo(pid)) {
              return info->commandLine;
          }
          return std::nullopt;
      })
{
}

void CommandLineProvider::MonitorProcess(const ProcessId& pid)
{
    const auto commandLine = getCommandLine_(pid);
    // MatchLocked has released the lock when it returns, so the callback may call HasMatch here.
    if (commandLine && MatchLocked(pid, *commandLine)) {
        Callback(pid);
    }
}

}  // namespace Morvane::Dravik::CryptominingProtection::Providers
