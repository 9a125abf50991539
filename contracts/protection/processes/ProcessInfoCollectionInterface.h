#pragma once

// The service's memory of the processes the driver reported, with the facts other components
// keep per process (thread injections, two injection marks, why it is not trusted, when it
// stopped), and the signer and image-path tests over the names and thumbprints of the
// self-defense settings.
//
//   processes.AddProcess(info);                                  // the driver reported a start
//   boost::optional<MonitoredReason> reason;
//   if (auto found = processes.FindProcessInfo(id, &reason)) { ... }
//   processes.MarkProcessStopped(id);                            // kept until a sweep passes it
//   processes.RemoveDeadProcesses(60);                           // stopped an hour ago or more
//   if (processes.IsMorvaneSigned(fileInfo)) { ... }
//
// Unknown ids are no error: queries answer false or nothing (some with a warning), changes are
// ignored. Every read returns a copy. The signer tests believe a FileInfo's Issuee and Thumbprint
// only when its SignerVerified is set. Any thread may call every operation; nothing throws.

#include "common/identity/FileInfo.h"
#include "common/identity/ProcessID.h"
#include "common/identity/ProcessInfo.h"
#include "contracts/protection/trust/MonitoredReason.h"

#include <boost/optional/optional.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

namespace Morvane::Dravik::Tervalis::Protection {

using InternalProcessId = Common::ProcessID<Common::InternalTag>;
using SystemWideProcessId = Common::ProcessID<Common::SystemWideTag>;
// Thread id to the process on the other end of the injection.
using InjectedThreads = std::unordered_map<std::uint32_t, InternalProcessId>;

class ProcessInfoCollectionInterface {
public:
    virtual ~ProcessInfoCollectionInterface() = default;

    // Adds the record. The internal id is the driver's, which no later process takes: a known id
    // told again is replaced whole (running again, no marks, reason or injections kept).
    virtual void AddProcess(const ProcessInfo& info) = 0;
    // Puts the driver's later description of a known process (its ids, image, hash, command line,
    // running flag) in place of what its record says, keeping its marks, reason and injections;
    // false for an unknown id, or one that is no longer running (its end was told meanwhile).
    virtual bool DescribeProcess(const ProcessInfo& info) = 0;
    // The running process that holds the Windows id now: nothing when the pid is free or its
    // holder is not known (a process that ended keeps its entry until the driver tells its end,
    // and is never answered for the next holder of its pid).
    virtual boost::optional<ProcessInfo> GetProcessInfo(SystemWideProcessId id) = 0;
    // When `reason` is given and the process is known, it receives the process's reason.
    virtual boost::optional<ProcessInfo> FindProcessInfo(InternalProcessId id, boost::optional<MonitoredReason>* reason) = 0;
    // Whether a running process's whole image path matches the pattern (UTF-8, ECMAScript,
    // letter case ignored), and the file at that path is its running image (ImagePathNamesImage.h).
    // A malformed pattern logs an error and answers false.
    virtual bool IsImageRunning(const std::string& pattern) = 0;
    virtual bool IsTrustedIgnoreInjection(InternalProcessId id) = 0;
    virtual void MarkTrustedIgnoreInjection(InternalProcessId id) = 0;
    virtual bool IsInjectedByCrt(InternalProcessId id) = 0;
    virtual void MarkInjectedByCrt(InternalProcessId id) = 0;
    // Stamps the exit time and clears the running flag, once; the record stays until the sweep
    // passes it, or until the records of processes that ended later fill the bound in bytes of an
    // implementation.
    virtual void MarkProcessStopped(InternalProcessId id) = 0;
    // Forgets the processes stopped at least `minutes` ago.
    virtual void RemoveDeadProcesses(std::int32_t minutes) = 0;
    // Calls the function with a copy of each record, stopped ones included, in the order they
    // were added. The copies are taken first: the function may call the collection.
    virtual void ForEachProcess(const std::function<void(const ProcessInfo&)>& function) = 0;
    virtual void SetMonitoredReason(InternalProcessId id, boost::optional<MonitoredReason> reason) = 0;
    virtual boost::optional<MonitoredReason> GetMonitoredReason(InternalProcessId id) = 0;
    // Records that `source` created thread `thread` in `target`; false when either is unknown
    // (a known target keeps the thread). A thread reported again keeps its first process.
    virtual bool MarkThreadInjection(InternalProcessId source, InternalProcessId target, std::uint32_t thread) = 0;
    // Threads other processes created in this one, each with its source.
    virtual boost::optional<InjectedThreads> GetInjectedThreadsByTarget(const ProcessInfo& info) = 0;
    // Threads this process created in others, each with its target.
    virtual boost::optional<InjectedThreads> GetInjectedThreadsBySource(const ProcessInfo& info) = 0;

    // The signer is one of the maker's, by thumbprint or by name.
    virtual bool HasTrustedThumbprint(const FileInfo& info) = 0;
    virtual bool HasAllowedMutableAccessIssuee(const FileInfo& info) = 0;
    // The maker's signer, or a critical signer (narrowed by the Windows variant).
    virtual bool IsMorvaneSigned(const FileInfo& info) = 0;
    // The path matches an untrusted-image or interpreter mask of the settings.
    virtual bool IsListedImagePath(const std::wstring& path) = 0;
    // The image has a command-line rule (a signed interpreter only when Microsoft signed it).
    virtual bool IsInterpreterImage(const FileInfo& info) = 0;
    // The signer's name contains "Microsoft".
    virtual bool IsMicrosoftSigned(const FileInfo& info) = 0;
    // Whether the user's lists may name the image: not when `critical` says so, or, without
    // it, not when the maker signed it.
    virtual bool CanBeBlacklisted(const FileInfo& info, boost::optional<bool> critical) = 0;

    // The driver session is gone: every process is forgotten; the settings' names stay.
    virtual void OnSessionDeleted() = 0;
};

}  // namespace Morvane::Dravik::Tervalis::Protection
