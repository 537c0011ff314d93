#pragma once
// The session over a plain TCP socket: the transport under plain HTTP server
// connections ("worker") and outgoing plain HTTP requests ("client").
#include <memory>

#include "network/session.hpp"

namespace framework {

class TcpSession : public Session<TcpStream, net::ip::tcp::endpoint> {
public:
    using base_type = Session<TcpStream, net::ip::tcp::endpoint>;

    // The transport's word in log lines.
    static constexpr const char* kTransportName = "tcp";

    // An accepted connection: a server session named "worker(n)".
    explicit TcpSession(TcpSocket&& socket);
    // An outgoing connection on `io`: a client session named "client(n)", socket closed.
    explicit TcpSession(net::io_context& io);
    ~TcpSession() override = default;

    // Logs the peer (level 7, the address is looked up at level 6 or more and the
    // lookup throws when the peer is gone), then `on_connect` and the read loop.
    void accept() override;
    void connect(const net::ip::tcp::endpoint& endpoint) override;
    // Client: shuts the sending side and closes the socket. Server: shuts only the
    // receiving side, so an answer being written still goes out; the socket is closed
    // when the session is destroyed, or by `close` once the answer is out.
    void shutdown(error_code ec) override;
    // Closes the socket now; a pending read or write ends as aborted.
    void close();
    // The answer (or the last write) is out: nothing more goes out and nothing more is read.
    // The socket closes at once, so the FIN follows the answer and the closed connection's
    // TIME-WAIT stays on this side instead of on the client's (a client that opens connection
    // after connection pays for those). The pending read ends as aborted.
    void end_after_write(error_code ec);
    // A connection made by the caller (client): a plain one has no handshake, the transport is
    // ready at once (`on_connect`, then the read loop).
    void handshake(error_code ec) { on_connect_impl(ec); }
    // A client that connects again: the socket of a failed attempt, or of the last request, is
    // closed (what is pending on it ends aborted) and opened anew by the next connect.
    void renew(bool next_request);
    // A plain socket is closed and opened again at once, whatever is pending on it.
    bool can_renew(bool operations_pending) const { return true; }

    std::shared_ptr<TcpSession> shared_from_this() {
        return std::static_pointer_cast<TcpSession>(base_type::shared_from_this());
    }
};

}  // namespace framework
