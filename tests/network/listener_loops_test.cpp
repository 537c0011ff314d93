// The loops a role serves on, against real loopback clients: connections spread over the
// loops and stay on the one that accepted them, a free loop takes what a busy one cannot, a
// connection made on a loop's CPU goes to that loop, a handler that throws ends neither its
// loop nor its listener, and stop() lets serve() return, even when a heartbeat is due.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/utsname.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "network/listener_loops.hpp"
#include "network/server_fixture.hpp"
#include "network/session.hpp"
#include "support/scripted_peer.hpp"
#include "support/test_support.hpp"

namespace {

using framework::ListenerLoops;
using servertest::LogCapture;
using testsupport::RawClient;
using testsupport::wait_for;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// Listening sockets on `port`, `count` of them, as the master opens a role's queues.
std::vector<int> queues(uint16_t port, int count) {
    std::vector<int> sockets;
    for (int i = 0; i < count; ++i) {
        boost::system::error_code ec;
        const char* step = "";
        const tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), port);
        sockets.push_back(framework::open_listening_socket(endpoint, ListenerLoops::Listener::kBacklog, ec, step));
        EXPECT_GE(sockets.back(), 0) << step << ": " << ec.message();
    }
    return sockets;
}

// The loops served on a thread of the test, stopped (and joined) when the object goes; with
// `handed_queues` above 0, on that many sockets handed over, as the master's.
class Served {
public:
    Served(unsigned count, ListenerLoops::Callback callback,
           ListenerLoops::Spread spread = ListenerLoops::Spread::kByLoad, int handed_queues = 0)
        : loops(main, name), port(testsupport::free_port()) {
        loops.open(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), count, std::move(callback),
                   ListenerLoops::Listener::kAcceptBatch, spread, queues(port, handed_queues));
        thread = std::thread([this] {
            loops.serve();
            done = true;
        });
    }
    ~Served() {
        loops.stop();
        testsupport::join_within(thread, done, 10s, "serve() after stop()", [this] { main.stop(); });
    }

    net::io_context main;
    const std::string name = "loops";
    ListenerLoops loops;
    uint16_t port;
    std::thread thread;
    std::atomic<bool> done{false};
};

// Connects `n` clients at once (so that the kernel spreads them over the listeners) and
// closes them again.
void connect_all(uint16_t port, int n) {
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < n; ++i) {
        clients.push_back(std::make_unique<RawClient>());
        ASSERT_TRUE(clients.back()->connect(port)) << clients.back()->error();
    }
}

// Sockets handed over (as the master hands a role its own, a queue per loop): every one of
// them is served, also with more loops than sockets, the connections queued before the loops
// ran included, whichever way the loops share them.
TEST(ListenerLoops, HandedOverSocketsAreEachServed) {
    for (const auto spread : {ListenerLoops::Spread::kByCpu, ListenerLoops::Spread::kByLoad}) {
        SCOPED_TRACE(spread == ListenerLoops::Spread::kByCpu ? "by CPU" : "by load");
        const uint16_t port = testsupport::free_port();
        const std::vector<int> sockets = queues(port, 2);
        net::io_context main;
        const std::string name = "loops";
        ListenerLoops loops(main, name);
        std::atomic<int> accepted{0};
        loops.open(tcp::endpoint(), 3, [&](framework::TcpSocket&&, const tcp::endpoint&) { ++accepted; },
                   ListenerLoops::Listener::kAcceptBatch, spread, sockets);
        EXPECT_EQ(loops.size(), 3u);
        constexpr int kClients = 24;  // the kernel's hash puts some on each socket
        std::vector<std::unique_ptr<RawClient>> clients;
        for (int i = 0; i < kClients; ++i) {
            clients.push_back(std::make_unique<RawClient>());
            ASSERT_TRUE(clients.back()->connect(port)) << clients.back()->error();
            ASSERT_TRUE(clients.back()->send("x"));
        }
        EXPECT_EQ(accepted.load(), 0);  // the loops do not run yet: the kernel queues
        std::atomic<bool> done{false};
        std::thread thread([&] {
            loops.serve();
            done = true;
        });
        EXPECT_TRUE(wait_for([&] { return accepted.load() == kClients; })) << accepted.load();
        loops.stop();
        testsupport::join_within(thread, done, 10s, "serve() after stop()", [&] { main.stop(); });
    }
}

TEST(ListenerLoops, ConnectionsSpreadOverTheLoopsAndStayOnTheOneThatAcceptedThem) {
    std::mutex mutex;
    std::set<const net::io_context*> loops_seen;
    std::atomic<int> accepted{0};
    std::atomic<int> elsewhere{0};  // accepted on a thread that does not run the socket's loop
    std::atomic<int> without_peer{0};
    Served served(3, [&](framework::TcpSocket&& socket, const tcp::endpoint& peer) {
        net::io_context& loop = framework::context_of(socket);
        if (!loop.get_executor().running_in_this_thread()) ++elsewhere;
        if (peer.port() == 0) ++without_peer;
        {
            std::lock_guard guard(mutex);
            loops_seen.insert(&loop);
        }
        ++accepted;
    }, ListenerLoops::Spread::kByCpu);  // a queue per loop: the kernel's hash spreads them
    EXPECT_EQ(served.loops.size(), 3u);
    ASSERT_NO_FATAL_FAILURE(connect_all(served.port, 64));
    ASSERT_TRUE(wait_for([&] { return accepted.load() == 64; })) << accepted.load();
    EXPECT_EQ(elsewhere.load(), 0);
    EXPECT_EQ(without_peer.load(), 0);
    std::lock_guard guard(mutex);
    // 64 source ports all hashed onto one of three listeners would be a 1 in 10^30 event.
    EXPECT_GE(loops_seen.size(), 2u);
}

// Connects, sends a byte (the listeners wait for the first bytes) and closes, `n` times.
void connect_and_send(uint16_t port, int n) {
    for (int i = 0; i < n; ++i) {
        RawClient client;
        ASSERT_TRUE(client.connect(port)) << client.error();
        ASSERT_TRUE(client.send("x"));
    }
}

// Every loop serves every accept queue: while one loop is busy, the other takes every
// connection that comes, whichever queue the kernel's hash put it in (one queue, or a queue
// per loop as the master hands a plain proxy), where a queue served by one loop would leave
// about half of them waiting for the busy one.
TEST(ListenerLoops, WhileOneLoopIsBusyTheOtherTakesEveryNewConnection) {
    for (const int handed : {0, 2}) {
        SCOPED_TRACE(handed);
        std::atomic<bool> release{false};
        std::atomic<bool> first{true};
        std::atomic<int> accepted{0};
        Served served(2, [&](framework::TcpSocket&&, const tcp::endpoint&) {
            if (first.exchange(false)) wait_for([&] { return release.load(); }, 20s);  // this loop is busy
            ++accepted;
        }, ListenerLoops::Spread::kByLoad, handed);
        ASSERT_NO_FATAL_FAILURE(connect_and_send(served.port, 1));
        ASSERT_NO_FATAL_FAILURE(connect_and_send(served.port, 16));
        EXPECT_TRUE(wait_for([&] { return accepted.load() == 16; })) << accepted.load();
        release = true;
        EXPECT_TRUE(wait_for([&] { return accepted.load() == 17; })) << accepted.load();
    }
}

// Keeps the calling thread on the given CPUs until the object goes.
class Affinity {
public:
    explicit Affinity(const std::vector<int>& cpus) {
        sched_getaffinity(0, sizeof saved_, &saved_);
        cpu_set_t set;
        CPU_ZERO(&set);
        for (const int cpu : cpus) CPU_SET(cpu, &set);
        sched_setaffinity(0, sizeof set, &set);
    }
    ~Affinity() { sched_setaffinity(0, sizeof saved_, &saved_); }

private:
    cpu_set_t saved_;
};

// The kernel picks the listener of a port by the CPU a connection arrives on since Linux 6.1.
bool kernel_at_least_6_1() {
    utsname name{};
    if (uname(&name) != 0) return false;
    int major = 0, minor = 0;
    if (std::sscanf(name.release, "%d.%d", &major, &minor) != 2) return false;
    return major > 6 || (major == 6 && minor >= 1);
}

// With a loop per CPU, a connection made on one of those CPUs (a role of this machine talking
// to another over loopback) is accepted by the loop kept to that CPU, with no other CPU woken.
TEST(ListenerLoops, AConnectionMadeOnALoopsCpuGoesToThatLoop) {
    if (!kernel_at_least_6_1()) GTEST_SKIP() << "listener choice by CPU needs Linux 6.1";
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
    if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs";

    std::atomic<int> accepted{0};
    std::atomic<int> elsewhere{0};  // accepted on a CPU other than the client's
    std::atomic<int> client_cpu{-1};
    std::unique_ptr<Served> served;
    {
        const Affinity only(cpus);  // the loops' threads get the mask at their start
        served = std::make_unique<Served>(
            2,
            [&](framework::TcpSocket&&, const tcp::endpoint&) {
                if (sched_getcpu() != client_cpu.load()) ++elsewhere;
                ++accepted;
            },
            ListenerLoops::Spread::kByCpu);
    }
    // Once a first connection is in, serve() has set the loops up.
    ASSERT_NO_FATAL_FAILURE(connect_and_send(served->port, 1));
    ASSERT_TRUE(wait_for([&] { return accepted.load() == 1; }));
    accepted = 0;
    elsewhere = 0;
    int expected = 0;
    for (const int cpu : cpus) {
        std::thread client([&, cpu] {
            const Affinity here({cpu});
            client_cpu = cpu;
            for (int i = 0; i < 16; ++i) {  // one at a time, each accepted before the next
                ASSERT_NO_FATAL_FAILURE(connect_and_send(served->port, 1));
                ASSERT_TRUE(wait_for([&] { return accepted.load() == expected + i + 1; })) << accepted.load();
            }
        });
        client.join();
        expected += 16;
    }
    EXPECT_EQ(accepted.load(), 32);
    EXPECT_EQ(elsewhere.load(), 0);
}

TEST(ListenerLoops, AHandlerThatThrowsIsLoggedAndItsLoopGoesOn) {
    LogCapture log;
    std::atomic<int> accepted{0};
    Served served(2, [&](framework::TcpSocket&& socket, const tcp::endpoint&) {
        // Every loop gets a failing handler of its own, after which its listener must still accept.
        net::post(socket.get_executor(), [] { throw std::runtime_error("handler failed"); });
        ++accepted;
    });
    ASSERT_NO_FATAL_FAILURE(connect_all(served.port, 32));
    ASSERT_TRUE(wait_for([&] { return accepted.load() == 32; })) << accepted.load();
    ASSERT_NO_FATAL_FAILURE(connect_all(served.port, 32));
    EXPECT_TRUE(wait_for([&] { return accepted.load() == 64; })) << accepted.load();
    EXPECT_TRUE(log.has("loops: run: handler failed")) << log.text();
}

TEST(ListenerLoops, AFailedListenThrowsAndStopStillEndsTheLoops) {
    net::io_context main;
    const std::string name = "loops";
    ListenerLoops loops(main, name);
    try {
        loops.open(tcp::endpoint(net::ip::make_address("127.0.0.1"), 0), 2, nullptr);
        FAIL() << "listen on port 0 did not throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "listen: invalid port value");
    }
    // Nothing is left to run: serve() returns at once.
    loops.stop();
    EXPECT_EQ(loops.serve(), 0);
}

// stop() cancels each loop's heartbeat, but a cancel cannot reach a beat whose expiry is
// already queued: that beat runs with success, and if it armed again its loop would never run
// out of work. With heartbeats due at every turn or every few microseconds, stopped at varied
// moments, every stop meets such a beat on one loop or another; serve() must return each time.
TEST(ListenerLoops, StopEndsServeWhenAHeartbeatIsAlreadyDue) {
    constexpr int kRounds = 200;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        net::io_context main;
        const std::string name = "loops";
        ListenerLoops loops(main, name);
        loops.heartbeat = std::chrono::microseconds(round % 4 * 20);  // 0, 20, 40 or 60 us
        loops.open(tcp::endpoint(net::ip::make_address("127.0.0.1"), testsupport::free_port()), 3,
                   [](framework::TcpSocket&&, const tcp::endpoint&) {});
        std::atomic<bool> started{false};
        std::atomic<bool> done{false};
        // Once the main loop runs, so do the others (started before it).
        net::post(main, [&] { started = true; });
        std::thread thread([&] {
            loops.serve();
            done = true;
        });
        EXPECT_TRUE(wait_for([&] { return started.load(); }, 10s, 1ms));
        // Shifts the stop against the beats' expiries from round to round.
        std::this_thread::sleep_for(std::chrono::microseconds(round % 7 * 30));
        loops.stop();
        testsupport::join_within(thread, done, 10s, "serve() after stop() in round " + std::to_string(round),
                                 [&] { main.stop(); });
    }
}

}  // namespace
