#pragma once
// The base of every network connection, incoming or outgoing, plain or TLS: one
// asynchronous stream with a fixed read buffer, a name for log lines, a strand and
// the read loop that hands received bytes to the derived class's hooks.
//
// A session is created with std::make_shared and lives exactly as long as some
// pending asynchronous operation (or an owner) holds a shared pointer to it. Every
// completion of a session runs on its strand, so the hooks of one connection never
// run at the same time.
//
// The transport's small interface, the same over TCP and TLS, so that the HTTP code never asks
// which one it runs on: start (`accept`, `connect`, `renew`), "send these buffers now, or
// say how far you got" (`try_send`, `try_send_message`), "read what is there now"
// (`try_receive`, through `read_now`), and shut down (`shutdown`, `end_after_write`). What a
// transport can do beyond that it declares as constants of its stream (kSendsAtOnce,
// kSplices, ...), which the templates ask instead of its type: a plain socket sends and
// receives at once without waiting; a TLS stream answers "not now" (nothing taken), as its
// records go out and come in through its operations only.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_static_buffer.hpp>
#include <boost/beast/http/write.hpp>

#include "common/idle_memory.hpp"
#include "network/namespaces.hpp"
#include "network/nonblocking_socket.hpp"

namespace framework {

// No session of either transport is live (any thread). Sessions tell common/idle_memory when
// they come, and the loops' heartbeats ask this, so that a burst's memory is given back once
// none is left.
bool no_live_sessions();

// A session's name for log lines, its terminating zero included.
constexpr std::size_t kSessionNameSize = 48;

// Writes "<base>(<count>)" into `name`, cut to kSessionNameSize - 1 characters, as snprintf
// would with "%.*s(%zu)": every connection is named so, and the formatter cost as much as the
// rest of a session's construction.
void format_name(char (&name)[kSessionNameSize], std::string_view base, std::size_t count);

template <class Stream, class Endpoint>
class Session : public std::enable_shared_from_this<Session<Stream, Endpoint>> {
public:
    using stream_type = Stream;
    using endpoint_type = Endpoint;
    using error_code = boost::system::error_code;

    static constexpr std::size_t kBufferSize = 16384;
    static constexpr std::size_t kNameSize = kSessionNameSize;

    // The transport's capabilities, as its stream declares them (TcpSocket, TlsStream).
    static constexpr bool kSendsAtOnce = Stream::kSendsAtOnce;
    static constexpr bool kSplices = Stream::kSplices;
    static constexpr bool kJoinsLoopLate = Stream::kJoinsLoopLate;
    static constexpr bool kHandshakes = Stream::kHandshakes;
    static constexpr bool kRenewsAtOnce = Stream::kRenewsAtOnce;

    // Live sessions of this stream type in the process, accepted and outgoing alike.
    static inline std::atomic<std::size_t> count_{0};

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    virtual ~Session();

    // Starts an outgoing connection to a resolved endpoint (client sessions).
    virtual void connect(const Endpoint& endpoint) = 0;
    // Starts an accepted connection (server sessions); called once by the accept callback.
    virtual void accept() = 0;
    // Where the bytes of a read went: the read buffer, a direct_space or a body_pipe.
    enum class Into { buffer, direct, pipe };

    // Starts one read into the given free space of the read buffer or, Into::direct, into a
    // direct_space.
    void read_impl(const net::mutable_buffer& space, Into into = Into::buffer);
    // The connection is ready, or failed. False ends it.
    virtual bool on_connect(error_code& ec) = 0;
    // Received data (all unconsumed bytes, the hook consumes from the buffer's front),
    // or a failed read. False ends the connection with the error as the hook left it.
    virtual bool on_read(error_code& ec, const net::const_buffer& data) = 0;
    // Room of the hook's own for the next bytes, asked whenever the read buffer is empty: a
    // body of known length is read straight into its place instead of through the read
    // buffer. Empty: the next read goes to the read buffer.
    virtual net::mutable_buffer direct_space() { return {}; }
    // A read into the last direct_space took `n` bytes (0 when it failed); `on_read` follows
    // with the read buffer (empty), as after any read.
    virtual void on_direct(std::size_t n) {}
    // A pipe of the hook's own for the next bytes of a plain stream, asked before direct_space:
    // up to `room` bytes of a body are moved there from the socket without passing through the
    // process. Null: no pipe.
    virtual BodyPipe* body_pipe(std::size_t& room) { return nullptr; }
    // A move into the body_pipe took `n` bytes; `on_read` follows, as after any read.
    virtual void on_piped(std::size_t n) {}
    // The body_pipe has no slot left for the bytes the socket holds (they came in many small
    // pieces): the hook takes what the pipe holds into memory and offers no pipe from then on.
    // False ends the connection.
    virtual bool on_pipe_full() { return false; }
    // Ends the connection; may be called more than once.
    virtual void shutdown(error_code ec) = 0;
    // The answer (or the last write) is out: nothing more goes out and nothing more is read.
    virtual void end_after_write(error_code ec) = 0;
    // A client that connects again makes the stream ready for a new connection, once the
    // transport can take one (kRenewsAtOnce, else nothing of the last one is pending).
    // `next_request`: the first attempt of a further request, not a further address.
    virtual void renew(bool next_request) = 0;
    // The connection has ended and its socket is closed after a closing handshake (a transport
    // that handshakes: at the end of its shutdown, on the strand); a client that connects again
    // waits for it. A plain socket closes at once and never calls it.
    virtual void on_closed() {}

    void on_connect_impl(error_code ec);
    void on_read_impl(error_code ec, std::size_t n, Into into = Into::buffer);

    // Sends what the transport takes of `buffers` now, without waiting: true with the bytes
    // taken in `sent` (0 and a failure in `ec`); false when it takes nothing now (a full socket;
    // a TLS stream always). `last`: nothing follows on the connection, which `end_after_write`
    // ends; the last segment is held back to go out with its FIN.
    template <class Buffers>
    bool try_send(const Buffers& buffers, std::size_t& sent, error_code& ec, bool last = false) {
        sent = 0;
        if constexpr (!kSendsAtOnce) {
            return false;
        } else {
            const bool took = send_buffers_now(stream, buffers, sent, ec, last);
            if (last && sent > 0) held_back = true;
            return took;
        }
    }
    // Sends a whole message that is not chunked, header and body, now (send_message_now): true
    // when that is the end of it (all sent, or `ec`); false with the count `sent` when the rest
    // must wait, and at once, nothing sent, on a TLS stream. `last` as for try_send.
    template <class Message>
    bool try_send_message(const Message& message, std::size_t& sent, error_code& ec, bool last = false) {
        sent = 0;
        if constexpr (!kSendsAtOnce) {
            return false;
        } else {
            const bool done = send_message_now(stream, message, sent, ec, last);
            if (last && sent > 0) held_back = true;
            return done;
        }
    }
    // Receives what is there now into `space`: true when that ended (`n` bytes, or eof or a
    // failure in `ec`), false when nothing is there yet, and at once on a TLS stream.
    bool try_receive(const net::mutable_buffer& space, std::size_t& n, error_code& ec) {
        n = 0;
        if constexpr (!kSendsAtOnce)
            return false;
        else
            return receive_now(stream, space, n, ec);
    }
    // The one way out for a message the connection sends (an answer, the interim answer), over
    // either transport. Most messages go whole at once, from where they are kept
    // (try_send_message); a chunked one (not `header_only`) goes through `sr`, a Beast
    // serializer made here on it, as far as the transport takes it now. What is not taken now
    // follows by a write as the socket takes more (send_rest). `header_only`: the message goes
    // without body (a chunked answer to HEAD, a 304), where the serializer would add a last
    // chunk. `last` as for try_send. `done(ec)` follows once: inline when all went at once, else
    // on the strand, the session held alive meanwhile. The message and `sr` are kept until then.
    template <class Message, class Serializer, class Done>
    void send(const Message& message, std::optional<Serializer>& sr, bool header_only, bool last, Done&& done) {
        error_code ec;
        if (message.chunked() && !header_only) {
            sr.emplace(message);
            if (send_serialized_now(*sr, ec))
                done(ec);
            else
                send_later(*sr, header_only, std::forward<Done>(done));
            return;
        }
        std::size_t sent = 0;
        if (try_send_message(message, sent, ec, last))
            done(ec);
        else
            send_rest(message, sr, sent, header_only, std::forward<Done>(done));
    }
    // The rest of a message whose first `sent` bytes went out at once (by `send`, or from the
    // caller's own parts of it): through `sr`, made here on the message and stepped past them,
    // by a write as the socket takes more. `done` as for `send`.
    template <class Message, class Serializer, class Done>
    void send_rest(const Message& message, std::optional<Serializer>& sr, std::size_t sent, bool header_only,
                   Done&& done) {
        sr.emplace(message);
        error_code ec;
        skip_sent(*sr, sent, ec);
        if (ec)
            done(ec);
        else
            send_later(*sr, header_only, std::forward<Done>(done));
    }
    // Switches Nagle's algorithm off, once for a connection: none of the pieces of an answer
    // written in several may wait for the peer's acknowledgement of the last.
    void set_no_delay() {
        if (no_delay) return;
        no_delay = true;
        error_code ignored;
        beast::get_lowest_layer(stream).set_option(net::ip::tcp::no_delay(true), ignored);
    }

    // The room for the next read of a body: the read buffer's size, or what the socket holds
    // already when that is more. A body that arrives faster than that a turn is taken in a few
    // reads; small reads of a large backlog cost the loopback a window update each and made the
    // body path a quarter slower.
    std::size_t read_step() {
        error_code ec;
        const std::size_t queued = beast::get_lowest_layer(stream).available(ec);
        return ec ? kBufferSize : std::max(kBufferSize, queued);
    }

    net::io_context& get_context() { return strand.context(); }
    const char* get_name() const { return name; }

protected:
    template <class... Args>
    Session(bool client, std::string_view base, net::io_context& io, Args&&... stream_args)
        : stream(std::forward<Args>(stream_args)...), is_client(client), strand(io) {
        const std::size_t count = ++count_;
        idle_memory::note_live(count);
        format_name(name, base, count);
    }

    // Logs a real failure ("%s: %s" at level 3); end of stream and aborts are silent.
    void log_failure(const error_code& ec) const;
    // Sends as much of a serialized message as the transport takes now: true when it is
    // finished (all sent, or failed with `ec`), false when the rest must wait for a write.
    template <class Serializer>
    bool send_serialized_now(Serializer& sr, error_code& ec) {
        while (!sr.is_done()) {
            std::size_t sent = 0;
            bool full = false;
            sr.next(ec, [&](error_code& next_ec, const auto& buffers) { full = !try_send(buffers, sent, next_ec); });
            if (ec) return true;
            if (sent > 0) sr.consume(sent);
            if (full || sent == 0) return false;
        }
        return true;
    }
    // The rest of a serialized message by a write operation, in pieces as the peer acknowledges:
    // none may wait for an acknowledgement.
    template <class Serializer, class Done>
    void send_later(Serializer& sr, bool header_only, Done&& done) {
        set_no_delay();
        auto handler = net::bind_executor(
            strand, [self = this->shared_from_this(), done = std::forward<Done>(done)](error_code ec, std::size_t) mutable {
                done(ec);
            });
        if (header_only)
            http::async_write_header(stream, sr, std::move(handler));
        else
            http::async_write(stream, sr, std::move(handler));
    }
    // Starts the read loop's next read: into the hook's pipe, its direct space or the read buffer.
    void read_next();
    // The next read into the hook's pipe: at once, or once the socket has bytes.
    void read_piped(BodyPipe& pipe, std::size_t room);

    Stream stream;
    bool is_client;
    // Set once the stream can no longer carry data (socket closed, TLS closing).
    bool closing = false;
    // Set by a hook that expects the peer's next bytes, or its end, to be there already: the
    // next read of a plain stream is made at once and handled inline, where an asynchronous
    // read that completes at once would wait for the loop's next turn. Set at most once for a
    // connection and once for an answer, so inline reads nest no deeper than that. A TLS
    // stream reads nothing at once: its next read is made as any other.
    bool read_now = false;
    // Set by a hook that has what it needs and now waits for something else (a server with its
    // whole request, waiting for the answer): the next read of a plain stream starts on the
    // loop's next turn, after the completions already due. An upstream's answer is often due
    // already; it is written and the socket closed first, and the read, finding the socket
    // closed, never makes it join epoll. Until the read starts, its posted handler holds the
    // session, as the read would.
    bool read_later = false;
    bool no_delay = false;  // Nagle's algorithm is off on the current socket
    bool held_back = false;  // a last segment waits for the FIN (try_send, try_send_message)
    // A move into the hook's pipe is under way: the read loop's next one waits for the socket,
    // so that a steady stream of bytes never nests the hooks deeper.
    bool filling = false;
    beast::flat_static_buffer<kBufferSize> buffer;
    char name[kNameSize];
    net::io_context::strand strand;
};

using TcpStream = TcpSocket;

extern template class Session<TcpStream, net::ip::tcp::endpoint>;

// The io_context behind an accepted socket.
net::io_context& context_of(TcpSocket& socket);

}  // namespace framework
