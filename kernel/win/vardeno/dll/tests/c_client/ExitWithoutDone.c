/*
 * A careless client of libvardeno_driver_api.so: it loads the library, initialises it (and, with
 * "session", creates and starts a session) and ends without calling VardenoDone, by returning
 * from main or, with "exit", by calling exit. It must end with status 0.
 *
 *   vardeno_exit_client LIBRARY [session] [exit]
 */
#include "contracts/vardeno/VardenoDriverApi.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef uint32_t (*InitFunction)(uint32_t);
typedef uint32_t (*CreateSessionFunction)(VardenoGuid*, const VardenoSessionParameters*);
typedef uint32_t (*StartSessionFunction)(const VardenoGuid*, const uint8_t*);

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: vardeno_exit_client LIBRARY [session] [exit]\n");
        return 2;
    }
    int session = 0;
    int viaExit = 0;
    for (int i = 2; i < argc; ++i) {
        session |= strcmp(argv[i], "session") == 0;
        viaExit |= strcmp(argv[i], "exit") == 0;
    }
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        fprintf(stderr, "%s\n", dlerror());
        return 3;
    }
    const InitFunction init = (InitFunction)dlsym(library, "VardenoInit");
    const CreateSessionFunction create = (CreateSessionFunction)dlsym(library, "VardenoCreateSession");
    const StartSessionFunction start = (StartSessionFunction)dlsym(library, "VardenoStartSession");
    if (init == NULL || create == NULL || start == NULL || init(VARDENO_API_VERSION) != 0) {
        fprintf(stderr, "VardenoInit failed\n");
        return 4;
    }
    if (session) {
        static VardenoSessionParameters parameters;
        VardenoGuid id;
        const uint8_t features = 1;
        if (create(&id, &parameters) != 0 || start(&id, &features) != 0) {
            fprintf(stderr, "the session could not be started\n");
            return 5;
        }
    }
    if (viaExit) {
        exit(0);
    }
    return 0;
}
