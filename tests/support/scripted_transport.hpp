#pragma once
// A transport without sockets, for driving the HTTP connections through chosen orders of events:
// a stream whose peer is a `Wire` the test scripts (bytes and its end delivered when the test
// says, writes taken in the pieces the test says, a reset), and a session over it as TcpSession
// is over a socket. Nothing waits: every operation completes when the test acts, through the
// loop, on the handler's own executor (the connection's strand).
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_range.hpp>

#include "network/namespaces.hpp"
#include "network/session.hpp"
#include "network/transport.hpp"

namespace scripted {

using error_code = boost::system::error_code;

// A completion handler kept until the peer acts; move-only, as Asio's handlers are.
template <class... Args>
class Pending {
public:
    Pending() = default;
    template <class Handler>
    explicit Pending(net::io_context& io, Handler&& handler)
        : call_(std::make_unique<Model<std::decay_t<Handler>>>(io, std::forward<Handler>(handler))) {}
    explicit operator bool() const { return static_cast<bool>(call_); }
    // Completes through the handler's own executor, never inline.
    void complete(Args... args) {
        auto call = std::move(call_);
        if (call) call->post(args...);
    }

private:
    struct Concept {
        virtual ~Concept() = default;
        virtual void post(Args... args) = 0;
    };
    template <class Handler>
    struct Model : Concept {
        Model(net::io_context& io, Handler&& h) : io(io), handler(std::move(h)) {}
        void post(Args... args) override {
            const auto executor = net::get_associated_executor(handler, io.get_executor());
            net::post(executor, beast::bind_front_handler(std::move(handler), args...));
        }
        net::io_context& io;
        Handler handler;
    };
    std::unique_ptr<Concept> call_;
};

// The other end of a scripted connection, and what it saw.
struct Wire {
    explicit Wire(net::io_context& io) : io(io) {}

    net::io_context& io;
    // What the peer has sent and the connection not yet read.
    std::string inbound;
    bool peer_ended = false;  // the peer's end of stream follows `inbound`
    bool peer_reset = false;  // the connection is reset: reads and writes fail
    // What the connection wrote, in order.
    std::string outbound;
    // How many bytes a send that does not wait takes (all of them when unset).
    std::optional<std::size_t> takes_at_once;
    bool shut_send = false;     // the connection shut its sending side
    bool shut_receive = false;  // ... its receiving side: its reads end
    bool closed = false;        // ... and closed
    std::size_t taken = 0;      // bytes the connection has read
    bool connect_started = false;

    // A read waiting for the peer, and a write waiting for the peer to take its bytes.
    net::mutable_buffer read_space;
    Pending<error_code, std::size_t> read;
    std::string write_bytes;
    Pending<error_code, std::size_t> write;
    Pending<error_code> connect;

    // ---- What the peer does.
    void send(std::string_view bytes) {
        inbound.append(bytes);
        complete_read();
    }
    void end() {
        peer_ended = true;
        complete_read();
    }
    void reset() {
        peer_reset = true;
        complete_read();
        if (write) write.complete(net::error::broken_pipe, 0);
    }
    // The waiting write takes `n` of its bytes (all of them for npos).
    void take(std::size_t n = std::string::npos) {
        if (!write) return;
        n = std::min(n, write_bytes.size());
        outbound.append(write_bytes, 0, n);
        write_bytes.clear();
        write.complete({}, n);
    }
    void accept_connect(error_code ec = {}) {
        if (connect) connect.complete(ec);
    }

    // ---- What the stream asks.
    void complete_read() {
        if (!read) return;
        if (peer_reset) {
            read.complete(net::error::connection_reset, 0);
        } else if (shut_receive) {
            read.complete(net::error::eof, 0);
        } else if (!inbound.empty()) {
            const std::size_t n = std::min(read_space.size(), inbound.size());
            std::memcpy(read_space.data(), inbound.data(), n);
            inbound.erase(0, n);
            taken += n;
            read.complete({}, n);
        } else if (peer_ended) {
            read.complete(net::error::eof, 0);
        }
    }
    // Ends what is pending as aborted (a cancel, a close).
    void abort() {
        if (read) read.complete(net::error::operation_aborted, 0);
        if (write) {
            write_bytes.clear();
            write.complete(net::error::operation_aborted, 0);
        }
        if (connect) connect.complete(net::error::operation_aborted);
    }
    bool idle() const { return !read && !write && !connect; }
};

// The stream over a Wire. `AtOnce`: it sends and receives without waiting, as a plain socket
// does; otherwise only through its operations, as a TLS stream does.
template <bool AtOnce>
class Stream {
public:
    using executor_type = net::io_context::executor_type;

    static constexpr bool kSendsAtOnce = AtOnce;
    static constexpr bool kSplices = false;
    static constexpr bool kHandshakes = false;
    static constexpr bool kRenewsAtOnce = true;
    static constexpr std::size_t kMaxPieces = 64;

    explicit Stream(std::shared_ptr<Wire> wire) : wire_(std::move(wire)) {}

    executor_type get_executor() { return wire_->io.get_executor(); }
    bool is_open() const { return !wire_->closed; }
    void close(error_code& ec) {
        ec = {};
        if (wire_->closed) return;
        wire_->closed = true;
        wire_->abort();
    }
    void cancel(error_code& ec) {
        ec = {};
        wire_->abort();
    }
    void shutdown(net::socket_base::shutdown_type what, error_code& ec) {
        ec = {};
        if (what != net::socket_base::shutdown_receive) wire_->shut_send = true;
        if (what != net::socket_base::shutdown_send) {
            // As a socket's: a read waiting, or made later, ends as at the peer's end.
            wire_->shut_receive = true;
            wire_->complete_read();
        }
    }
    void set_no_delay(error_code& ec) { ec = {}; }
    std::size_t available(error_code& ec) {
        ec = {};
        return wire_->inbound.size();
    }
    net::ip::tcp::endpoint remote_endpoint() { return {net::ip::make_address("127.0.0.1"), 1}; }

    bool receive_now(const net::mutable_buffer& space, std::size_t& n, error_code& ec) {
        n = 0;
        ec = {};
        if (!AtOnce) return false;
        Wire& w = *wire_;
        if (w.closed) {
            ec = net::error::bad_descriptor;
        } else if (w.peer_reset) {
            ec = net::error::connection_reset;
        } else if (w.shut_receive) {
            ec = net::error::eof;
        } else if (!w.inbound.empty()) {
            n = std::min(space.size(), w.inbound.size());
            std::memcpy(space.data(), w.inbound.data(), n);
            w.inbound.erase(0, n);
            w.taken += n;
        } else if (w.peer_ended) {
            ec = net::error::eof;
        } else {
            return false;
        }
        return true;
    }
    template <class Buffers>
    bool send_now(const Buffers& buffers, std::size_t& sent, error_code& ec, bool = false) {
        sent = 0;
        ec = {};
        if (!AtOnce) return false;
        Wire& w = *wire_;
        if (w.closed || w.shut_send || w.peer_reset) {
            ec = net::error::broken_pipe;
            return true;
        }
        std::size_t room = w.takes_at_once.value_or(std::string::npos);
        if (room == 0) return false;
        for (const auto b : beast::buffers_range_ref(buffers)) {
            const std::size_t n = std::min(room, b.size());
            w.outbound.append(static_cast<const char*>(b.data()), n);
            sent += n;
            room -= n;
            if (room == 0) break;
        }
        return true;
    }

    template <class Buffers, class Handler>
    void async_read_some(const Buffers& buffers, Handler&& handler) {
        Wire& w = *wire_;
        Pending<error_code, std::size_t> pending(w.io, std::forward<Handler>(handler));
        if (w.closed || w.read) {
            pending.complete(w.closed ? net::error::bad_descriptor : net::error::in_progress, 0);
            return;
        }
        w.read_space = *net::buffer_sequence_begin(buffers);
        w.read = std::move(pending);
        w.complete_read();
    }
    template <class Buffers, class Handler>
    void async_write_some(const Buffers& buffers, Handler&& handler) {
        Wire& w = *wire_;
        Pending<error_code, std::size_t> pending(w.io, std::forward<Handler>(handler));
        if (w.closed || w.shut_send || w.peer_reset || w.write) {
            pending.complete(w.write ? net::error::in_progress : net::error::broken_pipe, 0);
            return;
        }
        w.write_bytes.clear();
        for (const auto b : beast::buffers_range_ref(buffers))
            w.write_bytes.append(static_cast<const char*>(b.data()), b.size());
        w.write = std::move(pending);
    }
    template <class Handler>
    void async_connect(const net::ip::tcp::endpoint&, Handler&& handler, bool = false) {
        Wire& w = *wire_;
        w.closed = false;
        w.shut_send = false;
        w.shut_receive = false;
        w.connect_started = true;
        w.connect = Pending<error_code>(w.io, std::forward<Handler>(handler));
    }

private:
    std::shared_ptr<Wire> wire_;
};

// The session over a scripted stream, as TcpSession is over a socket.
template <bool AtOnce>
class Session : public framework::Session<Stream<AtOnce>> {
public:
    using base_type = framework::Session<Stream<AtOnce>>;
    using typename base_type::endpoint_type;
    using typename base_type::error_code;
    static constexpr const char* kTransportName = "scripted";

    // An accepted connection ("worker").
    Session(std::shared_ptr<Wire> wire, bool client)
        : base_type(client, client ? "client" : "worker", wire->io, wire) {}
    // A connection out ("client"), as HttpClientT makes its transport.
    Session(net::io_context&, std::shared_ptr<Wire> wire) : Session(std::move(wire), true) {}

    void accept() override {
        this->buffer.clear();
        error_code ec;
        if (!this->on_connect(ec)) {
            this->shutdown(ec);
            return;
        }
        this->pace = framework::ReadPace::now;
        net::dispatch(this->strand, [this, self = this->shared_from_this()] {
            this->read_impl(this->buffer.prepare(base_type::kBufferSize));
        });
    }
    void handshake(error_code ec) { this->on_connect_impl(ec); }
    bool is_closing() const { return false; }
    void shutdown(error_code ec) override {
        error_code ignored;
        if (!this->stream.is_open()) return;
        if (this->is_client) {
            this->stream.shutdown(net::socket_base::shutdown_send, ignored);
            this->stream.close(ignored);
        } else {
            this->stream.shutdown(net::socket_base::shutdown_receive, ignored);
        }
    }
    void end_after_write(error_code) override {
        error_code ignored;
        if (!this->stream.is_open()) return;
        this->stream.shutdown(net::socket_base::shutdown_send, ignored);
        this->stream.close(ignored);
    }
    void renew(bool) {
        error_code ignored;
        if (this->stream.is_open()) this->stream.close(ignored);
    }
};

static_assert(framework::Stream<Stream<true>>);
static_assert(framework::Stream<Stream<false>>);
static_assert(framework::Transport<Session<true>>);
static_assert(framework::Transport<Session<false>>);

}  // namespace scripted
