/*
 * Keeps the mask records in a linked list for their order and, beside it, a hash index from key to
 * list position. Put and Remove look the key up and then touch one node. This works because list
 * iterators outlive changes to other nodes.
 */
#include "kernel/win/vardeno/sim/FileMaskList.h"

#include "platform/text/CaseFolding.h"
#include "platform/text/TextConversion.h"

#include <iterator>

namespace Morvane::Platform::DriverSim {

FileMaskList::FileMaskList(std::initializer_list<FileMaskRecord> records)
{
    // A repeated mask keeps the first one's place and the last one's range.
    for (const FileMaskRecord& record : records) {
        Put(record);
    }
}

FileMaskList::FileMaskList(const std::vector<FileMaskRecord>& records)
{
    for (const FileMaskRecord& record : records) {
        Put(record);
    }
}

FileMaskList::FileMaskList(const FileMaskList& other) : records_(other.records_)
{
    // Copied iterators would still point into the other object's list, so the index is built anew.
    Reindex();
}

FileMaskList& FileMaskList::operator=(const FileMaskList& other)
{
    if (this != &other) {
        records_ = other.records_;
        Reindex();
    }
    return *this;
}

void FileMaskList::Put(FileMaskRecord record)
{
    // Taken before the record is moved from.
    std::wstring key = KeyOf(record.mask, record.type);
    if (const auto found = index_.find(key); found != index_.end()) {
        *found->second = std::move(record);
        return;
    }
    records_.push_back(std::move(record));
    index_.emplace(std::move(key), std::prev(records_.end()));
}

bool FileMaskList::Remove(std::u16string_view mask, std::uint32_t type)
{
    const auto found = index_.find(KeyOf(mask, type));
    if (found == index_.end()) {
        return false;
    }
    // The node goes first, since the index entry holds its iterator.
    records_.erase(found->second);
    index_.erase(found);
    return true;
}

std::wstring FileMaskList::KeyOf(std::u16string_view mask, std::uint32_t type)
{
    std::wstring key(1, static_cast<wchar_t>(type));
    key += Text::ToUpper(Text::Utf16ToWide(mask));
    return key;
}

void FileMaskList::Reindex()
{
    index_.clear();
    for (auto record = records_.begin(); record != records_.end(); ++record) {
        index_.emplace(KeyOf(record->mask, record->type), record);
    }
}

}  // namespace Morvane::Platform::DriverSim
