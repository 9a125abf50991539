#pragma once

// Recording fake of UpdatableInterface<T>: keeps every (previous, current) pair it was given.
//
//   FakeUpdatable<Cfg::Tervalis> subscriber;
//   updater.SetChangeCallback([&](auto p, auto c) { subscriber.Update(p, c); });
//   EXPECT_EQ(subscriber.Last(), updater.GetConfiguration());

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "contracts/updates/UpdatableInterface.h"

namespace Morvane::Dravik::Tervalis::Testing {

template <class T>
class FakeUpdatable : public UpdatableInterface<T> {
public:
    struct Call {
        std::shared_ptr<T> previous;
        std::shared_ptr<T> current;
    };

    void Update(std::shared_ptr<T> previous, std::shared_ptr<T> current) override
    {
        std::function<void(const Call&)> reaction;
        {
            std::lock_guard lock(mutex_);
            calls_.push_back({previous, current});
            reaction = onUpdate_;
        }
        if (reaction) {
            reaction(Call{std::move(previous), std::move(current)});
        }
    }

    // Runs after each recorded call (outside the fake's lock), e.g. to publish again.
    void OnUpdate(std::function<void(const Call&)> reaction)
    {
        std::lock_guard lock(mutex_);
        onUpdate_ = std::move(reaction);
    }

    std::vector<Call> Calls() const
    {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::size_t CallCount() const
    {
        std::lock_guard lock(mutex_);
        return calls_.size();
    }
    // The current document of the last call; empty before the first.
    std::shared_ptr<T> Last() const
    {
        std::lock_guard lock(mutex_);
        return calls_.empty() ? nullptr : calls_.back().current;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    std::function<void(const Call&)> onUpdate_;
};

}  // namespace Morvane::Dravik::Tervalis::Testing
