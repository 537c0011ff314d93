#pragma once
// Outgoing TCP connections in fewer system calls than Asio's async_connect: the socket is opened
// by Asio (so its close needs no EPOLL_CTL_DEL) and set non-blocking, the connect is started at
// once, a loopback connect that has completed inside connect skips the wait for writability, and
// one poll tells how a connect the reactor reported writable has ended (no SO_ERROR for a
// connect already made).
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>

#include "network/namespaces.hpp"

namespace framework {

// Opens the closed `socket` for `protocol`, non-blocking, in the reactor.
bool open_nonblocking(net::ip::tcp::socket& socket, const net::ip::tcp& protocol,
                      boost::system::error_code& ec);

// Starts connecting the (open, non-blocking) socket. True when that has ended already: the
// connection is made, or failed with `ec`; false when it completes later (writable).
bool start_connect(net::ip::tcp::socket& socket, const net::ip::tcp::endpoint& endpoint,
                   boost::system::error_code& ec);

// The outcome of a connect that has completed (SO_ERROR).
boost::system::error_code connect_result(net::ip::tcp::socket& socket);

// Whether the connect of a socket that the reactor has reported writable has ended, and how
// (`ec`); false while it still waits for the peer. The reactor's readiness may be stale: one
// taken for the descriptor before the connect began (a new socket reads as hung up), or for
// the socket that had the descriptor's place in the reactor before.
bool connect_ended(net::ip::tcp::socket& socket, boost::system::error_code& ec);

// Waits until the connect under way on `socket` has ended and calls `handler` with its outcome.
template <class Executor, class Handler>
void await_connect(net::ip::tcp::socket& socket, const Executor& executor, Handler&& handler) {
    socket.async_wait(net::socket_base::wait_write,
                      net::bind_executor(executor, [&socket, executor, h = std::forward<Handler>(handler)](
                                                       boost::system::error_code ec) mutable {
                          // The handler keeps the socket's owner alive, and with it the socket.
                          if (!ec && !connect_ended(socket, ec)) {
                              // A new wait has the reactor look at the socket afresh: a connect
                              // that ends meanwhile is not missed.
                              await_connect(socket, executor, std::move(h));
                              return;
                          }
                          h(ec);
                      }));
}

// What socket.async_connect does (a closed socket is opened for the endpoint's family; the
// handler gets success once the connection is made, the failure, or operation_aborted when the
// socket was closed), in fewer system calls. The handler runs on its associated executor, never
// inside this call, unless `at_once`: a connect that ended at once (on loopback, or refused) is
// then reported inside this call when the caller runs on that executor already, in the same turn
// of the loop.
template <class Handler>
void async_connect_nonblocking(net::ip::tcp::socket& socket, const net::ip::tcp::endpoint& endpoint,
                               Handler&& handler, bool at_once = false) {
    boost::system::error_code ec;
    const bool ended = (!socket.is_open() && !open_nonblocking(socket, endpoint.protocol(), ec)) ||
                       start_connect(socket, endpoint, ec);
    auto executor = net::get_associated_executor(handler, socket.get_executor());
    if (ended) {
        auto done = beast::bind_front_handler(std::forward<Handler>(handler), ec);
        if (at_once)
            net::dispatch(executor, std::move(done));
        else
            net::post(executor, std::move(done));
        return;
    }
    await_connect(socket, executor, std::forward<Handler>(handler));
}

}  // namespace framework
