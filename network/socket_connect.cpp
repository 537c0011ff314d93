#include "network/socket_connect.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace framework {
namespace {

using error_code = boost::system::error_code;

error_code last_error() { return error_code(errno, boost::system::system_category()); }

}  // namespace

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
