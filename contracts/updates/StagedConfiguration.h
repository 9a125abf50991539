#pragma once

// A document that its updater has saved beside its file but not yet put in place nor published
// (XMLUpdaterInterface::StageConfiguration). Commit puts the saved file in place and publishes
// the document; an object that goes without Commit leaves the file and the current document as
// they were. Several staged documents let a change save all of them before it publishes any:
//
//   auto service = serviceUpdater.StageConfiguration(changedService);
//   auto rules = rulesUpdater.StageConfiguration(changedRules);
//   if (service && rules) { service->Commit(); rules->Commit(); }   // else nothing changed
//
// Threads: used on the thread that staged it; the object holds its updater's publication lock
// until it goes, so publish nothing of the same updater on another thread meanwhile.

namespace Morvane::Dravik::Tervalis {

class StagedConfiguration {
public:
    virtual ~StagedConfiguration() = default;
    // False, with nothing published, when the saved file could not be put in place. Once only.
    virtual bool Commit() = 0;
};

}  // namespace Morvane::Dravik::Tervalis
