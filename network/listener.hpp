#pragma once
// The TCP acceptor of a role: listens on one endpoint and hands every accepted socket
// to the role's callback: on each wake-up it takes the connections that are waiting (a
// bounded batch, then its turn goes to the loop's other work), each non-blocking from the
// accept itself. The owner stops it with `stop`.
// A failed accept (out of descriptors, say) is logged and retried after a short pause, so
// a transient shortage never leaves the listener deaf. Its completions run on a strand of
// its own, so stopping never races an accept that is completing on another loop thread.
#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "common/lifetime.hpp"
#include "network/namespaces.hpp"
#include "network/tcp_socket.hpp"

namespace framework {

// Accepts one waiting connection from a non-blocking listening socket and fills `peer`: the
// new descriptor, non-blocking and close-on-exec (accept4), or -1 with `ec` set when none was
// accepted (would_block when no connection is waiting).
int accept_nonblocking(net::ip::tcp::acceptor& acceptor, net::ip::tcp::endpoint& peer,
                       boost::system::error_code& ec);

class Listener : public std::enable_shared_from_this<Listener> {
public:
    using socket_type = TcpSocket;
    using endpoint_type = net::ip::tcp::endpoint;
    using callback_type = std::function<void(socket_type&&)>;

    static constexpr std::chrono::milliseconds kRetryPause{1000};

    Listener(net::io_context& io, callback_type cb);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Connections taken in one turn before the loop's other work has its turn: a burst of
    // plain connections costs one wait. A listener whose connections start with costly work
    // (a TLS handshake) takes one a turn, and its next turn comes with the loop's other ready
    // events, so that connections already under way go first.
    static constexpr int kAcceptBatch = 32;
    // The listen queue of every role's socket; the kernel caps it at net.core.somaxconn. With
    // a thousand clients connecting at once a queue of 128 overflowed: each dropped SYN cost
    // its client a second's retransmission, and the p99 with it.
    static constexpr int kBacklog = 4096;
    // A long queue gives one connection a turn for every kDrainShare waiting (batch_now).
    static constexpr int kDrainShare = 32;

    // Opens the acceptor (SO_REUSEADDR and SO_REUSEPORT, non-blocking), binds, listens and
    // starts accepting on the strand. Throws std::runtime_error "listen: invalid port value"
    // for port 0 and boost::system::system_error otherwise: "open", "set_option", "bind" or
    // "listen", the system's message and the address and port ("bind: Address already in use
    // (127.0.0.1:8080)"), or "non_blocking": ....
    void listen(const endpoint_type& ep, int backlog);
    // Starts accepting, on the strand, from the socket `first` listens on (through a
    // descriptor of its own), so both take connections from the one queue. Throws
    // boost::system::system_error ("assign", "non_blocking": ...) or std::system_error (dup).
    void listen_with(Listener& first);
    // Starts accepting, on the strand, from `fd`, a socket that listens already (one the
    // master opened with open_listening_socket and the role inherited). The listener owns
    // the descriptor from here on, also when this throws; closing it leaves the socket, and
    // the connections in its queue, to whoever else holds it. Logs "listen: %s:%d" at level
    // 7 with the address the socket is bound to. Throws boost::system::system_error
    // ("assign", "non_blocking": ...).
    void listen_on(int fd);
    // Stops accepting: the acceptor is closed on the listener's strand (from any thread;
    // the close itself runs on a loop thread), and the pending wait ends silently.
    void stop();
    // The remote end of the connection being handed to the callback, as accept reported it
    // (valid during the callback only).
    const endpoint_type& peer() const { return peer_; }

    callback_type callback;
    int accept_batch = kAcceptBatch;  // set before listen
    bool drain_by_length = false;     // set before listen: one of several queues a loop serves (batch_now)
    net::ip::tcp::acceptor acceptor;
    endpoint_type endpoint;

private:
    // Takes over `fd`, a listening socket for `endpoint`'s protocol (closed when that fails:
    // throws boost::system::system_error "assign"), and starts accepting.
    void accept_from(int fd);
    // Makes the acceptor non-blocking and starts accepting on the strand.
    void start_accepting();
    // Accepts what is waiting, then waits for more; on the strand. Its waits hold the listener.
    void accept_waiting();
    // Accepts again once the socket reports connections waiting (at once when some are).
    void wait_for_connections();
    // The connections to take this turn (accept_batch, or fewer from a long queue).
    int batch_now();
    void on_failure(const boost::system::error_code& ec);

    net::strand<net::io_context::executor_type> strand_;
    net::steady_timer retry_;
    endpoint_type peer_;  // filled by each accept
    bool backlogged_ = false;  // the last turn took a whole batch: the queue may be long
};

// A TCP socket bound to `ep` and listening with `backlog`, with the options Listener::listen
// gives its own (SO_REUSEADDR, SO_REUSEPORT, TCP_DEFER_ACCEPT, non-blocking), made to be
// handed to another process, which serves it with Listener::listen_on. The descriptor is not
// close-on-exec; the caller owns it. -1 with `ec` set when a step fails; `step` then names
// it ("socket", "setsockopt", "bind", "listen").
int open_listening_socket(const net::ip::tcp::endpoint& ep, int backlog, boost::system::error_code& ec,
                          const char*& step);

}  // namespace framework
