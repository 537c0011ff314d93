/*
 * Opens every client socket and starts its non-blocking connect up front, then drives all of them
 * from one epoll loop. Each client writes its request as its socket accepts bytes, then reads
 * until the server closes. finish() is the only way a client ends: it counts the status from what
 * the client read and closes the socket. open tracks how many clients are still under way, so the
 * loop ends early once all are done; clients left at the deadline count as status 0.
 */
#include "support/request_burst.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "support/raw_answer.hpp"

namespace testsupport {

namespace {

// One client of the burst.
struct Client {
    int fd = -1;
    std::size_t sent = 0;  // bytes of the request written
    std::string got;       // everything read
};

}  // namespace

std::map<int, std::size_t> request_burst(uint16_t port, std::size_t count, const std::string& request,
                                         std::chrono::milliseconds deadline) {
    std::map<int, std::size_t> statuses;
    const int poller = ::epoll_create1(EPOLL_CLOEXEC);
    // Without a poller, every connection is counted as failed.
    if (poller < 0) {
        statuses[0] = count;
        return statuses;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    std::vector<Client> clients(count);
    std::size_t open = 0;
    // Ends a client: its status is counted, its descriptor closed.
    const auto finish = [&](Client& c) {
        // A client that read nothing counts as 0. Otherwise RawAnswer's status is used, which is
        // also 0 when no full head or status line arrived.
        ++statuses[c.got.empty() ? 0 : RawAnswer(c.got).status];
        ::epoll_ctl(poller, EPOLL_CTL_DEL, c.fd, nullptr);
        ::close(c.fd);
        c.fd = -1;
        --open;
    };
    for (std::size_t i = 0; i < count; ++i) {
        Client& c = clients[i];
        c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (c.fd < 0) {
            ++statuses[0];
            continue;
        }
        ++open;
        // EINPROGRESS is the normal start of a non-blocking connect. Completion shows up as
        // EPOLLOUT, and a refused connect as an error that the first send or recv reports.
        if (::connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
            finish(c);
            continue;
        }
        epoll_event out{};
        out.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
        // The event carries the client's index, not its fd, so the client can be found and a
        // finished one recognised by its fd of -1.
        out.data.u64 = i;
        ::epoll_ctl(poller, EPOLL_CTL_ADD, c.fd, &out);
    }

    const auto end = std::chrono::steady_clock::now() + deadline;
    std::vector<epoll_event> events(256);
    while (open > 0 && std::chrono::steady_clock::now() < end) {
        const int n = ::epoll_wait(poller, events.data(), static_cast<int>(events.size()), 50);
        for (int e = 0; e < n; ++e) {
            Client& c = clients[events[e].data.u64];
            // Skips a client already finished earlier in this batch of events.
            if (c.fd < 0) continue;
            if (c.sent < request.size() && (events[e].events & EPOLLOUT) != 0) {
                const ssize_t w = ::send(c.fd, request.data() + c.sent, request.size() - c.sent, MSG_NOSIGNAL);
                // EAGAIN just waits for the next EPOLLOUT.
                if (w < 0 && errno != EAGAIN) {
                    finish(c);
                    continue;
                }
                if (w > 0) c.sent += static_cast<std::size_t>(w);
                // Once the whole request is out, EPOLLOUT is dropped so a writable socket stops
                // waking the loop every turn.
                if (c.sent == request.size()) {
                    epoll_event in{};
                    in.events = EPOLLIN | EPOLLRDHUP;
                    in.data.u64 = events[e].data.u64;
                    ::epoll_ctl(poller, EPOLL_CTL_MOD, c.fd, &in);
                }
            }
            char buffer[4096];
            ssize_t r = 0;
            while ((r = ::recv(c.fd, buffer, sizeof buffer, 0)) > 0) c.got.append(buffer, static_cast<std::size_t>(r));
            // Only the peer's close or a real error ends a client, so an answer counts as whole
            // only once the server closes.
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) finish(c);
        }
    }
    // Not answered whole in time: counted as failed.
    for (Client& c : clients)
        if (c.fd >= 0) {
            // Clearing what was read makes finish count the client as 0, even if a complete head
            // had arrived.
            c.got.clear();
            finish(c);
        }
    ::close(poller);
    return statuses;
}

// std::map iterates in key order, so statuses appear in ascending order: {0:2, 200:798} gives "0 x
// 2, 200 x 798".
std::string burst_text(const std::map<int, std::size_t>& statuses) {
    std::string text;
    for (const auto& [status, n] : statuses)
        text += (text.empty() ? "" : ", ") + std::to_string(status) + " x " + std::to_string(n);
    return text;
}

}  // namespace testsupport
