#pragma once
// The contracts of the transports under the HTTP connections, checked by the compiler.
//
// `Stream` is what a session's stream offers (TcpSocket, TlsStream, a test's scripted stream):
// the abilities it declares, the asynchronous operations Asio and Beast drive, and the calls
// the sessions make without waiting. A stream that cannot do one of these (a TLS stream sends
// nothing at once) still has the member, as a no-op that says so, and declares the ability
// false. `Transport` is what the HTTP templates (HttpServerT, HttpClientT) take as their base:
// a session over such a stream (TcpSession, TlsSession), with the steps that differ by
// transport (starting, the handshake, shutting down, a new connection for the next request).
#include <concepts>
#include <cstddef>
#include <span>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "network/namespaces.hpp"

namespace framework {

namespace transport_check {
// Stand-ins for the handlers the sessions pass, for the concepts' requirements only.
struct IoHandler {
    void operator()(boost::system::error_code, std::size_t) const {}
};
struct Handler {
    void operator()(boost::system::error_code) const {}
};
}  // namespace transport_check

template <class T>
concept Stream = requires(T& stream, const T& constant, boost::system::error_code& ec, std::size_t& n,
                          const net::mutable_buffer& space, std::span<const net::const_buffer> pieces,
                          const net::ip::tcp::endpoint& endpoint) {
    // Abilities, declared as constants.
    { T::kSendsAtOnce } -> std::convertible_to<bool>;  // send_now and receive_now can take bytes
    { T::kSplices } -> std::convertible_to<bool>;      // a body may move through a pipe (native_handle, async_wait)
    { T::kHandshakes } -> std::convertible_to<bool>;   // carries data only after a handshake of its own
    { T::kRenewsAtOnce } -> std::convertible_to<bool>;  // a new connection may start while the last one's operations end
    { T::kMaxPieces } -> std::convertible_to<std::size_t>;  // the most pieces one send_now takes
    typename T::executor_type;
    { stream.get_executor() } -> std::same_as<typename T::executor_type>;
    { constant.is_open() } -> std::same_as<bool>;
    stream.close(ec);
    stream.cancel(ec);
    stream.set_no_delay(ec);
    { stream.available(ec) } -> std::same_as<std::size_t>;
    { stream.receive_now(space, n, ec) } -> std::same_as<bool>;
    { stream.send_now(pieces, n, ec, true) } -> std::same_as<bool>;
    stream.async_read_some(space, transport_check::IoHandler{});
    stream.async_write_some(pieces, transport_check::IoHandler{});
    stream.async_connect(endpoint, transport_check::Handler{}, true);
    // A stream that moves bytes through a pipe waits for readiness alone.
    requires !T::kSplices ||
                 requires { stream.async_wait(net::socket_base::wait_read, transport_check::Handler{}); };
};

template <class S>
concept Transport = Stream<typename S::stream_type> && requires(S& session, const S& constant,
                                                                boost::system::error_code ec, bool next_request) {
    { S::kTransportName } -> std::convertible_to<const char*>;  // the transport's word in log lines
    session.accept();
    session.shutdown(ec);
    session.end_after_write(ec);
    session.renew(next_request);
    // The transport's own handshake on a connection just made; at once `on_connect_impl` for a
    // transport without one.
    session.handshake(ec);
    // A closing handshake is under way: the stream takes no new connection until it has ended.
    { constant.is_closing() } -> std::same_as<bool>;
};

}  // namespace framework
