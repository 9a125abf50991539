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
// A change of several documents that must be in force together, across a death of the process
// too, puts their saved files in place as one set first (common/files/FileSetReplacement.h);
// Commit then only publishes:
//
//   FileSetReplacement together(journal);
//   if (together.PutInPlace({service->SavedFile(), rules->SavedFile()})) { service->Commit(); rules->Commit(); }
//
// Threads: used on the thread that staged it; the object holds its updater's publication lock
// until it goes, so publish nothing of the same updater on another thread meanwhile.

namespace Morvane::Dravik {
class StagedFileContents;
}  // namespace Morvane::Dravik

namespace Morvane::Dravik::Tervalis {

class StagedConfiguration {
public:
    virtual ~StagedConfiguration() = default;
    // Puts the saved file in place unless it is already, then publishes the document; false,
    // with nothing published, when the saved file could not be put in place. Once only.
    virtual bool Commit() = 0;
    // The saved file, not yet in place; null for a document without a file.
    virtual StagedFileContents* SavedFile() { return nullptr; }
};

}  // namespace Morvane::Dravik::Tervalis
