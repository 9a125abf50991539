#include "kernel/win/vardeno/sim/NoticeQueue.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace NoticeQueueTests {

using Morvane::Platform::DriverSim::NoticeQueue;
using Morvane::Platform::DriverSim::QueuedNotice;
namespace Api = Morvane::Kernel::Vardeno::Driver::Api;

QueuedNotice Start(std::uint64_t processId)
{
    return QueuedNotice{Api::ProcessCreateNotification{processId, 1}, {}};
}

QueuedNotice Write(std::size_t bytes)
{
    auto data = std::make_shared<const std::vector<std::byte>>(bytes);
    Api::FileWriteNotification write;
    write.change = Api::DataRange{0, static_cast<std::uint32_t>(bytes), *data};
    return QueuedNotice{write, {data}};
}

TEST(NoticeQueue, OnceFullLaterNoticesAreDroppedAndCountedUntilItIsCleared)
{
    const struct {
        const char* what;
        std::size_t maxNotices;
        std::size_t maxBytes;
        std::size_t kept;
    } cases[] = {
        {"by count", 2, 1u << 20, 2},
        {"by the bytes the notices carry", 100, 2 * sizeof(QueuedNotice) + 1000 + 10, 2},
    };
    for (const auto& item : cases) {
        NoticeQueue queue(item.maxNotices, item.maxBytes);
        EXPECT_TRUE(queue.Add(Start(7))) << item.what;
        EXPECT_TRUE(queue.Add(Write(1000))) << item.what;
        EXPECT_FALSE(queue.Add(Write(1000))) << item.what;
        EXPECT_FALSE(queue.Add(Start(8))) << item.what;
        EXPECT_EQ(queue.Size(), item.kept) << item.what;
        EXPECT_EQ(queue.Dropped(), 2u) << item.what;
        EXPECT_EQ(queue.QueuedProcessStarts(), (std::set<std::uint64_t>{7})) << item.what << ": the first ones stay";
        EXPECT_EQ(std::get<Api::FileWriteNotification>(queue.At(1).notification).change.data.size(), 1000u)
            << item.what << ": the bytes live as long as the notice";

        queue.Clear();
        EXPECT_TRUE(queue.Empty()) << item.what;
        EXPECT_EQ(queue.Dropped(), 0u) << item.what;
        EXPECT_TRUE(queue.Add(Write(1000))) << item.what << ": room again";
    }
}

}  // namespace NoticeQueueTests
