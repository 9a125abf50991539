#pragma once

// A machine root of a benchmark's own in which the service's delay-load hooks find the driver API
// library: a folder under $MORVANE_BENCH_DIR, else /dev/shm, else /tmp, set as MORVANE_ROOT, with
// a copy of the built library registered under the library's name, and the hooks installed.
//
//   const std::filesystem::path root = MakeDriverLibraryRoot("restore", VARDENO_DRIVER_API_LIBRARY);
//   // "machine root /dev/shm/morvane-restore-bench-Xa1b2c" printed; the caller removes it at the end

#include "platform/registry/Registry.h"
#include "platform/registry/RegistryValues.h"
#include "service/windows/DriverApiLoading.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace Morvane::Bench {

inline std::filesystem::path MakeDriverLibraryRoot(const std::string& topic, const std::filesystem::path& library)
{
    namespace fs = std::filesystem;
    namespace Tervalis = Morvane::Dravik::Tervalis;
    const char* chosen = std::getenv("MORVANE_BENCH_DIR");
    const fs::path base = chosen != nullptr ? fs::path(chosen) : fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string pattern = (base / ("morvane-" + topic + "-bench-XXXXXX")).string();
    const fs::path root = ::mkdtemp(pattern.data());
    std::printf("machine root %s\n", root.c_str());
    ::setenv("MORVANE_ROOT", root.c_str(), 1);
    const fs::path libraries = root / "lib";
    fs::create_directory(libraries);
    fs::permissions(libraries, fs::perms(0755));
    const fs::path copy = libraries / Tervalis::DriverApiLibraryName;
    fs::copy_file(library, copy);
    fs::permissions(copy, fs::perms(0755));
    namespace Reg = Morvane::Platform::Registry;
    Reg::PutString(Reg::LocalMachine(), L"Software\\Morvane\\GlobalComponents",
                   std::wstring(Tervalis::DriverApiLibraryName.begin(), Tervalis::DriverApiLibraryName.end()),
                   copy.wstring());
    Tervalis::InstallDelayLoadHooks();
    return root;
}

}  // namespace Morvane::Bench
