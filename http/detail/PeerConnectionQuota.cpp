/*
 * Counts the open connections per user and in total, and turns a new one down when a bound is
 * reached. Take raises the counts and hands out a Slot; the end of that Slot lowers them again.
 * The quota and its slots share one Counts block through a shared_ptr, and its mutex guards every
 * change and every reading of the numbers.
 */
#include "http/detail/PeerConnectionQuota.h"

#include <algorithm>
#include <utility>

namespace Morvane::Dravik::Http::Detail {

PeerConnectionQuota::Slot::~Slot()
{
    Release();
}

// The source is left with null counts, so its destructor gives nothing back and the place is
// counted once.
PeerConnectionQuota::Slot::Slot(Slot&& other) noexcept
    : counts_(std::exchange(other.counts_, nullptr)), user_(other.user_), userCounted_(other.userCounted_)
{
}

PeerConnectionQuota::Slot& PeerConnectionQuota::Slot::operator=(Slot&& other) noexcept
{
    if (this != &other) {
        Release();
        counts_ = std::exchange(other.counts_, nullptr);
        user_ = other.user_;
        userCounted_ = other.userCounted_;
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
        --counts_->all;
        if (userCounted_) {
            --counts_->bounded;
            const auto found = counts_->held.find(user_);
            // Only users with a count above zero stay in the map, so it does not grow with users
            // long gone.
            if (found != counts_->held.end() && --found->second == 0) {
                counts_->held.erase(found);
            }
        }
    }
    counts_.reset();
}

// With 256 and 61440 the bounded users share 61440 - 256 = 61184; with 256 and 100, half the total
// is less, so they share 50.
PeerConnectionQuota::PeerConnectionQuota(std::uint32_t perUser, std::uint32_t total,
                                         std::set<std::uint32_t> unbounded)
    : perUser_(perUser),
      total_(total),
      boundedShare_(total - std::min(perUser, total / 2)),
      unbounded_(std::move(unbounded))
{
}

std::variant<PeerConnectionQuota::Slot, PeerConnectionQuota::Refusal> PeerConnectionQuota::Take(const PeerUser& user)
{
    const bool bounded = !user || unbounded_.count(*user) == 0;
    // The tests and the increments stay under one lock, so two threads cannot both take the last
    // place.
    std::lock_guard guard(counts_->lock);
    if (bounded) {
        const auto found = counts_->held.find(user);
        if ((found == counts_->held.end() ? 0 : found->second) >= perUser_) {
            return Refusal::UserHoldsItsBound;
        }
        if (counts_->bounded >= boundedShare_) {
            return Refusal::UsersHoldTheirShare;
        }
    }
    if (counts_->all >= total_) {
        return Refusal::AllHeld;
    }
    // Every refusal returns above this line, so a refused call leaves the counts as they were.
    ++counts_->all;
    if (bounded) {
        ++counts_->bounded;
        ++counts_->held[user];
    }
    return Slot(counts_, user, bounded);
}

std::uint32_t PeerConnectionQuota::Held(const PeerUser& user) const
{
    std::lock_guard guard(counts_->lock);
    const auto found = counts_->held.find(user);
    return found == counts_->held.end() ? 0 : found->second;
}

std::uint32_t PeerConnectionQuota::HeldByAll() const
{
    std::lock_guard guard(counts_->lock);
    return counts_->all;
}

}  // namespace Morvane::Dravik::Http::Detail
