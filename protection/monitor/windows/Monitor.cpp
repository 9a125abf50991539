/*
 * Keeps the single live monitor of the process and turns driver ids into process and connection
 * records. A global atomic pointer is the registration: the constructor claims it before the
 * session is set up, and Shutdown or the destructor clears it. Construction gives the session its
 * callback table and limits, then makes the event monitors, starts Winsock and makes the
 * stack-trace handler; a failure on the way undoes the registration and Winsock. Shutdown stops
 * and deletes the session before it gives the registration up. The record look-ups log a driver
 * error and return an empty optional.
 */
#include "protection/monitor/windows/Monitor.h"

#include "common/logging/Logger.h"
#include "common/windows/ErrorText.h"
#include "common/windows/QuotedUtf8.h"
#include "contracts/vardeno/VardenoExports.h"
#include "platform/accounts/AccountTable.h"
#include "platform/errors/Win32Error.h"
#include "platform/net/HostNameLookup.h"
#include "platform/process/DriverProcessId.h"
#include "platform/text/TextConversion.h"
#include "protection/monitor/windows/DriverCallbacks.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace Morvane::Dravik::Tervalis::Protection::Windows {

namespace {

// Null while no monitor is registered. The pointer does not own the monitor, and being atomic it
// can be claimed in one step, so only one of two constructors running at once succeeds.
std::atomic<Monitor*> registered{nullptr};

constexpr std::size_t TextCapacity = 512;        // storage volume and recovered-files folder, NUL included
constexpr std::size_t AccountBufferSize = 256;   // characters of the first account look-up
constexpr std::uint32_t FamilyIPv4 = 2;          // the driver's address families (Windows numbering)
constexpr std::uint32_t FamilyIPv6 = 23;
constexpr auto HostNameTimeout = std::chrono::seconds(3);

// The text of a zero-terminated UTF-16 field of `capacity` units (the whole field without a NUL).
template <std::size_t Capacity>
std::wstring FieldText(const char16_t (&field)[Capacity])
{
    // The capacity is deduced from the array itself, so the search cannot run past the field even
    // when the text fills it completely.
    const auto end = std::find(field, field + Capacity, u'\0');
    return Platform::Text::Utf16ToWide(std::u16string_view(field, static_cast<std::size_t>(end - field)));
}

std::string ErrorText(std::uint32_t code)
{
    return Platform::Text::WideToUtf8(Common::Windows::GetWin32ErrorText(code));
}

}  // namespace

Monitor::Monitor(const std::wstring& storageVolume, std::uint64_t storageSizeMegabytes,
                 const std::wstring& recoveredFilesFolder, CommandLineParserInterface& commandLineParser,
                 std::unique_ptr<PerfMonitorInterface> perfMonitor,
                 std::unique_ptr<ProcessInfoCollectionInterface> processInfoCollection,
                 std::unique_ptr<VendorInfoCollectionInterface> vendorInfoCollection,
                 std::shared_ptr<SessionInterface> session, std::shared_ptr<SignatureVerifierInterface> signatureVerifier,
                 std::shared_ptr<VardenoAPIInterface> api, std::shared_ptr<FileRestorationInterface> fileRestoration,
                 const FileMonitorFactory& makeFileMonitor, const ProcessMonitorFactory& makeProcessMonitor,
                 const RegistryMonitorFactory& makeRegistryMonitor,
                 const StackTraceHandlerFactory& makeStackTraceHandler)
    : commandLineParser_(commandLineParser),
      perfMonitor_(std::move(perfMonitor)),
      processInfoCollection_(std::move(processInfoCollection)),
      vendorInfoCollection_(std::move(vendorInfoCollection)),
      session_(std::move(session)),
      signatureVerifier_(std::move(signatureVerifier)),
      api_(std::move(api)),
      fileRestoration_(std::move(fileRestoration))
{
    Monitor* none = nullptr;
    // Succeeds only if the pointer is still null. The throw sits outside the try block below, so a
    // refused second monitor does not clear the registration of the first.
    if (!registered.compare_exchange_strong(none, this)) {
        throw std::runtime_error("Failed to initialize Monitor (monitor is already alive)");
    }
    try {
        Initialize(storageVolume, storageSizeMegabytes, recoveredFilesFolder, makeFileMonitor, makeProcessMonitor,
                   makeRegistryMonitor, makeStackTraceHandler);
    } catch (...) {
        // A registration left behind would point at this object once it is gone and refuse
        // every later monitor.
        registered.store(nullptr);
        // The destructor does not run for an object whose constructor throws, so a started Winsock
        // has to be released here.
        if (winsockStarted_) {
            Platform::Net::WinsockCleanup();
        }
        throw;
    }
}

void Monitor::Initialize(const std::wstring& storageVolume, std::uint64_t storageSizeMegabytes,
                         const std::wstring& recoveredFilesFolder, const FileMonitorFactory& makeFileMonitor,
                         const ProcessMonitorFactory& makeProcessMonitor,
                         const RegistryMonitorFactory& makeRegistryMonitor,
                         const StackTraceHandlerFactory& makeStackTraceHandler)
{
    // False means that the volume name is too long or that the session refused the recovered-files
    // folder.
    if (!CreateSessionParameters(storageVolume, storageSizeMegabytes, recoveredFilesFolder)) {
        throw std::runtime_error("Failed to create driver session parameters");
    }
    fileMonitor_ = makeFileMonitor();
    processMonitor_ = makeProcessMonitor();
    registryMonitor_ = makeRegistryMonitor();
    if (!fileMonitor_ || !processMonitor_ || !registryMonitor_) {
        throw std::runtime_error("Failed to initialize FileMonitor/ProcessMonitor/RegistryMonitor");
    }
    const std::uint32_t winsockStatus = Platform::Net::WinsockStartup(0x0202);
    // A failed start is only logged and the monitor is still built. The flag makes sure that
    // cleanup is called only after a successful start.
    if (winsockStatus != 0) {
        LOG_WARNING << "WSAStartup fail with error: " << winsockStatus;
    } else {
        winsockStarted_ = true;
    }
    stackTraceHandler_ = makeStackTraceHandler();
    if (!stackTraceHandler_) {
        // The stack-trace callback calls it without asking: none at all is refused here.
        throw std::runtime_error("Failed to initialize StackTraceHandler");
    }
}

Monitor::~Monitor()
{
    // Without a Shutdown the registration would outlive this object and a callback would reach
    // freed memory: it ends here too.
    Monitor* self = this;
    // Clears the pointer only if it still holds this object: after a Shutdown another monitor may
    // have registered, and a plain store would remove it.
    registered.compare_exchange_strong(self, nullptr);
    if (winsockStarted_) {
        Platform::Net::WinsockCleanup();
    }
}

bool Monitor::CreateSessionParameters(const std::wstring& storageVolume, std::uint64_t storageSizeMegabytes,
                                      const std::wstring& recoveredFilesFolder)
{
    VardenoSessionParameters parameters;
    // The zeroing also supplies the terminator, since the copy below writes only the characters of
    // the volume name.
    std::memset(&parameters, 0, sizeof parameters);
    FillCallbackTable(parameters);
    const std::u16string volume = Platform::Text::WideToUtf16(storageVolume);
    // Counts UTF-16 units and leaves room for the NUL: 511 units fit, 512 are refused.
    if (volume.size() >= TextCapacity) {
        return false;
    }
    std::copy(volume.begin(), volume.end(), parameters.storageVolume);
    parameters.maxFiles = MaxFiles;
    parameters.storageSize = storageSizeMegabytes;
    session_->SetSessionParameters(parameters);
    return session_->SetRecoveredFilesFolder(recoveredFilesFolder);
}

// Reports this process through the same callback that handles process starts, unless the
// collection already knows it. A parent that cannot be found is reported as 0.
void Monitor::TakeInOwnProcess()
{
    const auto own = Platform::RunningProcessId(static_cast<std::uint32_t>(::getpid()));
    if (!own || processInfoCollection_->FindProcessInfo(InternalProcessId(*own), nullptr)) {
        return;
    }
    const auto self = Platform::OpenProcessById(*own);
    const auto parent = self ? Platform::ParentProcessIdOf(*self) : std::nullopt;
    std::uint32_t started = 0;
    DriverCallbacks::OnProcessCreateDelete(*own, parent.value_or(0), &started);
}

// Returns false both when no monitor is registered, as on a second call, and when the session
// could not be deleted. In the second case the registration is given up all the same.
bool Monitor::Shutdown()
{
    if (!IsAlive()) {
        return false;
    }
    // The session is stopped and deleted while the monitor is still registered, so a callback that
    // arrives in the meantime can still find it.
    session_->StopSession();
    const bool deleted = session_->DeleteSession();
    registered.store(nullptr);
    return deleted;
}

bool Monitor::IsAlive() noexcept
{
    return registered.load() != nullptr;
}

Monitor* Monitor::Registered() noexcept
{
    return registered.load();
}

boost::optional<ProcessInfo> Monitor::LookupProcessInformation(VardenoAPIInterface& api, std::uint64_t internalId,
                                                               CommandLineParserInterface& commandLineParser,
                                                               std::uint32_t* answer)
{
    // 128 KiB: on the heap, zeroed.
    auto record = std::make_unique<VardenoProcessInformation>();
    const std::uint32_t status = api.VardenoGetProcessInformation(internalId, *record);
    // The status is handed out before it is tested, so the caller gets the driver's code on
    // success and on failure.
    if (answer != nullptr) {
        *answer = status;
    }
    if (status != 0) {
        LOG_ERROR << "Couldn't retrieve process information for internal pid = " << internalId << ": "
                  << ErrorText(status);
        return boost::none;
    }
    ProcessInfo info;
    info.internalId = InternalProcessId(internalId);
    info.systemWideId = SystemWideProcessId(record->value2);
    info.parentInternalId = InternalProcessId(record->value1);
    info.parentSystemWideId = SystemWideProcessId(record->value3);
    info.imagePath = FieldText(record->imagePath);
    info.imageHash = Common::Sha1Hash(std::begin(record->imageHash), std::end(record->imageHash));
    info.commandLine = FieldText(record->secondText);
    // The parser works on the image path and command line set just above, so it has to come after
    // them.
    info.parsedCommandLine = commandLineParser.Parse(info.imagePath, info.commandLine);
    info.imageDeleted = (record->value5 & VARDENO_PROCESS_IMAGE_DELETED) != 0;
    // The driver marks the end of a process, so the bit is inverted: a clear bit means running.
    info.running = (record->value5 & VARDENO_PROCESS_ENDED) == 0;
    return info;
}

// Only a driver error leaves the result empty. A failed host or account name look-up leaves just
// that field unset, and the record is still returned.
boost::optional<ConnectionInfo> Monitor::LookupConnectionInformation(VardenoAPIInterface& api,
                                                                     std::uint64_t connectionId)
{
    VardenoNetworkConnectionInformation record;
    std::memset(&record, 0, sizeof record);
    const std::uint32_t status = api.VardenoGetNetworkConnectionInformation(connectionId, record);
    if (status != 0) {
        LOG_ERROR << "Couldn't retrieve connection information for connection id = " << connectionId << ": "
                  << ErrorText(status);
        return boost::none;
    }
    ConnectionInfo info;
    info.connectionId = connectionId;
    info.sid = FieldText(record.userSid);
    info.address = FieldText(record.address);
    info.addressFamily = record.addressFamily == FamilyIPv4   ? AddressFamily::IPv4
                         : record.addressFamily == FamilyIPv6 ? AddressFamily::IPv6
                                                              : AddressFamily::Other;
    info.port = record.port;
    info.hostName = LookupHostName(info.address, record.addressFamily, record.port);
    info.accountName = LookupAccountName(info.sid);
    return info;
}

// Returns the account as domain, backslash, name. The first try uses buffers of 256 characters
// each, and a second one is made only if those were too small.
boost::optional<std::wstring> Monitor::LookupAccountName(const std::wstring& sid)
{
    namespace Accounts = Platform::Accounts;
    Accounts::AccountNameBuffers buffers;
    buffers.nameCapacity = AccountBufferSize;
    buffers.domainCapacity = AccountBufferSize;
    std::uint32_t status = Accounts::LookupAccountBySid(sid, buffers);
    if (status == Platform::Error::InsufficientBuffer) {
        // The capacities now hold the sizes the account needs.
        status = Accounts::LookupAccountBySid(sid, buffers);
    }
    if (status != Platform::Error::Success) {
        LOG_WARNING << "Fail to retrieve account name for SID '" << Common::Windows::EscapedUtf8(sid)
                    << "'. Error: " << ErrorText(status);
        return boost::none;
    }
    return buffers.domain + L"\\" + buffers.name;
}

// Tells two cases apart: an empty string means the family has no look-up, none means the look-up
// failed. The driver's family numbers are translated first, because the system's AF_INET6 need not
// be 23; on Linux it is 10.
boost::optional<std::wstring> Monitor::LookupHostName(const std::wstring& address, std::uint32_t family,
                                                      std::uint16_t port)
{
    int socketFamily = 0;
    if (family == FamilyIPv4) {
        socketFamily = AF_INET;
    } else if (family == FamilyIPv6) {
        socketFamily = AF_INET6;
    } else {
        // No look-up for another family: its record carries a host name, empty.
        return std::wstring();
    }
    auto result = Platform::Net::LookupHostName(address, socketFamily, port,
                                                std::chrono::duration_cast<std::chrono::milliseconds>(HostNameTimeout));
    // A zero status without a name counts as a failure too, so the dereference below always has a
    // value.
    if (result.status != 0 || !result.hostName) {
        LOG_WARNING << "Fail to retrieve hostname for ipaddress '" << Common::Windows::EscapedUtf8(address)
                    << "'. Error: " << result.status;
        return boost::none;
    }
    return std::move(*result.hostName);
}

void Monitor::WriteQuotedPath(std::ostream& stream, const std::wstring& path)
{
    stream << Common::Windows::QuotedForLog(path);
}

}  // namespace Morvane::Dravik::Tervalis::Protection::Windows
