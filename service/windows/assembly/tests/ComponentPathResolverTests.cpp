// Paths below the component folder, with placeholders; and the refusal of a folder that is not
// absolute.

#include "service/windows/assembly/ComponentPathResolver.h"

#include <gtest/gtest.h>

#include <stdexcept>

using Morvane::Dravik::Tervalis::ComponentPathResolver;

// Both placeholders are registered before any path is resolved; one holds a relative value and the
// other an absolute one.
TEST(ComponentPathResolver, ResolvesRelativePathsBelowTheFolderAndReplacesKnownPlaceholders)
{
    ComponentPathResolver resolver(L"C:\\ProgramData\\Morvane\\Tervalis");
    resolver.Register(L"cache", L"Cache\\v2");
    resolver.Register(L"drive", L"D:\\Store");
    // "x/{cache}" becomes "x\Cache\v2" below the folder, its slash turned into a backslash.
    // "{drive}\a" becomes absolute by replacement and gets no prefix. A path that starts absolute
    // keeps even a known placeholder, and an unknown one stays as text.
    const struct {
        const wchar_t* path;
        bool prefix;
        const wchar_t* resolved;
    } cases[] = {
        {L"Logs", true, L"C:\\ProgramData\\Morvane\\Tervalis\\Logs"},
        {L"Logs", false, L"Logs"},
        {L"{cache}\\a.bin", true, L"C:\\ProgramData\\Morvane\\Tervalis\\Cache\\v2\\a.bin"},
        {L"x/{cache}", true, L"C:\\ProgramData\\Morvane\\Tervalis\\x\\Cache\\v2"},
        {L"{other}\\a.bin", true, L"C:\\ProgramData\\Morvane\\Tervalis\\{other}\\a.bin"},
        {L"{cache}x\\a", false, L"{cache}x\\a"},
        {L"{drive}\\a", true, L"D:\\Store\\a"},
        {L"\\Windows\\a", true, L"\\Windows\\a"},
        {L"D:\\x\\{cache}", true, L"D:\\x\\{cache}"},
        {L"", true, L"C:\\ProgramData\\Morvane\\Tervalis"},
    };
    for (const auto& c : cases) {
        // The path is printed on failure, as the rows have no names.
        EXPECT_EQ(resolver.Resolve(c.path, c.prefix), c.resolved) << c.path;
    }
}

TEST(ComponentPathResolver, RefusesAFolderThatIsNotAbsolute)
{
    // "C:Tervalis" has a drive but no root, and "\ProgramData" a root but no drive; Windows
    // resolves both against current state, so neither is absolute.
    for (const wchar_t* folder : {L"", L"Morvane\\Tervalis", L"C:Tervalis", L"\\ProgramData"}) {
        try {
            ComponentPathResolver resolver(folder);
            ADD_FAILURE() << "accepted " << folder;
        } catch (const std::logic_error& error) {
            EXPECT_STREQ(error.what(), "Component path must be an absolute path");
        }
    }
}
