/*
 * The out-of-line half of TcpSocket: while `fd_` holds an accepted descriptor, each operation uses
 * plain system calls on it, and once `join` has passed it to Asio (`fd_` is -1) each goes to
 * `socket_`. The non-waiting send and receive retry only on EINTR.
 */
#include "network/tcp_socket.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

namespace framework {
namespace {

using error_code = boost::system::error_code;

error_code last_error() { return error_code(errno, boost::system::system_category()); }

}  // namespace

ssize_t send_nonblocking(int fd, iovec* iov, std::size_t count, int flags) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    ssize_t n;
    // MSG_NOSIGNAL makes a write to a gone peer fail with EPIPE instead of raising SIGPIPE.
    do n = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL | flags);
    while (n < 0 && errno == EINTR);
    return n;
}

TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept {
    if (this != &other) {
        error_code ignored;
        // The connection this socket holds is closed first, so its descriptor is not leaked when
        // the other's replaces it.
        close(ignored);
        socket_ = std::move(other.socket_);
        protocol_ = other.protocol_;
        // -1 left behind keeps the moved-from destructor from closing the descriptor now owned
        // here.
        fd_ = std::exchange(other.fd_, -1);
        no_delay_ = std::exchange(other.no_delay_, false);
    }
    return *this;
}

TcpSocket::~TcpSocket() {
    if (fd_ >= 0) ::close(fd_);
}

bool TcpSocket::join(error_code& ec) {
    ec = {};
    if (fd_ < 0) return true;  // Asio's already, or closed: the operation reports that itself
    // Cleared before assign: whether Asio takes it or refuses, close and the destructor never
    // close it a second time.
    const int fd = std::exchange(fd_, -1);
    socket_.assign(protocol_, fd, ec);
    if (!ec) return true;
    ::close(fd);  // refused: it has no other owner
    return false;
}

void TcpSocket::close(error_code& ec) {
    ec = {};
    no_delay_ = false;  // the next connection's socket is a new one
    if (fd_ >= 0) {
        ::close(std::exchange(fd_, -1));
        return;
    }
    if (socket_.is_open()) socket_.close(ec);
}

void TcpSocket::shutdown(net::socket_base::shutdown_type what, error_code& ec) {
    ec = {};
    if (fd_ >= 0) {
        // Asio's shutdown_type values are the POSIX SHUT_* values, so the cast passes them on.
        if (::shutdown(fd_, static_cast<int>(what)) != 0) ec = last_error();
        return;
    }
    socket_.shutdown(what, ec);
}

TcpSocket::endpoint_type TcpSocket::remote_endpoint() {
    if (fd_ < 0) return socket_.remote_endpoint();
    endpoint_type peer;
    socklen_t length = static_cast<socklen_t>(peer.capacity());
    if (::getpeername(fd_, peer.data(), &length) != 0)
        throw boost::system::system_error(last_error(), "remote_endpoint");
    // getpeername reports the address's actual length, which fits the endpoint to IPv4 or IPv6.
    peer.resize(length);
    return peer;
}

std::size_t TcpSocket::available(error_code& ec) {
    if (fd_ < 0) return socket_.available(ec);
    int queued = 0;
    if (::ioctl(fd_, FIONREAD, &queued) != 0) {
        ec = last_error();
        return 0;
    }
    ec = {};
    return static_cast<std::size_t>(queued);
}

net::io_context& context_of(TcpSocket& socket) {
    return static_cast<net::io_context&>(net::query(socket.get_executor(), net::execution::context));
}

bool TcpSocket::receive_now(const net::mutable_buffer& space, std::size_t& n, error_code& ec) {
    ssize_t got;
    do got = ::recv(native_handle(), space.data(), space.size(), MSG_DONTWAIT);
    while (got < 0 && errno == EINTR);
    // Reset in every case, so after eof, a failure or would-block `n` reads 0.
    n = 0;
    if (got > 0) {
        n = static_cast<std::size_t>(got);
        ec = {};
    } else if (got == 0) {
        ec = net::error::eof;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // `ec` is left untouched: nothing ended, and the caller waits for readability.
        return false;
    } else {
        ec = last_error();
    }
    return true;
}

}  // namespace framework
