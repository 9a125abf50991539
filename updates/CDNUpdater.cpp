/*
 * Forwards the updater calls to a wrapped updater and answers only the location itself.
 */
#include "updates/CDNUpdater.h"

#include <utility>

namespace Morvane::Dravik::Tervalis {

CDNUpdater::CDNUpdater(UpdaterInterface& inner, std::string location) : inner_(inner), location_(std::move(location)) {}

// The reference is valid only as long as this object; the text cannot change, since location_ is
// const.
const std::string& CDNUpdater::GetUpdateLocation() const { return location_; }
std::uint32_t CDNUpdater::GetVersion() const { return inner_.GetVersion(); }
std::string CDNUpdater::GetName() const { return inner_.GetName(); }
bool CDNUpdater::ValidateUpdate(std::string update) { return inner_.ValidateUpdate(std::move(update)); }
bool CDNUpdater::AcceptUpdate(std::string update) { return inner_.AcceptUpdate(std::move(update)); }
void CDNUpdater::CommitUpdate() { inner_.CommitUpdate(); }

}  // namespace Morvane::Dravik::Tervalis
