#pragma once
// The base of every network connection, incoming or outgoing, plain or TLS: one asynchronous
// stream with a fixed read buffer, a name for log lines, a strand, the read loop that hands
// received bytes to the derived class's hooks, and the one way out for what it sends (`send`).
//
// A session is created with std::make_shared and lives exactly as long as some pending
// asynchronous operation (or an owner) holds a shared pointer to it. Every completion of a
// session runs on its strand, so the hooks of one connection never run at the same time.
//
// The stream is any type of the Stream concept (network/transport.hpp): TcpSocket, TlsStream,
// or a test's scripted stream. What it can do beyond reading and writing it declares as
// constants (kSendsAtOnce, kSplices, ...), which this class asks instead of its type: a plain
// socket sends and receives at once without waiting; a TLS stream answers "not now" (nothing
// taken), as its records go out and come in through its operations only.
//
// The member templates are defined here: the program's two streams are instantiated once, in
// session.cpp; a test instantiates them over its scripted stream.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_static_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/write.hpp>

#include "common/idle_memory.hpp"
#include "common/lifetime.hpp"
#include "common/syslog.hpp"
#include "network/body_pipe.hpp"
#include "network/namespaces.hpp"
#include "network/transport.hpp"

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

// How the read loop makes its next read; set by the hooks, used once.
enum class ReadPace : std::uint8_t {
    // An asynchronous read (a move into the hook's pipe is tried at once first).
    usual,
    // The peer's next bytes, or its end, are most likely there already: a plain stream reads at
    // once and the hooks run inline, where an asynchronous read that completes at once would
    // wait for the loop's next turn. Set at most once for a connection and once for an answer,
    // so inline reads nest no deeper than that.
    now,
    // The hook has what it needs and waits for something else (a server with its whole request):
    // no further read. The connection lives on while something holds it (its owner, its time
    // limit), and a plain socket never joins the loop's epoll for a read that would only see
    // stray bytes or the peer's end.
    stop,
    // Inside the hooks of a move into the pipe: the next move waits for the socket, so that a
    // steady stream of bytes never nests the hooks deeper.
    nested,
};

template <Stream StreamType>
class Session : public std::enable_shared_from_this<Session<StreamType>> {
public:
    using stream_type = StreamType;
    using endpoint_type = net::ip::tcp::endpoint;
    using error_code = boost::system::error_code;

    static constexpr std::size_t kBufferSize = 16384;
    static constexpr std::size_t kNameSize = kSessionNameSize;

    // The transport's abilities, as its stream declares them.
    static constexpr bool kSendsAtOnce = StreamType::kSendsAtOnce;
    static constexpr bool kSplices = StreamType::kSplices;
    static constexpr bool kHandshakes = StreamType::kHandshakes;
    static constexpr bool kRenewsAtOnce = StreamType::kRenewsAtOnce;

    // Live sessions of this stream type in the process, accepted and outgoing alike.
    static inline std::atomic<std::size_t> count_{0};

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    virtual ~Session() {
        Syslog::log(Syslog::kDebug, "~%s", name);
        --count_;
        error_code ignored;
        if (stream.is_open()) stream.close(ignored);
    }

    // Starts an accepted connection (server sessions); called once by the accept callback. An
    // outgoing one is made by its owner (HttpClientT): the stream's async_connect, then the
    // transport's handshake.
    virtual void accept() = 0;
    // The connection is ready, or failed. False ends it.
    virtual bool on_connect(error_code& ec) = 0;
    // Received data (all unconsumed bytes, the hook consumes from the buffer's front), or a
    // failed read (eof for the peer's end). False ends the read loop: `on_read_end` follows with
    // the error as the hook left it.
    virtual bool on_read(error_code& ec, const net::const_buffer& data) = 0;
    // The read loop has ended: the hook said so, or a read failed. By default the connection
    // ends; a server that still owes an answer keeps it until the answer is out.
    virtual void on_read_end(error_code ec) { shutdown(ec); }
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
    // The connection has ended and its socket is closed after a closing handshake (a transport
    // that handshakes: at the end of its shutdown, on the strand); a client that connects again
    // waits for it. A plain socket closes at once and never calls it.
    virtual void on_closed() {}

    // ---- The one way out: every byte a connection sends leaves by `send` or `send_parts`.
    //
    // A message that is not chunked goes whole at once where the transport takes it (one
    // sendmsg straight from its fields and body); a chunked one (not `header_only`) goes through
    // `sr`, a Beast serializer made here on it, as far as the transport takes it now. What is not
    // taken now follows by a write as the socket takes more. `header_only`: the message goes
    // without body (a chunked answer to HEAD, a 304), where the serializer would add a last
    // chunk. `last`: nothing follows on the connection, which `end_after_write` ends; the last
    // segment is held back to go out with its FIN. `tail`: a pipe whose bytes follow the
    // message's (a plain stream only), moved into the socket as it takes them. `done(ec)`
    // follows once: inline when all went at once, else on the strand, the session held alive
    // meanwhile. The message, `sr` and the pipe are kept by the caller until then.
    template <class Message, class Serializer, class Done>
    void send(const Message& message, std::optional<Serializer>& sr, bool header_only, bool last, Done&& done,
              BodyPipe* tail = nullptr);
    // A message the caller has as `parts` (a header written by hand and a body): sent from them
    // when the transport takes them whole now; otherwise `make()` builds the same message, whose
    // rest goes as `send`'s does. `header_only`, `last` and `done` as for `send`.
    template <class Parts, class Make, class Serializer, class Done>
    void send_parts(const Parts& parts, Make&& make, std::optional<Serializer>& sr, bool header_only, bool last,
                    Done&& done);

    // Switches Nagle's algorithm off (once for a connection, the stream keeps track): none of
    // the pieces of a message written in several may wait for the peer's acknowledgement.
    void set_no_delay() {
        error_code ignored;
        stream.set_no_delay(ignored);
    }
    // Ends what is pending on the stream (operation_aborted): a write that may not wait longer.
    void cancel_pending() {
        error_code ignored;
        stream.cancel(ignored);
    }

    // The room for the next read of a body: the read buffer's size, or what the socket holds
    // already when that is more. A body that arrives faster than that a turn is taken in a few
    // reads; small reads of a large backlog cost the loopback a window update each and made the
    // body path a quarter slower.
    std::size_t read_step() {
        error_code ec;
        const std::size_t queued = stream.available(ec);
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

    // Where the bytes of a read went: the read buffer, a direct_space or a body_pipe.
    enum class Into { buffer, direct, pipe };

    // The transport's connection is ready, or failed (`ec`): `on_connect`, then the read loop.
    void on_connect_impl(error_code ec);
    // Starts one read into the given free space of the read buffer or, Into::direct, into a
    // direct_space.
    void read_impl(const net::mutable_buffer& space, Into into = Into::buffer);
    // A read has completed: the read loop's step.
    void on_read_impl(error_code ec, std::size_t n, Into into = Into::buffer);

    // Logs a real failure ("%s: %s" at level 3); end of stream and aborts are silent.
    void log_failure(const error_code& ec) const {
        if (!ec || ec == net::error::eof || ec == net::error::operation_aborted) return;
        if (Syslog::get_log_level() < Syslog::kError) return;
        // Logged from one place per side, so that the rate bound counts two kinds: a flood of
        // clients' bad requests never hides the failures of the requests sent on (an upstream's
        // refused connection), nor the other way round.
        const std::string text = ec.message();
        if (is_client)
            Syslog::log(Syslog::kError, "%s: %s", name, text.c_str());
        else
            Syslog::log(Syslog::kError, "%s: %s", name, text.c_str());
    }

    StreamType stream;
    // The session connects out (a client's request) rather than being accepted: fixed when it
    // is made, it chooses how the transport shuts down.
    const bool is_client;
    ReadPace pace = ReadPace::usual;
    beast::flat_static_buffer<kBufferSize> buffer;
    char name[kNameSize];
    net::io_context::strand strand;

private:
    // Sends what the transport takes of `buffers` now, without waiting: true with the bytes
    // taken in `sent` (0 and a failure in `ec`); false when it takes nothing now (a full socket;
    // a TLS stream always).
    template <class Buffers>
    bool try_send(const Buffers& buffers, std::size_t& sent, error_code& ec, bool last) {
        sent = 0;
        if constexpr (!kSendsAtOnce)
            return false;
        else
            return stream.send_now(buffers, sent, ec, last);
    }
    // Sends a whole message that is not chunked, header and body, in one call now, straight
    // from where they are kept: true when that is the end of it (all sent, or `ec`); false with
    // the count `sent` when the rest must wait (a full socket, more pieces than one call takes),
    // and at once, nothing sent, on a TLS stream. The serializer's layered views of the same
    // buffers cost as much as the rest of a message's own work together.
    template <class Message>
    bool try_send_message(const Message& message, std::size_t& sent, error_code& ec, bool last);
    // Receives what is there now into `space`: true when that ended (`n` bytes, or eof or a
    // failure in `ec`), false when nothing is there yet, and at once on a TLS stream.
    bool try_receive(const net::mutable_buffer& space, std::size_t& n, error_code& ec) {
        n = 0;
        if constexpr (!kSendsAtOnce)
            return false;
        else
            return stream.receive_now(space, n, ec);
    }
    // Sends as much of a serialized message as the transport takes now: true when it is
    // finished (all sent, or failed with `ec`), false when the rest must wait for a write.
    template <class Serializer>
    bool send_serialized_now(Serializer& sr, error_code& ec);
    // The rest of a message whose first `sent` bytes went out at once: through `sr`, made here
    // on the message and stepped past them, by a write as the socket takes more.
    template <class Message, class Serializer, class Done>
    void send_rest(const Message& message, std::optional<Serializer>& sr, std::size_t sent, bool header_only,
                   Done&& done, BodyPipe* tail);
    // The rest of a serialized message by a write operation, in pieces as the peer acknowledges:
    // none may wait for an acknowledgement.
    template <class Serializer, class Done>
    void send_later(Serializer& sr, bool header_only, Done&& done, BodyPipe* tail);
    // The message is out (or failed): the pipe's bytes follow, then `done`.
    template <class Done>
    void send_tail(error_code ec, BodyPipe* tail, Done&& done);
    // Starts the read loop's next read: into the hook's pipe, its direct space or the read buffer.
    void read_next();
    // The next read into the hook's pipe: at once, or once the socket has bytes.
    void read_piped(BodyPipe& pipe, std::size_t room);
};

// Steps a new serializer of the same message past its first `sent` bytes, which have gone
// out already.
template <class Serializer>
void skip_sent(Serializer& sr, std::size_t sent, boost::system::error_code& ec) {
    while (sent > 0 && !sr.is_done()) {
        std::size_t size = 0;
        sr.next(ec, [&](boost::system::error_code&, const auto& buffers) { size = beast::buffer_bytes(buffers); });
        if (ec || size == 0) return;
        const std::size_t step = std::min(size, sent);
        sr.consume(step);
        sent -= step;
    }
}

// ---- Definitions

template <Stream StreamType>
void Session<StreamType>::on_connect_impl(error_code ec) {
    buffer.clear();
    if (on_connect(ec))
        read_impl(buffer.prepare(kBufferSize));
    else
        shutdown(ec);
}

template <Stream StreamType>
void Session<StreamType>::on_read_impl(error_code ec, std::size_t n, Into into) {
    if (into == Into::direct)
        on_direct(n);
    else if (into == Into::pipe)
        on_piped(n);
    else
        buffer.commit(n);
    const bool failed = static_cast<bool>(ec);
    if (!on_read(ec, buffer.data()) || failed) {
        // A failed read always ends the loop: reading again would only fail again.
        on_read_end(ec);
        return;
    }
    // A hook that answered and closed the socket at once (a short answer written in full)
    // ends the loop here: a read on the closed socket could only fail.
    if (!stream.is_open()) return;
    if (pace == ReadPace::stop) {
        pace = ReadPace::usual;
        return;
    }
    read_next();
}

template <Stream StreamType>
void Session<StreamType>::read_next() {
    if (buffer.size() == 0) {
        if constexpr (kSplices) {
            std::size_t room = 0;
            if (BodyPipe* pipe = body_pipe(room); pipe && room > 0) {
                read_piped(*pipe, room);
                return;
            }
        }
        if (const net::mutable_buffer room = direct_space(); room.size() > 0) {
            read_impl(room, Into::direct);
            return;
        }
    }
    const std::size_t space = buffer.max_size() - buffer.size();
    if (space == 0) {
        // The hook keeps a full buffer and waits for more: nothing more can ever fit
        // (an HTTP header longer than the buffer). End now instead of reading nothing.
        error_code ec = http::error::header_limit;
        on_read(ec, buffer.data());
        on_read_end(ec);
        return;
    }
    read_impl(buffer.prepare(space));  // moves unconsumed bytes to the front when needed
}

template <Stream StreamType>
void Session<StreamType>::read_piped(BodyPipe& pipe, std::size_t room) {
    if constexpr (kSplices) {
        if (pace != ReadPace::nested) {
            std::size_t n = 0;
            error_code ec;
            const BodyPipe::Fill result = pipe.fill(stream.native_handle(), room, n, ec);
            if (result == BodyPipe::Fill::full) {
                if (n > 0) on_piped(n);
                if (!on_pipe_full()) {
                    on_read_end(error_code(net::error::no_buffer_space));
                    return;
                }
                read_next();  // on in memory: the hook offers no pipe now
                return;
            }
            if (result == BodyPipe::Fill::ended || n > 0) {
                // The bytes are in the pipe already: the hooks see them as after a read.
                pace = ReadPace::nested;
                on_read_impl(ec, n, Into::pipe);
                if (pace == ReadPace::nested) pace = ReadPace::usual;
                return;
            }
        }
        // The socket held nothing more when last asked (or a move is under way): any byte that
        // comes from now on wakes the wait.
        stream.async_wait(net::socket_base::wait_read,
                          net::bind_executor(strand, [self = hold(this)](error_code ec) {
                              if (ec)
                                  self->on_read_impl(ec, 0, Into::pipe);
                              else if (self->stream.is_open())
                                  self->read_next();
                          }));
    }
}

template <Stream StreamType>
void Session<StreamType>::read_impl(const net::mutable_buffer& space, Into into) {
    // Inline, the hooks run on the caller's thread: only where that is the strand.
    if (pace == ReadPace::now && strand.running_in_this_thread()) {
        pace = ReadPace::usual;
        std::size_t n = 0;
        error_code ec;
        if (try_receive(space, n, ec)) {
            on_read_impl(ec, n, into);
            return;
        }
    }
    // Asio tries the read at once too, and waits for the socket only when it finds nothing: a
    // wait alone would cost the same, an epoll_ctl that re-arms the descriptor in place of that
    // try.
    stream.async_read_some(space, net::bind_executor(strand, [self = hold(this), into](
                                                                 error_code ec, std::size_t n) {
        self->on_read_impl(ec, n, into);
    }));
}

template <Stream StreamType>
template <class Message>
bool Session<StreamType>::try_send_message(const Message& message, std::size_t& sent, error_code& ec, bool last) {
    sent = 0;
    if constexpr (!kSendsAtOnce) {
        return false;
    } else {
        using Fields = typename Message::fields_type;
        const Fields& fields = message;
        // The writer's buffers point into the writer itself: it is made in place.
        std::optional<typename Fields::writer> writer;
        if constexpr (Message::is_request::value)
            writer.emplace(fields, message.version(), message.method());
        else
            writer.emplace(fields, message.version(), message.result_int());
        std::array<net::const_buffer, StreamType::kMaxPieces> pieces;
        std::size_t count = 0;
        std::size_t total = 0;
        const auto add = [&](const auto& buffers) {
            for (const auto b : beast::buffers_range_ref(buffers)) {
                if (b.size() == 0) continue;
                if (count == pieces.size()) return false;
                pieces[count++] = b;
                total += b.size();
            }
            return true;
        };
        if (!add(writer->get()) || !add(message.body().data())) return false;
        if (!stream.send_now(std::span<const net::const_buffer>(pieces.data(), count), sent, ec, last)) return false;
        return ec || sent == total;
    }
}

template <Stream StreamType>
template <class Serializer>
bool Session<StreamType>::send_serialized_now(Serializer& sr, error_code& ec) {
    while (!sr.is_done()) {
        std::size_t sent = 0;
        bool full = false;
        sr.next(ec, [&](error_code& next_ec, const auto& buffers) { full = !try_send(buffers, sent, next_ec, false); });
        if (ec) return true;
        if (sent > 0) sr.consume(sent);
        if (full || sent == 0) return false;
    }
    return true;
}

template <Stream StreamType>
template <class Message, class Serializer, class Done>
void Session<StreamType>::send(const Message& message, std::optional<Serializer>& sr, bool header_only, bool last,
                               Done&& done, BodyPipe* tail) {
    error_code ec;
    if (message.chunked() && !header_only) {
        sr.emplace(message);
        if (send_serialized_now(*sr, ec))
            send_tail(ec, tail, std::forward<Done>(done));
        else
            send_later(*sr, header_only, std::forward<Done>(done), tail);
        return;
    }
    std::size_t sent = 0;
    if (try_send_message(message, sent, ec, last))
        send_tail(ec, tail, std::forward<Done>(done));
    else
        send_rest(message, sr, sent, header_only, std::forward<Done>(done), tail);
}

template <Stream StreamType>
template <class Parts, class Make, class Serializer, class Done>
void Session<StreamType>::send_parts(const Parts& parts, Make&& make, std::optional<Serializer>& sr,
                                     bool header_only, bool last, Done&& done) {
    std::size_t sent = 0;
    error_code ec;
    if (try_send(parts, sent, ec, last) && (ec || sent == beast::buffer_bytes(parts))) {
        done(ec);
        return;
    }
    // What the transport did not take goes out through the message, as any message's rest does.
    send_rest(make(), sr, sent, header_only, std::forward<Done>(done), nullptr);
}

template <Stream StreamType>
template <class Message, class Serializer, class Done>
void Session<StreamType>::send_rest(const Message& message, std::optional<Serializer>& sr, std::size_t sent,
                                    bool header_only, Done&& done, BodyPipe* tail) {
    sr.emplace(message);
    error_code ec;
    skip_sent(*sr, sent, ec);
    if (ec)
        done(ec);
    else
        send_later(*sr, header_only, std::forward<Done>(done), tail);
}

template <Stream StreamType>
template <class Serializer, class Done>
void Session<StreamType>::send_later(Serializer& sr, bool header_only, Done&& done, BodyPipe* tail) {
    set_no_delay();
    auto handler = net::bind_executor(
        strand, [self = hold(this), tail, done = std::forward<Done>(done)](error_code ec, std::size_t) mutable {
            self->send_tail(ec, tail, std::move(done));
        });
    if (header_only)
        http::async_write_header(stream, sr, std::move(handler));
    else
        http::async_write(stream, sr, std::move(handler));
}

template <Stream StreamType>
template <class Done>
void Session<StreamType>::send_tail(error_code ec, BodyPipe* tail, Done&& done) {
    if constexpr (kSplices) {
        if (!ec && tail && tail->size() > 0) {
            std::size_t n = 0;
            if (!tail->drain(stream.native_handle(), n, ec) || (!ec && tail->size() > 0)) {
                // The socket's buffer is full: on once it takes more.
                stream.async_wait(net::socket_base::wait_write,
                                  net::bind_executor(strand, [self = hold(this), tail,
                                                              done = std::forward<Done>(done)](error_code wec) mutable {
                                      self->send_tail(wec, tail, std::move(done));
                                  }));
                return;
            }
        }
    }
    done(ec);
}

}  // namespace framework
