#include "platform/crash/CrashDumpWriter.h"

#include <cerrno>
#include <csignal>
#include <cstdint>

#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

namespace Morvane::Platform::Crash {

namespace {

using DumpText = SignalSafeText<512>;

std::string_view SignalName(int signal) noexcept
{
    switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    case SIGTRAP: return "SIGTRAP";
    case SIGSYS: return "SIGSYS";
    default: return "signal";
    }
}

bool Put(int fd, const SignalSafeTextBase& text) noexcept
{
    return WriteAll(fd, text.View());
}

bool Put(int fd, std::string_view text) noexcept
{
    return WriteAll(fd, text);
}

bool WriteRegister(int fd, std::string_view name, std::uint64_t value) noexcept
{
    DumpText line;
    line.Append(name).Append(' ').AppendHex(value).Append('\n');
    return Put(fd, line);
}

// The registers of the crashing thread and its instruction address (0 when unknown).
bool WriteRegisters(int fd, const void* machineContext, std::uint64_t& instruction) noexcept
{
    instruction = 0;
    if (!Put(fd, "\nregisters:\n")) {
        return false;
    }
    if (machineContext == nullptr) {
        return Put(fd, "unavailable\n");
    }
    const auto* context = static_cast<const ucontext_t*>(machineContext);
#if defined(__x86_64__)
    struct Named {
        const char* name;
        int index;
    };
    static constexpr Named registers[] = {
        {"rax", REG_RAX}, {"rbx", REG_RBX}, {"rcx", REG_RCX}, {"rdx", REG_RDX}, {"rsi", REG_RSI},
        {"rdi", REG_RDI}, {"rbp", REG_RBP}, {"rsp", REG_RSP}, {"r8", REG_R8}, {"r9", REG_R9},
        {"r10", REG_R10}, {"r11", REG_R11}, {"r12", REG_R12}, {"r13", REG_R13}, {"r14", REG_R14},
        {"r15", REG_R15}, {"rip", REG_RIP}, {"eflags", REG_EFL}, {"err", REG_ERR}, {"trapno", REG_TRAPNO},
        {"cr2", REG_CR2},
    };
    for (const auto& reg : registers) {
        if (!WriteRegister(fd, reg.name, static_cast<std::uint64_t>(context->uc_mcontext.gregs[reg.index]))) {
            return false;
        }
    }
    instruction = static_cast<std::uint64_t>(context->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    for (int i = 0; i < 31; ++i) {
        DumpText name;
        name.Append('x').AppendDecimal(static_cast<std::uint64_t>(i));
        if (!WriteRegister(fd, name.View(), context->uc_mcontext.regs[i])) {
            return false;
        }
    }
    if (!WriteRegister(fd, "sp", context->uc_mcontext.sp) || !WriteRegister(fd, "pc", context->uc_mcontext.pc) ||
        !WriteRegister(fd, "pstate", context->uc_mcontext.pstate)) {
        return false;
    }
    instruction = context->uc_mcontext.pc;
#else
    if (!Put(fd, "unavailable on this architecture\n")) {
        return false;
    }
#endif
    return true;
}

bool WriteBacktrace(int fd, std::uint64_t instruction) noexcept
{
    if (!Put(fd, "\nbacktrace:\n")) {
        return false;
    }
    if (instruction != 0) {
        DumpText line;
        line.Append("faulting instruction ").AppendHex(instruction).Append('\n');
        if (!Put(fd, line)) {
            return false;
        }
        void* faulting = reinterpret_cast<void*>(static_cast<std::uintptr_t>(instruction));
        ::backtrace_symbols_fd(&faulting, 1, fd);
    }
    // The frames of the handler come first, then the signal frame and the crashing code.
    void* frames[64];
    const int count = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, count, fd);
    return true;
}

// Copies a text file of /proc into the dump.
bool CopyProcFile(int fd, const char* path) noexcept
{
    const int source = ::open(path, O_RDONLY | O_CLOEXEC);
    if (source < 0) {
        return Put(fd, "unavailable\n");
    }
    char buffer[4096];
    bool ok = true;
    for (;;) {
        const ssize_t count = ::read(source, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            break;
        }
        if (!WriteAll(fd, std::string_view(buffer, static_cast<std::size_t>(count)))) {
            ok = false;
            break;
        }
    }
    const int savedErrno = errno;
    ::close(source);
    errno = savedErrno;
    return ok;
}

bool WriteHeader(int fd, const CrashContext& context) noexcept
{
    DumpText text;
    text.Append("Crash dump\nsignal ").AppendDecimal(static_cast<std::uint64_t>(context.signal)).Append(' ');
    text.Append(SignalName(context.signal)).Append("\nsignal code ").AppendSigned(context.signalCode);
    text.Append("\nfault address ").AppendHex(reinterpret_cast<std::uintptr_t>(context.faultAddress));
    text.Append("\nprocess ").AppendSigned(context.processId);
    text.Append("\nthread ").AppendSigned(context.threadId);
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    text.Append("\ntime ").AppendSigned(now.tv_sec).Append(" (seconds since 1970 UTC)\nthread name ");
    if (!Put(fd, text)) {
        return false;
    }
    DumpText commPath;
    commPath.Append("/proc/self/task/").AppendSigned(context.threadId).Append("/comm");
    return CopyProcFile(fd, commPath.CString());
}

}  // namespace

bool ReadExecutablePath(SignalSafeTextBase& path) noexcept
{
    char buffer[4096];
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    if (length <= 0) {
        return false;
    }
    if (static_cast<std::size_t>(length) >= sizeof buffer) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::string_view text(buffer, static_cast<std::size_t>(length));
    // A program file replaced while it runs reads as "<path> (deleted)".
    constexpr std::string_view deleted = " (deleted)";
    if (text.size() > deleted.size() && text.substr(text.size() - deleted.size()) == deleted) {
        text.remove_suffix(deleted.size());
    }
    path.Clear();
    path.Append(text);
    if (path.Truncated()) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

void MakeDumpPath(std::string_view executablePath, SignalSafeTextBase& dumpPath, DumpName form) noexcept
{
    if (form == DumpName::AppendExtension) {
        dumpPath.Clear();
        dumpPath.Append(executablePath).Append(".dmp");
        return;
    }
    const std::size_t slash = executablePath.rfind('/');
    const std::size_t nameStart = slash == std::string_view::npos ? 0 : slash + 1;
    std::string_view name = executablePath.substr(nameStart);
    const std::size_t dot = name.rfind('.');
    if (dot != std::string_view::npos && dot > 0) {
        name = name.substr(0, dot);
    }
    dumpPath.Clear();
    dumpPath.Append(executablePath.substr(0, nameStart)).Append(name).Append(".dmp");
}

int CreateDumpFile(const char* path, ExistingDump existing) noexcept
{
    // Non-blocking, so that a FIFO planted under the name cannot hold the crashing process.
    const int exclusive = existing == ExistingDump::Keep ? O_EXCL : 0;
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | exclusive, S_IRUSR | S_IWUSR);
    if (fd < 0) {
        return -1;
    }
    struct stat status{};
    int error = 0;
    if (::fstat(fd, &status) != 0) {
        error = errno;
    } else if (!S_ISREG(status.st_mode)) {
        error = EINVAL;
    } else if (::ftruncate(fd, 0) != 0 || ::fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
        // A dump that existed before keeps its old mode through O_CREAT: narrow it as well.
        error = errno;
    }
    if (error != 0) {
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

bool WriteDumpContents(int fd, const CrashContext& context) noexcept
{
    std::uint64_t instruction = 0;
    return WriteHeader(fd, context) && WriteRegisters(fd, context.machineContext, instruction) &&
           WriteBacktrace(fd, instruction) && Put(fd, "\nmemory map:\n") && CopyProcFile(fd, "/proc/self/maps");
}

}  // namespace Morvane::Platform::Crash
