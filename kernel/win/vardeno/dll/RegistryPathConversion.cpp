/*
 * Rewrites the root at the front of a registry path by looking it up in a table of prefix pairs,
 * one table for each direction. Both functions compare upper-cased text, stop at the first row
 * that fits and keep no state between calls.
 */
#include "kernel/win/vardeno/dll/RegistryPathConversion.h"

#include "platform/errors/Win32Error.h"

#include <algorithm>
#include <cwctype>
#include <string_view>

namespace Morvane::Kernel::Vardeno::Dll {

namespace {

using Morvane::Platform::Error::NotSupported;
using Morvane::Platform::Error::Success;

struct RootForms {
    std::wstring_view client;
    std::wstring_view kernel;
};

// In the order of the client forms as text.
constexpr RootForms kClientToKernel[] = {
    {L"HKEY_CLASSES_ROOT\\", L"\\REGISTRY\\MACHINE\\SOFTWARE\\CLASSES\\"},
    {L"HKEY_CURRENT_CONFIG\\", L"\\REGISTRY\\MACHINE\\SYSTEM\\CURRENTCONTROLSET\\HARDWARE PROFILES\\CURRENT\\"},
    {L"HKEY_CURRENT_USER\\", L"\\REGISTRY\\USER\\*\\"},
    {L"HKEY_LOCAL_MACHINE\\", L"\\REGISTRY\\MACHINE\\"},
    {L"HKEY_USERS\\", L"\\REGISTRY\\USER\\"},
};

// The other three client roots have no row because their kernel forms lie below these two
// prefixes: a key under HKEY_CURRENT_USER comes back below HKEY_USERS.
constexpr RootForms kKernelToClient[] = {
    {L"HKEY_LOCAL_MACHINE\\", L"\\REGISTRY\\MACHINE\\"},
    {L"HKEY_USERS\\", L"\\REGISTRY\\USER\\"},
};

void UpperCase(std::wstring& text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](wchar_t c) { return static_cast<wchar_t>(std::towupper(static_cast<std::wint_t>(c))); });
}

}  // namespace

std::uint32_t ConvertRegistryPath(std::wstring& path)
{
    UpperCase(path);
    for (const RootForms& root : kClientToKernel) {
        // Testing the kernel form too lets an already converted path succeed, changed only in
        // case.
        if (path.starts_with(root.kernel)) {
            return Success;
        }
        if (path.starts_with(root.client)) {
            path.replace(0, root.client.size(), root.kernel);
            return Success;
        }
    }
    return NotSupported;
}

std::uint32_t ConvertKernelRegistryPath(std::wstring& path)
{
    // Matching on a copy keeps the caller's case. The mapping is one wchar_t to one, so the prefix
    // length also fits path: "\Registry\Machine\Software" becomes "HKEY_LOCAL_MACHINE\Software".
    std::wstring upper = path;
    UpperCase(upper);
    for (const RootForms& root : kKernelToClient) {
        if (upper.starts_with(root.client)) {
            return Success;
        }
        if (upper.starts_with(root.kernel)) {
            path.replace(0, root.kernel.size(), root.client);
            return Success;
        }
    }
    return NotSupported;
}

}  // namespace Morvane::Kernel::Vardeno::Dll
