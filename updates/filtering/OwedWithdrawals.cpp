/*
 * Keeps a record, in memory and in a JSON file, of withdrawals that lists still owe the driver, so
 * that they outlast the process. Owe stores items under a new note number, Paid erases notes by
 * number, and OwedBy gathers what a list has left, including notes loaded at construction. Owe has
 * to come before the sending, or a death in between leaves no trace. With an empty file path the
 * record lives in memory only.
 */
#include "updates/filtering/OwedWithdrawals.h"

#include "common/files/ReplaceFileContents.h"
#include "common/logging/Logger.h"
#include "common/windows/QuotedUtf8.h"
#include "platform/text/TextConversion.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>
#include <unordered_set>

namespace Morvane::Dravik::Tervalis {

OwedWithdrawals::OwedWithdrawals(std::filesystem::path file) : file_(std::move(file))
{
    // Needs no lock, as no other thread can know the object yet.
    Load();
}

OwedWithdrawals::Note OwedWithdrawals::Owe(const std::wstring& list, const std::vector<std::wstring>& items)
{
    std::lock_guard lock(mutex_);
    const Note note = next_++;
    notes_.emplace(note, Entry{list, items});
    Write();
    return note;
}

void OwedWithdrawals::Paid(Note note)
{
    Paid(std::vector<Note>{note});
}

// Notes that are unknown or already paid are ignored, and the file is rewritten at most once for
// the whole batch.
void OwedWithdrawals::Paid(const std::vector<Note>& notes)
{
    std::lock_guard lock(mutex_);
    std::size_t erased = 0;
    for (const Note note : notes) {
        erased += notes_.erase(note);
    }
    if (erased != 0) {
        Write();
    }
}

// With B in two notes, {A, B} and {B, C}, the items are A, B and C once each, yet both note
// numbers are returned so that Paid can clear both.
OwedWithdrawals::Owed OwedWithdrawals::OwedBy(const std::wstring& list) const
{
    std::lock_guard lock(mutex_);
    Owed owed;
    std::unordered_set<std::wstring> seen;
    for (const auto& [note, entry] : notes_) {
        if (entry.list != list) {
            continue;
        }
        owed.notes.push_back(note);
        for (const std::wstring& item : entry.items) {
            if (seen.insert(item).second) {
                owed.items.push_back(item);
            }
        }
    }
    return owed;
}

void OwedWithdrawals::Load()
{
    if (file_.empty()) {
        return;
    }
    std::ifstream input(file_, std::ios::binary);
    // A file that cannot be opened, as when none has been written yet, means nothing is owed.
    if (!input) {
        return;
    }
    try {
        const nlohmann::json document = nlohmann::json::parse(input);
        if (document.at("version").get<int>() != 1) {
            throw std::runtime_error("unknown version");
        }
        for (const nlohmann::json& entry : document.at("notes")) {
            Entry read{Platform::Text::Utf8ToWide(entry.at("list").get<std::string>()), {}};
            for (const nlohmann::json& item : entry.at("items")) {
                read.items.push_back(Platform::Text::Utf8ToWide(item.get<std::string>()));
            }
            const Note note = entry.at("note").get<Note>();
            // Moves past each loaded number: after notes 3 and 7 the next is at least 8. Otherwise
            // Owe could draw a number in use, and its emplace would store nothing.
            next_ = std::max(next_, note + 1);
            notes_.insert_or_assign(note, std::move(read));
        }
    } catch (const std::exception& error) {
        // Entries read before the error are dropped too, so a damaged record is never half used.
        // The rename keeps its contents from being replaced by the next Write.
        notes_.clear();
        LOG_WARNING << "The record of withdrawals owed to the driver " << Common::Windows::QuotedForLog(file_.wstring())
                    << " is unreadable (" << error.what() << "); it is set aside and taken as empty";
        std::error_code ignored;
        std::filesystem::rename(file_, file_.string() + ".unreadable", ignored);
    }
}

// Expects `mutex_` to be held. The whole record is written each time, so after a failure, which is
// only logged, the next successful write catches up.
void OwedWithdrawals::Write() const
{
    if (file_.empty()) {
        return;
    }
    nlohmann::json notes = nlohmann::json::array();
    for (const auto& [note, entry] : notes_) {
        nlohmann::json items = nlohmann::json::array();
        for (const std::wstring& item : entry.items) {
            items.push_back(Platform::Text::WideToUtf8(item));
        }
        notes.push_back({{"note", note}, {"list", Platform::Text::WideToUtf8(entry.list)}, {"items", std::move(items)}});
    }
    const nlohmann::json document{{"version", 1}, {"notes", std::move(notes)}};
    if (!ReplaceFileContents(file_, document.dump(), 0600, FileSync::None)) {
        LOG_ERROR << "Failed to write the record of withdrawals owed to the driver "
                  << Common::Windows::QuotedForLog(file_.wstring()) << "; a death before they are sent leaves them held";
    }
}

}  // namespace Morvane::Dravik::Tervalis
