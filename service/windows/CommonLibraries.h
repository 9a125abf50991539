#pragma once

namespace Morvane::Dravik::Tervalis::Windows {

// The process-wide clean-up of libcurl and xerces-c that balances the backend assembly's
// initialisations; run once, by the backend core's destructor, after every component has
// stopped using them.
void CleanUpCommonLibraries();

}  // namespace Morvane::Dravik::Tervalis::Windows
