/*
 * Keeps a last error for each thread and translates between three forms of an error: an errno
 * value, a Win32 code and a readable text. Two constant tables drive the translation, one from
 * errno to code and one from code to message, and both are searched from the top. An errno without
 * a row becomes a general failure and is announced through WriteDebugLine, while a code without a
 * message still gets a text that shows its number. Storing the last error is separate from
 * translating: only the two setters change it.
 */
#include "platform/errors/Win32Error.h"

#include "platform/errors/DebugLine.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace Morvane::Platform {

namespace {

// Each thread starts with Success and sees only the codes set on that thread, so a failure on a
// worker thread must be read there or handed over explicitly.
thread_local std::uint32_t lastError = Error::Success;

// One row of the message table. The text points at a string literal, which lives as long as the
// program, so rows own nothing.
struct MessageEntry {
    // Unsigned, because the table also holds codes with the top bit set: 0x800B0100 is kept, and
    // printed, as 2148204800 rather than as a negative number.
    std::uint32_t code;
    const wchar_t* text;
};

// The documented message of each code the system uses, as the system formats it on one line.
constexpr MessageEntry kMessages[] = {
    {0, L"The operation completed successfully."},
    {1, L"Incorrect function."},
    {2, L"The system cannot find the file specified."},
    {3, L"The system cannot find the path specified."},
    {4, L"The system cannot open the file."},
    {5, L"Access is denied."},
    {6, L"The handle is invalid."},
    {8, L"Not enough memory resources are available to process this command."},
    {13, L"The data is invalid."},
    {14, L"Not enough memory resources are available to complete this operation."},
    {15, L"The system cannot find the drive specified."},
    {18, L"There are no more files."},
    {19, L"The media is write protected."},
    {21, L"The device is not ready."},
    {22, L"The device does not recognize the command."},
    {29, L"The system cannot write to the specified device."},
    {30, L"The system cannot read from the specified device."},
    {31, L"A device attached to the system is not functioning."},
    {32, L"The process cannot access the file because it is being used by another process."},
    {33, L"The process cannot access the file because another process has locked a portion of the file."},
    {38, L"Reached the end of the file."},
    {39, L"The disk is full."},
    {50, L"The request is not supported."},
    {53, L"The network path was not found."},
    {80, L"The file exists."},
    {87, L"The parameter is incorrect."},
    {109, L"The pipe has been ended."},
    {110, L"The system cannot open the device or file specified."},
    {111, L"The file name is too long."},
    {112, L"There is not enough space on the disk."},
    {120, L"This function is not supported on this system."},
    {121, L"The semaphore timeout period has expired."},
    {122, L"The data area passed to a system call is too small."},
    {123, L"The filename, directory name, or volume label syntax is incorrect."},
    {126, L"The specified module could not be found."},
    {127, L"The specified procedure could not be found."},
    {131, L"An attempt was made to move the file pointer before the beginning of the file."},
    {145, L"The directory is not empty."},
    {160, L"One or more arguments are not correct."},
    {161, L"The specified path is invalid."},
    {170, L"The requested resource is in use."},
    {183, L"Cannot create a file when that file already exists."},
    {193, L"The file is not a valid Win32 application."},
    {203, L"The system could not find the environment option that was entered."},
    {206, L"The filename or extension is too long."},
    {231, L"All pipe instances are busy."},
    {232, L"The pipe is being closed."},
    {233, L"No process is on the other end of the pipe."},
    {234, L"More data is available."},
    {258, L"The wait operation timed out."},
    {259, L"No more data is available."},
    {267, L"The directory name is invalid."},
    {288, L"Attempt to release mutex not owned by caller."},
    {298, L"Too many posts were made to a semaphore."},
    {299, L"Only part of a ReadProcessMemory or WriteProcessMemory request was completed."},
    {487, L"Attempt to access invalid address."},
    {534, L"Arithmetic result exceeded 32 bits."},
    {535, L"There is a process on other end of the pipe."},
    {995, L"The I/O operation has been aborted because of either a thread exit or an application request."},
    {996, L"Overlapped I/O event is not in a signaled state."},
    {997, L"Overlapped I/O operation is in progress."},
    {998, L"Invalid access to memory location."},
    {1004, L"Invalid flags."},
    {1008, L"An attempt was made to reference a token that does not exist."},
    {1009, L"The configuration registry database is corrupt."},
    {1010, L"The configuration registry key is invalid."},
    {1011, L"The configuration registry key could not be opened."},
    {1012, L"The configuration registry key could not be read."},
    {1013, L"The configuration registry key could not be written."},
    {1016, L"An I/O operation initiated by the registry failed unrecoverably. The registry could not read in, or write out, or flush, one of the files that contain the system's image of the registry."},
    {1018, L"Illegal operation attempted on a registry key that has been marked for deletion."},
    {1019, L"System could not allocate the required space in a registry log."},
    {1021, L"Cannot create a stable subkey under a volatile parent key."},
    {1022, L"A notify change request is being completed and the information is not being returned in the caller's buffer. The caller now needs to enumerate the files to find the changes."},
    {1052, L"The requested control is not valid for this service."},
    {1053, L"The service did not respond to the start or control request in a timely fashion."},
    {1054, L"A thread could not be created for the service."},
    {1056, L"An instance of the service is already running."},
    {1057, L"The account name is invalid or does not exist, or the password is invalid for the account name specified."},
    {1058, L"The service cannot be started, either because it is disabled or because it has no enabled devices associated with it."},
    {1060, L"The specified service does not exist as an installed service."},
    {1061, L"The service cannot accept control messages at this time."},
    {1062, L"The service has not been started."},
    {1063, L"The service process could not connect to the service controller."},
    {1064, L"An exception occurred in the service when handling the control request."},
    {1066, L"The service has returned a service-specific error code."},
    {1067, L"The process terminated unexpectedly."},
    {1072, L"The specified service has been marked for deletion."},
    {1073, L"The specified service already exists."},
    {1115, L"A system shutdown is in progress."},
    {1168, L"Element not found."},
    {1223, L"The operation was canceled by the user."},
    {1812, L"The specified image file did not contain a resource section."},
    {1813, L"The specified resource type cannot be found in the image file."},
    {1814, L"The specified resource name cannot be found in the image file."},
    {1225, L"The remote computer refused the network connection."},
    {1293, L"The process is protected: it may not be stopped or ended."},
    {1300, L"Not all privileges or groups referenced are assigned to the caller."},
    {1307, L"This security ID may not be assigned as the owner of this object."},
    {1332, L"No mapping between account names and security IDs was done."},
    {1337, L"The security ID structure is invalid."},
    {1314, L"A required privilege is not held by the client."},
    {1359, L"An internal error occurred."},
    {1450, L"Insufficient system resources exist to complete the requested service."},
    {1460, L"This operation returned because the timeout period expired."},
    {1804, L"The specified datatype is invalid."},
    {4390, L"The file or directory is not a reparse point."},
    {0x800B0001, L"Unknown trust provider."},
    {0x800B0003, L"The form specified for the subject is not one supported or known by the specified trust provider."},
    {0x800B0100, L"No signature was present in the subject."},
    {0x80092004, L"Cannot find object or property."},
    {0x8009310B, L"ASN1 bad tag value met."},
};

// One row of the errno table, matched on errnoValue alone.
struct ErrnoEntry {
    int errnoValue;
    std::uint32_t code;
};

// Several errno values share one code: EPERM, EACCES and EISDIR all become AccessDenied, so the
// original errno cannot be recovered from the result. Code that treats one of them specially, such
// as EAGAIN for a retry, has to test errno before translating. Linux gives EWOULDBLOCK the number
// of EAGAIN and ENOTSUP that of EOPNOTSUPP, so one row serves both names. A value should have a
// single row, because the first match decides.
constexpr ErrnoEntry kErrnoTable[] = {
    {0, Error::Success},
    {EPERM, Error::AccessDenied},
    {ENOENT, Error::FileNotFound},
    {ESRCH, Error::InvalidParameter},
    {EINTR, Error::OperationAborted},
    {EIO, Error::GenFailure},
    {ENXIO, Error::FileNotFound},
    {E2BIG, Error::BadArguments},
    {ENOEXEC, Error::BadExeFormat},
    {EBADF, Error::InvalidHandle},
    {ECHILD, Error::InvalidParameter},
    {EAGAIN, Error::NoSystemResources},
    {ENOMEM, Error::NotEnoughMemory},
    {EACCES, Error::AccessDenied},
    {EFAULT, Error::NoaccessMemory},
    {EBUSY, Error::Busy},
    {EEXIST, Error::AlreadyExists},
    {EXDEV, Error::NotSupported},
    {ENODEV, Error::FileNotFound},
    {ENOTDIR, Error::PathNotFound},
    {EISDIR, Error::AccessDenied},
    {EINVAL, Error::InvalidParameter},
    {ENFILE, Error::TooManyOpenFiles},
    {EMFILE, Error::TooManyOpenFiles},
    {ENOTTY, Error::InvalidFunction},
    {ETXTBSY, Error::SharingViolation},
    {EFBIG, Error::DiskFull},
    {ENOSPC, Error::DiskFull},
    {ESPIPE, Error::NegativeSeek},
    {EROFS, Error::WriteProtect},
    {EMLINK, Error::TooManyOpenFiles},
    {EPIPE, Error::BrokenPipe},
    {ERANGE, Error::ArithmeticOverflow},
    {EDEADLK, Error::LockViolation},
    {ENAMETOOLONG, Error::FilenameExceedRange},
    {ENOLCK, Error::LockViolation},
    {ENOSYS, Error::CallNotImplemented},
    {ENOTEMPTY, Error::DirNotEmpty},
    {ELOOP, Error::BadPathName},
    {ENODATA, Error::NotFound},
    {ETIME, Error::Timeout},
    {EOVERFLOW, Error::ArithmeticOverflow},
    {EILSEQ, Error::InvalidData},
    {ENOTSOCK, Error::InvalidHandle},
    {EOPNOTSUPP, Error::NotSupported},
    {ECONNREFUSED, Error::ConnectionRefused},
    {ECONNRESET, Error::BrokenPipe},
    {ENOTCONN, Error::PipeNotConnected},
    {ETIMEDOUT, Error::Timeout},
    {ECANCELED, Error::OperationAborted},
    {EDQUOT, Error::DiskFull},
};

}  // namespace

// Meaningful only after a call has reported failure: functions such as FindFunction leave the old
// code in place when they succeed. Read it before making other calls on the same thread, since
// they may overwrite it.
std::uint32_t GetLastError() noexcept
{
    return lastError;
}

// Stores the code as given, without checking that the message table knows it.
void SetLastError(std::uint32_t code) noexcept
{
    lastError = code;
}

// Translates without touching the last error. An errno of 0 has its own row and gives Success, so
// a caller that passes an errno that was never set gets no failure back.
std::uint32_t Win32ErrorFromErrno(int errnoValue) noexcept
{
    for (const auto& entry : kErrnoTable) {
        if (entry.errnoValue == errnoValue) {
            return entry.code;
        }
    }
    // A fixed buffer avoids allocating memory inside a noexcept function, and snprintf cuts a
    // longer text to fit and still terminates it.
    char line[128];
    // A glibc extension that gives the symbolic name, such as "EHWPOISON", and null for a number
    // it does not know. The null is replaced below because "%s" must not receive one.
    const char* name = ::strerrorname_np(errnoValue);
    std::snprintf(line, sizeof line, "Stand-in: errno %d (%s) has no Win32 number; reported as %u", errnoValue,
                  name != nullptr ? name : "unknown", static_cast<unsigned>(Error::GenFailure));
    // WriteDebugLine catches whatever the sink throws, which matters here because this function is
    // noexcept as well.
    WriteDebugLine(line);
    return Error::GenFailure;
}

// Returns the stored code too, so that a caller can record a failure and return it in one
// statement. Pass errno as it was right after the failed call, since cleanup calls such as close
// may change it.
std::uint32_t SetLastErrorFromErrno(int errnoValue) noexcept
{
    // Translated before it is stored: an errno without a row calls the debug sink, and if the sink
    // sets a last error of its own, the assignment below still leaves the right code.
    const std::uint32_t code = Win32ErrorFromErrno(errnoValue);
    lastError = code;
    return code;
}

// Scans the whole table because its rows are not in strict numeric order (1225 comes after 1814),
// so a binary search would miss some of them. Code 0 has a row as well and yields the success
// message.
std::optional<std::wstring> SystemErrorMessage(std::uint32_t code)
{
    for (const auto& entry : kMessages) {
        if (entry.code == code) {
            return std::wstring(entry.text);
        }
    }
    // Nothing rather than a placeholder text, so that the caller can choose what to show for an
    // unknown code.
    return std::nullopt;
}

// Builds a text that shows the number whether or not a message is known: 5 gives "Access is
// denied. (Win32 error code = 5)", while a code without a row, such as 9999, gives just "(Win32
// error code = 9999)".
std::wstring Win32ErrorText(std::uint32_t code)
{
    std::wstring text;
    if (auto message = SystemErrorMessage(code)) {
        text = std::move(*message);
        // The separating space is added only after a message, so a text without one does not begin
        // with a blank.
        text += L' ';
    }
    text += L"(Win32 error code = ";
    // Written in decimal, including the codes that the message table lists in hexadecimal.
    text += std::to_wstring(code);
    text += L')';
    return text;
}

}  // namespace Morvane::Platform
