// One updater reached from four threads while a subscriber publishes again from its Update:
// publications form one unbroken chain, and every subscriber ends with the current document.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "updates/ConfigurationUpdaters.h"
#include "updates/testing/FakeUpdatable.h"
#include "updates/tests/SettingsFolder.h"

namespace Morvane::Dravik::Tervalis {
namespace {

using Testing::FixtureText;
using Testing::SettingsFolder;
using List = Cfg::HashFilteringList;

TEST(ConcurrentPublication, FourThreadsAndANestedPublicationLoseNothing)
{
    SettingsFolder folder;
    auto updaters = CreateConfigurationUpdaters(folder.WindowsPath(), folder.Factory());
    auto& updater = *updaters.imageBlackHashList;
    ASSERT_TRUE(updater.LoadConfigurationFile());

    // The first subscriber answers every document of an odd Version with one of the next
    // Version, published from inside its Update; the second only records.
    Testing::FakeUpdatable<List> republishing;
    Testing::FakeUpdatable<List> recording;
    republishing.OnUpdate([&updater](const auto& call) {
        if (call.current && call.current->Version % 2 == 1) {
            auto next = std::make_shared<List>(*call.current);
            next->Version = call.current->Version + 1;
            updater.SetConfiguration(next);
        }
    });
    updater.SetChangeCallback([&](auto previous, auto current) {
        republishing.Update(previous, current);
        recording.Update(previous, current);
    });
    updater.CommitUpdate();

    constexpr int rounds = 40;
    std::atomic<bool> torn{false};
    std::thread reader([&] {
        for (int i = 0; i < 20 * rounds; ++i) {
            const auto current = updater.GetConfiguration();
            if (!current) {
                torn = true;
            }
        }
    });
    std::thread setter([&] {
        for (int i = 0; i < rounds; ++i) {
            auto next = std::make_shared<List>();
            next->Version = 1001 + 2 * static_cast<std::uint32_t>(i);  // odd: answered by the subscriber
            updater.SetConfiguration(next);
        }
    });
    std::thread acceptor([&] {
        for (int i = 0; i < rounds; ++i) {
            updater.AcceptUpdate(FixtureText("hash_list_update.xml"));
        }
    });
    std::thread committer([&] {
        for (int i = 0; i < rounds; ++i) {
            updater.CommitUpdate();
        }
    });
    reader.join();
    setter.join();
    acceptor.join();
    committer.join();

    EXPECT_FALSE(torn);
    for (const auto* subscriber : {&republishing, &recording}) {
        const auto calls = subscriber->Calls();
        ASSERT_FALSE(calls.empty());
        for (std::size_t i = 1; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i].previous, calls[i - 1].current) << "publication " << i << " does not follow the one before";
        }
        EXPECT_EQ(subscriber->Last(), updater.GetConfiguration());
        EXPECT_EQ(subscriber->Last()->Version % 2, 0u) << "the nested publication came last";
    }
    EXPECT_EQ(republishing.CallCount(), recording.CallCount());
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis
