#include "network/timer.hpp"

#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>

namespace framework {

using clock_type = net::steady_timer::clock_type;

// The timers of one loop: a heap ordered by expiry and one steady timer of the loop, armed for
// the earliest expiry. Everything is guarded by one lock, held only to change the heap or the
// steady timer, never while a handler runs.
class TimerQueue : public net::execution_context::service {
public:
    static inline net::execution_context::id id;

    explicit TimerQueue(net::io_context& io) : service(io), steady_(io) {}

    // Queues (or moves) `timer` for `expiry` with `call`, replacing its pending wait.
    void add(Timer& timer, std::int64_t expiry, std::weak_ptr<void>&& owner, std::shared_ptr<void>&& held, bool owned,
             Timer::call_type&& call) {
        Timer::call_type replaced;
        std::weak_ptr<void> replaced_owner;
        std::shared_ptr<void> replaced_held;
        {
            std::lock_guard lock(mutex_);
            replaced = std::move(timer.call_);
            replaced_owner = std::move(timer.owner_);
            replaced_held = std::move(timer.held_);
            if (shut_) return;  // the loop is gone: nothing would ever call it
            timer.call_ = std::move(call);
            timer.owner_ = std::move(owner);
            timer.held_ = std::move(held);
            timer.owned_ = owned;
            if (timer.slot_ != Timer::kNotQueued) erase(timer);
            timer.expiry_ = expiry;
            push(timer);
            timer.armed = true;
            arm_for_top();
        }
        // The replaced handler may hold the last reference to what owns the timer.
    }

    // Takes `timer` out of the queue. A handler of it that is running already goes on: it
    // holds its owner, or what it uses, itself.
    void remove(Timer& timer) {
        Timer::call_type dropped;
        std::weak_ptr<void> dropped_owner;
        std::shared_ptr<void> dropped_held;  // may be the last reference to the timer's owner
        {
            std::lock_guard lock(mutex_);
            if (timer.slot_ != Timer::kNotQueued) erase(timer);
            dropped = std::move(timer.call_);
            dropped_owner = std::move(timer.owner_);
            dropped_held = std::move(timer.held_);
            timer.armed = false;
            if (heap_.empty() && armed_) {
                // A loop runs until it has no work left: an empty queue holds none.
                armed_ = false;
                ++wait_generation_;
                steady_.cancel();
            }
        }
    }

private:
    void shutdown() override {
        std::vector<Timer::call_type> dropped;
        std::vector<std::shared_ptr<void>> dropped_held;
        {
            std::lock_guard lock(mutex_);
            shut_ = true;
            for (Timer* timer : heap_) {
                timer->slot_ = Timer::kNotQueued;
                timer->armed = false;
                timer->owner_.reset();
                dropped_held.push_back(std::move(timer->held_));
                dropped.push_back(std::move(timer->call_));
            }
            heap_.clear();
            armed_ = false;
        }
        // Handlers that hold their owners go now, as the loop's other pending work does.
    }

    bool earlier(std::size_t a, std::size_t b) const { return heap_[a]->expiry_ < heap_[b]->expiry_; }

    void place(std::size_t slot, Timer* timer) {
        heap_[slot] = timer;
        timer->slot_ = slot;
    }

    void sift_up(std::size_t slot) {
        while (slot > 0) {
            const std::size_t parent = (slot - 1) / 2;
            if (!earlier(slot, parent)) break;
            Timer* moved = heap_[parent];
            place(parent, heap_[slot]);
            place(slot, moved);
            slot = parent;
        }
    }

    void sift_down(std::size_t slot) {
        for (;;) {
            const std::size_t left = 2 * slot + 1;
            if (left >= heap_.size()) break;
            std::size_t least = left;
            if (left + 1 < heap_.size() && earlier(left + 1, left)) least = left + 1;
            if (!earlier(least, slot)) break;
            Timer* moved = heap_[least];
            place(least, heap_[slot]);
            place(slot, moved);
            slot = least;
        }
    }

    void push(Timer& timer) {
        heap_.push_back(&timer);
        timer.slot_ = heap_.size() - 1;
        sift_up(timer.slot_);
    }

    void erase(Timer& timer) {
        const std::size_t slot = timer.slot_;
        timer.slot_ = Timer::kNotQueued;
        Timer* last = heap_.back();
        heap_.pop_back();
        if (last == &timer) return;
        place(slot, last);
        sift_down(slot);
        sift_up(last->slot_);
    }

    // Arms the steady timer for the earliest expiry unless it is armed for that or sooner.
    void arm_for_top() {
        if (heap_.empty()) return;
        const std::int64_t expiry = heap_.front()->expiry_;
        if (armed_ && armed_at_ <= expiry) return;
        armed_ = true;
        armed_at_ = expiry;
        const std::uint64_t generation = ++wait_generation_;
        steady_.expires_at(clock_type::time_point(clock_type::duration(expiry)));  // ends the last wait
        // The queue is a service of the loop, which destroys it only after shutting it down,
        // once no handler of the loop can run any more.
        steady_.async_wait([this, generation](boost::system::error_code ec) { on_wait(generation, ec); });
    }

    void on_wait(std::uint64_t generation, boost::system::error_code ec) {
        if (ec == net::error::operation_aborted) return;
        std::unique_lock lock(mutex_);
        if (generation != wait_generation_ || shut_) return;  // replaced, or ended by remove
        armed_ = false;
        const std::int64_t now = clock_type::now().time_since_epoch().count();
        while (!heap_.empty() && heap_.front()->expiry_ <= now) {
            Timer* timer = heap_.front();
            erase(*timer);
            timer->armed = false;
            Timer::call_type call = std::move(timer->call_);
            const std::weak_ptr<void> owner = std::move(timer->owner_);
            std::shared_ptr<void> held = std::move(timer->held_);
            const bool owned = timer->owned_;
            // From here on the timer is not touched: its owner may destroy it at any time.
            lock.unlock();
            std::exception_ptr failure;
            try {
                if (!owned) {
                    call(nullptr);
                } else if (held || (held = owner.lock())) {
                    call(std::move(held));  // the owner lives at least until the handler returns
                }
            } catch (...) {
                failure = std::current_exception();
            }
            call = nullptr;  // what it holds may own the timer: released before the lock
            held.reset();
            lock.lock();
            if (failure) {
                arm_for_top();  // the rest still run, from the next turn on
                lock.unlock();
                std::rethrow_exception(failure);
            }
        }
        arm_for_top();
    }

    std::mutex mutex_;
    std::vector<Timer*> heap_;      // earliest expiry first
    net::steady_timer steady_;
    bool armed_ = false;            // a wait of `steady_` is pending, for `armed_at_`
    std::int64_t armed_at_ = 0;
    std::uint64_t wait_generation_ = 0;  // a completion of an older wait does nothing
    bool shut_ = false;
};

Timer::Timer(net::io_context& io) : queue_(net::use_service<TimerQueue>(io)) {}

Timer::~Timer() { cancel(); }

void Timer::start_ns(std::int64_t ns, std::weak_ptr<void> owner, std::shared_ptr<void> held, bool owned,
                     call_type call) {
    const std::int64_t now = clock_type::now().time_since_epoch().count();
    std::int64_t at = 0;
    if (__builtin_add_overflow(now, ns, &at))
        at = ns > 0 ? clock_type::time_point::max().time_since_epoch().count()
                    : clock_type::time_point::min().time_since_epoch().count();
    queue_.add(*this, at, std::move(owner), std::move(held), owned, std::move(call));
}

void Timer::cancel() { queue_.remove(*this); }

}  // namespace framework
