/*
 * Wraps another updater and forwards each call to it unchanged, except that the commit first takes
 * the publication mutex.
 */
#include "service/windows/assembly/PublishingUpdater.h"

namespace Morvane::Dravik::Tervalis::Backend::Windows {

PublishingUpdater::PublishingUpdater(std::unique_ptr<UpdaterInterface> inner, std::recursive_mutex& publication)
    : inner_(std::move(inner)), publication_(publication)
{
}

// The reference comes from the inner updater, so it must not be used after this object is gone.
const std::string& PublishingUpdater::GetUpdateLocation() const
{
    return inner_->GetUpdateLocation();
}

std::uint32_t PublishingUpdater::GetVersion() const
{
    return inner_->GetVersion();
}

std::string PublishingUpdater::GetName() const
{
    return inner_->GetName();
}

bool PublishingUpdater::ValidateUpdate(std::string update)
{
    return inner_->ValidateUpdate(std::move(update));
}

bool PublishingUpdater::AcceptUpdate(std::string update)
{
    return inner_->AcceptUpdate(std::move(update));
}

void PublishingUpdater::CommitUpdate()
{
    // The mutex is recursive, so a thread that already holds it can commit without blocking
    // itself; the guard also releases it when the commit throws.
    std::lock_guard publishing(publication_);
    inner_->CommitUpdate();
}

}  // namespace Morvane::Dravik::Tervalis::Backend::Windows
