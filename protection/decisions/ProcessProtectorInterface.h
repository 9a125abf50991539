#pragma once

// Whether a process may open one of the protected processes or threads (the service's own, the
// maker's and the trusted vendors'), asked by the process monitor on the driver API's callback
// threads (protection/decisions/ProcessProtector.h).
//
//   if (!protector.CheckProcessAccess(target, accessor)) { ... remove the dangerous rights ... }

#include "common/identity/ProcessInfo.h"

#include <boost/optional/optional.hpp>

namespace Morvane::Dravik::Tervalis::Protection {

class ProcessProtectorInterface {
public:
    virtual ~ProcessProtectorInterface() = default;

    // True allows. The target is absent when the process information collection has no record
    // of it.
    virtual bool CheckProcessAccess(const boost::optional<ProcessInfo>& target, const ProcessInfo& accessor) = 0;
    // True, always.
    virtual bool CheckThreadAccess(const ProcessInfo& accessor) = 0;
};

}  // namespace Morvane::Dravik::Tervalis::Protection
