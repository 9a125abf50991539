#pragma once

// Test helper: an ELF core file read back, to check what a crash dump holds.
//
//   CoreFile core(dir.Path() / "program.dmp");        // ADD_FAILURE on a file that is no core
//   EXPECT_EQ(core.Header().e_type, ET_CORE);
//   const CoreNote* status = core.FindNote(NT_PRSTATUS);
//   std::optional<std::string> bytes = core.Memory(address, 16);   // as the process held them

#include <elf.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace Morvane::Testing {

struct CoreNote {
    std::string name;         // "CORE"
    std::uint32_t type = 0;   // NT_PRSTATUS, ...
    std::string description;  // the note's bytes
};

class CoreFile {
public:
    // Reads the whole file; a file that is not a 64-bit ELF file, or whose headers or notes lie
    // beyond its end, is reported as a test failure and reads as empty.
    explicit CoreFile(const std::filesystem::path& path);

    bool Valid() const { return valid_; }
    const Elf64_Ehdr& Header() const { return header_; }
    const std::vector<Elf64_Phdr>& Segments() const { return segments_; }
    const std::vector<CoreNote>& Notes() const { return notes_; }
    const std::string& Bytes() const { return bytes_; }

    // The first note of the type, or null.
    const CoreNote* FindNote(std::uint32_t type) const;
    // The memory at the address as the file holds it (a PT_LOAD segment with file contents), or
    // nothing when no segment holds all of it.
    std::optional<std::string> Memory(std::uint64_t address, std::size_t size) const;

private:
    bool Parse();

    std::string bytes_;
    bool valid_ = false;
    Elf64_Ehdr header_{};
    std::vector<Elf64_Phdr> segments_;
    std::vector<CoreNote> notes_;
};

}  // namespace Morvane::Testing
