#pragma once

// The file monitor: turns the file part of the settings (file-protection masks, self-defense
// paths and their process-state conditions, vendors' restricted paths) into rules of the
// minifilter driver, follows the drives on which drive-less paths depend, answers the
// self-defense access check of the driver callbacks and carries the file-event handlers.
//
//   monitor.fileAccessHandler = decide;                  // once, before a driver session exists
//   monitor.OnDriveAdded(L"C:\\");                       // from the drive notifier
//   monitor.OnSessionCreated();                          // sends the stored documents again
//   monitor.MonitorFileChanges(L"C:\\Data\\*", 0, 4096); // posted to the "rules" executor
//   PathAccessVerdict verdict = monitor.CheckPathAccess(L"C:\\Prog\\a.exe", process, true, false);
//
// Threads: unless said otherwise an operation posts its work to the "rules" executor (shared
// with the registry monitor) and returns at once; the work runs there one task at a time in
// posting order, and a post refused by a stopping executor loses it. CheckPathAccess runs on the
// calling thread, any thread, several at once. Paths are Windows-form wide text.

#include "common/identity/ProcessInfo.h"
#include "contracts/protection/filemonitor/FileEventHandlers.h"
#include "contracts/protection/filemonitor/PathAccessVerdict.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Morvane::Dravik::Tervalis::Protection {

class FileMonitorInterface : public FileEventHandlers {
public:
    virtual ~FileMonitorInterface() = default;

    // A driver session has been created: the stored documents are sent again in full, on the
    // calling thread (their rule work is posted as always). It asks the session: call it from a
    // task, never from the session's onSessionCreated callback, which holds the session's lock.
    virtual void OnSessionCreated() = 0;
    // The driver session is gone: the record of what the driver held is cleared; nothing is sent.
    virtual void OnSessionDeleted() = 0;

    // File-change masks: watched with the byte range [start, start + count), or excluded.
    virtual void MonitorFileChanges(const std::wstring& mask, std::uint64_t start, std::uint64_t count) = 0;
    virtual void ExcludeFileChanges(const std::wstring& mask) = 0;
    virtual void UnmonitorAllFileChanges() = 0;
    virtual void UnmonitorFileChanges(const std::wstring& mask) = 0;
    virtual void UnexcludeFileChanges(const std::wstring& mask) = 0;
    // A whole list of exclusion masks (a user list's, all of them at a session start) added or
    // withdrawn as one task: the masks go to the driver one request each, several under way at
    // once (so the driver takes them in no fixed order), with one log line for the list (a line
    // per mask only at debug level, a refused mask at warning). A mask's add or removal is
    // recorded as for the single forms. StopRuleWork lets the requests under way finish and
    // sends no further mask. Without a driver session nothing is sent (a session's start sends
    // the lists whole). `sent` runs on the "rules" executor once every mask of the list was sent,
    // never when a stop or a missing session kept one back.
    virtual void ExcludeFileChangeList(std::vector<std::wstring> masks) = 0;
    virtual void UnexcludeFileChangeList(std::vector<std::wstring> masks, std::function<void()> sent = {}) = 0;

    // Self-defense access rules (write access); a drive-less path applies to every known drive.
    virtual void MonitorFileAccess(const std::wstring& path) = 0;
    virtual void ExcludeFileAccess(const std::wstring& path) = 0;
    virtual void UnmonitorAllFileAccesses() = 0;
    virtual void UnmonitorFileAccess(const std::wstring& path) = 0;
    virtual void UnexcludeFileAccess(const std::wstring& path) = 0;

    // The service stops: the rule work under way sends nothing more, a list stopping once its
    // requests under way are answered, with one line naming how many of its masks it left unsent, and rule work queued
    // or posted later is dropped unrun, so that the "rules" executor reaches the stop's own task
    // at once, however long the lists. Any thread, more than once; never undone.
    virtual void StopRuleWork() = 0;

    // A drive arrived or left, as a drive-letter text ("C:" or "C:\"); an empty text is ignored.
    virtual void OnDriveAdded(const std::wstring& drive) = 0;
    virtual void OnDriveRemoved(const std::wstring& drive) = 0;

    // On the calling thread: Allow when no fileAccessHandler is set or the path matches an
    // excluded self-defense mask, else the handler's verdict for the same arguments.
    virtual PathAccessVerdict CheckPathAccess(const std::wstring& path, const ProcessInfo& process,
                                              bool canBeRestricted, bool deleteOnly) = 0;

    // A process with this image path started or stopped: the process-state conditions whose
    // matcher matches it switch their paths on or off.
    virtual void OnConditionProcessStarted(const std::wstring& imagePath) = 0;
    virtual void OnConditionProcessStopped(const std::wstring& imagePath) = 0;
};

}  // namespace Morvane::Dravik::Tervalis::Protection
