#pragma once

// A session's file masks in the order they were first added, found by type and text without a
// walk of the list: a client may send a hundred thousand of them (a user's exclusion list), and
// each addition or removal costs the same whatever the list holds.
//
//   FileMaskList masks;
//   masks.Put(FileMaskRecord{u"C:\\Data\\*", 1, 0, 0});     // added
//   masks.Put(FileMaskRecord{u"c:\\data\\*", 1, 0, 4096});  // replaces it, in its place
//   masks.Remove(u"C:\\DATA\\*", 1);                        // true: it was there
//   for (const FileMaskRecord& mask : masks) { ... }        // in the order of first addition
//
// Texts compare without regard to letter case (platform/text/CaseFolding.h); a mask of another
// type is another mask. Not thread-safe: the session table's lock guards it.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace Morvane::Platform::DriverSim {

struct FileMaskRecord {
    std::u16string mask;
    std::uint32_t type = 0;
    std::uint64_t rangeStart = 0;
    std::uint32_t rangeSize = 0;  // 0: to the end of the file

    bool operator==(const FileMaskRecord&) const = default;
};

class FileMaskList {
public:
    using const_iterator = std::list<FileMaskRecord>::const_iterator;

    FileMaskList() = default;
    // The records as Put adds them one after another.
    FileMaskList(std::initializer_list<FileMaskRecord> records);
    FileMaskList(const std::vector<FileMaskRecord>& records);
    FileMaskList(const FileMaskList& other);
    FileMaskList(FileMaskList&&) noexcept = default;
    FileMaskList& operator=(const FileMaskList& other);
    FileMaskList& operator=(FileMaskList&&) noexcept = default;

    // Adds the mask at the end, or replaces the one of the same type and text where it stands.
    void Put(FileMaskRecord record);
    // Whether a mask of the type and text was there to remove.
    bool Remove(std::u16string_view mask, std::uint32_t type);

    const_iterator begin() const noexcept { return records_.begin(); }
    const_iterator end() const noexcept { return records_.end(); }
    std::size_t size() const noexcept { return records_.size(); }
    bool empty() const noexcept { return records_.empty(); }

private:
    // The type as the first character, then the text in upper case.
    static std::wstring KeyOf(std::u16string_view mask, std::uint32_t type);
    void Reindex();

    std::list<FileMaskRecord> records_;
    std::unordered_map<std::wstring, std::list<FileMaskRecord>::iterator> index_;
};

}  // namespace Morvane::Platform::DriverSim
