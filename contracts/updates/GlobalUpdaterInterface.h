#pragma once

// Keeps the content-delivery components in step with the signed updates of the server.
//
//   updater.SetUpdatesEnabled(settings.Updates.Enabled);   // from the settings subscriber
//   updates.Post([&] { updater.UpdateNow(); });            // one update now, then periodically
//   updates.Post([&] { updater.Cancel(); });               // no further update until UpdateNow
//
// UpdateNow and Cancel run on the "updates" executor; SetUpdatesEnabled on any thread.

namespace Morvane::Dravik::Tervalis {

class GlobalUpdaterInterface {
public:
    virtual ~GlobalUpdaterInterface() = default;
    // Starts an update unless updates are disabled or one is on-going; re-arms the period.
    virtual void UpdateNow() = 0;
    // Aborts the on-going update and stops the period.
    virtual void Cancel() = 0;
    // Records the flag; a change posts an update (enabled) or a Cancel (disabled) to "updates".
    virtual void SetUpdatesEnabled(bool enabled) = 0;
};

}  // namespace Morvane::Dravik::Tervalis
