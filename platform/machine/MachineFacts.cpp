/*
 * Reads a few facts from the kernel and interprets the text it gives. The three system queries
 * keep no state between calls; when one fails it records the last error and returns an empty
 * result. WidthOfMachine and ReleaseAsVersion work only on the string passed in, such as a field
 * of what Kernel returns, and set no error.
 */
#include "platform/machine/MachineFacts.h"

#include "platform/errors/Win32Error.h"
#include "platform/fs/PathMapping.h"
#include "platform/text/TextConversion.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace Morvane::Platform::Machine {

std::optional<std::wstring> HostName()
{
    std::array<char, HOST_NAME_MAX + 1> name{};
    // The size passed is one less than the zero-filled array, so the last byte stays 0 and the
    // text is terminated even if gethostname cuts a long name short.
    if (::gethostname(name.data(), name.size() - 1) != 0) {
        SetLastErrorFromErrno(errno);
        return std::nullopt;
    }
    return Text::Utf8ToWide(name.data());
}

KernelFacts Kernel()
{
    struct utsname names{};
    if (::uname(&names) != 0) {
        SetLastErrorFromErrno(errno);
        // All three strings are empty on failure, so a caller can tell it from a real answer.
        return {};
    }
    return {names.sysname, names.release, names.machine};
}

MachineWidth WidthOfMachine(const std::string& machine)
{
    constexpr std::string_view wide[] = {"x86_64", "amd64", "aarch64", "arm64", "ppc64", "ppc64le",
                                         "s390x", "riscv64", "mips64", "loongarch64", "sparc64", "alpha", "ia64"};
    constexpr std::string_view narrow[] = {"i386", "i486", "i586", "i686", "x86", "armv6l", "armv7l", "armv8l",
                                           "arm", "ppc", "s390", "mips", "riscv32", "sparc"};
    // Names must match exactly, letter case included: "armv8l" is 32-bit, while "X86_64" is
    // Unknown.
    for (std::string_view name : wide) {
        if (machine == name) return MachineWidth::Bits64;
    }
    for (std::string_view name : narrow) {
        if (machine == name) return MachineWidth::Bits32;
    }
    return MachineWidth::Unknown;
}

std::optional<std::string> ReleaseAsVersion(const std::string& release)
{
    std::string numbers[4];
    std::size_t count = 0;
    bool inNumber = false;
    for (char c : release) {
        if (c >= '0' && c <= '9') {
            // A fifth run of digits ends the scan: "6.1.0-18-amd64" stops at the 6 of "amd64",
            // with 6, 1, 0 and 18 collected.
            if (!inNumber && count == 4) break;
            if (!inNumber) ++count;
            inNumber = true;
            numbers[count - 1] += c;
        } else {
            inNumber = false;
        }
    }
    if (count == 0) {
        return std::nullopt;
    }
    std::string version;
    for (std::size_t i = 0; i < 4; ++i) {
        // Leading zeros are dropped; a run too long for 16 bits stays as it is written.
        const auto first = numbers[i].find_first_not_of('0');
        // "007" becomes "7"; a run of zeros alone has no first nonzero digit and becomes "0", as a
        // missing run does.
        version += i < count && first != std::string::npos ? numbers[i].substr(first) : "0";
        if (i < 3) version += '.';
    }
    return version;
}

std::optional<std::wstring> OwnProgramPath()
{
    std::error_code error;
    const auto image = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        SetLastErrorFromErrno(error.value());
        return std::nullopt;
    }
    auto path = Fs::ToWindowsPath(image);
    if (!path) {
        SetLastError(Error::PathNotFound);
    }
    return path;
}

}  // namespace Morvane::Platform::Machine
