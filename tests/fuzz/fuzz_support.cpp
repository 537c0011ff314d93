/*
 * Keeps every host-name look-up on this machine by standing in for the C library's getaddrinfo and
 * getnameinfo, and gathers the helpers the fuzz targets share. `fail` is the single way out for
 * any broken expectation: it prints the reason, also appends it to a file when one is named, and
 * aborts. `init` routes log lines of every level into a sink that rejects control bytes.
 * `exchange` plays a client on a blocking loopback socket: it connects, writes the whole request,
 * closes its writing side and reads under one deadline until the server closes; `check_answer`
 * then requires that text to be one complete HTTP/1.1 response. `Peer` runs a detached accept loop
 * whose callbacks use `read_request` and `write_all`, and `wait_for` polls a condition, such as a
 * peer having finished, within a time limit.
 */
#include "fuzz_support.hpp"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "common/syslog.hpp"
#include "support/free_port.hpp"

namespace http = boost::beast::http;

// Host names are looked up by the C library's resolver, also for the asynchronous resolver of
// the HTTP client. A fuzzed name must stay on this machine: only address literals and
// "localhost" resolve, and reverse look-ups answer "localhost" for loopback addresses only.
extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** res) {
    using Real = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
    // RTLD_NEXT finds the next definition after this one, the C library's, so the numeric-only
    // call still reaches the real resolver; the function-local static looks it up once, even when
    // several threads resolve at the same time.
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "getaddrinfo"));
    // "localhost" in any letter case becomes the IPv4 loopback literal, because the AI_NUMERICHOST
    // flag added below would otherwise refuse it.
    if (node != nullptr && ::strcasecmp(node, "localhost") == 0) node = "127.0.0.1";
    // The caller's hints are copied, not changed; with no hints the zeroed copy asks for any
    // family with no flags, and only the numeric flag is added.
    struct addrinfo numeric {};
    if (hints != nullptr) numeric = *hints;
    numeric.ai_flags |= AI_NUMERICHOST;
    if (service != nullptr) {
        // A service name is read from /etc/services only: harmless, but keep it numeric too.
        numeric.ai_flags |= AI_NUMERICSERV;
    }
    // Under AI_NUMERICHOST a name such as "example.org" makes the real resolver fail with
    // EAI_NONAME instead of sending a query.
    return real(node, service, &numeric, res);
}

extern "C" int getnameinfo(const struct sockaddr* addr, socklen_t addrlen, char* host,
                           socklen_t hostlen, char* serv, socklen_t servlen, int flags) {
    // Only IPv4 is answered: an IPv6 address or a short length gives EAI_NONAME.
    if (addr == nullptr || addr->sa_family != AF_INET || addrlen < sizeof(sockaddr_in)) return EAI_NONAME;
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    if ((ntohl(in->sin_addr.s_addr) >> 24) != 127 && (flags & NI_NAMEREQD)) return EAI_NONAME;
    if (host != nullptr && hostlen > 0) {
        // Loopback addresses read "localhost" unless a numeric host is asked for, and snprintf
        // cuts the name to `hostlen`; any other address is written as its literal, and a buffer
        // too small for it gives EAI_OVERFLOW.
        if ((ntohl(in->sin_addr.s_addr) >> 24) == 127 && !(flags & NI_NUMERICHOST))
            std::snprintf(host, hostlen, "localhost");
        else if (::inet_ntop(AF_INET, &in->sin_addr, host, hostlen) == nullptr)
            return EAI_OVERFLOW;
    }
    // The service is always the decimal port, with or without NI_NUMERICSERV: port 8080 gives
    // "8080".
    if (serv != nullptr && servlen > 0) std::snprintf(serv, servlen, "%u", ntohs(in->sin_port));
    return 0;
}

namespace fuzz {

namespace {

// The level is ignored and every byte is checked, so a tab or a line feed inside a message fails
// the run just as other control bytes do.
void checked_log(int, const char* message) {
    for (const char* p = message; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7f) fail("a log line holds a control byte", message);
    }
}

using Clock = std::chrono::steady_clock;

// Clamping to 0 matters because a negative timeout would make poll wait without end: a deadline
// passed 3 ms ago gives -3, which becomes 0.
int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

int connect_loopback(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("socket", std::strerror(errno));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        // A signal (libFuzzer's own timers among them) can interrupt a connect that waits for
        // room in the listen queue; the connection goes on, and its outcome comes later.
        if (errno != EINTR) fail("connect", std::strerror(errno));
        // Up to 100 polls of 10 s each, repeated only while poll is interrupted; a timeout sets
        // `ready` to 0 and ends the loop at once.
        pollfd p{fd, POLLOUT, 0};
        int ready = -1;
        for (int i = 0; i < 100 && ready < 0; ++i) {
            ready = ::poll(&p, 1, 10000);
            if (ready < 0 && errno != EINTR) break;
        }
        int error = 0;
        socklen_t length = sizeof error;
        // SO_ERROR carries the outcome of the interrupted connect; the reason shown is the timeout
        // when `ready` is 0, otherwise that error or errno.
        if (ready <= 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
            fail("connect", ready == 0 ? "no connection within 10 s" : std::strerror(error ? error : errno));
    }
    // The descriptor belongs to the caller, who must close it.
    return fd;
}

}  // namespace

void fail(const char* what, std::string_view detail) {
    // The detail is cut to 2000 bytes, and %.*s also stops at the first NUL byte, so the detail
    // needs no terminator.
    const int shown = static_cast<int>(detail.size() > 2000 ? 2000 : detail.size());
    std::fprintf(stderr, "==fuzz== %s: %.*s\n", what, shown, detail.data());
    // libFuzzer's fork mode drops a job's output: scripts/fuzz.sh names a file that keeps the reason.
    if (const char* path = std::getenv("TRAVINE_FUZZ_FAILURES")) {
        // Append mode lets the failures of several jobs build up in one file; when it does not
        // open, the reason is on stderr only.
        if (FILE* f = std::fopen(path, "a")) {
            std::fprintf(f, "==fuzz== %s: %.*s\n", what, shown, detail.data());
            std::fclose(f);
        }
    }
    // Aborting is what makes libFuzzer keep the current input as a crash.
    std::abort();
}

void init() {
    static std::once_flag once;
    // call_once lets each input call init again at no cost. The sink is installed before the
    // redirect, so the first line already passes through checked_log.
    std::call_once(once, [] {
        framework::Syslog::system_log_ = checked_log;
        framework::Syslog::redirect_to_system_log();
        framework::Syslog::set_log_level("all");
    });
}

// The views point into `input`, and at least `count` of them (one when `count` is 0) always come
// back, so callers can index up to `count`-1: split("a,b,c", ',', 2) gives {"a", "b,c"}, and
// split("a", ',', 3) gives {"a", "", ""}.
std::vector<std::string_view> split(std::string_view input, char separator, std::size_t count) {
    std::vector<std::string_view> parts;
    while (parts.size() + 1 < count) {
        const auto at = input.find(separator);
        if (at == std::string_view::npos) break;
        parts.push_back(input.substr(0, at));
        input.remove_prefix(at + 1);
    }
    parts.push_back(input);
    while (parts.size() < count) parts.emplace_back();
    return parts;
}

const std::string& scratch_dir() {
    // The first call makes the directory; the static then gives every later call the same path.
    // /dev/shm keeps it in memory, and /tmp is the fallback.
    static const std::string dir = [] {
        char name[] = "/dev/shm/travine-fuzz-XXXXXX";
        if (::mkdtemp(name) == nullptr) {
            char fallback[] = "/tmp/travine-fuzz-XXXXXX";
            if (::mkdtemp(fallback) == nullptr) fail("mkdtemp", std::strerror(errno));
            return std::string(fallback);
        }
        return std::string(name);
    }();
    return dir;
}

uint16_t free_port() { return testsupport::free_port(); }

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // With MSG_NOSIGNAL, writing to a peer that has closed fails with EPIPE instead of raising
        // SIGPIPE and killing the process; short sends loop over the rest.
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string exchange(uint16_t port, std::string_view request, int limit_ms) {
    const int fd = connect_loopback(port);
    // The server may answer and close before it has read everything (a refused header, say).
    write_all(fd, request);
    ::shutdown(fd, SHUT_WR);
    std::string answer;
    // One deadline covers the whole read, not each recv, so a server that trickles bytes still
    // fails once `limit_ms` has passed in all.
    const auto deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
    char buf[16384];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int left = remaining_ms(deadline);
        if (left == 0 || ::poll(&p, 1, left) == 0) fail("the server neither answered nor closed in time", request);
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // closed (or reset: what came before it is the answer)
        answer.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer;
}

// A plain blocking connect: a refused port gives false, and the socket is closed either way.
bool connectable(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
}

void check_answer(std::string_view raw, bool head) {
    // An empty answer passes, as when the server closed without writing anything.
    if (raw.empty()) return;
    http::response_parser<http::string_body> parser;
    // `eager` parses the body in the same put as the header; the unbounded body limit keeps a
    // large body from counting as an error.
    parser.eager(true);
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    parser.header_limit(1 << 20);
    // For HEAD, `skip` makes the parser expect no body even though Content-Length announces one.
    if (head) parser.skip(true);
    boost::system::error_code ec;
    const std::size_t used = parser.put(boost::asio::buffer(raw.data(), raw.size()), ec);
    // put_eof ends a body that is delimited only by the connection closing, one without
    // Content-Length or chunking.
    if (!ec && !parser.is_done()) parser.put_eof(ec);
    if (ec || !parser.is_done()) fail("the answer is no complete HTTP message", raw);
    // Fewer bytes used than received means a second message or stray bytes follow the first.
    if (used != raw.size()) fail("bytes follow the answer", raw);
    const auto& message = parser.get();
    // Beast stores the version as major*10+minor, so 11 means HTTP/1.1.
    if (message.version() != 11) fail("the answer is not HTTP/1.1", raw);
    const auto connection = message[http::field::connection];
    // The header must be exactly "close" in any letter case: "keep-alive, close" fails on its
    // length.
    if (connection.size() != 5 || ::strncasecmp(connection.data(), "close", 5) != 0)
        fail("the answer does not say Connection: close", raw);
    const auto type = message[http::field::content_type];
    // The search for a substring also counts "application/json; charset=utf-8"; HEAD answers have
    // no body to check.
    if (!head && type.find("application/json") != boost::string_view::npos &&
        !nlohmann::json::accept(message.body()))
        fail("a JSON answer does not parse", raw);
}

std::size_t read_request(int fd, std::string& buffer, int limit_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
    char buf[16384];
    for (;;) {
        // Each round parses the whole buffer again with a new parser: need_more means keep
        // reading, and any other error gives 0. With a 40-byte request and 10 more bytes in the
        // buffer, 40 is returned and all 50 bytes stay.
        if (!buffer.empty()) {
            http::request_parser<http::string_body> parser;
            parser.eager(true);
            parser.body_limit(std::numeric_limits<std::uint64_t>::max());
            boost::system::error_code ec;
            const std::size_t used = parser.put(boost::asio::buffer(buffer.data(), buffer.size()), ec);
            if (!ec && parser.is_done()) return used;
            if (ec && ec != http::error::need_more) return 0;
        }
        pollfd p{fd, POLLIN, 0};
        const int left = remaining_ms(deadline);
        // A timeout, a poll error and a closed peer all give 0, just as a malformed request does.
        if (left == 0 || ::poll(&p, 1, left) <= 0) return 0;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        buffer.append(buf, static_cast<std::size_t>(n));
    }
}

Peer::Peer(std::function<void(int fd)> serve) : serve_(std::move(serve)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    // Binding to port 0 lets the kernel pick a free loopback port, which getsockname then reads
    // back.
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listen_fd_, 64) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        fail("peer listen", std::strerror(errno));
    port_ = ntohs(sa.sin_port);
    // One connection at a time, so `serve` calls never overlap; a failed accept is simply retried,
    // and `served` counts up only after the descriptor is closed.
    thread_ = std::thread([this] {
        for (;;) {
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            serve_(fd);
            ::close(fd);
            ++served;
        }
    });
    // The thread is detached because it never ends and the class has no destructor that could join
    // it.
    thread_.detach();
}

std::string Peer::url(std::string_view path) const {
    // The path is appended as given, so url("") yields just the scheme, address and port.
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

bool wait_for(const std::function<bool()>& condition, int limit_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
    // The condition is tested before the clock, so one that already holds returns true even with a
    // limit of 0; between tests it sleeps 1 ms.
    while (!condition()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace fuzz
