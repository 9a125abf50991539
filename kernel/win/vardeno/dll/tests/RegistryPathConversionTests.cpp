/*
 * Checks the conversion of registry paths between the client's form and the kernel's, in both
 * directions, with tables of input, output and status. The functions change the string in place,
 * so the text is checked after a failure too.
 */
#include "kernel/win/vardeno/dll/RegistryPathConversion.h"

#include <gtest/gtest.h>

using namespace Morvane::Kernel::Vardeno::Dll;

namespace {

struct Case {
    const wchar_t* input;
    const wchar_t* output;
    std::uint32_t status;
};

TEST(RegistryPathConversion, ClientFormBecomesKernelForm)
{
    // This direction puts the path in capitals, even when it is refused: HKLM\Software returns 50
    // and still becomes HKLM\SOFTWARE. The current user becomes a * in place of the SID, and a
    // root without a subkey is refused.
    const Case cases[] = {
        {L"hkey_local_machine\\Software\\X", L"\\REGISTRY\\MACHINE\\SOFTWARE\\X", 0},
        {L"HKEY_CURRENT_USER\\Software", L"\\REGISTRY\\USER\\*\\SOFTWARE", 0},
        {L"HKEY_CLASSES_ROOT\\.txt", L"\\REGISTRY\\MACHINE\\SOFTWARE\\CLASSES\\.TXT", 0},
        {L"HKEY_CURRENT_CONFIG\\System",
         L"\\REGISTRY\\MACHINE\\SYSTEM\\CURRENTCONTROLSET\\HARDWARE PROFILES\\CURRENT\\SYSTEM", 0},
        {L"HKEY_USERS\\S-1-5-18\\a", L"\\REGISTRY\\USER\\S-1-5-18\\A", 0},
        {L"\\Registry\\Machine\\System", L"\\REGISTRY\\MACHINE\\SYSTEM", 0},
        {L"\\REGISTRY\\USER\\*\\X", L"\\REGISTRY\\USER\\*\\X", 0},
        {L"HKLM\\Software", L"HKLM\\SOFTWARE", 50},
        {L"HKEY_LOCAL_MACHINE", L"HKEY_LOCAL_MACHINE", 50},
        {L"", L"", 50},
    };
    for (const Case& c : cases) {
        std::wstring path = c.input;
        EXPECT_EQ(ConvertRegistryPath(path), c.status) << path;
        EXPECT_EQ(path, c.output);
    }
}

TEST(RegistryPathConversion, KernelFormBecomesClientForm)
{
    // This direction keeps the case of what follows the root. Paths already in client form pass
    // with status 0, and refused ones stay exactly as they were.
    const Case cases[] = {
        {L"\\REGISTRY\\MACHINE\\Software\\Classes", L"HKEY_LOCAL_MACHINE\\Software\\Classes", 0},
        {L"\\registry\\user\\S-1-5-18\\Foo", L"HKEY_USERS\\S-1-5-18\\Foo", 0},
        {L"\\REGISTRY\\Machine\\Software\\x", L"HKEY_LOCAL_MACHINE\\Software\\x", 0},
        {L"HKEY_USERS\\x\\Y", L"HKEY_USERS\\x\\Y", 0},
        {L"hkey_local_machine\\y", L"hkey_local_machine\\y", 0},
        {L"\\REGISTRY\\A", L"\\REGISTRY\\A", 50},
        {L"\\REGISTRY\\A\\B", L"\\REGISTRY\\A\\B", 50},
        {L"\\REGISTRY\\MACHINE", L"\\REGISTRY\\MACHINE", 50},
    };
    for (const Case& c : cases) {
        std::wstring path = c.input;
        EXPECT_EQ(ConvertKernelRegistryPath(path), c.status) << path;
        EXPECT_EQ(path, c.output);
    }
}

}  // namespace
