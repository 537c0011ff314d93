// Sockets made non-blocking at creation and handed to Asio: the descriptors' flags, the
// outcomes of a connect (made, refused, closed while pending), descriptor numbers reused on one
// loop, and accepted sockets that join epoll only when an operation waits; a body pipe's moves
// in and out, and its full slots.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <future>
#include <set>

#include "network/nonblocking_socket.hpp"
#include "network/server_fixture.hpp"
#include "support/test_support.hpp"

namespace {

using servertest::IoThreads;
using testsupport::wait_for;
using testsupport::watched_by_epoll;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using namespace std::chrono_literals;

tcp::endpoint loopback(uint16_t port) { return {net::ip::make_address("127.0.0.1"), port}; }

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

// Connects on the loop and waits for the handler's code.
error_code connect_on(IoThreads& loop, tcp::socket& socket, const tcp::endpoint& to) {
    std::promise<error_code> done;
    net::post(loop.io, [&] {
        framework::async_connect_nonblocking(socket, to, [&](error_code ec) { done.set_value(ec); });
    });
    auto result = done.get_future();
    if (result.wait_for(30s) != std::future_status::ready) return net::error::timed_out;
    return result.get();
}

TEST(NonblockingSocket, AcceptsWhatIsWaitingAndConnects) {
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

TEST(NonblockingSocket, RefusedAndClosedWhilePending) {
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
TEST(NonblockingSocket, ReusedDescriptorNumbersRegisterAfresh) {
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
TEST(NonblockingSocket, PendingConnectIsNeverReportedMade) {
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

// A connection whose request is in and whose answer the socket takes at once costs no
// epoll_ctl; one that must wait joins epoll then, and its reads and writes complete as usual.
TEST(NonblockingSocket, AcceptedSocketJoinsEpollOnlyToWait) {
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
    ASSERT_TRUE(framework::receive_now(accepted, net::buffer(text), n, ec));
    EXPECT_EQ(std::string(text, n), "ping");
    std::size_t sent = 0;
    ASSERT_TRUE(framework::send_buffers_now(accepted, net::buffer("pong", 4), sent, ec));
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

// A body pipe takes bytes from a descriptor up to the count asked for, says when its slots are
// taken while the source holds more, gives its bytes out in order (read into memory, or moved
// into a socket as the socket takes them), and reports the source's end.
TEST(BodyPipe, FillsDrainsAndSaysWhenItIsFull) {
    using Fill = framework::BodyPipe::Fill;
    std::string bytes(200000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 23);
    int source[2];
    ASSERT_EQ(::pipe2(source, O_NONBLOCK | O_CLOEXEC), 0);
    ASSERT_GE(::fcntl(source[1], F_SETPIPE_SZ, 262144), 262144);
    ASSERT_EQ(::write(source[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));

    // A new pipe's 16 slots take 16 of the source's full pages, and no more.
    framework::BodyPipe pipe;
    ASSERT_TRUE(pipe.open(1000));
    std::size_t n = 0;
    error_code ec;
    EXPECT_EQ(pipe.fill(source[0], bytes.size(), n, ec), Fill::full);
    EXPECT_EQ(n, 65536u);
    EXPECT_EQ(pipe.size(), 65536u);
    std::string out(65536, '\0');
    ASSERT_TRUE(pipe.read(out.data(), 100));
    ASSERT_TRUE(pipe.read(out.data() + 100, out.size() - 100));
    EXPECT_EQ(out, bytes.substr(0, 65536));
    EXPECT_EQ(pipe.size(), 0u);
    EXPECT_FALSE(pipe.read(out.data(), 1));

    // Sized for the rest: up to the count asked for, then what the source holds, then its end.
    const std::size_t rest = bytes.size() - 65536;
    ASSERT_TRUE(pipe.open(rest));
    EXPECT_EQ(pipe.fill(source[0], 100000, n, ec), Fill::taken);
    EXPECT_EQ(n, 100000u);
    EXPECT_EQ(pipe.fill(source[0], rest, n, ec), Fill::taken);
    EXPECT_EQ(n, rest - 100000);
    EXPECT_EQ(pipe.fill(source[0], rest, n, ec), Fill::taken);
    EXPECT_EQ(n, 0u);
    ::close(source[1]);
    EXPECT_EQ(pipe.fill(source[0], rest, n, ec), Fill::ended);
    EXPECT_EQ(ec, net::error::eof);
    ::close(source[0]);

    // Out into a socket whose buffer takes less than the whole at once.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
    const int small = 16384;
    ASSERT_EQ(::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    std::string got;
    char chunk[65536];
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (got.size() < rest && std::chrono::steady_clock::now() < deadline) {
        if (pipe.size() > 0 && pipe.drain(pair[0], n, ec)) {
            ASSERT_FALSE(ec) << ec.message();
        }
        const ssize_t size = ::recv(pair[1], chunk, sizeof chunk, MSG_DONTWAIT);
        if (size > 0) got.append(chunk, static_cast<std::size_t>(size));
    }
    EXPECT_EQ(pipe.size(), 0u);
    EXPECT_TRUE(got == bytes.substr(65536)) << got.size();
    ::close(pair[0]);
    ::close(pair[1]);
}

}  // namespace
