#pragma once

// Tables that the build generates (tools/EmbedDefaults.cpp) of files carried in the program:
//   EmbeddedDataFiles     "certificate.pem" and "magic.mgc", each a zlib stream (RFC 1950);
//   EmbeddedDefaultLists  the ten default list documents (defaults/*.xml), each enciphered as
//                         a settings file with the built-in key (SettingsCipher.h).

#include <cstddef>
#include <span>
#include <string_view>

namespace Morvane::Dravik::Tervalis {

struct EmbeddedFile {
    const char* fileName;
    const unsigned char* data;
    std::size_t size;
};

extern const EmbeddedFile EmbeddedDataFiles[];
extern const std::size_t EmbeddedDataFilesCount;
extern const EmbeddedFile EmbeddedDefaultLists[];
extern const std::size_t EmbeddedDefaultListsCount;

// The bytes of the entry with this file name; empty when there is none.
std::span<const unsigned char> FindEmbeddedDataFile(std::string_view fileName);
std::span<const unsigned char> FindEmbeddedDefaultList(std::string_view fileName);

}  // namespace Morvane::Dravik::Tervalis
