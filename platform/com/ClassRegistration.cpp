/*
 * Reads from the registry how a COM class is served and derives the path of its endpoint.
 * FindClassRegistration goes from the class key through its AppID to the service name.
 * PrepareEndpointFolder creates and checks the folder in which the paths of ClassEndpoint lie.
 */
#include "platform/com/ClassRegistration.h"

#include "platform/device/RunFolder.h"
#include "platform/errors/Win32Error.h"
#include "platform/registry/Registry.h"
#include "platform/registry/RegistryValues.h"
#include "platform/text/TextConversion.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace Morvane::Platform::Com {

using namespace Morvane::Platform::Registry;

std::optional<ClassRegistration> FindClassRegistration(const ComGuid& clsid)
{
    Key classKey;
    if (OpenKey(Predefined(Root::ClassesRoot), L"CLSID\\" + GuidText(clsid), Access::Read, classKey) != Error::Success) {
        return std::nullopt;
    }
    ClassRegistration registration;
    // A missing server key leaves the text empty; only a missing class key makes the lookup fail.
    registration.localServer = GetString(classKey, L"LocalServer32", L"").value_or(L"");
    if (const std::optional<std::wstring> appId = GetString(classKey, L"AppID")) {
        registration.localService =
            GetString(Predefined(Root::ClassesRoot), L"AppID\\" + *appId, L"LocalService").value_or(L"");
    }
    return registration;
}

std::filesystem::path EndpointFolder()
{
    return Device::RunFolder() / "com";
}

std::filesystem::path ClassEndpoint(const ComGuid& clsid)
{
    return EndpointFolder() / Text::WideToUtf8(GuidText(clsid));
}

std::uint32_t PrepareEndpointFolder()
{
    // The parent comes first, since mkdir creates just the last level.
    if (const std::uint32_t status = Device::PrepareRunFolder(); status != Error::Success) {
        return status;
    }
    const std::filesystem::path folder = EndpointFolder();
    // An existing folder is no failure, but it has to pass the same checks below.
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
        return Win32ErrorFromErrno(errno);
    }
    struct stat status {};
    // Unlike stat, lstat doesn't follow a symbolic link, so a link in the folder's place fails the
    // directory test.
    if (::lstat(folder.c_str(), &status) != 0) {
        return Win32ErrorFromErrno(errno);
    }
    const bool trustedOwner = status.st_uid == ::geteuid() || status.st_uid == 0;
    if (!S_ISDIR(status.st_mode) || !trustedOwner || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return Error::AccessDenied;
    }
    return Error::Success;
}

}  // namespace Morvane::Platform::Com
