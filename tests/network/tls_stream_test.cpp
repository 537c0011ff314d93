// The TLS stream on its own, driven one completion at a time on the test's thread against a
// loopback client: what its operations do, what reaches them through the handler, and what
// an operation may no longer touch once its stream was closed.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "network/tls_context.hpp"
#include "network/tls_stream.hpp"
#include "support/certs.hpp"
#include "support/scripted_peer.hpp"
#include "support/test_support.hpp"

namespace {

using framework::TlsStream;
using testsupport::PeerTls;
using testsupport::RawClient;
using error_code = boost::system::error_code;
using namespace std::chrono_literals;

namespace net = boost::asio;

// Counts the blocks taken through it: a handler's associated allocator.
template <class T>
struct CountingAllocator {
    using value_type = T;
    std::shared_ptr<std::atomic<int>> taken;
    explicit CountingAllocator(std::shared_ptr<std::atomic<int>> count) : taken(std::move(count)) {}
    template <class U>
    CountingAllocator(const CountingAllocator<U>& other) : taken(other.taken) {}
    T* allocate(std::size_t n) {
        ++*taken;
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T* p, std::size_t n) { std::allocator<T>().deallocate(p, n); }
    template <class U>
    bool operator==(const CountingAllocator<U>& other) const { return taken == other.taken; }
    template <class U>
    bool operator!=(const CountingAllocator<U>& other) const { return taken != other.taken; }
};

// A server stream over an accepted loopback connection, its handshake made with a RawClient.
class TlsStreamTest : public testing::Test {
protected:
    void SetUp() override {
        acceptor.open(net::ip::tcp::v4());
        acceptor.bind({net::ip::address_v4::loopback(), 0});
        acceptor.listen();
        std::thread peer([this] {
            connected = client.connect(acceptor.local_endpoint().port(), PeerTls{"", "", certs.ca_cert, true});
        });
        net::ip::tcp::socket socket(io);
        acceptor.accept(socket);
        socket.non_blocking(true);  // as the listener's sockets are: OpenSSL reads them itself
        // A small send buffer: a write that the client does not read soon has to wait.
        socket.set_option(net::socket_base::send_buffer_size(4096));
        stream.emplace(std::move(socket), context);
        std::optional<error_code> handshake;
        stream->async_handshake(net::ssl::stream_base::server, [&](error_code ec) { handshake = ec; });
        run_until([&] { return handshake.has_value(); });
        peer.join();
        ASSERT_TRUE(connected) << client.error();
        ASSERT_EQ(handshake, error_code()) << handshake->message();
    }

    // Runs completions one by one until `done` holds (bounded in count and time).
    template <class Condition>
    bool run_until(Condition done, std::chrono::milliseconds bound = 10s) {
        const auto end = std::chrono::steady_clock::now() + bound;
        for (int i = 0; i < 10000 && !done() && std::chrono::steady_clock::now() < end; ++i) {
            if (io.stopped()) io.restart();  // it stops whenever it runs out of work
            io.run_one_for(100ms);
        }
        return done();
    }

    // Writes until the client, which reads nothing, takes no more: a write then waits for
    // good, not only until the client's acknowledgements free the small send buffer.
    bool fill_until_a_write_waits(std::optional<error_code>& result) {
        for (int i = 0; i < 4096; ++i) {
            result.reset();
            stream->async_write_some(net::buffer(chunk), [&](error_code ec, std::size_t) { result = ec; });
            if (!run_until([&] { return result.has_value(); }, 500ms)) return true;
            if (*result) return false;
        }
        return false;
    }

    testsupport::TempDir dir;
    testsupport::Certs certs{dir.path()};
    framework::TlsContext context{certs.server_settings(false), false};
    net::io_context io;
    net::ip::tcp::acceptor acceptor{io};
    std::optional<TlsStream> stream;
    RawClient client;
    bool connected = false;
    const std::string chunk = std::string(TlsStream::kRecord, 'w');
};

TEST_F(TlsStreamTest, CarriesBytesBothWays) {
    std::optional<error_code> wrote;
    const std::string ping = "ping";
    stream->async_write_some(net::buffer(ping), [&](error_code ec, std::size_t n) {
        wrote = ec;
        EXPECT_EQ(n, ping.size());
    });
    ASSERT_TRUE(run_until([&] { return wrote.has_value(); }));
    EXPECT_EQ(*wrote, error_code());
    EXPECT_EQ(client.read_until("ping", 5s), "ping");

    char buf[64];
    std::optional<error_code> read;
    std::size_t got = 0;
    stream->async_read_some(net::buffer(buf), [&](error_code ec, std::size_t n) {
        read = ec;
        got = n;
    });
    io.poll();
    io.restart();
    EXPECT_FALSE(read.has_value()) << "nothing was sent yet";
    ASSERT_TRUE(client.send("pong"));
    ASSERT_TRUE(run_until([&] { return read.has_value(); }));
    EXPECT_EQ(*read, error_code());
    EXPECT_EQ(std::string(buf, got), "pong");
}

// After `close`, a pending operation ends as aborted and a new one as on a closed socket.
TEST_F(TlsStreamTest, CloseEndsPendingAndLaterOperations) {
    char buf[64];
    std::optional<error_code> pending;
    stream->async_read_some(net::buffer(buf), [&](error_code ec, std::size_t) { pending = ec; });
    io.poll();
    io.restart();
    ASSERT_FALSE(pending.has_value());
    error_code ec;
    stream->close(ec);
    EXPECT_FALSE(ec);
    EXPECT_FALSE(stream->next_layer().is_open());
    ASSERT_TRUE(run_until([&] { return pending.has_value(); }));
    EXPECT_EQ(*pending, net::error::operation_aborted);

    std::optional<error_code> later;
    stream->async_write_some(net::buffer(chunk), [&](error_code e, std::size_t) { later = e; });
    ASSERT_TRUE(run_until([&] { return later.has_value(); }));
    EXPECT_EQ(*later, net::error::bad_descriptor);
}

// The peer resets while a read and a write wait: one readiness event ends both waits. The
// write's completion fails and closes the stream, as a session's shutdown does, and a new
// connection is given the same descriptor number before the read's completion, already
// queued, runs. That read must not call into OpenSSL or read the new connection's bytes.
TEST_F(TlsStreamTest, QueuedCompletionNeverTouchesTheNextConnectionOnItsDescriptor) {
    std::optional<error_code> write_result;
    ASSERT_TRUE(fill_until_a_write_waits(write_result)) << "a write should have had to wait";
    char buf[64];
    std::optional<error_code> read_result;
    stream->async_read_some(net::buffer(buf), [&](error_code ec, std::size_t) { read_result = ec; });
    io.poll();
    io.restart();
    ASSERT_FALSE(read_result.has_value());

    const int old_fd = stream->next_layer().native_handle();
    // The client's reset ends both waits at once; the write's completion comes first, and
    // the read's is queued behind it.
    client.reset();
    ASSERT_TRUE(run_until([&] { return write_result.has_value(); }));
    ASSERT_TRUE(*write_result) << "the write must fail on the reset connection";
    ASSERT_FALSE(read_result.has_value());

    // Another client connects; its connection is accepted once the stream has closed.
    const int next_client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(acceptor.local_endpoint().port());
    ASSERT_EQ(::connect(next_client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // What the session's shutdown does after the failed write.
    error_code ignored;
    stream->close(ignored);
    SSL_clear(stream->native_handle());
    // The new connection on the number the stream's socket had.
    const int accepted = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    if (accepted != old_fd) {
        ASSERT_EQ(::dup2(accepted, old_fd), old_fd);
        ::close(accepted);
    }
    ASSERT_EQ(::send(next_client, "hello", 5, 0), 5);
    // The bytes have reached the new connection's socket before the read's completion runs.
    char peek[8];
    ASSERT_TRUE(testsupport::wait_for(
        [&] { return ::recv(old_fd, peek, sizeof peek, MSG_PEEK | MSG_DONTWAIT) == 5; }, 5s));

    ASSERT_TRUE(run_until([&] { return read_result.has_value(); }));
    EXPECT_EQ(*read_result, net::error::operation_aborted);
    // The new connection's bytes are all still there for their own reader.
    EXPECT_EQ(::recv(old_fd, peek, sizeof peek, MSG_PEEK | MSG_DONTWAIT), 5);
    ::close(old_fd);
    ::close(next_client);
}

// As Asio's composed operations do: a cancellation through the handler's associated slot
// ends the pending read, and the connection still carries the next one.
TEST_F(TlsStreamTest, HandlersCancellationSlotReachesTheWait) {
    net::cancellation_signal signal;
    char buf[64];
    std::optional<error_code> cancelled;
    stream->async_read_some(net::buffer(buf), net::bind_cancellation_slot(signal.slot(), [&](error_code ec, std::size_t) {
                                cancelled = ec;
                            }));
    io.poll();
    io.restart();
    ASSERT_FALSE(cancelled.has_value());
    signal.emit(net::cancellation_type::terminal);
    ASSERT_TRUE(run_until([&] { return cancelled.has_value(); }));
    EXPECT_EQ(*cancelled, net::error::operation_aborted);

    std::optional<error_code> read;
    std::size_t got = 0;
    stream->async_read_some(net::buffer(buf), [&](error_code ec, std::size_t n) {
        read = ec;
        got = n;
    });
    ASSERT_TRUE(client.send("after"));
    ASSERT_TRUE(run_until([&] { return read.has_value(); }));
    EXPECT_EQ(*read, error_code());
    EXPECT_EQ(std::string(buf, got), "after");
}

// The state of an operation that waits is taken through the handler's associated allocator.
TEST_F(TlsStreamTest, HandlersAllocatorHoldsTheWaitingOperation) {
    const auto taken = std::make_shared<std::atomic<int>>(0);
    char buf[64];
    std::optional<error_code> read;
    stream->async_read_some(net::buffer(buf), net::bind_allocator(CountingAllocator<void>(taken),
                                                                  [&](error_code ec, std::size_t) { read = ec; }));
    io.poll();
    io.restart();
    ASSERT_FALSE(read.has_value());
    EXPECT_GT(taken->load(), 0);
    ASSERT_TRUE(client.send("x"));
    ASSERT_TRUE(run_until([&] { return read.has_value(); }));
    EXPECT_EQ(*read, error_code());
}

}  // namespace
