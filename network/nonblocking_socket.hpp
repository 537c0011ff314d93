#pragma once
// TCP sockets that are non-blocking from the start, and the operations the connections make on
// them without waiting: a receive, one sendmsg of a whole HTTP message (`send_message_now`), a
// connect whose outcome one poll tells (no SO_ERROR for a connect already made), and a pipe that
// moves a body between two sockets with splice. Asio waits for readiness; the bytes move through
// these calls, so that most exchanges never wait.
// An accepted plain socket (`TcpSocket`) keeps its descriptor to itself until one of its
// operations has to wait, and only then hands it to Asio (its public assign(), which registers it
// with the loop's epoll): a connection whose request is in at the accept and whose answer the
// socket takes at once (the router's) never costs the registration nor the removal at close.
// Outgoing sockets are opened by Asio itself. Only the libraries' public interfaces are used.
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/message.hpp>

#include "network/namespaces.hpp"

namespace framework {

// Accepts one waiting connection from a non-blocking listening socket and fills `peer`: the
// new descriptor, non-blocking and close-on-exec, or -1 with `ec` set when none was accepted
// (would_block when no connection is waiting).
int accept_nonblocking(net::ip::tcp::acceptor& acceptor, net::ip::tcp::endpoint& peer,
                       boost::system::error_code& ec);

// The socket of a plain connection: Asio's socket, but for an accepted descriptor that it keeps
// to itself until an operation of Asio's must wait on it (`join`). Its synchronous operations
// act on the descriptor directly, whichever holds it.
class TcpSocket {
public:
    using executor_type = net::ip::tcp::socket::executor_type;
    using protocol_type = net::ip::tcp;
    using endpoint_type = net::ip::tcp::endpoint;
    using error_code = boost::system::error_code;

    // What the transport can do, asked by the sessions and the HTTP code instead of its type.
    // Sends and receives without waiting (send_buffers_now, send_message_now, receive_now).
    static constexpr bool kSendsAtOnce = true;
    // Moves a body between the socket and a pipe with splice (BodyPipe), the bytes never in the process.
    static constexpr bool kSplices = true;
    // Joins the loop's epoll only when an operation must wait: a read put off to the next turn
    // may find the connection closed by then and never join.
    static constexpr bool kJoinsLoopLate = true;
    // Connected, it is ready at once: there is no handshake of its own.
    static constexpr bool kHandshakes = false;
    // Closed and opened again at once for a new connection, whatever is still pending on it.
    static constexpr bool kRenewsAtOnce = true;

    // A closed socket of `io` (an outgoing connection opens it).
    explicit TcpSocket(net::io_context& io) : socket_(io) {}
    // An accepted descriptor of the `protocol`, owned from here on, to live on the executor's loop.
    TcpSocket(const executor_type& executor, const net::ip::tcp& protocol, int fd)
        : socket_(executor), protocol_(protocol), fd_(fd) {}
    TcpSocket(TcpSocket&& other) noexcept
        : socket_(std::move(other.socket_)), protocol_(other.protocol_), fd_(std::exchange(other.fd_, -1)) {}
    TcpSocket& operator=(TcpSocket&& other) noexcept;
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;
    ~TcpSocket();

    executor_type get_executor() { return socket_.get_executor(); }
    bool is_open() const { return fd_ >= 0 || socket_.is_open(); }
    int native_handle() { return fd_ >= 0 ? fd_ : socket_.native_handle(); }
    // Hands the descriptor to Asio's socket, registering it with the loop's reactor (once):
    // false with `ec` when the reactor refused it (the socket is closed then).
    bool join(error_code& ec);
    // Asio's socket, joined first: for what only Asio does (connecting, TLS).
    net::ip::tcp::socket& asio() {
        error_code ignored;
        join(ignored);
        return socket_;
    }

    void close(error_code& ec);
    void shutdown(net::socket_base::shutdown_type what, error_code& ec);
    void cancel(error_code& ec) {
        if (fd_ < 0) socket_.cancel(ec);  // else nothing of Asio's is pending
    }
    template <class Option>
    void set_option(const Option& option, error_code& ec) {
        if (fd_ < 0) {
            socket_.set_option(option, ec);
            return;
        }
        if (::setsockopt(fd_, option.level(protocol_), option.name(protocol_), option.data(protocol_),
                         static_cast<socklen_t>(option.size(protocol_))) != 0)
            ec.assign(errno, boost::system::system_category());
        else
            ec = {};
    }
    // The peer's address; throws when the peer is gone (as Asio's does).
    endpoint_type remote_endpoint();
    // The bytes that can be read now without waiting.
    std::size_t available(error_code& ec);

    // Asio's operations, once the socket has joined the reactor; when joining fails, the
    // handler gets the failure as it would any completion.
    template <class Buffers, class Handler>
    void async_read_some(const Buffers& buffers, Handler&& handler) {
        joined(std::forward<Handler>(handler), [&](auto&& h) {
            socket_.async_read_some(buffers, std::forward<decltype(h)>(h));
        }, std::size_t{0});
    }
    template <class Buffers, class Handler>
    void async_write_some(const Buffers& buffers, Handler&& handler) {
        joined(std::forward<Handler>(handler), [&](auto&& h) {
            socket_.async_write_some(buffers, std::forward<decltype(h)>(h));
        }, std::size_t{0});
    }
    template <class Handler>
    void async_wait(net::socket_base::wait_type what, Handler&& handler) {
        joined(std::forward<Handler>(handler), [&](auto&& h) {
            socket_.async_wait(what, std::forward<decltype(h)>(h));
        });
    }

private:
    // Starts the operation once the socket is in the reactor; else posts the failure to the
    // handler, with `more` (the byte count of a read or write) after the error.
    template <class Handler, class Start, class... More>
    void joined(Handler&& handler, Start&& start, More... more) {
        error_code ec;
        if (join(ec)) {
            start(std::forward<Handler>(handler));
            return;
        }
        const auto executor = net::get_associated_executor(handler, socket_.get_executor());
        net::post(executor, beast::bind_front_handler(std::forward<Handler>(handler), ec, more...));
    }

    net::ip::tcp::socket socket_;
    net::ip::tcp protocol_ = net::ip::tcp::v4();
    int fd_ = -1;  // an accepted descriptor not yet Asio's
};

// Opens the closed `socket` for `protocol`, non-blocking, in the reactor.
bool open_nonblocking(net::ip::tcp::socket& socket, const net::ip::tcp& protocol,
                      boost::system::error_code& ec);

// Starts connecting the (open, non-blocking) socket. True when that has ended already: the
// connection is made, or failed with `ec`; false when it completes later (writable).
bool start_connect(net::ip::tcp::socket& socket, const net::ip::tcp::endpoint& endpoint,
                   boost::system::error_code& ec);

// The outcome of a connect that has completed (SO_ERROR).
boost::system::error_code connect_result(net::ip::tcp::socket& socket);

// Whether the connect of a socket that the reactor has reported writable has ended, and how
// (`ec`); false while it still waits for the peer. The reactor's readiness may be stale: one
// taken for the descriptor before the connect began (a new socket reads as hung up), or for
// the socket that had the descriptor's place in the reactor before.
bool connect_ended(net::ip::tcp::socket& socket, boost::system::error_code& ec);

namespace detail {

// Waits until the connect under way on `socket` has ended and calls `handler` with its outcome.
template <class Executor, class Handler>
void await_connect(net::ip::tcp::socket& socket, const Executor& executor, Handler&& handler) {
    socket.async_wait(net::socket_base::wait_write,
                      net::bind_executor(executor, [&socket, executor, h = std::forward<Handler>(handler)](
                                                       boost::system::error_code ec) mutable {
                          // The handler keeps the socket's owner alive, and with it the socket.
                          if (!ec && !connect_ended(socket, ec)) {
                              // A new wait has the reactor look at the socket afresh: a connect
                              // that ends meanwhile is not missed.
                              await_connect(socket, executor, std::move(h));
                              return;
                          }
                          h(ec);
                      }));
}

}  // namespace detail

// What socket.async_connect does (a closed socket is opened for the endpoint's family; the
// handler gets success once the connection is made, the failure, or operation_aborted when the
// socket was closed), in fewer system calls. The handler runs on its associated executor, never
// inside this call, unless `at_once`: a connect that ended at once (on loopback, or refused) is
// then reported inside this call when the caller runs on that executor already, in the same turn
// of the loop.
template <class Handler>
void async_connect_nonblocking(net::ip::tcp::socket& socket, const net::ip::tcp::endpoint& endpoint,
                               Handler&& handler, bool at_once = false) {
    boost::system::error_code ec;
    const bool ended = (!socket.is_open() && !open_nonblocking(socket, endpoint.protocol(), ec)) ||
                       start_connect(socket, endpoint, ec);
    auto executor = net::get_associated_executor(handler, socket.get_executor());
    if (ended) {
        auto done = beast::bind_front_handler(std::forward<Handler>(handler), ec);
        if (at_once)
            net::dispatch(executor, std::move(done));
        else
            net::post(executor, std::move(done));
        return;
    }
    detail::await_connect(socket, executor, std::forward<Handler>(handler));
}
template <class Handler>
void async_connect_nonblocking(TcpSocket& socket, const net::ip::tcp::endpoint& endpoint, Handler&& handler,
                               bool at_once = false) {
    async_connect_nonblocking(socket.asio(), endpoint, std::forward<Handler>(handler), at_once);
}

// One recv into `space` that does not wait, retried when a signal interrupts it. True when it
// ended: `n` bytes taken, or the end of the stream (eof) or a failure in `ec`; false when
// nothing is there yet.
bool receive_now(TcpSocket& socket, const net::mutable_buffer& space, std::size_t& n,
                 boost::system::error_code& ec);

// One sendmsg that does not wait, retried when a signal interrupts it: the bytes taken, or
// -1 with errno set.
// `flags` are added to sendmsg's own (MSG_MORE: the last segment waits for more, or for the FIN).
ssize_t send_nonblocking(int fd, iovec* iov, std::size_t count, int flags = 0);

namespace detail {

constexpr std::size_t kMaxSendBuffers = 64;

template <class Buffers>
bool add_buffers(const Buffers& buffers, iovec* iov, std::size_t& count, std::size_t& total) {
    for (const auto b : beast::buffers_range_ref(buffers)) {
        if (b.size() == 0) continue;
        if (count == kMaxSendBuffers) return false;
        iov[count].iov_base = const_cast<void*>(b.data());
        iov[count].iov_len = b.size();
        total += b.size();
        ++count;
    }
    return true;
}

}  // namespace detail

// A body of known length kept in a pipe instead of the process's memory: its bytes are moved
// from the socket they arrive on into the pipe and from the pipe into the socket they leave by
// with splice, so that a large body is never copied into the process and out again. The pipe
// keeps the pages the bytes arrived in, one slot for each piece, so bytes that arrive in many
// small pieces fill its slots before its size: `fill` then says so, and the owner reads what the
// pipe holds out into memory and goes on there. The kernel limits how large a pipe may grow
// (fs.pipe-max-size, 1 MiB by default); `open` fails beyond that.
class BodyPipe {
public:
    enum class Fill {
        taken,  // `n` bytes taken (maybe 0): the socket holds no more now, or `max` were taken
        full,   // `n` bytes taken, and the pipe has no slot for what the socket holds still
        ended,  // the end of the stream or a failure, in `ec` (before any byte was taken)
    };

    BodyPipe() = default;
    BodyPipe(BodyPipe&& other) noexcept { *this = std::move(other); }
    BodyPipe& operator=(BodyPipe&& other) noexcept;
    BodyPipe(const BodyPipe&) = delete;
    BodyPipe& operator=(const BodyPipe&) = delete;
    ~BodyPipe() { close(); }

    // A new pipe with room for `size` bytes: false when the system refuses a pipe of that
    // size (descriptors or pipe memory used up, a size above fs.pipe-max-size).
    bool open(std::size_t size);
    void close();
    bool is_open() const { return read_end_ >= 0; }
    // The bytes the pipe holds.
    std::size_t size() const { return size_; }

    // Moves up to `max` bytes that the socket `fd` holds now into the pipe, without waiting.
    Fill fill(int fd, std::size_t max, std::size_t& n, boost::system::error_code& ec);
    // Moves what the socket `fd` takes now of the pipe's bytes into it, without waiting: true
    // with the count `n` (all of them when n == size() before), or with a failure in `ec`; false
    // when the socket's buffer is full and took nothing.
    bool drain(int fd, std::size_t& n, boost::system::error_code& ec);
    // Reads the first `size` bytes the pipe holds into `out`: false when the pipe gave fewer.
    bool read(void* out, std::size_t size);
    // Reads every byte the pipe holds onto the end of `buffer` (a Beast dynamic buffer) and
    // closes the pipe: false when the pipe gave fewer.
    template <class DynamicBuffer>
    bool move_to(DynamicBuffer& buffer) {
        const std::size_t n = size_;
        for (const auto piece : beast::buffers_range(buffer.prepare(n)))
            if (!read(piece.data(), piece.size())) return false;
        buffer.commit(n);
        close();
        return true;
    }

private:
    int read_end_ = -1;
    int write_end_ = -1;
    std::size_t size_ = 0;
};

// Sends what the socket takes of `buffers` (their first kMaxSendBuffers pieces) in one sendmsg
// that does not wait: true with the count `sent`, or with a failure in `ec`; false when the
// socket's buffer is full and took nothing. `last` as for send_message_now.
template <class Buffers>
bool send_buffers_now(TcpSocket& socket, const Buffers& buffers, std::size_t& sent,
                      boost::system::error_code& ec, bool last = false) {
    sent = 0;
    iovec iov[detail::kMaxSendBuffers];
    std::size_t count = 0;
    std::size_t total = 0;
    detail::add_buffers(buffers, iov, count, total);  // the first pieces, when more
    const ssize_t n = send_nonblocking(socket.native_handle(), iov, count, last ? MSG_MORE : 0);
    if (n >= 0) {
        sent = static_cast<std::size_t>(n);
        return true;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    ec.assign(errno, boost::system::system_category());
    return true;
}

// Sends a whole HTTP message that is not chunked, its header and body together, in one system
// call straight from where they are kept. True when that is the end of it: all sent, or failed
// (`ec` set); false with the count of what was `sent` when the socket took less, or when the
// message has more pieces than one call carries. The serializer's layered views of the same buffers cost as much as the rest
// of a message's own work together. `last`: nothing follows on the connection, whose sending
// side the caller shuts at once: the message's last segment is held back to go out with the FIN.
template <class Message>
bool send_message_now(TcpSocket& socket, const Message& message, std::size_t& sent,
                      boost::system::error_code& ec, bool last = false) {
    sent = 0;
    using Fields = typename Message::fields_type;
    const Fields& fields = message;
    // The writer's buffers point into the writer itself: it is made in place.
    std::optional<typename Fields::writer> writer;
    if constexpr (Message::is_request::value)
        writer.emplace(fields, message.version(), message.method());
    else
        writer.emplace(fields, message.version(), message.result_int());
    iovec iov[detail::kMaxSendBuffers];
    std::size_t count = 0;
    std::size_t total = 0;
    if (!detail::add_buffers(writer->get(), iov, count, total) ||
        !detail::add_buffers(message.body().data(), iov, count, total))
        return false;
    const ssize_t n = send_nonblocking(socket.native_handle(), iov, count, last ? MSG_MORE : 0);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
        ec.assign(errno, boost::system::system_category());
        return true;
    }
    sent = static_cast<std::size_t>(n);
    return sent == total;
}

// Steps a new serializer of the same message past its first `sent` bytes, which have gone
// out already.
template <class Serializer>
void skip_sent(Serializer& sr, std::size_t sent, boost::system::error_code& ec) {
    while (sent > 0 && !sr.is_done()) {
        std::size_t size = 0;
        sr.next(ec, [&](boost::system::error_code&, const auto& buffers) {
            size = beast::buffer_bytes(buffers);
        });
        if (ec || size == 0) return;
        const std::size_t step = std::min(size, sent);
        sr.consume(step);
        sent -= step;
    }
}

}  // namespace framework
