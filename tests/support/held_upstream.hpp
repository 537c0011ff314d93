#pragma once
// An upstream for many clients at once, on one thread: it accepts every connection on
// 127.0.0.1 (a free port), reads its request header, and writes `answer` once `hold` has
// passed since that header came, then closes. A connection costs it a descriptor and no
// thread, so hundreds are held at the same time. The destructor stops and joins the thread
// and closes everything it holds.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

namespace testsupport {

class HeldUpstream {
public:
    HeldUpstream(std::chrono::milliseconds hold, std::string answer);
    ~HeldUpstream();
    HeldUpstream(const HeldUpstream&) = delete;
    HeldUpstream& operator=(const HeldUpstream&) = delete;

    uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>" followed by `path`.
    std::string url(const std::string& path = "") const;
    // The answers written in full so far.
    std::size_t answered() const { return answered_.load(); }

private:
    void run();

    std::chrono::milliseconds hold_;
    std::string answer_;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> answered_{0};
    std::thread thread_;
};

}  // namespace testsupport
