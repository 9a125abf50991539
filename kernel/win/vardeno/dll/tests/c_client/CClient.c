/*
 * A client of libvardeno_driver_api.so written in C: it loads the library at run time, resolves
 * its 34 functions and uses them in the order a protection service does, against a driver
 * stand-in run by the test that started it.
 *
 *   vardeno_c_client LIBRARY
 *
 * It talks to the test over its standard streams, one line each way:
 *   out: "ready <pid>"        the session has started; the test now changes three files as a
 *                              process of its own and answers
 *   in:  "changed <id>"       the driver's id of that process
 *   out: "file <path>"        each file the library lists as changed by it
 * Failed checks go to standard error; the exit status is the number of failures.
 */
#include "contracts/vardeno/VardenoDriverApi.h"

#include <dlfcn.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <uchar.h>
#include <unistd.h>

/* Becomes the exit status, so a failed check is counted and the run goes on to the next one. */
static int failures = 0;

/* The call is evaluated once and its result kept, so a failing call is not repeated for the
   message. The do/while makes the macro a single statement that takes a semicolon. */
#define CHECK_STATUS(call, expected)                                                                       \
    do {                                                                                                   \
        const uint32_t status_ = (call);                                                                   \
        if (status_ != (uint32_t)(expected)) {                                                             \
            fprintf(stderr, "line %d: %s returned %u, expected %u\n", __LINE__, #call, (unsigned)status_, \
                    (unsigned)(expected));                                                                 \
            ++failures;                                                                                    \
        }                                                                                                  \
    } while (0)

#define CHECK(condition)                                                         \
    do {                                                                         \
        if (!(condition)) {                                                      \
            fprintf(stderr, "line %d: check failed: %s\n", __LINE__, #condition); \
            ++failures;                                                          \
        }                                                                        \
    } while (0)

/* The library's functions, resolved by name. */
#define VARDENO_FUNCTIONS(X)                      \
    X(VardenoInit)                                \
    X(VardenoDone)                                \
    X(VardenoCreateSession)                       \
    X(VardenoStartSession)                        \
    X(VardenoStopSession)                         \
    X(VardenoDeleteSession)                       \
    X(VardenoGetBasicSessionInformation)          \
    X(VardenoSetFeaturesEnabled)                  \
    X(VardenoSetStackTraceMode)                   \
    X(VardenoAddFileMask)                         \
    X(VardenoRemoveFileMask)                      \
    X(VardenoSelfDefenseAddFileItem)              \
    X(VardenoSelfDefenseAddFileItemEx)            \
    X(VardenoSelfDefenseAddRegistryItem)          \
    X(VardenoSelfDefenseAddRegistryItemEx)        \
    X(VardenoSelfDefenseAddProcessItem)           \
    X(VardenoSelfDefenseAddProcessItemEx)         \
    X(VardenoSelfDefenseRemoveFileItem)           \
    X(VardenoSelfDefenseRemoveRegistryItem)       \
    X(VardenoSelfDefenseRemoveProcessItem)        \
    X(VardenoSetProcessTrustStatus)               \
    X(VardenoSetImageFileTrustStatus)             \
    X(VardenoSetConnectionTrustStatus)            \
    X(VardenoGetProcessInformation)               \
    X(VardenoGetNetworkConnectionInformation)     \
    X(VardenoGetNumberOfModifiedFilesByProcess)   \
    X(VardenoGetModifiedFilesByProcess)           \
    X(VardenoGetNumberOfModifiedFilesByConnection) \
    X(VardenoGetModifiedFilesByConnection)        \
    X(VardenoRestoreFilesModifiedByProcess)       \
    X(VardenoCleanupSnapshotsByProcess)           \
    X(VardenoSuspendProcessInjectedThreads)       \
    X(VardenoResumeProcessInjectedThreads)        \
    X(VardenoTerminateProcessInjectedThreads)

/* The pointer type comes from the header's declaration. The operand of __typeof__ is not
   evaluated, so nothing here refers to the library at link time and the program starts without it. */
#define DECLARE_POINTER(name) static __typeof__(&name) p##name;
VARDENO_FUNCTIONS(DECLARE_POINTER)

static int Resolve(void* library)
{
    int resolved = 0;
/* A missing name is printed and the loop over the list goes on, so one run shows all missing
   names; the caller compares the count with 34. */
#define RESOLVE(name)                                           \
    p##name = (__typeof__(&name))dlsym(library, #name);         \
    if (p##name == NULL) {                                      \
        fprintf(stderr, "function %s is not exported\n", #name); \
    } else {                                                    \
        ++resolved;                                             \
    }
    VARDENO_FUNCTIONS(RESOLVE)
    return resolved;
}

/* What the callbacks saw. */
static atomic_int fileWrites;
/* Counts calls of the restore callback, failed ones included; restoreFailures counts the bad ones
   among them. The counters are atomic, so the callbacks may run on other threads than main. */
static atomic_int fileRestores;
static atomic_int restoreFailures;
static atomic_ullong lastWriter;

static void OnFileWrite(const char16_t* path, uint64_t id, const VardenoDataRange* change,
                        const VardenoDataRange* pastRange, uint32_t operationFlags)
{
    (void)path;
    (void)pastRange;
    (void)operationFlags;
    /* A write reported without its data is not counted, so the later check for 3 also proves that
       the data was passed along. */
    if (change != NULL && change->data != NULL) {
        /* Stored before the counter goes up, so whoever reads the third write from the counter
           also finds the id of a writer. */
        atomic_store(&lastWriter, id);
        atomic_fetch_add(&fileWrites, 1);
    }
}

static void OnFileRestore(const char16_t* path, const char16_t* restoredPath, uint64_t processId, uint32_t result)
{
    (void)processId;
    /* A restoration is good when its result is 0 and both paths are given, the restored one not
       empty. One call adds at most one failure, however many of these conditions it breaks. */
    if (result != 0 || path == NULL || restoredPath == NULL || restoredPath[0] == 0) {
        atomic_fetch_add(&restoreFailures, 1);
    }
    atomic_fetch_add(&fileRestores, 1);
}

/* Answers through the decision pointer and lets the access pass; the requested access mask stays
   unchanged. */
static void OnFileAccess(const char16_t* path, uint64_t processId, uint32_t* access, uint32_t disposition,
                         uint32_t* decision)
{
    (void)path;
    (void)processId;
    (void)access;
    (void)disposition;
    *decision = VARDENO_DECISION_ALLOW;
}

/* UTF-16 text to UTF-8 for printing (the paths here are ASCII). */
static void PrintPath(const char* prefix, const char16_t* text)
{
    fputs(prefix, stdout);
    for (; *text != 0; ++text) {
        /* Works on single UTF-16 units: a unit from 0x80 up becomes one question mark, so a
           surrogate pair would print two. The line therefore stays plain ASCII for the test that
           reads it. */
        putchar(*text < 0x80 ? (char)*text : '?');
    }
    putchar('\n');
}

/* Every function before VardenoInit answers 21; VardenoDone answers 0. */
static void CallEverythingUninitialised(void)
{
    /* The arguments are mostly well-formed, with real pointers and plausible texts, so that 21 can
       be put down to the missing initialisation and not to a bad argument. */
    VardenoGuid id;
    memset(&id, 0, sizeof(id));
    VardenoSessionParameters parameters;
    memset(&parameters, 0, sizeof(parameters));
    uint32_t value = 0;
    uint8_t features = 0;
    unsigned char information[28];
    VardenoFileRange range = {0, 0};
    VardenoModifiedFilesRange filesRange = {0, 1};
    /* Static storage keeps the structure off the stack and starts it zeroed. */
    static VardenoProcessInformation process;
    VardenoNetworkConnectionInformation connection;
    const uint32_t expected = 21;

    CHECK_STATUS(pVardenoDone(), 0);
    CHECK_STATUS(pVardenoCreateSession(&id, &parameters), expected);
    CHECK_STATUS(pVardenoStartSession(&id, &features), expected);
    CHECK_STATUS(pVardenoStopSession(&id), expected);
    CHECK_STATUS(pVardenoDeleteSession(&id), expected);
    CHECK_STATUS(pVardenoGetBasicSessionInformation(&id, information), expected);
    CHECK_STATUS(pVardenoSetFeaturesEnabled(&id, &value, 1), expected);
    CHECK_STATUS(pVardenoSetStackTraceMode(&id, 1), expected);
    CHECK_STATUS(pVardenoAddFileMask(&id, u"*.txt", &value, &range), expected);
    CHECK_STATUS(pVardenoRemoveFileMask(&id, u"*.txt", &value), expected);
    CHECK_STATUS(pVardenoSelfDefenseAddFileItem(&id, u"*", 1), expected);
    CHECK_STATUS(pVardenoSelfDefenseAddFileItemEx(&id, u"*", 1, 2, 3), expected);
    CHECK_STATUS(pVardenoSelfDefenseAddRegistryItem(&id, u"HKEY_LOCAL_MACHINE\\X", u"", 1), expected);
    CHECK_STATUS(pVardenoSelfDefenseAddRegistryItemEx(&id, u"HKEY_LOCAL_MACHINE\\X", u"", 1, 2, 3), expected);
    CHECK_STATUS(pVardenoSelfDefenseAddProcessItem(&id, 1, 1, 1), expected);
    CHECK_STATUS(pVardenoSelfDefenseAddProcessItemEx(&id, 1, 1, 1, 2, 3), expected);
    CHECK_STATUS(pVardenoSelfDefenseRemoveFileItem(&id, u"*"), expected);
    CHECK_STATUS(pVardenoSelfDefenseRemoveRegistryItem(&id, u"HKEY_LOCAL_MACHINE\\X"), expected);
    CHECK_STATUS(pVardenoSelfDefenseRemoveProcessItem(&id, 1), expected);
    CHECK_STATUS(pVardenoSetProcessTrustStatus(1, &value), expected);
    CHECK_STATUS(pVardenoSetImageFileTrustStatus(u"C:\\x.exe", &value), expected);
    CHECK_STATUS(pVardenoSetConnectionTrustStatus(1, &value), expected);
    CHECK_STATUS(pVardenoGetProcessInformation(1, &process), expected);
    CHECK_STATUS(pVardenoGetNetworkConnectionInformation(1, &connection), expected);
    CHECK_STATUS(pVardenoGetNumberOfModifiedFilesByProcess(&id, 1, &value), expected);
    /* The buffer is NULL here and the answer is still 21. After initialisation the same kind of
       call answers 87, so the initialisation check has to come before the check of the arguments. */
    CHECK_STATUS(pVardenoGetModifiedFilesByProcess(&id, 1, &filesRange, NULL, &value), expected);
    CHECK_STATUS(pVardenoGetNumberOfModifiedFilesByConnection(&id, 1, &value), expected);
    CHECK_STATUS(pVardenoGetModifiedFilesByConnection(&id, 1, &filesRange, NULL, &value), expected);
    CHECK_STATUS(pVardenoRestoreFilesModifiedByProcess(&id, 1), expected);
    CHECK_STATUS(pVardenoCleanupSnapshotsByProcess(&id, 1), expected);
    CHECK_STATUS(pVardenoSuspendProcessInjectedThreads(&id, 1), expected);
    CHECK_STATUS(pVardenoResumeProcessInjectedThreads(&id, 1), expected);
    CHECK_STATUS(pVardenoTerminateProcessInjectedThreads(&id, 1), expected);
}

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: vardeno_c_client LIBRARY\n");
        /* 100 marks a run that could not be carried out, as opposed to a count of failed checks. */
        return 100;
    }
    /* RTLD_NOW binds the library's own undefined symbols at once, so a missing one fails here with
       a message and not at some later call. RTLD_LOCAL keeps its names out of the global scope;
       the functions are reached through dlsym on this handle. */
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        fprintf(stderr, "cannot load %s: %s\n", argv[1], dlerror());
        return 100;
    }
    /* With fewer than 34, at least one pointer is NULL and the first call through it would crash,
       so the run ends here. */
    if (Resolve(library) != 34) {
        return 100;
    }
    /* On a pipe, stdout is normally fully buffered: the "ready" line could stay in the buffer
       while this program waits for the answer and the test waits for the line. It has to be set
       before anything is written to the stream. */
    setvbuf(stdout, NULL, _IOLBF, 0);

    /* Has to run before the first successful VardenoInit, since it expects the uninitialised
       state. */
    CallEverythingUninitialised();
    /* Version 0 is refused with the same 21 that the other functions give before initialisation. */
    CHECK_STATUS(pVardenoInit(0), 21);
    CHECK_STATUS(pVardenoInit(17), 0); /* any version but 0 is served */
    /* Initialising a second time also answers 0. The calls are not counted: the single VardenoDone
       at the end is enough to bring back the 21. */
    CHECK_STATUS(pVardenoInit(VARDENO_API_VERSION), 0);

    /* A session with the defaults of the snapshot storage. */
    VardenoSessionParameters parameters;
    /* Zeroing leaves the callbacks not set below as null pointers and the storage settings at 0,
       which selects the defaults. */
    memset(&parameters, 0, sizeof(parameters));
    parameters.onFileWrite = OnFileWrite;
    parameters.onFileRestore = OnFileRestore;
    parameters.onFileAccess = OnFileAccess;
    VardenoGuid id;
    CHECK_STATUS(pVardenoCreateSession(&id, &parameters), 0);

    const uint32_t maskType = 0; /* include */
    const VardenoFileRange range = {0, 4096};
    CHECK_STATUS(pVardenoAddFileMask(&id, u"*.txt", &maskType, &range), 0);
    CHECK_STATUS(pVardenoAddFileMask(&id, u"*.doc", &maskType, &range), 0);
    /* The mask is found again by its text and type, without the range. After this *.txt is the one
       mask left, so the files the test changes have to match it. */
    CHECK_STATUS(pVardenoRemoveFileMask(&id, u"*.doc", &maskType), 0);
    CHECK_STATUS(pVardenoSelfDefenseAddFileItem(&id, u"C:\\ProgramData\\Morvane\\*", 0x40000000u), 0);
    CHECK_STATUS(pVardenoSelfDefenseAddFileItemEx(&id, u"C:\\Program Files\\Morvane\\*", 0x40000000u, 1, 2), 0);
    CHECK_STATUS(pVardenoSelfDefenseAddRegistryItem(&id, u"HKEY_LOCAL_MACHINE\\Software\\Morvane", u"*", 0x2), 0);
    /* The one call in this setup that is expected to be refused, with 50. It differs from the line
       above in three ways: the Ex form, the short root name and the empty value name. */
    CHECK_STATUS(pVardenoSelfDefenseAddRegistryItemEx(&id, u"HKLM\\Software\\Morvane", u"", 0x2, 1, 2), 50);
    /* The client names its own process, which certainly exists while the item is in place; the
       item is removed by the same id near the end. */
    CHECK_STATUS(pVardenoSelfDefenseAddProcessItem(&id, (uint64_t)getpid(), 0x1, 0x1), 0);
    CHECK_STATUS(pVardenoSelfDefenseAddProcessItemEx(&id, (uint64_t)getpid(), 0x1, 0x1, 1, 2), 0);
    const uint32_t trusted = 1;
    const uint32_t notTrusted = 0;
    /* The three trust calls take no session id, unlike the calls around them: they name a process,
       an image file or a connection directly. The status goes in by pointer, 0 for not trusted and
       1 for trusted. */
    CHECK_STATUS(pVardenoSetProcessTrustStatus((uint64_t)getpid(), &notTrusted), 0);
    CHECK_STATUS(pVardenoSetImageFileTrustStatus(u"C:\\Program Files\\Morvane\\service.exe", &trusted), 0);
    CHECK_STATUS(pVardenoSetConnectionTrustStatus(7, &trusted), 0);
    const uint32_t featureMask = 0x6;
    /* The mask 0x6 has bits 1 and 2 set, so one call switches two features. */
    CHECK_STATUS(pVardenoSetFeaturesEnabled(&id, &featureMask, 1), 0);
    CHECK_STATUS(pVardenoSetStackTraceMode(&id, 0x101), 0);

    const uint8_t features = 1;
    /* Masks, rules and features are in place before the start, and the start comes before "ready",
       so the session already watches when the test makes its changes. */
    CHECK_STATUS(pVardenoStartSession(&id, &features), 0);
    unsigned char information[28];
    CHECK_STATUS(pVardenoGetBasicSessionInformation(&id, information), 0);
    uint32_t state = 0;
    /* The state is the first four of the 28 bytes. Copying them out avoids reading a uint32_t
       through a byte array that may not be aligned for it. */
    memcpy(&state, information, sizeof(state));
    CHECK(state == 1); /* started */

    /* The test changes three files as another process. */
    printf("ready %d\n", (int)getpid());
    unsigned long long changer = 0;
    /* Blocks until the test has made its changes and answered. The leading space in the format
       skips white space before the word. Without the id the remaining checks have nothing to ask
       about, so the run ends. */
    if (scanf(" changed %llu", &changer) != 1) {
        fprintf(stderr, "no answer from the test\n");
        return 100;
    }
    /* Read without waiting: the callbacks of all three writes must have run by the time the answer
       arrives, with one counted write for each file. */
    CHECK(atomic_load(&fileWrites) == 3);
    CHECK(atomic_load(&lastWriter) == changer);

    uint32_t count = 0;
    CHECK_STATUS(pVardenoGetNumberOfModifiedFilesByProcess(&id, changer, &count), 0);
    CHECK(count == 3);
    /* Starts at the first file and asks for as many as were just counted, so the whole list is
       fetched in one piece. */
    const VardenoModifiedFilesRange filesRange = {0, count};
    /* Deliberately too small for the list. The value must survive the next call, because the one
       after it relies on it to provoke the size answer. */
    uint32_t size = 4;
    /* A missing buffer is an argument error, 87, and not a way to ask for the size. */
    CHECK_STATUS(pVardenoGetModifiedFilesByProcess(&id, changer, &filesRange, NULL, &size), 87);
    VardenoModifiedFiles* files = malloc(VARDENO_MODIFIED_FILES_SIZE(count));
    /* The allocation is large enough, but the library goes by the size it is told: 4 bytes give
       122, and the size needed is written back to the same variable. */
    CHECK_STATUS(pVardenoGetModifiedFilesByProcess(&id, changer, &filesRange, files, &size), 122);
    CHECK(size == VARDENO_MODIFIED_FILES_SIZE(count));
    /* The same call again, now with the size the library has just reported; this is the pattern
       for a caller that does not know the size beforehand. */
    CHECK_STATUS(pVardenoGetModifiedFilesByProcess(&id, changer, &filesRange, files, &size), 0);
    CHECK(files->count == 3);
    /* Bounded by both counts, as a failed check above does not stop the run: the buffer has room
       for count entries, and a larger files->count would lead past its end. */
    for (uint32_t i = 0; i < files->count && i < count; ++i) {
        PrintPath("file ", files->paths[i]);
    }
    free(files);

    static VardenoProcessInformation process;
    CHECK_STATUS(pVardenoGetProcessInformation(changer, &process), 0);
    CHECK(process.processId == changer);
    /* The image path is expected as a drive path on Z:, not as a path that starts with a slash. */
    CHECK(process.imagePath[0] == u'Z' && process.imagePath[1] == u':');
    VardenoNetworkConnectionInformation connection;
    /* An unknown connection is an error, 1168, when its details are asked for, but the two file
       queries below treat it as a connection that changed nothing and answer 0. */
    CHECK_STATUS(pVardenoGetNetworkConnectionInformation(12345, &connection), 1168);
    CHECK_STATUS(pVardenoGetNumberOfModifiedFilesByConnection(&id, 12345, &count), 0);
    /* The variable still held 3 from the process query, so a 0 here shows that the library wrote
       it. */
    CHECK(count == 0);
    const VardenoModifiedFilesRange connectionRange = {0, 1};
    VardenoModifiedFiles* connectionFiles = malloc(VARDENO_MODIFIED_FILES_SIZE(1));
    /* Given in full from the start, so a single call is enough. The range asks for one file where
       there is none, which gives an empty list and not an error. */
    size = (uint32_t)VARDENO_MODIFIED_FILES_SIZE(1);
    CHECK_STATUS(pVardenoGetModifiedFilesByConnection(&id, 12345, &connectionRange, connectionFiles, &size), 0);
    CHECK(connectionFiles->count == 0);
    free(connectionFiles);
    /* Resuming follows suspending and terminating comes last, so the calls run in the order in
       which they make sense for one process. */
    CHECK_STATUS(pVardenoSuspendProcessInjectedThreads(&id, changer), 0);
    CHECK_STATUS(pVardenoResumeProcessInjectedThreads(&id, changer), 0);
    CHECK_STATUS(pVardenoTerminateProcessInjectedThreads(&id, changer), 0);

    /* Restoration: one callback per file, all before the call returns. */
    CHECK_STATUS(pVardenoRestoreFilesModifiedByProcess(&id, changer), 0);
    /* Three calls for three files, checked right after the return and without waiting. The failure
       counter is checked separately, since a failed restoration is counted here too. */
    CHECK(atomic_load(&fileRestores) == 3);
    CHECK(atomic_load(&restoreFailures) == 0);
    /* Has to follow the restoration: once the snapshots of the process are cleaned up, the library
       lists no modified files for it. */
    CHECK_STATUS(pVardenoCleanupSnapshotsByProcess(&id, changer), 0);
    CHECK_STATUS(pVardenoGetNumberOfModifiedFilesByProcess(&id, changer, &count), 0);
    CHECK(count == 0);

    /* An item is removed by what it protects: the file path, the registry key or the process id.
       The access mask is not repeated, nor the value name "*" the registry item was added with. */
    CHECK_STATUS(pVardenoSelfDefenseRemoveFileItem(&id, u"C:\\ProgramData\\Morvane\\*"), 0);
    CHECK_STATUS(pVardenoSelfDefenseRemoveRegistryItem(&id, u"HKEY_LOCAL_MACHINE\\Software\\Morvane"), 0);
    CHECK_STATUS(pVardenoSelfDefenseRemoveProcessItem(&id, (uint64_t)getpid()), 0);

    CHECK_STATUS(pVardenoStopSession(&id), 0);
    CHECK_STATUS(pVardenoDeleteSession(&id), 0);
    /* The id is no longer known after the first deletion, and the second one answers 2 because the
       library is still initialised. */
    CHECK_STATUS(pVardenoDeleteSession(&id), 2);
    CHECK_STATUS(pVardenoDone(), 0);
    /* The session is gone as well, yet the answer is 21 and not 2: the initialisation check comes
       before the lookup of the session. */
    CHECK_STATUS(pVardenoStopSession(&id), 21);
    /* Comes after VardenoDone and the last call, because the resolved pointers may no longer be
       used once the library is unloaded. */
    dlclose(library);
    return failures;
}
