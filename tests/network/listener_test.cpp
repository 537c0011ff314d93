// The listener against real loopback clients: the port check, shared ports, callback
// failures, closing, and accept failures that pass.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <memory>
#include <vector>
#include <stdexcept>

#include "network/listener.hpp"
#include "network/server_fixture.hpp"
#include "support/scripted_peer.hpp"
#include "support/test_support.hpp"

namespace {

using framework::Listener;
using servertest::IoThreads;
using servertest::LogCapture;
using servertest::loopback;
using testsupport::RawClient;
using testsupport::wait_for;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

TEST(Listener, PortZeroIsRefused) {
    IoThreads loop(1);
    auto listener = std::make_shared<Listener>(loop.io, [](framework::TcpSocket&&) {});
    try {
        listener->listen(loopback(0), 128);
        FAIL() << "listen on port 0 did not throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "listen: invalid port value");
    }
    EXPECT_FALSE(listener->acceptor.is_open());
}

TEST(Listener, TwoListenersShareOnePortAndListeningTwiceFails) {
    IoThreads loop;
    std::atomic<int> accepted{0};
    auto count = [&](framework::TcpSocket&&) { ++accepted; };
    auto first = std::make_shared<Listener>(loop.io, count);
    auto second = std::make_shared<Listener>(loop.io, count);
    const uint16_t port = testsupport::free_port();
    ASSERT_NO_THROW(first->listen(loopback(port), 128));
    ASSERT_NO_THROW(second->listen(loopback(port), 128));
    try {
        first->listen(loopback(port), 128);
        FAIL() << "a second listen did not throw";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("open: Already open", 0), 0u) << e.what();
    }
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 8; ++i) {
        clients.push_back(std::make_unique<RawClient>());
        ASSERT_TRUE(clients.back()->connect(port));
    }
    EXPECT_TRUE(wait_for([&] { return accepted.load() == 8; }));
    first->stop();
    second->stop();
}

TEST(Listener, ThrowingCallbackIsLoggedAndAcceptingGoesOn) {
    IoThreads loop;
    std::atomic<int> calls{0};
    auto listener = std::make_shared<Listener>(loop.io, [&](framework::TcpSocket&&) {
        if (++calls == 1) throw std::runtime_error("boom");
        if (calls == 2) throw 42;  // not a std::exception: swallowed without a line
    });
    const uint16_t port = testsupport::free_port();
    listener->listen(loopback(port), 128);
    LogCapture log;
    for (int i = 0; i < 3; ++i) {
        RawClient client;
        ASSERT_TRUE(client.connect(port));
        ASSERT_TRUE(wait_for([&] { return calls.load() == i + 1; }));
    }
    listener->stop();
    const std::string text = log.text();
    EXPECT_NE(text.find("accept: boom"), std::string::npos) << text;
    EXPECT_EQ(text.find("accept:", text.find("accept: boom") + 1), std::string::npos) << text;
}

TEST(Listener, StopEndsAcceptingSilently) {
    IoThreads loop;
    std::atomic<int> calls{0};
    auto listener = std::make_shared<Listener>(loop.io, [&](framework::TcpSocket&&) { ++calls; });
    const uint16_t port = testsupport::free_port();
    listener->listen(loopback(port), 128);
    std::weak_ptr<Listener> weak = listener;
    LogCapture log;
    listener->stop();
    listener.reset();
    // The aborted accept was the last holder.
    ASSERT_TRUE(wait_for([&] { return weak.expired(); }));
    RawClient client;
    EXPECT_FALSE(client.connect(port, std::nullopt, 1s));
    EXPECT_EQ(calls.load(), 0);
    EXPECT_EQ(log.text().find("accept:"), std::string::npos);
}

// A listener that takes one connection a turn waits for its socket between turns: a queue left
// behind must still be taken whole, with no further client arriving to wake it.
TEST(Listener, OneATurnTakesAWholeQueueWithNoFurtherArrival) {
    IoThreads loop(1);
    std::atomic<int> accepted{0};
    auto listener = std::make_shared<Listener>(loop.io, [&](framework::TcpSocket&&) { ++accepted; });
    listener->accept_batch = 1;
    // The loop's one thread is held until the whole queue is in.
    auto release = std::make_shared<std::promise<void>>();
    net::post(loop.io, [held = release->get_future().share()] { held.wait_for(10s); });
    const uint16_t port = testsupport::free_port();
    listener->listen(loopback(port), 128);
    constexpr int kClients = 20;
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<RawClient>());
        ASSERT_TRUE(clients.back()->connect(port));
        ASSERT_TRUE(clients.back()->send("x"));  // accepted at once, not after the deferral
    }
    release->set_value();
    EXPECT_TRUE(wait_for([&] { return accepted.load() == kClients; })) << accepted.load();
    listener->stop();
}

// A socket opened for another owner (the master's) serves a listener that takes it over; when
// that listener stops, the socket and the connections in its queue stay with the other owner,
// and the next listener on it accepts them.
TEST(Listener, SocketHandedOverKeepsItsQueueAcrossListeners) {
    IoThreads loop(1);  // one thread: the test reads the acceptor on the loop, after the listener's stop
    const uint16_t port = testsupport::free_port();
    boost::system::error_code ec;
    const char* step = "";
    const int kept = framework::open_listening_socket(loopback(port), 128, ec, step);
    ASSERT_GE(kept, 0) << step << ": " << ec.message();

    std::atomic<int> first_calls{0}, second_calls{0};
    auto first = std::make_shared<Listener>(loop.io, [&](framework::TcpSocket&&) { ++first_calls; });
    LogCapture log("debug");
    first->listen_on(::dup(kept));
    EXPECT_EQ(first->endpoint, loopback(port));
    RawClient one;
    ASSERT_TRUE(one.connect(port));
    ASSERT_TRUE(one.send("x"));  // the socket defers the accept to the first bytes
    ASSERT_TRUE(wait_for([&] { return first_calls.load() == 1; }));
    first->stop();
    ASSERT_TRUE(wait_for([&] { return loop.on_loop([&] { return !first->acceptor.is_open(); }); }));

    // Nobody accepts now: the connection waits in the queue, it is not refused.
    RawClient queued;
    ASSERT_TRUE(queued.connect(port, std::nullopt, 2s)) << queued.error();
    ASSERT_TRUE(queued.send("y"));

    auto second = std::make_shared<Listener>(loop.io, [&](framework::TcpSocket&&) { ++second_calls; });
    second->listen_on(::dup(kept));
    RawClient later;
    ASSERT_TRUE(later.connect(port, std::nullopt, 2s));
    ASSERT_TRUE(later.send("z"));
    EXPECT_TRUE(wait_for([&] { return second_calls.load() == 2; })) << second_calls.load();
    EXPECT_FALSE(queued.failed());
    EXPECT_EQ(first_calls.load(), 1);
    second->stop();
    ::close(kept);
    const std::string text = log.text();
    EXPECT_NE(text.find("listen: 127.0.0.1:" + std::to_string(port)), std::string::npos) << text;
}

// Lowers the soft descriptor limit to the lowest free descriptor while it lives, so
// that the process can open nothing more.
class NoDescriptorsLeft {
public:
    NoDescriptorsLeft() {
        ok_ = getrlimit(RLIMIT_NOFILE, &saved_) == 0;
        const int lowest_free = ::dup(0);
        ok_ = ok_ && lowest_free >= 0;
        if (lowest_free >= 0) ::close(lowest_free);
        rlimit tight = saved_;
        tight.rlim_cur = static_cast<rlim_t>(lowest_free);
        ok_ = ok_ && setrlimit(RLIMIT_NOFILE, &tight) == 0;
    }
    ~NoDescriptorsLeft() { setrlimit(RLIMIT_NOFILE, &saved_); }
    NoDescriptorsLeft(const NoDescriptorsLeft&) = delete;
    NoDescriptorsLeft& operator=(const NoDescriptorsLeft&) = delete;
    bool ok() const { return ok_; }

private:
    rlimit saved_{};
    bool ok_ = false;
};

TEST(Listener, AcceptFailureIsLoggedAndAcceptingResumes) {
    IoThreads loop(2);
    std::atomic<int> calls{0};
    auto listener = std::make_shared<Listener>(loop.io, [&](framework::TcpSocket&&) { ++calls; });
    const uint16_t port = testsupport::free_port();
    listener->listen(loopback(port), 128);
    const int acceptor = listener->acceptor.native_handle();
    const auto logged = [](const LogCapture& log, const std::string& line) {
        return wait_for([&] { return log.has(line); }, 5s);
    };

    // A listening socket that stops listening fails the pending accept at once; it
    // listens again before the retry.
    {
        LogCapture log;
        ASSERT_EQ(::shutdown(acceptor, SHUT_RDWR), 0);
        ASSERT_TRUE(logged(log, "accept: Invalid argument")) << log.text();
        ASSERT_EQ(::listen(acceptor, 128), 0);
        RawClient client;
        ASSERT_TRUE(client.connect(port));
        EXPECT_TRUE(wait_for([&] { return calls.load() == 1; }, 5s));
    }

    // No descriptor left for the accepted socket. The path above has run once first: the
    // sanitizer checks a dynamic type the first time it meets it with a pipe of its own,
    // and with no descriptor left that check fails ("invalid vptr").
    {
        // The client's socket exists before the limit drops, so only the accept lacks a
        // descriptor.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        LogCapture log;
        bool failed_once = false;
        int connected = -1;
        {
            NoDescriptorsLeft limit;
            ASSERT_TRUE(limit.ok());
            connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            failed_once = connected == 0 && logged(log, "accept: Too many open files");
        }
        EXPECT_EQ(connected, 0);
        EXPECT_TRUE(failed_once) << log.text();
        EXPECT_EQ(calls.load(), 1);
        EXPECT_TRUE(wait_for([&] { return calls.load() == 2; }, 5s));
        ::close(fd);
    }
    listener->stop();
}

}  // namespace
