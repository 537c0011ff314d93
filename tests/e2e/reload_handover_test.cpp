// Reloads of the real program lose no request: the master keeps the listening sockets, so a
// role that stops on SIGHUP only stops accepting, and the connections in the queue (or
// arriving meanwhile) are served by the role's next process. A role that closed its own
// socket reset the connections its queue held and refused new ones until its successor
// listened, which for a proxy finishing a slow request was ten seconds.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/certs.hpp"
#include "support/fake_topology.hpp"
#include "support/raw_answer.hpp"
#include "support/scripted_peer.hpp"
#include "support/test_support.hpp"

namespace {

using nlohmann::json;
using testsupport::FakeTopology;
using testsupport::PeerTls;
using testsupport::RawAnswer;
using testsupport::RawClient;
using testsupport::Script;
using testsupport::ScriptedPeer;
using testsupport::TempDir;
using testsupport::TravineProcess;
using testsupport::wait_for;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Script answer_with(const std::string& name) {
    return Script().read_request().write("HTTP/1.1 200 OK\r\nContent-Length: " +
                                         std::to_string(name.size()) + "\r\n\r\n" + name).close();
}

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// One request on a connection of its own: the status of the answer, or what went wrong.
struct Outcome {
    int status = 0;
    std::string error;  // empty when a status line came back
};

Outcome ask(uint16_t port, const std::string& request, const std::optional<PeerTls>& tls,
            std::chrono::milliseconds deadline = 20s) {
    RawClient client;
    if (!client.connect(port, tls, deadline)) return {0, "connect: " + client.error()};
    if (!client.send(request, deadline)) return {0, "send: " + client.error()};
    const std::string raw = client.read_until_close(deadline);
    const RawAnswer answer(raw);
    if (answer.status == 0)
        return {0, client.failed() ? "read: " + client.error() : "no answer (" + std::to_string(raw.size()) + " bytes)"};
    return {answer.status, {}};
}

// Clients on one listener, each asking again as soon as it has its answer.
struct Load {
    std::string name;
    uint16_t port = 0;
    std::string request;
    std::optional<PeerTls> tls;

    std::atomic<int> answered{0};
    std::atomic<int> other{0};   // answers other than 2xx
    std::atomic<int> failed{0};  // no answer at all
    std::mutex lock;
    std::map<std::string, int> reasons;

    void run(const std::atomic<bool>& going) {
        const auto end = Clock::now() + 3min;
        for (int i = 0; i < 100000 && going && Clock::now() < end; ++i) {
            const Outcome o = ask(port, request, tls);
            if (!o.error.empty()) {
                ++failed;
                std::lock_guard guard(lock);
                ++reasons[o.error];
            } else if (o.status / 100 != 2) {
                ++other;
                std::lock_guard guard(lock);
                ++reasons["status " + std::to_string(o.status)];
            } else {
                ++answered;
            }
        }
    }
    std::string why() {
        std::lock_guard guard(lock);
        std::string text;
        for (const auto& [reason, n] : reasons) text += "\n  " + name + ": " + reason + " x" + std::to_string(n);
        return text;
    }
};

json base(const TempDir& dir, const std::string& type) {
    return {{"mav_root", "MAV"},
            {"type", type},
            {"pid_file", dir.file("travine.pid")},
            {"log", {{"redirect", dir.file("travine.log")}, {"level", "info"}}}};
}

// A mask-path proxy and an HTTPS one on one gateway, a ZEB gateway (its router polling a
// topology service that answers, and a proxy asking the router) beside it, and a ZEB gateway
// whose router polls itself (its mock files, as the demo does); client threads on all four
// while the masters get SIGHUP again and again: every request is answered, 2xx.
TEST(ReloadHandover, EveryRequestIsAnsweredAcrossReloads) {
    constexpr int kReloads = 5;
    constexpr int kClients = 3;  // per listener
    TempDir plain_dir, zeb_dir, self_dir;
    const testsupport::Certs certs(plain_dir.path());
    ScriptedPeer upstream(answer_with("up"));

    const uint16_t mask_port = testsupport::free_port();
    const uint16_t https_port = testsupport::free_port();
    json plain = base(plain_dir, "PLAIN");
    plain["ssl"] = {{"server", certs.server_settings(false)}};
    plain["proxy mask"] = {{"listen", "http://127.0.0.1:" + std::to_string(mask_port)},
                     {"locations", {{"/api/*", "@up"}}},
                     {"@up", {{upstream.url(), json::object()}}}};
    plain["proxy tls"] = {{"listen", "https://127.0.0.1:" + std::to_string(https_port)},
                    {"locations", {{"/api/*", "@up"}}},
                    {"@up", {{upstream.url(), json::object()}}}};

    FakeTopology topology;
    topology.set_document(FakeTopology::envelope({FakeTopology::component("mav.a")}));
    const uint16_t router_port = testsupport::free_port();
    const uint16_t zeb_port = testsupport::free_port();
    json zeb = base(zeb_dir, "ZEB");
    zeb["router"] = {
        {"listen", "http://127.0.0.1:" + std::to_string(router_port)},
        {"topology", {{"url", topology.url()}, {"filter", json::parse(FakeTopology::kFilter)}, {"update_period_sec", 1}}},
        {"route_token_service", {{"url", "http://127.0.0.1:1/token"}}},
        {"rules", {{"VexGoNode", {{"enabled", true}}}}}};
    zeb["proxy"] = {{"listen", "http://127.0.0.1:" + std::to_string(zeb_port)},
                    {"@mav_a", {{upstream.url(), json::object()}}}};

    // The router serves its own topology from mock_responces/ in its working directory.
    const uint16_t self_router_port = testsupport::free_port();
    const uint16_t self_port = testsupport::free_port();
    std::filesystem::create_directory(self_dir.file("mock_responces"));
    self_dir.write("mock_responces/si-leaf-components.json",
                   FakeTopology::envelope({FakeTopology::component("mav.a")}).dump());
    json self = base(self_dir, "ZEB");
    self["router"] = zeb["router"];
    self["router"]["listen"] = "http://127.0.0.1:" + std::to_string(self_router_port);
    self["router"]["topology"]["url"] = "http://127.0.0.1:" + std::to_string(self_router_port) + "/mock/leaf-components";
    self["proxy"] = zeb["proxy"];
    self["proxy"]["listen"] = "http://127.0.0.1:" + std::to_string(self_port);

    TravineProcess plain_master({"-c", plain_dir.write("travine.json", plain.dump())});
    TravineProcess zeb_master({"-c", zeb_dir.write("travine.json", zeb.dump())});
    TravineProcess self_master({"-c", self_dir.write("travine.json", self.dump())}, self_dir.path());
    const auto plain_log = [&] { return testsupport::read_file(plain_dir.file("travine.log")); };
    const auto zeb_log = [&] { return testsupport::read_file(zeb_dir.file("travine.log")) +
                                      testsupport::read_file(self_dir.file("travine.log")); };

    const std::string get = "GET /api/x HTTP/1.1\r\nHost: front\r\n\r\n";
    std::vector<std::unique_ptr<Load>> loads;
    auto add = [&](const std::string& name, uint16_t port, const std::string& request, std::optional<PeerTls> tls) {
        auto load = std::make_unique<Load>();
        load->name = name;
        load->port = port;
        load->request = request;
        load->tls = std::move(tls);
        loads.push_back(std::move(load));
    };
    add("mask path", mask_port, get, std::nullopt);
    add("https", https_port, get, PeerTls{"", "", certs.ca_cert, true});
    add("zeb", zeb_port, "GET /x HTTP/1.1\r\nHost: front\r\nvex_go_node: mav.a\r\n\r\n", std::nullopt);
    add("zeb polling itself", self_port, "GET /x HTTP/1.1\r\nHost: front\r\nvex_go_node: mav.a\r\n\r\n", std::nullopt);

    // Up: each listener answers 2xx (the ZEB router once it has the topology).
    for (const auto& load : loads)
        ASSERT_TRUE(wait_for([&] { return ask(load->port, load->request, load->tls, 5s).status == 200; }, 60s, 50ms))
            << load->name << " not up\n" << plain_log() << zeb_log();

    std::atomic<bool> going{true};
    std::atomic<int> ended{0};
    std::vector<std::thread> clients;
    for (const auto& load : loads)
        for (int c = 0; c < kClients; ++c)
            clients.emplace_back([&, l = load.get()] {
                l->run(going);
                ++ended;
            });

    const size_t plain_roles = 2, zeb_roles = 4;  // zeb_log holds both ZEB gateways
    for (int reload = 1; reload <= kReloads; ++reload) {
        SCOPED_TRACE("reload " + std::to_string(reload));
        const size_t plain_ended = count(plain_log(), "* process(");
        const size_t zeb_ended = count(zeb_log(), "* process(");
        int before = 0;
        for (const auto& load : loads) before += load->answered;
        plain_master.signal(SIGHUP);
        zeb_master.signal(SIGHUP);
        self_master.signal(SIGHUP);
        // Every old process has ended, and the new ones have answered requests since.
        ASSERT_TRUE(wait_for([&] {
            return count(plain_log(), "* process(") >= plain_ended + plain_roles &&
                   count(zeb_log(), "* process(") >= zeb_ended + zeb_roles;
        }, 60s, 20ms)) << plain_log() << zeb_log();
        ASSERT_TRUE(wait_for([&] {
            int now = 0;
            for (const auto& load : loads) now += load->answered;
            return now >= before + 30;
        }, 60s, 20ms));
    }
    going = false;
    for (auto& client : clients) client.join();

    std::string why;
    for (const auto& load : loads) {
        std::printf("%s: %d answered 2xx, %d other answers, %d without an answer\n", load->name.c_str(),
                    load->answered.load(), load->other.load(), load->failed.load());
        EXPECT_GT(load->answered.load(), 0) << load->name;
        EXPECT_EQ(load->failed.load(), 0) << load->name;
        EXPECT_EQ(load->other.load(), 0) << load->name;
        why += load->why();
    }
    EXPECT_TRUE(why.empty()) << why;
    const std::string text = plain_log() + zeb_log();
    EXPECT_EQ(count(text, "HUP received"), 3u * kReloads);
    EXPECT_EQ(count(text, "completed, code(0)"), kReloads * (plain_roles + zeb_roles)) << text;

    for (TravineProcess* master : {&plain_master, &zeb_master, &self_master}) master->signal(SIGTERM);
    for (TravineProcess* master : {&plain_master, &zeb_master, &self_master}) {
        ASSERT_TRUE(master->wait(30s));
        EXPECT_EQ(master->exit_code(), 0);
    }
}

// While the old proxy waits for an upstream that never answers, a new connection is answered
// by the new proxy at once: the old one no longer holds the port, and the new one does not
// wait for it to end.
TEST(ReloadHandover, NewProcessServesWhileTheOldFinishesASlowRequest) {
    TempDir dir;
    ScriptedPeer silent(Script().read_request().hold(30s));
    ScriptedPeer fast(answer_with("fast"));
    const uint16_t port = testsupport::free_port();
    json doc = base(dir, "PLAIN");
    doc["proxy"] = {{"listen", "http://127.0.0.1:" + std::to_string(port)},
                    {"locations", {{"/api/*", "@fast"}, {"/slow/*", "@silent"}}},
                    {"@fast", {{fast.url(), json::object()}}},
                    {"@silent", {{silent.url(), json::object()}}}};
    TravineProcess master({"-c", dir.write("travine.json", doc.dump())});
    const auto log = [&] { return testsupport::read_file(dir.file("travine.log")); };
    ASSERT_TRUE(wait_for([&] { return ask(port, "GET /api/x HTTP/1.1\r\nHost: f\r\n\r\n", {}, 5s).status == 200; },
                         60s, 50ms)) << log();
    const pid_t old = testsupport::wait_for_role(master.pid(), "proxy");
    ASSERT_GT(old, 0);

    // The slow request, in flight at the upstream.
    RawClient slow;
    ASSERT_TRUE(slow.connect(port));
    ASSERT_TRUE(slow.send("GET /slow/x HTTP/1.1\r\nHost: f\r\n\r\n"));
    ASSERT_TRUE(silent.wait_accepted(1, 20s));

    master.signal(SIGHUP);
    // The new proxy is there while the old one still holds its request.
    pid_t fresh = -1;
    ASSERT_TRUE(wait_for([&] {
        for (const pid_t child : testsupport::children_of(master.pid()))
            if (child != old && testsupport::process_name(child) == "proxy") fresh = child;
        return fresh > 0;
    }, 20s, 5ms)) << log();
    EXPECT_TRUE(testsupport::process_alive(old));

    const auto start = Clock::now();
    const Outcome o = ask(port, "GET /api/y HTTP/1.1\r\nHost: f\r\n\r\n", {}, 10s);
    const auto took = Clock::now() - start;
    EXPECT_EQ(o.status, 200) << o.error << "\n" << log();
    EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_TRUE(testsupport::process_alive(old)) << "the old proxy did not keep its slow request";
    EXPECT_EQ(fast.accepted(), 2u);

    master.signal(SIGTERM);
    ASSERT_TRUE(master.wait(30s)) << log();
    EXPECT_EQ(master.exit_code(), 0);
}

// A proxy killed outright comes back on the master's socket: a client that connects meanwhile
// waits in the queue and is answered by the next process instead of being refused.
TEST(ReloadHandover, AClientOfAKilledRoleWaitsForTheNextProcess) {
    TempDir dir;
    ScriptedPeer fast(answer_with("fast"));
    const uint16_t port = testsupport::free_port();
    json doc = base(dir, "PLAIN");
    doc["proxy"] = {{"listen", "http://127.0.0.1:" + std::to_string(port)},
                    {"locations", {{"/api/*", "@fast"}}},
                    {"@fast", {{fast.url(), json::object()}}}};
    TravineProcess master({"-c", dir.write("travine.json", doc.dump())});
    const auto log = [&] { return testsupport::read_file(dir.file("travine.log")); };
    const std::string get = "GET /api/x HTTP/1.1\r\nHost: f\r\n\r\n";
    ASSERT_TRUE(wait_for([&] { return ask(port, get, {}, 5s).status == 200; }, 60s, 50ms)) << log();
    const pid_t old = testsupport::wait_for_role(master.pid(), "proxy");
    ASSERT_GT(old, 0);
    ::kill(old, SIGKILL);
    const Outcome o = ask(port, get, {}, 20s);
    EXPECT_EQ(o.status, 200) << o.error << "\n" << log();
    master.signal(SIGTERM);
    ASSERT_TRUE(master.wait(30s)) << log();
}

// A reload that moves a proxy to another port: the new port serves, the old one is closed once
// the old process has gone. A port the new configuration cannot listen on keeps the proxy on
// the one it has, with a line that says so.
TEST(ReloadHandover, AMovedListenAddressIsTakenOverOrKeptWhenItCannotBeBound) {
    TempDir dir;
    ScriptedPeer fast(answer_with("fast"));
    const uint16_t first = testsupport::free_port();
    const uint16_t second = testsupport::free_port();
    // A socket of another program on the third port, listening without SO_REUSEPORT.
    const testsupport::FilledListener taken = testsupport::listen_with_full_queue();
    auto doc = [&](uint16_t port) {
        json d = base(dir, "PLAIN");
        d["proxy"] = {{"listen", "http://127.0.0.1:" + std::to_string(port)},
                      {"locations", {{"/api/*", "@fast"}}},
                      {"@fast", {{fast.url(), json::object()}}}};
        return d.dump();
    };
    const std::string config = dir.write("travine.json", doc(first));
    TravineProcess master({"-c", config});
    const auto log = [&] { return testsupport::read_file(dir.file("travine.log")); };
    const std::string get = "GET /api/x HTTP/1.1\r\nHost: f\r\n\r\n";
    ASSERT_TRUE(wait_for([&] { return ask(first, get, {}, 5s).status == 200; }, 60s, 50ms)) << log();

    dir.write("travine.json", doc(taken.port));
    master.signal(SIGHUP);
    const std::string line = "config: proxy: bind 127.0.0.1:" + std::to_string(taken.port) +
                             ": Address already in use, still listening on 127.0.0.1:" + std::to_string(first);
    ASSERT_TRUE(wait_for([&] { return log().find(line) != std::string::npos; })) << log();
    ASSERT_TRUE(wait_for([&] { return count(log(), "* process(") == 1; })) << log();
    EXPECT_EQ(ask(first, get, {}, 5s).status, 200) << log();

    dir.write("travine.json", doc(second));
    master.signal(SIGHUP);
    ASSERT_TRUE(wait_for([&] { return count(log(), "* process(") == 2; })) << log();
    EXPECT_EQ(ask(second, get, {}, 5s).status, 200) << log();
    EXPECT_FALSE(testsupport::port_open(first));

    master.signal(SIGTERM);
    ASSERT_TRUE(master.wait(30s)) << log();
    EXPECT_EQ(master.exit_code(), 0);
    for (const int fd : taken.fillers) ::close(fd);
    ::close(taken.fd);
}

}  // namespace
