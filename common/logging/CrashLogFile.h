#pragma once

// The log file as a crash handler reaches it. The file sink publishes here a duplicate of the
// descriptor of the log file it has open; a crash handler, which may take no lock and call
// nothing of the logger (the crashing thread may hold the logger's locks), writes its lines
// straight to that descriptor with WriteCrashLogLine:
//
//   WriteCrashLogLine(Severity::Info, "Unhandled exception occured. Starting crash dump collection...");
//   // 2026-12-14 17:03:20.125000 4242 [info]: Unhandled exception occured. Starting crash dump collection...
//
// The line has the form of the file sink's lines, its time in the local time zone as it was when
// the file was opened. It is appended at the end of the file; when the file ends inside a line
// (the sink flushes its buffer at any byte), that line is ended first. Lines that the sink still holds in its buffer at the crash are lost with
// the process, so the crash's lines can be the last ones that reach the file. Without a
// published file (no file sink, or between two files of a rotation) nothing is written.
//
// Publish and Withdraw run in ordinary code on any thread; WriteCrashLogLine is
// async-signal-safe. The descriptor a crash handler reads is closed one publication later, so a
// handler that read it just before a rotation still writes to an open file.

#include <string_view>

namespace Morvane::Dravik::Logging {

// Makes the file open on fd (which stays the caller's) the one crash lines go to. owner names
// the sink, so that only it withdraws its file.
void PublishCrashLogFile(const void* owner, int fd) noexcept;

// Stops sending crash lines to the owner's file, before the owner closes it.
void WithdrawCrashLogFile(const void* owner) noexcept;

// Writes one line of the given severity (Severity::Info, ...) to the published log file. False
// when no file is published or the write fails.
bool WriteCrashLogLine(int severity, std::string_view message) noexcept;

}  // namespace Morvane::Dravik::Logging
