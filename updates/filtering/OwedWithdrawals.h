#pragma once

// What the user lists took out of their stored documents and the driver may still hold: the
// withdrawals they owe it. A list notes what a change withdraws before the document that no
// longer holds it is saved, and the note goes once the driver has been sent every withdrawal of
// it; so after a death or a stop that cut them short, the next session start knows what to
// withdraw, though the driver cannot be asked what it holds.
//
//   OwedWithdrawals owed(dataFolder / "OwedWithdrawals.json");
//   const auto note = owed.Owe(L"User Exclusions", {L"C:\\Old"});   // kept in the file at once
//   owed.Paid(note);                                                  // every withdrawal was sent
//   owed.OwedBy(L"User Exclusions");                                  // {{note}, {L"C:\\Old"}} until then
//
// File: UTF-8 JSON, written whole to a temporary file and renamed over the file at every change
// (kept from a death, not from a crash of the machine), mode 0600:
//   {"version":1,"notes":[{"note":7,"list":"User Exclusions","items":["C:\\Old", ...]}, ...]}
// A note's number is above every number of the file. A file that does not read as that is logged
// at warning level, set aside as "<file>.unreadable" and taken as empty. Without a file path the
// notes live in memory only. A failed write is logged at error level; the notes stay in memory.
//
// Threads: any; one lock, held while the notes change and the file is written.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace Morvane::Dravik::Tervalis {

class OwedWithdrawals {
public:
    // The file's name in the data folder.
    static constexpr const wchar_t* FileName = L"OwedWithdrawals.json";

    using Note = std::uint64_t;
    struct Owed {
        std::vector<Note> notes;
        std::vector<std::wstring> items;  // the notes' items in their order, each once
    };

    OwedWithdrawals() = default;
    explicit OwedWithdrawals(std::filesystem::path file);

    // Notes the list's items; `items` must not be empty.
    Note Owe(const std::wstring& list, const std::vector<std::wstring>& items);
    // The note is paid (or was never needed); an unknown note is ignored.
    void Paid(Note note);
    void Paid(const std::vector<Note>& notes);
    Owed OwedBy(const std::wstring& list) const;

private:
    struct Entry {
        std::wstring list;
        std::vector<std::wstring> items;
    };
    void Load();
    void Write() const;

    const std::filesystem::path file_;
    mutable std::mutex mutex_;
    std::map<Note, Entry> notes_;
    Note next_ = 1;
};

}  // namespace Morvane::Dravik::Tervalis
