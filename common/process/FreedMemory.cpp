/*
 * Asks the C library to hand free heap memory back to the system and logs the resident size around
 * that call.
 */
#include "common/process/FreedMemory.h"

#include "common/logging/Logger.h"

#include <malloc.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>

namespace Morvane::Dravik::Common {

double ResidentMegabytes()
{
    long pages = 0;
    long resident = 0;
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) {
        return -1;
    }
    const bool read = std::fscanf(statm, "%ld %ld", &pages, &resident) == 2;
    std::fclose(statm);
    // The second field counts resident pages: 2560 pages of 4096 bytes give 10 MB. An unreadable
    // file gives -1, which the log line then shows.
    return read ? static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0)
                : -1;
}

void ReturnFreedMemory()
{
    const double before = ResidentMegabytes();
    ::malloc_trim(0);
    LOG_DEBUG << "Returned freed heap memory: resident " << std::lround(before) << " MB before, "
              << std::lround(ResidentMegabytes()) << " MB after";
}

}  // namespace Morvane::Dravik::Common
