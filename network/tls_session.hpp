#pragma once
// The TLS 1.2 transport: TlsSession is the session over a TLS stream on a context of the
// shared TlsContextCache (network/tls_context), taken when the connection is made; a server
// session adds the names of "cn" to its connection's check of the client's certificate. An
// accepted connection's handshake is bounded (kHandshakeLimit), and so is the closing
// handshake (kCloseLimit), which runs once.
#include <chrono>
#include <memory>

#include <boost/asio/ssl.hpp>
#include <nlohmann/json.hpp>

#include "network/session.hpp"
#include "network/timer.hpp"
#include "network/tls_context.hpp"
#include "network/tcp_socket.hpp"
#include "network/tls_stream.hpp"

namespace framework {

// The context of a session's stream: a base of its own, so that it is there before the
// stream is made on it and is released only after the stream.
struct TlsContextHolder {
    std::shared_ptr<TlsContext> tls_context;
};

extern template class Session<TlsStream>;

class TlsSession : private TlsContextHolder, public Session<TlsStream> {
public:
    using base_type = Session<TlsStream>;

    // The transport's word in log lines.
    static constexpr const char* kTransportName = "tls";
    static constexpr std::chrono::seconds kHandshakeLimit{15};
    static constexpr std::chrono::seconds kCloseLimit{3};

    // An accepted connection ("worker(n)"); throws the JSON library's type_error when
    // the settings or their "cn" list have the wrong type, and std::invalid_argument for a
    // "cn" name that would check nothing (an empty one) or that OpenSSL refuses.
    TlsSession(TcpSocket&& socket, const nlohmann::json& settings);
    // An outgoing connection ("client(n)") on `io`; always verifies the server.
    TlsSession(net::io_context& io, const nlohmann::json& settings);
    ~TlsSession() override = default;

    void accept() override;
    // Ends the connection with a closing handshake (once); a peer that dropped the
    // connection without close_notify is closed at once.
    void shutdown(error_code ec) override;

    // The handshake on a connection just made (or a failed connect's `ec`); `on_connect_impl`
    // follows with its outcome.
    void handshake(error_code ec);
    void on_shutdown(error_code ec);
    // True while a closing handshake is under way: the stream cannot carry a new
    // connection until it has ended (`on_closed`).
    bool is_closing() const { return phase_ == Phase::closing; }
    // A fresh stream (new socket, new OpenSSL connection object) replaces the last one, which
    // OpenSSL cannot always carry into a second connection. For the first attempt of a further
    // request (`next_request`) the context is taken anew, so that its connection sees the
    // files as they are now; a further address of the same request keeps it. Only once nothing
    // of the last connection is pending: not the caller's handshake or write, nor the closing
    // handshake (`is_closing`).
    void renew(bool next_request);
    // The connection ends through its closing handshake.
    void end_after_write(error_code ec) override { TlsSession::shutdown(ec); }
    bool on_verify_certificate(bool preverified, ssl::verify_context& ctx);

private:
    enum class Phase { idle, handshaking, open, closing, closed };
    // Bounds the handshake, or the closing handshake, by `limit`.
    void start_guard(std::chrono::seconds limit);
    void on_guard();

    nlohmann::json settings_;   // client: what `renew` takes the context from
    bool context_new_ = true;  // client: the context was taken for the first request
    Phase phase_ = Phase::idle;
    bool guard_expired_ = false;
    Timer guard_;  // bounds the handshake of an accepted connection and the close
    std::uint64_t guard_generation_ = 0;
};

}  // namespace framework
