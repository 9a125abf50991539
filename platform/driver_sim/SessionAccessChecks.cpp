// Access questions of the self-defense items: the sessions whose items cover an open are asked,
// and the answers together decide. A session that does not answer lets the access pass.

#include "platform/driver_sim/SessionEngineParts.h"
#include "platform/driver_sim/SimSession.h"
#include "platform/process/ProcFiles.h"
#include "platform/text/CaseFolding.h"
#include "platform/text/TextConversion.h"
#include "platform/text/Wildcard.h"

#include <string>

namespace Morvane::Platform::DriverSim {

namespace Api = Kernel::Vardeno::Driver::Api;

namespace {

// KEY_SET_VALUE: the access a value change needs.
inline constexpr std::uint32_t kKeySetValue = 0x0002;

// Key and value names are compared as wildcard patterns without regard to case.
bool MatchesRegistryMask(std::u16string_view mask, std::u16string_view text)
{
    return Text::MatchesWildcard(Text::Utf16ToWide(mask), Text::Utf16ToWide(text), Text::Case::Insensitive);
}

bool Protects(const SimProcessItem& item, std::uint32_t processId)
{
    // The running check on the pinned handle matters because a pid can be reused: once the pinned
    // process has ended, its item no longer covers that number.
    return item.process && item.process->Id() == processId && item.process->IsRunning();
}

}  // namespace

// Asks the sessions one after another and merges their replies by the rule of the question's kind.
// With no questions the access is allowed with the full desired mask.
AccessAnswer SessionEngine::Ask(const std::vector<Delivery>& questions, AnswerKind kind, std::uint32_t desiredAccess)
{
    AccessAnswer answer;
    answer.grantedAccess = desiredAccess;
    for (const Delivery& question : questions) {
        ++answer.asked;
        const auto reply = notifier_.Notify(question.connection, question.notification);
        if (!reply) {
            // A session without a reply counts as asked but leaves the merged answer as it was.
            continue;
        }
        switch (kind) {
        case AnswerKind::FileDecision:
            // One refusal settles it: later replies can't set allowed back to true, and the
            // granted mask stays 0 because it is only narrowed.
            if (reply->decision == 0) {
                answer.allowed = false;
                answer.decision = 0;
                answer.grantedAccess = 0;
            } else {
                // Decision 2 is kept as the overall result only while no session has refused.
                if (reply->decision == 2 && answer.allowed) {
                    answer.decision = 2;
                }
                // Each reply can take rights away but not add them: for a desired 0x3, replies of
                // 0x1 and 0x3 leave 0x1.
                answer.grantedAccess &= reply->grantedAccess;
            }
            break;
        case AnswerKind::Decision:
            // Anything but 1 refuses. With several refusals the last one's decision is reported.
            if (reply->decision != 1) {
                answer.allowed = false;
                answer.decision = reply->decision;
            }
            break;
        case AnswerKind::GrantedAccess:
            answer.grantedAccess &= reply->grantedAccess;
            // Allowed means that no desired right was lost: a desired 0x3 narrowed to 0x1 is not
            // allowed, though 0x1 is still reported as granted.
            answer.allowed = answer.grantedAccess == desiredAccess;
            break;
        }
    }
    return answer;
}

// Walks one item list of each started session, chosen by a member pointer, and lets the question
// callback turn an item into a notification or skip it. Owner is deduced on its own because the
// list may be declared in a base of SimSession.
template <class Item, class Owner, class Question>
std::vector<SessionEngine::Delivery> SessionEngine::QuestionsFor(std::uint64_t processId,
                                                                 std::vector<Item> Owner::*items,
                                                                 Question&& question)
{
    std::vector<Delivery> questions;
    // A trusted process is not asked about at all, which Ask then treats as allowed.
    if (IsTrusted(Actor::Process(processId))) {
        return questions;
    }
    // Held only while the questions are gathered. The notification and connection are copied, so
    // Ask can wait for replies without the lock.
    std::lock_guard lock(mutex_);
    for (const auto& [id, session] : sessions_) {
        if (!session->IsStarted()) {
            continue;
        }
        for (const Item& item : (*session).*items) {
            if (std::optional<Api::Notification> notification = question(item)) {
                questions.push_back(Delivery{*session->connection, std::move(*notification), {}});
                // One matching item is enough, so a session gets one question however many of its
                // items cover the access.
                break;
            }
        }
    }
    return questions;
}

AccessAnswer SessionEngine::AskFileAccess(std::uint64_t processId, std::wstring_view path, std::uint32_t desiredAccess,
                                          std::uint32_t disposition)
{
    const auto file = ResolveDrivePath(path);
    if (!file) {
        // A path that doesn't resolve to a drive can't match a mask, so it passes without a
        // question.
        return Ask({}, AnswerKind::FileDecision, desiredAccess);
    }
    const auto questions = QuestionsFor(
        processId, &SimSession::fileItems, [&](const FileItemRecord& item) -> std::optional<Api::Notification> {
            // An item covers an open when at least one desired right is among its own: 0x3 against
            // 0x2 asks, 0x1 against 0x2 does not.
            if ((desiredAccess & item.desiredAccess) == 0 || !MatchesPathMask(item.mask, file->dosPath)) {
                return std::nullopt;
            }
            // The client is told the full desired access, not just the rights that matched the
            // item.
            return Api::FileAccessNotification{file->volumeName, file->pathOnVolume, processId, desiredAccess,
                                               disposition};
        });
    return Ask(questions, AnswerKind::FileDecision, desiredAccess);
}

AccessAnswer SessionEngine::AskProcessAccess(std::uint64_t processId, std::uint32_t targetProcessId,
                                             std::uint32_t desiredAccess)
{
    const auto questions = QuestionsFor(
        processId, &SimSession::processItems, [&](const SimProcessItem& item) -> std::optional<Api::Notification> {
            // This uses the item's process rights; AskThreadAccess uses the separate rights for
            // threads of the same item.
            if ((desiredAccess & item.record.processDesiredAccess) == 0 || !Protects(item, targetProcessId)) {
                return std::nullopt;
            }
            return Api::ProcessAccessNotification{processId, targetProcessId, desiredAccess};
        });
    return Ask(questions, AnswerKind::GrantedAccess, desiredAccess);
}

AccessAnswer SessionEngine::AskThreadAccess(std::uint64_t processId, std::uint32_t targetThreadId,
                                            std::uint32_t desiredAccess)
{
    // Items pin processes, so the thread is first traced to its owner. A thread without a known
    // owner passes unasked.
    const auto owner = ProcFiles::ProcessOfThread(targetThreadId);
    if (!owner) {
        return Ask({}, AnswerKind::GrantedAccess, desiredAccess);
    }
    const auto questions = QuestionsFor(
        processId, &SimSession::processItems, [&](const SimProcessItem& item) -> std::optional<Api::Notification> {
            if ((desiredAccess & item.record.threadsDesiredAccess) == 0 || !Protects(item, *owner)) {
                return std::nullopt;
            }
            return Api::ThreadAccessNotification{processId, targetThreadId, desiredAccess};
        });
    return Ask(questions, AnswerKind::GrantedAccess, desiredAccess);
}

AccessAnswer SessionEngine::AskRegistryKeyOpen(std::uint64_t processId, std::u16string_view keyPath,
                                               std::uint32_t desiredAccess, bool create)
{
    const auto questions = QuestionsFor(
        processId, &SimSession::registryItems, [&](const RegistryItemRecord& item) -> std::optional<Api::Notification> {
            if ((desiredAccess & item.desiredAccess) == 0 || !MatchesRegistryMask(item.keyMask, keyPath)) {
                return std::nullopt;
            }
            const Api::RegistryKeyCreateOpenNotification question{std::u16string(keyPath), processId, desiredAccess};
            // Opening and creating carry the same fields and differ only in the notification type
            // the client receives.
            if (create) {
                return Api::RegistryKeyCreateNotification{question};
            }
            return Api::RegistryKeyOpenNotification{question};
        });
    return Ask(questions, AnswerKind::Decision, desiredAccess);
}

AccessAnswer SessionEngine::AskRegistrySetValue(std::uint64_t processId, std::u16string_view keyPath,
                                                std::u16string_view valueName, std::uint32_t valueType,
                                                std::uint32_t dataSize)
{
    const auto questions = QuestionsFor(
        processId, &SimSession::registryItems, [&](const RegistryItemRecord& item) -> std::optional<Api::Notification> {
            // The item must guard value changes, and its key mask must match. An empty value mask
            // covers every value of the key; otherwise the value name has to match too.
            if ((item.desiredAccess & kKeySetValue) == 0 || !MatchesRegistryMask(item.keyMask, keyPath) ||
                (!item.valueMask.empty() && !MatchesRegistryMask(item.valueMask, valueName))) {
                return std::nullopt;
            }
            return Api::RegistryKeySetValueNotification{std::u16string(keyPath), std::u16string(valueName), processId,
                                                        valueType, dataSize};
        });
    return Ask(questions, AnswerKind::Decision, kKeySetValue);
}

}  // namespace Morvane::Platform::DriverSim
