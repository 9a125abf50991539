#pragma once

// Where a named pipe lives on this machine.
//
// Stand-in: a Windows named pipe "\\.\pipe\<name>" is the Unix stream socket pipe/<name> in the
// machine's run folder; the pipe's security descriptor becomes the socket's mode (0600 or 0660)
// and the check of the peer's credentials made when it is opened.
//
//   PipeSocketPath("\\\\.\\pipe\\quenta.sock")   // <machine root>/run/pipe/quenta.sock
//   PipeSocketPath("\\\\.\\pipe\\a\\b")           // nothing: not a plain endpoint name
//   PipeSocketPath("C:\\x")                       // nothing: not a pipe name

#include <filesystem>
#include <optional>
#include <string_view>

namespace Morvane::Platform::Pipe {

inline constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";

// <run folder>/pipe
std::filesystem::path PipeFolder();

std::optional<std::filesystem::path> PipeSocketPath(std::string_view pipeName);

}  // namespace Morvane::Platform::Pipe
