#include "network/listener_loops.hpp"

#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>

#include <boost/asio/post.hpp>

#include "common/idle_memory.hpp"
#include "common/syslog.hpp"
#include "network/session.hpp"

namespace framework {

namespace {

// Runs the loop until it has run out of work; a handler that threw is logged and the loop
// goes on, since its listener has no other thread.
void run_loop(net::io_context& loop, const std::string& name) {
    for (;;) {
        try {
            loop.run();
            return;
        } catch (const std::exception& e) {
            Syslog::log(Syslog::kError, "%s: run: %s", name.c_str(), e.what());
        }
    }
}

// Re-arms itself until cancelled or the loops are stopping. A cancel cannot reach a beat
// whose expiry is already queued: that beat finds `stopping` set instead, else the loop would
// never run out of work.
void beat(net::steady_timer& timer, std::chrono::nanoseconds period, const std::atomic<bool>& stopping) {
    timer.expires_after(period);
    timer.async_wait([&timer, period, &stopping](boost::system::error_code ec) {
        if (ec || stopping.load()) return;
        if (no_live_sessions()) idle_memory::idle_beat();
        beat(timer, period, stopping);
    });
}

// The CPUs of the process's affinity mask, in order; empty when it cannot be read.
std::vector<int> allowed_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    return cpus;
}

// Keeps the calling thread on one CPU.
void pin_to(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    ::sched_setaffinity(0, sizeof set, &set);  // a thread left unpinned still serves its loop
}

}  // namespace

ListenerLoops::ListenerLoops(net::io_context& main, const std::string& name) : main_(main), name_(name) {}

ListenerLoops::~ListenerLoops() {
    // The listeners and timers go before the loops their sockets and strands belong to.
    listeners_.clear();
    heartbeats_.clear();
}

// The CPUs of the process's affinity mask, which is what a process pinned to some cores is
// given: a loop per core it cannot use only adds switches between loops on the same core.
unsigned ListenerLoops::default_count() {
    if (const auto cpus = allowed_cpus(); !cpus.empty()) return static_cast<unsigned>(cpus.size());
    const unsigned count = std::thread::hardware_concurrency();
    return count == 0 ? 4 : count;
}

void ListenerLoops::open(const net::ip::tcp::endpoint& endpoint, unsigned count, Callback callback,
                         int accept_batch, Spread spread, const std::vector<int>& sockets) {
    callback_ = std::move(callback);
    spread_ = spread;
    // A socket the loops do not serve would hold its clients unanswered: none is left out.
    const unsigned total = std::max<unsigned>(
        {count, 1U, spread == Spread::kByCpu ? static_cast<unsigned>(sockets.size()) : 1U});
    std::size_t adopted = 0;
    // The descriptors not taken over yet, closed when this throws half-way.
    struct Rest {
        const std::vector<int>& fds;
        std::size_t& from;
        ~Rest() {
            for (std::size_t i = from; i < fds.size(); ++i) ::close(fds[i]);
        }
    } rest{sockets, adopted};
    for (unsigned i = 0; i < total; ++i) {
        // One thread runs each further loop: the hint lets it skip the locking a shared loop needs.
        net::io_context& loop = i == 0 ? main_ : *loops_.emplace_back(std::make_unique<net::io_context>(1));
        listeners_.emplace_back();
        beat(*heartbeats_.emplace_back(std::make_unique<net::steady_timer>(loop)), heartbeat, stopping_);
    }
    // A listener on loop `i`, not listening yet.
    const auto add = [&](std::size_t i) -> Listener& {
        net::io_context& loop = i == 0 ? main_ : *loops_[i - 1];
        auto& listener = *listeners_[i].emplace_back(std::make_shared<Listener>(loop, nullptr));
        // The loops own their listeners, and serve() returns, the loops' threads joined, only
        // once every listener is closed and its last callback has returned.
        listener.callback = [this, l = &listener](TcpSocket&& socket) {
            callback_(std::move(socket), l->peer());
        };
        listener.accept_batch = accept_batch;
        return listener;
    };
    // Queue `q`: the socket handed over for it, else one opened here.
    const auto open_queue = [&](Listener& listener, std::size_t q) {
        if (q < sockets.size()) {
            ++adopted;  // owned by the listener from here on, also when listen_on throws
            listener.listen_on(sockets[q]);
        } else {
            listener.listen(endpoint, Listener::kBacklog);
        }
    };
    if (spread == Spread::kByCpu) {
        for (std::size_t i = 0; i < total; ++i) {
            Listener& listener = add(i);
            if (sockets.empty() || i < sockets.size())
                open_queue(listener, i);
            else
                listener.listen_with(*listeners_[i % sockets.size()].front());
        }
        return;
    }
    // Every loop takes connections from every queue; on its own the role opens one.
    const std::size_t queues = std::max<std::size_t>(sockets.size(), 1);
    for (std::size_t q = 0; q < queues; ++q) {
        const std::size_t home = q % total;
        Listener& first = add(home);
        first.drain_by_length = queues > 1;
        open_queue(first, q);
        for (std::size_t i = 0; i < total; ++i) {
            if (i == home) continue;
            Listener& other = add(i);
            other.drain_by_length = queues > 1;
            other.listen_with(first);
        }
    }
}

int ListenerLoops::serve() {
    // With a loop for each CPU the process may use, each loop keeps to its own CPU: left to the
    // scheduler, the loops of the roles that share those CPUs move between them at every turn.
    const std::vector<int> cpus = allowed_cpus();
    const bool pin = cpus.size() == loops_.size() + 1 && cpus.size() > 1;
    if (pin && spread_ == Spread::kByCpu) {
        for (std::size_t i = 0; i < listeners_.size(); ++i) {
            const int cpu = cpus[i];
            ::setsockopt(listeners_[i].front()->acceptor.native_handle(), SOL_SOCKET, SO_INCOMING_CPU, &cpu,
                         sizeof cpu);  // without it, the spread alone
        }
    }
    std::vector<std::thread> threads;
    threads.reserve(loops_.size());
    for (std::size_t i = 0; i < loops_.size(); ++i) {
        try {
            threads.emplace_back([this, i, cpu = pin ? cpus[i + 1] : -1] {
                if (cpu >= 0) pin_to(cpu);
                run_loop(*loops_[i], name_);
            });
        } catch (const std::system_error& e) {
            // No thread for this loop: its listeners must not take connections nobody serves.
            Syslog::log(Syslog::kError, "%s: run: %s", name_.c_str(), e.what());
            for (const auto& listener : listeners_[i + 1]) {
                boost::system::error_code ignored;
                listener->acceptor.close(ignored);  // its loop does not run: nothing races
            }
        }
    }
    if (pin) pin_to(cpus[0]);
    run_loop(main_, name_);  // the process's own loop, with the signals, on the calling thread
    for (auto& thread : threads) thread.join();
    return 0;
}

void ListenerLoops::stop() {
    stopping_.store(true);  // before the cancels are posted: each beat after them sees it
    for (const auto& on_loop : listeners_)
        for (const auto& listener : on_loop) listener->stop();
    for (const auto& heartbeat : heartbeats_)
        net::post(heartbeat->get_executor(), [timer = heartbeat.get()] { timer->cancel(); });
}

}  // namespace framework
