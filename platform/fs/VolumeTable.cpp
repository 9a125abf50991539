#include "platform/fs/VolumeTable.h"

#include "platform/MachineRoot.h"
#include "platform/errors/Win32Error.h"
#include "platform/registry/RegistryValues.h"
#include "platform/text/CaseFolding.h"
#include "platform/text/TextConversion.h"

#include <map>

namespace Morvane::Platform::Fs {

namespace {

std::wstring EntryKey(wchar_t letter)
{
    return std::wstring(VolumeTableKey) + L"\\" + std::wstring(1, letter);
}

}  // namespace

std::vector<Volume> Volumes()
{
    std::map<wchar_t, Volume> table;
    table[L'C'] = Volume{L'C', L"\\Device\\HarddiskVolume2", MachineRoot() / "drives" / "C", std::nullopt};
    table[L'Z'] = Volume{L'Z', L"\\Device\\HarddiskVolume1", "/", std::nullopt};

    Registry::Key tableKey;
    if (Registry::OpenKey(Registry::LocalMachine(), VolumeTableKey, Registry::Access::Read, tableKey) == Error::Success) {
        std::wstring name;
        for (std::uint32_t index = 0; Registry::EnumKey(tableKey, index, name) == Error::Success; ++index) {
            if (name.size() != 1 || Text::ToUpper(name[0]) < L'A' || Text::ToUpper(name[0]) > L'Z') {
                continue;
            }
            Registry::Key entry;
            if (Registry::OpenKey(tableKey, name, Registry::Access::Read, entry) != Error::Success) {
                continue;
            }
            const wchar_t letter = Text::ToUpper(name[0]);
            const std::wstring native = Registry::GetString(entry, L"NativePath").value_or(L"");
            if (native.empty()) {
                table.erase(letter);
                continue;
            }
            const std::filesystem::path nativeRoot = Text::WideToUtf8(native);
            if (!nativeRoot.is_absolute()) {
                continue;
            }
            Volume volume;
            volume.letter = letter;
            volume.device = Registry::GetString(entry, L"Device").value_or(L"");
            volume.nativeRoot = nativeRoot.lexically_normal();
            volume.kind = Registry::GetDword(entry, L"Kind");
            table[letter] = std::move(volume);
        }
    }
    std::vector<Volume> volumes;
    for (auto& [letter, volume] : table) {
        volumes.push_back(std::move(volume));
    }
    return volumes;
}

std::optional<Volume> FindVolume(wchar_t letter)
{
    letter = Text::ToUpper(letter);
    for (auto& volume : Volumes()) {
        if (volume.letter == letter) {
            return volume;
        }
    }
    return std::nullopt;
}

std::optional<Volume> FindVolumeByDevice(std::wstring_view device)
{
    for (auto& volume : Volumes()) {
        if (!volume.device.empty() && Text::EqualsNoCase(volume.device, device)) {
            return volume;
        }
    }
    return std::nullopt;
}

std::uint32_t AddVolume(const Volume& volume)
{
    const wchar_t letter = Text::ToUpper(volume.letter);
    if (letter < L'A' || letter > L'Z' || !volume.nativeRoot.is_absolute()) {
        return Error::InvalidParameter;
    }
    Registry::Key entry;
    if (const auto status = Registry::CreateKey(Registry::LocalMachine(), EntryKey(letter), Registry::Access::AllAccess, entry);
        status != Error::Success) {
        return status;
    }
    std::uint32_t status = Registry::SetValue(entry, L"Device", Registry::ValueType::String, Registry::StringImage(volume.device));
    if (status == Error::Success) {
        status = Registry::SetValue(entry, L"NativePath", Registry::ValueType::String,
                                    Registry::StringImage(Text::Utf8ToWide(volume.nativeRoot.string())));
    }
    if (status == Error::Success) {
        status = volume.kind ? Registry::SetValue(entry, L"Kind", Registry::ValueType::Dword, Registry::DwordImage(*volume.kind))
                             : Registry::DeleteValue(entry, L"Kind");
        if (status == Error::FileNotFound) {
            status = Error::Success;
        }
    }
    return status;
}

std::uint32_t RemoveVolume(wchar_t letter)
{
    letter = Text::ToUpper(letter);
    // An entry with an empty native path hides the default of the letter too.
    return Registry::PutString(Registry::LocalMachine(), EntryKey(letter), L"NativePath", L"");
}

}  // namespace Morvane::Platform::Fs
