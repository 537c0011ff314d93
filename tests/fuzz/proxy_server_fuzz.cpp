// The proxy's connection reading one request, on a ZEB gateway: a loopback router names the
// cluster, a loopback upstream takes the relayed request and answers. Besides the checks of
// every answer, the upstream must never get more than one request on a forwarded connection.
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "roles/proxy.hpp"
#include "server_common.hpp"

namespace {

using nlohmann::json;

// Set by the upstream while it serves a connection; the fuzz entry waits for it to clear before it
// returns.
std::atomic<bool> upstream_busy{false};

// The answer has a fixed 8-byte body, and HEAD gets the same headers without it. Afterwards the
// upstream half-closes and keeps reading for up to 5 s, in polls of 100 ms so that the deadline is
// checked; the proxy closing ends it early. Any byte after the request fails the run, including
// bytes already in the buffer. When no whole request came, nothing is checked.
void serve_upstream(int fd) {
    upstream_busy = true;
    std::string buffer;
    const std::size_t used = fuzz::read_request(fd, buffer, 10000);
    if (used > 0) {
        // compare reads at most the first five bytes, and a shorter buffer simply does not match.
        const bool head = buffer.compare(0, 5, "HEAD ") == 0;
        fuzz::write_all(fd, head ? "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 8\r\n\r\n"
                                 : "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 8\r\n\r\nupstream");
        ::shutdown(fd, SHUT_WR);
        // Whatever follows the request on this connection until the proxy closes it.
        std::string more = buffer.substr(used);
        char buf[4096];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            more.append(buf, static_cast<std::size_t>(n));
        }
        if (!more.empty()) fuzz::fail("the upstream got bytes after the forwarded request", buffer);
    }
    upstream_busy = false;
}

uint16_t proxy_port() {
    // The upstream, the router and the proxy are wired once per process. The router peer answers
    // every whole request with the same route, naming cluster @mav_zone1_node1, which the
    // configuration maps to the upstream, so a request the proxy routes is relayed there.
    static const uint16_t port = [] {
        static fuzz::Peer* upstream = new fuzz::Peer(serve_upstream);
        static fuzz::Peer* router = new fuzz::Peer([](int fd) {
            std::string request;
            if (fuzz::read_request(fd, request, 5000) == 0) return;
            const std::string body =
                R"({"alias":"zone1.node1","cluster":"@mav_zone1_node1","rule":"ZebHost","url":"/routed?x=1"})";
            fuzz::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body);
        });
        const uint16_t listen = fuzz::free_port();
        const json doc = {
            {"type", "ZEB"},
            {"mav_root", "mav"},
            {"work_dir", fuzz::scratch_dir()},
            {"pid_file", fuzz::scratch_dir() + "/proxy.pid"},
            {"proxy",
             {{"listen", "http://127.0.0.1:" + std::to_string(listen)},
              {"@mav_zone1_node1", {{upstream->url(""), {{"weight", 1}}}}},
              {"@mav_zone2_node1", {{"rate", "100000r/s"}, {upstream->url(""), {{"weight", 1}}}}}}},
            {"router",
             {{"listen", router->url("")},
              {"topology", {{"url", "http://127.0.0.1:1/"}, {"filter", json::array()}}},
              {"route_token_service", {{"url", "http://127.0.0.1:1/"}}}}}};
        const Config& config = fuzz::load_config(doc, "proxy");
        auto* proxy = new proxy::Proxy(config, "proxy");
        // The proxy is opened before its serve loop starts on a detached thread, which runs for
        // the rest of the process.
        proxy->open(1);
        std::thread([proxy] { proxy->serve(); }).detach();
        return listen;
    }();
    return port;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz::init();
    const uint16_t port = proxy_port();
    // The exchange ends when the proxy closes its side, but the upstream may still be reading; the
    // flag closes that gap.
    fuzz::one_exchange(port, std::string_view(reinterpret_cast<const char*>(data), size));
    // The upstream's check of this input ends before the next input starts.
    if (!fuzz::wait_for([] { return !upstream_busy.load(); }, 15000)) fuzz::fail("the upstream connection never ended");
    return 0;
}
