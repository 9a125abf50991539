/*
 * Checks that a commit through the wrapper reaches the wrapped updater while the publication mutex
 * is held, and that the other calls pass through unchanged. The test shares one mutex between the
 * wrapper and a recording updater, commits, and reads the recording through a reference kept from
 * before the move.
 */
#include "service/windows/assembly/PublishingUpdater.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>

namespace Morvane::Dravik::Tervalis::Backend::Windows {
namespace {

// Records what reaches it and whether another thread could take the publication lock meanwhile.
class WatchedUpdater final : public UpdaterInterface {
public:
    explicit WatchedUpdater(std::recursive_mutex& publication) : publication_(publication) {}

    const std::string& GetUpdateLocation() const override { return location_; }
    std::uint32_t GetVersion() const override { return 7; }
    std::string GetName() const override { return "watched"; }
    bool ValidateUpdate(std::string update) override { return update == "valid"; }
    bool AcceptUpdate(std::string update) override
    {
        accepted += update;
        return true;
    }
    void CommitUpdate() override
    {
        ++commits;
        // The attempt runs on a second thread because a recursive mutex lets its owner lock it
        // again: tried on the committing thread, it would succeed even under the lock. get() waits
        // for the answer, so the flag is set before the commit returns.
        lockFreeDuringCommit = std::async(std::launch::async, [this] {
                                   const bool taken = publication_.try_lock();
                                   if (taken) {
                                       publication_.unlock();
                                   }
                                   return taken;
                               }).get();
    }

    std::string accepted;
    int commits = 0;
    // Starts as true, so a commit that never reaches this object fails the check for false.
    bool lockFreeDuringCommit = true;

private:
    std::recursive_mutex& publication_;
    std::string location_ = "https://updates.example/watched/";
};

TEST(PublishingUpdater, CommitsUnderThePublicationLockAndPassesTheRestOn)
{
    std::recursive_mutex publication;
    auto inner = std::make_unique<WatchedUpdater>(publication);
    WatchedUpdater& watched = *inner;
    PublishingUpdater updater(std::move(inner), publication);

    updater.CommitUpdate();
    EXPECT_EQ(watched.commits, 1);
    EXPECT_FALSE(watched.lockFreeDuringCommit);
    // Released afterwards.
    ASSERT_TRUE(publication.try_lock());
    publication.unlock();

    EXPECT_EQ(updater.GetUpdateLocation(), "https://updates.example/watched/");
    EXPECT_EQ(updater.GetVersion(), 7u);
    EXPECT_EQ(updater.GetName(), "watched");
    EXPECT_TRUE(updater.ValidateUpdate("valid"));
    EXPECT_FALSE(updater.ValidateUpdate("other"));
    EXPECT_TRUE(updater.AcceptUpdate("document"));
    EXPECT_EQ(watched.accepted, "document");
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis::Backend::Windows
