#include "network/listener.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

#include "common/syslog.hpp"
#include "network/socket_option.hpp"

namespace framework {

int accept_nonblocking(net::ip::tcp::acceptor& acceptor, net::ip::tcp::endpoint& peer,
                       boost::system::error_code& ec) {
    for (;;) {
        socklen_t length = static_cast<socklen_t>(peer.capacity());
        const int fd = ::accept4(acceptor.native_handle(), peer.data(), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            peer.resize(length);
            ec = {};
            return fd;
        }
        // A signal, or a connection reset while it waited: the next one may be there.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        ec = errno == EAGAIN || errno == EWOULDBLOCK
                 ? boost::system::error_code(net::error::would_block)
                 : boost::system::error_code(errno, boost::system::system_category());
        return -1;
    }
}

namespace {
using reuse_port = IntegerOption<SOL_SOCKET, SO_REUSEPORT>;
using defer_accept = IntegerOption<IPPROTO_TCP, TCP_DEFER_ACCEPT>;

// A failed step of listen: the step's name and the system's message, then the address and
// port it was for, and nothing of the library's own (no source path).
class ListenError : public boost::system::system_error {
public:
    template <class Endpoint>
    ListenError(const boost::system::error_code& ec, const char* step, const Endpoint& ep)
        : boost::system::system_error(ec, step),
          text_(std::string(step) + ": " + ec.message() + " (" + ep.address().to_string() + ":" +
                std::to_string(ep.port()) + ")") {}
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};
}

Listener::Listener(net::io_context& io, callback_type cb)
    : callback(std::move(cb)), acceptor(io), strand_(io.get_executor()), retry_(io) {}

Listener::~Listener() {
    Syslog::log(Syslog::kDebug, "~listener");
    boost::system::error_code ignored;
    if (acceptor.is_open()) acceptor.close(ignored);
    callback = nullptr;
}

void Listener::listen(const endpoint_type& ep, int backlog) {
    endpoint = ep;
    if (Syslog::get_log_level() >= Syslog::kDebug)
        Syslog::log(Syslog::kDebug, "listen: %s:%d", ep.address().to_string().c_str(),
                    static_cast<int>(ep.port()));
    if (ep.port() == 0) throw std::runtime_error("listen: invalid port value");
    boost::system::error_code ec;
    acceptor.open(ep.protocol(), ec);
    if (ec) throw ListenError(ec, "open", ep);
    acceptor.set_option(net::ip::tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.set_option(reuse_port(true), ec);
    if (ec) throw ListenError(ec, "set_option", ep);
    acceptor.bind(ep, ec);
    if (ec) throw ListenError(ec, "bind", ep);
    acceptor.listen(backlog, ec);
    if (ec) throw ListenError(ec, "listen", ep);
    // Every peer of these listeners speaks first: taking a connection only once its first
    // bytes are in saves a wake-up and an empty read on each. Without it, accepting goes on.
    boost::system::error_code ignored;
    acceptor.set_option(defer_accept(1), ignored);
    start_accepting();
}

void Listener::listen_with(Listener& first) {
    endpoint = first.endpoint;
    const int fd = ::fcntl(first.acceptor.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "dup");
    accept_from(fd);
}

void Listener::listen_on(int fd) {
    // The socket's own address says its family and what the log line names.
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size) != 0 || size > endpoint.capacity()) {
        const int error = errno;
        ::close(fd);
        throw boost::system::system_error(boost::system::error_code(error, boost::system::system_category()),
                                          "getsockname");
    }
    std::memcpy(endpoint.data(), &bound, size);
    endpoint.resize(size);
    if (Syslog::get_log_level() >= Syslog::kDebug)
        Syslog::log(Syslog::kDebug, "listen: %s:%d", endpoint.address().to_string().c_str(),
                    static_cast<int>(endpoint.port()));
    accept_from(fd);
}

void Listener::accept_from(int fd) {
    boost::system::error_code ec;
    acceptor.assign(endpoint.protocol(), fd, ec);
    if (ec) {
        ::close(fd);
        throw boost::system::system_error(ec, "assign");
    }
    start_accepting();
}

void Listener::start_accepting() {
    acceptor.non_blocking(true);
    net::post(strand_, [self = hold(this)] { self->accept_waiting(); });
}

int Listener::batch_now() {
    if (!backlogged_ || !drain_by_length || accept_batch <= 1) return accept_batch;
    // One loop serves several queues (the master's, a queue per loop): equal batches from each
    // let their lengths drift apart, as the kernel splits the arrivals at random, and the clients
    // in the longer one wait the longer. A long queue gives a connection for each kDrainShare
    // waiting instead, so that every queue is emptied in about as many turns whatever its length
    // (a thousand clients: p99 34 ms against a median of 19; now 20). Asked only after a whole
    // batch, so that a short queue costs no extra call.
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return accept_batch;
    const auto waiting = static_cast<int>(std::min<std::uint32_t>(info.tcpi_unacked, kBacklog));  // a listener's queue
    if (waiting <= accept_batch) return accept_batch;  // taken whole
    return std::clamp(waiting / kDrainShare, 1, accept_batch);
}

void Listener::accept_waiting() {
    const int batch = batch_now();
    backlogged_ = false;
    for (int i = 0; i < batch; ++i) {
        if (!acceptor.is_open()) return;  // stopped
        boost::system::error_code ec;
        const int fd = accept_nonblocking(acceptor, peer_, ec);
        if (fd < 0) {
            if (ec != net::error::would_block) {
                on_failure(ec);
                return;
            }
            wait_for_connections();
            return;
        }
        try {
            callback(socket_type(acceptor.get_executor(), peer_.protocol(), fd));
        } catch (const std::exception& e) {
            Syslog::log(Syslog::kError, "accept: %s", e.what());
        } catch (...) {
        }
    }
    backlogged_ = true;
    if (accept_batch == 1) {
        // A connection that starts with costly work waits its turn among the loop's ready
        // events. A posted turn would run as soon as the loop has next looked at its sockets,
        // ahead of every event that look found: each request under way would wait behind a
        // new handshake at every step (HTTPS row: median latency 2.59 ms, now 2.20). Asio
        // registers a waiting socket with epoll again (epoll_ctl MOD), and epoll reports a
        // queue that is not empty at once.
        wait_for_connections();
        return;
    }
    // More may be waiting: after the loop's other work.
    net::post(strand_, [self = hold(this)] { self->accept_waiting(); });
}

void Listener::wait_for_connections() {
    acceptor.async_wait(net::socket_base::wait_read,
                        net::bind_executor(strand_, [self = hold(this)](boost::system::error_code wait_ec) {
                            // Closed by the owner: the wait ends aborted.
                            if (wait_ec == net::error::operation_aborted || !self->acceptor.is_open()) return;
                            if (wait_ec)
                                self->on_failure(wait_ec);
                            else
                                self->accept_waiting();
                        }));
}

void Listener::stop() {
    net::dispatch(strand_, [self = hold(this)] {
        boost::system::error_code ignored;
        self->acceptor.cancel(ignored);
        self->acceptor.close(ignored);
        self->retry_.cancel();
    });
}

void Listener::on_failure(const boost::system::error_code& ec) {
    Syslog::log(Syslog::kError, "accept: %s", ec.message().c_str());
    // Most accept failures pass (no descriptors or memory left): pause instead of spinning,
    // then accept again.
    retry_.expires_after(kRetryPause);
    retry_.async_wait(net::bind_executor(
        strand_, [self = hold(this)](boost::system::error_code wait_ec) {
            if (!wait_ec && self->acceptor.is_open()) self->accept_waiting();
        }));
}


int open_listening_socket(const net::ip::tcp::endpoint& ep, int backlog, boost::system::error_code& ec,
                          const char*& step) {
    const int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK, IPPROTO_TCP);
    const auto fail = [&](const char* what) {
        ec.assign(errno, boost::system::system_category());
        step = what;
        if (fd >= 0) ::close(fd);
        return -1;
    };
    if (fd < 0) return fail("socket");
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
        return fail("setsockopt");
    if (::bind(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0) return fail("bind");
    if (::listen(fd, backlog) != 0) return fail("listen");
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &on, sizeof on);  // as listen: optional
    ec.clear();
    return fd;
}

}  // namespace framework
