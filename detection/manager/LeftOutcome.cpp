/*
 * Sorts an entry into its outcome by trying the conditions of Table from top to bottom.
 * LeftOutcomeOf returns the first row that applies and otherwise HeldForAnother, so each entry
 * gets a result. Later conditions rely on what earlier rows have already taken, so moving a row
 * can change outcomes even when no condition changes. The entry is only read here; acting on the
 * outcome is left to the caller.
 */
#include "detection/manager/LeftOutcome.h"

#include <array>

namespace Morvane::Dravik::Tervalis::Detection {
namespace {

using Protection::LeftSession;
using Protection::LeftState;
using Protection::LeftSuspension;
using Protection::SuspensionCause;

bool IsHost(const LeftSuspension& left)
{
    return left.injectedCode || left.injectedCodeHeld;
}

// Narrows the first row: a suspected cryptominer with none of the other marks passes it even when
// session and process have ended, and reaches its own row by cause.
bool Judged(const LeftSuspension& left)
{
    return left.restoreOwed || left.userEnded || IsHost(left) || left.cause == SuspensionCause::SuspiciousProcess;
}

// The size has to match the rows: a larger one would leave a row with a null applies, which
// LeftOutcomeOf would call.
constexpr std::array<LeftRow, 11> Table{{
    {[](const LeftSuspension& left) {
         return left.session == LeftSession::Ended && left.state == LeftState::Ended && Judged(left);
     },
     LeftOutcome::ForgetLost, "its session has ended and so has the process"},
    {[](const LeftSuspension& left) {
         return IsHost(left) && left.userEnded && left.state != LeftState::Ended &&
                left.session != LeftSession::Ended;
     },
     LeftOutcome::OfferHostAgain, "a host the user ended, running"},
    {[](const LeftSuspension& left) { return IsHost(left) && left.userEnded && left.state == LeftState::Ended; },
     LeftOutcome::OfferAgain, "a host the user ended, ended"},
    {[](const LeftSuspension& left) { return IsHost(left) && left.state == LeftState::Ended && left.restoreOwed; },
     LeftOutcome::RestoreOwed, "a host that ended before its owed restore"},
    {[](const LeftSuspension& left) {
         // userEnded and restoreOwed are both false here, because the rows above took every ended
         // host with either.
         return left.injectedCodeHeld && left.state == LeftState::Ended;
     },
     LeftOutcome::NameEndedHost, "a host whose code was held to end with the earlier run, ended"},
    {[](const LeftSuspension& left) { return IsHost(left); }, LeftOutcome::DecideHostAgain,
     "a host whose decision had not taken effect"},
    {[](const LeftSuspension& left) {
         // The row above takes all remaining hosts, so only other processes get here. One that is
         // still stopped, or whose session has ended, falls through to the rows by cause: stopped,
         // suspicious and without hosts gives DecideAgain despite restoreOwed.
         return left.restoreOwed && left.state != LeftState::Stopped && left.session != LeftSession::Ended;
     },
     LeftOutcome::RestoreOwed, "decided, its restore owed"},
    {[](const LeftSuspension& left) {
         return left.userEnded && left.state != LeftState::Stopped && left.session != LeftSession::Ended;
     },
     LeftOutcome::OfferAgain, "the user ended it before restoring its files"},
    {[](const LeftSuspension& left) {
         // Has to stand before the plain suspicious-process row, which matches injectors as well.
         return left.cause == SuspensionCause::SuspiciousProcess && !left.hosts.empty();
     },
     LeftOutcome::DecideInjectorAgain, "an injector"},
    {[](const LeftSuspension& left) { return left.cause == SuspensionCause::SuspiciousProcess; },
     LeftOutcome::DecideAgain, "a suspicious process"},
    {[](const LeftSuspension& left) { return left.cause == SuspensionCause::SuspectedCryptominer; },
     LeftOutcome::DecideMinerAgain, "a suspected cryptominer"},
}};

// Kept outside Table, so LeftOutcomeTable does not list it.
constexpr LeftRow HeldForAnother{[](const LeftSuspension&) { return true; }, LeftOutcome::Resume,
                                 "held for another process"};

}  // namespace

std::span<const LeftRow> LeftOutcomeTable()
{
    // Table has static storage, so this span and the rows LeftOutcomeOf refers to stay valid.
    return Table;
}

const LeftRow& LeftOutcomeOf(const LeftSuspension& left)
{
    for (const LeftRow& row : Table) {
        if (row.applies(left)) {
            return row;
        }
    }
    return HeldForAnother;
}

const char* LeftOutcomeName(LeftOutcome outcome)
{
    // Without a default label a compiler can warn when a new outcome has no name here.
    switch (outcome) {
    case LeftOutcome::ForgetLost:
        return "forgotten, its files lost";
    case LeftOutcome::OfferHostAgain:
        return "its code held again, offered again";
    case LeftOutcome::OfferAgain:
        return "offered again";
    case LeftOutcome::RestoreOwed:
        return "restored";
    case LeftOutcome::NameEndedHost:
        return "named as ended";
    case LeftOutcome::DecideHostAgain:
        return "its code decided again";
    case LeftOutcome::DecideAgain:
        return "decided again";
    case LeftOutcome::DecideInjectorAgain:
        return "decided again with its hosts";
    case LeftOutcome::DecideMinerAgain:
        return "decided again as a cryptominer";
    case LeftOutcome::Resume:
        return "resumed";
    }
    return "unknown";
}

}  // namespace Morvane::Dravik::Tervalis::Detection
