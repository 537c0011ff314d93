#pragma once
// The stream of a plain TCP connection: Asio's socket, but for an accepted descriptor that it
// keeps to itself until an operation of Asio's must wait on it (`join`, Asio's public assign(),
// which registers it with the loop's epoll). A connection whose request is in at the accept and
// whose answer the socket takes at once (the router's) never costs the registration nor the
// removal at close. Outgoing sockets are opened by Asio itself. Its own operations (a receive
// and a send that do not wait, the socket options, the shutdown) act on the descriptor
// directly, whichever of the two holds it. Only the libraries' public interfaces are used.
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstddef>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_range.hpp>

#include "network/namespaces.hpp"
#include "network/socket_connect.hpp"

namespace framework {

// One sendmsg that does not wait, retried when a signal interrupts it: the bytes taken, or
// -1 with errno set. `flags` are added to sendmsg's own (MSG_MORE: the last segment waits for
// more, or for the FIN).
ssize_t send_nonblocking(int fd, iovec* iov, std::size_t count, int flags = 0);

class TcpSocket {
public:
    using executor_type = net::ip::tcp::socket::executor_type;
    using protocol_type = net::ip::tcp;
    using endpoint_type = net::ip::tcp::endpoint;
    using error_code = boost::system::error_code;

    // What the transport can do, asked by the sessions and the HTTP code instead of its type.
    // Sends and receives without waiting (send_now, receive_now).
    static constexpr bool kSendsAtOnce = true;
    // Moves a body between the socket and a pipe with splice (BodyPipe), the bytes never in the process.
    static constexpr bool kSplices = true;
    // Connected, it is ready at once: there is no handshake of its own.
    static constexpr bool kHandshakes = false;
    // Closed and opened again at once for a new connection, whatever is still pending on it.
    static constexpr bool kRenewsAtOnce = true;
    // The most pieces one send_now takes (sendmsg's vector).
    static constexpr std::size_t kMaxPieces = 64;

    // A closed socket of `io` (an outgoing connection opens it).
    explicit TcpSocket(net::io_context& io) : socket_(io) {}
    // An accepted descriptor of the `protocol`, owned from here on, to live on the executor's loop.
    TcpSocket(const executor_type& executor, const net::ip::tcp& protocol, int fd)
        : socket_(executor), protocol_(protocol), fd_(fd) {}
    TcpSocket(TcpSocket&& other) noexcept
        : socket_(std::move(other.socket_)),
          protocol_(other.protocol_),
          fd_(std::exchange(other.fd_, -1)),
          no_delay_(std::exchange(other.no_delay_, false)) {}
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
    // Asio's socket, joined first: for what only Asio does (TLS).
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
    // Switches Nagle's algorithm off, once for a connection: none of the pieces of a message
    // written in several may wait for the peer's acknowledgement of the last.
    void set_no_delay(error_code& ec) {
        ec = {};
        if (no_delay_) return;
        set_option(net::ip::tcp::no_delay(true), ec);
        no_delay_ = !ec;
    }
    // The peer's address; throws when the peer is gone (as Asio's does).
    endpoint_type remote_endpoint();
    // The bytes that can be read now without waiting.
    std::size_t available(error_code& ec);

    // One recv into `space` that does not wait: true when it ended (`n` bytes, or eof or a
    // failure in `ec`), false when nothing is there yet.
    bool receive_now(const net::mutable_buffer& space, std::size_t& n, error_code& ec);
    // Sends what the socket takes of `buffers` (their first kMaxPieces pieces) in one sendmsg
    // that does not wait: true with the count `sent`, or with a failure in `ec`; false when the
    // socket's buffer is full and took nothing. `more`: the last segment is held back for what
    // follows (the FIN of a shutdown).
    template <class Buffers>
    bool send_now(const Buffers& buffers, std::size_t& sent, error_code& ec, bool more = false) {
        sent = 0;
        iovec iov[kMaxPieces];
        std::size_t count = 0;
        for (const auto b : beast::buffers_range_ref(buffers)) {
            if (b.size() == 0) continue;
            if (count == kMaxPieces) break;  // the first pieces; the caller sends on from `sent`
            iov[count].iov_base = const_cast<void*>(b.data());
            iov[count].iov_len = b.size();
            ++count;
        }
        const ssize_t n = send_nonblocking(native_handle(), iov, count, more ? MSG_MORE : 0);
        if (n >= 0) {
            sent = static_cast<std::size_t>(n);
            return true;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
        ec.assign(errno, boost::system::system_category());
        return true;
    }

    // Connects a closed socket (opened for the endpoint's family by Asio, non-blocking), as
    // async_connect_nonblocking does.
    template <class Handler>
    void async_connect(const endpoint_type& endpoint, Handler&& handler, bool at_once = false) {
        async_connect_nonblocking(asio(), endpoint, std::forward<Handler>(handler), at_once);
    }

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
    int fd_ = -1;            // an accepted descriptor not yet Asio's
    bool no_delay_ = false;  // TCP_NODELAY is set: a system call spared for each later ask
};

// The io_context behind an accepted socket.
net::io_context& context_of(TcpSocket& socket);

}  // namespace framework
