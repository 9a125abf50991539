/*
 * Resolves library and function names to the trace calls built into this program, so callers can
 * bind them at run time without a real library being loaded. A library handle is the address of a
 * constant table entry, which FindTraceFunction reads to decide which names it may answer. Both
 * lookups also consult a mutex-guarded set of names that tests have marked as missing.
 */
#include "platform/trace/TraceBinding.h"

#include "platform/errors/Win32Error.h"
#include "platform/trace/TraceBus.h"
#include "platform/trace/TraceDataHelper.h"

#include <mutex>
#include <set>
#include <string>

namespace Morvane::Platform::Trace {
namespace {

constexpr std::uint32_t kModuleNotFound = 126;
constexpr std::uint32_t kProcedureNotFound = 127;

// The names are stored in lower case because lookups compare them with a folded name.
struct Library {
    std::u16string_view name;
    bool holdsTraceCalls;
};
constexpr Library kAdvapi{u"advapi32", true};
constexpr Library kSechost{u"sechost", true};
constexpr Library kTdh{u"tdh", false};

// Folds ASCII letters only, so "Tdh" gives "tdh"; an ending such as ".dll" is kept and then
// matches no library.
std::u16string Folded(std::u16string_view name)
{
    std::u16string folded(name);
    for (char16_t& c : folded)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    return folded;
}

// Holds what is missing rather than what is available, so empty sets mean that everything can be
// found.
struct Seam {
    std::mutex mutex;
    std::set<std::u16string> missingLibraries;
    std::set<std::string> missingFunctions;
};

Seam& TheSeam()
{
    static Seam seam;
    return seam;
}

}  // namespace

// Loading a name twice gives the same pointer, which stays valid for the whole run.
TraceLibrary LoadTraceLibrary(std::u16string_view name)
{
    const std::u16string folded = Folded(name);
    Seam& seam = TheSeam();
    std::lock_guard lock(seam.mutex);
    if (seam.missingLibraries.count(folded) == 0) {
        for (const Library* library : {&kAdvapi, &kSechost, &kTdh})
            if (library->name == folded) return library;
    }
    SetLastError(kModuleNotFound);
    return nullptr;
}

// A null library or name ends in the same 127 as an unknown function. Marking a library missing
// does not affect a handle already loaded.
void* FindTraceFunction(TraceLibrary library, const char* name)
{
    const auto* known = static_cast<const Library*>(library);
    // A string_view must not be built from a null pointer, hence the empty one.
    const std::string_view function = name == nullptr ? std::string_view() : std::string_view(name);
    void* found = nullptr;
    if (known != nullptr && known->holdsTraceCalls) {
        if (function == "EnableTraceEx2") found = reinterpret_cast<void*>(&EnableTraceEx2);
    } else if (known != nullptr) {
        if (function == "TdhGetEventInformation") found = reinterpret_cast<void*>(&TdhGetEventInformation);
        if (function == "TdhGetPropertySize") found = reinterpret_cast<void*>(&TdhGetPropertySize);
        if (function == "TdhGetProperty") found = reinterpret_cast<void*>(&TdhGetProperty);
    }
    Seam& seam = TheSeam();
    std::lock_guard lock(seam.mutex);
    if (found == nullptr || seam.missingFunctions.count(std::string(function)) != 0) {
        SetLastError(kProcedureNotFound);
        return nullptr;
    }
    return found;
}

// Handles point to constants, so there is nothing to release.
void FreeTraceLibrary(TraceLibrary /*library*/) noexcept {}

void SetTraceLibraryAvailable(std::u16string_view name, bool available)
{
    Seam& seam = TheSeam();
    std::lock_guard lock(seam.mutex);
    if (available)
        seam.missingLibraries.erase(Folded(name));
    else
        seam.missingLibraries.insert(Folded(name));
}

// The mark goes by function name alone: hiding EnableTraceEx2 hides it in both advapi32 and
// sechost.
void SetTraceFunctionAvailable(std::string_view name, bool available)
{
    Seam& seam = TheSeam();
    std::lock_guard lock(seam.mutex);
    if (available)
        seam.missingFunctions.erase(std::string(name));
    else
        seam.missingFunctions.insert(std::string(name));
}

void ResetTraceBinding()
{
    Seam& seam = TheSeam();
    std::lock_guard lock(seam.mutex);
    seam.missingLibraries.clear();
    seam.missingFunctions.clear();
}

}  // namespace Morvane::Platform::Trace
