/*
 * Keeps, for each process and each connection, the files written at each offset, and looks for one
 * non-zero offset shared by too many files. OnDataChange finds or creates the accessor's entry and
 * hands it to Test, which records the path, updates the byte count and decides. An entry stays
 * until Reset erases it, even after a detection, so a further new file at that offset is tested
 * again.
 */
#include "detection/heuristics/HeuristicWriteOffset.h"

#include "common/logging/Logger.h"
#include "detection/AccessorIdentity.h"

namespace Morvane::Dravik::Tervalis::Detection {

HeuristicWriteOffset::HeuristicWriteOffset(std::string name, std::uint64_t threshold)
    : Heuristic(std::move(name)), threshold_(threshold)
{
}

void HeuristicWriteOffset::Reset(const ConnectionInfo& connection)
{
    connectionWrites_.erase(connection.connectionId);
}

void HeuristicWriteOffset::Reset(const ProcessInfo& process)
{
    processWrites_.erase(process.internalId.Value());
}

std::size_t HeuristicWriteOffset::RecordBytes(const ProcessInfo& process) const
{
    // Uses find, so asking about a process that has no entry does not create one.
    const auto found = processWrites_.find(process.internalId.Value());
    return found != processWrites_.end() ? found->second.bytes : 0;
}

bool HeuristicWriteOffset::OnDataChange(ConnectionStateInterface& state, const std::wstring& path,
                                        const std::string& /*oldData*/, const std::string& /*newData*/,
                                        std::uint64_t offset, std::uint64_t /*length*/, HeuristicResult& result)
{
    const ConnectionInfo& connection = state.GetAccessor();
    return Test(connectionWrites_[connection.connectionId], connection, path, offset, result);
}

bool HeuristicWriteOffset::OnDataChange(ProcessStateInterface& state, const std::wstring& path,
                                        const std::string& /*oldData*/, const std::string& /*newData*/,
                                        std::uint64_t offset, std::uint64_t /*length*/, HeuristicResult& result)
{
    const ProcessInfo& process = state.GetAccessor();
    return Test(processWrites_[process.internalId.Value()], process, path, offset, result);
}

template <class Accessor>
bool HeuristicWriteOffset::Test(AccessorWrites& accessorWrites, const Accessor& accessor, const std::wstring& path,
                                std::uint64_t offset, HeuristicResult& result)
{
    WritesByOffset& writes = accessorWrites.byOffset;
    std::size_t& bytes = accessorWrites.bytes;
    const std::size_t offsets = writes.size();
    // References to elements of an unordered_map survive a rehash, so this one stays valid when
    // writes[offset] adds a record below.
    const PathSet& writtenAtZero = writes[0];
    PathSet* written = writtenAtZero.contains(path) ? nullptr : &writes[offset];
    // A first write at offset 4096 creates the records for 0 and 4096, which adds 2 * 192 = 384
    // bytes; a later new offset adds 192 and a known one nothing.
    bytes += (writes.size() - offsets) * OffsetRecordOverheadBytes;
    // A repeated write to the same file at the same offset ends here, so the sizes below count
    // different files, not writes.
    if (written == nullptr || !written->insert(path).second) {
        return false;
    }
    bytes += PathRecordBytes(path);
    if (offset == 0) {
        return false;
    }
    LOG_INFO << RunLine(accessor, path) << ": ['" << written->size() << "' writes at offset '" << offset << "']";
    // With a threshold of 5, the sixth file is the first to get past this test.
    if (written->size() <= threshold_) {
        return false;
    }
    std::size_t removed = 0;
    // A file may be written at offset 0 only after it was recorded here, so such files are sorted
    // out now. If two of six files are also in the zero set, four stay and nothing is reported.
    for (const std::wstring& zeroPath : writtenAtZero) {
        if (const auto found = written->find(zeroPath); found != written->end()) {
            // Subtracted before the erase, which destroys the string that found refers to.
            bytes -= PathRecordBytes(*found);
            written->erase(found);
            ++removed;
        }
    }
    // A single removal ends the call without a detection; the next new file at this offset is
    // tested afresh.
    if (removed == 0) {
        LOG_WARNING << "[heuristic] \"" << GetName() << "\" found suspected malware: " << IdPair(accessor);
        result = HeuristicType::WriteOffset;
        return true;
    }
    LOG_INFO << "[heuristic] \"" << GetName() << "\" ran by " << accessor << ": Removing '" << removed
             << "' writes at offset '" << offset << "' as these files were also written at offset '0': ['"
             << written->size() << "' writes at offset '" << offset << "']";
    return false;
}

}  // namespace Morvane::Dravik::Tervalis::Detection
