/*
 * Keeps a session's watch and protection lists and answers whether a path, registry key or process
 * falls under an entry. The Put, Add and Remove functions change the lists held in the session,
 * and the removals report whether anything went. The matching functions convert UTF-16 masks to
 * wide text and leave the comparison to the shared wildcard and listed-path helpers. WatchingMask
 * ties the two halves together, running each file mask through MatchesPathMask and IsExcludeMask.
 */
#include "kernel/win/vardeno/sim/WatchLists.h"

#include "platform/paths/ListedPath.h"
#include "platform/paths/WindowsPath.h"
#include "platform/text/CaseFolding.h"
#include "platform/text/TextConversion.h"
#include "platform/text/Wildcard.h"

#include <algorithm>

namespace Morvane::Platform::DriverSim {

namespace {

bool SameMask(std::u16string_view a, std::u16string_view b)
{
    return Text::EqualsNoCase(Text::Utf16ToWide(a), Text::Utf16ToWide(b));
}

}  // namespace

void PutFileMask(DriverSession& session, FileMaskRecord mask)
{
    session.fileMasks.Put(std::move(mask));
}

bool RemoveFileMask(DriverSession& session, std::u16string_view mask, std::uint32_t type)
{
    return session.fileMasks.Remove(mask, type);
}

void AddFileItem(DriverSession& session, FileItemRecord item)
{
    session.fileItems.push_back(std::move(item));
}

void AddRegistryItem(DriverSession& session, RegistryItemRecord item)
{
    session.registryItems.push_back(std::move(item));
}

void PutProtectedProcess(DriverSession& session, ProtectedProcess item)
{
    // Erasing first keeps one item per process id. The lambda reads `item` by reference, so the
    // move into the list must come after it.
    std::erase_if(session.processItems, [&](const ProtectedProcess& existing) {
        return existing.record.processId == item.record.processId;
    });
    session.processItems.push_back(std::move(item));
}

bool RemoveFileItem(DriverSession& session, std::u16string_view mask)
{
    return std::erase_if(session.fileItems, [&](const FileItemRecord& item) { return SameMask(item.mask, mask); }) != 0;
}

std::u16string RegistryItemText(const RegistryItemRecord& item)
{
    if (item.valueMask.empty() || item.valueMask == u"*") {
        return item.keyMask;
    }
    return item.keyMask + u"\\" + item.valueMask;
}

bool RemoveRegistryItem(DriverSession& session, std::u16string_view itemText)
{
    // Items are compared by their joined text, so each stored item is rebuilt for the comparison:
    // key mask `A\B` with value mask `Run` is removed by `a\b\run`, not by `A\B`.
    return std::erase_if(session.registryItems, [&](const RegistryItemRecord& item) {
               return SameMask(RegistryItemText(item), itemText);
           }) != 0;
}

bool RemoveProtectedProcess(DriverSession& session, std::uint64_t processId)
{
    return std::erase_if(session.processItems,
                         [&](const ProtectedProcess& item) { return item.record.processId == processId; }) != 0;
}

bool MatchesPathMask(std::u16string_view mask, std::wstring_view dosPath)
{
    const std::wstring wideMask = Text::Utf16ToWide(mask);
    // Without a backslash only the last path component counts: `*.docx` is tried against `a.docx`,
    // not against `C:\Users\Public\a.docx`.
    if (wideMask.find(L'\\') == std::wstring::npos) {
        return Text::MatchesWildcard(wideMask, Paths::FileName(dosPath), Text::Case::Insensitive);
    }
    // A path without wildcards names a folder as well: it covers everything under it.
    return Paths::ListedPathCovers(wideMask, dosPath);
}

bool IsExcludeMask(std::uint32_t type) noexcept
{
    // The lowest bit decides: 3 & 1 is 1, an exclude mask, while 2 & 1 is 0, an include mask.
    return (type & 1u) != 0;
}

// The result points into the session's own list, so use it before that list changes. Null means
// that no include mask matched or that an exclude mask did.
const FileMaskRecord* WatchingMask(const DriverSession& session, std::wstring_view dosPath)
{
    const FileMaskRecord* watching = nullptr;
    for (const FileMaskRecord& mask : session.fileMasks) {
        if (!MatchesPathMask(mask.mask, dosPath)) {
            continue;
        }
        if (IsExcludeMask(mask.type)) {
            return nullptr;
        }
        // The first matching include mask is kept, but the loop goes on, because an exclude mask
        // later in the list still overrides it.
        if (watching == nullptr) {
            watching = &mask;
        }
    }
    return watching;
}

bool MatchesRegistryMask(std::u16string_view mask, std::u16string_view text)
{
    return Text::MatchesWildcard(Text::Utf16ToWide(mask), Text::Utf16ToWide(text), Text::Case::Insensitive);
}

bool CoversRegistryKey(std::u16string_view keyMask, std::u16string_view key)
{
    return Paths::ListedPathCovers(Text::Utf16ToWide(keyMask), Text::Utf16ToWide(key));
}

bool Protects(const ProtectedProcess& item, std::uint32_t processId)
{
    // The pinned process may be absent, so it is tested before use. The running check keeps an
    // ended process's item from covering a later holder of the same pid.
    return item.process && item.process->Id() == processId && item.process->IsRunning();
}

}  // namespace Morvane::Platform::DriverSim
