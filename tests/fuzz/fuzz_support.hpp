#pragma once
// What the fuzz targets share: the log sink that checks every line, a resolver that never
// leaves the machine, loopback peers on blocking sockets, and the check of an answer that the
// gateway writes.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace fuzz {

// Stops the run with `what` (the input is kept by libFuzzer as a crash).
[[noreturn]] void fail(const char* what, std::string_view detail = {});

// Every target calls it once: log lines at every level go to a sink that fails on a control
// byte, and only address literals and "localhost" resolve (a fuzzed host name must never turn
// into a look-up on the network).
void init();

// The parts of an input separated by `separator`, at most `count` (the last takes the rest).
std::vector<std::string_view> split(std::string_view input, char separator, std::size_t count);

// A private scratch directory in memory, made once per process.
const std::string& scratch_dir();

// A port on 127.0.0.1 kept free for this program (see testsupport::free_port).
uint16_t free_port();

// Connects to 127.0.0.1:`port`, writes `request`, closes the writing side and reads until the
// server closes; fails the run when that takes longer than `limit_ms`.
std::string exchange(uint16_t port, std::string_view request, int limit_ms = 10000);
// Whether 127.0.0.1:`port` takes connections yet.
bool connectable(uint16_t port);

// An answer that the gateway wrote: empty, or one complete HTTP/1.1 message (no byte after it)
// that says "Connection: close", whose body parses when it is declared JSON. `head` tells that
// the request was HEAD (an answer without body).
void check_answer(std::string_view raw, bool head);

// Blocking helpers for the loopback peers.
bool write_all(int fd, std::string_view data);
// Reads one request from `fd` into `buffer` (bytes after it stay there too); the length of
// the request, 0 when none came whole within `limit_ms`.
std::size_t read_request(int fd, std::string& buffer, int limit_ms);

// A loopback server on its own thread: takes one connection at a time and hands it to
// `serve`, which owns the descriptor until it returns (the peer closes it afterwards).
class Peer {
public:
    explicit Peer(std::function<void(int fd)> serve);
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    ~Peer() = delete;  // lives as long as the process: its thread never stops

    uint16_t port() const { return port_; }
    std::string url(std::string_view path = "/") const;
    // Connections whose `serve` has returned.
    std::atomic<uint64_t> served{0};

private:
    std::function<void(int fd)> serve_;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

// Waits (bounded) until `condition` holds; false when it never did within `limit_ms`.
bool wait_for(const std::function<bool()>& condition, int limit_ms);

}  // namespace fuzz
