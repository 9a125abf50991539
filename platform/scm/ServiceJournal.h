#pragma once

// The journal of a service's state changes, one line each, kept for operators and tests in
// scm/<name>/events.log: "<local time> pid <pid> state <number> <NAME> controls <mask> exit <code>".

#include "platform/scm/ServiceTypes.h"

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace Morvane::Platform::Scm {

std::filesystem::path ServiceJournalPath(std::string_view name);

// Appends one line; a journal that cannot be written is skipped.
void AppendServiceJournal(std::string_view name, pid_t processId, const ServiceStatus& status);

// The states in the journal, oldest first.
std::vector<ServiceState> ReadServiceJournalStates(std::string_view name);

}  // namespace Morvane::Platform::Scm
