// The plain connection's stream: an accepted descriptor that it keeps to itself, receiving and
// sending without waiting, until an operation must wait and it joins epoll.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <set>

#include "network/listener.hpp"
#include "network/server_fixture.hpp"
#include "network/tcp_socket.hpp"
#include "support/test_support.hpp"

namespace {

using servertest::IoThreads;
using servertest::connect_on;
using servertest::loopback;
using testsupport::wait_for;
using testsupport::watched_by_epoll;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using namespace std::chrono_literals;

// A connection whose request is in and whose answer the socket takes at once costs no
// epoll_ctl; one that must wait joins epoll then, and its reads and writes complete as usual.
TEST(TcpSocket, AcceptedSocketJoinsEpollOnlyToWait) {
    IoThreads loop(1);
    tcp::acceptor acceptor(loop.io, loopback(0));
    acceptor.non_blocking(true);
    tcp::socket client(loop.io);
    ASSERT_EQ(connect_on(loop, client, acceptor.local_endpoint()), error_code());
    net::write(client, net::buffer("ping", 4));
    tcp::endpoint peer;
    error_code ec;
    int fd = -1;
    ASSERT_TRUE(wait_for([&] { return (fd = framework::accept_nonblocking(acceptor, peer, ec)) >= 0; }));
    framework::TcpSocket accepted(loop.io.get_executor(), tcp::v4(), fd);

    char text[8];
    std::size_t n = 0;
    ASSERT_TRUE(accepted.receive_now(net::buffer(text), n, ec));
    EXPECT_EQ(std::string(text, n), "ping");
    std::size_t sent = 0;
    ASSERT_TRUE(accepted.send_now(net::buffer("pong", 4), sent, ec));
    EXPECT_EQ(sent, 4u);
    EXPECT_FALSE(watched_by_epoll(fd));

    // Nothing to read: the read waits in epoll and completes when the bytes come.
    std::promise<std::string> got;
    ASSERT_TRUE(loop.on_loop([&] {
        accepted.async_read_some(net::buffer(text), [&](error_code read_ec, std::size_t size) {
            got.set_value(read_ec ? read_ec.message() : std::string(text, size));
        });
        return true;
    }));
    EXPECT_TRUE(watched_by_epoll(fd));
    net::write(client, net::buffer("again", 5));
    auto read = got.get_future();
    ASSERT_EQ(read.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(read.get(), "again");

    // Closed, it is gone from epoll with it; the number is free for the next descriptor.
    ASSERT_TRUE(loop.on_loop([&] {
        accepted.close(ec);
        client.close();
        return true;
    }));
    EXPECT_FALSE(watched_by_epoll(fd));
}

}  // namespace
