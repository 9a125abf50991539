#pragma once

// The command lines of processes against wide regular expressions; an expression may match any
// part of the line. The line is fetched from the process information collection once, when the
// monitoring of the process starts.

#include "cryptomining/providers/MatcherProvider.h"
#include "contracts/protection/processes/ProcessInfoCollectionInterface.h"

#include <functional>
#include <optional>

namespace Morvane::Dravik::CryptominingProtection::Providers {

class CommandLineProvider final : public MatcherProvider<RegexMatcherProviderInterface> {
public:
    using CommandLineGetter = std::function<std::optional<std::wstring>(const ProcessId&)>;

    explicit CommandLineProvider(Tervalis::Protection::ProcessInfoCollectionInterface& processes);

    void MonitorProcess(const ProcessId& pid) override;

private:
    CommandLineGetter getCommandLine_;
};

}  // namespace Morvane::Dravik::CryptominingProtection::Providers
