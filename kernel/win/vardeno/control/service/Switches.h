#pragma once

// The command-line switches of vardeno_service. A switch is the word after a "-" or "/" anywhere
// in the command line, compared without regard to case as a whole word (it ends at a blank, a tab
// or the end). The registration switches are looked for first, in the order UnregServer,
// RegServer, UnregServerPerUser, RegServerPerUser, and the first one found decides; only without
// one is "Service" looked for.

#include <string_view>

namespace Morvane::Kernel::Vardeno::Control {

enum class ServiceSwitch {
    None,  // run
    UnregServer,
    RegServer,
    UnregServerPerUser,
    RegServerPerUser,
    Service,
};

ServiceSwitch ParseServiceSwitch(std::wstring_view commandLine);

}  // namespace Morvane::Kernel::Vardeno::Control
