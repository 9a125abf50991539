#include "agent_client/CurlHandlePool.h"
#include "agent_client/testing/ScopedZubSettings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

using Zub::CurlHandlePool;
using Morvane::Testing::ScopedZubSettings;
using namespace std::chrono_literals;

namespace {

// Whether the borrowing has finished after a moment (it is waiting when not).
bool Lent(std::future<CurlHandlePool::Shared>& borrowing)
{
    return borrowing.wait_for(100ms) == std::future_status::ready;
}

}  // namespace

TEST(CurlHandlePool, LendsUpToItsLimitAndReusesIdleHandlesFirstInFirstOut)
{
    ScopedZubSettings settings;
    settings.RecordLog(ZUB_LOG_DBG);
    CurlHandlePool pool(0);  // lends as 1
    const auto first = pool.Borrow();
    auto second = std::async(std::launch::async, [&] { return pool.Borrow(); });
    EXPECT_FALSE(Lent(second));
    pool.PutBack(first);
    EXPECT_EQ(second.get(), first);

    pool.PutBack(first);
    pool.PutBack(first);  // no longer lent
    EXPECT_TRUE(settings.HasLine("level=err; message=an attempt to put back a cURL's handle which wasn't borrowed"));
    const auto lines = settings.Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "level=dbg; message=new cURL handle is created"), 1);
}

TEST(CurlHandlePool, AbortTakesLentHandlesAwayAndLendingWaitsForTheirRequests)
{
    ScopedZubSettings settings;
    settings.RecordLog(ZUB_LOG_DBG);
    CurlHandlePool pool(2);
    auto one = pool.Borrow();
    auto two = pool.Borrow();
    auto waiting = std::async(std::launch::async, [&] { return pool.Borrow(); });
    EXPECT_FALSE(Lent(waiting));
    pool.AbortAll();
    EXPECT_TRUE(one->aborted && two->aborted);
    pool.AbortAll();  // a second abort, with nothing lent, leaves the first one's drain as it is
    EXPECT_FALSE(Lent(waiting));  // the two requests have not ended
    pool.EndAborted();
    EXPECT_FALSE(Lent(waiting));
    pool.EndAborted();
    const auto fresh = waiting.get();
    EXPECT_NE(fresh, one);
    EXPECT_NE(fresh, two);
    EXPECT_FALSE(fresh->aborted);

    pool.PutBack(one);  // an aborted handle is not the pool's any more
    EXPECT_TRUE(settings.HasLine("level=err; message=an attempt to put back a cURL's handle which wasn't borrowed"));
    settings.Clear();
    one.reset();
    two.reset();
    EXPECT_EQ(settings.Lines(), (std::vector<std::string>{"level=dbg; message=cURL's handle is cleaned up",
                                                          "level=dbg; message=cURL's handle is cleaned up"}));
}
