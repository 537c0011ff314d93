#pragma once
// A UDP socket on 127.0.0.1, port 0, that receives with a deadline: the far end of the
// logger's datagram sink.
#include <netinet/in.h>

#include <cstdint>
#include <string>

namespace testsupport {

class UdpReceiver {
public:
    UdpReceiver();
    ~UdpReceiver();
    UdpReceiver(const UdpReceiver&) = delete;
    UdpReceiver& operator=(const UdpReceiver&) = delete;

    std::string url() const { return "udp://127.0.0.1:" + std::to_string(port_); }
    sockaddr_in endpoint() const;
    // One datagram; empty when nothing arrived within 5 s.
    std::string receive();

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

}  // namespace testsupport
