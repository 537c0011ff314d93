// Request handling of the proxy role, served in-process on a free loopback port in front of
// real loopback upstreams (and a fake router) written for the tests.
#include "roles/proxy.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "support/certs.hpp"
#include "support/fork_child.hpp"
#include "support/late_upstream.hpp"
#include "support/log_capture.hpp"
#include "support/raw_answer.hpp"
#include "support/scripted_peer.hpp"
#include "support/test_support.hpp"

namespace {

using nlohmann::json;
using testsupport::LateUpstream;
using testsupport::LogCapture;
using testsupport::PeerTls;
using testsupport::Script;
using testsupport::ScriptedPeer;
using testsupport::TempDir;
using testsupport::wait_for;
using namespace std::chrono_literals;

using Reply = testsupport::RawAnswer;

// The proxy named "proxy" of a configuration document, loaded from a file and served on two
// loops of this process, each with its own listener on the one port.
class RunningProxy {
public:
    // Writes the document into a temporary directory, loads it, and builds the proxy for the
    // section named "proxy". A load failure throws, so a test stops before any loop starts. The
    // loops then run on one thread of their own, which lets the test thread act as the client.
    // done_ is set only after serve returns, and the destructor watches for that.
    explicit RunningProxy(const json& doc) {
        path_ = dir_.write("travine.json", doc.dump());
        if (!config.load(path_)) throw std::runtime_error("config did not load");
        proxy = std::make_unique<proxy::Proxy>(config, "proxy");
        proxy->open(2);
        loop_ = std::thread([this] {
            proxy->serve();
            done_ = true;
        });
    }
    // on_stop is posted onto the proxy's io context, so it runs on a serving loop and not on the
    // test thread. The lambda captures the raw pointer, so it never owns the proxy. If the loops
    // are still running after 30 seconds, the io context is stopped outright so that the test can
    // finish.
    ~RunningProxy() {
        net::post(proxy->get_io(), [p = proxy.get()] { p->on_stop(); });
        // Exchanges still under way end within their own limits.
        testsupport::join_within(loop_, done_, 30s, "the proxy's loops after on_stop",
                                 [this] { proxy->get_io().stop(); });
    }
    // The serving thread captures this, so an instance must never be copied or moved.
    RunningProxy(const RunningProxy&) = delete;
    RunningProxy& operator=(const RunningProxy&) = delete;

    // listen_url picked this port. It is stored in network byte order, so ntohs turns it back into
    // a host number.
    uint16_t port() const { return ntohs(proxy->get_config()->listen.addr.sin_port); }

    // Sends the bytes exactly as given, so tests can write requests that are malformed or
    // ambiguous. Passing tls makes the exchange go over TLS to an https listener.
    Reply exchange(const std::string& request, std::chrono::milliseconds deadline = 15s,
                   std::optional<PeerTls> tls = std::nullopt) const {
        return Reply(testsupport::raw_exchange(port(), request, deadline, tls));
    }
    // Each entry in fields must end with CRLF, because the blank line that ends the head is
    // appended after them. For example, "vex-rest-id: abc\r\n" gives "...Host:
    // front\r\nvex-rest-id: abc\r\n\r\n".
    Reply get(const std::string& target, const std::string& fields = {}) const {
        return exchange("GET " + target + " HTTP/1.1\r\nHost: front\r\n" + fields + "\r\n");
    }
    // Parses without exceptions, so a body that is not JSON yields a discarded value instead of
    // throwing inside a test.
    json status(std::optional<PeerTls> tls = std::nullopt) const {
        const Reply r = exchange("GET /proxy/status HTTP/1.1\r\nHost: front\r\n\r\n", 15s, tls);
        return json::parse(r.body, nullptr, false);
    }
    // Waits until no connection but the asking one is left.
    bool settled() const {
        // A missing "objects" key reads as -1, which is never 0, so the wait goes on until the key
        // is present. Tests call this before reading counters, so that every relayed exchange has
        // finished and been counted.
        return wait_for([this] { return status().value("objects", json(-1)) == json(0); }, 30s, 20ms);
    }

    // Public so that tests can check get_router. config is declared before proxy, so the proxy
    // built from it is destroyed first.
    Config config;
    std::unique_ptr<proxy::Proxy> proxy;

private:
    // dir_ holds the written configuration file and removes it when the object is destroyed.
    TempDir dir_;
    std::string path_;
    std::thread loop_;
    // Atomic because the serving thread writes it while the destructor's thread reads it.
    std::atomic<bool> done_{false};
};

std::string listen_url(const char* scheme = "http") {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(testsupport::free_port());
}

// The section always goes under the "proxy" key. The zeb tests change only the type, and the
// status document echoes work_dir and pid_file back.
json document(const json& section, const char* type = "PROXY") {
    return {{"type", type}, {"mav_root", "root"}, {"work_dir", "/tmp"},
            {"pid_file", "/tmp/proxy-test.pid"}, {"log", {{"level", "info"}}}, {"proxy", section}};
}

// The framing comes from the body's size, so answer("a") yields "HTTP/1.1 200
// OK\r\nContent-Length: 1\r\n\r\na". Extra fields land just before the blank line.
std::string answer(const std::string& body, const std::string& fields = {}) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + fields +
           "\r\n" + body;
}

// A server that answers every request with `raw` and closes.
std::unique_ptr<ScriptedPeer> upstream(const std::string& raw, std::optional<PeerTls> tls = std::nullopt) {
    // Each accepted connection reads one request, writes raw and closes, so every relayed exchange
    // needs a connection of its own.
    return std::make_unique<ScriptedPeer>(Script().read_request().write(raw).close(), tls);
}

// Peer a serves both @rr and @limited. It is counted separately under each upstream name.
TEST(ProxyMaskPath, RoutesLimitsAndCounts) {
    LogCapture log;
    auto a = upstream(answer("a"));
    auto b = upstream(answer("b"));
    const json section = {
        {"listen", listen_url()},
        {"locations",
         {{"/rr/*", "@rr"}, {"/lim/*", "@limited"}, {"/e/*", "@empty"}, {"/el/*", "@empty_limited"},
          {"/s/*", "@missing"}, {"/s?*", "@rr"}}},
        {"@rr", {{a->url(""), {{"weight", 2}}}, {b->url(""), {{"weight", 1}}}}},
        {"@limited", {{"rate", "1r/m"}, {a->url(""), json::object()}}},
        {"@empty", json::object()},
        {"@empty_limited", {{"rate", "1r/s"}}},
    };
    RunningProxy p(document(section));

    // Weights 2:1, and the request goes out with the client's target, Host and Connection set.
    std::string seen;
    // Smooth weighted round-robin with a=2 and b=1 runs as follows. Current weights 2,1 pick a (a
    // drops to -1). Then 1,2 pick b. Then 3,0 pick a. Then 2,1 pick a. Then 1,2 pick b. Then 1,0
    // pick a. The result is "abaaba". Only the first request carries an id, which becomes the
    // prefix of its log line.
    for (int i = 0; i < 6; ++i) {
        const Reply r = p.get("/rr/x?q=" + std::to_string(i), i == 0 ? "vex-rest-id: abc\r\n" : "");
        ASSERT_EQ(r.status, 200) << r.head;
        seen += r.body;
    }
    EXPECT_EQ(seen, "abaaba");
    // Waits until a has finished its first connection, so that the record of the request it
    // received is complete.
    ASSERT_TRUE(a->wait_done(1));
    const std::string first = a->record(0).received;
    // rfind with position 0 returns 0 only when the string starts with the prefix, which here is
    // the client's own target.
    EXPECT_EQ(first.rfind("GET /rr/x?q=0 HTTP/1.1\r\n", 0), 0u) << first;
    // The client sent Host: front, but the upstream receives its own address and port instead.
    EXPECT_NE(first.find("Host: 127.0.0.1:" + std::to_string(a->port()) + "\r\n"), std::string::npos) << first;
    EXPECT_NE(first.find("Connection: close\r\n"), std::string::npos) << first;
    EXPECT_NE(first.find("vex-rest-id: abc\r\n"), std::string::npos) << first;
    EXPECT_TRUE(log.has_line("abc: using @rr by mask /rr/*")) << log.text();

    // The rr loop left @rr's next pick at a, so "/s/x" gets body "a". The rate of "1r/m" accepts
    // "/lim/1" and refuses "/lim/2" from the same loopback address.
    const struct {
        const char* method;
        const char* target;
        int status;
        const char* body;  // null: not looked at
    } cases[] = {
        {"GET", "/s/x", 200, "a"},        // "/s/*" names no upstream and is passed over
        {"GET", "/lim/1", 200, "a"},
        {"GET", "/lim/2", 429, ""},       // one request a minute per client address
        {"GET", "/e/1", 503, ""},         // no servers, no limit
        {"GET", "/el/1", 404, ""},        // no servers, with a limit
        {"GET", "/zzz", 404, ""},         // no mask matches
        {"GET", "/proxy/status?x", 404, ""},  // a query makes it an ordinary target
        {"POST", "/proxy/status", 404, ""},
        {"GET", "/PROXY/Status", 200, nullptr},
    };
    // Content-Length: 0 gives the POST case a defined empty body, so it is refused for its method
    // and not for its framing.
    for (const auto& c : cases) {
        const Reply r = p.exchange(std::string(c.method) + " " + c.target +
                                   " HTTP/1.1\r\nHost: front\r\nContent-Length: 0\r\n\r\n");
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << "\n" << r.head;
        if (c.body) {
            EXPECT_EQ(r.body, c.body) << c.target;
        }
        // Each non-200 answer in the table is the proxy's own, and each one carries no-store and
        // closes the connection.
        if (c.status != 200) {
            EXPECT_TRUE(r.has("Cache-Control: no-store")) << r.head;
            EXPECT_TRUE(r.has("Connection: close")) << r.head;
        }
    }
    // The refusal is logged with the client's address.
    EXPECT_TRUE(log.text().find("too many requests from 127.0.0.1") != std::string::npos);

    // Relayed answers are counted per peer; refused and unroutable requests nowhere.
    ASSERT_TRUE(p.settled());
    // @rr shows a=5 and b=2: four a's and two b's from the loop, plus one more a from "/s/x".
    // @limited shows only the one request it accepted. Upstreams that relayed nothing do not
    // appear in the document.
    json doc = p.status();
    // These keys vary from run to run, so removing them leaves only the per-peer counters for
    // comparison.
    for (const char* key : {"version", "uptime", "work_dir", "pid_file", "objects"}) doc.erase(key);
    const json expected = {
        {"@rr", {{a->url(""), {{"200", 5}}}, {b->url(""), {{"200", 2}}}}},
        {"@limited", {{a->url(""), {{"200", 1}}}}},
    };
    EXPECT_EQ(doc, expected) << doc.dump();
}

// The peer at port 1 is never contacted. A fresh document therefore holds only its five fixed keys
// and no upstream entries.
TEST(ProxyMaskPath, FreshStatusDocument) {
    const json section = {{"listen", listen_url()}, {"@u", {{"http://127.0.0.1:1", json::object()}}}};
    RunningProxy p(document(section));
    const json doc = p.status();
    // Exactly five keys means that no upstream section appears before anything has been relayed.
    EXPECT_EQ(doc.size(), 5u) << doc.dump();
    EXPECT_EQ(doc["version"], TRAVINE_VERSION);
    EXPECT_EQ(doc["objects"], 0);
    EXPECT_EQ(doc["work_dir"], "/tmp");
    EXPECT_EQ(doc["pid_file"], "/tmp/proxy-test.pid");
    EXPECT_TRUE(doc["uptime"].is_number_integer());
}

// closes reads the request and hangs up without answering. The proxy turns that into an empty 503
// of its own, and it still counts the 503 under the peer, as checked near the end of this test.
TEST(ProxyRelay, ClosedChunkedAndRebuiltFraming) {
    auto closes = std::make_unique<ScriptedPeer>(Script().read_request().close());
    auto chunked = upstream(
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Up: 1\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
    auto echo = upstream(answer("ok"));
    const json section = {
        {"listen", listen_url()},
        {"locations", {{"/closes*", "@closes"}, {"/chunked*", "@chunked"}, {"/echo*", "@echo"}}},
        {"@closes", {{closes->url(""), json::object()}}},
        {"@chunked", {{chunked->url(""), json::object()}}},
        {"@echo", {{echo->url(""), json::object()}}},
    };
    RunningProxy p(document(section));

    const Reply closed = p.get("/closes");
    EXPECT_EQ(closed.status, 503);
    EXPECT_EQ(closed.body, "");
    EXPECT_TRUE(closed.has("Cache-Control: no-store")) << closed.head;
    EXPECT_TRUE(closed.has("Connection: close")) << closed.head;

    // The upstream's fields are kept, its framing is recomputed from the body.
    const Reply whole = p.get("/chunked");
    // The two chunks of 5 and 6 bytes are joined into a body of 11 bytes, which gives
    // Content-Length: 11.
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, "hello world");
    EXPECT_TRUE(whole.has("Content-Length: 11")) << whole.head;
    EXPECT_TRUE(whole.has("X-Up: 1")) << whole.head;
    EXPECT_FALSE(whole.has_name("Transfer-Encoding")) << whole.head;

    // A chunked request body goes out with a Content-Length of its own, and bytes after the
    // request (a second one) are never forwarded.
    const Reply posted = p.exchange(
        "POST /echo HTTP/1.1\r\nHost: front\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5\r\nhello\r\n0\r\n\r\nGET /admin HTTP/1.1\r\nHost: front\r\n\r\n");
    // The chunked body of 5 bytes is forwarded with Content-Length: 5, and the GET /admin that
    // follows it in the same bytes must not reach echo.
    EXPECT_EQ(posted.status, 200);
    EXPECT_EQ(posted.body, "ok");
    ASSERT_TRUE(echo->wait_done(1));
    const std::string sent = echo->record(0).received;
    EXPECT_EQ(sent.rfind("POST /echo HTTP/1.1\r\n", 0), 0u) << sent;
    EXPECT_NE(sent.find("Content-Length: 5\r\n"), std::string::npos) << sent;
    EXPECT_EQ(sent.find("Transfer-Encoding"), std::string::npos) << sent;
    // The last 9 bytes are the 4 bytes of the blank line plus the 5 bytes of "hello", so the body
    // is exactly the de-chunked data.
    EXPECT_EQ(sent.substr(sent.size() - 9), "\r\n\r\nhello") << sent;
    EXPECT_EQ(sent.find("/admin"), std::string::npos) << sent;

    ASSERT_TRUE(p.settled());
    const json doc = p.status();
    EXPECT_EQ(doc["@closes"][closes->url("")], json({{"503", 1}})) << doc.dump();
    EXPECT_EQ(doc["@chunked"][chunked->url("")], json({{"200", 1}})) << doc.dump();
    // A single accepted connection shows that the trailing GET /admin never opened a second
    // exchange toward echo.
    EXPECT_EQ(echo->accepted(), 1u);
}

// Bodies near the limit each way, read in whatever pieces the sockets give (straight into
// their place): the upstream gets the client's body byte for byte, and the client the
// upstream's.
TEST(ProxyRelay, LargeBodiesArriveWhole) {
    // The two bodies repeat with periods of 23 and 19, so any lost, repeated or shifted span
    // changes their content.
    std::string up(1000000, '\0');
    std::string down(1000000, '\0');
    for (std::size_t i = 0; i < up.size(); ++i) {
        up[i] = static_cast<char>('a' + i % 23);
        down[i] = static_cast<char>('A' + i % 19);
    }
    auto server = upstream(answer(down));
    const json section = {
        {"listen", listen_url()},
        {"locations", {{"/big*", "@big"}}},
        {"@big", {{server->url(""), json::object()}}},
    };
    RunningProxy p(document(section));
    // The declared length, 1,000,000, equals up.size(), so the whole body belongs to this one
    // request.
    const Reply r = p.exchange("POST /big HTTP/1.1\r\nHost: front\r\nContent-Length: 1000000\r\n\r\n" + up);
    EXPECT_EQ(r.status, 200) << r.head;
    EXPECT_EQ(r.body.size(), down.size());
    EXPECT_TRUE(r.body == down);
    ASSERT_TRUE(server->wait_done(1));
    const std::string sent = server->record(0).received;
    EXPECT_NE(sent.find("\r\nContent-Length: 1000000\r\n"), std::string::npos) << sent.substr(0, 200);
    ASSERT_GE(sent.size(), up.size());
    // Compares the last up.size() bytes that the server received against up, which checks the
    // forwarded body byte for byte.
    EXPECT_TRUE(sent.compare(sent.size() - up.size(), up.size(), up) == 0);
}

// Each case makes the message length unclear, through conflicting, repeated, malformed or
// unsupported framing. None of them may reach the upstream, whether the parser drops the
// connection or the proxy answers 400.
TEST(ProxyRelay, AmbiguousFramingIsNeverForwarded) {
    LogCapture log;
    auto up = upstream(answer("forwarded"));
    const json section = {
        {"listen", listen_url()}, {"locations", {{"*", "@u"}}}, {"@u", {{up->url(""), json::object()}}}};
    RunningProxy p(document(section));

    const struct {
        const char* fields;
        const char* body;
        int status;  // 0: the connection is closed without an answer (the parser refused it)
    } cases[] = {
        {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "0\r\n\r\nhello", 0},
        {"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\nhello", 0},
        {"Transfer-Encoding: gzip\r\nContent-Length: 5\r\n", "hello", 400},
        {"Content-Length: 5\r\nTransfer-Encoding: gzip\r\n", "hello", 0},
        {"Transfer-Encoding: chunked, gzip\r\n", "5\r\nhello\r\n0\r\n\r\n", 400},
        {"Transfer-Encoding: gzip\r\n", "hello", 400},
        {"Content-Length: 5\r\nContent-Length: 6\r\n", "hello!", 0},
        {"Content-Length: 5, 6\r\n", "hello!", 0},
        {"Content-Length: abc\r\n", "hello", 0},
        {"Content-Length: -5\r\n", "hello", 0},
        {"Content-Length: 5\r\nTransfer-Encoding: identity\r\n", "hello", 0},
    };
    for (const auto& c : cases) {
        const Reply r = p.exchange(std::string("POST /x HTTP/1.1\r\nHost: front\r\n") + c.fields + "\r\n" + c.body);
        EXPECT_EQ(r.status, c.status) << c.fields << r.head;
    }
    // Zero accepted connections shows that every ambiguous case was stopped before any upstream
    // was contacted.
    EXPECT_EQ(up->accepted(), 0u);
    EXPECT_NE(log.text().find("ambiguous message length"), std::string::npos);

    // Repeated equal lengths are one length: that request is sound and forwarded.
    const Reply same = p.exchange("POST /x HTTP/1.1\r\nHost: front\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello");
    // Two equal Content-Length values are taken as one length, so this request is relayed.
    EXPECT_EQ(same.status, 200);
    ASSERT_TRUE(up->wait_done(1));
    const std::string sent = up->record(0).received;
    // The first and last occurrences coincide, so at most one Content-Length line went out.
    EXPECT_EQ(sent.find("Content-Length: 5\r\n"), sent.rfind("Content-Length: 5\r\n")) << sent;
}

// The fake router answers request i with replies[i].
std::unique_ptr<ScriptedPeer> router(std::vector<std::string> replies) {
    // i is the index of the accepted connection. An empty entry, or an index past the end of the
    // list, makes the router close without writing anything.
    return std::make_unique<ScriptedPeer>([replies](size_t i) {
        Script s;
        s.read_request();
        if (i < replies.size() && !replies[i].empty())
            s.write(replies[i]).close();
        else
            s.close();
        return s;
    });
}

// The reason phrase is always "X", so only the status and the JSON body carry meaning.
std::string router_answer(int status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The router's listen address points at the fake router, while the topology and the route token
// service point at port 1.
json zeb_document(const json& section, const std::string& router_url) {
    json doc = document(section, "zeb");
    doc["router"] = {{"listen", router_url},
                     {"topology", {{"url", "http://127.0.0.1:1/"}, {"filter", json::array()}}},
                     {"route_token_service", {{"url", "http://127.0.0.1:1/"}}}};
    return doc;
}

// The fake router answers connections in order. The first is routed, and replies 1 to 7 belong to
// the cases, in table order.
TEST(ProxyZebPath, AsksTheRouterAndUsesItsAnswer) {
    LogCapture log;
    auto node = upstream(answer("from-node"));
    const std::string routed = R"({"alias":"a","cluster":"@root_a","rule":"zeb-host","url":"/elsewhere"})";
    const std::string not_found = R"({"error":"route not found","rule":"error"})";
    const std::string no_url = R"({"alias":"a","cluster":"@root_a","rule":"zeb-host"})";
    const std::string unknown = R"({"alias":"b","cluster":"@root_b","rule":"zeb-host","url":"/"})";
    auto fake = router({
        router_answer(200, routed),
        router_answer(404, not_found),
        router_answer(200, no_url),
        router_answer(200, "not json"),
        router_answer(200, R"({"cluster":5,"url":"/"})"),
        router_answer(200, ""),
        router_answer(200, unknown),
        "",  // closes without answering
    });
    const json section = {
        {"listen", listen_url()},
        {"locations", {{"*", "@root_a"}}},
        {"@root_a", {{node->url(""), json::object()}}},
    };
    RunningProxy p(zeb_document(section, fake->url("")));
    // Without a router section the zeb path cannot be exercised, so the test is skipped.
    if (!p.config.get_router()) GTEST_SKIP() << "this build loads no router section";

    // Routed: the router is asked with GET, the target and the fields, without the body; the
    // server gets the client's own request.
    const Reply r = p.exchange(
        "POST /orig?x=1 HTTP/1.1\r\nHost: front\r\nvex-rest-id: zid\r\nX-A: 1\r\nX-A: 2\r\n"
        "Content-Length: 4\r\n\r\nbody");
    // The router was asked with GET and the same target and fields. The repeated X-A fields keep
    // their order, and the query carries no body or Content-Length.
    EXPECT_EQ(r.status, 200) << r.head;
    EXPECT_EQ(r.body, "from-node");
    ASSERT_TRUE(fake->wait_done(1));
    const std::string query = fake->record(0).received;
    EXPECT_EQ(query.rfind("GET /orig?x=1 HTTP/1.1\r\n", 0), 0u) << query;
    EXPECT_NE(query.find("vex-rest-id: zid\r\nX-A: 1\r\nX-A: 2\r\n"), std::string::npos) << query;
    EXPECT_NE(query.find("Host: 127.0.0.1:" + std::to_string(fake->port()) + "\r\n"), std::string::npos) << query;
    EXPECT_EQ(query.find("Content-Length"), std::string::npos) << query;
    EXPECT_EQ(query.find("body"), std::string::npos) << query;
    ASSERT_TRUE(node->wait_done(1));
    const std::string sent = node->record(0).received;
    EXPECT_EQ(sent.rfind("POST /orig?x=1 HTTP/1.1\r\n", 0), 0u) << sent;
    // The node got the original POST, and its last 8 bytes are the blank line followed by "body".
    EXPECT_EQ(sent.substr(sent.size() - 8), "\r\n\r\nbody") << sent;
    EXPECT_TRUE(log.has_line("zid: using @root_a/127.0.0.1")) << log.text();
    EXPECT_TRUE(log.has_line("zid: all location(s) is skipped for ZEB")) << log.text();

    // Every answer here repeats the router's body as text/plain. A 200 that lacks a string cluster
    // and a string url becomes 502. A cluster absent from the configuration, @root_b, becomes 404.
    const struct {
        int status;
        std::string body;
        const char* line;  // a log line that must be there, or null
    } cases[] = {
        {404, not_found, nullptr},
        {502, no_url, "on_zeb_route: "},  // an unusable 200 is the router's failure
        {502, "not json", "on_zeb_route: "},
        {502, R"({"cluster":5,"url":"/"})", "on_zeb_route: "},
        {502, "", "on_zeb_route: "},
        {404, unknown, "unable to route to @root_b"},
        {503, "", nullptr},  // the router closed without answering
    };
    // Each request gets a distinct id, case1 to case7, so its log line can be found among the
    // others.
    int n = 1;
    for (const auto& c : cases) {
        const std::string id = "case" + std::to_string(n++);
        const Reply reply = p.get("/t", "vex-rest-id: " + id + "\r\n");
        EXPECT_EQ(reply.status, c.status) << id << "\n" << reply.head;
        EXPECT_EQ(reply.body, c.body) << id;
        EXPECT_TRUE(reply.has("Content-Type: text/plain")) << id << "\n" << reply.head;
        if (c.line) {
            EXPECT_NE(log.text().find(id + ": " + c.line), std::string::npos) << id << "\n" << log.text();
        }
    }
    // Only the first, routed request reached the node, so @root_a shows a single 200.
    EXPECT_EQ(node->accepted(), 1u);
    ASSERT_TRUE(p.settled());
    EXPECT_EQ(p.status()["@root_a"], json({{node->url(""), {{"200", 1}}}}));
}

// The router's answer is read as its parsed document would be: the last of a repeated key
// counts, members of nested values are not the route's, and anything but an object with string
// "cluster" and "url" is the router's failure.
TEST(ProxyZebPath, ReadsTheRoutersAnswerAsItsDocument) {
    // There is a single case table with one router reply per case, answered in connection order.
    LogCapture log;
    auto node = upstream(answer("from-node"));
    // The object adds one level of nesting. With 127 brackets inside it the depth is 128 and
    // accepted; with 128 brackets it is 129 and refused.
    const struct {
        int status;
        std::string route;
    } cases[] = {
        {200, R"({"cluster":5,"cluster":"@root_a","url":"/"})"},
        {502, R"({"cluster":"@root_a","cluster":5,"url":"/"})"},
        {200, R"({"meta":{"cluster":5,"url":[1]},"cluster":"@root_a","url":"/"})"},
        {502, R"({"meta":{"cluster":"@root_a","url":"/"}})"},
        {502, R"([{"cluster":"@root_a","url":"/"}])"},
        {502, R"({"cluster":"@root_a","url":["/"]})"},
        {502, R"({"cluster":"@root_a","url":"/"} x)"},
        // Nesting beyond 128 levels is refused as a text that is not JSON.
        {200, R"({"cluster":"@root_a","url":"/","x":)" + std::string(127, '[') + std::string(127, ']') + "}"},
        {502, R"({"cluster":"@root_a","url":"/","x":)" + std::string(128, '[') + std::string(128, ']') + "}"},
    };
    // The router answers with 200 every time, so any 502 comes from reading the body and not from
    // the router's status.
    std::vector<std::string> replies;
    for (const auto& c : cases) replies.push_back(router_answer(200, c.route));
    auto fake = router(replies);
    const json section = {
        {"listen", listen_url()},
        {"@root_a", {{node->url(""), json::object()}}},
    };
    RunningProxy p(zeb_document(section, fake->url("")));
    if (!p.config.get_router()) GTEST_SKIP() << "this build loads no router section";
    int n = 1;
    // routed counts the cases expected to be 200, three in all. The node must have accepted
    // exactly that many connections.
    unsigned routed = 0;
    for (const auto& c : cases) {
        const std::string id = "read" + std::to_string(n++);
        const Reply reply = p.get("/t", "vex-rest-id: " + id + "\r\n");
        EXPECT_EQ(reply.status, c.status) << id << " " << c.route << "\n" << reply.head;
        if (c.status == 200) {
            ++routed;
            EXPECT_EQ(reply.body, "from-node") << id;
        } else {
            // A refused answer is passed back to the client verbatim, along with an on_zeb_route
            // log line under the id of that request.
            EXPECT_EQ(reply.body, c.route) << id;
            EXPECT_NE(log.text().find(id + ": on_zeb_route: "), std::string::npos) << id << "\n" << log.text();
        }
    }
    EXPECT_EQ(node->accepted(), routed);
    ASSERT_TRUE(p.settled());
}

// The inner scope stops the first proxy before the second one starts.
TEST(ProxyZebPath, RouterMissingOrDown) {
    LogCapture log;
    const json section = {{"listen", listen_url()}, {"@root_a", {{"http://127.0.0.1:1", json::object()}}}};
    {
        // Type "ZEB" with no router section fails with 503 and the log line "no config for
        // router".
        RunningProxy p(document(section, "ZEB"));
        const Reply r = p.get("/x", "vex-rest-id: nor\r\n");
        EXPECT_EQ(r.status, 503);
        EXPECT_TRUE(log.has_line("nor: no config for router")) << log.text();
    }
    // listen_url hands out a free port, so nothing is listening at the router's address there.
    RunningProxy p(zeb_document(section, listen_url()));  // nothing listens there
    if (!p.config.get_router()) GTEST_SKIP() << "this build loads no router section";
    const Reply r = p.get("/x");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "");
}

// The upstream speaks TLS with the server certificate, and the proxy is given both server and
// client ssl settings. The test client trusts certs.ca_cert.
TEST(ProxyTls, HttpsListenerAndUpstream) {
    TempDir dir;
    const testsupport::Certs certs(dir.path());
    auto up = upstream(answer("over tls"), PeerTls{certs.server.cert, certs.server.key, "", false});
    const json section = {
        {"listen", listen_url("https")},
        {"locations", {{"*", "@u"}}},
        {"@u", {{up->url(""), json::object()}}},
    };
    json doc = document(section);
    // Both the listener and the connection to the upstream use TLS, so both ssl roles are filled.
    doc["ssl"] = {{"server", certs.server_settings(false)}, {"client", certs.client_settings()}};
    RunningProxy p(doc);
    // Every request to the https listener, status queries included, has to go through this client
    // setting.
    const PeerTls client{"", "", certs.ca_cert, true};

    const Reply r = p.exchange("GET /tls HTTP/1.1\r\nHost: front\r\n\r\n", 15s, client);
    EXPECT_EQ(r.status, 200) << r.head;
    EXPECT_EQ(r.body, "over tls");
    ASSERT_TRUE(up->wait_done(1));
    EXPECT_EQ(up->record(0).received.rfind("GET /tls HTTP/1.1\r\n", 0), 0u);
    // settled asks without TLS, which cannot work against this listener, so the same wait is
    // repeated here with client.
    ASSERT_TRUE(wait_for([&] { return p.status(client).value("objects", json(-1)) == json(0); }));
    EXPECT_EQ(p.status(client)["@u"][up->url("")], json({{"200", 1}}));
}

// Takes ten seconds: the outgoing request's own answer limit.
TEST(ProxySlowUpstream, NeverAnswersGivesTheRequestsOwn503) {
    // silent reads the request and then holds the connection for 30 seconds without answering.
    auto silent = std::make_unique<ScriptedPeer>(Script().read_request().hold(30s));
    const json section = {
        {"listen", listen_url()}, {"locations", {{"*", "@u"}}}, {"@u", {{silent->url(""), json::object()}}}};
    RunningProxy p(document(section));
    // A client deadline of 14 seconds leaves room for the proxy's own 503 at ten seconds.
    const Reply r = p.exchange("GET /slow HTTP/1.1\r\nHost: front\r\n\r\n", 14s);
    EXPECT_EQ(r.status, 503) << r.head;
    ASSERT_TRUE(p.settled());
    EXPECT_EQ(p.status()["@u"][silent->url("")], json({{"503", 1}}));
}

// Takes about sixteen seconds: the connection's 15-second limit comes first when connecting to
// the server takes seven seconds, and the server's answer after it is counted but not sent.
TEST(ProxySlowUpstream, ConnectionLimitComesFirst) {
    // Per the test comment, connecting to late takes seven seconds, so the connection's 15-second
    // limit ends the exchange first.
    LateUpstream late(7s, 9s, answer("late"));
    const json section = {
        {"listen", listen_url()}, {"locations", {{"*", "@u"}}}, {"@u", {{late.url(""), json::object()}}}};
    RunningProxy p(document(section));
    // Started only after the proxy is up.
    late.start();
    const Reply r = p.exchange("GET /late HTTP/1.1\r\nHost: front\r\n\r\n", 20s);
    EXPECT_EQ(r.status, 504) << r.head;
    EXPECT_EQ(r.body, "");
    EXPECT_TRUE(late.accepted());
    // Waits until late has sent its answer, so that answer is counted before the status is read.
    ASSERT_TRUE(wait_for([&] { return late.answered(); }, 5s));
    ASSERT_TRUE(p.settled());
    // The upstream's 200 is counted under the peer, while the 504 sent to the client is counted
    // under "proxy".
    EXPECT_EQ(p.status()["@u"][late.url("")], json({{"200", 1}, {"proxy", {{"504", 1}}}}));
}


// Takes about sixteen seconds: a router answer that comes after the connection's 504 does not
// send the client's request to the server any more.
TEST(ProxySlowUpstream, LateRouterAnswerIsNotForwarded) {
    // node would answer if anything reached it. The router is late instead.
    auto node = upstream(answer("from-node"));
    LateUpstream late(7s, 9s, router_answer(200, R"({"cluster":"@root_a","url":"/"})"));
    const json section = {{"listen", listen_url()}, {"@root_a", {{node->url(""), json::object()}}}};
    RunningProxy p(zeb_document(section, late.url("")));
    if (!p.config.get_router()) GTEST_SKIP() << "this build loads no router section";
    late.start();
    // The request has a 1-byte body, so forwarding it would open a connection to node.
    const Reply r = p.exchange("POST /late HTTP/1.1\r\nHost: front\r\nContent-Length: 1\r\n\r\nx", 20s);
    EXPECT_EQ(r.status, 504) << r.head;
    ASSERT_TRUE(wait_for([&] { return late.answered(); }, 5s));
    ASSERT_TRUE(p.settled());
    // Zero accepted connections at node shows that the late route was dropped after the 504.
    EXPECT_EQ(node->accepted(), 0u);
}

}  // namespace

namespace {

// The role as the master runs it: a forked child that serves until SIGTERM, and one whose
// section is missing, which fails at once with the exit code of a failed child.
using Reaper = testsupport::Reaper<proxy::Proxy>;

// The section "proxy-missing" does not exist in the document, so that child fails at once.
TEST(ProxyProcess, ChildServesStopsOnSigtermAndFailsWithoutSection) {
    LogCapture log;
    TempDir dir;
    const std::string url = listen_url();
    const json section = {{"listen", url}, {"@u", {{"http://127.0.0.1:1", json::object()}}}};
    Config config;
    ASSERT_TRUE(config.load(dir.write("travine.json", document(section).dump())));

    // A Reaper is bound to each role before start.
    proxy::Proxy missing(config, "proxy-missing");
    const Reaper reap_missing{missing};
    ASSERT_TRUE(missing.start());
    // Polls without blocking until the child has exited.
    ASSERT_TRUE(wait_for([&] { return missing.wait(WNOHANG); }));
    // The test expects exit code 99 from the child whose section is missing.
    EXPECT_EQ(proxy::Proxy::result_type(missing.status).get(), 99);

    proxy::Proxy role(config, "proxy");
    const Reaper reap_role{role};
    ASSERT_TRUE(role.start());
    // The port is taken from the listen URL, after its last colon.
    const uint16_t port = static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
    json doc;
    // Each try waits at most 1 second. The loop goes on until the child listens and answers the
    // status request with 200.
    ASSERT_TRUE(wait_for([&] {
        const Reply r(testsupport::raw_exchange(port, "GET /proxy/status HTTP/1.1\r\nHost: front\r\n\r\n", 1s));
        doc = json::parse(r.body, nullptr, false);
        return r.status == 200;
    }));
    EXPECT_EQ(doc["objects"], 0) << doc.dump();
    // After SIGTERM, the serving child is expected to exit with status 0.
    EXPECT_TRUE(role.kill(SIGTERM));
    ASSERT_TRUE(wait_for([&] { return role.wait(WNOHANG); }));
    EXPECT_EQ(proxy::Proxy::result_type(role.status).get(), 0);
}

}  // namespace
