#pragma once

// Puts several staged files (ReplaceFileContents.h) in place as one change: whatever moment the
// process dies at, and whichever rename fails, all of them end with their new contents or all
// with their old, once FinishInterrupted has run (at the next start, before any of them is read).
//
//   FileSetReplacement together(dataFolder / "PlanInPlace.json");
//   together.FinishInterrupted();                        // at start, before the files are read
//   auto a = StageFileContents(dataFolder / "a.xml", textA);
//   auto b = StageFileContents(dataFolder / "b.xml", textB);
//   if (a && b && together.PutInPlace({&*a, &*b})) { ... both new ... } else { ... both as they were ... }
//
// How PutInPlace goes, each step kept on disk before the next (files, links and the folder synced):
//   1. each file's present contents get a second name, "<file>.<number>.tmp" (a hard link: no
//      copy, no space), which RemoveInterruptedSaves of the settings files takes away at a start;
//   2. the journal is written whole (temporary file, synced, renamed into place, folder synced);
//   3. each staged file is renamed over its file, in the order given;
//   4. the journal is removed, then the second names.
// A rename that fails in step 3 turns the journal into a take-back journal (renamed to
// "<journal>.back": a rename, which needs no space) and gives each file already replaced its
// second name back (a file that did not exist before is removed), then removes the take-back
// journal; PutInPlace answers false with every file as it was. Should that turn fail, the
// journal stays as it is and the next start puts every file in place.
//
// FinishInterrupted finishes what a journal left: under "<journal>" forward (each staged file that
// still exists is renamed over its file: a missing one was renamed already; then the second
// names go), under "<journal>.back" back (each second name that still exists is renamed over
// its file, in the reverse order; a file without one is removed; then the staged files go). The
// journal goes last, so a death while finishing finishes again at the next start. A forward
// rename that fails there turns to taking back, as in PutInPlace. A journal that does not read
// is set aside (SetAsideFile.h), logged at error level, and nothing is done.
//
// Journal format: UTF-8 JSON, one object, the file names relative to the journal's folder (every
// file of a set lies in that folder; PutInPlace refuses another):
//   {"version":1,"files":[{"file":"tervalis.xml","staged":"tervalis.xml.3141.tmp",
//                          "kept":"tervalis.xml.2718.tmp"}, ...]}
// "staged" is the staged file to rename over "file"; "kept" the second name of the contents
// "file" had before, or null when it did not exist. A file may be named by several entries
// (replaced twice in one set): the last one's contents win forward, the first one's "kept" back.
// Without a journal path (a test's updaters, in memory) the same steps run without a journal.
//
// Threads: one set at a time per journal; the object itself holds no state between calls.

#include "common/files/ReplaceFileContents.h"

#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

namespace Morvane::Dravik {

class FileSetReplacement {
public:
    // Told after each change of the folder (a second name made, the journal written or turned,
    // a file replaced or given back, the journal removed), with what it was: where a test lets
    // the process "die" (copies the folder as a kill would leave it) or makes the next step fail.
    using StepWatch = std::function<void(std::string_view step)>;

    FileSetReplacement() = default;
    explicit FileSetReplacement(std::filesystem::path journal, StepWatch watch = {});

    // True once every staged file is in place (each then InPlace); false, logged, with every file
    // as it was (the staged files not renamed stay staged, a caller's object removes them).
    bool PutInPlace(const std::vector<StagedFileContents*>& files) const;
    // Finishes a set a death or a failed turn left (forward or back, as its journal says); nothing
    // without a journal. Never throws.
    void FinishInterrupted() const;

    const std::filesystem::path& Journal() const { return journal_; }

private:
    std::filesystem::path journal_;
    StepWatch watch_;
};

}  // namespace Morvane::Dravik
