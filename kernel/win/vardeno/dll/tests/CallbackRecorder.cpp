/*
 * Turns a session parameter block into a test instrument: each callback copies its arguments into
 * a RecordedCall, may write a preset answer through an out-parameter, and hands the record to the
 * one live recorder. The callbacks are plain functions without a context argument, so they find
 * that recorder through a process-wide atomic pointer. A recorder must therefore exist before the
 * first callback arrives and outlive the last one. Records sit under a lock, and tests can block
 * until enough have arrived. The trace capture works alike: it swaps in its own debugger sink and
 * puts the former settings back at the end.
 */
#include "kernel/win/vardeno/dll/tests/CallbackRecorder.h"

#include "kernel/win/framework/usermode/diagnostics/Trace.h"

#include <atomic>
#include <stdexcept>

namespace Morvane::Kernel::Vardeno::Dll::Testing {

namespace {

// Null while no recorder lives. The constructor claims it only when it is null, so two recorders
// cannot share the callbacks.
std::atomic<CallbackRecorder*> active{nullptr};

// Copies the bytes, so the record does not depend on the caller's memory after the callback. The
// range itself must not be null; only its data pointer may be.
RecordedRange Range(const VardenoDataRange* range)
{
    RecordedRange recorded;
    recorded.offset = range->offset;
    recorded.size = range->size;
    recorded.hasData = range->data != nullptr;
    if (range->data != nullptr) {
        // The length is explicit, so zero bytes inside the data are kept.
        recorded.bytes.assign(reinterpret_cast<const char*>(range->data), range->size);
    }
    return recorded;
}

// A null pointer becomes a visible placeholder, which keeps it apart from an empty string when
// records are compared.
std::u16string Text(const char16_t* text)
{
    return text == nullptr ? u"<null>" : std::u16string(text);
}

// Takes a finished record, so what the hook does cannot change it. The record is added only once
// the hook has returned: a test that sees the call counted knows that its hook has finished.
void Report(RecordedCall call)
{
    CallbackRecorder& recorder = CallbackRecorder::Active();
    // Runs without the recorder's lock held, so the hook may itself call Calls() or CallCount().
    if (recorder.inside) {
        recorder.inside();
    }
    recorder.Record(std::move(call));
}

void Decide(std::uint32_t* decision)
{
    // Tests whether an answer is set, not its value, so a decision of 0 is written too.
    if (const auto answer = CallbackRecorder::Active().answers.decision) {
        *decision = *answer;
    }
}

void Grant(std::uint32_t* access)
{
    if (const auto answer = CallbackRecorder::Active().answers.access) {
        *access = *answer;
    }
}

// One body serves several fields of the parameter block. The callback signature has no room for
// the field's name, so it is a template argument, and each instantiation is a function of its own
// that records its own name.
template <const char* Name>
void OnFileWrite(const char16_t* path, std::uint64_t id, const VardenoDataRange* change,
                 const VardenoDataRange* pastRange, std::uint32_t flags)
{
    // change is ranges[0] and pastRange is ranges[1].
    Report({Name, {Text(path)}, {id, flags}, {Range(change), Range(pastRange)}});
}

template <const char* Name>
void OnFileOverwrite(const char16_t* path, std::uint64_t id, const VardenoDataRange* pastRange, std::uint32_t flags)
{
    Report({Name, {Text(path)}, {id, flags}, {Range(pastRange)}});
}

template <const char* Name>
void OnFileDelete(const char16_t* path, std::uint64_t id, const VardenoDataRange* pastRange, std::uint32_t deleteType,
                  std::uint8_t fullRead, std::uint32_t flags)
{
    Report({Name, {Text(path)}, {id, deleteType, fullRead, flags}, {Range(pastRange)}});
}

template <const char* Name>
void OnFileTruncate(const char16_t* path, std::uint64_t id, std::uint64_t newSize, std::uint32_t truncateType,
                    const VardenoDataRange* pastRange, std::uint32_t flags)
{
    Report({Name, {Text(path)}, {id, newSize, truncateType, flags}, {Range(pastRange)}});
}

template <const char* Name>
void OnFileRename(const char16_t* newPath, const char16_t* oldPath, std::uint64_t id, std::uint32_t flags)
{
    Report({Name, {Text(newPath), Text(oldPath)}, {id, flags}, {}});
}

template <const char* Name>
void OnFileReplace(const char16_t* destination, const char16_t* source, std::uint64_t id,
                   const VardenoDataRange* pastRange, std::uint8_t fullRead, std::uint32_t flags)
{
    Report({Name, {Text(destination), Text(source)}, {id, fullRead, flags}, {Range(pastRange)}});
}

template <const char* Name>
void OnFileOpen(const char16_t* path, std::uint64_t id, std::uint32_t flags)
{
    Report({Name, {Text(path)}, {id, flags}, {}});
}

void OnFileRestore(const char16_t* path, const char16_t* restoredPath, std::uint64_t processId, std::uint32_t result)
{
    Report({"onFileRestore", {Text(path), Text(restoredPath)}, {processId, result}, {}});
}

// event is recorded and left as it came; no preset answer applies to it.
void OnProcessCreateDelete(std::uint64_t processId, std::uint64_t parentProcessId, std::uint32_t* event)
{
    Report({"onProcessCreateDelete", {}, {processId, parentProcessId, *event}, {}});
}

void OnRemoteThreadCreate(std::uint64_t source, std::uint64_t target, std::uint32_t threadId, std::uint32_t flags)
{
    Report({"onRemoteThreadCreate", {}, {source, target, threadId, flags}, {}});
}

void OnStackTraceInfo(std::uint32_t processId, VardenoStackTraceInfo* info)
{
    // Built before the answer is written, so it holds the anomaly the caller passed in, not the
    // one it gets back.
    RecordedCall call{"onStackTraceInfo", {}, {processId, info->Size, info->FrameCount, info->Anomaly}, {}};
    if (const auto answer = CallbackRecorder::Active().answers.anomaly) {
        info->Anomaly = *answer;
    }
    Report(std::move(call));
}

// Records access and decision as they came, then overwrites them. With an incoming access of 1 and
// an answer of 3, the record shows 1 and the caller reads 3. Report comes last, so the hook runs
// with both answers already in place.
void OnFileAccess(const char16_t* path, std::uint64_t processId, std::uint32_t* access, std::uint32_t disposition,
                  std::uint32_t* decision)
{
    RecordedCall call{"onFileAccess", {Text(path)}, {processId, *access, disposition, *decision}, {}};
    Grant(access);
    Decide(decision);
    Report(std::move(call));
}

// The granted access takes the same preset answer as onFileAccess, so one value serves both kinds
// of callback.
template <const char* Name>
void OnHandleAccess(std::uint64_t processId, std::uint32_t target, std::uint32_t desired, std::uint32_t* granted)
{
    RecordedCall call{Name, {}, {processId, target, desired, *granted}, {}};
    Grant(granted);
    Report(std::move(call));
}

template <const char* Name>
void OnRegistryKeyOpen(const char16_t* key, std::uint64_t processId, std::uint32_t desired, std::uint32_t* decision)
{
    RecordedCall call{Name, {Text(key)}, {processId, desired, *decision}, {}};
    Decide(decision);
    Report(std::move(call));
}

void OnRegistryKeyDelete(const char16_t* key, std::uint64_t processId, std::uint32_t* decision)
{
    RecordedCall call{"onRegistryKeyDelete", {Text(key)}, {processId, *decision}, {}};
    Decide(decision);
    Report(std::move(call));
}

void OnRegistryKeyRename(const char16_t* key, const char16_t* newName, std::uint64_t processId, std::uint32_t* decision)
{
    RecordedCall call{"onRegistryKeyRename", {Text(key), Text(newName)}, {processId, *decision}, {}};
    Decide(decision);
    Report(std::move(call));
}

void OnRegistryKeySetValue(const char16_t* key, const char16_t* valueName, std::uint64_t processId,
                           std::uint32_t valueType, const void* data, std::uint32_t dataSize, std::uint32_t* decision)
{
    // Only whether data was passed is recorded, as 0 or 1, not its bytes. A 4-byte value gives
    // process id, type, 1, 4 and the incoming decision.
    RecordedCall call{"onRegistryKeySetValue",
                      {Text(key), Text(valueName)},
                      {processId, valueType, data == nullptr ? 0u : 1u, dataSize, *decision},
                      {}};
    Decide(decision);
    Report(std::move(call));
}

void OnRegistryKeyDeleteValue(const char16_t* key, const char16_t* valueName, std::uint64_t processId,
                              std::uint32_t* decision)
{
    RecordedCall call{"onRegistryKeyDeleteValue", {Text(key), Text(valueName)}, {processId, *decision}, {}};
    Decide(decision);
    Report(std::move(call));
}

template <const char* Name>
void OnDiskWrite(const char16_t* name, std::uint64_t processId, std::uint64_t offset, std::uint32_t size,
                 std::uint32_t flags, std::uint32_t* decision)
{
    RecordedCall call{Name, {Text(name)}, {processId, offset, size, flags, *decision}, {}};
    Decide(decision);
    Report(std::move(call));
}

// Named arrays, because a template argument of type const char* must point to an object with
// static storage and may not be a string literal.
constexpr char kOnFileWrite[] = "onFileWrite";
constexpr char kOnConnectionFileWrite[] = "onConnectionFileWrite";
constexpr char kOnMappedFileChange[] = "onMappedFileChange";
constexpr char kOnFileOverwrite[] = "onFileOverwrite";
constexpr char kOnConnectionFileOverwrite[] = "onConnectionFileOverwrite";
constexpr char kOnFileDelete[] = "onFileDelete";
constexpr char kOnConnectionFileDelete[] = "onConnectionFileDelete";
constexpr char kOnFileTruncate[] = "onFileTruncate";
constexpr char kOnConnectionFileTruncate[] = "onConnectionFileTruncate";
constexpr char kOnFileRename[] = "onFileRename";
constexpr char kOnConnectionFileRename[] = "onConnectionFileRename";
constexpr char kOnFileReplace[] = "onFileReplace";
constexpr char kOnConnectionFileReplace[] = "onConnectionFileReplace";
constexpr char kOnFileRead[] = "onFileRead";
constexpr char kOnConnectionFileRead[] = "onConnectionFileRead";
constexpr char kOnFileCreate[] = "onFileCreate";
constexpr char kOnConnectionFileCreate[] = "onConnectionFileCreate";
constexpr char kOnProcessAccess[] = "onProcessAccess";
constexpr char kOnThreadAccess[] = "onThreadAccess";
constexpr char kOnRegistryKeyCreate[] = "onRegistryKeyCreate";
constexpr char kOnRegistryKeyOpen[] = "onRegistryKeyOpen";
constexpr char kOnPhysicalDiskAccess[] = "onPhysicalDiskAccess";
constexpr char kOnPhysicalDiskScsiAccess[] = "onPhysicalDiskScsiAccess";
constexpr char kOnDirectVolumeWrite[] = "onDirectVolumeWrite";

}  // namespace

// GoogleTest finds this by argument-dependent lookup and uses it to show a call when a comparison
// fails.
void PrintTo(const RecordedCall& call, std::ostream* out)
{
    *out << call.callback << "(";
    for (const auto& text : call.texts) {
        *out << '"' << std::string(text.begin(), text.end()) << "\" ";
    }
    for (const auto number : call.numbers) {
        *out << number << ' ';
    }
    for (const auto& range : call.ranges) {
        *out << '[' << range.offset << ',' << range.size << ',' << (range.hasData ? range.bytes : "null") << "] ";
    }
    *out << ")";
}

CallbackRecorder::CallbackRecorder()
{
    // The exchange succeeds only from null. When it fails the constructor throws, so this object's
    // destructor does not run and the recorder already active stays in place.
    CallbackRecorder* expected = nullptr;
    if (!active.compare_exchange_strong(expected, this)) {
        throw std::logic_error("one callback recorder at a time");
    }
}

CallbackRecorder::~CallbackRecorder()
{
    // A callback after this point would go through a null pointer in Active(), so sessions have to
    // be stopped before the recorder goes.
    active = nullptr;
}

CallbackRecorder& CallbackRecorder::Active()
{
    return *active.load();
}

VardenoSessionParameters CallbackRecorder::Parameters()
{
    // Value initialisation zeroes the storage fields, and a test fills in only those it needs.
    VardenoSessionParameters parameters{};
    parameters.onFileWrite = OnFileWrite<kOnFileWrite>;
    parameters.onProcessCreateDelete = OnProcessCreateDelete;
    parameters.onRemoteThreadCreate = OnRemoteThreadCreate;
    parameters.onStackTraceInfo = OnStackTraceInfo;
    parameters.onFileOverwrite = OnFileOverwrite<kOnFileOverwrite>;
    parameters.onFileDelete = OnFileDelete<kOnFileDelete>;
    parameters.onFileRead = OnFileOpen<kOnFileRead>;
    parameters.onFileRename = OnFileRename<kOnFileRename>;
    parameters.onMappedFileChange = OnFileWrite<kOnMappedFileChange>;
    parameters.onFileTruncate = OnFileTruncate<kOnFileTruncate>;
    parameters.onFileReplace = OnFileReplace<kOnFileReplace>;
    parameters.onFileCreate = OnFileOpen<kOnFileCreate>;
    parameters.onConnectionFileWrite = OnFileWrite<kOnConnectionFileWrite>;
    parameters.onConnectionFileRead = OnFileOpen<kOnConnectionFileRead>;
    parameters.onConnectionFileOverwrite = OnFileOverwrite<kOnConnectionFileOverwrite>;
    parameters.onConnectionFileDelete = OnFileDelete<kOnConnectionFileDelete>;
    parameters.onConnectionFileRename = OnFileRename<kOnConnectionFileRename>;
    parameters.onConnectionFileTruncate = OnFileTruncate<kOnConnectionFileTruncate>;
    parameters.onConnectionFileReplace = OnFileReplace<kOnConnectionFileReplace>;
    parameters.onConnectionFileCreate = OnFileOpen<kOnConnectionFileCreate>;
    parameters.onFileAccess = OnFileAccess;
    parameters.onRegistryKeyCreate = OnRegistryKeyOpen<kOnRegistryKeyCreate>;
    parameters.onRegistryKeyOpen = OnRegistryKeyOpen<kOnRegistryKeyOpen>;
    parameters.onRegistryKeyDelete = OnRegistryKeyDelete;
    parameters.onRegistryKeyRename = OnRegistryKeyRename;
    parameters.onRegistryKeySetValue = OnRegistryKeySetValue;
    parameters.onRegistryKeyDeleteValue = OnRegistryKeyDeleteValue;
    parameters.onProcessAccess = OnHandleAccess<kOnProcessAccess>;
    parameters.onThreadAccess = OnHandleAccess<kOnThreadAccess>;
    parameters.onFileRestore = OnFileRestore;
    parameters.onPhysicalDiskAccess = OnDiskWrite<kOnPhysicalDiskAccess>;
    parameters.onPhysicalDiskScsiAccess = OnDiskWrite<kOnPhysicalDiskScsiAccess>;
    parameters.onDirectVolumeWrite = OnDiskWrite<kOnDirectVolumeWrite>;
    return parameters;
}

void CallbackRecorder::Record(RecordedCall call)
{
    {
        // The lock ends before the notification, so a woken waiter does not at once block on it.
        std::lock_guard lock(lock_);
        calls_.push_back(std::move(call));
    }
    recorded_.notify_all();
}

std::vector<RecordedCall> CallbackRecorder::Calls() const
{
    std::lock_guard lock(lock_);
    // A copy, so the test can go through it while more callbacks arrive.
    return calls_;
}

std::size_t CallbackRecorder::CallCount() const
{
    std::lock_guard lock(lock_);
    return calls_.size();
}

bool CallbackRecorder::WaitForCalls(std::size_t count, std::chrono::seconds limit) const
{
    std::unique_lock lock(lock_);
    // The predicate is tested before waiting and after each wake-up, so calls recorded earlier
    // count and spurious wake-ups do no harm. The count is the total since the last Clear(), not
    // the number of new calls.
    return recorded_.wait_for(lock, limit, [&] { return calls_.size() >= count; });
}

// Empties the list only; the answers and the hook stay as set.
void CallbackRecorder::Clear()
{
    std::lock_guard lock(lock_);
    calls_.clear();
}

TraceCapture::TraceCapture()
{
    auto& redirector = UserMode::Diagnostics::GetTraceRedirector();
    previousMask_ = redirector.LevelMask();
    previousDebugger_ = redirector.DebuggerOutputEnabled();
    // Installed before the levels and the output are opened below, so lines they let through reach
    // this sink. It holds a raw this, which is why the destructor has to put the former sink back.
    previous_ = UserMode::Diagnostics::SetDebuggerSink([this](const std::wstring& text) {
        {
            std::lock_guard lock(lock_);
            lines_.push_back(text);
        }
        added_.notify_all();
    });
    redirector.SetLevelMask(0xF);
    redirector.SetDebuggerOutput(true);
}

TraceCapture::~TraceCapture()
{
    auto& redirector = UserMode::Diagnostics::GetTraceRedirector();
    redirector.SetLevelMask(previousMask_);
    redirector.SetDebuggerOutput(previousDebugger_);
    UserMode::Diagnostics::SetDebuggerSink(previous_);
}

std::vector<std::wstring> TraceCapture::Lines() const
{
    std::lock_guard lock(lock_);
    return lines_;
}

std::size_t TraceCapture::Count(std::wstring_view text, std::wstring_view tag) const
{
    // The tag is looked for with its brackets: T becomes [T], so a plain T in the message does not
    // match. An empty tag counts lines of every level.
    const std::wstring tagText = tag.empty() ? L"" : L"[" + std::wstring(tag) + L"]";
    std::lock_guard lock(lock_);
    std::size_t count = 0;
    for (const std::wstring& line : lines_) {
        // Text and tag may stand anywhere in the line, and a line counts once however often it
        // holds the text.
        if (line.find(text) != std::wstring::npos && (tagText.empty() || line.find(tagText) != std::wstring::npos)) {
            ++count;
        }
    }
    return count;
}

bool TraceCapture::WaitFor(std::wstring_view text, std::chrono::seconds limit) const
{
    std::unique_lock lock(lock_);
    // Scans all captured lines at each check, including those from before the call, so a line
    // already there returns at once.
    return added_.wait_for(lock, limit, [&] {
        for (const std::wstring& line : lines_) {
            if (line.find(text) != std::wstring::npos) {
                return true;
            }
        }
        return false;
    });
}

}  // namespace Morvane::Kernel::Vardeno::Dll::Testing
