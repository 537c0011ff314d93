#include "network/tcp_session.hpp"

#include "common/syslog.hpp"

namespace framework {

static_assert(Transport<TcpSession>);

TcpSession::TcpSession(TcpSocket&& socket, std::string_view base)
    : base_type(false, base, context_of(socket), std::move(socket)) {}

TcpSession::TcpSession(net::io_context& io) : base_type(true, "client", io, io) {}

void TcpSession::accept() {
    if (Syslog::get_log_level() >= Syslog::kInfo) {
        const auto peer = stream.remote_endpoint();  // throws "remote_endpoint: ..." when gone
        if (Syslog::get_log_level() >= Syslog::kDebug)
            Syslog::log(Syslog::kDebug, "%s: connect from tcp/%s", name, peer.address().to_string().c_str());
    }
    buffer.clear();
    error_code ec;
    if (!on_connect(ec)) {
        shutdown(ec);
        return;
    }
    // The listener defers the accept until the first bytes are in: they are read at once,
    // on the strand, which is free here unless it shares its lock with the caller's.
    pace = ReadPace::now;
    net::dispatch(strand, [self = hold(this)] {
        self->read_impl(self->buffer.prepare(kBufferSize));
    });
}

void TcpSession::shutdown(error_code ec) {
    log_failure(ec);
    if (!stream.is_open()) return;
    error_code ignored;
    if (is_client) {
        // After the server's end of stream the close alone sends the same FIN.
        if (ec != net::error::eof) stream.shutdown(net::socket_base::shutdown_send, ignored);
        stream.close(ignored);
    } else {
        stream.shutdown(net::socket_base::shutdown_receive, ignored);
    }
}

void TcpSession::end_after_write(error_code ec) {
    log_failure(ec);
    if (!stream.is_open()) return;
    // The FIN goes out with the last segment, held back for it (MSG_MORE), one segment and
    // one acknowledgement fewer. Sent by the shutdown, not by the close: a close with unread
    // bytes (a pipelined request) resets the connection and drops what it still holds.
    error_code ignored;
    stream.shutdown(net::socket_base::shutdown_send, ignored);
    stream.close(ignored);
}

void TcpSession::renew(bool) {
    error_code ignored;
    if (stream.is_open()) stream.close(ignored);
}

}  // namespace framework
