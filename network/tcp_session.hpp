#pragma once
// The session over a plain TCP socket: the transport under plain HTTP server
// connections ("worker") and outgoing plain HTTP requests ("client").
#include <memory>

#include "network/session.hpp"
#include "network/tcp_socket.hpp"

namespace framework {

extern template class Session<TcpSocket>;

class TcpSession : public Session<TcpSocket> {
public:
    using base_type = Session<TcpSocket>;

    // The transport's word in log lines.
    static constexpr const char* kTransportName = "tcp";

    // An accepted connection: a server session named "<base>(n)" ("worker(n)" unless a role
    // names its connections otherwise).
    explicit TcpSession(TcpSocket&& socket, std::string_view base = "worker");
    // An outgoing connection on `io`: a client session named "client(n)", socket closed.
    explicit TcpSession(net::io_context& io);
    ~TcpSession() override = default;

    // Logs the peer (level 7, the address is looked up at level 6 or more and the
    // lookup throws when the peer is gone), then `on_connect` and the read loop.
    void accept() override;
    // A plain connection is ready once it is made: the read loop starts at once.
    void handshake(error_code ec) { on_connect_impl(ec); }
    // A plain socket closes at once: there is never a closing handshake under way.
    bool is_closing() const { return false; }
    // Client: shuts the sending side and closes the socket. Server: shuts only the
    // receiving side, so an answer being written still goes out; the socket is closed
    // when the session is destroyed, or by `end_after_write` once the answer is out.
    void shutdown(error_code ec) override;
    // The socket closes at once, so the FIN follows the answer and the closed connection's
    // TIME-WAIT stays on this side instead of on the client's (a client that opens connection
    // after connection pays for those). The pending read ends as aborted.
    void end_after_write(error_code ec) override;
    // The socket of a failed attempt, or of the last request, is closed (what is pending on it
    // ends aborted) and opened anew by the next connect.
    void renew(bool next_request);
};

}  // namespace framework
