#pragma once
// A one-shot steady-clock timer on an event loop, started with a duration and a handler.
// Starting it again replaces a pending wait; a wait that was cancelled or replaced never
// calls its handler. The handler runs on a thread of the loop (the timer has no strand):
// owners with a strand dispatch onto it.
//
// The timers of one loop share one queue and one steady timer of that loop, armed for the
// earliest expiry only. A connection starts a timer for its time limit and cancels it when it
// ends, long before it runs out: on the queue that costs no allocation, no completion and no
// system call, where a steady timer of its own cost all three for each connection.
//
// Cancelling (or destroying) a timer whose handler is running on another thread of the loop
// waits until that handler has returned, so a handler may use a plain pointer to the timer's
// owner as long as the owner destroys the timer before anything the handler touches.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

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

    // Waits `d` (clamped to the clock's range) and then calls `handler` with success.
    template <class Duration>
    void start(Duration d, handler_type handler) {
        start_ns(to_nanoseconds(d), std::move(handler));
    }
    // Cancels a pending wait; its handler is not called.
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
    void start_ns(std::int64_t ns, handler_type handler);

    TimerQueue& queue_;
    // Kept by the queue, under its lock.
    handler_type handler_;
    std::int64_t expiry_ = 0;                 // steady clock, nanoseconds
    std::size_t slot_ = kNotQueued;           // the timer's place in the queue's heap
    static constexpr std::size_t kNotQueued = static_cast<std::size_t>(-1);
};

}  // namespace framework
