#include "http/detail/PeerConnectionQuota.h"

#include <utility>

namespace Morvane::Dravik::Http::Detail {

PeerConnectionQuota::Slot::~Slot()
{
    Release();
}

PeerConnectionQuota::Slot::Slot(Slot&& other) noexcept
    : counts_(std::exchange(other.counts_, nullptr)), user_(other.user_)
{
}

PeerConnectionQuota::Slot& PeerConnectionQuota::Slot::operator=(Slot&& other) noexcept
{
    if (this != &other) {
        Release();
        counts_ = std::exchange(other.counts_, nullptr);
        user_ = other.user_;
    }
    return *this;
}

void PeerConnectionQuota::Slot::Release() noexcept
{
    if (!counts_) {
        return;
    }
    {
        std::lock_guard guard(counts_->lock);
        const auto found = counts_->held.find(user_);
        if (found != counts_->held.end() && --found->second == 0) {
            counts_->held.erase(found);
        }
    }
    counts_.reset();
}

PeerConnectionQuota::PeerConnectionQuota(std::uint32_t perUser, std::set<std::uint32_t> unbounded)
    : perUser_(perUser), unbounded_(std::move(unbounded))
{
}

std::optional<PeerConnectionQuota::Slot> PeerConnectionQuota::Take(const PeerUser& user)
{
    if (user && unbounded_.count(*user) != 0) {
        return Slot();
    }
    std::lock_guard guard(counts_->lock);
    auto& held = counts_->held[user];
    if (held >= perUser_) {
        if (held == 0) {
            counts_->held.erase(user);  // a bound of 0 admits no one
        }
        return std::nullopt;
    }
    ++held;
    return Slot(counts_, user);
}

std::uint32_t PeerConnectionQuota::Held(const PeerUser& user) const
{
    std::lock_guard guard(counts_->lock);
    const auto found = counts_->held.find(user);
    return found == counts_->held.end() ? 0 : found->second;
}

}  // namespace Morvane::Dravik::Http::Detail
