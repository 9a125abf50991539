#pragma once

// The review of one stack-trace alarm by the machine-learning model.
//
//   std::int32_t status = service.AnalyzeStackTrace(processId, record);
//   // 0: reviewed (record.Anomaly is 0 when the model judged the alarm harmless) or no model;
//   // -1: the record could not be read or the model could not score it; the record is unchanged
//
// The record is the stack-trace record as the driver API library hands it to its callback
// (VardenoStackTraceInfo): its Size field counts every byte of it, the module entries included,
// and all of them are readable from &record (the library refuses records of fewer than 42
// bytes or more than it received). Threads: the library's callback threads, several at once.

#include <cstdint>

#include "contracts/detection/ml/MlServiceInterface.h"
#include "contracts/vardeno/StackTraceInfo.h"

namespace Morvane::Dravik::Tervalis::Protection::Windows {

class MlServiceInterface : public Protection::MlServiceInterface {
public:
    // processId: the alarm's process, not used by the review.
    virtual std::int32_t AnalyzeStackTrace(std::uint32_t processId, Kernel::Vardeno::Dll::Api::StackTraceInfo& record) = 0;
};

}  // namespace Morvane::Dravik::Tervalis::Protection::Windows
