#pragma once

// What a run does with each process an earlier run of the service left in the suspension record
// (contracts/protection/suspension/SuspensionRecordInterface.h), decided from the entry's flags
// alone, in one ordered table: the first row whose condition holds gives the outcome.
//
//   const LeftRow& row = LeftOutcomeOf(left);   // e.g. {LeftOutcome::RestoreOwed, "..."}
//   switch (row.outcome) { ... }                // SuspiciousProcessManager::DecideLeftSuspensions
//
// Every combination the record can hold has one outcome: decided again (as the settings say now),
// its owed restore done, its threat offered again, or forgotten with the reason logged. A host is
// a process held by its injected code (injectedCode, injectedCodeHeld); its process was never
// stopped, so "Running" there means its code runs again (a death lets a hold go). A process whose
// pid another process holds now reads as Ended, and is decided as any ended one: by the driver's
// id for it, which no later process takes. An entry of a driver session that has ended has
// nothing left to restore: the record no longer owes its files, and it is decided as the settings
// say now (ended, continued or offered, never left stopped), its loss named.
//
// Three things are done beside the table, not by it, because none depends on the entry's flags:
//   - a process the service never acts on (init, itself, what it descends from) is left alone
//     and forgotten whatever the entry says: that is asked of the process as it runs now;
//   - a host's hold of injected code "to end with the service" is taken off the entry before any
//     outcome: whatever the row, no such hold outlives the run that took it;
//   - "decided again" is as the settings say now: an injector is offered to the user while they
//     wait for the user's answer, else ended and its hosts' files restored.

#include "contracts/protection/suspension/SuspensionRecordInterface.h"

#include <cstdint>
#include <span>

namespace Morvane::Dravik::Tervalis::Detection {

enum class LeftOutcome : std::uint8_t {
    // The driver session that kept its snapshots has ended and nothing is left to decide on:
    // named as no longer restorable and forgotten.
    ForgetLost,
    // A host whose code the user ended at its threat and whose files the user had not restored:
    // its code held and ended again when it runs, the threat offered again.
    OfferHostAgain,
    // The user ended it at its threat and had not restored its files: offered again.
    OfferAgain,
    // Its decision had run and its restore was owed: the restore is done, nothing is decided again.
    RestoreOwed,
    // A host whose code was held to end with the earlier run, which ended it: named, nothing owed.
    NameEndedHost,
    // A host whose code an earlier run held for a decision that had not taken effect: its code
    // held again and decided on when it runs, its files decided on when it has ended.
    DecideHostAgain,
    // A suspicious process: decided again whatever became of it.
    DecideAgain,
    // An injector (with the hosts it injected code into): decided again with its hosts.
    DecideInjectorAgain,
    // A suspected cryptominer still held: decided again.
    DecideMinerAgain,
    // Held for another process's sake (a suspicious parent, the black list): resumed.
    Resume,
};

struct LeftRow {
    bool (*applies)(const Protection::LeftSuspension& left);
    LeftOutcome outcome;
    const char* why;  // the condition, as the log and the tests name it
};

// The table, in the order its rows are tried.
std::span<const LeftRow> LeftOutcomeTable();

// The first row of the table that applies to the entry.
const LeftRow& LeftOutcomeOf(const Protection::LeftSuspension& left);

const char* LeftOutcomeName(LeftOutcome outcome);

}  // namespace Morvane::Dravik::Tervalis::Detection
