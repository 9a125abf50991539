// Fuzz entry point of the stack-trace record parser: the input is a record as the driver API
// library would hand it over (the size field is trusted only as far as the bytes go), then the
// names become a feature row and a stack key. Built as a libFuzzer program with
// -DMORVANE_FUZZ=ON and clang; the normal test program runs it, with the address and
// undefined-behaviour sanitizers, over fixed seeds and fixed random and mutated inputs.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "detection/ml/StackFeatures.h"
#include "detection/ml/StackTraceModules.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace Morvane::Dravik::Tervalis::Protection;
    static const ModuleDictionary dictionary{{u"ntdll.dll", 0}, {u"kernel32.dll", 1}, {u"", 2}};
    const auto names = ExtractModuleNames(std::span(data, size));
    if (names) {
        const StackFeatureRow row = BuildStackFeatures(*names, dictionary);
        // Every entry takes at least its 4-byte head after the 36-byte start.
        if (names->size() > size / 4 || row.size() != StackNameSlots + 1) {
            std::abort();
        }
        static_cast<void>(StackKey(*names));
    }
    return 0;
}
