#include "network/nonblocking_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

namespace framework {
namespace {

using error_code = boost::system::error_code;

error_code last_error() { return error_code(errno, boost::system::system_category()); }

}  // namespace

int accept_nonblocking(net::ip::tcp::acceptor& acceptor, net::ip::tcp::endpoint& peer, error_code& ec) {
    for (;;) {
        socklen_t length = static_cast<socklen_t>(peer.capacity());
        const int fd = ::accept4(acceptor.native_handle(), peer.data(), &length,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            peer.resize(length);
            ec = {};
            return fd;
        }
        // A signal, or a connection reset while it waited: the next one may be there.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        ec = errno == EAGAIN || errno == EWOULDBLOCK ? error_code(net::error::would_block) : last_error();
        return -1;
    }
}

TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept {
    if (this != &other) {
        error_code ignored;
        close(ignored);
        socket_ = std::move(other.socket_);
        protocol_ = other.protocol_;
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

TcpSocket::~TcpSocket() {
    if (fd_ >= 0) ::close(fd_);
}

bool TcpSocket::join(error_code& ec) {
    ec = {};
    if (fd_ < 0) return true;  // Asio's already, or closed: the operation reports that itself
    const int fd = std::exchange(fd_, -1);
    socket_.assign(protocol_, fd, ec);
    if (!ec) return true;
    ::close(fd);  // refused: it has no other owner
    return false;
}

void TcpSocket::close(error_code& ec) {
    ec = {};
    if (fd_ >= 0) {
        ::close(std::exchange(fd_, -1));
        return;
    }
    if (socket_.is_open()) socket_.close(ec);
}

void TcpSocket::shutdown(net::socket_base::shutdown_type what, error_code& ec) {
    ec = {};
    if (fd_ >= 0) {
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

bool open_nonblocking(net::ip::tcp::socket& socket, const net::ip::tcp& protocol, error_code& ec) {
    // Opened by Asio itself, the descriptor is known to be its alone, and its close needs no
    // EPOLL_CTL_DEL; one handed over by assign() must leave epoll first, as a duplicate might
    // outlive the close. Setting the mode through Asio spares the ioctl its first operation
    // would make. (Asio sets no close-on-exec; the one program this process runs, confgen,
    // closes every inherited descriptor before its exec.)
    socket.open(protocol, ec);
    if (ec) return false;
    socket.native_non_blocking(true, ec);
    if (ec) {
        error_code ignored;
        socket.close(ignored);
        return false;
    }
    return true;
}

bool start_connect(net::ip::tcp::socket& socket, const net::ip::tcp::endpoint& endpoint, error_code& ec) {
    if (::connect(socket.native_handle(), endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0) {
        ec = {};
        return true;
    }
    // Interrupted, a non-blocking connect goes on all the same.
    if (errno != EINPROGRESS && errno != EINTR) {
        ec = last_error();
        return true;
    }
    // On loopback the handshake has run within connect by the time it returns: a connection
    // that already has its peer needs no writability wait (an epoll_ctl and a loop turn).
    if (endpoint.address().is_loopback()) {
        sockaddr_storage peer;
        socklen_t length = sizeof peer;
        if (::getpeername(socket.native_handle(), reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
            ec = {};
            return true;
        }
    }
    return false;
}

bool receive_now(TcpSocket& socket, const net::mutable_buffer& space, std::size_t& n,
                 error_code& ec) {
    ssize_t got;
    do got = ::recv(socket.native_handle(), space.data(), space.size(), MSG_DONTWAIT);
    while (got < 0 && errno == EINTR);
    n = 0;
    if (got > 0) {
        n = static_cast<std::size_t>(got);
        ec = {};
    } else if (got == 0) {
        ec = net::error::eof;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return false;
    } else {
        ec = last_error();
    }
    return true;
}

ssize_t send_nonblocking(int fd, iovec* iov, std::size_t count, int flags) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    ssize_t n;
    do n = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL | flags);
    while (n < 0 && errno == EINTR);
    return n;
}

BodyPipe& BodyPipe::operator=(BodyPipe&& other) noexcept {
    if (this != &other) {
        close();
        read_end_ = std::exchange(other.read_end_, -1);
        write_end_ = std::exchange(other.write_end_, -1);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

bool BodyPipe::open(std::size_t size) {
    close();
    int ends[2];
    if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    read_end_ = ends[0];
    write_end_ = ends[1];
    // A new pipe holds 64 KiB; the kernel rounds the size asked for up to a power of two pages.
    if (size > 65536 && ::fcntl(write_end_, F_SETPIPE_SZ, static_cast<int>(std::min<std::size_t>(size, INT_MAX))) < 0) {
        close();
        return false;
    }
    return true;
}

void BodyPipe::close() {
    if (read_end_ >= 0) ::close(read_end_);
    if (write_end_ >= 0) ::close(write_end_);
    read_end_ = write_end_ = -1;
    size_ = 0;
}

BodyPipe::Fill BodyPipe::fill(int fd, std::size_t max, std::size_t& n, error_code& ec) {
    n = 0;
    ec = {};
    while (n < max) {
        const ssize_t got = ::splice(fd, nullptr, write_end_, nullptr, max - n, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (got > 0) {
            n += static_cast<std::size_t>(got);
            size_ += static_cast<std::size_t>(got);
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Either the socket holds nothing or the pipe has no slot left: the socket tells.
            int queued = 0;
            if (::ioctl(fd, FIONREAD, &queued) == 0 && queued > 0) return Fill::full;
            return Fill::taken;
        }
        // The end or a failure: what was taken is reported first, and the next call ends.
        if (n > 0) return Fill::taken;
        ec = got == 0 ? error_code(net::error::eof) : last_error();
        return Fill::ended;
    }
    return Fill::taken;
}

bool BodyPipe::drain(int fd, std::size_t& n, error_code& ec) {
    n = 0;
    ec = {};
    while (size_ > 0) {
        const ssize_t put = ::splice(read_end_, nullptr, fd, nullptr, size_, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (put > 0) {
            n += static_cast<std::size_t>(put);
            size_ -= static_cast<std::size_t>(put);
            continue;
        }
        if (put < 0 && errno == EINTR) continue;
        if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return n > 0;
        // A pipe that ran dry before its count is a fault of ours, not of the peer.
        ec = put == 0 ? error_code(net::error::broken_pipe) : last_error();
        return true;
    }
    return true;
}

bool BodyPipe::read(void* out, std::size_t size) {
    auto* at = static_cast<char*>(out);
    while (size > 0) {
        const ssize_t got = ::read(read_end_, at, std::min(size, size_));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        at += got;
        size -= static_cast<std::size_t>(got);
        size_ -= static_cast<std::size_t>(got);
    }
    return true;
}

error_code connect_result(net::ip::tcp::socket& socket) {
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return last_error();
    return error == 0 ? error_code() : error_code(error, boost::system::system_category());
}

bool connect_ended(net::ip::tcp::socket& socket, error_code& ec) {
    // Closed after the wait had completed: the connect was given up, as if closed before.
    if (!socket.is_open()) {
        ec = net::error::operation_aborted;
        return true;
    }
    // One poll tells the three apart: writable and nothing wrong, the connection is made; an
    // error or hang-up, it failed (SO_ERROR says why); nothing at all, the SYN is unanswered yet.
    pollfd p{socket.native_handle(), POLLOUT, 0};
    int n;
    do n = ::poll(&p, 1, 0);
    while (n < 0 && errno == EINTR);
    if (n == 0) return false;
    if (n < 0) {
        ec = last_error();
    } else if (p.revents == POLLOUT) {
        ec = {};
    } else {
        ec = connect_result(socket);
        if (!ec) ec = net::error::not_connected;  // hung up without a cause: not a connection
    }
    return true;
}

}  // namespace framework
