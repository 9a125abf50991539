/*
 * Decides whether an image counts as the maker's own: a trusted thumbprint settles it, and
 * otherwise a critical issuee does, with signers that IsMicrosoftSigned recognizes held to images
 * under the Windows folder.
 */
#include "protection/processes/windows/ProcessInfoCollection.h"

#include "common/windows/PathMask.h"
#include "common/windows/SystemRootFolder.h"

namespace Morvane::Dravik::Tervalis::Protection::Windows {

namespace {

std::wstring WindowsFolderMask()
{
    std::wstring folder = Common::Windows::GetSystemRootFolder();
    if (folder.back() != L'\\') {
        folder += L'\\';
    }
    return folder + L'*';
}

}  // namespace

ProcessInfoCollection::ProcessInfoCollection(const Common::ClockInterface& clock, PidHolder pidHolder)
    : Protection::ProcessInfoCollection(clock, std::move(pidHolder)), windowsFolderMask_(WindowsFolderMask())
{
}

bool ProcessInfoCollection::IsMorvaneSigned(const FileInfo& info)
{
    if (HasTrustedThumbprint(info)) {
        return true;
    }
    if (!HasCriticalIssuee(info)) {
        return false;
    }
    return !IsMicrosoftSigned(info) || Common::Windows::PathMatchesMask(windowsFolderMask_, info.Path);
}

}  // namespace Morvane::Dravik::Tervalis::Protection::Windows
