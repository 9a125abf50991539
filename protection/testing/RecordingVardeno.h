/*
 * Formats each callback into a single space-separated line and stores it, keeping no model of
 * files, processes or connections. The overrides turn their arguments into strings with small
 * static helpers and pass them to Line, which writes the shared log first and the inherited
 * CallLog second. Callbacks with a result return a fixed member once the line is stored, so a
 * refused access is recorded just like an allowed one. No call influences the answer to another:
 * what a test checks is the sequence of lines and their exact text.
 */
#pragma once

// Test double of VardenoInterface: records every call as one line of text and answers the
// synchronous decisions from its public members.
//
//   Testing::RecordingVardeno vardeno;
//   vardeno.verdict = PathAccessVerdict::Deny;
//   ... the code under test ...
//   EXPECT_EQ(vardeno.Calls(), (std::vector<std::string>{"OnSelfDefenseFileAccess C:\\a.db P7 1 0"}));
//
// Lines: the operation, then its arguments in order: a process as "P" and its internal id, a
// connection as "C" and its id, paths in UTF-8, data by their size, numbers in decimal, flags
// and Booleans as numbers, a truncate type or process state as its number. Set the answers
// before the code under test runs; any thread may call.

#include "common/testing/SharedCallLog.h"
#include "platform/text/TextConversion.h"
#include "protection/decisions/VardenoInterface.h"
#include "protection/testing/CallLog.h"

#include <initializer_list>
#include <memory>
#include <string>

namespace Morvane::Dravik::Tervalis::Protection::Testing {

class RecordingVardeno : public VardenoInterface, public CallLog {
public:
    // The destruction goes to the shared log alone, since this object's own log can't be read once
    // it is gone. sharedLog is still usable here because members are destroyed after the
    // destructor body has run.
    ~RecordingVardeno() override { Morvane::Testing::RecordCall(sharedLog, "~Vardeno"); }

    PathAccessVerdict OnSelfDefenseFileAccess(const std::wstring& path, const ProcessInfo& process, bool restrictable,
                                              bool deleteOnly) override
    {
        // The order inside the braces is the order in the line, so swapping two arguments here
        // changes the text that tests compare.
        Line("OnSelfDefenseFileAccess", {T(path), P(process), N(restrictable), N(deleteOnly)});
        return verdict;
    }
    // The three raw write callbacks answer from the same rawWriteAllowed, so a test can't refuse
    // one kind and allow another; the operation name at the start of the line tells which one ran.
    // For process 7, the values 512 and 8 and context 3, the line ends in "P7 512 8 3".
    bool OnPhysicalDiskWrite(const std::wstring& target, const ProcessInfo& process, std::uint64_t first,
                             std::uint64_t second, Context context) override
    {
        Line("OnPhysicalDiskWrite", {T(target), P(process), N(first), N(second), N(context.Value())});
        return rawWriteAllowed;
    }
    bool OnPhysicalDiskScsiWrite(const std::wstring& target, const ProcessInfo& process, std::uint64_t first,
                                 std::uint64_t second, Context context) override
    {
        Line("OnPhysicalDiskScsiWrite", {T(target), P(process), N(first), N(second), N(context.Value())});
        return rawWriteAllowed;
    }
    bool OnDirectVolumeWrite(const std::wstring& target, const ProcessInfo& process, std::uint64_t first,
                             std::uint64_t second, Context context) override
    {
        Line("OnDirectVolumeWrite", {T(target), P(process), N(first), N(second), N(context.Value())});
        return rawWriteAllowed;
    }
    void OnFileAccess(const std::wstring& path, const ProcessInfo& process, Data previousData,
                      std::uint64_t previousOffset, Data newData, std::uint64_t offset, bool mapped,
                      Context context) override
    {
        // The bytes themselves are dropped, so a test can check how much data arrived and where,
        // but not its content. Process 7 with 4 old bytes at offset 0, 6 new bytes at offset 10,
        // not mapped, context 3 gives a line ending in "P7 4 0 6 10 0 3".
        Line("OnFileAccess", {T(path), P(process), N(previousData.size()), N(previousOffset), N(newData.size()),
                              N(offset), N(mapped), N(context.Value())});
    }
    void OnFileOverwrite(const std::wstring& path, const ProcessInfo& process, Data previousData, std::uint64_t offset,
                         Context context) override
    {
        Line("OnFileOverwrite", {T(path), P(process), N(previousData.size()), N(offset), N(context.Value())});
    }
    void OnFileTruncate(const std::wstring& path, const ProcessInfo& process, Data previousData, std::uint64_t offset,
                        std::uint64_t newSize, FileTruncateType type, Context context) override
    {
        // The cast writes the enumerator's number, so renumbering FileTruncateType changes the
        // expected lines.
        Line("OnFileTruncate", {T(path), P(process), N(previousData.size()), N(offset), N(newSize),
                                N(static_cast<std::uint32_t>(type)), N(context.Value())});
    }
    void OnFileDelete(const std::wstring& path, const ProcessInfo& process, Data previousData, std::uint64_t offset,
                      bool fullyRead, Context context) override
    {
        // fullyRead stands between the offset and the context: 100 bytes at offset 0, fully read,
        // with context 5 end the line in "100 0 1 5".
        Line("OnFileDelete", {T(path), P(process), N(previousData.size()), N(offset), N(fullyRead), N(context.Value())});
    }
    void OnFileReplace(const std::wstring& replacedPath, const std::wstring& replacementPath,
                       const ProcessInfo& process, Data previousData, std::uint64_t offset, bool fullyRead,
                       Context context) override
    {
        // The replaced path comes before the replacement, the same order as the parameters; both
        // are plain text, so the position alone tells them apart.
        Line("OnFileReplace", {T(replacedPath), T(replacementPath), P(process), N(previousData.size()), N(offset),
                               N(fullyRead), N(context.Value())});
    }
    void OnFileFullRead(const std::wstring& path, const ProcessInfo& process) override
    {
        Line("OnFileFullRead", {T(path), P(process)});
    }
    void OnFileRename(const std::wstring& source, const std::wstring& destination, const ProcessInfo& process,
                      Context context) override
    {
        Line("OnFileRename", {T(source), T(destination), P(process), N(context.Value())});
    }
    void OnFileCreate(const std::wstring& path, const ProcessInfo& process, Context context) override
    {
        Line("OnFileCreate", {T(path), P(process), N(context.Value())});
    }
    void OnConnectionFileAccess(const std::wstring& path, const ConnectionInfo& connection, Data previousData,
                                std::uint64_t previousOffset, Data newData, std::uint64_t offset,
                                Context context) override
    {
        // Same fields as OnFileAccess but without the mapped flag, so the number after the new
        // offset is already the context.
        Line("OnConnectionFileAccess", {T(path), C(connection), N(previousData.size()), N(previousOffset),
                                        N(newData.size()), N(offset), N(context.Value())});
    }
    void OnProcessStateChanged(const ProcessInfo& process, ProcessState state) override
    {
        Line("OnProcessStateChanged", {P(process), N(static_cast<std::uint32_t>(state))});
    }
    void OnConnectionFileOverwrite(const std::wstring& path, const ConnectionInfo& connection, Data previousData,
                                   std::uint64_t offset, Context context) override
    {
        // The "C" prefix keeps connection 7 ("C7") distinct from process 7 ("P7") in otherwise
        // similar lines.
        Line("OnConnectionFileOverwrite", {T(path), C(connection), N(previousData.size()), N(offset), N(context.Value())});
    }
    void OnConnectionFileTruncate(const std::wstring& path, const ConnectionInfo& connection, Data previousData,
                                  std::uint64_t offset, std::uint64_t newSize, FileTruncateType type,
                                  Context context) override
    {
        Line("OnConnectionFileTruncate", {T(path), C(connection), N(previousData.size()), N(offset), N(newSize),
                                          N(static_cast<std::uint32_t>(type)), N(context.Value())});
    }
    void OnConnectionFileReplace(const std::wstring& replacedPath, const std::wstring& replacementPath,
                                 const ConnectionInfo& connection, Data previousData, std::uint64_t offset,
                                 bool fullyRead, Context context) override
    {
        Line("OnConnectionFileReplace", {T(replacedPath), T(replacementPath), C(connection), N(previousData.size()),
                                         N(offset), N(fullyRead), N(context.Value())});
    }
    void OnConnectionFileRename(const std::wstring& source, const std::wstring& destination,
                                const ConnectionInfo& connection, Context context) override
    {
        Line("OnConnectionFileRename", {T(source), T(destination), C(connection), N(context.Value())});
    }
    // With no arguments the line is the bare operation name, without a trailing space.
    void OnSessionDeleted() override { Line("OnSessionDeleted", {}); }
    // minutes is signed and therefore bypasses N, whose unsigned parameter would turn -1 into
    // 18446744073709551615; here it is recorded as "-1".
    void RemoveDeadProcesses(std::int32_t minutes) override { Line("RemoveDeadProcesses", {std::to_string(minutes)}); }

    // Both defaults let the operation through, so a test sets them just for the refusals it wants
    // to see.
    PathAccessVerdict verdict = PathAccessVerdict::Allow;
    bool rawWriteAllowed = true;
    // Set before the code under test runs to also record each line, as "Vardeno::<line>", and
    // the destruction ("~Vardeno") there, ordered among other components' calls.
    std::shared_ptr<Morvane::Testing::SharedCallLog> sharedLog;

private:
    static std::string T(const std::wstring& text) { return Platform::Text::WideToUtf8(text); }
    static std::string P(const ProcessInfo& process) { return "P" + std::to_string(process.internalId.Value()); }
    static std::string C(const ConnectionInfo& connection) { return "C" + std::to_string(connection.connectionId); }
    // Takes the widest unsigned type so that sizes, offsets and context values share one helper; a
    // bool converts to 1 or 0.
    static std::string N(std::uint64_t number) { return std::to_string(number); }
    void Line(const char* operation, std::initializer_list<std::string> arguments) const
    {
        std::string line = operation;
        for (const std::string& argument : arguments) {
            // Arguments are neither quoted nor escaped, so a path with a blank looks like two
            // fields. Compare whole lines rather than splitting them.
            line += " " + argument;
        }
        // Must come before the move below, which may leave line empty. The two logs are written in
        // separate steps without a common lock, so calls from different threads may appear in a
        // different order in each.
        Morvane::Testing::RecordCall(sharedLog, "Vardeno::" + line);
        Record(std::move(line));
    }
};

}  // namespace Morvane::Dravik::Tervalis::Protection::Testing
