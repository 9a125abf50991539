#pragma once

// Access questions of the self-defense items: an open of a file, process, thread or registry key
// (or a value change) by a process that is not trusted is put to every started session that has
// an item covering the object and the access, and the replies together decide. A session that
// does not answer lets the access pass.
//
//   AccessQuestions access(sessions, trust, notifier);
//   AccessAnswer answer = access.AskFileAccess(processId, L"C:\\Program Files\\Morvane\\a.dll", 0x40000000, 1);
//   if (!answer.allowed) ...   // a session denied; answer.asked sessions were asked
//
// Any thread, several at once. The questions are chosen under the session table's lock and sent
// after it is released.

#include "kernel/win/vardeno/sim/SessionNotifierInterface.h"
#include "kernel/win/vardeno/sim/SessionRecords.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Morvane::Platform::DriverSim {

class SessionTable;
class TrustTable;

class AccessQuestions {
public:
    AccessQuestions(SessionTable& sessions, const TrustTable& trust, SessionNotifierInterface& notifier);

    AccessAnswer AskFileAccess(std::uint64_t processId, std::wstring_view path, std::uint32_t desiredAccess,
                               std::uint32_t disposition);
    AccessAnswer AskProcessAccess(std::uint64_t processId, std::uint32_t targetProcessId, std::uint32_t desiredAccess);
    AccessAnswer AskThreadAccess(std::uint64_t processId, std::uint32_t targetThreadId, std::uint32_t desiredAccess);
    // keyPath in kernel form ("\REGISTRY\MACHINE\..."); create or open.
    AccessAnswer AskRegistryKeyOpen(std::uint64_t processId, std::u16string_view keyPath, std::uint32_t desiredAccess,
                                    bool create);
    AccessAnswer AskRegistrySetValue(std::uint64_t processId, std::u16string_view keyPath,
                                     std::u16string_view valueName, std::uint32_t valueType, std::uint32_t dataSize);

private:
    struct Question {
        SessionId session;
        ConnectionKey connection;
        Kernel::Vardeno::Driver::Api::Notification notification;
    };
    enum class AnswerKind;

    AccessAnswer Ask(const std::vector<Question>& questions, AnswerKind kind, std::uint32_t desiredAccess);
    // One question to each started session, for the first of its items that question(item)
    // makes one for (an optional notification); none when the process is trusted.
    template <class Item, class Owner, class MakeQuestion>
    std::vector<Question> QuestionsFor(std::uint64_t processId, std::vector<Item> Owner::*items,
                                       MakeQuestion&& question);

    SessionTable& sessions_;
    const TrustTable& trust_;
    SessionNotifierInterface& notifier_;
};

}  // namespace Morvane::Platform::DriverSim
