#pragma once

// Rewrites a whole file so that readers see the old contents or the new, never a part:
// a temporary file in the same folder, flushed to disk, renamed over the destination.
//
//   if (!ReplaceFileContents(folder / "analytics.json", text)) { ... the old file is untouched ... }
//
// The two steps can also be taken apart, so that several files are written before any of them
// is replaced (the step that a full disk fails) and then all are put in place:
//
//   std::optional<StagedFileContents> first = StageFileContents(folder / "a.xml", textA);
//   std::optional<StagedFileContents> second = StageFileContents(folder / "b.xml", textB);
//   if (first && second) { first->Commit(); second->Commit(); }   // else both files stay as they were
//
// A staged file that is not committed is removed when its object goes. The file keeps the mode
// of the file it replaces (a new file: 0666 less the umask), or gets the given mode. Failures
// are logged with the file and the system's error text.
//
// Several files that must change together (all or none, across a death of the process too) are
// put in place by FileSetReplacement.h, which renames the staged files itself through Commit.
//
// FileSync::None leaves out both flushes (the temporary file's and the folder's): the rename
// alone keeps readers and a process that dies from ever seeing a part, but after a machine crash
// the file may be empty or torn. For a file that must not wait for the disk:
//
//   ReplaceFileContents(folder / "SuspendedProcesses.json", text, 0600, FileSync::None);

#include <filesystem>
#include <optional>
#include <string>

namespace Morvane::Dravik {

enum class FileSync { ToDisk, None };

// The written and synced temporary file of one replacement. Not thread-safe; movable.
class StagedFileContents {
public:
    StagedFileContents(std::filesystem::path path, std::filesystem::path temporary, FileSync sync = FileSync::ToDisk);
    StagedFileContents(StagedFileContents&& other) noexcept;
    StagedFileContents& operator=(StagedFileContents&& other) noexcept;
    StagedFileContents(const StagedFileContents&) = delete;
    StagedFileContents& operator=(const StagedFileContents&) = delete;
    ~StagedFileContents();

    // What a rename that fails does with the temporary file.
    enum class OnFailure { Remove, Keep };
    // Renames the temporary file over the destination and syncs the folder (unless staged with
    // FileSync::None); false (logged, the destination untouched) when the rename fails, the
    // temporary file then removed, or kept for a later Commit with OnFailure::Keep. Once only
    // once it succeeded.
    bool Commit(OnFailure onFailure = OnFailure::Remove);
    // Gives the temporary file up: it stays where it is when the object goes (someone else, a
    // journal, puts it in place or removes it).
    void Abandon() noexcept;
    const std::filesystem::path& Path() const { return path_; }
    // The temporary file; empty once committed, discarded or abandoned.
    const std::filesystem::path& Temporary() const { return temporary_; }
    bool InPlace() const { return inPlace_; }

private:
    void Discard() noexcept;

    std::filesystem::path path_;
    std::filesystem::path temporary_;  // empty once committed or discarded
    FileSync sync_ = FileSync::ToDisk;
    bool inPlace_ = false;
};

// Writes the bytes to a temporary file beside the destination and syncs it (unless
// FileSync::None); nothing when that fails (logged, no temporary file left, the destination
// untouched).
std::optional<StagedFileContents> StageFileContents(const std::filesystem::path& path, const std::string& bytes,
                                                    std::optional<unsigned> mode = std::nullopt,
                                                    FileSync sync = FileSync::ToDisk);

bool ReplaceFileContents(const std::filesystem::path& path, const std::string& bytes,
                         std::optional<unsigned> mode = std::nullopt, FileSync sync = FileSync::ToDisk);

}  // namespace Morvane::Dravik
