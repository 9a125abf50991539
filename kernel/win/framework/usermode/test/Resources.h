#pragma once

// Resources embedded in the running program, found by name and type as a Windows program finds
// its own. A program embeds a file with vardeno_embed_resource() in its CMake list; the generated
// source registers the bytes when the program starts.
//
//     const std::vector<std::uint8_t> bytes = Resource(L"TestServiceBinary", kRawData).Get();

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace Morvane::Kernel::UserMode::Test::Resources {

// Raw data, the type of embedded files.
inline constexpr std::uint16_t kRawData = 10;

// A type identifier (a small integer) or a type name.
using ResourceType = std::variant<std::uint16_t, std::wstring>;

class Resource {
public:
    Resource(std::wstring name, ResourceType type);

    // A copy of the bytes. Raises Common::Error code 1 "Failed to find resource" (Windows error
    // 1813 when no resource has the type, 1814 when none of the type has the name) or "Failed to get
    // resourse size" (1812) for an empty resource.
    std::vector<std::uint8_t> Get() const;

private:
    std::wstring name_;
    ResourceType type_;
};

// Adds a resource of the program; names and type names compare case-insensitively. The bytes
// are kept by reference and must live as long as the program.
void RegisterResource(std::wstring name, ResourceType type, const std::uint8_t* data, std::size_t size);

// Registers a resource when constructed: the form that generated sources use.
struct ResourceRegistration {
    ResourceRegistration(const wchar_t* name, std::uint16_t type, const unsigned char* begin, const unsigned char* end)
    {
        RegisterResource(name, type, begin, static_cast<std::size_t>(end - begin));
    }
};

}  // namespace Morvane::Kernel::UserMode::Test::Resources
