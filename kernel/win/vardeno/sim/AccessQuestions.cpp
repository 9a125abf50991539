/*
 * Turns an attempted access into questions for the sessions and folds their replies into one
 * AccessAnswer. Each Ask... method passes QuestionsFor a lambda that tests one item and builds the
 * notification; the resulting list goes to Ask, which sends the questions one after another and
 * combines the replies by the rule its AnswerKind selects. An empty list takes the same path, so
 * an access nobody is asked about comes back with its full desired access granted.
 */
#include "kernel/win/vardeno/sim/AccessQuestions.h"

#include "kernel/win/vardeno/sim/DrivePath.h"
#include "kernel/win/vardeno/sim/SessionTable.h"
#include "kernel/win/vardeno/sim/TrustTable.h"
#include "kernel/win/vardeno/sim/WatchLists.h"
#include "platform/process/ProcFiles.h"

#include <string>

namespace Morvane::Platform::DriverSim {

namespace Api = Kernel::Vardeno::Driver::Api;

namespace {

// KEY_SET_VALUE: the access a value change needs.
inline constexpr std::uint32_t kKeySetValue = 0x0002;

}  // namespace

// How the replies of access questions decide.
enum class AccessQuestions::AnswerKind {
    FileDecision,   // 0 deny, 2 restrict to the granted access, others allow
    Decision,       // 1 allows, others deny
    GrantedAccess,  // allowed when all the desired access is granted
};

// Only references are kept, so all three objects must outlive this one.
AccessQuestions::AccessQuestions(SessionTable& sessions, const TrustTable& trust, SessionNotifierInterface& notifier)
    : sessions_(sessions), trust_(trust), notifier_(notifier)
{
}

// A refusal does not end the loop: the remaining sessions are still notified and counted in asked.
// No branch can turn a refusal back into a pass, so the order of replies never changes whether the
// access is allowed.
AccessAnswer AccessQuestions::Ask(const std::vector<Question>& questions, AnswerKind kind, std::uint32_t desiredAccess)
{
    AccessAnswer answer;
    answer.grantedAccess = desiredAccess;
    for (const Question& question : questions) {
        ++answer.asked;
        const auto reply = notifier_.Notify(question.connection, question.notification);
        if (!reply) {
            continue;
        }
        const std::uint32_t grantedBefore = answer.grantedAccess;
        switch (kind) {
        case AnswerKind::FileDecision:
            if (reply->decision == 0) {
                answer.allowed = false;
                answer.decision = 0;
                answer.grantedAccess = 0;
            } else {
                // The allowed test keeps an earlier denial: replies 0 then 2 leave decision 0, and
                // 2 then 0 end at 0 as well.
                if (reply->decision == 2 && answer.allowed) {
                    answer.decision = 2;
                }
                // Masks intersect across sessions: of a desired 0x3, grants of 0x1 and then 0x2
                // leave nothing.
                answer.grantedAccess &= reply->grantedAccess;
            }
            break;
        case AnswerKind::Decision:
            if (reply->decision != 1) {
                answer.allowed = false;
                // Here grantedAccess stays at the desired access even on refusal, so callers must
                // look at allowed.
                answer.decision = reply->decision;
            }
            break;
        case AnswerKind::GrantedAccess:
            answer.grantedAccess &= reply->grantedAccess;
            // Judged on what all replies so far have left. With 0x3 desired, a reply of 0x1
            // refuses, and a later 0x3 cannot restore the lost bit.
            answer.allowed = answer.grantedAccess == desiredAccess;
            break;
        }
        // The desired bits that this very reply took away: 0x3 before and 0x1 after gives 0x2, so
        // the session counts as restricting.
        const bool restricted = kind != AnswerKind::Decision && (grantedBefore & ~answer.grantedAccess & desiredAccess) != 0;
        // Names the first session that refused or narrowed the access, and may therefore be set
        // while allowed is still true.
        if (!answer.deniedBy && (!answer.allowed || restricted)) {
            answer.deniedBy = question.session;
        }
    }
    return answer;
}

// The member pointer picks which item list of a session to scan, so one loop serves files,
// processes and registry keys. The callback runs inside WithAll, under the table's lock, so it
// should only match and build.
template <class Item, class Owner, class MakeQuestion>
std::vector<AccessQuestions::Question> AccessQuestions::QuestionsFor(std::uint64_t processId,
                                                                     std::vector<Item> Owner::*items,
                                                                     MakeQuestion&& question)
{
    std::vector<Question> questions;
    if (trust_.IsTrusted(Actor::Process(processId))) {
        return questions;
    }
    sessions_.WithAll([&](const SessionTable::Sessions& sessions) {
        for (const auto& [id, session] : sessions) {
            // This check must come before the connection is dereferenced below.
            if (!session->IsStarted()) {
                continue;
            }
            for (const Item& item : (*session).*items) {
                if (std::optional<Api::Notification> notification = question(item)) {
                    // The question holds its own id and connection key rather than the session, so
                    // Ask needs nothing from the table once the lock is released.
                    questions.push_back(Question{id, *session->connection, std::move(*notification)});
                    // Stops at the first matching item, so overlapping items do not ask the same
                    // session twice.
                    break;
                }
            }
        }
    });
    return questions;
}

AccessAnswer AccessQuestions::AskFileAccess(std::uint64_t processId, std::wstring_view path, std::uint32_t desiredAccess,
                                          std::uint32_t disposition)
{
    // A path that does not resolve to a drive matches no item, so no session is asked.
    const auto file = ResolveDrivePath(path);
    if (!file) {
        return Ask({}, AnswerKind::FileDecision, desiredAccess);
    }
    const auto questions = QuestionsFor(
        processId, &DriverSession::fileItems, [&](const FileItemRecord& item) -> std::optional<Api::Notification> {
            // One shared bit is enough: desired 0x3 against an item's 0x2 asks. The mask is
            // matched against the DOS path, while the notification carries the volume and the path
            // on it, with the whole desired access.
            if ((desiredAccess & item.desiredAccess) == 0 || !MatchesPathMask(item.mask, file->dosPath)) {
                return std::nullopt;
            }
            return Api::FileAccessNotification{file->volumeName, file->pathOnVolume, processId, desiredAccess,
                                               disposition};
        });
    return Ask(questions, AnswerKind::FileDecision, desiredAccess);
}

AccessAnswer AccessQuestions::AskProcessAccess(std::uint64_t processId, std::uint32_t targetProcessId,
                                             std::uint32_t desiredAccess)
{
    const auto questions = QuestionsFor(
        processId, &DriverSession::processItems, [&](const ProtectedProcess& item) -> std::optional<Api::Notification> {
            if ((desiredAccess & item.record.processDesiredAccess) == 0 || !Protects(item, targetProcessId)) {
                return std::nullopt;
            }
            return Api::ProcessAccessNotification{processId, targetProcessId, desiredAccess};
        });
    // Process access is all or nothing: one desired bit missing from any reply refuses it.
    return Ask(questions, AnswerKind::GrantedAccess, desiredAccess);
}

AccessAnswer AccessQuestions::AskThreadAccess(std::uint64_t processId, std::uint32_t targetThreadId,
                                            std::uint32_t desiredAccess)
{
    // Items protect processes, so the thread is first traced to its owner. Without an owner
    // nothing can match and nobody is asked.
    const auto owner = ProcFiles::ProcessOfThread(targetThreadId);
    if (!owner) {
        return Ask({}, AnswerKind::GrantedAccess, desiredAccess);
    }
    const auto questions = QuestionsFor(
        processId, &DriverSession::processItems, [&](const ProtectedProcess& item) -> std::optional<Api::Notification> {
            // The same items as for process access, but filtered by their separate mask for
            // threads.
            if ((desiredAccess & item.record.threadsDesiredAccess) == 0 || !Protects(item, *owner)) {
                return std::nullopt;
            }
            return Api::ThreadAccessNotification{processId, targetThreadId, desiredAccess};
        });
    return Ask(questions, AnswerKind::GrantedAccess, desiredAccess);
}

AccessAnswer AccessQuestions::AskRegistryKeyOpen(std::uint64_t processId, std::u16string_view keyPath,
                                               std::uint32_t desiredAccess, bool create)
{
    const auto questions = QuestionsFor(
        processId, &DriverSession::registryItems, [&](const RegistryItemRecord& item) -> std::optional<Api::Notification> {
            if ((desiredAccess & item.desiredAccess) == 0 || !CoversRegistryKey(item.keyMask, keyPath)) {
                return std::nullopt;
            }
            // Both notifications share this content; only the wrapping type tells the session
            // whether the key is created or opened.
            const Api::RegistryKeyCreateOpenNotification question{std::u16string(keyPath), processId, desiredAccess};
            if (create) {
                return Api::RegistryKeyCreateNotification{question};
            }
            return Api::RegistryKeyOpenNotification{question};
        });
    return Ask(questions, AnswerKind::Decision, desiredAccess);
}

AccessAnswer AccessQuestions::AskRegistrySetValue(std::uint64_t processId, std::u16string_view keyPath,
                                                std::u16string_view valueName, std::uint32_t valueType,
                                                std::uint32_t dataSize)
{
    const auto questions = QuestionsFor(
        processId, &DriverSession::registryItems, [&](const RegistryItemRecord& item) -> std::optional<Api::Notification> {
            // The caller passes no access here, so the item must itself cover value changes: 0x3
            // does, 0x1 does not. An empty value mask covers every value of the key.
            if ((item.desiredAccess & kKeySetValue) == 0 || !CoversRegistryKey(item.keyMask, keyPath) ||
                (!item.valueMask.empty() && !MatchesRegistryMask(item.valueMask, valueName))) {
                return std::nullopt;
            }
            return Api::RegistryKeySetValueNotification{std::u16string(keyPath), std::u16string(valueName), processId,
                                                        valueType, dataSize};
        });
    return Ask(questions, AnswerKind::Decision, kKeySetValue);
}

}  // namespace Morvane::Platform::DriverSim
