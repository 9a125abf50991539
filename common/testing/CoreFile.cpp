/*
 * Loads a whole core file into memory and parses it once, in the constructor. Parse copies out the
 * header, the segments and the notes, checking sizes against the file as it goes; the lookups then
 * work on those copies and on the loaded bytes.
 */
#include "common/testing/CoreFile.h"

#include "common/testing/FileText.h"

#include <gtest/gtest.h>

#include <cstring>

namespace Morvane::Testing {

namespace {

std::uint64_t AlignUp4(std::uint64_t value)
{
    // For example 5 becomes 8 / 4 * 4 = 8, and 8 stays 11 / 4 * 4 = 8.
    return (value + 3) / 4 * 4;
}

}  // namespace

CoreFile::CoreFile(const std::filesystem::path& path) : bytes_(ReadFileText(path))
{
    valid_ = Parse();
    // Parse may fail halfway, so the segments and notes read up to then are dropped; the header
    // and the bytes stay.
    if (!valid_) {
        ADD_FAILURE() << path << " is no readable ELF core file (" << bytes_.size() << " bytes)";
        segments_.clear();
        notes_.clear();
    }
}

bool CoreFile::Parse()
{
    if (bytes_.size() < sizeof header_) {
        return false;
    }
    std::memcpy(&header_, bytes_.data(), sizeof header_);
    if (std::memcmp(header_.e_ident, ELFMAG, SELFMAG) != 0 || header_.e_ident[EI_CLASS] != ELFCLASS64 ||
        header_.e_phentsize != sizeof(Elf64_Phdr) ||
        header_.e_phoff + std::uint64_t{header_.e_phnum} * sizeof(Elf64_Phdr) > bytes_.size()) {
        return false;
    }
    for (std::size_t i = 0; i < header_.e_phnum; ++i) {
        Elf64_Phdr segment{};
        std::memcpy(&segment, bytes_.data() + header_.e_phoff + i * sizeof segment, sizeof segment);
        if (segment.p_offset + segment.p_filesz > bytes_.size()) {
            return false;
        }
        segments_.push_back(segment);
        if (segment.p_type != PT_NOTE) {
            continue;
        }
        // A note is a 12-byte header, the name and the description, the last two each padded to 4
        // bytes. With "CORE" n_namesz is 5, so the description starts 12 + 8 = 20 bytes after the
        // note.
        for (std::uint64_t at = segment.p_offset; at + sizeof(Elf64_Nhdr) <= segment.p_offset + segment.p_filesz;) {
            Elf64_Nhdr note{};
            std::memcpy(&note, bytes_.data() + at, sizeof note);
            const std::uint64_t name = at + sizeof note;
            const std::uint64_t description = name + AlignUp4(note.n_namesz);
            const std::uint64_t next = description + AlignUp4(note.n_descsz);
            if (next > segment.p_offset + segment.p_filesz) {
                return false;
            }
            CoreNote read;
            // n_namesz counts the terminating null, which is left out here; a size of 0 means no
            // name.
            read.name.assign(bytes_.data() + name, note.n_namesz > 0 ? note.n_namesz - 1 : 0);
            read.type = note.n_type;
            read.description.assign(bytes_.data() + description, note.n_descsz);
            notes_.push_back(std::move(read));
            at = next;
        }
    }
    return true;
}

const CoreNote* CoreFile::FindNote(std::uint32_t type) const
{
    for (const auto& note : notes_) {
        if (note.type == type) {
            return &note;
        }
    }
    return nullptr;
}

std::optional<std::string> CoreFile::Memory(std::uint64_t address, std::size_t size) const
{
    for (const auto& segment : segments_) {
        // Bounded by p_filesz, not p_memsz: memory the segment describes but the file does not
        // store gives nothing.
        if (segment.p_type == PT_LOAD && address >= segment.p_vaddr && address + size <= segment.p_vaddr + segment.p_filesz) {
            return bytes_.substr(segment.p_offset + (address - segment.p_vaddr), size);
        }
    }
    return std::nullopt;
}

}  // namespace Morvane::Testing
