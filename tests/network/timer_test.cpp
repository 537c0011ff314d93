// The one-shot timer on a loop run by several threads: replacing and cancelling a
// wait, the clock's range, and the armed flag.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "network/server_fixture.hpp"
#include "network/timer.hpp"
#include "support/test_support.hpp"

namespace {

using framework::Timer;
using servertest::IoThreads;
using testsupport::wait_for;
using namespace std::chrono_literals;

TEST(Timer, ZeroSecondsFiresOnTheNextTurnWithSuccess) {
    IoThreads loop;
    Timer timer(loop.io);
    EXPECT_FALSE(timer.armed);
    std::atomic<int> calls{0};
    std::atomic<bool> success{false};
    timer.start(std::chrono::seconds(0), [&](boost::system::error_code ec) {
        success = !ec;
        ++calls;
    });
    ASSERT_TRUE(wait_for([&] { return calls.load() == 1; }));
    EXPECT_TRUE(success.load());
    EXPECT_TRUE(wait_for([&] { return !timer.armed; }));
}

TEST(Timer, ReplacedOrCancelledWaitsNeverCallTheirHandler) {
    // One loop thread, and the restart (or cancel) made on it right after the first wait
    // has run out: the first completion is then surely queued, not running, when the timer
    // changes, and it must do nothing. (With several threads a completion that has already
    // begun cannot be told from a late one.)
    IoThreads loop(1);
    std::atomic<int> late{0}, fresh{0}, done{0};
    std::vector<std::shared_ptr<Timer>> timers;  // alive until every wait has ended
    for (int i = 0; i < 500; ++i) {
        auto timer = std::make_shared<Timer>(loop.io);
        timers.push_back(timer);
        boost::asio::post(loop.io, [&, timer, i] {
            timer->start(std::chrono::seconds(0), [&](boost::system::error_code) { ++late; });
            std::this_thread::sleep_for(std::chrono::microseconds(i % 3 == 0 ? 200 : 0));
            if (i % 2 == 0) {
                timer->start(std::chrono::seconds(0), [&](boost::system::error_code) { ++fresh; });
            } else {
                timer->cancel();
                EXPECT_FALSE(timer->armed);
            }
            ++done;
        });
    }
    ASSERT_TRUE(wait_for([&] { return done.load() == 500 && fresh.load() == 250; }, 10s));
    // Any stray completion is queued behind these checks on the one loop thread.
    std::atomic<bool> drained{false};
    boost::asio::post(loop.io, [&] { drained = true; });
    ASSERT_TRUE(wait_for([&] { return drained.load(); }, 5s));
    EXPECT_EQ(late.load(), 0);
    EXPECT_EQ(fresh.load(), 250);
    // Destroyed on the loop thread, where their waits ran.
    std::atomic<bool> cleared{false};
    boost::asio::post(loop.io, [&] {
        timers.clear();
        cleared = true;
    });
    ASSERT_TRUE(wait_for([&] { return cleared.load(); }, 5s));
}

TEST(Timer, StaysArmedWhileTheReplacingWaitIsPending) {
    IoThreads loop;
    Timer timer(loop.io);
    std::atomic<int> calls{0};
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> replaced = token;
    timer.start(std::chrono::seconds(10), [&, token](boost::system::error_code) { ++calls; });
    token.reset();
    timer.start(std::chrono::seconds(3600), [&](boost::system::error_code) { ++calls; });
    // The replaced wait's completion has run once it has let go of its handler.
    ASSERT_TRUE(wait_for([&] { return replaced.expired(); }));
    EXPECT_TRUE(timer.armed);
    EXPECT_EQ(calls.load(), 0);
    timer.cancel();
    EXPECT_FALSE(timer.armed);
}

TEST(Timer, FarExpiryWaitsInsteadOfWrapping) {
    // One loop thread: the loop hands out expired waits earliest first, so a wrapped
    // expiry, which lies in the past, would complete before a zero-second wait started
    // after it.
    IoThreads loop(1);
    std::atomic<int> calls{0};
    const auto next_turn_done = [&] {
        Timer probe(loop.io);
        std::atomic<bool> fired{false};
        probe.start(std::chrono::seconds(0), [&](boost::system::error_code) { fired = true; });
        return wait_for([&] { return fired.load(); });
    };
    {
        Timer timer(loop.io);
        // Centuries, and a period past the range of nanoseconds.
        timer.start(std::chrono::seconds(20LL * 365 * 24 * 3600 * 100),
                    [&](boost::system::error_code) { ++calls; });
        ASSERT_TRUE(next_turn_done());
        EXPECT_TRUE(timer.armed);
        EXPECT_EQ(calls.load(), 0);
        timer.start(std::chrono::hours(24LL * 365 * 400000),
                    [&](boost::system::error_code) { ++calls; });
        ASSERT_TRUE(next_turn_done());
        EXPECT_TRUE(timer.armed);
    }
    EXPECT_EQ(calls.load(), 0);
}

TEST(Timer, DestroyingAWaitingTimerNeverCallsItsHandler) {
    IoThreads loop;
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> weak = token;
    std::atomic<int> calls{0};
    {
        Timer timer(loop.io);
        timer.start(std::chrono::seconds(1), [&, token](boost::system::error_code) { ++calls; });
        token.reset();
    }
    // The cancelled completion still runs later and releases the handler; with every
    // copy of the handler gone, nothing can call it any more.
    EXPECT_TRUE(wait_for([&] { return weak.expired(); }));
    EXPECT_EQ(calls.load(), 0);
}

TEST(Timer, TimersOfOneLoopRunInExpiryOrderAndACancelledOneNever) {
    IoThreads loop(1);
    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::unique_ptr<Timer>> timers;
    for (int i = 0; i < 6; ++i) timers.push_back(std::make_unique<Timer>(loop.io));
    // Started out of order, on the loop thread so that none can run before all are started.
    const int delays_ms[] = {50, 10, 40, 20, 60, 30};
    std::atomic<bool> started{false};
    boost::asio::post(loop.io, [&] {
        for (int i = 0; i < 6; ++i)
            timers[i]->start(std::chrono::milliseconds(delays_ms[i]), [&, i](boost::system::error_code) {
                std::lock_guard lock(mutex);
                order.push_back(delays_ms[i]);
            });
        timers[2]->cancel();  // 40 ms
        started = true;
    });
    ASSERT_TRUE(wait_for([&] {
        std::lock_guard lock(mutex);
        return order.size() == 5;
    }));
    EXPECT_TRUE(started.load());
    std::lock_guard lock(mutex);
    EXPECT_EQ(order, (std::vector<int>{10, 20, 30, 50, 60}));
}

TEST(Timer, CancelAndDestroyNeverWaitForTheHandlerRunningOnAnotherThread) {
    // A handler holds what it uses: the timer's cancel and destruction return at once, while
    // the handler goes on.
    IoThreads loop(2);
    std::atomic<bool> entered{false}, release{false}, left{false};
    auto timer = std::make_unique<Timer>(loop.io);
    timer->start(std::chrono::seconds(0), [&](boost::system::error_code) {
        entered = true;
        // Bounded: a destructor that waited for this handler would make the test fail, not hang.
        EXPECT_TRUE(wait_for([&] { return release.load(); }, 10s));
        left = true;
    });
    ASSERT_TRUE(wait_for([&] { return entered.load(); }));
    timer->cancel();
    timer.reset();
    EXPECT_FALSE(left.load());
    release = true;
    EXPECT_TRUE(wait_for([&] { return left.load(); }));
}

// What owns a timer in the way a connection does: made shared, the timer a member.
struct Owner {
    explicit Owner(boost::asio::io_context& io) : timer(io) {}
    Timer timer;
    std::atomic<int> calls{0};
};

TEST(Timer, OwnedHandlerGetsItsOwnerHeldWhileItRuns) {
    IoThreads loop(2);
    auto owner = std::make_shared<Owner>(loop.io);
    std::weak_ptr<Owner> weak = owner;
    std::atomic<bool> entered{false}, release{false};
    owner->timer.start(std::chrono::seconds(0), weak, [&](std::shared_ptr<Owner> self) {
        ++self->calls;
        entered = true;
        EXPECT_TRUE(wait_for([&] { return release.load(); }, 10s));
        // The owner's last other reference went while this ran: it is destroyed here, on
        // the handler's thread, with its timer.
    });
    ASSERT_TRUE(wait_for([&] { return entered.load(); }));
    EXPECT_EQ(owner->calls.load(), 1);
    owner.reset();  // returns at once: nothing waits for the running handler
    EXPECT_FALSE(weak.expired());
    release = true;
    EXPECT_TRUE(wait_for([&] { return weak.expired(); }));
}

TEST(Timer, OwnedHandlerIsNotCalledOnceItsOwnerIsGone) {
    // The owner goes while its timer is still queued (its timer with it, here, but a timer
    // kept elsewhere would do the same): the handler never runs, and the wait is gone.
    IoThreads loop(1);
    std::atomic<int> calls{0};
    auto keeper = std::make_shared<Timer>(loop.io);  // a timer that outlives its owner
    auto owner = std::make_shared<int>(0);
    keeper->start(std::chrono::milliseconds(20), std::weak_ptr<int>(owner),
                  [&](std::shared_ptr<int>) { ++calls; });
    owner.reset();
    Timer probe(loop.io);
    std::atomic<bool> fired{false};
    probe.start(std::chrono::milliseconds(60), [&](boost::system::error_code) { fired = true; });
    ASSERT_TRUE(wait_for([&] { return fired.load(); }));
    EXPECT_EQ(calls.load(), 0);
    EXPECT_FALSE(keeper->armed);
}

TEST(Timer, HandlerMayDestroyItsOwnTimer) {
    IoThreads loop(2);
    auto timer = std::make_shared<Timer>(loop.io);
    std::atomic<bool> done{false};
    timer->start(std::chrono::seconds(0), [&, holder = timer](boost::system::error_code) mutable {
        timer.reset();
        holder.reset();  // the last reference: destroyed on its own handler's thread
        done = true;
    });
    ASSERT_TRUE(wait_for([&] { return done.load(); }));
}

TEST(Timer, LoopRunsOutOfWorkOnceItsLastTimerIsCancelled) {
    boost::asio::io_context io;
    Timer timer(io);
    timer.start(std::chrono::hours(1), [](boost::system::error_code) {});
    boost::asio::post(io, [&] { timer.cancel(); });
    std::atomic<bool> returned{false};
    std::thread runner([&] {
        io.run();
        returned = true;
    });
    const bool ended = wait_for([&] { return returned.load(); });
    if (!ended) io.stop();
    runner.join();
    EXPECT_TRUE(ended);
}

}  // namespace
