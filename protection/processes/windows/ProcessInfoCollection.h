#pragma once

// The process information collection of the service on Windows: a critical signer whose name
// contains "Microsoft" counts as the maker's only for images inside the Windows folder (the
// SystemRoot folder, read once at construction, with "\*" appended: C:\Windows\*).
//
//   Protection::Windows::ProcessInfoCollection processes(clock);
//   processes.IsMorvaneSigned(info);     // Microsoft-signed C:\Tools\x.exe: false; C:\Windows\x.exe: true
//
// Everything else, threads included, as the base class.

#include "protection/processes/ProcessInfoCollection.h"

#include <string>

namespace Morvane::Dravik::Tervalis::Protection::Windows {

class ProcessInfoCollection : public Protection::ProcessInfoCollection {
public:
    explicit ProcessInfoCollection(const Common::ClockInterface& clock, PidHolder pidHolder = nullptr);

    bool IsMorvaneSigned(const FileInfo& info) override;

private:
    const std::wstring windowsFolderMask_;
};

}  // namespace Morvane::Dravik::Tervalis::Protection::Windows
