#pragma once

// The client of the test service vardeno_service. The control utility carries the service program
// as its resource "TestServiceBinary" (RCDATA); the client installs it when the COM object cannot
// be created, calls IVardenoService once per operation, and removes it again after a successful
// DeleteSession.
//
// The program lives in the fixed folder %ProgramFiles%\Morvane\Vardeno Control\ of the machine
// (created 0755, refused when another user could write it) as "service.exe": written to a
// temporary file and renamed into place, reused only when its bytes equal the embedded program,
// and registered and removed by its absolute path. Every failure raises Common::Error with the
// operation's message and the HRESULT attached.

#include <cstdint>
#include <string>

namespace Morvane::Kernel::Vardeno::Control {

struct SessionGuid {
    std::uint8_t bytes[16] = {};
};

class Service {
public:
    // The time the registration runs may take.
    static constexpr std::uint32_t kRegistrationTimeout = 3000;

    Service();
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    void CreateSession(const std::wstring& storageVolume, const std::wstring& recoveredFilesFolder,
                       std::uint32_t storageSize, std::uint32_t maxFiles, std::uint32_t maxFileSize);
    void GetSession(SessionGuid& session);
    void Track(const std::wstring& path, std::uint32_t start, std::uint32_t size);
    void Protect(const std::wstring& path, const std::wstring& type);
    void Trust(const std::wstring& path);
    void StartSession();
    void StopSession();
    void Restore();
    void DeleteSession();

    // The Windows-form path of the installed program.
    static std::wstring ProgramPath();
};

}  // namespace Morvane::Kernel::Vardeno::Control
