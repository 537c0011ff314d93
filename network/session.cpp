#include "network/session.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <limits>

#include <boost/asio/bind_executor.hpp>
#include <boost/beast/http/error.hpp>

#include "common/syslog.hpp"
#include "network/nonblocking_socket.hpp"
#include "network/tls_stream.hpp"

namespace framework {

bool no_live_sessions() {
    return Session<TcpStream, net::ip::tcp::endpoint>::count_ == 0 &&
           Session<TlsStream, net::ip::tcp::endpoint>::count_ == 0;
}

template <class Stream, class Endpoint>
Session<Stream, Endpoint>::~Session() {
    Syslog::log(Syslog::kDebug, "~%s", name);
    --count_;
    error_code ignored;
    auto& socket = beast::get_lowest_layer(stream);
    if (socket.is_open()) socket.close(ignored);
}

template <class Stream, class Endpoint>
void Session<Stream, Endpoint>::log_failure(const error_code& ec) const {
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

template <class Stream, class Endpoint>
void Session<Stream, Endpoint>::on_connect_impl(error_code ec) {
    buffer.clear();
    if (on_connect(ec))
        read_impl(buffer.prepare(kBufferSize));
    else
        shutdown(ec);
}

template <class Stream, class Endpoint>
void Session<Stream, Endpoint>::on_read_impl(error_code ec, std::size_t n, Into into) {
    if (into == Into::direct)
        on_direct(n);
    else if (into == Into::pipe)
        on_piped(n);
    else
        buffer.commit(n);
    const bool failed = static_cast<bool>(ec);
    if (!on_read(ec, buffer.data()) || failed) {
        // A failed read always ends the loop: reading again would only fail again.
        shutdown(ec);
        return;
    }
    // A hook that answered and closed the socket at once (a short answer written in full)
    // ends the loop here: a read on the closed socket could only fail.
    if (!beast::get_lowest_layer(stream).is_open()) return;
    if (read_later) {
        read_later = false;
        if constexpr (Stream::kJoinsLoopLate) {
            // Posted to the loop, then run on the strand: queued on the strand at once, it
            // would hold the strand, and the answer's handler would queue behind it instead of
            // running first.
            net::post(get_context(), net::bind_executor(strand, [self = this->shared_from_this()] {
                if (!self->closing && beast::get_lowest_layer(self->stream).is_open()) self->read_next();
            }));
            return;
        }
    }
    read_next();
}

template <class Stream, class Endpoint>
void Session<Stream, Endpoint>::read_next() {
    if (buffer.size() == 0) {
        if constexpr (Stream::kSplices) {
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
        shutdown(ec);
        return;
    }
    read_impl(buffer.prepare(space));  // moves unconsumed bytes to the front when needed
}

template <class Stream, class Endpoint>
void Session<Stream, Endpoint>::read_piped(BodyPipe& pipe, std::size_t room) {
    auto& socket = beast::get_lowest_layer(stream);
    if (!filling) {
        std::size_t n = 0;
        error_code ec;
        const BodyPipe::Fill result = pipe.fill(socket.native_handle(), room, n, ec);
        if (result == BodyPipe::Fill::full) {
            if (n > 0) on_piped(n);
            if (!on_pipe_full()) {
                shutdown(error_code(net::error::no_buffer_space));
                return;
            }
            read_next();  // on in memory: the hook offers no pipe now
            return;
        }
        if (result == BodyPipe::Fill::ended || n > 0) {
            // The bytes are in the pipe already: the hooks see them as after a read.
            filling = true;
            on_read_impl(ec, n, Into::pipe);
            filling = false;
            return;
        }
    }
    // The socket held nothing more when last asked (or a move is under way): any byte that
    // comes from now on wakes the wait.
    socket.async_wait(net::socket_base::wait_read,
                      net::bind_executor(strand, [self = this->shared_from_this()](error_code ec) {
                          if (ec)
                              self->on_read_impl(ec, 0, Into::pipe);
                          else if (!self->closing && beast::get_lowest_layer(self->stream).is_open())
                              self->read_next();
                      }));
}

template <class Stream, class Endpoint>
void Session<Stream, Endpoint>::read_impl(const net::mutable_buffer& space, Into into) {
    // Inline, the hooks run on the caller's thread: only where that is the strand.
    if (read_now && strand.running_in_this_thread()) {
        read_now = false;
        std::size_t n = 0;
        error_code ec;
        if (try_receive(space, n, ec)) {
            on_read_impl(ec, n, into);
            return;
        }
    }
    stream.async_read_some(space, net::bind_executor(strand, [self = this->shared_from_this(), into](
                                                                 error_code ec, std::size_t n) {
        self->on_read_impl(ec, n, into);
    }));
}

template class Session<TcpStream, net::ip::tcp::endpoint>;
template class Session<TlsStream, net::ip::tcp::endpoint>;

void format_name(char (&name)[kSessionNameSize], std::string_view base, std::size_t count) {
    char text[sizeof name + 24];
    std::size_t size = std::min(base.size(), sizeof name - 1);
    std::memcpy(text, base.data(), size);
    text[size++] = '(';
    size = static_cast<std::size_t>(std::to_chars(text + size, text + sizeof text - 1, count).ptr - text);
    text[size++] = ')';
    size = std::min(size, sizeof name - 1);
    std::memcpy(name, text, size);
    name[size] = '\0';
}

net::io_context& context_of(TcpSocket& socket) {
    return static_cast<net::io_context&>(
        net::query(socket.get_executor(), net::execution::context));
}

}  // namespace framework
