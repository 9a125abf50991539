#pragma once

// What the driver callbacks share: the texts of their log lines ({process}, {record} with its
// hash, paths, addresses), the copies of what they hand on, and the guard that keeps every
// exception inside the callback.

#include "common/identity/ConnectionInfo.h"
#include "common/identity/ProcessInfo.h"
#include "contracts/vardeno/VardenoDriverApi.h"
#include "contracts/protection/filemonitor/FileEventHandlers.h"
#include "protection/monitor/windows/Monitor.h"

#include <boost/optional/optional.hpp>

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>

namespace Morvane::Dravik::Tervalis::Protection::Windows::CallbackSupport {

// The driver's text as wide text; an invalid unit becomes U+FFFD, a null pointer an empty text.
std::wstring Text(const char16_t* text);
// A range's bytes, exactly `size` of them (none for a missing range).
FileEventData Bytes(const VardenoDataRange* range);
std::uint64_t Offset(const VardenoDataRange* range) noexcept;
std::uint32_t Size(const VardenoDataRange* range) noexcept;
// The address of a range's bytes as a pointer: 16 upper-case hexadecimal digits.
std::string Address(const VardenoDataRange* range);
// The text with control characters escaped, for a place between quotes or apostrophes.
std::string Escaped(const std::wstring& text);
// The image hash as 40 upper-case hexadecimal digits, "--" when the record has none.
std::string HashText(const ProcessInfo& process);
// The record as the process-start line writes it: the hash added before the closing bracket.
std::string LongRecord(const ProcessInfo& process);

// {process}: one blank, then the record.
struct Announced {
    const ProcessInfo& process;
};
std::ostream& operator<<(std::ostream& stream, const Announced& announced);
// One blank and the record, or "--" when there is none.
struct MaybeProcess {
    const boost::optional<ProcessInfo>& process;
};
std::ostream& operator<<(std::ostream& stream, const MaybeProcess& maybe);
// {connection}: one blank, then the record.
struct AnnouncedConnection {
    const ConnectionInfo& connection;
};
std::ostream& operator<<(std::ostream& stream, const AnnouncedConnection& announced);
// The head of a refusal line: "Process {process} <HASH> ".
struct Refused {
    const ProcessInfo& process;
};
std::ostream& operator<<(std::ostream& stream, const Refused& refused);

// The registered monitor's cached record of the process; nothing without a monitor or record.
// A running process whose start the driver could not describe is asked about again first
// (DescribeAgain).
boost::optional<ProcessInfo> FindProcess(Monitor& monitor, std::uint64_t processId);
// When the process is one the driver could not describe at its start and may be asked about
// again (UndescribedProcesses), asks the driver for its information: a description replaces the
// record (in the collection and in `process`); 87 marks it ended; another failure leaves it as it
// is, to be asked again at a later notice.
void DescribeAgain(Monitor& monitor, ProcessInfo& process);

// Runs the body; an exception is written as an error line naming the callback, and `restore`
// (which must not throw) puts the preset answer back.
template <class Body, class Restore>
void Guarded(const char* callback, Body&& body, Restore&& restore) noexcept;
void LogCallbackFailure(const char* callback, const char* what) noexcept;

template <class Body, class Restore>
void Guarded(const char* callback, Body&& body, Restore&& restore) noexcept
{
    try {
        body();
        return;
    } catch (const std::exception& error) {
        LogCallbackFailure(callback, error.what());
    } catch (...) {
        LogCallbackFailure(callback, "unknown exception");
    }
    restore();
}

template <class Body>
void Guarded(const char* callback, Body&& body) noexcept
{
    Guarded(callback, std::forward<Body>(body), [] {});
}

// Guarded: runs the body with the registered monitor; without one the callback does nothing.
template <class Body, class Restore>
void WithMonitor(const char* callback, Body&& body, Restore&& restore) noexcept
{
    Guarded(
        callback,
        [&] {
            Monitor* monitor = Monitor::Registered();
            if (monitor == nullptr) {
                return;
            }
            body(*monitor);
        },
        std::forward<Restore>(restore));
}

template <class Body>
void WithMonitor(const char* callback, Body&& body) noexcept
{
    WithMonitor(callback, std::forward<Body>(body), [] {});
}

// Guarded: runs the body with the registered monitor and its cached record of a known process;
// without a monitor or a record the callback does nothing.
template <class Body, class Restore>
void WithProcess(const char* callback, std::uint64_t processId, Body&& body, Restore&& restore) noexcept
{
    WithMonitor(
        callback,
        [&](Monitor& monitor) {
            const auto process = FindProcess(monitor, processId);
            if (!process) {
                return;
            }
            body(monitor, *process);
        },
        std::forward<Restore>(restore));
}

template <class Body>
void WithProcess(const char* callback, std::uint64_t processId, Body&& body) noexcept
{
    WithProcess(callback, processId, std::forward<Body>(body), [] {});
}

}  // namespace Morvane::Dravik::Tervalis::Protection::Windows::CallbackSupport
