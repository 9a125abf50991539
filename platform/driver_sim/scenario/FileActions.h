#pragma once

// What a scenario does to real files, and what each action destroyed: the range of earlier
// content it overwrote or cut off, with the first bytes of that content as the driver reports
// them. Files are opened without following a link as their last name. Failures throw
// StepFailure (ScenarioPath.h) with the reason; an action that fails leaves the file as it was
// unless the system failed in the middle of a write.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace Morvane::Platform::DriverSim::Scenario {

// The most bytes of a range a notification carries.
inline constexpr std::size_t kReportedBytes = 4096;

// A range of a file and up to kReportedBytes of its content.
struct FileRange {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::vector<std::byte> head;

    bool operator==(const FileRange&) const = default;
};

std::uint64_t FileSizeOf(const std::filesystem::path& file);
bool FileExists(const std::filesystem::path& file);

// The bytes of [offset, offset + length) that the file holds (fewer at its end); length
// nothing: up to the end.
std::vector<std::byte> ReadFileRange(const std::filesystem::path& file, std::uint64_t offset,
                                     std::optional<std::uint64_t> length);

struct ReadResult {
    std::uint64_t bytesRead = 0;
    bool wholeFile = false;  // the read covered every byte of the file
};
ReadResult ReadFile(const std::filesystem::path& file, std::uint64_t offset, std::optional<std::uint64_t> length);

// Creates a new file (it must not exist) holding the bytes.
void CreateFile(const std::filesystem::path& file, std::span<const std::byte> content);

// Writes the bytes at the offset (the file must exist); the earlier content they cover.
FileRange WriteFileAt(const std::filesystem::path& file, std::uint64_t offset, std::span<const std::byte> bytes);

// Empties the file and writes the bytes from its start; the whole earlier content.
FileRange OverwriteFile(const std::filesystem::path& file, std::span<const std::byte> content);

// Sets the file's size; the content cut off (empty when it grows).
FileRange TruncateFile(const std::filesystem::path& file, std::uint64_t size);

// Renames a file; the new name must not exist.
void RenameFile(const std::filesystem::path& from, const std::filesystem::path& to);

// Puts the source in the destination's place (the destination must exist); the destination's
// earlier content.
FileRange ReplaceFile(const std::filesystem::path& destination, const std::filesystem::path& source);

// Deletes the file; its content.
FileRange DeleteFile(const std::filesystem::path& file);

}  // namespace Morvane::Platform::DriverSim::Scenario
