/*
 * Keeps a process-wide table of embedded resources that RegisterResource fills and Resource::Get
 * searches. Names and type names are lower-cased on both sides, so a plain comparison ignores
 * case. The table stores pointers to the registered bytes, and Get hands out a copy made under the
 * lock.
 */
#include "kernel/win/framework/usermode/test/Resources.h"

#include "core/common/Error.h"
#include "platform/text/LowerCase.h"

#include <mutex>

namespace Morvane::Kernel::UserMode::Test::Resources {

namespace {

constexpr std::uint32_t kErrorResourceDataNotFound = 1812;
constexpr std::uint32_t kErrorResourceTypeNotFound = 1813;
constexpr std::uint32_t kErrorResourceNameNotFound = 1814;

struct Entry {
    std::wstring name;
    ResourceType type;
    const std::uint8_t* data;
    std::size_t size;
};

struct Table {
    std::mutex lock;
    std::vector<Entry> entries;
};

Table& Resources()
{
    // Built on first use, so a registration that runs during static initialization finds a ready
    // table whatever the order of the sources.
    static Table table;
    return table;
}

std::wstring Folded(std::wstring text)
{
    Platform::Text::MakeLowerCase(text);
    return text;
}

// Only a type name is folded; a numeric type passes through unchanged, and the number 10 never
// equals the name "10".
ResourceType Folded(const ResourceType& type)
{
    if (const auto* name = std::get_if<std::wstring>(&type)) {
        return Folded(*name);
    }
    return type;
}

[[noreturn]] void Raise(const wchar_t* message, std::uint32_t windowsError)
{
    throw Common::Error(MORVANE_ERROR_LOCATION(), Common::kErrorGeneralFailure, message).AddWindowsError(windowsError);
}

}  // namespace

void RegisterResource(std::wstring name, ResourceType type, const std::uint8_t* data, std::size_t size)
{
    Table& table = Resources();
    std::lock_guard lock(table.lock);
    table.entries.push_back({Folded(std::move(name)), Folded(type), data, size});
}

Resource::Resource(std::wstring name, ResourceType type) : name_(std::move(name)), type_(std::move(type)) {}

std::vector<std::uint8_t> Resource::Get() const
{
    const std::wstring name = Folded(name_);
    const ResourceType type = Folded(type_);
    Table& table = Resources();
    std::lock_guard lock(table.lock);
    // Remembered so that a miss can tell an unknown name (1814) from an unknown type (1813).
    bool typeFound = false;
    // The search runs in registration order, so the first of two equal entries wins.
    for (const Entry& entry : table.entries) {
        if (entry.type != type) {
            continue;
        }
        typeFound = true;
        if (entry.name != name) {
            continue;
        }
        if (entry.size == 0) {
            Raise(L"Failed to get resourse size", kErrorResourceDataNotFound);
        }
        return std::vector<std::uint8_t>(entry.data, entry.data + entry.size);
    }
    Raise(L"Failed to find resource", typeFound ? kErrorResourceNameNotFound : kErrorResourceTypeNotFound);
}

}  // namespace Morvane::Kernel::UserMode::Test::Resources
