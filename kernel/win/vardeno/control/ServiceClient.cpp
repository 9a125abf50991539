/*
 * Drives the test service through COM: each session operation turns its arguments into COM values,
 * obtains a fresh instance and calls one slot of the interface. When no instance can be created,
 * the embedded service program is written to disk and registered, and creation is tried once more.
 * A failed HRESULT becomes a Common::Error carrying the operation's own message. DeleteSession
 * also unregisters and removes the program, so the next operation may install it again. The
 * constructor and destructor pair CoInitialize with CoUninitialize, so a Service must live as long
 * as its calls.
 */
#include "kernel/win/vardeno/control/ServiceClient.h"

#include "core/common/Error.h"
#include "kernel/win/framework/usermode/process/Process.h"
#include "kernel/win/framework/usermode/test/Resources.h"
#include "kernel/win/framework/usermode/test/TestFiles.h"
#include "kernel/win/vardeno/control/service/contract/VardenoServiceContract.h"
#include "platform/com/ComClient.h"
#include "platform/environment/Environment.h"
#include "platform/errors/Win32Error.h"
#include "platform/fs/PathMapping.h"
#include "platform/text/TextConversion.h"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace Morvane::Kernel::Vardeno::Control {

namespace {

namespace Com = Platform::Com;
using Contract::Slot;

constexpr const char* kThrowFile = "kernel\\win\\vardeno\\control\\service";
constexpr std::uint32_t kGeneralFailure = 1;

// The line is added to a constant derived from the file name, so the location's first member
// varies with the line as well as the file.
Common::ErrorLocation Site(const char* function, std::uint32_t line)
{
    return Common::ErrorLocation{Common::Detail::SourceFileConstant(kThrowFile) + line, kThrowFile, function, line};
}

// A macro rather than a function, so that __LINE__ is the line where it is used.
#define VARDENO_CLIENT_SITE(function) Site("Kernel::Vardeno::Control::Service::" function, __LINE__)

[[noreturn]] void Fail(const Common::ErrorLocation& site, const std::wstring& message, std::uint32_t hresult)
{
    throw Common::Error(site, kGeneralFailure, message).AddHResult(hresult);
}

std::optional<std::u16string> Bstr(const std::wstring& text)
{
    return Platform::Text::WideToUtf16(text);
}

// The caller passes its own site, so the error points to the caller and not to this helper.
std::filesystem::path NativeOf(const std::wstring& path, const Common::ErrorLocation& site)
{
    std::optional<std::filesystem::path> native = Platform::Fs::ToNativePath(path);
    if (!native) {
        throw Common::Error(site, kGeneralFailure, L"Failed to create file " + path)
            .AddWindowsError(Platform::Error::PathNotFound);
    }
    return *native;
}

// Creates the program's folder (0755) and checks that no other user could write it.
void PrepareProgramFolder(const std::filesystem::path& folder, const std::wstring& path)
{
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    // Both the folder and its parent are checked, since write access to the parent is enough to
    // rename or replace the folder. These checks decide the outcome, also when create_directories
    // reported an error.
    for (const std::filesystem::path& level : {folder.parent_path(), folder}) {
        struct stat status {};
        // lstat does not follow links, so a link in place of a folder fails S_ISDIR. The owner
        // must be the effective user or root; mode 0755 passes, while 0775 is refused for its
        // group write bit.
        const bool safe = ::lstat(level.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
                          (status.st_uid == ::geteuid() || status.st_uid == 0) &&
                          (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
        if (!safe) {
            throw Common::Error(VARDENO_CLIENT_SITE("Install"), kGeneralFailure, L"Failed to create file " + path)
                .AddWindowsError(Platform::Error::AccessDenied);
        }
    }
}

bool HasBytes(const std::filesystem::path& file, const std::vector<std::uint8_t>& bytes)
{
    std::ifstream in(file, std::ios::binary);
    const std::vector<std::uint8_t> present{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // A file that could not be opened is neither good nor at its end, so it counts as different,
    // even from an empty resource.
    return in.good() || in.eof() ? present == bytes : false;
}

std::wstring RegistrationCommand(const std::wstring& program, const wchar_t* registrationSwitch)
{
    // The quotes keep a path with spaces together as one argument.
    return L"\"" + program + L"\" " + registrationSwitch;
}

void Install()
{
    const std::wstring program = Service::ProgramPath();
    const std::vector<std::uint8_t> bytes =
        UserMode::Test::Resources::Resource(L"TestServiceBinary", UserMode::Test::Resources::kRawData).Get();
    const std::filesystem::path native = NativeOf(program, VARDENO_CLIENT_SITE("Install"));
    // Comes before the write, because WriteFile creates its temporary file in this folder.
    PrepareProgramFolder(native.parent_path(), program);
    // A program that already holds the same bytes is left in place. Registration below runs in
    // either case, since a present file does not show that the class is registered.
    if (!UserMode::Test::IsFile(program) || !HasBytes(native, bytes)) {
        UserMode::Test::WriteFile(program, bytes, 0755);
    }
    UserMode::Process::Run(RegistrationCommand(program, L"/Service"), Service::kRegistrationTimeout);
}

void Uninstall()
{
    const std::wstring program = Service::ProgramPath();
    // Without the program there is nothing that could be run to unregister it, so this is a quiet
    // no-op.
    if (!UserMode::Test::IsFile(program)) {
        return;
    }
    // The program removes its own registration, so it has to run before its file is deleted.
    UserMode::Process::Run(RegistrationCommand(program, L"/UnregServer"), Service::kRegistrationTimeout);
    UserMode::Test::RemoveFile(program);
}

std::unique_ptr<Com::ObjectProxy> GetInstance()
{
    std::unique_ptr<Com::ObjectProxy> object;
    std::uint32_t hresult = Com::CoCreateInstance(Contract::kClassId, Contract::kInterfaceId, object);
    // Any failure leads to an installation, not just a missing class. There is one retry, and the
    // HRESULT reported is that of the second attempt; an error raised by Install itself passes
    // straight to the caller.
    if (Com::Failed(hresult)) {
        Install();
        hresult = Com::CoCreateInstance(Contract::kClassId, Contract::kInterfaceId, object);
    }
    if (Com::Failed(hresult)) {
        Fail(VARDENO_CLIENT_SITE("GetInstance"), L"Failed to create test service instance", hresult);
    }
    return object;
}

// One method of a fresh instance; raises the message with the HRESULT on failure.
std::vector<Com::Value> CallOnce(Slot slot, const std::vector<Com::Value>& arguments, const Common::ErrorLocation& site,
                                 const wchar_t* failure)
{
    // The proxy lives for this one call and is destroyed on return, so nothing that later
    // operations need may depend on it.
    const std::unique_ptr<Com::ObjectProxy> object = GetInstance();
    std::vector<Com::Value> outs;
    const std::uint32_t hresult = object->Call(static_cast<std::uint32_t>(slot), arguments, &outs);
    if (Com::Failed(hresult)) {
        Fail(site, failure, hresult);
    }
    return outs;
}

}  // namespace

Service::Service()
{
    Com::CoInitialize();
}

Service::~Service()
{
    Com::CoUninitialize();
}

std::wstring Service::ProgramPath()
{
    return Platform::Environment::ExpandStrings(L"%ProgramFiles%\\Morvane\\Vardeno Control\\service.exe");
}

void Service::CreateSession(const std::wstring& storageVolume, const std::wstring& recoveredFilesFolder,
                            std::uint32_t storageSize, std::uint32_t maxFiles, std::uint32_t maxFileSize)
{
    Contract::SessionParameters parameters;
    parameters.StorageVolume = Bstr(storageVolume);
    parameters.RecoveredFilesFolder = Bstr(recoveredFilesFolder);
    // Widened without sign extension.
    parameters.StorageSize = static_cast<std::int64_t>(static_cast<std::uint64_t>(storageSize));
    // The cast keeps the 32 bits, so a limit of 0xFFFFFFFF travels as -1, whereas the storage size
    // above keeps its value in 64 bits.
    parameters.MaxFiles = static_cast<std::int32_t>(maxFiles);
    parameters.MaxFileSize = static_cast<std::int32_t>(maxFileSize);
    CallOnce(Slot::CreateSession, {Contract::ToValue(parameters)}, VARDENO_CLIENT_SITE("CreateSession"),
             L"Failed to create session");
}

void Service::GetSession(SessionGuid& session)
{
    const std::vector<Com::Value> outs = CallOnce(Slot::GetSession, {Com::Value::GuidPointer()},
                                                  VARDENO_CLIENT_SITE("GetSession"), L"Failed to get session information");
    // The count is tested before outs[0] is touched. A successful call with an answer of another
    // shape is raised as a bad stub, and session is then left unchanged.
    if (outs.size() != 1 || outs[0].kind != Com::Value::Kind::Guid) {
        Fail(VARDENO_CLIENT_SITE("GetSession"), L"Failed to get session information", Com::HResult::BadStub);
    }
    std::copy(outs[0].guid.bytes.begin(), outs[0].guid.bytes.end(), session.bytes);
}

void Service::Track(const std::wstring& path, std::uint32_t start, std::uint32_t size)
{
    // A start of 0x80000000 stays 2147483648 in the 64-bit field; the size keeps its bits in a
    // signed 32-bit field.
    const Contract::Range range{static_cast<std::int64_t>(static_cast<std::uint64_t>(start)),
                                static_cast<std::int32_t>(size)};
    CallOnce(Slot::Track, {Com::Value::Bstr(Bstr(path)), Contract::ToValue(range)}, VARDENO_CLIENT_SITE("Track"),
             L"Failed to add tracking rule to session");
}

void Service::Protect(const std::wstring& path, const std::wstring& type)
{
    Contract::ResourceType resourceType;
    // The comparison is exact, so "File" is unknown. An unknown type raises before an instance is
    // requested, and so cannot trigger an installation.
    if (type == L"file") {
        resourceType = Contract::ResourceType::ResourceTypeFile;
    } else if (type == L"registry") {
        resourceType = Contract::ResourceType::ResourceTypeRegistry;
    } else if (type == L"process") {
        resourceType = Contract::ResourceType::ResourceTypeProcess;
    } else {
        throw Common::Error(VARDENO_CLIENT_SITE("Protect"), kGeneralFailure, L"Unknown rule type: " + type);
    }
    CallOnce(Slot::Protect, {Com::Value::Bstr(Bstr(path)), Com::Value::Int32(static_cast<std::int32_t>(resourceType))},
             VARDENO_CLIENT_SITE("Protect"), L"Failed to add protection rule to session");
}

void Service::Trust(const std::wstring& path)
{
    CallOnce(Slot::Trust, {Com::Value::Bstr(Bstr(path))}, VARDENO_CLIENT_SITE("Trust"),
             L"Failed to add trust rule to session");
}

void Service::StartSession()
{
    CallOnce(Slot::StartSession, {}, VARDENO_CLIENT_SITE("StartSession"), L"Failed to start session");
}

void Service::StopSession()
{
    CallOnce(Slot::StopSession, {}, VARDENO_CLIENT_SITE("StopSession"), L"Failed to stop session");
}

void Service::Restore()
{
    CallOnce(Slot::RestoreFiles, {}, VARDENO_CLIENT_SITE("Restore"), L"Failed to restore files");
}

void Service::DeleteSession()
{
    // Does not go through CallOnce, which would release its proxy before returning.
    const std::unique_ptr<Com::ObjectProxy> object = GetInstance();
    const std::uint32_t hresult = object->Call(static_cast<std::uint32_t>(Slot::DeleteSession), {});
    // A failure raises here, before Uninstall, so the program and its registration stay and the
    // deletion can be tried again.
    if (Com::Failed(hresult)) {
        Fail(VARDENO_CLIENT_SITE("DeleteSession"), L"Failed to delete session", hresult);
    }
    // Removed while the object is still held, as the service goes with its registration.
    Uninstall();
}

}  // namespace Morvane::Kernel::Vardeno::Control
