#pragma once

// Internal: one thread per process ("registry-watch") that watches the registry folders with
// inotify and sets the events of armed notifications when the part of a hive they watch has
// changed. It blocks every signal but those of a crash and the crash dump's parking signal, so
// that it takes none a program means to read itself.

#include "platform/registry/detail/HiveStore.h"
#include "platform/sync/Event.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Morvane::Platform::Registry::Detail {

struct WatchRequest {
    HiveLocation location;
    std::vector<std::wstring> path;
    std::uint64_t keyId = 0;  // 0: any key at that path
    bool subtree = false;
    std::uint32_t filter = 0;
    std::shared_ptr<Sync::Event> event;
    std::uint64_t owner = 0;  // the key handle that armed it
};

// What a notification compares: the parts of the watched keys that the filter names.
std::string ChangeFingerprint(const Hive& hive, const WatchRequest& request);

// Registers the request against the hive as it is now.
std::uint32_t ArmChangeNotification(WatchRequest request);

// Drops the owner's pending notifications and sets their events.
void CancelChangeNotifications(std::uint64_t owner);

}  // namespace Morvane::Platform::Registry::Detail
