// The real program under a hostile load: a mask-path proxy on HTTP and on HTTPS, a ZEB proxy
// with its router and a registry role, all at once, while good clients keep asking them.
// Around the good ones: downloads aborted mid-answer, clients that send a few bytes and stall,
// resets during the TLS handshake, malformed and oversized requests, deeply nested JSON to the
// notice listener and an upstream that resets some of its connections. Every good request must
// still get its right answer, no role may end, no log line may name a fault of the gateway's
// own, every proxy must come back to no live connection, and no role may keep much more memory
// than a quiet run left it with.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/certs.hpp"
#include "support/fake_registry.hpp"
#include "support/fake_topology.hpp"
#include "support/log_capture.hpp"
#include "support/raw_answer.hpp"
#include "support/scripted_peer.hpp"
#include "support/test_support.hpp"

namespace {

using nlohmann::json;
using testsupport::count_of;
using testsupport::FakeReply;
using testsupport::FakeTopology;
using testsupport::PeerTls;
using testsupport::RawClient;
using testsupport::RecordedRequest;
using testsupport::Script;
using testsupport::ScriptedPeer;
using testsupport::TempDir;
using testsupport::TravineProcess;
using testsupport::wait_for;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long each phase throws its load, and a cap on the rounds of every loop in it.
constexpr auto kQuietRun = 3s;
constexpr auto kHostileRun = 10s;
constexpr int kMaxRounds = 5000;
// What a good request may take on a busy machine, far above what it takes.
constexpr auto kAnswerDeadline = 20s;

// The big answer: pieces with pauses between them, so that a client that leaves after the
// header leaves while the proxy still relays.
constexpr std::size_t kPiece = 128 * 1024;
constexpr int kPieces = 4;

const std::string& big_body() {
    static const std::string body = [] {
        std::string text;
        text.reserve(kPiece * kPieces);
        for (std::size_t i = 0; text.size() < kPiece * kPieces; ++i) text += "piece " + std::to_string(i) + ";";
        text.resize(kPiece * kPieces);
        return text;
    }();
    return body;
}

Script big_answer() {
    Script script;
    script.read_request().write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kPiece * kPieces) + "\r\n\r\n");
    for (int i = 0; i < kPieces; ++i) {
        script.write(big_body().substr(i * kPiece, kPiece));
        if (i + 1 < kPieces) script.pause(20ms);
    }
    return script.close();
}

Script answer_with(const std::string& body) {
    return Script().read_request().write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                         "\r\n\r\n" + body).close();
}

// The upstream that fails: of every four connections one is reset after the request, one is
// closed without an answer, and one is reset in the middle of its answer.
Script flaky_answer(std::size_t i) {
    switch (i % 4) {
        case 0: return Script().read_request().reset();
        case 1: return Script().read_request().close();
        case 2: return Script().read_request().write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhalf").reset();
        default: return answer_with("flaky but fine");
    }
}

using Reply = testsupport::RawAnswer;

std::string post(const std::string& target, const std::string& body, const std::string& fields = {}) {
    return "POST " + target + " HTTP/1.1\r\nHost: x\r\n" + fields + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

std::string nested_json(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A TCP connection to 127.0.0.1:port, made within `deadline`, not blocking; -1 when it was
// not. A `receive_buffer` above 0 sets SO_RCVBUF first, so that the window is small from the
// start.
int connect_tcp(uint16_t port, int receive_buffer = 0, std::chrono::milliseconds deadline = 5s) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t size = sizeof error;
    if (::poll(&p, 1, static_cast<int>(deadline.count())) != 1 ||
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void close_with_reset(int fd) {
    const linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd);
}

// A client that starts a TLS handshake and resets the connection in its middle: at once
// after its ClientHello (`wait_for_server` false) or once the server's first flight came.
void reset_during_handshake(SSL_CTX* ctx, uint16_t port, bool wait_for_server) {
    const int fd = connect_tcp(port);
    if (fd < 0) return;
    SSL* ssl = SSL_new(ctx);
    if (ssl != nullptr && SSL_set_fd(ssl, fd) == 1) {
        ERR_clear_error();
        (void)SSL_connect(ssl);  // writes the ClientHello; the socket does not block
        if (wait_for_server) {
            pollfd p{fd, POLLIN, 0};
            (void)::poll(&p, 1, 5000);
        }
    }
    if (ssl != nullptr) SSL_free(ssl);  // sends nothing: no close_notify before a handshake
    ERR_clear_error();
    close_with_reset(fd);
}

// Waits until `fd` is ready for what a TLS call that returned `r` wants; false on any other
// error or when `end` has passed.
bool tls_retry(SSL* ssl, int fd, int r, Clock::time_point end) {
    const int error = SSL_get_error(ssl, r);
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    pollfd p{fd, static_cast<short>(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
    return left > 0 && ::poll(&p, 1, static_cast<int>(left)) == 1;
}

// A download left while the server writes: the client's receive window is a few kB and it
// reads nothing, so the server's writes of the big answer block; once the window is full the
// client resets (`how` 0), closes without close_notify (1) or sends close_notify and closes
// (2). With unread bytes every close is a reset on the wire, as when a real client goes away.
// A TLS client when `ctx` is set.
void leave_blocked_download(uint16_t port, SSL_CTX* ctx, const std::string& request, int how) {
    const int fd = connect_tcp(port, 4096);
    if (fd < 0) return;
    const auto end = Clock::now() + 15s;
    SSL* ssl = ctx != nullptr ? SSL_new(ctx) : nullptr;
    bool ok = ctx == nullptr || (ssl != nullptr && SSL_set_fd(ssl, fd) == 1);
    if (ssl != nullptr && ok) {
        ERR_clear_error();
        for (int r = SSL_connect(ssl); ok && r != 1; r = SSL_connect(ssl)) ok = tls_retry(ssl, fd, r, end);
        for (std::size_t at = 0; ok && at < request.size();) {
            const int r = SSL_write(ssl, request.data() + at, static_cast<int>(request.size() - at));
            if (r > 0)
                at += static_cast<std::size_t>(r);
            else
                ok = tls_retry(ssl, fd, r, end);
        }
    } else if (ok) {
        ok = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    }
    if (ok)
        (void)wait_for([&] {
            int pending = 0;
            return ::ioctl(fd, FIONREAD, &pending) != 0 || pending >= 4096;
        }, 10s, 5ms);
    if (ssl != nullptr) {
        if (ok && how == 2) (void)SSL_shutdown(ssl);
        SSL_free(ssl);
    }
    ERR_clear_error();
    if (how == 0)
        close_with_reset(fd);
    else
        ::close(fd);
}

// The first lines of `text` that hold `part`, each ended by '\n'.
std::string lines_with(const std::string& text, const std::string& part, int most = 10) {
    std::string lines;
    for (auto at = text.find(part); at != std::string::npos && most-- > 0; at = text.find(part, at + 1)) {
        const auto start = text.rfind('\n', at);
        const auto from = start == std::string::npos ? 0 : start + 1;
        auto stop = text.find('\n', at);
        if (stop == std::string::npos) stop = text.size();
        lines += text.substr(from, stop - from) + "\n";
        at = stop;
    }
    return lines;
}

// Log lines that name a fault of the gateway's own rather than of its peers: an operation on a
// descriptor already closed, a TLS record the gateway should never have read or written, an
// exception that escaped a loop or a handler.
const std::vector<std::string>& own_faults() {
    static const std::vector<std::string> parts = {"Bad file descriptor", "unexpected message",
                                                   "Socket operation on non-socket", "unknown error",
                                                   ": run: ", "main: ", "bad_alloc", "shutdown while in init"};
    return parts;
}

// The fault marks a sanitized role leaves on its standard error.
const std::vector<std::string>& sanitizer_reports() {
    static const std::vector<std::string> parts = {"ERROR: AddressSanitizer", "runtime error:"};
    return parts;
}

// The failures of one kind, counted, with the first few told.
class Tally {
public:
    void add(const std::string& what) {
        std::lock_guard guard(mutex_);
        if (++count_ <= 8) text_ += "\n  " + what.substr(0, 300);
    }
    int count() const {
        std::lock_guard guard(mutex_);
        return count_;
    }
    std::string text() const {
        std::lock_guard guard(mutex_);
        return text_;
    }

private:
    mutable std::mutex mutex_;
    int count_ = 0;
    std::string text_;
};

// Runs `round(i)` on its own thread for rounds 0, 1, ... until `end` or `most` rounds.
class Loop {
public:
    Loop(std::string what, Clock::time_point end, std::function<void(int)> round, int most = kMaxRounds)
        : what_(std::move(what)), thread_([this, end, most, round = std::move(round)] {
              for (int i = 0; i < most && Clock::now() < end; ++i, ++rounds_) round(i);
              done_ = true;
          }) {}
    // Joins, and tells how many rounds ran.
    std::string join() {
        testsupport::join_within(thread_, done_, 60s, what_);
        return what_ + ": " + std::to_string(rounds_.load());
    }

private:
    std::string what_;
    std::atomic<bool> done_{false};
    std::atomic<int> rounds_{0};
    std::thread thread_;
};

TEST(HostileLoad, GoodRequestsAreAnsweredAndEveryRoleSurvives) {
    TempDir dir;
    const testsupport::Certs certs(dir.path());
    const PeerTls trusting{"", "", certs.ca_cert, true};

    ScriptedPeer small_up(answer_with("small answer")), big_up([](size_t) { return big_answer(); });
    ScriptedPeer flaky_up(flaky_answer), zeb_up(answer_with("node-a"));
    FakeTopology topology;
    topology.set_document(FakeTopology::envelope({FakeTopology::component("mav.a")}));
    testsupport::FakeRegistry pell(testsupport::quiet_registry);
    const std::string confgen = dir.write("confgen", "#!/bin/sh\nread -r line\n");
    ::chmod(confgen.c_str(), 0755);

    const uint16_t plain_port = testsupport::free_port(), tls_port = testsupport::free_port(),
                   zeb_port = testsupport::free_port(), router_port = testsupport::free_port(),
                   notice_port = testsupport::free_port();
    auto url = [](const char* scheme, uint16_t port) { return std::string(scheme) + "://127.0.0.1:" + std::to_string(port); };
    auto base = [&](const char* type, const std::string& name) {
        return json{{"mav_root", "MAV"},
                    {"type", type},
                    {"pid_file", dir.file(name + ".pid")},
                    {"log", {{"redirect", dir.file(name + ".log")}, {"level", "warning"}}}};
    };
    auto mask_proxy = [&](const std::string& listen) {
        return json{{"listen", listen},
                    {"locations", {{"/api/*", "@small"}, {"/big/*", "@big"}, {"/flaky/*", "@flaky"}}},
                    {"@small", {{small_up.url(""), json::object()}}},
                    {"@big", {{big_up.url(""), json::object()}}},
                    {"@flaky", {{flaky_up.url(""), json::object()}}}};
    };
    // The mask-path proxies in one program, the ZEB side in another: the type is the program's.
    json masks = base("PLAIN", "masks");
    masks["ssl"] = {{"server", certs.server_settings(false)}, {"client", certs.client_settings()}};
    masks["proxy"] = mask_proxy(url("http", plain_port));
    masks["proxy tls"] = mask_proxy(url("https", tls_port));
    json zeb = base("ZEB", "zeb");
    zeb["router"] = {
        {"listen", url("http", router_port)},
        {"topology", {{"url", topology.url()}, {"filter", json::parse(FakeTopology::kFilter)}, {"update_period_sec", 1}}},
        {"route_token_service", {{"url", "http://127.0.0.1:1/token"}}},
        {"rules", {{"VexGoNode", {{"enabled", true}}}}}};
    zeb["proxy zeb"] = {{"listen", url("http", zeb_port)}, {"@mav_a", {{zeb_up.url(""), json::object()}}}};
    zeb["registry"] = {{"url", pell.url()},
                       {"callback_url", url("http", notice_port) + "/notice"},
                       {"stats", dir.file("stats.json")},
                       {"confgen", confgen}};
    auto logs = [&] {
        return "\n--- masks:\n" + testsupport::read_file(dir.file("masks.log")) + "\n--- zeb:\n" +
               testsupport::read_file(dir.file("zeb.log"));
    };

    // A small sanitizer quarantine in the roles: freed memory held back for use-after-free
    // checks would otherwise grow resident memory by up to its default 256 MB, whatever the
    // program does, and hide a real growth.
    const char* inherited = std::getenv("ASAN_OPTIONS");
    const std::string sanitizer = std::string(inherited ? inherited : "") + (inherited && *inherited ? ":" : "") +
                                  "quarantine_size_mb=16";
    ::setenv("ASAN_OPTIONS", sanitizer.c_str(), 1);
    TravineProcess masks_master({"-c", dir.write("masks.json", masks.dump())});
    TravineProcess zeb_master({"-c", dir.write("zeb.json", zeb.dump())});
    if (inherited)
        ::setenv("ASAN_OPTIONS", inherited, 1);
    else
        ::unsetenv("ASAN_OPTIONS");
    pell.start();  // a thread of its own only once the programs are forked

    const std::vector<uint16_t> listening = {plain_port, tls_port, zeb_port, router_port, notice_port};
    ASSERT_TRUE(wait_for([&] {
        return std::all_of(listening.begin(), listening.end(), testsupport::port_open) && topology.polls() >= 1;
    }, 60s, 50ms)) << logs();
    ASSERT_TRUE(pell.wait_requests("PATCH", "/api/v1/topologies", 1, 30s)) << logs();

    // The good requests, each with its right answer; a round takes them in turn.
    struct Good {
        const char* what;
        uint16_t port;
        bool tls;
        std::string request;
        int status;
        std::string body;
        bool exact;  // the whole body, or a part of it
    };
    const std::string get_api = "GET /api/good HTTP/1.1\r\nHost: front\r\n\r\n";
    const std::string get_big = "GET /big/good HTTP/1.1\r\nHost: front\r\n\r\n";
    const std::string get_zeb = "GET /z HTTP/1.1\r\nHost: front\r\nvex_go_node: mav.a\r\n\r\n";
    const std::vector<Good> goods = {
        {"plain mask", plain_port, false, get_api, 200, "small answer", true},
        {"tls mask", tls_port, true, get_api, 200, "small answer", true},
        {"zeb proxy", zeb_port, false, get_zeb, 200, "node-a", true},
        {"plain mask, big", plain_port, false, get_big, 200, big_body(), true},
        {"router", router_port, false, get_zeb, 200, R"("cluster":"@mav_a")", false},
        {"tls mask, big", tls_port, true, get_big, 200, big_body(), true},
        {"notice", notice_port, false,
         post("/notice", R"({"type": "DeploymentUnitChangePayload", "action": "UPDATED"})"), 200, "", true},
    };
    // The ZEB proxy answers only once the router has the topology.
    ASSERT_TRUE(wait_for([&] {
        return Reply(testsupport::raw_exchange(zeb_port, get_zeb, 5s)).status == 200;
    }, 30s, 50ms)) << logs();

    std::atomic<int> good_sent{0};
    Tally wrong;
    auto good_round = [&](int i) {
        const Good& g = goods[static_cast<size_t>(i) % goods.size()];
        ++good_sent;
        const std::string raw = testsupport::raw_exchange(g.port, g.request, kAnswerDeadline,
                                                          g.tls ? std::optional<PeerTls>(trusting) : std::nullopt);
        const Reply r = Reply(raw);
        const bool right = r.status == g.status && (g.exact ? r.body == g.body : r.body.find(g.body) != std::string::npos);
        if (!right)
            wrong.add(std::string(g.what) + ": status " + std::to_string(r.status) + ", " + std::to_string(raw.size()) +
                      " byte(s): " + raw.substr(0, 200));
    };
    auto run_good = [&](int threads, Clock::duration length) {
        const auto end = Clock::now() + length;
        std::vector<std::unique_ptr<Loop>> loops;
        for (int t = 0; t < threads; ++t)
            loops.push_back(std::make_unique<Loop>("good client " + std::to_string(t), end,
                                                   [&good_round, t, threads](int i) { good_round(i * threads + t); }));
        return loops;
    };

    // Each proxy's live connections ("objects" of its status), -1 when it does not answer.
    struct Proxy {
        const char* what;
        uint16_t port;
        bool tls;
    };
    const std::vector<Proxy> proxies = {{"plain mask", plain_port, false}, {"tls mask", tls_port, true},
                                        {"zeb proxy", zeb_port, false}};
    auto objects = [&](const Proxy& p) {
        const Reply r = Reply(testsupport::raw_exchange(
            p.port, "GET /proxy/status HTTP/1.1\r\nHost: front\r\n\r\n", 10s,
            p.tls ? std::optional<PeerTls>(trusting) : std::nullopt));
        const json status = json::parse(r.body, nullptr, false);
        return status.is_object() ? status.value("objects", -1) : -1;
    };
    auto all_idle = [&] {
        return std::all_of(proxies.begin(), proxies.end(), [&](const Proxy& p) { return objects(p) == 0; });
    };
    // The roles by name, with their pids.
    auto roles = [&] {
        std::map<std::string, pid_t> named;
        for (const TravineProcess* master : {&masks_master, &zeb_master})
            for (const pid_t pid : testsupport::children_of(master->pid())) named[testsupport::process_name(pid)] = pid;
        return named;
    };
    // An open port says nothing of its role's process: each is waited for by its name.
    const std::pair<const TravineProcess*, const char*> expected[] = {
        {&masks_master, "proxy"}, {&masks_master, "proxy tls"}, {&zeb_master, "proxy zeb"},
        {&zeb_master, "router"},  {&zeb_master, "registry"}};
    for (const auto& [master, name] : expected)
        ASSERT_GT(testsupport::wait_for_role(master->pid(), name), 0) << name << logs();
    const std::map<std::string, pid_t> started = roles();
    ASSERT_EQ(started.size(), 5u) << logs();

    // The quiet run: good requests only, then the memory each role keeps.
    for (auto& loop : run_good(2, kQuietRun)) loop->join();
    ASSERT_EQ(wrong.count(), 0) << good_sent << " sent:" << wrong.text() << logs();
    EXPECT_TRUE(wait_for(all_idle, 30s, 50ms)) << logs();
    std::map<std::string, long> quiet;
    for (const auto& [name, pid] : started) quiet[name] = testsupport::resident_kb(pid);

    // The hostile run.
    const int quiet_sent = good_sent.exchange(0);
    const auto end = Clock::now() + kHostileRun;
    Tally hangs, unanswered;

    // Stalled clients: a few bytes (on the TLS listener: part of a ClientHello, nothing at all,
    // or part of a request after the handshake), then nothing until the run ends.
    std::vector<std::unique_ptr<RawClient>> stalled;
    for (const uint16_t port : {plain_port, zeb_port, router_port, notice_port})
        for (int i = 0; i < 3; ++i) {
            stalled.push_back(std::make_unique<RawClient>());
            if (stalled.back()->connect(port)) (void)stalled.back()->send(i == 0 ? "G" : "POST /notice HTTP/1.1\r\nHo");
        }
    for (const char* bytes : {"\x16\x03\x01", ""}) {
        stalled.push_back(std::make_unique<RawClient>());
        if (stalled.back()->connect(tls_port) && *bytes != '\0') (void)stalled.back()->send(bytes);
    }
    stalled.push_back(std::make_unique<RawClient>());
    if (stalled.back()->connect(tls_port, trusting)) (void)stalled.back()->send("GET /api/x HTTP/1.1\r\n");

    auto loops = run_good(4, kHostileRun);
    // Downloads left after the header: reset, closed, or (TLS) closed after close_notify.
    for (const bool tls : {false, true})
        loops.push_back(std::make_unique<Loop>(tls ? "tls aborts" : "plain aborts", end, [&, tls](int i) {
            RawClient c;
            if (!c.connect(tls ? tls_port : plain_port, tls ? std::optional<PeerTls>(trusting) : std::nullopt)) return;
            if (!c.send("GET /big/abort HTTP/1.1\r\nHost: front\r\n\r\n")) return;
            (void)c.read_until("\r\n\r\n", 10s);
            if (i % 3 == 0) c.reset();
            if (i % 3 == 2) c.shutdown_write();
            c.close();
        }));
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    ASSERT_TRUE(ctx);
    for (const bool tls : {false, true})
        loops.push_back(std::make_unique<Loop>(tls ? "tls blocked aborts" : "plain blocked aborts", end, [&, tls](int i) {
            leave_blocked_download(tls ? tls_port : plain_port, tls ? ctx.get() : nullptr,
                                   "GET /big/blocked HTTP/1.1\r\nHost: front\r\n\r\n", i % 3);
        }));
    // Handshakes reset in their middle, and bytes that are no TLS on the TLS listener.
    loops.push_back(std::make_unique<Loop>("tls resets", end, [&](int i) {
        if (i % 3 < 2) {
            reset_during_handshake(ctx.get(), tls_port, i % 3 == 1);
            return;
        }
        RawClient c;
        if (c.connect(tls_port) && c.send("GET /api/x HTTP/1.1\r\nHost: front\r\n\r\n")) {
            (void)c.read_until_close(10s);
            if (!c.closed() && !c.failed()) hangs.add("plain request on the TLS listener");
        }
    }, 1000));
    // Malformed and oversized requests to every listener; each must end at once, answered
    // with a refusal or not at all.
    const std::vector<std::string> malformed = {
        "GARBAGE\r\n\r\n",
        "GET /api/x HTTP/9.9\r\nHost: front\r\n\r\n",
        std::string("GET /api/\0x HTTP/1.1\r\nHost: front\r\n\r\n", 37),
        "POST /notice HTTP/1.1\r\nHost: front\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
        "POST /notice HTTP/1.1\r\nHost: front\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
        "POST /notice HTTP/1.1\r\nHost: front\r\nContent-Length: -1\r\n\r\n",
        "POST /notice HTTP/1.1\r\nHost: front\r\nContent-Length: 2097152\r\n\r\n" + std::string(4096, 'b'),
        "GET /api/x HTTP/1.1\r\nHost: front\r\nX-Big: " + std::string(20000, 'h') + "\r\n\r\n",
        "GET /" + std::string(20000, 'p') + " HTTP/1.1\r\nHost: front\r\n\r\n",
        "\x16\x03\x01\x00\x05hello",
    };
    struct Target {
        uint16_t port;
        bool tls;
    };
    const std::vector<Target> targets = {{plain_port, false}, {tls_port, true}, {zeb_port, false},
                                         {router_port, false}, {notice_port, false}};
    loops.push_back(std::make_unique<Loop>("malformed requests", end, [&](int i) {
        const std::string& request = malformed[static_cast<size_t>(i) % malformed.size()];
        const Target& target = targets[static_cast<size_t>(i / static_cast<int>(malformed.size())) % targets.size()];
        RawClient c;
        if (!c.connect(target.port, target.tls ? std::optional<PeerTls>(trusting) : std::nullopt)) return;
        (void)c.send(request);  // the listener may end the connection before all is sent
        const std::string reply = c.read_until_close(10s);
        const std::string what = "port " + std::to_string(target.port) + ", request " +
                                 std::to_string(static_cast<size_t>(i) % malformed.size());
        if (!c.closed() && !c.failed()) hangs.add(what);
        const int status = Reply(reply).status;
        if (!reply.empty() && status < 400) unanswered.add(what + " got: " + reply.substr(0, 100));
    }, 2000));
    // The upstream that resets: every request gets an answer of some status, in time.
    loops.push_back(std::make_unique<Loop>("flaky upstream", end, [&](int) {
        const std::string raw =
            testsupport::raw_exchange(plain_port, "GET /flaky/x HTTP/1.1\r\nHost: front\r\n\r\n", kAnswerDeadline);
        if (raw.rfind("HTTP/1.1 ", 0) != 0) unanswered.add("flaky: " + raw.substr(0, 100));
    }, 1000));
    // Deeply nested JSON to the notice listener, each once: as the whole body, and as a member
    // of a deletion notice, whose body goes on to confgen; far too deep for a recursive walk's
    // stack, and deep but not that deep.
    struct Nested {
        std::size_t depth;
        bool in_deletion;
    };
    static constexpr Nested kNested[] = {{2000, false}, {100000, false}, {2000, true}, {100000, true}};
    std::vector<int> nested_status(std::size(kNested), -1);
    loops.push_back(std::make_unique<Loop>("nested json", end, [&](int i) {
        const Nested& n = kNested[i];
        const std::string body =
            n.in_deletion ? R"({"type": "DeploymentUnitChangePayload", "action": "DELETED", "subsystem": "s", )"
                            R"("deploymentUnit": "web", "extra": )" + nested_json(n.depth) + "}"
                          : nested_json(n.depth);
        RawClient c;
        if (c.connect(notice_port) && c.send(post("/notice", body), 10s))
            nested_status[i] = Reply(c.read_until_close(kAnswerDeadline)).status;
    }, static_cast<int>(std::size(kNested))));
    std::string rounds;
    for (auto& loop : loops) rounds += "; " + loop->join();
    loops.clear();
    for (std::size_t i = 0; i < nested_status.size(); ++i)
        rounds += "; JSON nested " + std::to_string(kNested[i].depth) + (kNested[i].in_deletion ? " deep in a deletion: " : " deep: ") +
                  std::to_string(nested_status[i]);
    std::fprintf(stderr, "hostile run%s\n", rounds.c_str());
    stalled.clear();

    const std::string hostile_log = logs();
    EXPECT_GT(good_sent.load(), 0);
    EXPECT_EQ(wrong.count(), 0) << "of " << good_sent << " good request(s):" << wrong.text();
    EXPECT_EQ(hangs.count(), 0) << "connections still open after 10 s:" << hangs.text();
    EXPECT_EQ(unanswered.count(), 0) << unanswered.text();
    for (std::size_t i = 0; i < nested_status.size(); ++i)
        EXPECT_GT(nested_status[i], 0) << "no answer to JSON nested " << kNested[i].depth << " deep"
                                       << (kNested[i].in_deletion ? " in a deletion" : "");

    // Every role is the one that started: none ended and was started again.
    const std::map<std::string, pid_t> after = roles();
    EXPECT_EQ(after, started) << lines_with(hostile_log, "* process(");
    EXPECT_EQ(count_of(hostile_log, "* process("), 0u) << lines_with(hostile_log, "* process(");
    for (const auto& part : own_faults())
        EXPECT_EQ(count_of(hostile_log, part), 0u) << "\"" << part << "\" in:\n" << lines_with(hostile_log, part);

    // Every connection ends, and no role keeps much more memory than the quiet run left it
    // with: half as much again, and 32 MB for the buffers of a burst (a run here grows a role
    // by about 20 MB; a session kept per hostile connection would pass the bound).
    EXPECT_TRUE(wait_for(all_idle, 30s, 50ms))
        << "objects: " << objects(proxies[0]) << " " << objects(proxies[1]) << " " << objects(proxies[2]);
    for (const auto& [name, pid] : after) {
        if (started.count(name) == 0 || started.at(name) != pid) continue;
        const long now = testsupport::resident_kb(pid);
        const long bound = quiet[name] * 3 / 2 + 32 * 1024;
        EXPECT_LE(now, bound) << name << ": " << now << " kB resident after the hostile run, " << quiet[name]
                              << " kB after the quiet run";
        std::fprintf(stderr, "%s: %ld kB after the quiet run (%d requests), %ld kB after the hostile run\n",
                     name.c_str(), quiet[name], quiet_sent, now);
    }

    for (TravineProcess* master : {&masks_master, &zeb_master}) master->signal(SIGTERM);
    for (TravineProcess* master : {&masks_master, &zeb_master}) {
        EXPECT_TRUE(master->wait(30s));
        EXPECT_EQ(master->exit_code(), 0);
        for (const auto& part : sanitizer_reports())
            EXPECT_EQ(master->err().find(part), std::string::npos) << master->err().substr(0, 4000);
    }
}

}  // namespace
