// Reloads of the real program while clients keep coming: after each SIGHUP every role ends
// and is started again, so each listener answers again. A role that missed its stop would
// keep its listener closed and never be restarted.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_registry.hpp"
#include "support/fake_topology.hpp"
#include "support/log_capture.hpp"
#include "support/scripted_peer.hpp"
#include "support/test_support.hpp"

namespace {

using nlohmann::json;
using testsupport::count_of;
using testsupport::FakeReply;
using testsupport::FakeTopology;
using testsupport::RecordedRequest;
using testsupport::Script;
using testsupport::ScriptedPeer;
using testsupport::TempDir;
using testsupport::TravineProcess;
using testsupport::wait_for;
using namespace std::chrono_literals;

// Whether something on `port` answers `target` with a status line (within `deadline`).
bool answers(uint16_t port, const std::string& target, std::chrono::milliseconds deadline = 5s) {
    const std::string raw = testsupport::raw_exchange(
        port, "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n", deadline);
    return raw.rfind("HTTP/1.1 ", 0) == 0;
}

std::vector<pid_t> sorted(std::vector<pid_t> pids) {
    std::sort(pids.begin(), pids.end());
    return pids;
}

// Every role the program has (the router, the registry, the merger, two proxies), one client
// asking the proxies without pause, and the master reloaded several times.
TEST(Reload, EveryRoleComesBackAfterEachSighupUnderLoad) {
    constexpr int kReloads = 4;
    TempDir dir;
    ScriptedPeer upstream(Script().read_request().write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nup").close());
    FakeTopology topology;
    topology.set_failing(true);  // the roles serve without a topology as well
    testsupport::FakeRegistry pell(testsupport::quiet_registry);
    const std::string confgen = dir.write("confgen", "#!/bin/sh\nexit 0\n");
    ::chmod(confgen.c_str(), 0755);
    const std::string log = dir.file("travine.log");

    // The port each role listens on, and a target it answers.
    struct Listener {
        std::string role;
        uint16_t port;
        std::string target;
    };
    const std::vector<Listener> listeners = {{"router", testsupport::free_port(), "/status"},
                                             {"registry", testsupport::free_port(), "/pell/notice"},
                                             {"merger", testsupport::free_port(), "/status"},
                                             {"proxy a", testsupport::free_port(), "/api/x"},
                                             {"proxy b", testsupport::free_port(), "/api/x"}};
    auto url_of = [&](size_t i) { return "http://127.0.0.1:" + std::to_string(listeners[i].port); };
    auto proxy = [&](size_t i) {
        return json{{"listen", url_of(i)},
                    {"locations", {{"/api/*", "@up"}}},
                    {"@up", {{upstream.url(), json::object()}}}};
    };
    const json doc = {
        {"mav_root", "MAV"},
        {"type", "PLAIN"},
        {"pid_file", dir.file("travine.pid")},
        {"log", {{"redirect", log}, {"level", "debug"}}},
        {"router",
         {{"listen", url_of(0)},
          {"topology", {{"url", topology.url()}, {"filter", json::parse(FakeTopology::kFilter)}, {"update_period_sec", 1}}},
          {"route_token_service", {{"url", "http://127.0.0.1:1/token"}}},
          {"rules", {{"VexGoNode", {{"enabled", true}}}}}}},
        {"registry",
         {{"url", pell.url()},
          {"callback_url", url_of(1) + "/pell/notice"},
          {"stats", dir.file("stats.json")},
          {"confgen", confgen}}},
        {"topology_merger",
         {{"listen", url_of(2)},
          {"clients", {topology.url()}},
          {"update_period_in_sec", 1},
          {"topology_cache_current", dir.file("current.json")},
          {"topology_cache_previous", dir.file("previous.json")},
          {"filter", json::parse(FakeTopology::kFilter)}}},
        {"proxy a", proxy(3)},
        {"proxy b", proxy(4)}};
    const size_t roles = listeners.size();
    auto logged = [&] { return testsupport::read_file(log); };
    // The listeners that do not answer now, by role.
    auto silent = [&] {
        std::string names;
        for (const auto& l : listeners)
            if (!answers(l.port, l.target, 2s)) names += " " + l.role;
        return names;
    };

    TravineProcess master({"-c", dir.write("travine.json", doc.dump())});
    pell.start();  // a thread of its own only once the master is forked
    ASSERT_TRUE(wait_for([&] { return silent().empty(); }, 60s, 50ms)) << "not up:" << silent() << "\n" << logged();

    // The load: one client after another on the proxies, for as long as the reloads last.
    std::atomic<bool> loading{true};
    std::atomic<int> served{0};
    std::atomic<bool> done{false};
    std::thread client([&] {
        const auto end = std::chrono::steady_clock::now() + 5min;
        for (int i = 0; i < 100000 && loading && std::chrono::steady_clock::now() < end; ++i)
            if (answers(listeners[3 + i % 2].port, "/api/x", 2s)) ++served;
        done = true;
    });

    for (int reload = 1; reload <= kReloads; ++reload) {
        SCOPED_TRACE("reload " + std::to_string(reload));
        const std::vector<pid_t> before = sorted(testsupport::children_of(master.pid()));
        const size_t ended = count_of(logged(), "* process(");
        master.signal(SIGHUP);
        // Each role ends (its line in the master's log) and is started again.
        const bool restarted = wait_for([&] { return count_of(logged(), "* process(") >= ended + roles; }, 60s, 50ms);
        EXPECT_TRUE(restarted) << "roles that ended: " << count_of(logged(), "* process(") - ended << " of "
                               << roles << "\n" << logged();
        if (!restarted) break;
        const bool renewed = wait_for([&] {
            const auto now = sorted(testsupport::children_of(master.pid()));
            std::vector<pid_t> kept;
            std::set_intersection(now.begin(), now.end(), before.begin(), before.end(), std::back_inserter(kept));
            return now.size() == roles && kept.empty();
        }, 60s, 50ms);
        EXPECT_TRUE(renewed) << "children before: " << before.size() << ", now: "
                             << testsupport::children_of(master.pid()).size();
        const bool back = wait_for([&] { return silent().empty(); }, 60s, 50ms);
        EXPECT_TRUE(back) << "not back:" << silent() << "\n" << logged();
        if (!back) break;
    }
    loading = false;
    testsupport::join_within(client, done, 30s, "the client load");
    EXPECT_GT(served.load(), 0);

    const std::string text = logged();
    EXPECT_EQ(count_of(text, "HUP received"), static_cast<size_t>(kReloads));
    EXPECT_EQ(count_of(text, "* process("), kReloads * roles) << text;
    // Each ended on its SIGTERM, none had to be killed.
    EXPECT_EQ(count_of(text, "completed, code(0)"), kReloads * roles) << text;

    master.signal(SIGTERM);
    ASSERT_TRUE(master.wait(30s)) << logged();
    EXPECT_EQ(master.exit_code(), 0);
}

}  // namespace
