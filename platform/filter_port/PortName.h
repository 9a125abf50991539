#pragma once

// Where a communication port lives: the port "\NAME" is the socket <machine root>/run/NAME.
// NAME follows the rules of every endpoint under run/ (letters, digits, '_', '-', '.', not
// starting with '.').

#include <filesystem>
#include <optional>
#include <string_view>

namespace Morvane::Platform::FilterPort {

// The socket of a port name, or nothing when the name is not a single backslash followed by a
// valid endpoint name.
std::optional<std::filesystem::path> PortSocketPath(std::wstring_view portName);

}  // namespace Morvane::Platform::FilterPort
