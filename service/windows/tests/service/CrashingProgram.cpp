// Crashes with the crash-dump policy switched on: the dump lands beside this program.
//   crashing_service_program segv|abort [LOG_FOLDER]
// With a log folder, the program logs to "crash_0.log" there as the service logs to its files.
// Before the crash it holds "heap-secret-59d1c0aa" on its heap, and only there: the program's
// data has the text in capitals, and the heap copy is made lower-case at run time.

#include "common/logging/Logger.h"
#include "common/logging/LoggingManager.h"
#include "service/windows/ServiceFullMemoryCrashDumpPolicy.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <optional>

int main(int argc, char** argv)
{
    Morvane::Dravik::Logging::LoggingManager logging;
    if (argc > 2) {
        logging.AddSink(logging.AddFileSink(argv[2], "crash_%N.log", 1 << 20, false, std::nullopt));
    }
    Morvane::Dravik::Tervalis::ServiceFullMemoryCrashDumpPolicy policy;
    static const char capitals[] = "HEAP-SECRET-59D1C0AA";
    char* secret = static_cast<char*>(std::malloc(64));
    for (std::size_t i = 0; i < sizeof capitals; ++i) {
        secret[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(capitals[i])));
    }
    if (argc > 1 && std::strcmp(argv[1], "abort") == 0) {
        std::abort();
    }
    *static_cast<volatile int*>(nullptr) = secret[0];
    return 0;
}
