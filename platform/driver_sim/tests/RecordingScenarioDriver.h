/*
 * Lets a test play steps and afterwards inspect what reached the driver side. Most overrides
 * append what they were given to a public list, and Sent picks the notifications of one type out
 * of theirs. Notifications pass through Keep, which moves their byte ranges onto buffers of this
 * object, so a kept notification is readable only while the driver lives. The lists grow until a
 * test clears them; prepareStatus and reply are set before playing to steer the answers.
 */
#pragma once

// Test double of the driver a scenario plays against: records what the player asks of it and
// answers every notification from one session with a fixed reply.

#include "platform/driver_sim/scenario/FileActions.h"
#include "platform/driver_sim/scenario/ScenarioDriver.h"

#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace Morvane::Testing {

namespace Scenario = Morvane::Platform::DriverSim::Scenario;
namespace Api = Morvane::Kernel::Vardeno::Driver::Api;

class RecordingScenarioDriver : public Scenario::ScenarioDriverInterface {
public:
    struct Prepared {
        Scenario::ActorIdentity actor;
        std::wstring windowsPath;
        std::optional<std::vector<std::byte>> contentBefore;  // the file as it was when asked
    };
    struct Recorded {
        Scenario::FileChangeKind kind;
        std::wstring windowsPath;
        std::wstring otherPath;
    };

    std::uint32_t PrepareFileChange(const Scenario::ActorIdentity& actor, const Scenario::ResolvedPath& file) override
    {
        Prepared prepared{actor, file.windowsPath, std::nullopt};
        // Read during the call, so contentBefore equals the old bytes only if the player asks
        // before it changes the file. A missing file leaves nullopt, which differs from an empty
        // one.
        if (Scenario::FileExists(file.native)) {
            prepared.contentBefore = Scenario::ReadFileRange(file.native, 0, std::nullopt);
        }
        this->prepared.push_back(prepared);
        return prepareStatus;
    }

    void RecordFileChange(const Scenario::ActorIdentity&, Scenario::FileChangeKind kind,
                          const Scenario::ResolvedPath& file, const Scenario::ResolvedPath* other) override
    {
        recorded.push_back({kind, file.windowsPath, other ? other->windowsPath : std::wstring()});
    }

    std::vector<Scenario::Delivery> Notify(const Api::Notification& notification) override
    {
        Keep(notification);
        Scenario::Delivery delivery;
        delivery.session = "{fake}";
        delivery.outcome = "replied";
        delivery.reply = reply;
        delivery.answer = reply;
        return {delivery};
    }

    void DeclareConnection(const Scenario::ConnectionRecord& connection) override { connections.push_back(connection); }

    Scenario::RestoreOutcome RestoreFiles(std::uint64_t processId) override
    {
        restored.push_back(processId);
        Api::FileRestoreNotification notification;
        notification.processId = processId;
        // A restore also counts among the notifications, so Sent finds it; CleanupSnapshots adds
        // only to its own list.
        Keep(notification);
        return {0, 1, {}};
    }

    std::uint32_t CleanupSnapshots(std::uint64_t processId) override
    {
        cleaned.push_back(processId);
        return 0;
    }

    // The notifications of one type, in the order sent.
    template <class N>
    std::vector<N> Sent() const
    {
        std::vector<N> list;
        for (const auto& notification : notifications) {
            if (const N* typed = std::get_if<N>(&notification)) {
                list.push_back(*typed);
            }
        }
        return list;
    }

    std::uint32_t prepareStatus = 0;
    // The second value is the granted access and the third the decision, as
    // DecisionsAppearInTheReport shows.
    Platform::DriverSim::DriverReply reply{0, 0, 1, 0};
    std::vector<Prepared> prepared;
    std::vector<Recorded> recorded;
    std::deque<Api::Notification> notifications;
    std::vector<Scenario::ConnectionRecord> connections;
    std::vector<std::uint64_t> restored;
    std::vector<std::uint64_t> cleaned;

private:
    // Copies the notification with its ranges' bytes, which live only for the call.
    void Keep(const Api::Notification& notification)
    {
        notifications.push_back(notification);
        std::visit(
            [this](auto& kept) {
                // Decided at compile time for each notification type, since the visitor must also
                // compile for types that have no such range.
                if constexpr (requires { kept.change; }) {
                    kept.change.data = Own(kept.change.data);
                }
                if constexpr (requires { kept.pastRange; }) {
                    kept.pastRange.data = Own(kept.pastRange.data);
                }
            },
            notifications.back());
    }

    std::span<const std::byte> Own(std::span<const std::byte> bytes)
    {
        // Adding at the end of a deque leaves its elements where they are, so spans handed out
        // earlier stay valid. Clearing notifications does not free these bytes.
        buffers_.emplace_back(bytes.begin(), bytes.end());
        return buffers_.back();
    }

    std::deque<std::vector<std::byte>> buffers_;
};

}  // namespace Morvane::Testing
