#pragma once

// The service's data folder, "<PROGRAMDATA>\Morvane\Tervalis", made the process's current
// directory by the build. Components are given absolute paths under it and never rely on the
// current directory.
//
//   std::wstring dataFolder = InitializePaths();   // L"C:\\ProgramData\\Morvane\\Tervalis"

#include <string>

namespace Morvane::Dravik::Tervalis::Backend::Windows {

std::wstring GetDataFolder();

// The data folder, made current. The folder is not created here: it comes with the
// installation. Throws std::runtime_error("Failed to initialize paths") when it cannot be made
// current (and "Failed to get environment variable" without PROGRAMDATA).
std::wstring InitializePaths();

}  // namespace Morvane::Dravik::Tervalis::Backend::Windows
