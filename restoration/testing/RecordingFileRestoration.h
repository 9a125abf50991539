#pragma once

// Test double of FileRestorationInterface: records every call with the ids it names and answers
// from its public members; restores keep their completions until the test runs them.
//
//   Testing::RecordingFileRestoration restoration;
//   restoration.modifiedByProcess[7] = {L"C:\\Data\\a.txt"};          // listed for process 7
//   restoration.restoreStates[7] = RestoreState::Restoring;            // GetRestoreState answers
//   restoration.affectedFiles[7] = {{L"C:\\Data\\a.txt", {L"C:\\Data\\a.txt", RestoreState::RestoredSuccessfully}}};
//   ... the code under test ...
//   restoration.RunCompletions();                                      // the restores end
//   EXPECT_EQ(restoration.Calls(), (std::vector<std::string>{"AddRestorationProcess 7", "RestoreFiles 7 reuse"}));
//
// Calls read "<operation> <internal id>", "RestoreFiles <id> reuse|fresh", "OnFileRestored <id>
// <source> <target> 1|0" (paths in UTF-8), "GetFilesModifiedByConnection <connection id>",
// "RemoveDeadRestorationProcesses <minutes>" and "OnSessionDeleted". Set the members before the
// code under test runs; any thread may call. The per-file functions are called on the caller's
// thread, without a lock held.

#include "contracts/restoration/restore/FileRestorationInterface.h"

#include "platform/text/TextConversion.h"
#include "protection/testing/CallLog.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace Morvane::Dravik::Tervalis::Testing {

class RecordingFileRestoration : public FileRestorationInterface, public Protection::Testing::CallLog {
public:
    void OnSessionDeleted() override { Record("OnSessionDeleted"); }
    void AddRestorationProcess(const ProcessInfo& process, const AffectedFileFunction& onFile) override
    {
        Record("AddRestorationProcess " + Id(process));
        for (const auto& path : Listed(modifiedByProcess, process.internalId.Value())) {
            if (onFile) {
                onFile(path);
            }
        }
    }
    void RestoreFiles(const ProcessInfo& process, bool reuse, Completion completion) override
    {
        Record("RestoreFiles " + Id(process) + (reuse ? " reuse" : " fresh"));
        std::lock_guard lock(mutex_);
        completions_.push_back(std::move(completion));
    }
    void OnFileRestored(const std::wstring& source, const std::wstring& target, const ProcessInfo& process,
                        bool success) override
    {
        Record("OnFileRestored " + Id(process) + " " + Platform::Text::WideToUtf8(source) + " " +
               Platform::Text::WideToUtf8(target) + (success ? " 1" : " 0"));
    }
    void RemoveRestorationProcess(const ProcessInfo& process) override
    {
        Record("RemoveRestorationProcess " + Id(process));
    }
    void GetFilesModifiedByProcess(const ProcessInfo& process, const ModifiedFileFunction& onFile) override
    {
        Record("GetFilesModifiedByProcess " + Id(process));
        CallEach(Listed(modifiedByProcess, process.internalId.Value()), onFile);
    }
    // NotListed "refused" for a process in unlisted, None "none listed" for one without files,
    // else Files.
    FilesToRestore FindFilesToRestore(const ProcessInfo& process) override
    {
        Record("FindFilesToRestore " + Id(process));
        {
            std::lock_guard lock(mutex_);
            if (unlisted.contains(process.internalId.Value())) {
                return {FilesToRestore::Listing::NotListed, "refused"};
            }
        }
        if (Listed(modifiedByProcess, process.internalId.Value()).empty()) {
            return {FilesToRestore::Listing::None, "none listed"};
        }
        return {};
    }
    void GetFilesModifiedByConnection(const ConnectionInfo& connection, const ModifiedFileFunction& onFile) override
    {
        Record("GetFilesModifiedByConnection " + std::to_string(connection.connectionId));
        CallEach(Listed(modifiedByConnection, connection.connectionId), onFile);
    }
    bool GetAffectedFiles(const ProcessInfo& process, const AffectedFileStateFunction& onFile) override
    {
        Record("GetAffectedFiles " + Id(process));
        std::vector<std::pair<std::wstring, RestoreInfo>> files;
        {
            std::lock_guard lock(mutex_);
            const auto found = affectedFiles.find(process.internalId.Value());
            if (found == affectedFiles.end()) {
                return false;
            }
            files = found->second;
        }
        for (const auto& [path, info] : files) {
            if (onFile) {
                onFile(files.size(), path, info);
            }
        }
        return true;
    }
    void RemoveRecoveryPathSymlinks(const ProcessInfo& process) override
    {
        Record("RemoveRecoveryPathSymlinks " + Id(process));
    }
    void CleanupSnapshots(const ProcessInfo& process) override { Record("CleanupSnapshots " + Id(process)); }
    void ReleaseSnapshots(const ProcessInfo& process) override { Record("ReleaseSnapshots " + Id(process)); }
    boost::optional<RestoreState> GetRestoreState(const ProcessInfo& process) override
    {
        Record("GetRestoreState " + Id(process));
        std::lock_guard lock(mutex_);
        const auto found = restoreStates.find(process.internalId.Value());
        return found == restoreStates.end() ? boost::none : boost::optional<RestoreState>(found->second);
    }
    void MarkRestorationProcessDead(const ProcessInfo& process) override
    {
        Record("MarkRestorationProcessDead " + Id(process));
    }
    void RemoveDeadRestorationProcesses(std::int32_t minutes) override
    {
        Record("RemoveDeadRestorationProcesses " + std::to_string(minutes));
    }

    // Runs the completions of the restores so far, in order, on the calling thread; how many ran
    // (empty completions included).
    int RunCompletions()
    {
        std::vector<Completion> completions;
        {
            std::lock_guard lock(mutex_);
            completions.swap(completions_);
        }
        for (const auto& completion : completions) {
            if (completion) {
                completion();
            }
        }
        return static_cast<int>(completions.size());
    }

    // Answers, by internal id (connections by connection id).
    std::map<std::uint64_t, std::vector<std::wstring>> modifiedByProcess;
    std::map<std::uint64_t, std::vector<std::wstring>> modifiedByConnection;
    std::map<std::uint64_t, std::vector<std::pair<std::wstring, RestoreInfo>>> affectedFiles;
    std::map<std::uint64_t, RestoreState> restoreStates;
    // Processes whose files the driver refuses to list (FindFilesToRestore).
    std::set<std::uint64_t> unlisted;

private:
    static std::string Id(const ProcessInfo& process) { return std::to_string(process.internalId.Value()); }
    std::vector<std::wstring> Listed(const std::map<std::uint64_t, std::vector<std::wstring>>& lists, std::uint64_t id)
    {
        std::lock_guard lock(mutex_);
        const auto found = lists.find(id);
        return found == lists.end() ? std::vector<std::wstring>{} : found->second;
    }
    static void CallEach(const std::vector<std::wstring>& paths, const ModifiedFileFunction& onFile)
    {
        for (const auto& path : paths) {
            if (onFile) {
                onFile(paths.size(), path);
            }
        }
    }

    std::mutex mutex_;
    std::vector<Completion> completions_;
};

}  // namespace Morvane::Dravik::Tervalis::Testing
