// The main road through the real program: a client's request enters a proxy, is routed by
// location mask or by asking the router, and is relayed to an upstream and back.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <nlohmann/json.hpp>
#include <algorithm>
#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/certs.hpp"
#include "support/fake_topology.hpp"
#include "support/held_upstream.hpp"
#include "support/raw_answer.hpp"
#include "support/request_burst.hpp"
#include "support/scripted_peer.hpp"
#include "support/test_support.hpp"

namespace {

using nlohmann::json;
using testsupport::FakeTopology;
using testsupport::Script;
using testsupport::ScriptedPeer;
using testsupport::TempDir;
using testsupport::TravineProcess;
using testsupport::wait_for;
using namespace std::chrono_literals;

// An upstream that answers every request with its own name.
Script answer_with(const std::string& name) {
    return Script().read_request().write("HTTP/1.1 200 OK\r\nContent-Length: " +
                                         std::to_string(name.size()) + "\r\n\r\n" + name).close();
}

using Reply = testsupport::RawAnswer;

Reply get(uint16_t port, const std::string& target, const std::string& fields = {}) {
    return Reply(testsupport::raw_exchange(port, "GET " + target + " HTTP/1.1\r\nHost: front\r\n" + fields + "\r\n"));
}

class Gateway : public ::testing::Test {
protected:
    json base(const std::string& type) const {
        return {{"mav_root", "MAV"},
                {"type", type},
                {"pid_file", dir.file("travine.pid")},
                {"log", {{"redirect", dir.file("travine.log")}, {"level", "debug"}}}};
    }
    std::string log() const { return testsupport::read_file(dir.file("travine.log")); }

    TempDir dir;
    const uint16_t proxy_port = testsupport::free_port();
};

// Masks in key order, weights 2:1 as a b a a b a, 404 for no mask, 429 past the rate.
TEST_F(Gateway, MaskPath) {
    ScriptedPeer a(answer_with("a")), b(answer_with("b")), limited(answer_with("l"));
    json doc = base("PLAIN");
    // Servers are taken in byte order of their URLs: make "a" the first.
    const bool a_first = a.url() < b.url();
    doc["proxy"] = {
        {"listen", "http://127.0.0.1:" + std::to_string(proxy_port)},
        {"locations", {{"/api/*", "@pair"}, {"/slow/*", "@limited"}}},
        {"@pair", {{a.url(), {{"weight", a_first ? 2 : 1}}}, {b.url(), {{"weight", a_first ? 1 : 2}}}}},
        {"@limited", {{"rate", "1r/m"}, {limited.url(), json::object()}}}};
    TravineProcess master({"-c", dir.write("travine.json", doc.dump())});
    ASSERT_TRUE(wait_for([&] { return testsupport::port_open(proxy_port); })) << log();

    std::string order;
    for (int i = 0; i < 6; ++i) {
        const Reply r = get(proxy_port, "/api/x");
        EXPECT_EQ(r.status, 200);
        order += r.body;
    }
    EXPECT_EQ(order, a_first ? "abaaba" : "babbab");
    EXPECT_EQ(get(proxy_port, "/other").status, 404);
    EXPECT_EQ(get(proxy_port, "/slow/1").status, 200);
    EXPECT_EQ(get(proxy_port, "/slow/2").status, 429);

    const json status = json::parse(get(proxy_port, "/proxy/status").body, nullptr, false);
    const json* counts = nullptr;
    if (status.contains("@pair") && status["@pair"].contains(a.url())) counts = &status["@pair"][a.url()];
    ASSERT_TRUE(counts) << status.dump();
    EXPECT_EQ(counts->value("200", 0), a_first ? 4 : 2) << status.dump();
    master.signal(SIGTERM);
    ASSERT_TRUE(master.wait());
    EXPECT_EQ(master.exit_code(), 0);
}

// A ZEB gateway asks the real router, which polls a fake topology service.
TEST_F(Gateway, ZebPathThroughTheRouter) {
    ScriptedPeer upstream(answer_with("node-a"));
    FakeTopology topology;
    topology.set_document(FakeTopology::envelope({FakeTopology::component("mav.a")}));
    const uint16_t router_port = testsupport::free_port();
    json doc = base("ZEB");
    doc["router"] = {
        {"listen", "http://127.0.0.1:" + std::to_string(router_port)},
        {"topology",
         {{"url", topology.url()}, {"filter", json::parse(FakeTopology::kFilter)}, {"update_period_sec", 1}}},
        {"route_token_service", {{"url", "http://127.0.0.1:1/token"}}},
        {"rules", {{"VexGoNode", {{"enabled", true}}}}}};
    doc["proxy"] = {{"listen", "http://127.0.0.1:" + std::to_string(proxy_port)},
                    {"@mav_a", {{upstream.url(), json::object()}}}};
    TravineProcess master({"-c", dir.write("travine.json", doc.dump())});
    ASSERT_TRUE(wait_for([&] {
        return testsupport::port_open(proxy_port) && topology.polls() >= 1;
    })) << log();

    Reply routed;
    ASSERT_TRUE(wait_for([&] {
        routed = get(proxy_port, "/x", "vex_go_node: mav.a\r\n");
        return routed.status == 200;
    })) << routed.status << " " << routed.body << log();
    EXPECT_EQ(routed.body, "node-a");
    EXPECT_NE(upstream.record(0).received.find("GET /x HTTP/1.1"), std::string::npos);

    // The router's refusal reaches the client with its body.
    const Reply refused = get(proxy_port, "/x", "vex-go-node: mav.q\r\n");
    EXPECT_EQ(refused.status, 404);
    EXPECT_NE(refused.body.find("contour 'mav.q' not found in topology"), std::string::npos)
        << refused.body;

    master.signal(SIGTERM);
    ASSERT_TRUE(master.wait(20s));
    EXPECT_EQ(master.exit_code(), 0);
}

// HTTPS on both legs of the real program: clients on several threads, each a handshake of its
// own, reach a TLS upstream through a TLS one of its own; every answer comes back whole and the
// proxy ends with no connection left.
TEST_F(Gateway, HttpsListenerAndUpstream) {
    const testsupport::Certs certs(dir.path());
    ScriptedPeer upstream(answer_with("over tls"), testsupport::PeerTls{certs.server.cert, certs.server.key, "", false});
    json doc = base("PLAIN");
    doc["ssl"] = {{"server", certs.server_settings(false)}, {"client", certs.client_settings()}};
    doc["proxy"] = {{"listen", "https://127.0.0.1:" + std::to_string(proxy_port)},
                    {"locations", {{"*", "@tls"}}},
                    {"@tls", {{upstream.url(""), json::object()}}}};
    TravineProcess master({"-c", dir.write("travine.json", doc.dump())});
    ASSERT_TRUE(wait_for([&] { return testsupport::port_open(proxy_port); })) << log();

    const testsupport::PeerTls client{"", "", certs.ca_cert, true};
    constexpr int kThreads = 4;
    constexpr int kEach = 5;
    std::atomic<int> whole{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < kThreads; ++t) {
        clients.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const std::string target = "/t" + std::to_string(t) + "/" + std::to_string(i);
                const std::string raw = testsupport::raw_exchange(
                    proxy_port, "GET " + target + " HTTP/1.1\r\nHost: front\r\n\r\n", 20s, client);
                if (raw.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 && raw.size() >= 8 &&
                    raw.compare(raw.size() - 8, 8, "over tls") == 0)
                    ++whole;
            }
        });
    }
    for (auto& thread : clients) thread.join();
    EXPECT_EQ(whole.load(), kThreads * kEach) << log();
    ASSERT_TRUE(upstream.wait_done(kThreads * kEach));

    json status;
    ASSERT_TRUE(wait_for([&] {
        status = Reply(testsupport::raw_exchange(proxy_port, "GET /proxy/status HTTP/1.1\r\nHost: front\r\n\r\n",
                                                 20s, client))
                     .doc();
        return status.is_object() && status.value("objects", -1) == 0;
    })) << status.dump();
    EXPECT_EQ(status["@tls"][upstream.url("")], json({{"200", kThreads * kEach}})) << status.dump();
    master.signal(SIGTERM);
    ASSERT_TRUE(master.wait(20s));
    EXPECT_EQ(master.exit_code(), 0);
}

// Started as a service manager starts a service, with a soft limit of 1024 open files (the
// hard one far higher), a proxy relays 800 requests at once that its server holds 1.5 s each:
// two descriptors a request, more than that soft limit, which the master raises for its roles.
TEST_F(Gateway, ManyRequestsAtOnceUnderTheSoftFileLimitOfAService) {
    constexpr std::size_t kRequests = 800;
    constexpr unsigned long kServiceSoftLimit = 1024;
    // This program holds both other ends of every request: its own soft limit goes up too.
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_max != RLIM_INFINITY && own.rlim_max < 4 * kRequests)
        GTEST_SKIP() << "a hard limit of " << own.rlim_max << " open files is too low for this test";
    struct Restore {
        rlimit before;
        ~Restore() { ::setrlimit(RLIMIT_NOFILE, &before); }
    } restore{own};
    rlimit raised = own;
    raised.rlim_cur = std::max<rlim_t>(own.rlim_cur, std::min<rlim_t>(own.rlim_max, 8 * kRequests));
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);

    testsupport::HeldUpstream upstream(1500ms, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nheld");
    json doc = base("PLAIN");
    doc["log"]["level"] = "info";  // a line a request, not a dozen
    doc["proxy"] = {{"listen", "http://127.0.0.1:" + std::to_string(proxy_port)},
                    {"locations", {{"*", "@held"}}},
                    {"@held", {{upstream.url(), json::object()}}}};
    TravineProcess master({"-c", dir.write("travine.json", doc.dump())}, {}, TRAVINE_BINARY, kServiceSoftLimit);
    ASSERT_GT(testsupport::wait_for_role(master.pid(), "proxy"), 0) << log();
    ASSERT_EQ(get(proxy_port, "/proxy/status").status, 200) << log();
    if (own.rlim_max != RLIM_INFINITY) {
        EXPECT_NE(log().find("open files: limit " + std::to_string(own.rlim_max)), std::string::npos) << log();
    }

    const auto statuses =
        testsupport::request_burst(proxy_port, kRequests, "GET /held HTTP/1.1\r\nHost: front\r\n\r\n", 60s);
    // On a failure: the limit the master set, and the first lines of the descriptors it ran out of.
    const auto about_files = [&] {
        std::string lines;
        std::istringstream in(log());
        int kept = 0;
        for (std::string line; kept < 10 && std::getline(in, line);)
            if (line.find("open files") != std::string::npos || line.find("Too many") != std::string::npos) {
                lines += line + "\n";
                ++kept;
            }
        return lines;
    };
    const auto ok = statuses.find(200);
    EXPECT_EQ(ok == statuses.end() ? 0 : ok->second, kRequests) << testsupport::burst_text(statuses) << "\n"
                                                                 << about_files();
    master.signal(SIGTERM);
    ASSERT_TRUE(master.wait(20s));
    EXPECT_EQ(master.exit_code(), 0);
}

// A burst of 1 MB answers leaves the proxy, once idle, with about the memory it had before:
// the allocator kept the freed pages of a segment still in use until that segment's next
// allocation, which an idle loop never makes (up to 32 MiB a loop). Only the optimised build
// uses that allocator; the sanitizers' hold memory back on purpose.
TEST_F(Gateway, BurstOfLargeAnswersIsGivenBackOnceIdle) {
#ifndef TRAVINE_MIMALLOC
    GTEST_SKIP() << "the sanitizer builds keep their own allocator";
#else
    constexpr int kClients = 32;  // more than the live connections that count as a burst
    const std::string body(1000000, 'b');
    // The pause keeps every client's exchange open at once, on a busy machine too.
    ScriptedPeer upstream(Script().read_request().pause(1s).write(
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body).close());
    json doc = base("PLAIN");
    doc["proxy"] = {{"listen", "http://127.0.0.1:" + std::to_string(proxy_port)},
                    {"locations", {{"*", "@big"}}},
                    {"@big", {{upstream.url(), json::object()}}}};
    TravineProcess master({"-c", dir.write("travine.json", doc.dump())});
    const pid_t proxy = testsupport::wait_for_role(master.pid(), "proxy");
    ASSERT_GT(proxy, 0) << log();
    ASSERT_EQ(get(proxy_port, "/proxy/status").status, 200);
    const long before = testsupport::resident_kb(proxy);

    std::atomic<int> whole{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i)
        clients.emplace_back([&] {
            if (get(proxy_port, "/big").body.size() == body.size()) ++whole;
        });
    for (auto& thread : clients) thread.join();
    ASSERT_EQ(whole.load(), kClients) << log();

    long now = 0;
    EXPECT_TRUE(wait_for([&] { return (now = testsupport::resident_kb(proxy)) <= before + 4 * 1024; }, 10s))
        << now << " kB resident after the burst, " << before << " kB before";
    master.signal(SIGTERM);
    ASSERT_TRUE(master.wait(20s));
    EXPECT_EQ(master.exit_code(), 0);
#endif
}

}  // namespace
