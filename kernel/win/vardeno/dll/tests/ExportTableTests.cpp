// The shared library exports its 34 functions and nothing else.

#include <gtest/gtest.h>

#include <elf.h>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

// The names of the symbols the ELF file defines in its dynamic symbol table.
std::set<std::string> DefinedDynamicSymbols(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> file{std::istreambuf_iterator<char>(in), {}};
    std::set<std::string> names;
    // A file that cannot be opened reads as empty and gives an empty set, so the comparison in the
    // test fails instead of a header being read past the end of the buffer.
    if (file.size() < sizeof(Elf64_Ehdr)) {
        return names;
    }
    const auto& header = *reinterpret_cast<const Elf64_Ehdr*>(file.data());
    const auto* sections = reinterpret_cast<const Elf64_Shdr*>(file.data() + header.e_shoff);
    for (int i = 0; i < header.e_shnum; ++i) {
        // The dynamic symbol table is what the loader resolves against. The full symbol table also
        // lists internal names, which are no exports, so it must stay out of the result.
        if (sections[i].sh_type != SHT_DYNSYM) {
            continue;
        }
        // For a dynamic symbol table, sh_link is the index of the section with its strings, and
        // st_name is an offset into that section.
        const char* strings = file.data() + sections[sections[i].sh_link].sh_offset;
        const auto* symbols = reinterpret_cast<const Elf64_Sym*>(file.data() + sections[i].sh_offset);
        for (std::size_t s = 0; s < sections[i].sh_size / sizeof(Elf64_Sym); ++s) {
            // An undefined section index marks a name the library imports. The table's first entry
            // is a null symbol without a name, which the second test drops too.
            if (symbols[s].st_shndx != SHN_UNDEF && symbols[s].st_name != 0) {
                names.insert(strings + symbols[s].st_name);
            }
        }
    }
    return names;
}

TEST(ExportTable, HoldsExactlyTheThirtyFourFunctions)
{
    const std::set<std::string> expected = {
        "VardenoAddFileMask", "VardenoCleanupSnapshotsByProcess", "VardenoCreateSession", "VardenoDeleteSession",
        "VardenoDone", "VardenoGetBasicSessionInformation", "VardenoGetModifiedFilesByConnection",
        "VardenoGetModifiedFilesByProcess", "VardenoGetNetworkConnectionInformation",
        "VardenoGetNumberOfModifiedFilesByConnection", "VardenoGetNumberOfModifiedFilesByProcess",
        "VardenoGetProcessInformation", "VardenoInit", "VardenoRemoveFileMask", "VardenoRestoreFilesModifiedByProcess",
        "VardenoResumeProcessInjectedThreads", "VardenoSelfDefenseAddFileItem", "VardenoSelfDefenseAddFileItemEx",
        "VardenoSelfDefenseAddProcessItem", "VardenoSelfDefenseAddProcessItemEx", "VardenoSelfDefenseAddRegistryItem",
        "VardenoSelfDefenseAddRegistryItemEx", "VardenoSelfDefenseRemoveFileItem", "VardenoSelfDefenseRemoveProcessItem",
        "VardenoSelfDefenseRemoveRegistryItem", "VardenoSetConnectionTrustStatus", "VardenoSetFeaturesEnabled",
        "VardenoSetImageFileTrustStatus", "VardenoSetProcessTrustStatus", "VardenoSetStackTraceMode",
        "VardenoStartSession", "VardenoStopSession", "VardenoSuspendProcessInjectedThreads",
        "VardenoTerminateProcessInjectedThreads"};
    // A set swallows duplicates, so a name entered twice above would leave 33 here. This checks
    // the list itself before the library is held against it.
    ASSERT_EQ(expected.size(), 34u);
    // Equality works both ways: a missing function fails, and so does an extra symbol that became
    // visible.
    EXPECT_EQ(DefinedDynamicSymbols(VARDENO_DRIVER_API_LIBRARY), expected);
}

}  // namespace
