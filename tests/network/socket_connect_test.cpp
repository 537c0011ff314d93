// Outgoing connections made in few system calls, and accepted descriptors handed to Asio: the
// descriptors' flags, the outcomes of a connect (made, refused, closed while pending), and
// descriptor numbers reused on one loop.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <set>

#include "network/listener.hpp"
#include "network/server_fixture.hpp"
#include "network/socket_connect.hpp"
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

void expect_nonblocking(int fd, bool cloexec) {
    EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ((::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0, cloexec);
}

// Accepts what is waiting into an Asio socket.
bool accept_into(tcp::acceptor& acceptor, tcp::socket& socket, tcp::endpoint& peer, error_code& ec) {
    const int fd = framework::accept_nonblocking(acceptor, peer, ec);
    if (fd < 0) return false;
    socket.assign(peer.protocol(), fd, ec);
    return !ec;
}

TEST(SocketConnect, AcceptsWhatIsWaitingAndConnects) {
    IoThreads loop(1);
    tcp::acceptor acceptor(loop.io, loopback(0));
    acceptor.non_blocking(true);
    tcp::socket accepted(loop.io);
    tcp::endpoint peer;
    error_code ec;
    EXPECT_FALSE(accept_into(acceptor, accepted, peer, ec));
    EXPECT_EQ(ec, net::error::would_block);

    tcp::socket client(loop.io);
    ASSERT_EQ(connect_on(loop, client, acceptor.local_endpoint()), error_code());
    expect_nonblocking(client.native_handle(), false);  // opened by Asio
    ASSERT_TRUE(wait_for([&] { return accept_into(acceptor, accepted, peer, ec); }));
    expect_nonblocking(accepted.native_handle(), true);
    EXPECT_EQ(peer, client.local_endpoint());

    // Asio takes them as non-blocking already and reads and writes them as usual.
    net::write(client, net::buffer("ping", 4));
    char text[4];
    EXPECT_EQ(net::read(accepted, net::buffer(text)), 4u);
    EXPECT_EQ(std::string(text, 4), "ping");
    // Closed on the loop, and looked at only once the loop says so: a socket is not safe to
    // read on one thread while another closes it.
    std::promise<void> closed;
    net::post(loop.io, [&] { accepted.close(); client.close(); closed.set_value(); });
    ASSERT_EQ(closed.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(accepted.is_open());
    EXPECT_FALSE(client.is_open());
}

TEST(SocketConnect, RefusedAndClosedWhilePending) {
    IoThreads loop(1);
    {
        tcp::socket socket(loop.io);
        EXPECT_EQ(connect_on(loop, socket, loopback(testsupport::free_port())), net::error::connection_refused);
    }
    // With its accept queue full the listener drops the SYN: the connect stays pending until
    // the socket is closed.
    auto full = testsupport::listen_with_full_queue();
    tcp::socket socket(loop.io);
    std::promise<error_code> done;
    net::post(loop.io, [&] {
        framework::async_connect_nonblocking(socket, loopback(full.port), [&](error_code ec) { done.set_value(ec); });
    });
    auto result = done.get_future();
    EXPECT_EQ(result.wait_for(200ms), std::future_status::timeout);
    net::post(loop.io, [&] { socket.close(); });
    ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(result.get(), net::error::operation_aborted);
    for (const int fd : full.fillers) ::close(fd);
    ::close(full.fd);
}

// A closed socket's descriptor number comes back for the next one at once; had the close
// left it registered with epoll, registering it again would fail ("File exists") or its
// events would go to the old socket.
TEST(SocketConnect, ReusedDescriptorNumbersRegisterAfresh) {
    IoThreads loop(1);
    tcp::acceptor acceptor(loop.io, loopback(0));
    acceptor.non_blocking(true);
    std::set<int> numbers;
    for (int i = 0; i < 50; ++i) {
        tcp::socket client(loop.io);
        ASSERT_EQ(connect_on(loop, client, acceptor.local_endpoint()), error_code()) << i;
        tcp::socket accepted(loop.io);
        tcp::endpoint peer;
        error_code ec;
        ASSERT_TRUE(wait_for([&] { return accept_into(acceptor, accepted, peer, ec); })) << ec.message();
        numbers.insert(client.native_handle());
        // An answer read through the reactor: the new registration delivers its events.
        std::promise<std::size_t> got;
        char byte = 0;
        net::post(loop.io, [&] {
            client.async_read_some(net::buffer(&byte, 1), [&](error_code, std::size_t n) { got.set_value(n); });
        });
        net::write(accepted, net::buffer("x", 1));
        auto n = got.get_future();
        ASSERT_EQ(n.wait_for(30s), std::future_status::ready) << i;
        EXPECT_EQ(n.get(), 1u);
        std::promise<void> closed;
        net::post(loop.io, [&] { client.close(); accepted.close(); closed.set_value(); });
        closed.get_future().wait();
    }
    EXPECT_LE(numbers.size(), 3u);  // the same few numbers, over and over
}

// A connect the listener never answers is never reported made, however stale the reactor's
// readiness for its descriptor: a new socket reads as hung up until it starts connecting, and
// it takes the place in the reactor, readiness still queued included, of the one closed just
// before it.
TEST(SocketConnect, PendingConnectIsNeverReportedMade) {
    IoThreads loop(4);
    auto full = testsupport::listen_with_full_queue();
    for (int i = 0; i < 500; ++i) {
        // The socket is used on one strand only, as a connection uses its own.
        auto strand = net::make_strand(loop.io);
        tcp::socket socket(loop.io);
        auto done = std::make_shared<std::promise<error_code>>();
        auto result = done->get_future();
        net::post(strand, [&socket, &full, strand, done] {
            framework::async_connect_nonblocking(socket, loopback(full.port),
                                                 net::bind_executor(strand, [done](error_code ec) { done->set_value(ec); }));
        });
        // A false report comes within a turn of the loop; the close then ends a connect still
        // pending as aborted.
        result.wait_for(1ms);
        std::promise<void> closed;
        net::post(strand, [&] {
            socket.close();
            closed.set_value();
        });
        ASSERT_EQ(closed.get_future().wait_for(30s), std::future_status::ready);
        ASSERT_EQ(result.wait_for(30s), std::future_status::ready) << i;
        ASSERT_EQ(result.get(), net::error::operation_aborted) << "connect " << i << " reported as ended";
    }
    for (const int fd : full.fillers) ::close(fd);
    ::close(full.fd);
}

}  // namespace
