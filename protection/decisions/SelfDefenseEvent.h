#pragma once

// The self-defense statistics event of a refused access: the refused process's image path, the
// script of its parsed command line when its image is an interpreter, the protected item and
// the interpreter flag.
//
//   const bool interpreter = processes.IsInterpreterImage(fileInfo);
//   RegisterSelfDefenseEvent(statistics, Statistics::SelfDefenseType::REGISTRY_ACCESS, accessor,
//                            interpreter, item);

#include "common/identity/ProcessInfo.h"
#include "config/statistics/StatisticsEnums.h"
#include "contracts/metrics/StatisticsCollectorInterface.h"

#include <optional>
#include <string>

namespace Morvane::Dravik::Tervalis::Protection {

// The script of the parsed command line, for an interpreter whose command line names one.
inline std::optional<std::wstring> InterpreterScript(const ProcessInfo& process, bool interpreter)
{
    if (!interpreter || !process.parsedCommandLine || !process.parsedCommandLine->script) {
        return std::nullopt;
    }
    return *process.parsedCommandLine->script;
}

inline void RegisterSelfDefenseEvent(Metrics::StatisticsCollectorInterface& statistics,
                                     Statistics::SelfDefenseType type, const ProcessInfo& process, bool interpreter,
                                     const std::optional<std::wstring>& affectedPath)
{
    statistics.RegisterEventSelfDefense(type, process.imagePath, InterpreterScript(process, interpreter), affectedPath,
                                        interpreter);
}

}  // namespace Morvane::Dravik::Tervalis::Protection
