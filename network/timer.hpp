#pragma once
// A one-shot steady-clock timer on an event loop, started with a duration and a handler.
// Starting it again replaces a pending wait; a wait that was cancelled or replaced never
// calls its handler. The handler runs on a thread of the loop (the timer has no strand):
// owners with a strand dispatch onto it.
//
// The timers of one loop share one queue and one steady timer of that loop, armed for the
// earliest expiry only. A connection starts a timer for its time limit and cancels it when it
// ends, long before it runs out: while an earlier timer of the loop (its heartbeat) is queued,
// that costs no allocation, no completion and no system call, where a steady timer of its own
// cost all three for each connection. A timer that is the loop's earliest re-arms the steady
// timer, and cancelling the loop's last one ends that wait: a lone start and cancel runs one
// aborted completion of the steady timer (never the timer's handler).
//
// Lifetime, as for a connection's input and output: a handler holds what it touches. A timer
// that belongs to a shared object is started with the owner's weak_ptr: its handler gets the
// owner held, and is not called once the owner is gone, so it needs no pointer of its own and
// nothing waits for it. Neither cancelling nor destroying a timer ever waits for a handler.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>

#include "network/namespaces.hpp"

namespace framework {

class TimerQueue;

class Timer {
public:
    using handler_type = std::function<void(boost::system::error_code)>;

    explicit Timer(net::io_context& io);
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Waits `d` (clamped to the clock's range) and then, if `owner` still lives, calls
    // `handler(std::shared_ptr<Owner>)` holding it. A handler whose captures are trivially
    // copyable and fit two pointers (a generation number, say) is stored without allocation.
    template <class Duration, class Owner, class Handler>
    void start(Duration d, std::weak_ptr<Owner> owner, Handler&& handler) {
        start_ns(to_nanoseconds(d), std::weak_ptr<void>(std::move(owner)), nullptr, true,
                 [h = std::forward<Handler>(handler)](std::shared_ptr<void> held) mutable {
                     h(std::static_pointer_cast<Owner>(std::move(held)));
                 });
    }
    // Waits `d` and then, if `owner` still lives, runs `expired(*owner)` on `strand` (the
    // owner's own), holding the owner: the one way a timer reaches an object that works on a
    // strand, since the timer has none. The strand is reached only while the owner is held, and
    // the handler stored is `expired`'s captures and a pointer: a generation number fits without
    // an allocation.
    template <class Duration, class Strand, class Owner, class Expired>
    void start_on(Duration d, Strand& strand, std::weak_ptr<Owner> owner, Expired expired) {
        start(d, std::move(owner), [on = &strand, expired](std::shared_ptr<Owner> held) {
            net::dispatch(*on, [held = std::move(held), expired]() mutable { expired(*held); });
        });
    }
    // As above, but the wait holds the owner itself until it runs out or is cancelled: a wait
    // that is what keeps its owner alive (a connection that waits for its answer with nothing
    // else pending). Cancelling the timer, or its running out, lets go of the owner.
    template <class Duration, class Strand, class Owner, class Expired>
    void start_on(Duration d, Strand& strand, std::shared_ptr<Owner> owner, Expired expired) {
        start_ns(to_nanoseconds(d), {}, std::shared_ptr<void>(std::move(owner)), true,
                 [on = &strand, expired](std::shared_ptr<void> held) {
                     auto self = std::static_pointer_cast<Owner>(std::move(held));
                     net::dispatch(*on, [self = std::move(self), expired]() mutable { expired(*self); });
                 });
    }
    // Waits `d` and then calls `handler` with success. The handler holds what it uses (by
    // value or shared pointer), or uses only what outlives the loop's threads.
    template <class Duration>
    void start(Duration d, handler_type handler) {
        start_ns(to_nanoseconds(d), {}, nullptr, false,
                 [h = std::move(handler)](std::shared_ptr<void>) { h(boost::system::error_code()); });
    }
    // Cancels a pending wait; its handler is not called. Never waits for a handler that is
    // running already.
    void cancel();

    // True while a wait is pending whose handler will run.
    std::atomic<bool> armed{false};

private:
    friend class TimerQueue;

    template <class Duration>
    static std::int64_t to_nanoseconds(Duration d) {
        using ns = std::chrono::nanoseconds;
        if (d > std::chrono::duration_cast<Duration>(ns::max())) return ns::max().count();
        if (d < std::chrono::duration_cast<Duration>(ns::min())) return ns::min().count();
        return std::chrono::duration_cast<ns>(d).count();
    }
    using call_type = std::function<void(std::shared_ptr<void>)>;
    void start_ns(std::int64_t ns, std::weak_ptr<void> owner, std::shared_ptr<void> held, bool owned,
                  call_type call);

    TimerQueue& queue_;
    // Kept by the queue, under its lock.
    call_type call_;
    std::weak_ptr<void> owner_;  // when `owned_`: the call is made only while it lives
    std::shared_ptr<void> held_;  // ... or held by the wait itself
    bool owned_ = false;
    std::int64_t expiry_ = 0;                 // steady clock, nanoseconds
    std::size_t slot_ = kNotQueued;           // the timer's place in the queue's heap
    static constexpr std::size_t kNotQueued = static_cast<std::size_t>(-1);
};

}  // namespace framework
