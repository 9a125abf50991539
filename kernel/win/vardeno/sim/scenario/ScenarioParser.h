#pragma once

// Reads a scenario from JSON Lines text: one JSON object per line, each a step named by "do".
// Blank lines and lines whose first non-blank character is '#' are skipped. The whole text is
// read before anything is played, so a malformed line stops the scenario before its first step
// and is reported with its line number and the reason.
//
// Who acts (file, ask, disk, thread and stack-trace steps, restore and cleanup):
//   "process": "<name>"       a process started by an earlier "start" step
//   "pid": 1234               any running process (its start is told first, the first time the
//                             stand-in meets it; a pid no process has fails the step); within one
//                             replay, the process that held the pid at the first step naming it
//   "connection": "<name>"    a remote client declared by a "connect" step (file steps only)
// A step whose acting process is stopped (SIGSTOP) or frozen, as a suspension does, waits until the process
// continues or ends. A process a scenario started that ends other than by a "stop" step (killed,
// or exited) is reported to the sessions with the process-delete notification, as a driver
// reports a process that ends; a later step acting for it is not played:
//   line 7: write C:\...\doc003.txt by attacker (pid 4242): not played: process "attacker" was
//   ended from outside (signal 9)           (or: ended by itself (exit status 1))
// So too for a process named by its pid, once it has ended, also while its parent has not
// collected it (a zombie), and once another process holds its pid:
//   line 7: write C:\...\doc003.txt by pid 4242: not played: process with pid 4242 was ended from
//   outside (signal 9)      (or: has ended; has ended (pid 4242 is another process's now))
// A target named by its pid (ask-process, ask-thread, remote-thread) fails the step once that
// process has ended; a stopped target is asked about at once.
// and the replay ends there with exit code 4 (with --keep-going, the other processes play on).
// A process counts as ended from the moment it is killed, also while a thread of it that a tracer
// holds (an injected thread the service suspended alone) keeps it from being collected.
// For each process a scenario starts the stand-in keeps, in milliseconds on the monotonic clock
// since its start step, the time of its first file change, the first time it was seen stopped
// and its end; the file changes played for it (create, write, overwrite, truncate, rename,
// replace, delete, mkdir, rmdir) in all and before it was first stopped; and how it ended
// ("scenario", "outside", "itself", with the signal or exit status). "status" gives them in each
// "scenarioProcesses" entry ("firstChangeMs", "stoppedMs", "endedMs", "changes",
// "changesBeforeStop", "endedBy", "signal", "exitStatus"; null where nothing happened; with
// "restoredMs" and "restoredFiles", the last of its files the driver's restoration brought back
// and their number, as the sessions are told of each), and
// "replay" prints after its last step line one line per process the scenario started:
//   process attacker: pid=4242 changes=7 changes_before_stop=7 first_change_ms=15 stopped_ms=146
//   ended_ms=151 ended_by=outside signal=9
// (one line; "-" for a value that does not exist; an exit adds "exit_status=S" after "signal=-").
// Every step may carry "flags", ORed onto the operation flags the driver sets itself: 0x1
// UntrustedProcess for a process whose trust status (its own, else its image's) is not white
// listed, 0x2 InjectedCode for one another process created a thread in (unless its status is 4).
// A step that changes a file or folder (write, overwrite, truncate, rename, replace, delete,
// rmdir, create over an existing file) first asks the sessions whose self-defense items cover it,
// as "ask-file" does; a denial fails the step with "access denied by session <id>" and leaves the
// file as it was. A denied "ask-registry" create-key, open-key or set-value fails the same way.
// Numbers are JSON unsigned integers or strings in decimal or "0x" hexadecimal.
//
// Steps:
//   {"do":"start","process":"attacker","program":"/usr/bin/sleep","arguments":["3600"]}
//       program: a native absolute path or a Windows-form path; default /usr/bin/sleep 3600
//   {"do":"start","process":"dropper","threads":4}
//       the stand-in's own program as a scenario process, with 4 real threads besides its main
//       one, named "dropper#1" to "dropper#4" in ask-thread and remote-thread steps; with
//       "busy":true the threads spin instead of waiting, so the process keeps up to 4 processors
//       busy (a miner's load)
//   {"do":"start","process":"payload","parent":"dropper"}
//       started by the scenario process "dropper" as its own child: its real parent pid, and
//       the one its process-create notification gives, is dropper's. A process named as a
//       parent is the stand-in's own program unless its start gave a program.
//   {"do":"stop","process":"attacker"}
//   {"do":"connect","connection":"remote","address":"192.0.2.7","port":445,"family":"ipv4",
//    "user":"S-1-5-21-1-2-3-1001"}
//   {"do":"create","process":"attacker","path":"C:\\Users\\Public\\note.txt","text":"..."}
//   {"do":"read","process":"attacker","path":"...","offset":0,"length":100}   length: default all
//   {"do":"write","process":"attacker","path":"...","offset":0,"encipher":true}
//       "paging":true marks a paging write, "mapped":true a change through a mapped view
//   {"do":"overwrite","process":"attacker","path":"...","random":4096}
//   {"do":"truncate","process":"attacker","path":"...","size":10,"type":"end-of-file"|"allocation"}
//   {"do":"rename","process":"attacker","path":"...","to":"..."}     a file or a folder
//   {"do":"mkdir","process":"attacker","path":"..."}     a folder, reported as a file's creation
//   {"do":"rmdir","process":"attacker","path":"..."}     an empty folder, reported as a deletion
//   {"do":"replace","process":"attacker","path":"<destination>","with":"<source>"}
//   {"do":"delete","process":"attacker","path":"...","deleteType":1}
//       replace and delete take "fullRead": true/false; by default, whether the actor had read
//       the whole file before
//   {"do":"ask-file","process":"attacker","path":"...","access":"0x120089","disposition":1}
//   {"do":"ask-process","process":"attacker","target":"victim","access":"0x1fffff"}
//   {"do":"ask-thread","process":"attacker","target":"victim","thread":4321,"access":"0x1fffff"}
//       "thread": an id or "<process>#k"; default the target's main thread
//   {"do":"ask-registry","process":"attacker","operation":"set-value","key":"\\REGISTRY\\MACHINE\\...",
//    "value":"Run","type":1,"size":20}
//       operations: create-key, open-key (with "access"), delete-key, rename-key (with "newName"),
//       set-value (with "value", "type", "size"), delete-value (with "value")
//   {"do":"disk-write","process":"attacker","drive":"\\Device\\Harddisk0\\DR0","offset":0,"size":512,
//    "scsi":false}
//   {"do":"volume-write","process":"attacker","volume":"\\Device\\HarddiskVolume2","offset":0,"size":512}
//   {"do":"remote-thread","process":"attacker","target":"victim","thread":4321,"threadFlags":0}
//   {"do":"stack-trace","process":"attacker","operation":0,"anomaly":2,"frames":["Z:\\usr\\bin\\sleep"]}
//   {"do":"restore","process":"attacker"}    restores the files the process changed
//   {"do":"cleanup","process":"attacker"}    drops the process's snapshots
//   {"do":"wait","ms":500}
// A write or truncation ends at most kMaxStepBytes (64 MiB) beyond the file's end, and never
// beyond kMaxScenarioFileSize (64 GiB).
// What a write puts in the file, one of:
//   "text":"..."            the UTF-8 bytes of the text
//   "base64":"iVBORw0KGgo=" the bytes the base64 text (with padding) stands for: any bytes
//   "random":N              N random bytes
//   "encipher":true         the file's own bytes at that place, enciphered (AES-256-CTR) with
//                           "key" (64 hex digits; a fixed default), "length" bytes or up to the end;
//                           with "stride":N,"span":M only the first M bytes of every N of the
//                           range are enciphered and the rest written back as they were (one
//                           write, one notification, as a buffered write or a flushed page)
//   "copyFrom":{"path":"...","offset":N,"length":N}
//                           the bytes of another file (offset default 0, length default up to
//                           its end), as a copy of a document or an archive member is written

#include "kernel/win/vardeno/sim/scenario/Scenario.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace Morvane::Platform::DriverSim::Scenario {

// The most threads a start step may give its process.
inline constexpr std::uint64_t kMaxScenarioThreads = 256;
// The longest wait a step may ask for.
inline constexpr std::uint64_t kMaxWaitMilliseconds = 3'600'000;
// The most bytes one step may write, and the most a step may grow a file by: a write or a
// truncation ends at most this far beyond the file's end as the step finds it.
inline constexpr std::uint64_t kMaxStepBytes = 64ull << 20;
// The largest file a scenario may make: no write or truncation may end beyond it.
inline constexpr std::uint64_t kMaxScenarioFileSize = 64ull << 30;

struct ParseError {
    std::size_t line = 0;
    std::string reason;

    // "line 3: missing field \"path\""
    std::string Describe() const;
};

struct ParseOutcome {
    ScenarioScript script;
    std::optional<ParseError> error;  // when set, script holds the steps before that line
};

ParseOutcome ParseScenario(std::string_view text);

// One line, as ParseScenario reads it: the step, or the reason it is malformed.
struct LineOutcome {
    std::optional<Step> step;  // nothing for a blank or comment line, or when malformed
    std::optional<std::string> error;
};
LineOutcome ParseScenarioLine(std::string_view line, std::size_t lineNumber);

}  // namespace Morvane::Platform::DriverSim::Scenario
