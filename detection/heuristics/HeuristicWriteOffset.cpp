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
bool HeuristicWriteOffset::Test(WritesByOffset& writes, const Accessor& accessor, const std::wstring& path,
                                std::uint64_t offset, HeuristicResult& result)
{
    const PathSet& writtenAtZero = writes[0];
    if (writtenAtZero.contains(path)) {
        return false;
    }
    PathSet& written = writes[offset];
    if (!written.insert(path).second || offset == 0) {
        return false;
    }
    LOG_INFO << RunLine(accessor, path) << ": ['" << written.size() << "' writes at offset '" << offset << "']";
    if (written.size() <= threshold_) {
        return false;
    }
    std::size_t removed = 0;
    for (const std::wstring& zeroPath : writtenAtZero) {
        removed += written.erase(zeroPath);
    }
    if (removed == 0) {
        LOG_WARNING << "[heuristic] \"" << GetName() << "\" found suspected malware: " << IdPair(accessor);
        result = HeuristicType::WriteOffset;
        return true;
    }
    LOG_INFO << "[heuristic] \"" << GetName() << "\" ran by " << accessor << ": Removing '" << removed
             << "' writes at offset '" << offset << "' as these files were also written at offset '0': ['"
             << written.size() << "' writes at offset '" << offset << "']";
    return false;
}

}  // namespace Morvane::Dravik::Tervalis::Detection
