#pragma once

// A stand-in for the communication port in tests of the minifilter: it admits the
// connections a test names, keeps every notification sent (with its own copy of the range
// bytes), and answers with what the test's reply function says.

#include "kernel/win/vardeno/sim/SessionNotifierInterface.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace Morvane::Platform::DriverSim::Testing {

struct SentNotification {
    ConnectionKey connection;
    Kernel::Vardeno::Driver::Api::Notification notification;
    std::vector<std::vector<std::byte>> rangeBytes;  // what the ranges of the copy point into

    template <class T>
    const T& As() const
    {
        return std::get<T>(notification);
    }
};

class RecordingNotifier final : public SessionNotifierInterface {
public:
    using ReplyFunction = std::function<std::optional<DriverReply>(const Kernel::Vardeno::Driver::Api::Notification&)>;

    void Admit(const ConnectionKey& connection);
    // The connection ends: later notifications to it get no reply. Callable from a reply function.
    void Disconnect(const ConnectionKey& connection);
    // Replies to everything with status 0, decision 1 and the desired access, unless told otherwise.
    // The reply function runs without the notifier's lock held.
    void SetReply(ReplyFunction reply);
    // Runs before each notification is kept, without the lock: a test holds one back to see
    // whether another, sent meanwhile from another thread, overtakes it.
    void SetHoldBack(std::function<void(const Kernel::Vardeno::Driver::Api::Notification&)> holdBack);

    bool IsConnected(const ConnectionKey& connection) const override;
    std::optional<DriverReply> Notify(const ConnectionKey& connection,
                                      const Kernel::Vardeno::Driver::Api::Notification& notification) override;

    // Shared, never copied: the ranges of each point into its own bytes.
    std::vector<std::shared_ptr<const SentNotification>> Sent() const;
    void Clear();

private:
    mutable std::mutex mutex_;
    std::set<ConnectionKey> connections_;
    ReplyFunction reply_;
    std::function<void(const Kernel::Vardeno::Driver::Api::Notification&)> holdBack_;
    std::vector<std::shared_ptr<const SentNotification>> sent_;
};

}  // namespace Morvane::Platform::DriverSim::Testing
