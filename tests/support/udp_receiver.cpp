/*
 * Binds a loopback UDP socket to a port the kernel picks, then hands back one datagram per receive
 * call, or an empty string once 5 s pass with nothing.
 */
#include "support/udp_receiver.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace testsupport {

UdpReceiver::UdpReceiver() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // port_ is still 0 here, so the bind takes a free port, which getsockname reads back.
    sockaddr_in a = endpoint();
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

UdpReceiver::~UdpReceiver() { ::close(fd_); }

sockaddr_in UdpReceiver::endpoint() const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    return a;
}

std::string UdpReceiver::receive() {
    // This is larger than any IPv4 UDP payload, so a datagram is never cut short.
    std::string buf(70000, '\0');
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
}

}  // namespace testsupport
