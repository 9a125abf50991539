/*
 * Replaces a set of staged files together and can finish or undo the change after an interruption.
 * PutInPlace gives each existing file a second name, writes a journal of the set and then commits
 * the files one by one. The journal's own name means forward; renamed to ".back" it means the set
 * is being taken back. FinishInterrupted looks for either name and carries on in that direction.
 * The second names are the only hold on the old contents, so on success they go after the journal.
 */
#include "common/files/FileSetReplacement.h"

#include "common/files/SetAsideFile.h"
#include "common/logging/Logger.h"
#include "platform/fs/SyncFolder.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>

#include <unistd.h>

namespace Morvane::Dravik {

namespace fs = std::filesystem;
using Platform::Fs::SyncFolder;

namespace {

// One file of a set, by its names in the journal's folder.
struct Entry {
    fs::path file;
    fs::path staged;
    std::optional<fs::path> kept;
};

fs::path BackJournal(const fs::path& journal)
{
    fs::path back = journal;
    back += ".back";
    return back;
}

bool Exists(const fs::path& path)
{
    // Looks at the path itself and does not follow a symbolic link, so a dangling link counts as
    // existing. A status that cannot be read counts as absent.
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

void Remove(const fs::path& path)
{
    // A file already gone is no failure, because an interrupted clean-up may be run again over the
    // same names.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        LOG_WARNING << "Failed to remove " << path << ": " << std::strerror(errno);
    }
}

bool Rename(const fs::path& from, const fs::path& to)
{
    if (::rename(from.c_str(), to.c_str()) != 0) {
        LOG_ERROR << "Failed to rename " << from << " to " << to << ": " << std::strerror(errno);
        return false;
    }
    return true;
}

std::string JournalText(const std::vector<Entry>& entries)
{
    nlohmann::json files = nlohmann::json::array();
    for (const Entry& entry : entries) {
        // Only bare names are stored; ReadJournal joins them to the journal's own folder. A null
        // "kept" records that the file did not exist before.
        files.push_back({{"file", entry.file.filename().string()},
                         {"staged", entry.staged.filename().string()},
                         {"kept", entry.kept ? nlohmann::json(entry.kept->filename().string()) : nlohmann::json()}});
    }
    // The strict handler throws on a name that is not valid UTF-8. Writing a replacement character
    // instead would make the journal name a different file.
    return nlohmann::json{{"version", 1}, {"files", std::move(files)}}.dump(-1, ' ', false,
                                                                            nlohmann::json::error_handler_t::strict);
}

// A plain name of the folder: no separator, not "." or "..".
std::optional<fs::path> NameIn(const fs::path& folder, const nlohmann::json& name)
{
    if (!name.is_string()) {
        return std::nullopt;
    }
    const std::string text = name.get<std::string>();
    // A NUL would cut the name short once c_str() reaches a system call, which would then act on
    // another file.
    if (text.empty() || text == "." || text == ".." || text.find('/') != std::string::npos ||
        text.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    return folder / text;
}

std::optional<std::vector<Entry>> ReadJournal(const fs::path& journal)
{
    std::ifstream input(journal, std::ios::binary);
    if (!input) {
        return std::nullopt;
    }
    const std::string text((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
    // With exceptions off, text that does not parse gives a discarded value, which the is_object
    // test refuses. A "version" of the wrong type still makes value() throw; FinishInterrupted
    // catches that and treats the journal as unreadable.
    const nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
    if (!document.is_object() || document.value("version", 0) != 1 || !document.contains("files") ||
        !document["files"].is_array()) {
        return std::nullopt;
    }
    const fs::path folder = journal.parent_path();
    std::vector<Entry> entries;
    // One bad entry refuses the whole journal, so a set is not acted on in part.
    for (const nlohmann::json& file : document["files"]) {
        if (!file.is_object() || !file.contains("file") || !file.contains("staged") || !file.contains("kept")) {
            return std::nullopt;
        }
        Entry entry;
        const auto name = NameIn(folder, file["file"]);
        const auto staged = NameIn(folder, file["staged"]);
        if (!name || !staged) {
            return std::nullopt;
        }
        entry.file = *name;
        entry.staged = *staged;
        if (!file["kept"].is_null()) {
            entry.kept = NameIn(folder, file["kept"]);
            if (!entry.kept) {
                return std::nullopt;
            }
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

// A name beside the file that no file holds: "<file>.<number>.tmp".
fs::path SecondName(const fs::path& file)
{
    // One generator per thread needs no lock. Should another process take the name after the
    // check, link() fails with EEXIST rather than overwrite it.
    static thread_local std::mt19937_64 numbers{std::random_device{}()};
    for (;;) {
        fs::path name = file.parent_path() / (file.filename().string() + "." + std::to_string(numbers() >> 1) + ".tmp");
        if (!Exists(name)) {
            return name;
        }
    }
}

// Gives each of the first `replaced` entries (and, from a journal, every entry) its contents
// before back, last first; true when every one could be.
bool GiveBack(const std::vector<Entry>& entries, std::size_t replaced, const FileSetReplacement::StepWatch& watch)
{
    // A failed rename is remembered but does not stop the loop, so the remaining files still get
    // their contents back.
    bool given = true;
    for (std::size_t i = replaced; i-- > 0;) {
        const Entry& entry = entries[i];
        // Nothing was kept because no file was there before, so giving back means removing the new
        // one. Where a second name was recorded but is missing, an earlier run has already used
        // it, which lets the whole step be repeated.
        if (!entry.kept) {
            Remove(entry.file);
        } else if (Exists(*entry.kept)) {
            if (Rename(*entry.kept, entry.file)) {
                // A second name that is still the file itself (never replaced) renames to nothing.
                Remove(*entry.kept);
            } else {
                given = false;
            }
        }
        if (watch) {
            watch("given back");
        }
    }
    return given;
}

void RemoveSecondNames(const std::vector<Entry>& entries)
{
    for (const Entry& entry : entries) {
        if (entry.kept) {
            Remove(*entry.kept);
        }
    }
}

void RemoveJournal(const fs::path& journal, const FileSetReplacement::StepWatch& watch)
{
    Remove(journal);
    SyncFolder(journal.parent_path());
    if (watch) {
        watch("journal removed");
    }
}

// Takes the set back from its take-back journal: true once every file is as it was and the
// journal is gone.
bool TakeBack(const fs::path& back, const std::vector<Entry>& entries, std::size_t replaced,
              const FileSetReplacement::StepWatch& watch)
{
    // On failure the ".back" journal stays, and with it the list that FinishInterrupted needs to
    // try again.
    if (!GiveBack(entries, replaced, watch)) {
        LOG_ERROR << "Not every file of " << back << " could be given its contents back; the next start tries again";
        return false;
    }
    for (const Entry& entry : entries) {
        Remove(entry.staged);
    }
    // The folder is synced before the journal goes. Otherwise a power loss could keep the
    // journal's removal but lose the renames, with no record left to repeat them from.
    SyncFolder(back.parent_path());
    RemoveJournal(back, watch);
    return true;
}

}  // namespace

// An empty journal path is allowed: PutInPlace then undoes a failed set only within its own call,
// and FinishInterrupted does nothing. The watch may be empty too and is tested before each use.
FileSetReplacement::FileSetReplacement(fs::path journal, StepWatch watch)
    : journal_(std::move(journal)), watch_(std::move(watch))
{
}

bool FileSetReplacement::PutInPlace(const std::vector<StagedFileContents*>& files) const
{
    if (files.empty()) {
        return true;
    }
    std::vector<Entry> entries;
    entries.reserve(files.size());
    // Used only before the first commit, when no file of the set has changed, so dropping the
    // second names made so far is enough. It always returns false for the caller to pass on.
    const auto refuse = [&](const auto& why) {
        LOG_ERROR << "Failed to put " << files.size() << " files in place together: " << why;
        RemoveSecondNames(entries);
        return false;
    };
    for (StagedFileContents* staged : files) {
        if (staged->Temporary().empty()) {
            return refuse(staged->Path().string() + " is not staged");
        }
        // The journal holds bare names, so a file elsewhere could not be found again. The
        // comparison is by spelling: "/a/b" and "/a/./b" count as different folders.
        if (!journal_.empty() && staged->Path().parent_path() != journal_.parent_path()) {
            return refuse(staged->Path().string() + " lies outside the journal's folder");
        }
        Entry entry{staged->Path(), staged->Temporary(), std::nullopt};
        if (Exists(entry.file)) {
            const fs::path second = SecondName(entry.file);
            // A hard link copies no data and leaves the file in place under its own name. When a
            // rename later replaces that name, the old contents live on under the second one.
            if (::link(entry.file.c_str(), second.c_str()) != 0) {
                return refuse("its contents before could not be kept as " + second.string() + ": " +
                              std::strerror(errno));
            }
            // Set only once the link exists, so the clean-up and the journal name no link that was
            // not made.
            entry.kept = second;
        }
        entries.push_back(std::move(entry));
    }
    if (watch_) {
        watch_("contents before kept");
    }
    if (!journal_.empty()) {
        std::string text;
        try {
            text = JournalText(entries);
        } catch (const std::exception& error) {
            return refuse(std::string("the journal could not be written: ") + error.what());
        }
        // Must come before the first commit: from here on an interruption finds a record of the
        // whole set. Mode 0600 lets only the owner read and write it.
        if (!ReplaceFileContents(journal_, text, 0600)) {
            return refuse("the journal " + journal_.string() + " could not be written");
        }
        if (watch_) {
            watch_("journal written");
        }
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (files[i]->Commit(StagedFileContents::OnFailure::Keep)) {
            if (watch_) {
                watch_("replaced");
            }
            continue;
        }
        LOG_ERROR << "Failed to put " << files.size() << " files in place together: " << files[i]->Path()
                  << " could not be replaced; the files replaced before it are given their contents back";
        if (journal_.empty()) {
            GiveBack(entries, i, watch_);
            RemoveSecondNames(entries);
            return false;
        }
        const fs::path back = BackJournal(journal_);
        // This rename is the turning point: before it a restart goes forward, after it a restart
        // takes back. It must therefore precede the first file given back.
        if (!Rename(journal_, back)) {
            // The journal still says forward: the next start puts every file in place.
            for (std::size_t j = i; j < files.size(); ++j) {
                files[j]->Abandon();
            }
            LOG_ERROR << "The journal " << journal_ << " could not be turned; the next start puts the files in place";
            return false;
        }
        // Makes the turn lasting before contents move back; otherwise a power loss could bring
        // back the forward journal beside files already restored.
        SyncFolder(journal_.parent_path());
        if (watch_) {
            watch_("journal turned back");
        }
        // The staged files not yet renamed stay with their objects, which remove them.
        std::vector<Entry> replaced(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(i));
        // If the second of three files fails, i is 1 and only the first is given back;
        // RemoveSecondNames then drops the links of the other two. When TakeBack fails the links
        // must stay, as the ".back" journal still refers to them.
        if (TakeBack(back, replaced, i, watch_)) {
            RemoveSecondNames(entries);
        }
        return false;
    }
    if (!journal_.empty()) {
        // The set counts as done once the journal is gone. Dropping the second names earlier would
        // leave a restart that has to turn back with nothing to restore from.
        RemoveJournal(journal_, watch_);
    }
    RemoveSecondNames(entries);
    return true;
}

void FileSetReplacement::FinishInterrupted() const
{
    if (journal_.empty()) {
        return;
    }
    const fs::path back = BackJournal(journal_);
    const bool forward = Exists(journal_);
    if (!forward && !Exists(back)) {
        return;
    }
    // When both names exist, the forward journal is the one followed.
    const fs::path& found = forward ? journal_ : back;
    std::optional<std::vector<Entry>> entries;
    try {
        entries = ReadJournal(found);
    } catch (const std::exception&) {
        entries.reset();
    }
    if (!entries) {
        // Moving the unreadable journal away keeps the next start from meeting it again, while its
        // contents stay available under the new name.
        const SetAsideResult aside = SetAsideFile(found);
        LOG_ERROR << "The journal " << found << " of files put in place together does not read; it is set aside as "
                  << aside.keptAs << " and nothing is finished";
        return;
    }
    if (!forward) {
        LOG_WARNING << "Taking back the " << entries->size() << " files that an interrupted change put in place ("
                    << back << ")";
        // The journal does not say how many files were replaced, so every entry is handled. For a
        // file never replaced, both names are the same file: rename() does nothing and the second
        // name is then removed.
        TakeBack(back, *entries, entries->size(), watch_);
        return;
    }
    LOG_WARNING << "Putting in place the " << entries->size() << " files of an interrupted change (" << journal_
                << ")";
    for (const Entry& entry : *entries) {
        // A staged file that is gone was renamed already.
        if (!Exists(entry.staged)) {
            continue;
        }
        if (::rename(entry.staged.c_str(), entry.file.c_str()) != 0) {
            LOG_ERROR << "Failed to rename " << entry.staged << " to " << entry.file << ": " << std::strerror(errno)
                      << "; the files of the change are given their contents back";
            // Entries renamed by the interrupted run count as well, so the whole set is taken
            // back, not just this loop's part. If the journal cannot be turned, it still says
            // forward and the next start tries that again.
            if (Rename(journal_, back)) {
                SyncFolder(journal_.parent_path());
                if (watch_) {
                    watch_("journal turned back");
                }
                TakeBack(back, *entries, entries->size(), watch_);
            }
            return;
        }
        SyncFolder(journal_.parent_path());
        if (watch_) {
            watch_("replaced");
        }
    }
    RemoveJournal(journal_, watch_);
    RemoveSecondNames(*entries);
}

}  // namespace Morvane::Dravik
