/*
 * Tests for the topology merger role, run either in this process on a thread of its own
 * (RunningMerger) or as the forked child that start() makes, and driven with raw HTTP exchanges
 * against fake topology services. MergerConfig writes and loads a configuration whose merger
 * section listens on a free port, and RunningMerger serves it and stops it by posting on_stop to
 * the event loop. The tests check request dispatch, how the answers of several services merge, the
 * cache files and their reuse after a restart, the status counters, log lines, failures on a
 * missing or unusable section, and saturating period arithmetic. Counters and merges update
 * asynchronously, so most checks poll with wait_for rather than read once.
 */
#include "roles/topology_merger.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "common/json_filter.hpp"
#include "common/syslog.hpp"
#include "config/config.hpp"
#include "support/fork_child.hpp"
#include "support/fake_topology.hpp"
#include "support/raw_answer.hpp"
#include "support/scripted_peer.hpp"
#include "support/test_support.hpp"
#include "topology/topology_arbiter_basic.hpp"
#include "topology/topology_cache_manager_basic.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::TempDir;
using topology_merging::TopologyMerger;

using testsupport::FakeTopology;

// One component in the services' (and the envelope's) form, with a time stamp.
json component(const std::string& path, uint64_t timestamp = 0, unsigned weight = 1) {
    json c = FakeTopology::component(path, "NORMAL", "/mav.c", weight);
    // A time stamp of 0 writes a JSON null, so the default component has no switch time, while
    // component("/mav.x", 5) carries 5.
    c["lastSwitchTime"] = timestamp == 0 ? json(nullptr) : json(timestamp);
    return c;
}

using Answer = testsupport::RawAnswer;

// Each request ends its head with Content-Length: 0, and `fields` must be whole header lines, each
// with its own CRLF, as in "VEX-REST-ID: trace-42\r\n".
Answer exchange(uint16_t port, const std::string& method, const std::string& target,
                const std::string& fields = {}) {
    return Answer(testsupport::raw_exchange(
        port, method + " " + target + " HTTP/1.1\r\nHost: x\r\n" + fields + "Content-Length: 0\r\n\r\n"));
}

// Any answer other than 200 gives a null json, so callers test is_object() instead of catching a
// parse error.
json leaf_components(uint16_t port) {
    const auto a = exchange(port, "POST", "/leaf-components");
    return a.status == 200 ? json::parse(a.body) : json();
}

// The paths come in the order the merger lists its components, and the list is empty while
// leaf-components does not answer 200, so a wait_for comparing lists keeps polling.
std::vector<std::string> merged_paths(uint16_t port) {
    std::vector<std::string> paths;
    const json envelope = leaf_components(port);
    if (envelope.is_object())
        for (const auto& c : envelope["body"]["components"]) paths.push_back(c["nodePath"]);
    return paths;
}

// A configuration with a merger section listening on a free port.
struct MergerConfig {
    // The port is chosen first, and any listen address in `section` is overwritten with it. The
    // filter defaults to kFilter unless the caller gave one, and the log section is written only
    // when one is passed.
    explicit MergerConfig(json section, json log = nullptr) : port(testsupport::free_port()) {
        section["listen"] = "http://127.0.0.1:" + std::to_string(port);
        if (!section.contains("filter")) section["filter"] = json::parse(FakeTopology::kFilter);
        // mav_root is given as "/MAV", but the status and the polls show "/mav", so the tests
        // expect the lowercase form.
        json doc = {{"type", "ZEB"},
                    {"mav_root", "/MAV"},
                    {"work_dir", "/var/w"},
                    {"pid_file", "/tmp/merger-test.pid"},
                    {"topology_merger", std::move(section)}};
        if (!log.is_null()) doc["log"] = std::move(log);
        // A configuration that does not load throws, so a bad section fails the test where it is
        // built.
        if (!config.load(dir.write("travine.json", doc.dump())))
            throw std::runtime_error("configuration did not load");
    }

    TempDir dir;
    uint16_t port;
    Config config;
};

// The role's serving run in this process, on a thread of its own, and stopped the way
// SIGTERM stops it: its hook runs on the event loop.
class RunningMerger {
public:
    // The thread starts after every member is built, so `done`, `mutex` and `error` already exist
    // when serve runs. The wait ends when the port opens or serve has ended; its result is not
    // used, so the tests assert port_open themselves and print `error`.
    explicit RunningMerger(const Config& config, uint16_t port) : merger(config), port(port) {
        thread = std::thread([this] {
            // An exception from serve is kept under the mutex, and `done` is still set, so the
            // constructor's wait and stop() end instead of timing out.
            try {
                merger.serve(2);
            } catch (const std::exception& e) {
                std::lock_guard guard(mutex);
                error = e.what();
            }
            done = true;
        });
        testsupport::wait_for([&] { return done || testsupport::port_open(port); });
    }
    // Stopping in the destructor joins the thread even when an ASSERT leaves the scope early.
    ~RunningMerger() { stop(); }

    void stop() {
        // After the first join the thread is no longer joinable, so an explicit stop() followed by
        // the destructor joins once.
        if (!thread.joinable()) return;
        // on_stop is posted so it runs on the event loop, as the SIGTERM hook does. join_within
        // gets a 30 s limit and a lambda that stops the io context outright.
        boost::asio::post(merger.get_io(), [this] { merger.on_stop(); });
        testsupport::join_within(thread, done, 30s, "the merger's loops after on_stop",
                                 [this] { merger.get_io().stop(); });
    }

    json status() {
        const auto a = exchange(port, "GET", "/status");
        return a.status == 200 ? json::parse(a.body) : json();
    }

    TopologyMerger merger;
    uint16_t port;
    std::thread thread;
    std::atomic<bool> done{false};
    std::mutex mutex;
    std::string error;
};

TEST(TopologyMergerRole, RequestDispatch) {
    MergerConfig setup(json::object());
    RunningMerger run(setup.config, setup.port);
    ASSERT_TRUE(testsupport::port_open(setup.port)) << run.error;

    // This is the envelope served while no client has answered: no components and success false.
    const std::string kEmpty = R"({"body":{"components":[]},"success":false})";
    struct Case {
        const char* method;
        const char* target;
        int status;
        // Exact bodies are compared; the error statuses (400 and 405) have an empty body.
        const char* body;  // nullptr: a status object
    } cases[] = {
        {"GET", "/status", 200, nullptr},
        {"GET", "/STATUS", 200, nullptr},
        {"GET", "/", 200, nullptr},
        {"GET", "/status?x=1", 400, ""},
        {"GET", "/topology", 200, nullptr},
        {"GET", "/ToPoLoGy", 200, nullptr},
        {"GET", "/leaf-components", 400, ""},
        {"GET", "//", 400, ""},
        {"POST", "/leaf-components", 200, kEmpty.c_str()},
        {"POST", "/Leaf-Components", 200, kEmpty.c_str()},
        {"POST", "/topology", 400, ""},
        {"POST", "/status", 400, ""},
        {"PUT", "/status", 405, ""},
        {"DELETE", "/leaf-components", 405, ""},
    };
    for (const auto& c : cases) {
        const auto a = exchange(setup.port, c.method, c.target);
        const std::string what = std::string(c.method) + " " + c.target;
        EXPECT_EQ(a.status, c.status) << what;
        // Every answer carries no-store and Connection: close, the error answers included.
        EXPECT_NE(a.head.find("Cache-Control: no-store"), std::string::npos) << what;
        EXPECT_NE(a.head.find("Connection: close"), std::string::npos) << what;
        if (c.body) {
            EXPECT_EQ(a.body, c.body) << what;
        } else {
            EXPECT_NE(a.head.find("Content-Type: application/json"), std::string::npos) << what;
            const json j = json::parse(a.body);
            EXPECT_EQ(j["version"], TRAVINE_VERSION) << what;
            EXPECT_TRUE(j["uptime"].is_number_integer()) << what;
        }
    }

    const json status = run.status();
    EXPECT_EQ(status["gw_type"], "ZEB");
    EXPECT_EQ(status["work_dir"], "/var/w");
    EXPECT_EQ(status["pid_file"], "/tmp/merger-test.pid");
    EXPECT_EQ(status["mav_root"], "/mav");
    // No clients: only the asking connection is live, and it is not counted.
    EXPECT_TRUE(testsupport::wait_for(
        [&] { return run.status()["topology_mergering"]["active"] == 0u; }, 5s, 50ms));
    // Without clients there are no polls, so both topology counters stay at 0.
    EXPECT_EQ(status["topology"], json({{"failed", 0}, {"success", 0}}));
    // Every exchange above is a finished connection by now, or soon.
    EXPECT_TRUE(testsupport::wait_for(
        [&] { return run.status()["topology_mergering"]["total"].get<uint64_t>() >= std::size(cases); }));

    const json topology = json::parse(exchange(setup.port, "GET", "/topology").body);
    // /topology wraps under "topology" the same envelope that leaf-components serves.
    EXPECT_EQ(topology["topology"].dump(), kEmpty);

    run.stop();
    EXPECT_EQ(run.error, "");
    // After stop the role has not thrown, and its listener is closed.
    EXPECT_FALSE(testsupport::port_open(setup.port));
}

TEST(TopologyMergerRole, MergesItsServicesKeepsTheCacheAndServesItAfterARestart) {
    FakeTopology a;
    FakeTopology b;
    a.set_document(FakeTopology::envelope({component("/mav.x", 5), component("/mav.y")}));
    b.set_document(FakeTopology::envelope({component("/mav.x", 5), component("/mav.y")}));
    TempDir files;
    const json section = {{"clients", {a.url(), b.url()}},
                          {"update_period_in_sec", 1},
                          {"topology_cache_current", files.file("current.json")},
                          {"topology_cache_previous", files.file("previous.json")}};
    MergerConfig setup(section);
    {
        RunningMerger run(setup.config, setup.port);
        ASSERT_TRUE(testsupport::port_open(setup.port)) << run.error;
        using Paths = std::vector<std::string>;
        ASSERT_TRUE(testsupport::wait_for(
            [&] { return merged_paths(setup.port) == Paths{"/mav.x", "/mav.y"}; }, 10s, 50ms));

        // A newer version from one service replaces the merged contour; a contour only that
        // service reports waits until the other reports it too.
        const json newer =
            FakeTopology::envelope({component("/mav.x", 6, 9), component("/mav.y"), component("/mav.z")});
        a.set_document(newer);
        // Service a now reports /mav.x with switch time 6, which is newer than 5, so the merged
        // /mav.x takes a's version and its loadPercent 9. /mav.z, reported only by a, stays out.
        ASSERT_TRUE(testsupport::wait_for(
            [&] { return leaf_components(setup.port)["body"]["components"][0]["loadPercent"] == 9; },
            10s, 50ms));
        EXPECT_EQ(merged_paths(setup.port), (Paths{"/mav.x", "/mav.y"}));
        // Once b reports /mav.z too, it enters the merged list.
        b.set_document(newer);
        ASSERT_TRUE(testsupport::wait_for(
            [&] { return merged_paths(setup.port) == Paths{"/mav.x", "/mav.y", "/mav.z"}; }, 10s, 50ms));

        // The current cache file holds what is served, in the file form.
        EXPECT_EQ(testsupport::read_file(files.file("current.json")),
                  TopologyCacheManagerBasic::to_file_text(leaf_components(setup.port)));
        EXPECT_TRUE(testsupport::file_exists(files.file("previous.json")));

        // The polls are the topology request.
        const auto first = a.get_polls().at(0);
        EXPECT_EQ(first.method, "POST");
        EXPECT_EQ(first.target, "/leaf-components");
        EXPECT_EQ(first.body, R"({"nodePath":"/mav"})");

        // A poll is counted after its answer is merged, so the last one may still be uncounted.
        EXPECT_TRUE(testsupport::wait_for(
            [&] { return run.status()["topology"]["success"].get<uint64_t>() >= 4; }));
        EXPECT_EQ(run.status()["topology"]["failed"], 0u);
        EXPECT_EQ(json::parse(exchange(setup.port, "GET", "/topology").body)["topology"],
                  leaf_components(setup.port));
    }

    // Both services fail now: the restarted role serves what its cache file held.
    a.set_answer(503, "");
    b.set_answer(503, "");
    // The file is read before the restart. Failing polls give no new topology, so it should stay
    // the same.
    const json cached = json::parse(testsupport::read_file(files.file("current.json")));
    // The same port is reused; the first run's scope has ended, which stopped it and closed its
    // listener.
    RunningMerger again(setup.config, setup.port);
    ASSERT_TRUE(testsupport::port_open(setup.port)) << again.error;
    EXPECT_EQ(leaf_components(setup.port), cached);
    // The check waits for one failed poll per client and then confirms that the cached envelope is
    // still served.
    EXPECT_TRUE(testsupport::wait_for(
        [&] { return again.status()["topology"]["failed"].get<uint64_t>() >= 2; }, 10s, 50ms));
    EXPECT_EQ(leaf_components(setup.port), cached);
}

TEST(TopologyMergerRole, StatusCountsTheClientsRequestObjects) {
    FakeTopology a;
    FakeTopology b;
    a.set_document(FakeTopology::envelope({component("/mav.x")}));
    b.set_answer(404, "");
    // A period of 0: each client polls exactly once.
    MergerConfig setup(json{{"clients", {a.url(), b.url()}}, {"update_period_in_sec", 0}});
    RunningMerger run(setup.config, setup.port);
    ASSERT_TRUE(testsupport::port_open(setup.port)) << run.error;
    json status;
    ASSERT_TRUE(testsupport::wait_for(
        [&] {
            status = run.status();
            return status["topology"] == json({{"failed", 1}, {"success", 1}});
        },
        10s, 50ms))
        << status.dump();
    // The two clients' request objects live as long as the clients.
    EXPECT_TRUE(testsupport::wait_for(
        [&] { return run.status()["topology_mergering"]["active"] == 2u; }, 5s, 50ms));
    // Even after the status has settled, neither service has been polled again.
    EXPECT_EQ(a.polls(), 1u);
    EXPECT_EQ(b.polls(), 1u);
}

TEST(TopologyMergerRole, LogLinesNameClientsInUrlOrderAndConnectionsByRequestId) {
    FakeTopology low;
    FakeTopology high;
    std::string first = low.url();
    std::string second = high.url();
    // The names `low` and `high` are only labels; the swap makes `first` the URL that sorts first,
    // whatever ports the fakes were given.
    if (second < first) std::swap(first, second);
    TempDir logs;
    const std::string log_file = logs.file("merger.log");
    // Listed in descending order: the client of the URL that sorts first is #0.
    MergerConfig setup({{"clients", {second, first}}, {"update_period_in_sec", 0}},
                       {{"level", "debug3"}, {"redirect", log_file}});
    {
        RunningMerger run(setup.config, setup.port);
        ASSERT_TRUE(testsupport::port_open(setup.port)) << run.error;
        ASSERT_TRUE(testsupport::wait_for([&] { return low.polls() == 1 && high.polls() == 1; }));
        // The VEX-REST-ID value names this connection in its log lines.
        exchange(setup.port, "POST", "/leaf-components", "VEX-REST-ID: trace-42\r\n");
        exchange(setup.port, "GET", "/status");
    }
    framework::Syslog::redirect(log_file);  // reopening flushes what was written
    const std::string log = testsupport::read_file(log_file);
    // The logger is process-wide, so its redirect and level are reset here, and later tests do not
    // write to this file at debug3.
    framework::Syslog::redirect("");
    framework::Syslog::set_log_level("warning");

    const auto port_of = [](const std::string& url) {
        return url.substr(url.rfind(':') + 1, url.find('/', 8) - url.rfind(':') - 1);
    };
    EXPECT_NE(log.find("topo_client_#0: POST 127.0.0.1:" + port_of(first) + "/leaf-components"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("topo_client_#1: POST 127.0.0.1:" + port_of(second) + "/leaf-components"),
              std::string::npos)
        << log;
    // The pretty envelope stays on its one line: its line feeds are written escaped.
    EXPECT_NE(log.find("trace-42: ON_REQUEST it is POST - get_topology:{\\n    \"body\""),
              std::string::npos)
        << log;
    // Only the presence of each startup line is checked, not their order.
    for (const char* line : {"MAV path: /mav", "Create CacheManager... Done",
                             "Create TopologyArbiter... Done", "Create TopologyClientsPool... Done",
                             "Start topology update", "Start topology listener", "Run ASIO"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    // The status request had no VEX-REST-ID, so its line carries the connection's own name.
    EXPECT_NE(log.find(": merger("), std::string::npos) << log;  // the status request's name
}

TEST(TopologyMergerRole, ServeFailsWithoutSectionOrUsableListenAddress) {
    {
        TempDir dir;
        Config config;
        ASSERT_TRUE(config.load(dir.write("c.json", R"({"type": "ZEB", "mav_root": "/m"})")));
        TopologyMerger merger(config);
        EXPECT_THROW(merger.serve(1), std::runtime_error);
        // Without a section, serve throws before any pool or arbiter is created.
        EXPECT_EQ(merger.pool, nullptr);
        EXPECT_EQ(merger.arbiter, nullptr);
    }
    {
        MergerConfig setup(json::object());
        // The same file is rewritten with port 0 and loaded into the same Config, so only the
        // listen address changes.
        json doc = json::parse(testsupport::read_file(setup.dir.file("travine.json")));
        doc["topology_merger"]["listen"] = "http://127.0.0.1:0";
        ASSERT_TRUE(setup.config.load(setup.dir.write("travine.json", doc.dump())));
        TopologyMerger merger(setup.config);
        try {
            merger.serve(1);
            ADD_FAILURE() << "served";
        } catch (const std::exception& e) {
            // The port check's message is what serve throws.
            EXPECT_STREQ(e.what(), "listen: invalid port value");
        }
    }
}

// The real child: forked by start(), stopped by SIGTERM, reaped here.
TEST(TopologyMergerRole, ForkedChildStopsOnSigtermAndFailsWithoutSection) {
    {
        // Forked before the service's threads run, as the program forks its roles before any.
        FakeTopology service(FakeTopology::Start::kHeld);
        service.set_document(FakeTopology::envelope({component("/mav.x")}));
        MergerConfig setup(json{{"clients", {service.url()}}, {"update_period_in_sec", 1}});
        TopologyMerger merger(setup.config);
        const testsupport::Reaper<TopologyMerger> reap{merger};
        // start() forks the child; the parent only sees it through the port and the service's
        // polls.
        ASSERT_TRUE(merger.start());
        service.start();
        ASSERT_TRUE(testsupport::wait_for([&] { return testsupport::port_open(setup.port); }));
        // Two polls show that the periodic update is running, not only the first poll.
        ASSERT_TRUE(testsupport::wait_for([&] { return service.polls() >= 2; }));
        EXPECT_EQ(merged_paths(setup.port), std::vector<std::string>{"/mav.x"});
        ASSERT_TRUE(merger.kill(SIGTERM));
        ASSERT_TRUE(testsupport::wait_for([&] { return merger.wait(WNOHANG); }));
        EXPECT_TRUE(WIFEXITED(merger.status));
        // On SIGTERM the child exits normally with result 0.
        EXPECT_EQ(framework::Process::result_type(merger.status).get(), 0);
    }
    {
        TempDir dir;
        Config config;
        ASSERT_TRUE(config.load(dir.write("c.json", R"({"type": "ZEB", "mav_root": "/m"})")));
        TopologyMerger merger(config);
        const testsupport::Reaper<TopologyMerger> reap{merger};
        ASSERT_TRUE(merger.start());
        ASSERT_TRUE(testsupport::wait_for([&] { return merger.wait(WNOHANG); }));
        // Without a section the child exits with result 99.
        EXPECT_EQ(framework::Process::result_type(merger.status).get(), 99);
    }
}

TEST(TopologyMergerRole, PeriodsSaturateInsteadOfWrapping) {
    struct Case {
        uint32_t period;
        uint16_t client;
        uint16_t max_age;
    } cases[] = {
        {0, 0, 0},          {1, 1, 3},
        {5, 5, 15},         {21845, 21845, 65535},
        {21846, 21846, 65535},  // three periods no longer wrap to 2 seconds
        {65535, 65535, 65535},
        {65536, 65535, 65535},  // no longer wraps to 0, which polled only once
        {4294967295u, 65535, 65535},
    };
    for (const auto& c : cases) {
        // client_period clamps the period to the 16-bit range, so 65536 gives 65535 rather than 0.
        // max_age is three periods, clamped the same way: 5 gives 15, 21845 gives exactly 65535,
        // and 21846 (65538) is held at 65535.
        EXPECT_EQ(TopologyClientsPool::client_period(c.period), c.client) << c.period;
        EXPECT_EQ(TopologyMerger::max_age(c.period), c.max_age) << c.period;
    }
}

}  // namespace
