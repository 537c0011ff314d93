/*
 * Runs the held upstream's single event loop. The constructor opens a non-blocking loopback
 * listener and starts run() on a thread. run() accepts connections, gathers each one's request
 * header, queues the connection with its due time, and writes the fixed answer once that time
 * comes. The destructor sets stop_, which the loop checks at least once per kTurn, then joins the
 * thread, and only then closes the listener. stop_ and answered_ are the only state the thread
 * shares with its owner.
 */
#include "support/held_upstream.hpp"

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <unordered_map>
#include <utility>

#include "support/test_support.hpp"

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// How long one wait of the loop may last: the bound of a stop's delay.
constexpr std::chrono::milliseconds kTurn{50};

}  // namespace

HeldUpstream::HeldUpstream(std::chrono::milliseconds hold, std::string answer)
    : hold_(hold), answer_(std::move(answer)) {
    // The listener is made before the thread starts, so run() reads listen_fd_ already set,
    // without a lock.
    listen_fd_ = listen_on_loopback(4096, port_, SOCK_NONBLOCK);
    thread_ = std::thread([this] { run(); });
}

HeldUpstream::~HeldUpstream() {
    // Setting stop_ first lets the loop end within one kTurn wait. The listener is closed only
    // after join, so run() never polls a closed descriptor.
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
}

std::string HeldUpstream::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void HeldUpstream::run() {
    // Without a poller the thread ends at once. Connections then sit unaccepted in the backlog and
    // answered() stays 0.
    const int poller = ::epoll_create1(EPOLL_CLOEXEC);
    if (poller < 0) return;
    epoll_event listening{};
    listening.events = EPOLLIN;
    listening.data.fd = listen_fd_;
    ::epoll_ctl(poller, EPOLL_CTL_ADD, listen_fd_, &listening);

    std::unordered_map<int, std::string> reading;     // a connection whose header is coming
    std::deque<std::pair<Clock::time_point, int>> due;  // by time: the hold is the same for all
    epoll_event events[64];
    while (!stop_) {
        const auto now = Clock::now();
        // Each entry gets now + hold_, so pushing at the back keeps the deque in time order. Every
        // connection whose time has come is answered and closed in this turn, whether or not send
        // wrote the whole answer; only whole writes are counted.
        while (!due.empty() && due.front().first <= now) {
            const int fd = due.front().second;
            due.pop_front();
            // A few hundred bytes: the socket's buffer takes them at once.
            if (::send(fd, answer_.data(), answer_.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(answer_.size()))
                ++answered_;
            ::close(fd);
        }
        // The wait ends at the next due time, rounded up so the loop does not wake just short of
        // it, and never exceeds kTurn so stop_ is seen. Due in 12.3 ms gives 13 ms; due in 200 ms
        // gives 50 ms; overdue gives 0.
        auto wait = kTurn;
        if (!due.empty())
            wait = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(due.front().first - now),
                              std::chrono::milliseconds(0), kTurn);
        const int n = ::epoll_wait(poller, events, 64, static_cast<int>(wait.count()));
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            if (fd == listen_fd_) {
                // The listener is level-triggered. Up to 1024 accepts are made per event, stopping
                // at EAGAIN, and any connections left over wake the next wait.
                for (int taken = 0; taken < 1024; ++taken) {
                    const int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (conn < 0) break;
                    epoll_event in{};
                    in.events = EPOLLIN | EPOLLRDHUP;
                    in.data.fd = conn;
                    ::epoll_ctl(poller, EPOLL_CTL_ADD, conn, &in);
                    reading.emplace(conn, std::string());
                }
                continue;
            }
            std::string& got = reading[fd];
            char buffer[4096];
            ssize_t r = 0;
            while ((r = ::recv(fd, buffer, sizeof buffer, 0)) > 0) got.append(buffer, static_cast<std::size_t>(r));
            // The connection has ended when the peer closed or the read failed. EAGAIN only means
            // everything sent so far has been read.
            const bool ended = r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
            const bool whole = got.find("\r\n\r\n") != std::string::npos;
            // A partial header from a live peer waits for more input.
            if (!whole && !ended) continue;
            ::epoll_ctl(poller, EPOLL_CTL_DEL, fd, nullptr);
            reading.erase(fd);
            // A complete header is answered after the hold even if the peer has already closed.
            // The socket leaves the poller first, so no further readiness is reported for it.
            if (whole)
                due.emplace_back(Clock::now() + hold_, fd);
            else
                ::close(fd);
        }
    }
    // At stop, connections still reading or still waiting are closed without an answer.
    for (const auto& [fd, got] : reading) ::close(fd);
    for (const auto& [when, fd] : due) ::close(fd);
    ::close(poller);
}

}  // namespace testsupport
