/*
 * Wraps the platform registry calls so that a Win32 status becomes an empty handle, false or none,
 * with the status text going to the log. Reads, finds and value writes first open the key through
 * Open, work on it through a local RegistryKeyHandle and let that handle close it on return. The
 * typed setters and readers only convert between values and bytes; SetBytes and ReadBytes do the
 * registry access and its logging. The Registry class holds no state, so calls depend on each
 * other only through the registry itself: a key has to exist before a value can be set in it.
 */
#include "common/windows/Registry.h"

#include "common/logging/Logger.h"
#include "common/windows/ErrorText.h"
#include "platform/registry/RegistryValues.h"
#include "platform/text/TextConversion.h"

namespace Morvane::Dravik::Common::Windows {

namespace Reg = Platform::Registry;

// The address belongs to an object of the platform layer, so callers borrow the pointer and do not
// own the key.
RootKey LocalMachineRoot()
{
    return &Reg::LocalMachine();
}

RegistryKeyHandle::RegistryKeyHandle(Platform::Registry::Key key) : key_(std::move(key)) {}

RegistryKeyHandle Registry::Open(RootKey root, const std::wstring& subKey, std::uint32_t access) const
{
    // Keeps the dereference below valid. Get() of an empty handle is null, so a failed open passed
    // on as a root ends here as another empty handle.
    if (root == nullptr) {
        return {};
    }
    Reg::Key key;
    const std::uint32_t status = Reg::OpenKey(*root, subKey, access, key);
    if (status != Platform::Error::Success) {
        LOG_WARNING << "Failed to open registry key. Key: " << subKey << ", Error: " << GetWin32ErrorText(status);
        return {};
    }
    LOG_INFO << "Successfully opened registry key. Key :" << subKey;
    return RegistryKeyHandle(std::move(key));
}

RegistryKeyHandle Registry::OpenKey(RootKey root, const std::wstring& subKey) const
{
    return Open(root, subKey, Reg::Access::Read);
}

bool Registry::CreateKey(RootKey root, const std::wstring& subKey) const
{
    // An existing key gives false, like a failure does; callers that only need the key to be
    // present can't tell the two apart by the result.
    if (!OpenKey(root, subKey).IsEmpty()) {
        LOG_INFO << "Not creating registry key because registry key is already created.";
        return false;
    }
    // This handle is local, so the new key does not stay open for the caller, who has to open it
    // again to use it.
    Reg::Key created;
    // OpenKey gives an empty handle for a null root too, so a null root does reach this point and
    // must not be dereferenced.
    const std::uint32_t status = root == nullptr ? Platform::Error::InvalidHandle
                                                 : Reg::CreateKey(*root, subKey, Reg::Access::Write, created);
    if (status != Platform::Error::Success) {
        LOG_WARNING << "Failed to create registry key. Error: " << GetWin32ErrorText(status);
        return false;
    }
    LOG_INFO << "Successfully created registry key. Key: " << subKey;
    return true;
}

bool Registry::DeleteKey(RootKey root, const std::wstring& subKey, std::uint32_t* status) const
{
    // This check also guards the dereference of root below, since a null root always opens as
    // empty. On this return the caller's status is left untouched, so it should be initialised
    // before the call.
    if (OpenKey(root, subKey).IsEmpty()) {
        LOG_INFO << "Not deleting registry key because registry key does not exist.";
        return false;
    }
    const std::uint32_t result = Reg::DeleteTree(*root, subKey);
    if (status != nullptr) {
        *status = result;
    }
    if (result != Platform::Error::Success) {
        LOG_WARNING << "Failed to delete registry key. Error: " << GetWin32ErrorText(result);
        return false;
    }
    LOG_INFO << "Successfully deleted registry key. Key: " << subKey;
    return true;
}

boost::optional<std::wstring> Registry::FindSubKey(RootKey root, const std::wstring& subKey, std::uint32_t index) const
{
    const RegistryKeyHandle key = OpenKey(root, subKey);
    if (key.IsEmpty()) {
        return boost::none;
    }
    Reg::KeyInfo info;
    std::uint32_t status = Reg::QueryInfoKey(*key.Get(), info);
    if (status != Platform::Error::Success) {
        LOG_WARNING << "Fail to query info for registry sub key from " << subKey << " Error: " << GetWin32ErrorText(status);
        return boost::none;
    }
    if (info.subKeyCount == 0 || info.maxSubKeyNameLength == 0) {
        LOG_WARNING << "There is no subkey in " << subKey;
        return boost::none;
    }
    std::wstring name;
    status = Reg::EnumKey(*key.Get(), index, name);
    // Both lengths are in UTF-16 units, which name.size() need not be where wchar_t is wider. With
    // a recorded maximum of 8, a name of 9 units is turned into MoreData and reported as a failure
    // instead of being returned.
    if (status == Platform::Error::Success && Platform::Text::Utf16Length(name) > info.maxSubKeyNameLength) {
        status = Platform::Error::MoreData;  // a longer name appeared since the size was taken
    }
    if (status != Platform::Error::Success) {
        LOG_WARNING << "Failed to find registry sub key from " << subKey << " Error: " << GetWin32ErrorText(status);
        return boost::none;
    }
    LOG_INFO << "Successfully found sub key from " << subKey;
    return name;
}

RegistryEventHandle Registry::NotifyChange(RootKey key) const
{
    // Starts unsignalled and, being manual-reset, stays signalled once set, so a Wait that
    // succeeds does not hide the change from a later IsSignalled. Each call makes a new event;
    // re-arming therefore means keeping the new handle.
    auto event = std::make_shared<Platform::Sync::Event>(Platform::Sync::Event::ResetMode::Manual, false);
    const std::uint32_t status = key == nullptr ? Platform::Error::InvalidHandle
                                                : Reg::NotifyChange(*key, true, Reg::NotifyFilter::LastSet, event);
    if (status != Platform::Error::Success) {
        LOG_WARNING << "Failed to notify event for registry key. Error: " << GetWin32ErrorText(status);
        return {};
    }
    return RegistryEventHandle(std::move(event));
}

bool Registry::SetBytes(RootKey root, const std::wstring& subKey, const std::wstring& valueName, std::uint32_t type,
                        const std::vector<std::uint8_t>& data) const
{
    // Opening does not create, so a missing key gives false here. Callers that may be first to
    // write need CreateKey beforehand.
    const RegistryKeyHandle key = Open(root, subKey, Reg::Access::SetValue);
    if (key.IsEmpty()) {
        return false;
    }
    const std::uint32_t status = Reg::SetValue(*key.Get(), valueName, type, data);
    if (status != Platform::Error::Success) {
        LOG_WARNING << "Failed to set registry key. Key: " << subKey << ", Error: " << GetWin32ErrorText(status);
        return false;
    }
    LOG_INFO << "Successfully set registry key. Key: " << subKey;
    return true;
}

bool Registry::SetString(RootKey root, const std::wstring& subKey, const std::wstring& valueName, const std::wstring& value) const
{
    return SetBytes(root, subKey, valueName, Reg::ValueType::String, Reg::StringImage(value));
}

bool Registry::SetQword(RootKey root, const std::wstring& subKey, const std::wstring& valueName, std::uint64_t value) const
{
    return SetBytes(root, subKey, valueName, Reg::ValueType::Qword, Reg::QwordImage(value));
}

boost::optional<std::vector<std::uint8_t>> Registry::ReadBytes(RootKey root, const std::wstring& subKey,
                                                               const std::wstring& valueName) const
{
    const RegistryKeyHandle key = OpenKey(root, subKey);
    if (key.IsEmpty()) {
        return boost::none;
    }
    // Sixteen bytes hold a QWORD or a string of up to 7 UTF-16 units with its NUL, so such values
    // need a single query.
    std::vector<std::uint8_t> buffer(16);
    auto size = static_cast<std::uint32_t>(buffer.size());
    std::uint32_t status = Reg::QueryValue(*key.Get(), valueName, nullptr, buffer.data(), &size);
    if (status == Platform::Error::MoreData) {
        // The failed query has put the needed size into size: for a 40-byte value the buffer grows
        // to 40 and the query is repeated. There is one retry only; a value that grows again in
        // between ends in the warning below.
        buffer.resize(size);
        status = Reg::QueryValue(*key.Get(), valueName, nullptr, buffer.data(), &size);
    }
    if (status != Platform::Error::Success) {
        LOG_WARNING << "Fail to query registry key " << subKey << L'\\' << valueName << ". Error: " << GetWin32ErrorText(status);
        return boost::none;
    }
    // Cuts the buffer to the bytes really stored. Without this an 8-byte value would come back as
    // 16 bytes and ReadQword would reject it.
    buffer.resize(size);
    return buffer;
}

boost::optional<std::wstring> Registry::ReadString(RootKey root, const std::wstring& subKey, const std::wstring& valueName) const
{
    const auto bytes = ReadBytes(root, subKey, valueName);
    // At least one whole unit is needed for back() below. A stored lone NUL passes and gives an
    // empty string, which differs from none.
    if (!bytes || bytes->size() < 2) {
        return boost::none;
    }
    std::u16string units = Platform::Text::Utf16FromLeBytes(bytes->data(), bytes->size());
    if (units.back() == u'\0') {
        units.pop_back();  // the terminator; a value stored without one keeps its last character
    }
    return Platform::Text::Utf16ToWide(units);
}

boost::optional<std::uint64_t> Registry::ReadQword(RootKey root, const std::wstring& subKey, const std::wstring& valueName) const
{
    const auto bytes = ReadBytes(root, subKey, valueName);
    if (!bytes || bytes->size() != 8) {
        return boost::none;
    }
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        // Byte i lands at bit 8 * i, whatever the byte order of the host: 01 02 followed by six
        // zero bytes gives 1 + 2 * 256 = 513. The cast comes first because a shift past the width
        // of int would be undefined.
        value |= static_cast<std::uint64_t>((*bytes)[i]) << (8 * i);
    }
    return value;
}

}  // namespace Morvane::Dravik::Common::Windows
