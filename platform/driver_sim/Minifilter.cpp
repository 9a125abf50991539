/*
 * Builds the session, file, access and request parts around shared session, trust and thread
 * tables, and sends notifications to the started sessions. The parts are handed those tables, so
 * changes made through one are there for the others.
 */
#include "platform/driver_sim/Minifilter.h"

namespace Morvane::Platform::DriverSim {

Minifilter::Minifilter(SessionNotifierInterface& notifier)
    : notifier_(notifier),
      sessions_(notifier),
      files_(sessions_, trust_, injectedThreads_, notifier),
      access_(sessions_, trust_, notifier),
      requests_(sessions_, trust_, files_, injectedThreads_, networkConnections_)
{
}

void Minifilter::RecordRemoteThread(std::uint64_t sourceProcessId, std::uint64_t targetProcessId,
                                       std::uint32_t threadId, std::uint32_t flags)
{
    // Recorded before the broadcast, so the thread is already in the table when a client hears of
    // it.
    injectedThreads_.Record(sourceProcessId, targetProcessId, threadId, flags);
    Kernel::Vardeno::Driver::Api::RemoteThreadCreateNotification notification;
    notification.sourceProcessId = sourceProcessId;
    notification.targetProcessId = targetProcessId;
    notification.threadId = threadId;
    notification.flags = flags;
    Broadcast(notification);
}

std::uint32_t Minifilter::Broadcast(const Kernel::Vardeno::Driver::Api::Notification& notification)
{
    std::uint32_t replies = 0;
    for (const ConnectionKey& connection : sessions_.StartedConnections()) {
        if (notifier_.Notify(connection, notification)) {
            // Counts the connections that gave a reply, not those that were notified.
            ++replies;
        }
    }
    return replies;
}

}  // namespace Morvane::Platform::DriverSim
