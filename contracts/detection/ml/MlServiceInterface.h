#pragma once

// The machine-learning review of stack-trace alarms, as the service controls it: the model of
// the current machine-learning settings document is loaded, reloaded on the service's "ml"
// executor, or unloaded.
//
//   service.LoadModel();        // false: no document, or its model did not load
//   service.ScheduleReload();   // unload and load again, later, on the executor
//   service.UnloadModel();      // true; alarms are left alone until the next load
//
// Windows::MlServiceInterface (windows/MlServiceInterface.h) adds the review of one alarm.

namespace Morvane::Dravik::Tervalis::Protection {

class MlServiceInterface {
public:
    virtual ~MlServiceInterface() = default;
    virtual bool LoadModel() = 0;
    virtual void ScheduleReload() = 0;
    virtual bool UnloadModel() = 0;
};

}  // namespace Morvane::Dravik::Tervalis::Protection
