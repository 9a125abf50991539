// Crashes with the crash-dump policy switched on: the dump lands beside this program.
//   crashing_service_program segv | abort

#include "service/windows/ServiceFullMemoryCrashDumpPolicy.h"

#include <cstdlib>
#include <cstring>

int main(int argc, char** argv)
{
    Morvane::Dravik::Tervalis::ServiceFullMemoryCrashDumpPolicy policy;
    // Something on the heap that must not reach the dump.
    char* secret = static_cast<char*>(std::malloc(64));
    std::strcpy(secret, "heap-secret-59d1c0aa");
    if (argc > 1 && std::strcmp(argv[1], "abort") == 0) {
        std::abort();
    }
    *static_cast<volatile int*>(nullptr) = secret[0];
    return 0;
}
