#pragma once

// Win32 error numbers and the calling thread's last error.
//
//   if (::open(...) < 0) return SetLastErrorFromErrno(errno);   // stores and returns e.g. 2
//   std::uint32_t code = GetLastError();
//   std::wstring text = Win32ErrorText(code);   // "... (Win32 error code = 2)"
//
// Every failing call of the platform layer stores its code with SetLastError; calls that
// return a status (the registry) return it as well. The numbers are the documented Win32 ones.

#include <cstdint>
#include <optional>
#include <string>

namespace Morvane::Platform {

namespace Error {
inline constexpr std::uint32_t Success = 0;
inline constexpr std::uint32_t InvalidFunction = 1;
inline constexpr std::uint32_t FileNotFound = 2;
inline constexpr std::uint32_t PathNotFound = 3;
inline constexpr std::uint32_t TooManyOpenFiles = 4;
inline constexpr std::uint32_t AccessDenied = 5;
inline constexpr std::uint32_t InvalidHandle = 6;
inline constexpr std::uint32_t NotEnoughMemory = 8;
inline constexpr std::uint32_t InvalidData = 13;
inline constexpr std::uint32_t OutOfMemory = 14;
inline constexpr std::uint32_t InvalidDrive = 15;
inline constexpr std::uint32_t NoMoreFiles = 18;
inline constexpr std::uint32_t WriteProtect = 19;
inline constexpr std::uint32_t NotReady = 21;
inline constexpr std::uint32_t BadCommand = 22;
inline constexpr std::uint32_t WriteFault = 29;
inline constexpr std::uint32_t ReadFault = 30;
inline constexpr std::uint32_t GenFailure = 31;
inline constexpr std::uint32_t SharingViolation = 32;
inline constexpr std::uint32_t LockViolation = 33;
inline constexpr std::uint32_t HandleEof = 38;
inline constexpr std::uint32_t HandleDiskFull = 39;
inline constexpr std::uint32_t NotSupported = 50;
inline constexpr std::uint32_t BadNetPath = 53;
inline constexpr std::uint32_t FileExists = 80;
inline constexpr std::uint32_t InvalidParameter = 87;
inline constexpr std::uint32_t BrokenPipe = 109;
inline constexpr std::uint32_t OpenFailed = 110;
inline constexpr std::uint32_t BufferOverflow = 111;
inline constexpr std::uint32_t DiskFull = 112;
inline constexpr std::uint32_t CallNotImplemented = 120;
inline constexpr std::uint32_t SemTimeout = 121;
inline constexpr std::uint32_t InsufficientBuffer = 122;
inline constexpr std::uint32_t InvalidName = 123;
inline constexpr std::uint32_t ModNotFound = 126;
inline constexpr std::uint32_t ProcNotFound = 127;
inline constexpr std::uint32_t NegativeSeek = 131;
inline constexpr std::uint32_t DirNotEmpty = 145;
inline constexpr std::uint32_t Busy = 170;
inline constexpr std::uint32_t BadArguments = 160;
inline constexpr std::uint32_t BadPathName = 161;
inline constexpr std::uint32_t AlreadyExists = 183;
inline constexpr std::uint32_t BadExeFormat = 193;
inline constexpr std::uint32_t EnvVarNotFound = 203;
inline constexpr std::uint32_t FilenameExceedRange = 206;
inline constexpr std::uint32_t PipeBusy = 231;
inline constexpr std::uint32_t NoData = 232;
inline constexpr std::uint32_t PipeNotConnected = 233;
inline constexpr std::uint32_t MoreData = 234;
inline constexpr std::uint32_t WaitTimeout = 258;
inline constexpr std::uint32_t NoMoreItems = 259;
inline constexpr std::uint32_t Directory = 267;
inline constexpr std::uint32_t NotOwner = 288;
inline constexpr std::uint32_t TooManyPosts = 298;
inline constexpr std::uint32_t PartialCopy = 299;
inline constexpr std::uint32_t InvalidAddress = 487;
inline constexpr std::uint32_t ArithmeticOverflow = 534;
inline constexpr std::uint32_t PipeConnected = 535;
inline constexpr std::uint32_t OperationAborted = 995;
inline constexpr std::uint32_t IoIncomplete = 996;
inline constexpr std::uint32_t IoPending = 997;
inline constexpr std::uint32_t NoaccessMemory = 998;
inline constexpr std::uint32_t InvalidFlags = 1004;
inline constexpr std::uint32_t BadDatabase = 1009;  // ERROR_BADDB: the registry store is corrupt
inline constexpr std::uint32_t BadKey = 1010;
inline constexpr std::uint32_t CantOpenKey = 1011;
inline constexpr std::uint32_t CantRead = 1012;
inline constexpr std::uint32_t CantWrite = 1013;
inline constexpr std::uint32_t RegistryIoFailed = 1016;
inline constexpr std::uint32_t KeyDeleted = 1018;
inline constexpr std::uint32_t NoLogSpace = 1019;
inline constexpr std::uint32_t ChildMustBeVolatile = 1021;
inline constexpr std::uint32_t NotifyEnumDir = 1022;
inline constexpr std::uint32_t InvalidServiceControl = 1052;
inline constexpr std::uint32_t ServiceRequestTimeout = 1053;
inline constexpr std::uint32_t ServiceNoThread = 1054;
inline constexpr std::uint32_t ServiceAlreadyRunning = 1056;
inline constexpr std::uint32_t InvalidServiceAccount = 1057;
inline constexpr std::uint32_t ServiceDisabled = 1058;
inline constexpr std::uint32_t ServiceDoesNotExist = 1060;
inline constexpr std::uint32_t ServiceCannotAcceptCtrl = 1061;
inline constexpr std::uint32_t ServiceNotActive = 1062;
inline constexpr std::uint32_t FailedServiceControllerConnect = 1063;
inline constexpr std::uint32_t ExceptionInService = 1064;
inline constexpr std::uint32_t ServiceSpecificError = 1066;
inline constexpr std::uint32_t ProcessAborted = 1067;
inline constexpr std::uint32_t ServiceMarkedForDelete = 1072;
inline constexpr std::uint32_t ServiceExists = 1073;
inline constexpr std::uint32_t ShutdownInProgress = 1115;
inline constexpr std::uint32_t NotFound = 1168;
inline constexpr std::uint32_t Cancelled = 1223;
// ERROR_PROCESS_IS_PROTECTED: a process the service never stops or ends (ProtectedProcess.h).
inline constexpr std::uint32_t ProcessIsProtected = 1293;
inline constexpr std::uint32_t ConnectionRefused = 1225;
inline constexpr std::uint32_t NotAllAssigned = 1300;
inline constexpr std::uint32_t PrivilegeNotHeld = 1314;
inline constexpr std::uint32_t InvalidOwner = 1307;
inline constexpr std::uint32_t NoneMapped = 1332;  // no account has this security identifier
inline constexpr std::uint32_t InvalidSid = 1337;
inline constexpr std::uint32_t NoToken = 1008;
inline constexpr std::uint32_t NoSystemResources = 1450;
inline constexpr std::uint32_t Timeout = 1460;
inline constexpr std::uint32_t InvalidDataType = 1804;
inline constexpr std::uint32_t InternalError = 1359;
inline constexpr std::uint32_t ResourceTypeNotFound = 1813;  // the file has no version resource
inline constexpr std::uint32_t NotAReparsePoint = 4390;
}  // namespace Error

// The calling thread's last error (0 until something sets it).
std::uint32_t GetLastError() noexcept;
void SetLastError(std::uint32_t code) noexcept;

// The Win32 number for a POSIX errno value. Stand-in: an errno that Windows has no number for
// gives Error::GenFailure and leaves a debug line naming it (platform/errors/DebugLine.h).
std::uint32_t Win32ErrorFromErrno(int errnoValue) noexcept;

// Stores Win32ErrorFromErrno(errnoValue) as the last error and returns it.
std::uint32_t SetLastErrorFromErrno(int errnoValue) noexcept;

// The system's message for a code, one line without a line break (e.g. "The system cannot
// find the file specified."), or nothing when the message table has no text for it.
std::optional<std::wstring> SystemErrorMessage(std::uint32_t code);

// The message followed by " (Win32 error code = N)"; without a message only
// "(Win32 error code = N)". N is written as an unsigned decimal number.
std::wstring Win32ErrorText(std::uint32_t code);

}  // namespace Morvane::Platform
