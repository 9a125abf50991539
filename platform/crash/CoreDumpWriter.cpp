#include "platform/crash/CoreDumpWriter.h"

#include "platform/crash/MemoryMapReader.h"
#include "platform/crash/ThreadParking.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/procfs.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <ucontext.h>
#include <unistd.h>

namespace Morvane::Platform::Crash {

namespace {

#if defined(__x86_64__)
constexpr std::uint16_t machineType = EM_X86_64;
#elif defined(__aarch64__)
constexpr std::uint16_t machineType = EM_AARCH64;
#else
#error "crash dumps know the registers of x86-64 and AArch64 only"
#endif

// The working memory of one dump, mapped for the call.
constexpr std::size_t mapsCapacity = 4u << 20;   // the text of /proc/self/maps
constexpr std::size_t outputCapacity = 64u << 10;  // buffered headers and notes
constexpr std::size_t copyCapacity = 64u << 10;    // memory on its way into the file
constexpr std::size_t auxvCapacity = 8u << 10;
constexpr std::size_t maxOtherThreads = 4096;
constexpr std::size_t threadsCapacity = maxOtherThreads * sizeof(ParkedThread);
constexpr std::size_t scratchSize = mapsCapacity + outputCapacity + copyCapacity + auxvCapacity + threadsCapacity;

// Program headers are counted in 16 bits; beyond this the header would need extended numbering.
constexpr std::size_t maxSegments = PN_XNUM - 2;

constexpr char noteName[] = "CORE";  // with its NUL: 5 bytes, padded to 8

std::uint64_t AlignUp(std::uint64_t value, std::uint64_t alignment) noexcept
{
    return (value + alignment - 1) / alignment * alignment;
}

// Writes all of the data unless a write fails (errno set; EIO for a write that wrote nothing);
// `written` counts what went out either way.
bool WriteUntilDone(int fd, const char* data, std::size_t size, std::size_t& written) noexcept
{
    written = 0;
    while (written < size) {
        const ssize_t count = ::write(fd, data + written, size - written);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            if (count == 0) {
                errno = EIO;
            }
            return false;
        }
        written += static_cast<std::size_t>(count);
    }
    return true;
}

// Buffered output that knows its file offset; a hole is made by seeking past it.
class Output {
public:
    Output(int fd, char* buffer, std::size_t capacity) noexcept : fd_(fd), buffer_(buffer), capacity_(capacity) {}

    bool Put(const void* data, std::size_t size) noexcept
    {
        const auto* bytes = static_cast<const char*>(data);
        while (size > 0) {
            if (used_ == capacity_ && !Flush()) {
                return false;
            }
            const std::size_t chunk = size < capacity_ - used_ ? size : capacity_ - used_;
            std::memcpy(buffer_ + used_, bytes, chunk);
            used_ += chunk;
            bytes += chunk;
            size -= chunk;
            position_ += chunk;
        }
        return true;
    }

    bool PutZeros(std::size_t size) noexcept
    {
        static constexpr char zeros[256] = {};
        while (size > 0) {
            const std::size_t chunk = size < sizeof zeros ? size : sizeof zeros;
            if (!Put(zeros, chunk)) {
                return false;
            }
            size -= chunk;
        }
        return true;
    }

    // Writes straight from data (which may be memory of the process that cannot be read: false
    // with EFAULT then, and the part before the fault is written).
    bool WriteDirect(const void* data, std::size_t size, std::size_t& written) noexcept
    {
        written = 0;
        if (!Flush()) {
            return false;
        }
        const bool complete = WriteUntilDone(fd_, static_cast<const char*>(data), size, written);
        position_ += written;
        return complete;
    }

    bool Skip(std::uint64_t size) noexcept
    {
        if (!Flush()) {
            return false;
        }
        if (::lseek(fd_, static_cast<off_t>(size), SEEK_CUR) < 0) {
            return false;
        }
        position_ += size;
        return true;
    }

    bool Flush() noexcept
    {
        std::size_t done = 0;
        if (!WriteUntilDone(fd_, buffer_, used_, done)) {
            return false;
        }
        used_ = 0;
        return true;
    }

    // Gives the file its full length when it ends in a hole.
    bool Finish() noexcept { return Flush() && ::ftruncate(fd_, static_cast<off_t>(position_)) == 0; }

    std::uint64_t Position() const noexcept { return position_; }

private:
    int fd_;
    char* buffer_;
    std::size_t capacity_;
    std::size_t used_ = 0;
    std::uint64_t position_ = 0;
};

// Reads a small file of /proc into the buffer; its length, or -1 with errno set.
ssize_t ReadProcFile(const char* path, char* buffer, std::size_t capacity) noexcept
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    std::size_t size = 0;
    while (size < capacity) {
        const ssize_t count = ::read(fd, buffer + size, capacity - size);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            const int error = errno;
            ::close(fd);
            errno = error;
            return -1;
        }
        if (count == 0) {
            break;
        }
        size += static_cast<std::size_t>(count);
    }
    ::close(fd);
    return static_cast<ssize_t>(size);
}

std::size_t NoteSize(std::size_t descriptionSize) noexcept
{
    return sizeof(Elf64_Nhdr) + AlignUp(sizeof noteName, 4) + AlignUp(descriptionSize, 4);
}

bool PutNoteHeader(Output& out, std::uint32_t type, std::size_t descriptionSize) noexcept
{
    Elf64_Nhdr header{};
    header.n_namesz = sizeof noteName;
    header.n_descsz = static_cast<Elf64_Word>(descriptionSize);
    header.n_type = type;
    return out.Put(&header, sizeof header) && out.Put(noteName, sizeof noteName) &&
           out.PutZeros(AlignUp(sizeof noteName, 4) - sizeof noteName);
}

bool PutNote(Output& out, std::uint32_t type, const void* description, std::size_t size) noexcept
{
    return PutNoteHeader(out, type, size) && out.Put(description, size) && out.PutZeros(AlignUp(size, 4) - size);
}

// One thread as its NT_PRSTATUS describes it.
struct ThreadState {
    pid_t threadId = 0;
    int signal = 0;  // the crash's signal for the crashing thread, 0 for the others
    int signalCode = 0;
    const void* machineContext = nullptr;
    std::uint64_t fsBase = 0;
    std::uint64_t gsBase = 0;
};

// The registers of the interrupted code in the layout of a core's NT_PRSTATUS.
void FillRegisters(const ThreadState& thread, elf_gregset_t& target) noexcept
{
    user_regs_struct regs{};
    static_assert(sizeof regs == sizeof target);
    const auto* machine = static_cast<const ucontext_t*>(thread.machineContext);
#if defined(__x86_64__)
    if (machine != nullptr) {
        const auto* g = machine->uc_mcontext.gregs;
        regs.r15 = static_cast<unsigned long long>(g[REG_R15]);
        regs.r14 = static_cast<unsigned long long>(g[REG_R14]);
        regs.r13 = static_cast<unsigned long long>(g[REG_R13]);
        regs.r12 = static_cast<unsigned long long>(g[REG_R12]);
        regs.rbp = static_cast<unsigned long long>(g[REG_RBP]);
        regs.rbx = static_cast<unsigned long long>(g[REG_RBX]);
        regs.r11 = static_cast<unsigned long long>(g[REG_R11]);
        regs.r10 = static_cast<unsigned long long>(g[REG_R10]);
        regs.r9 = static_cast<unsigned long long>(g[REG_R9]);
        regs.r8 = static_cast<unsigned long long>(g[REG_R8]);
        regs.rax = static_cast<unsigned long long>(g[REG_RAX]);
        regs.rcx = static_cast<unsigned long long>(g[REG_RCX]);
        regs.rdx = static_cast<unsigned long long>(g[REG_RDX]);
        regs.rsi = static_cast<unsigned long long>(g[REG_RSI]);
        regs.rdi = static_cast<unsigned long long>(g[REG_RDI]);
        regs.rip = static_cast<unsigned long long>(g[REG_RIP]);
        regs.eflags = static_cast<unsigned long long>(g[REG_EFL]);
        regs.rsp = static_cast<unsigned long long>(g[REG_RSP]);
        const auto segments = static_cast<unsigned long long>(g[REG_CSGSFS]);
        regs.cs = segments & 0xFFFF;
        regs.ss = (segments >> 48) & 0xFFFF;
    }
    regs.orig_rax = ~0ull;  // not inside a system call
    if (regs.cs == 0) {
        regs.cs = 0x33;  // the user code and stack segments of 64-bit Linux
    }
    if (regs.ss == 0) {
        regs.ss = 0x2B;
    }
    regs.fs_base = thread.fsBase;
    regs.gs_base = thread.gsBase;
#elif defined(__aarch64__)
    if (machine != nullptr) {
        for (int i = 0; i < 31; ++i) {
            regs.regs[i] = machine->uc_mcontext.regs[i];
        }
        regs.sp = machine->uc_mcontext.sp;
        regs.pc = machine->uc_mcontext.pc;
        regs.pstate = machine->uc_mcontext.pstate;
    }
#endif
    std::memcpy(&target, &regs, sizeof regs);
}

// The floating-point state of a thread, or null when its context has none.
const void* FloatingPointState(const void* machineContext, std::size_t& size) noexcept
{
    size = 0;
#if defined(__x86_64__)
    const auto* machine = static_cast<const ucontext_t*>(machineContext);
    if (machine != nullptr && machine->uc_mcontext.fpregs != nullptr) {
        static_assert(sizeof(*machine->uc_mcontext.fpregs) == sizeof(user_fpregs_struct));
        size = sizeof(user_fpregs_struct);
        return machine->uc_mcontext.fpregs;
    }
#else
    (void)machineContext;
#endif
    return nullptr;
}

void FillProcessStatus(const ThreadState& thread, elf_prstatus& status) noexcept
{
    std::memset(&status, 0, sizeof status);
    status.pr_info.si_signo = thread.signal;
    status.pr_info.si_code = thread.signalCode;
    status.pr_cursig = static_cast<short>(thread.signal);
    status.pr_pid = thread.threadId;
    status.pr_ppid = ::getppid();
    status.pr_pgrp = ::getpgrp();
    status.pr_sid = ::getsid(0);
    FillRegisters(thread, status.pr_reg);
    std::size_t fpSize = 0;
    status.pr_fpvalid = FloatingPointState(thread.machineContext, fpSize) != nullptr ? 1 : 0;
}

// NT_PRSTATUS of the thread, and NT_FPREGSET when its context has the floating-point state.
std::size_t ThreadNotesSize(const void* machineContext) noexcept
{
    std::size_t fpSize = 0;
    return NoteSize(sizeof(elf_prstatus)) + (FloatingPointState(machineContext, fpSize) != nullptr ? NoteSize(fpSize) : 0);
}

bool PutThreadNotes(Output& out, const ThreadState& thread) noexcept
{
    elf_prstatus status;
    FillProcessStatus(thread, status);
    std::size_t fpSize = 0;
    const void* fpState = FloatingPointState(thread.machineContext, fpSize);
    return PutNote(out, NT_PRSTATUS, &status, sizeof status) &&
           (fpState == nullptr || PutNote(out, NT_FPREGSET, fpState, fpSize));
}

void FillProcessInfo(const CrashContext& context, elf_prpsinfo& info) noexcept
{
    std::memset(&info, 0, sizeof info);
    info.pr_sname = 'R';
    info.pr_uid = ::getuid();
    info.pr_gid = ::getgid();
    info.pr_pid = context.processId;
    info.pr_ppid = ::getppid();
    info.pr_pgrp = ::getpgrp();
    info.pr_sid = ::getsid(0);

    char text[sizeof info.pr_psargs];
    ssize_t size = ReadProcFile("/proc/self/comm", text, sizeof info.pr_fname);
    for (ssize_t i = 0; i < size && text[i] != '\n'; ++i) {
        info.pr_fname[i] = text[i];
    }
    // The command line's arguments are NUL-separated; the note shows them separated by spaces.
    size = ReadProcFile("/proc/self/cmdline", text, sizeof info.pr_psargs - 1);
    while (size > 0 && text[size - 1] == '\0') {
        --size;
    }
    for (ssize_t i = 0; i < size; ++i) {
        info.pr_psargs[i] = text[i] == '\0' ? ' ' : text[i];
    }
}

// Copies the memory of the process through process_vm_readv, which reports memory that cannot be
// read as an error instead of faulting. Where that call is refused (seccomp), the memory is
// written straight from its address, and the kernel reports a page it cannot read as EFAULT.
class MemoryCopier {
public:
    MemoryCopier(Output& out, char* buffer, std::size_t capacity, std::size_t pageSize) noexcept
        : out_(out), buffer_(buffer), capacity_(capacity), pageSize_(pageSize), processId_(::getpid())
    {
    }

    bool Copy(const Mapping& mapping) noexcept
    {
        for (std::uint64_t address = mapping.start; address < mapping.end;) {
            const std::uint64_t left = mapping.end - address;
            const std::size_t chunk = left < capacity_ ? static_cast<std::size_t>(left) : capacity_;
            if (!CopyChunk(address, chunk)) {
                return false;
            }
            address += chunk;
        }
        return true;
    }

private:
    bool CopyChunk(std::uint64_t address, std::size_t size) noexcept
    {
        if (!direct_) {
            if (Read(address, size)) {
                return Store(size);
            }
            if (errno == ENOSYS || errno == EPERM) {
                direct_ = true;
            }
        }
        // Page by page: a page that cannot be read stays zero.
        for (std::size_t done = 0; done < size; done += pageSize_) {
            const std::size_t page = size - done < pageSize_ ? size - done : pageSize_;
            if (!(direct_ ? WriteStraight(address + done, page) : (Read(address + done, page) ? Store(page)
                                                                                               : out_.Skip(page)))) {
                return false;
            }
        }
        return true;
    }

    bool Read(std::uint64_t address, std::size_t size) noexcept
    {
        iovec local{buffer_, size};
        iovec remote{reinterpret_cast<void*>(static_cast<std::uintptr_t>(address)), size};
        const long count = ::syscall(SYS_process_vm_readv, processId_, &local, 1ul, &remote, 1ul, 0ul);
        if (count == static_cast<long>(size)) {
            return true;
        }
        if (count >= 0) {
            errno = EFAULT;
        }
        return false;
    }

    // Writes the buffer, or leaves a hole where it holds only zeros.
    bool Store(std::size_t size) noexcept
    {
        // The buffer is page-aligned and chunks are whole pages: compared word by word.
        const auto* words = reinterpret_cast<const std::uint64_t*>(buffer_);
        for (std::size_t i = 0; i < size / sizeof *words; ++i) {
            if (words[i] != 0) {
                std::size_t written = 0;
                return out_.WriteDirect(buffer_, size, written);
            }
        }
        return out_.Skip(size);
    }

    bool WriteStraight(std::uint64_t address, std::size_t size) noexcept
    {
        std::size_t written = 0;
        if (out_.WriteDirect(reinterpret_cast<const void*>(static_cast<std::uintptr_t>(address)), size, written)) {
            return true;
        }
        return errno == EFAULT && out_.Skip(size - written);
    }

    Output& out_;
    char* buffer_;
    std::size_t capacity_;
    std::size_t pageSize_;
    pid_t processId_;
    bool direct_ = false;
};

// Whether a mapping's memory goes into the dump: [vvar] and device memory are left out (reading
// a device may have effects).
bool Copied(const Mapping& mapping) noexcept
{
    return mapping.read && mapping.path != "[vvar]" && mapping.path != "[vvar_vclock]" &&
           mapping.path.substr(0, 5) != "/dev/";
}

// The stack pointer of the interrupted code of a machine context, or 0.
std::uint64_t StackPointer(const void* machineContext) noexcept
{
    const auto* machine = static_cast<const ucontext_t*>(machineContext);
    if (machine == nullptr) {
        return 0;
    }
#if defined(__x86_64__)
    return static_cast<std::uint64_t>(machine->uc_mcontext.gregs[REG_RSP]);
#elif defined(__aarch64__)
    return machine->uc_mcontext.sp;
#endif
}

// Below a stack pointer, the bytes that leaf code may use without moving it (the System V x86-64
// red zone; AArch64 has none, and keeping them there costs 128 bytes).
constexpr std::uint64_t redZone = 128;

// A range of the process's memory that goes into the dump as a segment of its own.
struct MemoryRange {
    std::uint64_t start = 0;
    std::uint64_t size = 0;
};

// Reads memory of the process without faulting where it cannot be read (false then).
bool ReadOwnMemory(std::uint64_t address, void* target, std::size_t size) noexcept
{
    iovec local{target, size};
    iovec remote{reinterpret_cast<void*>(static_cast<std::uintptr_t>(address)), size};
    return ::syscall(SYS_process_vm_readv, ::getpid(), &local, 1ul, &remote, 1ul, 0ul) == static_cast<long>(size);
}

// The length of the NUL-terminated text at the address with its NUL, or 0 when it cannot be read
// or is longer than a path can be.
std::uint64_t TextSize(std::uint64_t address) noexcept
{
    char byte = 0;
    for (std::uint64_t size = 0; size < 4096; ++size) {
        if (!ReadOwnMemory(address + size, &byte, 1)) {
            return 0;
        }
        if (byte == '\0') {
            return size + 1;
        }
    }
    return 0;
}

// The dynamic loader's list of the loaded modules, as a debugger reads it from a core: the
// r_debug record, each link_map entry with its name, and the program's dynamic section, whose
// DT_DEBUG entry leads to r_debug. Without them a debugger knows the program but none of its
// shared libraries. The number of ranges written into `ranges`.
std::size_t CollectModuleList(MemoryRange* ranges, std::size_t capacity) noexcept
{
    std::size_t count = 0;
    const auto add = [&](std::uint64_t start, std::uint64_t size) noexcept {
        if (count < capacity && size > 0) {
            ranges[count++] = MemoryRange{start, size};
        }
    };
    r_debug debug{};
    const auto debugAddress = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&_r_debug));
    if (!ReadOwnMemory(debugAddress, &debug, sizeof debug)) {
        return 0;
    }
    add(debugAddress, sizeof debug);
    auto entry = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(debug.r_map));
    for (bool program = true; entry != 0 && count + 3 <= capacity; program = false) {
        link_map module{};
        if (!ReadOwnMemory(entry, &module, sizeof module)) {
            break;
        }
        add(entry, sizeof module);
        const auto name = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(module.l_name));
        add(name, name != 0 ? TextSize(name) : 0);
        if (program) {
            const auto dynamic = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(module.l_ld));
            Elf64_Dyn tag{};
            std::uint64_t size = 0;
            while (dynamic != 0 && size < 4096 * sizeof tag && ReadOwnMemory(dynamic + size, &tag, sizeof tag)) {
                size += sizeof tag;
                if (tag.d_tag == DT_NULL) {
                    add(dynamic, size);
                    break;
                }
            }
        }
        entry = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(module.l_next));
    }
    return count;
}

// Written by one dump at a time.
constexpr std::size_t maxModuleRanges = 3 * 1024 + 1;
MemoryRange moduleRanges[maxModuleRanges];

struct Layout {
    std::size_t segments = 0;       // PT_LOAD headers
    std::size_t files = 0;          // NT_FILE entries
    std::size_t fileNamesSize = 0;  // their names, each with its NUL
};

Layout Measure(const char* maps, std::size_t mapsSize) noexcept
{
    Layout layout;
    MemoryMapReader reader(maps, mapsSize);
    Mapping mapping;
    while (layout.segments < maxSegments && reader.Next(mapping)) {
        ++layout.segments;
        if (mapping.FileBacked()) {
            ++layout.files;
            layout.fileNamesSize += mapping.path.size() + 1;
        }
    }
    return layout;
}

struct Notes {
    ThreadState crashing;
    const ParkedThread* others = nullptr;  // the threads parked for the dump
    std::size_t otherCount = 0;
    elf_prpsinfo info{};
    const char* auxv = nullptr;
    std::size_t auxvSize = 0;
    std::size_t fileSize = 0;  // NT_FILE's description

    static ThreadState Other(const ParkedThread& parked) noexcept
    {
        ThreadState thread;
        thread.threadId = parked.threadId;
        thread.machineContext = parked.machineContext;
        thread.fsBase = parked.fsBase;
        thread.gsBase = parked.gsBase;
        return thread;
    }

    std::size_t Size() const noexcept
    {
        std::size_t size = ThreadNotesSize(crashing.machineContext) + NoteSize(sizeof info) + NoteSize(auxvSize) +
                           NoteSize(fileSize);
        for (std::size_t i = 0; i < otherCount; ++i) {
            size += ThreadNotesSize(others[i].machineContext);
        }
        return size;
    }

    // The crashing thread's notes first: a debugger takes the first thread for the current one.
    bool Put(Output& out, const Layout& layout, const char* maps, std::size_t mapsSize, std::size_t pageSize) const noexcept;
};

// Too large for the alternate signal stack; written by one dump at a time.
Notes crashNotes;

// The part of a mapping that the dump describes, from a page boundary, and how many bytes at its
// start stay zeros (what lies below a stack's live part); false when no memory of it goes in.
bool DumpedPart(const Mapping& mapping, DumpMemory memory, const Notes& notes, std::size_t pageSize,
                Mapping& part, std::uint64_t& zeroHead) noexcept
{
    zeroHead = 0;
    if (!Copied(mapping)) {
        return false;
    }
    part = mapping;
    if (memory == DumpMemory::Whole) {
        return true;
    }
    // The lowest stack pointer in the mapping: a thread's stack runs from there to its end.
    std::uint64_t lowest = mapping.end;
    const auto consider = [&](const void* machineContext) noexcept {
        const std::uint64_t pointer = StackPointer(machineContext);
        if (pointer >= mapping.start && pointer < mapping.end && pointer < lowest) {
            lowest = pointer;
        }
    };
    consider(notes.crashing.machineContext);
    for (std::size_t i = 0; i < notes.otherCount; ++i) {
        consider(notes.others[i].machineContext);
    }
    if (lowest == mapping.end) {
        return false;
    }
    // The red zone below it, from a 16-byte boundary, so the copied bytes are whole words.
    const std::uint64_t live = (lowest - mapping.start < redZone ? mapping.start : lowest - redZone) / 16 * 16;
    part.start = live / pageSize * pageSize;
    zeroHead = live - part.start;
    return true;
}

bool PutFileNote(Output& out, const Notes& notes, const Layout& layout, const char* maps, std::size_t mapsSize,
                 std::size_t pageSize) noexcept
{
    if (!PutNoteHeader(out, NT_FILE, notes.fileSize)) {
        return false;
    }
    const std::uint64_t head[2] = {layout.files, pageSize};
    if (!out.Put(head, sizeof head)) {
        return false;
    }
    for (int pass = 0; pass < 2; ++pass) {  // the ranges, then the names
        MemoryMapReader reader(maps, mapsSize);
        Mapping mapping;
        for (std::size_t segment = 0; segment < layout.segments && reader.Next(mapping); ++segment) {
            if (!mapping.FileBacked()) {
                continue;
            }
            if (pass == 0) {
                const std::uint64_t range[3] = {mapping.start, mapping.end, mapping.offset / pageSize};
                if (!out.Put(range, sizeof range)) {
                    return false;
                }
            } else if (!out.Put(mapping.path.data(), mapping.path.size()) || !out.PutZeros(1)) {
                return false;
            }
        }
    }
    return out.PutZeros(AlignUp(notes.fileSize, 4) - notes.fileSize);
}

bool Notes::Put(Output& out, const Layout& layout, const char* maps, std::size_t mapsSize,
                std::size_t pageSize) const noexcept
{
    if (!PutThreadNotes(out, crashing) || !PutNote(out, NT_PRPSINFO, &info, sizeof info) ||
        !PutNote(out, NT_AUXV, auxv, auxvSize) || !PutFileNote(out, *this, layout, maps, mapsSize, pageSize)) {
        return false;
    }
    for (std::size_t i = 0; i < otherCount; ++i) {
        if (!PutThreadNotes(out, Other(others[i]))) {
            return false;
        }
    }
    return true;
}

bool WriteCore(int fd, const CrashContext& context, DumpMemory memory, char* scratch, const ParkedThread* others,
               std::size_t otherCount) noexcept
{
    char* maps = scratch;
    char* outputBuffer = maps + mapsCapacity;
    char* copyBuffer = outputBuffer + outputCapacity;
    char* auxv = copyBuffer + copyCapacity;
    const std::size_t pageSize = static_cast<std::size_t>(::getpagesize());

    ssize_t read = ReadProcFile("/proc/self/maps", maps, mapsCapacity);
    if (read <= 0) {
        if (read == 0) {
            errno = ENODATA;
        }
        return false;
    }
    std::size_t mapsSize = static_cast<std::size_t>(read);
    if (mapsSize == mapsCapacity) {
        // A map longer than the buffer: the mappings that fit, up to the last whole line.
        while (mapsSize > 0 && maps[mapsSize - 1] != '\n') {
            --mapsSize;
        }
    }
    const Layout layout = Measure(maps, mapsSize);

    Notes& notes = crashNotes;
    notes.crashing = ThreadState{};
    notes.crashing.threadId = context.threadId;
    notes.crashing.signal = context.signal;
    notes.crashing.signalCode = context.signalCode;
    notes.crashing.machineContext = context.machineContext;
    ReadThreadPointerBases(notes.crashing.fsBase, notes.crashing.gsBase);
    notes.others = others;
    notes.otherCount = otherCount;
    FillProcessInfo(context, notes.info);
    read = ReadProcFile("/proc/self/auxv", auxv, auxvCapacity);
    notes.auxv = auxv;
    notes.auxvSize = read > 0 ? static_cast<std::size_t>(read) : 0;
    notes.fileSize = 2 * sizeof(std::uint64_t) + 3 * sizeof(std::uint64_t) * layout.files + layout.fileNamesSize;

    // With the stacks only, the module list goes in as segments of its own after the mappings'.
    const std::size_t moduleRangeCount =
        memory == DumpMemory::ThreadStacks
            ? CollectModuleList(moduleRanges, maxSegments - layout.segments < maxModuleRanges ? maxSegments - layout.segments
                                                                                              : maxModuleRanges)
            : 0;
    const std::size_t headerCount = 1 + layout.segments + moduleRangeCount;
    const std::uint64_t notesOffset = sizeof(Elf64_Ehdr) + headerCount * sizeof(Elf64_Phdr);
    const std::uint64_t dataOffset = AlignUp(notesOffset + notes.Size(), pageSize);

    Output out(fd, outputBuffer, outputCapacity);
    Elf64_Ehdr header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS64;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_ident[EI_OSABI] = ELFOSABI_NONE;
    header.e_type = ET_CORE;
    header.e_machine = machineType;
    header.e_version = EV_CURRENT;
    header.e_phoff = sizeof(Elf64_Ehdr);
    header.e_ehsize = sizeof(Elf64_Ehdr);
    header.e_phentsize = sizeof(Elf64_Phdr);
    header.e_phnum = static_cast<Elf64_Half>(headerCount);
    if (!out.Put(&header, sizeof header)) {
        return false;
    }

    Elf64_Phdr program{};
    program.p_type = PT_NOTE;
    program.p_offset = notesOffset;
    program.p_filesz = notes.Size();
    program.p_align = 4;
    if (!out.Put(&program, sizeof program)) {
        return false;
    }
    std::uint64_t contentOffset = dataOffset;
    {
        MemoryMapReader reader(maps, mapsSize);
        Mapping mapping;
        for (std::size_t segment = 0; segment < layout.segments && reader.Next(mapping); ++segment) {
            Mapping part;
            std::uint64_t zeroHead = 0;
            const bool dumped = DumpedPart(mapping, memory, notes, pageSize, part, zeroHead);
            const Mapping& described = dumped ? part : mapping;
            program = Elf64_Phdr{};
            program.p_type = PT_LOAD;
            program.p_flags = (mapping.read ? PF_R : 0) | (mapping.write ? PF_W : 0) | (mapping.execute ? PF_X : 0);
            program.p_offset = contentOffset;
            program.p_vaddr = described.start;
            program.p_filesz = dumped ? described.Size() : 0;
            program.p_memsz = described.Size();
            program.p_align = pageSize;
            contentOffset += program.p_filesz;
            if (!out.Put(&program, sizeof program)) {
                return false;
            }
        }
    }
    for (std::size_t i = 0; i < moduleRangeCount; ++i) {
        program = Elf64_Phdr{};
        program.p_type = PT_LOAD;
        program.p_flags = PF_R;
        program.p_offset = contentOffset;
        program.p_vaddr = moduleRanges[i].start;
        program.p_filesz = moduleRanges[i].size;
        program.p_memsz = moduleRanges[i].size;
        program.p_align = 1;
        contentOffset += program.p_filesz;
        if (!out.Put(&program, sizeof program)) {
            return false;
        }
    }

    if (!notes.Put(out, layout, maps, mapsSize, pageSize) ||
        !out.PutZeros(static_cast<std::size_t>(dataOffset - out.Position()))) {
        return false;
    }

    MemoryCopier copier(out, copyBuffer, copyCapacity, pageSize);
    MemoryMapReader reader(maps, mapsSize);
    Mapping mapping;
    for (std::size_t segment = 0; segment < layout.segments && reader.Next(mapping); ++segment) {
        Mapping part;
        std::uint64_t zeroHead = 0;
        if (!DumpedPart(mapping, memory, notes, pageSize, part, zeroHead)) {
            continue;
        }
        part.start += zeroHead;
        if (!out.Skip(zeroHead) || !copier.Copy(part)) {
            return false;
        }
    }
    // The module list, read again as it was collected (the other threads are still parked); a
    // byte that cannot be read now is left zero.
    for (std::size_t i = 0; i < moduleRangeCount; ++i) {
        char chunk[256];
        for (std::uint64_t done = 0; done < moduleRanges[i].size; done += sizeof chunk) {
            const std::size_t size = moduleRanges[i].size - done < sizeof chunk ? moduleRanges[i].size - done : sizeof chunk;
            if (!ReadOwnMemory(moduleRanges[i].start + done, chunk, size)) {
                std::memset(chunk, 0, size);
            }
            if (!out.Put(chunk, size)) {
                return false;
            }
        }
    }
    return out.Finish();
}

}  // namespace

bool WriteCoreDump(int fd, const CrashContext& context, DumpMemory memory) noexcept
{
    void* scratch = ::mmap(nullptr, scratchSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (scratch == MAP_FAILED) {
        return false;
    }
    // The other threads hold still while the dump is written: their registers go into it, and
    // their stacks do not change under it.
    char* base = static_cast<char*>(scratch);
    auto* others = reinterpret_cast<ParkedThread*>(base + mapsCapacity + outputCapacity + copyCapacity + auxvCapacity);
    const std::size_t otherCount = ParkOtherThreads(others, maxOtherThreads, base, mapsCapacity);
    const bool written = WriteCore(fd, context, memory, base, others, otherCount);
    const int error = errno;
    ReleaseParkedThreads();
    ::munmap(scratch, scratchSize);
    errno = error;
    return written;
}

}  // namespace Morvane::Platform::Crash
