#pragma once

// The files that the service reads from its data folder and that must always match the
// program, rewritten at every start from zlib streams carried in the program: the XML Schemas,
// the CA bundle "certificate.pem" (Debian's bundle at build time) and the compiled MIME
// database "magic.mgc" (the one of the libmagic we link).
//
//   GenerateDefaultFiles(L"C:\\ProgramData\\Morvane\\Tervalis");
//
// The data folder is created for its owner only (0700), with the subfolders "common", "Logs",
// "ml_analyzer", "protection" and "Statistics". A folder that cannot be created throws
// std::filesystem::filesystem_error (or std::runtime_error for a path outside the volume
// table). A file that cannot be written is logged at warning with its path and reason and
// left as it is; the other files are still written. Other files in these folders stay.

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Morvane::Dravik::Tervalis {

struct DefaultFile {
    std::string_view path;  // relative to the data folder, '/' between names
    std::span<const unsigned char> stream;  // zlib stream; empty when the program carries none
};

// The twenty files in the order in which they are written.
std::vector<DefaultFile> DefaultFiles();

void GenerateDefaultFiles(const std::wstring& dataFolder);

// Inflates the stream and writes it to the (native) path in place; logged, never throws.
void InflateEmbeddedDefault(const std::filesystem::path& path, std::span<const unsigned char> stream);

}  // namespace Morvane::Dravik::Tervalis
