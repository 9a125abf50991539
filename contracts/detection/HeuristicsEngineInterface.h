#pragma once

// The behaviour heuristics over the file events of processes and network connections: one
// heuristics state per accessor, the content before and after a change paired, the heuristics
// run in their fixed order, and a suspicious accessor reported to the suspicious process
// manager. Nothing is returned: every outcome leaves through the manager and the log.
//
//   engine.OnFileOverwrite(process, context, path, std::move(lostBytes), 0);         // content about to go
//   engine.OnFileAccess(process, context, path, {}, 0, std::move(writtenBytes), 0);  // content written
//   engine.OnProcessExited(process.internalId);
//   engine.RemoveDeadProcessStates(0);
//
// Contents are byte strings, offsets file offsets. Not for two threads at once, except
// SetConfiguration, which only stores numbers.

#include "common/identity/ConnectionInfo.h"
#include "common/identity/ProcessID.h"
#include "common/identity/ProcessInfo.h"
#include "contracts/protection/filemonitor/FileIOContext.h"
#include "contracts/protection/filemonitor/FileTruncateType.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Morvane::Dravik::Tervalis::Protection::Cfg {
class FileProtection;
}

namespace Morvane::Dravik::Tervalis::Detection {

class HeuristicsEngineInterface {
public:
    using Context = Flags<4, FileIOContext>;

    virtual ~HeuristicsEngineInterface() = default;

    // The heuristic thresholds and the multi-process injection threshold; an empty pointer
    // changes nothing.
    virtual void SetConfiguration(std::shared_ptr<const Protection::Cfg::FileProtection> document) = 0;
    virtual void OnProcessExited(Common::ProcessID<Common::InternalTag> id) = 0;
    // Drops the states of processes that ended at least `minutes` ago.
    virtual void RemoveDeadProcessStates(std::int32_t minutes) = 0;

    // Content written (newContent at newOffset); oldContent is what the range held, when known.
    virtual void OnFileAccess(const ProcessInfo& process, Context context, const std::wstring& path,
                              std::string oldContent, std::uint64_t oldOffset, std::string newContent,
                              std::uint64_t newOffset) = 0;
    // Content about to be overwritten.
    virtual void OnFileOverwrite(const ProcessInfo& process, Context context, const std::wstring& path,
                                 std::string content, std::uint64_t offset) = 0;
    // Content about to be cut off; analysed like an overwrite when the new file size is 0.
    virtual void OnFileTruncate(const ProcessInfo& process, Context context, const std::wstring& path,
                                std::string content, std::uint64_t newFileSize, FileTruncateType type,
                                std::uint64_t offset) = 0;
    // A deletion; only a file read in full is analysed. The content and the number are not used.
    virtual void OnFileDelete(const ProcessInfo& process, Context context, const std::wstring& path,
                              std::string content, std::uint64_t number, bool fullyRead) = 0;
    // The replaced file counts as deleted.
    virtual void OnFileReplace(const ProcessInfo& process, Context context, const std::wstring& replacingPath,
                               const std::wstring& replacedPath, std::string content, std::uint64_t number,
                               bool fullyRead) = 0;
    virtual void OnFileRename(const ProcessInfo& process, Context context, const std::wstring& oldPath,
                              const std::wstring& newPath) = 0;
    virtual void OnFileCreate(const std::wstring& path, const ProcessInfo& process, Context context) = 0;

    virtual void OnConnectionFileAccess(const ConnectionInfo& connection, Context context, const std::wstring& path,
                                        std::string oldContent, std::uint64_t oldOffset, std::string newContent,
                                        std::uint64_t newOffset) = 0;
    virtual void OnConnectionFileOverwrite(const ConnectionInfo& connection, Context context,
                                           const std::wstring& path, std::string content, std::uint64_t offset) = 0;
    virtual void OnConnectionFileTruncate(const ConnectionInfo& connection, Context context,
                                          const std::wstring& path, std::string content, std::uint64_t newFileSize,
                                          FileTruncateType type, std::uint64_t offset) = 0;
    virtual void OnConnectionFileReplace(const ConnectionInfo& connection, Context context,
                                         const std::wstring& replacingPath, const std::wstring& replacedPath,
                                         std::string content, std::uint64_t number, bool fullyRead) = 0;
    virtual void OnConnectionFileRename(const ConnectionInfo& connection, Context context,
                                        const std::wstring& oldPath, const std::wstring& newPath) = 0;

    // The driver session is gone: every process state is forgotten; connection states stay.
    virtual void OnSessionDeleted() = 0;
};

}  // namespace Morvane::Dravik::Tervalis::Detection
