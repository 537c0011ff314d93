#pragma once
// Helpers of the network server tests: an event loop run by several threads, and the
// capture of the log lines written while a test runs.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "network/namespaces.hpp"
#include "network/socket_connect.hpp"
#include "support/log_capture.hpp"

namespace servertest {

// An io_context kept busy by `threads` threads until the object is destroyed.
class IoThreads {
public:
    explicit IoThreads(int threads = 4) : work_(net::make_work_guard(io)) {
        // The reactor must exist before the threads run the loop: creating it while they
        // already wait inside run() races with them (the program's roles open their
        // listeners first too).
        net::steady_timer{io};
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io.run(); });
    }
    ~IoThreads() {
        work_.reset();
        io.stop();
        for (auto& t : threads_) t.join();
    }
    IoThreads(const IoThreads&) = delete;
    IoThreads& operator=(const IoThreads&) = delete;

    // Runs `f` on the loop and returns its result: a test reads the loop's objects from there,
    // never from its own thread while the loop may change them. False if the loop does not
    // run it within 5 seconds.
    template <typename F>
    bool on_loop(F f) {
        auto done = std::make_shared<std::promise<bool>>();
        auto result = done->get_future();
        net::post(io, [f = std::move(f), done] { done->set_value(f()); });
        return result.wait_for(std::chrono::seconds(5)) == std::future_status::ready && result.get();
    }

    net::io_context io;

private:
    net::executor_work_guard<net::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

// 127.0.0.1 at `port`.
inline net::ip::tcp::endpoint loopback(uint16_t port) { return {net::ip::make_address("127.0.0.1"), port}; }

// Connects `socket` on the loop (framework::async_connect_nonblocking) and waits for the
// handler's code; timed_out when it does not come within 30 s.
inline boost::system::error_code connect_on(IoThreads& loop, net::ip::tcp::socket& socket,
                                            const net::ip::tcp::endpoint& to) {
    std::promise<boost::system::error_code> done;
    net::post(loop.io, [&] {
        framework::async_connect_nonblocking(socket, to, [&](boost::system::error_code ec) { done.set_value(ec); });
    });
    auto result = done.get_future();
    if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return net::error::timed_out;
    return result.get();
}

// The log capture of every test program (tests/support).
using testsupport::LogCapture;

}  // namespace servertest
