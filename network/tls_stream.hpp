#pragma once
// The TLS stream of a session: OpenSSL's connection object over a TCP socket that OpenSSL reads
// and writes itself (a socket BIO on the non-blocking descriptor), each operation tried at once
// and tried again when the socket becomes readable or writable. Asio's own TLS stream passes
// every byte through a pair of memory BIOs and two 17 KiB buffers of its own, allocated and
// zeroed for every connection; here the bytes go between the socket and OpenSSL's record
// buffers only, as in nginx.
//
// The operations are those of Asio's TLS stream that the sessions use, with its error codes:
// OpenSSL's errors in Asio's ssl category, eof for the peer's close_notify, and
// ssl::error::stream_truncated for a peer that closed the connection without one. A completion
// runs on the handler's associated executor (the socket's when it has none), never inside the
// call that started the operation. One operation of each direction at a time; a cancel of the
// socket, or a cancellation through the handler's associated slot, ends a pending one with
// operation_aborted. The handler's associated allocator holds the operation while it waits.
//
// A wait for the socket can end (both directions at once, when the peer resets) while the
// other direction's completion closes the stream. Each operation remembers the stream's
// generation, which `close` and a move onto the stream change: an operation whose stream has
// moved on ends with operation_aborted and never again touches OpenSSL or the descriptor,
// which by then may carry another connection.
#include <openssl/ssl.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/ssl/verify_context.hpp>
#include <boost/beast/core/bind_handler.hpp>

#include "network/namespaces.hpp"
#include "network/socket_connect.hpp"

namespace framework {

class TlsStream {
public:
    using executor_type = net::ip::tcp::socket::executor_type;
    using next_layer_type = net::ip::tcp::socket;
    using native_handle_type = SSL*;
    using verify_callback = std::function<bool(bool, ssl::verify_context&)>;
    using error_code = boost::system::error_code;

    // What the transport can do (as TcpSocket declares it).
    // Takes and gives nothing at once: records go out and come in by its operations only.
    static constexpr bool kSendsAtOnce = false;
    // Seals every byte in the process: a body cannot go by splice.
    static constexpr bool kSplices = false;
    // Carries data only after its handshake.
    static constexpr bool kHandshakes = true;
    // Takes a new connection only once every operation of the last one has ended.
    static constexpr bool kRenewsAtOnce = false;
    // Pieces are gathered into records by its writes, not by a send of their own.
    static constexpr std::size_t kMaxPieces = 64;

    // A client stream on `io`: its socket is closed until it is connected.
    TlsStream(net::io_context& io, ssl::context& context);
    // A server stream over an accepted socket.
    TlsStream(net::ip::tcp::socket&& socket, ssl::context& context);
    TlsStream(TlsStream&& other) noexcept;
    TlsStream& operator=(TlsStream&& other) noexcept;
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;
    ~TlsStream();

    executor_type get_executor() { return socket_.get_executor(); }
    next_layer_type& next_layer() { return socket_; }
    SSL* native_handle() { return ssl_; }
    bool is_open() const { return socket_.is_open(); }
    // Ends the socket's pending waits, and with them the operations (operation_aborted).
    void cancel(error_code& ec) { socket_.cancel(ec); }
    // Nagle's algorithm off, once for a connection (see TcpSocket::set_no_delay).
    void set_no_delay(error_code& ec) {
        ec = {};
        if (no_delay_) return;
        socket_.set_option(net::ip::tcp::no_delay(true), ec);
        no_delay_ = !ec;
    }
    template <class Option>
    void set_option(const Option& option, error_code& ec) {
        socket_.set_option(option, ec);
    }
    // The bytes the socket holds (records, not plaintext).
    std::size_t available(error_code& ec) { return socket_.available(ec); }
    // Nothing is taken or given at once: records go out and come in by the operations below.
    bool receive_now(const net::mutable_buffer&, std::size_t& n, error_code&) {
        n = 0;
        return false;
    }
    template <class Buffers>
    bool send_now(const Buffers&, std::size_t& sent, error_code&, bool = false) {
        sent = 0;
        return false;
    }
    // Connects the closed socket (async_connect_nonblocking); the handshake follows.
    template <class Handler>
    void async_connect(const net::ip::tcp::endpoint& endpoint, Handler&& handler, bool at_once = false) {
        async_connect_nonblocking(socket_, endpoint, std::forward<Handler>(handler), at_once);
    }

    // Asked for each certificate of the peer's chain, with OpenSSL's verdict; the verify mode
    // stays the context's.
    void set_verify_callback(verify_callback callback);

    // Ends the connection: OpenSSL lets go of the descriptor, then the socket is closed. A
    // pending operation, or one whose wait has ended already, completes with
    // operation_aborted. The connection object keeps its state (SSL_clear resets it); a
    // handshake on a socket opened again gives OpenSSL the new descriptor.
    void close(error_code& ec);

    // The handler takes (error_code).
    template <class Handler>
    void async_handshake(ssl::stream_base::handshake_type type, Handler&& handler) {
        error_code ec;
        attach(type, ec);
        start(Step::handshake, nullptr, 0, Copy<std::decay_t<Handler>>(copy_allocator(handler)), ec,
              std::forward<Handler>(handler));
    }
    // Reads into the first buffer of the sequence; the handler takes (error_code, std::size_t).
    template <class Buffers, class Handler>
    void async_read_some(const Buffers& buffers, Handler&& handler) {
        const net::mutable_buffer first = first_buffer(buffers);
        start(Step::read, first.data(), first.size(), Copy<std::decay_t<Handler>>(copy_allocator(handler)), {},
              std::forward<Handler>(handler));
    }
    // Writes the sequence's first buffer, or as much of the sequence as one record carries (a
    // header and its body go out in one record); the handler takes (error_code, std::size_t).
    template <class Buffers, class Handler>
    void async_write_some(const Buffers& buffers, Handler&& handler) {
        Copy<std::decay_t<Handler>> copy(copy_allocator(handler));
        const net::const_buffer first = gather(buffers, copy);
        start(Step::write, const_cast<void*>(first.data()), first.size(), std::move(copy), {},
              std::forward<Handler>(handler));
    }
    // Sends close_notify (once the socket takes it), without waiting for the peer's; the handler
    // takes (error_code).
    template <class Handler>
    void async_shutdown(Handler&& handler) {
        start(Step::shutdown, nullptr, 0, Copy<std::decay_t<Handler>>(copy_allocator(handler)), {},
              std::forward<Handler>(handler));
    }

    // The largest plaintext of one record.
    static constexpr std::size_t kRecord = 16384;

private:
    enum class Step { handshake, read, write, shutdown };
    enum class Want { nothing, read, write };

    template <class Handler>
    class Op;

    // A gathered write's bytes, in the handler's associated allocator.
    template <class Handler>
    using CopyAllocator = typename std::allocator_traits<
        net::associated_allocator_t<Handler>>::template rebind_alloc<char>;
    template <class Handler>
    using Copy = std::basic_string<char, std::char_traits<char>, CopyAllocator<Handler>>;
    template <class Handler>
    static CopyAllocator<std::decay_t<Handler>> copy_allocator(const Handler& handler) {
        return CopyAllocator<std::decay_t<Handler>>(net::get_associated_allocator(handler));
    }

    // Gives OpenSSL the socket's descriptor and the side it plays.
    void attach(ssl::stream_base::handshake_type type, error_code& ec);
    // One attempt of `step`: done (`ec` and `n` set), or what the socket must become first.
    Want attempt(Step step, void* data, std::size_t size, std::size_t& n, error_code& ec);
    Want outcome(int result, int saved_errno, error_code& ec);

    template <class Handler>
    void start(Step step, void* data, std::size_t size, Copy<std::decay_t<Handler>> copy, error_code failed,
               Handler&& handler);

    template <class Buffers>
    static net::mutable_buffer first_buffer(const Buffers& buffers) {
        for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it)
            if (net::mutable_buffer b(*it); b.size() > 0) return b;
        return {};
    }
    template <class Buffers, class String>
    static net::const_buffer gather(const Buffers& buffers, String& copy) {
        auto it = net::buffer_sequence_begin(buffers);
        const auto end = net::buffer_sequence_end(buffers);
        while (it != end && net::const_buffer(*it).size() == 0) ++it;
        if (it == end) return {};
        const net::const_buffer first(*it);
        auto next = it;
        ++next;
        while (next != end && net::const_buffer(*next).size() == 0) ++next;
        if (next == end || first.size() >= kRecord) return first;
        // Pieces written one by one would each make a record (and a system call) of its own.
        for (; it != end && copy.size() < kRecord; ++it) {
            const net::const_buffer b(*it);
            copy.append(static_cast<const char*>(b.data()), std::min(b.size(), kRecord - copy.size()));
        }
        return net::const_buffer(copy.data(), copy.size());
    }

    net::ip::tcp::socket socket_;
    SSL* ssl_ = nullptr;
    int attached_ = -1;  // the descriptor OpenSSL's BIO reads and writes
    // Changed by `close` and by a move onto the stream: what an operation started on
    // another connection of this object finds changed.
    std::uint64_t generation_ = 0;
    std::unique_ptr<verify_callback> verify_;
    bool no_delay_ = false;  // TCP_NODELAY is set on the socket
};

// One operation: tried at once, then again each time the socket is ready, until it is done.
// It carries the handler's associated allocator and cancellation slot into each wait, as
// Asio's composed operations do.
template <class Handler>
class TlsStream::Op {
public:
    using allocator_type = net::associated_allocator_t<Handler>;
    using cancellation_slot_type = net::associated_cancellation_slot_t<Handler>;

    Op(TlsStream& stream, Step step, void* data, std::size_t size, Copy<Handler> copy, Handler&& handler)
        : stream_(&stream), generation_(stream.generation_), step_(step), data_(data), size_(size),
          copy_(std::move(copy)), handler_(std::move(handler)) {}

    allocator_type get_allocator() const noexcept { return net::get_associated_allocator(handler_); }
    cancellation_slot_type get_cancellation_slot() const noexcept {
        return net::get_associated_cancellation_slot(handler_);
    }

    void begin(error_code failed) {
        // As on a closed socket: nothing is tried on a stream without its connection.
        if (!failed && !stream_->socket_.is_open()) failed = net::error::bad_descriptor;
        if (failed) {
            finish(failed, 0, true);
            return;
        }
        run(true);
    }
    // The wait for the socket ended.
    void operator()(error_code ec) {
        // The stream was closed, or carries another connection, since the wait began: its
        // OpenSSL object and descriptor are no longer this operation's.
        if (!ec && (stream_->generation_ != generation_ || !stream_->socket_.is_open()))
            ec = net::error::operation_aborted;
        if (ec) {
            finish(ec, 0, false);
            return;
        }
        run(false);
    }

private:
    void run(bool first) {
        error_code ec;
        std::size_t n = 0;
        // A gathered write is read from its copy, wherever the copy is now (OpenSSL accepts a
        // moved buffer with the same bytes).
        void* data = copy_.empty() ? data_ : copy_.data();
        const Want want = stream_->attempt(step_, data, size_, n, ec);
        if (want == Want::nothing) {
            finish(ec, n, first);
            return;
        }
        auto& socket = stream_->socket_;
        const auto executor = net::get_associated_executor(handler_, socket.get_executor());
        // The binder hands this operation's allocator and cancellation slot on to the wait.
        socket.async_wait(want == Want::read ? net::socket_base::wait_read : net::socket_base::wait_write,
                          net::bind_executor(executor, std::move(*this)));
    }

    void finish(error_code ec, std::size_t n, bool first) {
        constexpr bool with_size = std::is_invocable_v<Handler&, error_code, std::size_t>;
        if (first) {
            const auto executor = net::get_associated_executor(handler_, stream_->socket_.get_executor());
            if constexpr (with_size)
                net::post(executor, beast::bind_front_handler(std::move(handler_), ec, n));
            else
                net::post(executor, beast::bind_front_handler(std::move(handler_), ec));
            return;
        }
        if constexpr (with_size)
            handler_(ec, n);
        else
            handler_(ec);
    }

    TlsStream* stream_;
    std::uint64_t generation_;
    Step step_;
    void* data_;
    std::size_t size_;
    Copy<Handler> copy_;
    Handler handler_;
};

template <class Handler>
void TlsStream::start(Step step, void* data, std::size_t size, Copy<std::decay_t<Handler>> copy,
                      error_code failed, Handler&& handler) {
    using Decayed = std::decay_t<Handler>;
    Decayed owned(std::forward<Handler>(handler));
    Op<Decayed>(*this, step, data, size, std::move(copy), std::move(owned)).begin(failed);
}

}  // namespace framework
