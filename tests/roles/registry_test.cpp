// The registry role forked as it runs under the master, against a fake registry on loopback
// and a confgen script written by the test. The script records its arguments and the line
// it reads, and behaves by a marker in that line.
#include "roles/registry.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <map>
#include <ostream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "common/signal_handler.hpp"
#include "common/syslog.hpp"
#include "config/config.hpp"
#include "support/fake_registry.hpp"
#include "support/raw_answer.hpp"
#include "support/scripted_peer.hpp"
#include "support/test_support.hpp"

using nlohmann::json;
using testing::HasSubstr;
using testing::StartsWith;
using testsupport::FakeReply;
using testsupport::RecordedRequest;

namespace {

using namespace std::chrono_literals;

// reply() routes subscriptions by this prefix. The status target is a prefix of it, so reports()
// compares targets exactly to leave the subscriptions out.
constexpr const char* kSubscribePrefix = "/api/v1/topologies?graph_processing_mode=COMPOSITE&include=";
constexpr const char* kStatusTarget = "/api/v1/topologies?graph_processing_mode=COMPOSITE";
constexpr const char* kUnitsPrefix = "/api/v1/deployment_units?";

// Each "RUNS" is replaced with the runs file path in SetUp, so "RUNS.chatty" becomes that path
// plus ".chatty". The script appends "arguments|input line" before acting on a marker. "hang-me"
// reads standard input until it closes. "warn-me" writes an empty line before "hidden", and the
// report keeps only "w1\nw2\n". The remaining markers write sizes of standard error chosen against
// the 4095-byte cut and against a pipe's capacity.
const char* const kConfgen = R"(#!/bin/sh
if [ -e RUNS.chatty ]; then /usr/bin/head -c 300000 /dev/zero | /usr/bin/tr '\000' z >&2; fi
read -r line
printf '%s|%s\n' "$*" "$line" >> RUNS
case "$line" in
  *fail-me*) echo "bad unit" >&2; echo "second" >&2; exit 2 ;;
  *hang-me*) exec /bin/cat >/dev/null ;;
  *warn-me*) echo w1 >&2; echo w2 >&2; echo >&2; echo hidden >&2 ;;
  *big-me*) /usr/bin/head -c 5000 /dev/zero | /usr/bin/tr '\000' x >&2 ;;
  *huge-me*) /usr/bin/head -c 300000 /dev/zero | /usr/bin/tr '\000' y >&2 ;;
  *latin-me*) printf '\351t\351\n' >&2 ;;
  *utf8-me*) /usr/bin/head -c 4094 /dev/zero | /usr/bin/tr '\000' u >&2; printf '\303\251\n' >&2 ;;
esac
exit 0
)";

// Wall-clock milliseconds since the epoch, since the expiry in a subscribe answer is an absolute
// time.
int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A subscribe answer with these values as they are.
FakeReply subscribed_as(const std::string& uuid, const json& id, const json& expiry) {
    // id and expiry go in untouched, so a case can hand over a double, an unsigned or an
    // out-of-range value.
    json instance = {{"uuid", uuid}, {"subscription", {{"id", id}, {"expiration_date_msec", expiry}}}};
    json doc = {{"data", json::array({{{"subsystems",
                                         json::array({{{"deployment_units",
                                                        json::array({{{"deployment_unit_instances",
                                                                       json::array({instance})}}})}}})}}})}};
    // Every answer built here has status 200; only its body differs.
    return {200, doc.dump()};
}

FakeReply subscribed(const std::string& uuid, int id, int64_t lease_ms) {
    // The lease is counted from now. 60500 ms is logged as "for 60 sec", and 9999 ms as "for 9 ->
    // 300 sec".
    return subscribed_as(uuid, id, now_ms() + lease_ms);
}

json unit(const std::string& code, int64_t modified, const std::string& marker = "") {
    // The marker goes into "note", so it appears in the compact JSON line confgen reads and
    // triggers the script's case.
    json u = {{"custom_objects", {{"ZEB", {{"deploymentUnit", code}, {"subsystem", "s"}, {"note", marker}}}}}};
    // A negative time leaves last_modify_time out, which the role refuses as a missing key.
    if (modified >= 0) u["last_modify_time"] = modified;
    return u;
}

// A unit whose modification time is this value as it is.
json unit_at(const std::string& code, const json& modified) {
    // Starts from a unit with no time so that any JSON value can then be set as the time.
    json u = unit(code, -1);
    u["last_modify_time"] = modified;
    return u;
}

FakeReply units(const json& data, int total = -1) {
    // total defaults to the data's size; a larger total makes the role read indexes that are not
    // there.
    return {200, json({{"total", total < 0 ? static_cast<int>(data.size()) : total}, {"data", data}}).dump()};
}

// The topology envelope of every PATCH, around one instance.
json envelope(const json& instance) {
    return json::array({{{"code", "RUNTIME_TOPOLOGY"},
                         {"subsystems",
                          json::array({{{"code", "ORU"},
                                        {"deployment_units",
                                         json::array({{{"code", "oru-nginx"},
                                                       {"deployment_unit_instances", json::array({instance})},
                                                       {"node_path", "/mav"}}})}}})}}});
}

json status_of(const std::string& name, const std::string& status, const std::string& revision,
               const std::string& error) {
    // name is "subsystem.unit", for example "s.a". The uuid is fixed at "u-1", the default
    // subscription's uuid.
    return envelope({{"dynamic_properties",
                      json::array({{{"key", "conf.apply.status." + name}, {"value", status}},
                                   {{"key", "conf.apply.revision." + name}, {"value", revision}},
                                   {{"key", "conf.apply.error.message." + name}, {"value", error}}})},
                     {"uuid", "u-1"}});
}

// One line of the runs file: args is the text before the first '|', input is the rest.
struct ConfgenRun {
    std::string args;
    std::string input;
};

using Answer = testsupport::RawAnswer;

class RegistryRole : public testing::Test {
protected:
    void SetUp() override {
        // The port is picked before the role starts, and the role listens on it for notices.
        callback_port = testsupport::free_port();
        runs_path = dir.file("runs");
        std::string script = kConfgen;
        // Each "RUNS" in the script becomes the runs file path.
        for (auto at = script.find("RUNS"); at != std::string::npos; at = script.find("RUNS", at))
            script.replace(at, 4, runs_path);
        // chmod makes the script executable, since the role runs it as confgen.
        confgen_path = dir.write("confgen", script);
        ::chmod(confgen_path.c_str(), 0755);
        // Built now but not started: start_role starts it only after the role has forked.
        pell = std::make_unique<testsupport::FakeRegistry>([this](const RecordedRequest& r) { return reply(r); });
    }

    void TearDown() override {
        // A role still running is killed and reaped, so no child outlives the test.
        if (role && role->running == 1) {
            ::kill(role->pid, SIGKILL);
            role->wait(0);
        }
        role.reset();
        pell.reset();
        // Log level and redirect are process-wide, so they are put back for the next test.
        framework::Syslog::set_log_level("info");
        framework::Syslog::redirect("");
    }

    FakeReply reply(const RecordedRequest& r) {
        // subscribes counts attempts across calls and hands on_subscribe a zero-based index.
        // Status reports, DELETEs and anything else get 200 with "{}".
        if (r.method == "PATCH" && r.decoded.rfind(kSubscribePrefix, 0) == 0) return on_subscribe(subscribes++);
        if (r.method == "GET" && r.decoded.rfind(kUnitsPrefix, 0) == 0) return on_units();
        return {200, "{}"};
    }

    json config_doc(bool with_registry = true) {
        // Level debug3 writes to the log file the lines the tests look for. Without the registry
        // section the role exits with 99.
        json doc = {{"type", "ZEB"},
                    {"mav_root", "/mav"},
                    {"log", {{"redirect", dir.file("log")}, {"level", "debug3"}}}};
        if (with_registry)
            doc["registry"] = {{"url", pell->url()},
                               {"callback_url", callback_url()},
                               {"stats", dir.file("stats.json")},
                               {"confgen", confgen_path}};
        return doc;
    }

    std::string callback_url() const {
        return "http://127.0.0.1:" + std::to_string(callback_port) + "/pell/notice";
    }

    // Forks the role while the test has no other thread, then starts the fake registry.
    void start_role(const std::string& stats = "", bool with_registry = true, bool serve = true) {
        // The stats file must exist before start, because the role reads it as it starts.
        if (!stats.empty()) dir.write("stats.json", stats);
        ASSERT_TRUE(config.load(dir.write("config.json", config_doc(with_registry).dump())));
        role = std::make_unique<registry::Registry>(config);
        ASSERT_TRUE(role->start());
        // serve is false for roles that exit before sending any request.
        if (serve) pell->start();
    }

    // The first subscription follows the listen on the callback address.
    void start_and_wait_subscribed(const std::string& stats = "") {
        start_role(stats);
        ASSERT_TRUE(pell->wait_requests("PATCH", kSubscribePrefix, 1));
    }

    // The exit code, or 128 + the signal; -1 when it had to be killed.
    int wait_exit(std::chrono::milliseconds deadline = 15s) {
        // The child is polled with WNOHANG until the deadline; after that it is killed and reaped
        // so the test does not hang.
        if (!testsupport::wait_for([&] { return role->wait(WNOHANG); }, deadline)) {
            ::kill(role->pid, SIGKILL);
            role->wait(0);
            return -1;
        }
        // WEXITSTATUS for a normal exit; 128 plus the signal number otherwise, as a shell reports
        // it.
        return WIFEXITED(role->status) ? WEXITSTATUS(role->status) : 128 + WTERMSIG(role->status);
    }

    int stop_role() {
        ::kill(role->pid, SIGTERM);
        // A clean stop under SIGTERM is expected to exit with 0.
        return wait_exit();
    }

    std::vector<std::string> log() { return testsupport::log_file_messages(dir.file("log")); }

    std::vector<std::string> log_starting(const std::string& prefix) {
        std::vector<std::string> found;
        for (auto& line : log())
            if (line.rfind(prefix, 0) == 0) found.push_back(line);
        return found;
    }

    // The bodies of the status reports, in the order they came.
    std::vector<std::string> reports() const {
        std::vector<std::string> bodies;
        for (const auto& r : pell->requests("PATCH", kStatusTarget))
            if (r.target == kStatusTarget) bodies.push_back(r.body);
        return bodies;
    }

    std::vector<ConfgenRun> runs() const {
        std::vector<ConfgenRun> out;
        std::istringstream in(testsupport::read_file(runs_path));
        for (std::string line; std::getline(in, line);) {
            const auto bar = line.find('|');
            // The script writes the arguments first, so the first '|' separates them from the
            // input line.
            out.push_back({line.substr(0, bar), line.substr(bar + 1)});
        }
        return out;
    }

    Answer notice(const std::string& body, const std::string& extra_fields = "",
                  const std::string& method = "POST", const std::string& target = "/pell/notice",
                  std::chrono::milliseconds deadline = 5s) const {
        // The request is written by hand, so the method, target and header fields can be anything
        // the HTTP client would not send. extra_fields must end each field with CRLF.
        const std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_fields +
                                    "Content-Type: application/json\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body;
        return Answer(testsupport::raw_exchange(callback_port, request, deadline));
    }

    testsupport::TempDir dir;
    uint16_t callback_port = 0;
    std::string runs_path;
    std::string confgen_path;
    // Atomic because reply() runs on the fake registry's thread.
    std::atomic<int> subscribes{0};
    // The default lease of 60.5 seconds is logged as "for 60 sec", and the default id 7 is what
    // the stop deletes.
    std::function<FakeReply(int)> on_subscribe = [](int) { return subscribed("u-1", 7, 60500); };
    std::function<FakeReply()> on_units = [] { return units(json::array()); };
    std::unique_ptr<testsupport::FakeRegistry> pell;
    Config config;
    std::unique_ptr<registry::Registry> role;
};

TEST_F(RegistryRole, FirstSubscriptionSynchronisesAppliesAndReports) {
    on_units = [] { return units({unit("a", 100), unit("b", 300), unit("c", 200)}); };
    start_and_wait_subscribed();
    ASSERT_TRUE(testsupport::wait_for([&] { return reports().size() == 3; }));

    // decoded is the target after percent-decoding; the raw target is checked just below.
    const auto subscribe = pell->requests("PATCH", kSubscribePrefix).at(0);
    EXPECT_EQ(subscribe.decoded,
              std::string(kSubscribePrefix) +
                  R"(["subsystems","subsystems.deployment_units","subsystems.deployment_units.deployment_unit_instances",)"
                  R"("subsystems.deployment_units.deployment_unit_instances.subscription",)"
                  R"("subsystems.deployment_units.deployment_unit_instances.subscription.subscription_gateway_filter"])"
                  R"(&cayenneExp=code="RUNTIME_TOPOLOGY" and subsystems.code="ORU" and subsystems.deployment_units.code="oru-nginx")");
    // No space, quote or angle bracket is left in the raw target, so the query went out
    // percent-encoded.
    EXPECT_EQ(subscribe.target.find_first_of(" \"<>"), std::string::npos);
    EXPECT_EQ(subscribe.fields.at("content-type"), "application/json");
    // There is no stats file in this test, so the first subscription sends an empty uuid.
    const json instance = {{"physical_coordinate_host", config.get_registry()->callback_url.host},
                           {"physical_coordinate_ip", "127.0.0.1"},
                           {"subscription",
                            {{"callback_url", callback_url()},
                             {"subscription_gateway_filter", {{"gateway_type", "ZEB"}, {"node_path", "/mav"}}}}},
                           {"uuid", ""}};
    EXPECT_EQ(subscribe.body, envelope(instance).dump());

    const auto queries = pell->requests("GET", kUnitsPrefix);
    ASSERT_EQ(queries.size(), 1u);
    // With no sync_time in the stats, the query starts from time 0.
    EXPECT_EQ(queries[0].decoded,
              R"(/api/v1/deployment_units?includeCustomObjects=ZEB&cayenneExp=subsystem.topology.code="CONFIG_TOPOLOGY")"
              R"( and node_path="/mav" and last_modify_time > "0")");
    EXPECT_TRUE(queries[0].body.empty());

    // Array order, the last one reloads; confgen reads each unit's compact JSON.
    const auto done = runs();
    ASSERT_EQ(done.size(), 3u);
    EXPECT_EQ(done[0].args, "--update");
    EXPECT_EQ(done[1].args, "--update");
    // Only the final run of the batch carries --reload, so the configuration reloads once per
    // synchronisation.
    EXPECT_EQ(done[2].args, "--update --reload");
    EXPECT_EQ(done[1].input, unit("b", 300).dump());

    // Each report is a request of its own, so they may arrive in any order.
    auto bodies = reports();
    std::sort(bodies.begin(), bodies.end());
    std::vector<std::string> want = {status_of("s.a", "SUCCESS", "100", "").dump(),
                                     status_of("s.b", "SUCCESS", "300", "").dump(),
                                     status_of("s.c", "SUCCESS", "200", "").dump()};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(bodies, want);

    const auto lines = log();
    EXPECT_THAT(lines, testing::Contains("on_subscribe: u-1, for 60 sec"));
    EXPECT_THAT(lines, testing::Contains("full sync with PELL"));
    EXPECT_THAT(lines, testing::Contains("confgen: UPDATE: b"));
    EXPECT_THAT(lines, testing::Contains("status: s.c: Success"));

    // SIGTERM deletes subscription 7. The stats hold the newest time seen: the units had 100, 300
    // and 200, so 300 is stored, not 200 from the last unit.
    EXPECT_EQ(stop_role(), 0);
    const auto deletes = pell->requests("DELETE", "/api/v1/subscriptions/");
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(deletes[0].target, "/api/v1/subscriptions/7");
    EXPECT_EQ(testsupport::read_file(dir.file("stats.json")), "{\n    \"sync_time\": 300,\n    \"uuid\": \"u-1\"\n}");
}

TEST_F(RegistryRole, RestartResumesFromTheStatsFile) {
    // A 9999 ms lease is logged as raised to 300 seconds.
    on_subscribe = [](int) { return subscribed("u-1", 8, 9999); };
    start_and_wait_subscribed(R"({"extra": true, "sync_time": 1234, "uuid": "u-1"})");
    // The same uuid as the stats file: the first success of a process synchronises anyway.
    ASSERT_TRUE(pell->wait_requests("GET", kUnitsPrefix, 1));
    ASSERT_TRUE(testsupport::wait_for([&] { return !log_starting("on_sync: ").empty(); }));

    // The uuid from the stats file is sent in the first subscription.
    EXPECT_EQ(json::parse(pell->requests("PATCH", kSubscribePrefix).at(0).body)[0]["subsystems"][0]
                  ["deployment_units"][0]["deployment_unit_instances"][0]["uuid"],
              "u-1");
    EXPECT_THAT(pell->requests("GET", kUnitsPrefix).at(0).decoded, testing::EndsWith(R"(last_modify_time > "1234")"));
    const auto lines = log();
    EXPECT_THAT(lines, testing::Contains("on_subscribe: u-1, for 9 -> 300 sec"));
    EXPECT_THAT(lines, testing::Contains("sync with PELL, from 1234"));
    EXPECT_THAT(lines, testing::Contains("on_sync: no updates yet"));

    EXPECT_EQ(stop_role(), 0);
    // With no units found, sync_time stays 1234 and the unknown member "extra" is kept when the
    // file is written.
    EXPECT_EQ(json::parse(testsupport::read_file(dir.file("stats.json"))),
              json({{"extra", true}, {"sync_time", 1234}, {"uuid", "u-1"}}));
    EXPECT_EQ(pell->requests("DELETE", "/api/v1/subscriptions/").at(0).target, "/api/v1/subscriptions/8");
}

TEST_F(RegistryRole, FailedSubscriptionRetriesInFiveSecondsWithAnEmptyUuid) {
    // The first answer has no data and fails as a library exception; every later attempt gets 503.
    on_subscribe = [](int n) { return n == 0 ? FakeReply{200, R"({"data": []})"} : FakeReply{503, ""}; };
    start_and_wait_subscribed(R"({"uuid": "u-0"})");
    ASSERT_TRUE(pell->wait_requests("PATCH", kSubscribePrefix, 2, 10s));

    const auto attempts = pell->requests("PATCH", kSubscribePrefix);
    auto uuid_of = [](const RecordedRequest& r) {
        return json::parse(r.body)[0]["subsystems"][0]["deployment_units"][0]["deployment_unit_instances"][0]["uuid"];
    };
    // Only the first attempt sends the uuid from the stats; after a failed subscription the body
    // carries an empty uuid.
    EXPECT_EQ(uuid_of(attempts[0]), "u-0");
    EXPECT_EQ(uuid_of(attempts[1]), "");
    // 4500 ms leaves slack below the five-second retry.
    EXPECT_GE(attempts[1].when - attempts[0].when, 4500ms);
    // Exactly one "on_subscribe: " line: the parse failure of the first answer.
    EXPECT_THAT(log_starting("on_subscribe: "), testing::ElementsAre(StartsWith("on_subscribe: [json.exception.")));
    EXPECT_TRUE(pell->requests("GET", kUnitsPrefix).empty());

    // Never subscribed: nothing to delete.
    EXPECT_EQ(stop_role(), 0);
    EXPECT_TRUE(pell->requests("DELETE", "/").empty());
    // The stats file still holds "u-0"; the empty uuid was only in the request body.
    EXPECT_EQ(json::parse(testsupport::read_file(dir.file("stats.json"))), json({{"uuid", "u-0"}}));
}

// A renewal already due when SIGTERM comes is out of the cancel's reach: it must find the
// stop flag and subscribe nothing. The role runs in this process, with the flag raised as
// SIGTERM raises it and no cancel after it, so that the renewal does come due.
TEST_F(RegistryRole, RenewalDueAfterTheStopFlagSubscribesNothing) {
    // Each 503 schedules a renewal five seconds later, which is the one that comes due here.
    on_subscribe = [](int) { return FakeReply{503, ""}; };  // renewed in 5 seconds
    ASSERT_TRUE(config.load(dir.write("config.json", config_doc().dump())));
    // This role runs in the test's own process rather than forked, so the test can raise the stop
    // flag directly.
    registry::Registry in_process(config);
    // Its destructor lowers the flag on every way out of the test, including a failed assertion.
    struct Lower {  // the flag is the whole test program's
        ~Lower() { framework::SigHandler::is_stop_ = false; }
    } lower;
    pell->start();
    std::atomic<bool> done{false};
    std::thread loop([&] {
        try {
            in_process.main();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "main: " << e.what();
        }
        done = true;
    });
    const bool subscribed_once = pell->wait_requests("PATCH", kSubscribePrefix, 1);
    EXPECT_TRUE(subscribed_once);
    // The flag is raised the way SIGTERM raises it, with no cancel, so the pending renewal still
    // fires.
    framework::SigHandler::is_stop_ = true;
    if (subscribed_once) {
        // Eight seconds covers the five-second renewal; a second PATCH would mean it subscribed
        // after the stop flag.
        EXPECT_FALSE(pell->wait_requests("PATCH", kSubscribePrefix, 2, 8s));
    }
    // on_stop is posted so that it runs on the role's own loop.
    boost::asio::post(in_process.get_io(), [&] { in_process.on_stop(); });
    // If the loop does not end in 15 seconds, the io is stopped and the thread is joined anyway.
    testsupport::join_within(loop, done, 15s, "the registry role's loop after on_stop",
                             [&] { in_process.get_io().stop(); });
}

// The loaded settings stay as they were loaded: a synchronisation keeps its statistics in the
// role, so a second role on the same settings starts from the stats file, not from what the
// first one held in memory.
TEST_F(RegistryRole, SynchronisationLeavesTheLoadedSettingsAsTheyWere) {
    on_units = [] { return units(json::array({unit("a", 300)})); };
    ASSERT_TRUE(config.load(dir.write("config.json", config_doc().dump())));
    // The section's pointer and values are kept so they can be compared after both roles have run.
    const auto section = config.get_registry();
    ASSERT_NE(section, nullptr);
    const std::string url = section->url;
    const std::string callback = section->callback_url.text;
    const std::string confgen = section->confgen;
    const std::string stats = section->stats;
    pell->start();

    // Runs a role in this process until its synchronisation has reported, then stops it.
    auto run_role = [&](std::size_t reported) {
        registry::Registry in_process(config);
        std::atomic<bool> done{false};
        std::thread loop([&] {
            try {
                in_process.main();
            } catch (const std::exception& e) {
                ADD_FAILURE() << "main: " << e.what();
            }
            done = true;
        });
        EXPECT_TRUE(testsupport::wait_for([&] { return reports().size() == reported; }, 10s))
            << testing::PrintToString(log());
        boost::asio::post(in_process.get_io(), [&] { in_process.on_stop(); });
        testsupport::join_within(loop, done, 15s, "the registry role's loop after on_stop",
                                 [&] { in_process.get_io().stop(); });
    };
    run_role(1);
    // The first role stored 300, its only unit's time, in the stats file.
    EXPECT_EQ(json::parse(testsupport::read_file(stats))["sync_time"], 300);

    // Rewriting the file to 5 shows where the second role reads from: its query must start from 5,
    // not from the 300 the first role held.
    dir.write("stats.json", R"({"sync_time": 5, "uuid": "u-0"})");
    run_role(2);
    const auto queries = pell->requests("GET", kUnitsPrefix);
    ASSERT_EQ(queries.size(), 2u);
    EXPECT_THAT(queries[1].decoded, testing::EndsWith(R"(last_modify_time > "5")"));

    // The same section object, with every field unchanged.
    EXPECT_EQ(config.get_registry(), section);
    EXPECT_EQ(section->url, url);
    EXPECT_EQ(section->callback_url.text, callback);
    EXPECT_EQ(section->confgen, confgen);
    EXPECT_EQ(section->stats, stats);
}

TEST_F(RegistryRole, NoticesAreAnsweredByKind) {
    start_and_wait_subscribed();
    ASSERT_TRUE(pell->wait_requests("GET", kUnitsPrefix, 1));

    const json forced = {{"custom_objects", {{"ZEB", {{"deploymentUnit", "web"}, {"subsystem", "sub1"}}}}},
                         {"node_path", "/mav"}};
    json forced_failing = forced;
    forced_failing["custom_objects"]["ZEB"]["note"] = "fail-me";
    json forced_upper = forced;
    // "/MAV" is refused while mav_root is "/mav", so the node path is compared case-sensitively,
    // unlike the notice path and type in the last case.
    forced_upper["node_path"] = "/MAV";
    const json forced_other = {{"custom_objects", {{"ABC", {{"deploymentUnit", "web"}, {"subsystem", "sub1"}}}}},
                               {"node_path", "/mav"}};
    const json deletion = {{"type", "DeploymentUnitChangePayload"}, {"action", "Deleted"},
                           {"subsystem", "sub1"}, {"deploymentUnit", "web"}};
    json deletion_failing = deletion;
    deletion_failing["deploymentUnit"] = "fail-me";
    json deletion_incomplete = deletion;
    deletion_incomplete.erase("subsystem");
    // Cut at the NUL, the argument would name the unit "web".
    json deletion_nul = deletion;
    // Built with an explicit length so the NUL and "evil" stay in the value.
    deletion_nul["deploymentUnit"] = std::string("web\0evil", 8);
    json forced_nul = forced;
    forced_nul["custom_objects"]["ZEB"]["subsystem"] = std::string("sub1\0", 5);
    // The field's value must be "true" as written: "TRUE" is refused with 400.
    const std::string force = "rs-force-update: true\r\n";

    struct Case {
        const char* what;
        std::string method, target, body, fields;
        int status;
        std::string body_has;  // empty: the answer has no body
    };
    // Refused notices get 400 with no body, and failures get 503. A failing forced update answers
    // with confgen's standard error under "errors", while a failing deletion answers with no body.
    // The last case shows that the path, type and action are matched without regard to case, and
    // that an update notice runs nothing.
    const std::vector<Case> cases = {
        {"GET", "GET", "/pell/notice", "", "", 405, ""},
        {"another path", "POST", "/pell/other", deletion.dump(), "", 400, ""},
        {"an extra query", "POST", "/pell/notice?x=1", deletion.dump(), "", 400, ""},
        {"not JSON", "POST", "/pell/notice", "not json", "", 503, "\"error\":"},
        {"no type", "POST", "/pell/notice", R"({"action": "UPDATED"})", "", 503, "key 'type' not found"},
        {"another type", "POST", "/pell/notice", R"({"type": "Other", "action": "UPDATED"})", "", 400, ""},
        {"forced without its field", "POST", "/pell/notice", forced.dump(), "", 400, ""},
        {"forced with TRUE", "POST", "/pell/notice", forced.dump(), "rs-force-update: TRUE\r\n", 400, ""},
        {"forced for another root", "POST", "/pell/notice", forced_upper.dump(), force, 400, ""},
        {"forced for another type", "POST", "/pell/notice", forced_other.dump(), force, 400, ""},
        {"forced", "POST", "/pell/notice", forced.dump(), force, 200, ""},
        {"forced failing", "POST", "/pell/notice", forced_failing.dump(), force, 503,
         R"({"errors":"bad unit\nsecond\n"})"},
        {"deletion", "POST", "/pell/notice", deletion.dump(), "", 200, ""},
        {"deletion failing", "POST", "/pell/notice", deletion_failing.dump(), "", 503, ""},
        {"deletion without subsystem", "POST", "/pell/notice", deletion_incomplete.dump(), "", 503,
         "key 'subsystem' not found"},
        {"deletion with a NUL in its unit", "POST", "/pell/notice", deletion_nul.dump(), "", 503,
         R"({"error":"\"deploymentUnit\" holds a NUL byte"})"},
        {"forced with a NUL in its subsystem", "POST", "/pell/notice", forced_nul.dump(), force, 503,
         R"({"error":"\"subsystem\" holds a NUL byte"})"},
        {"update, path in upper case", "POST", "/PELL/NOTICE",
         R"({"type": "deploymentunitchangepayload", "action": "updated"})", "", 200, ""},
    };
    for (const auto& c : cases) {
        const Answer a = notice(c.body, c.fields, c.method, c.target);
        EXPECT_EQ(a.status, c.status) << c.what;
        if (c.body_has.empty())
            EXPECT_EQ(a.body, "") << c.what;
        else
            EXPECT_THAT(a.body, HasSubstr(c.body_has)) << c.what;
    }

    const auto done = runs();
    // Four runs: forced, forced failing, deletion, deletion failing. Refused notices and those
    // with a NUL byte never reach confgen.
    ASSERT_EQ(done.size(), 4u);
    EXPECT_EQ(done[0].args, "--update --reload");
    EXPECT_EQ(done[0].input, forced.dump());
    EXPECT_EQ(done[1].args, "--update --reload");
    // A deletion is run as "--delete subsystem.unit", and its input is the whole notice body,
    // dumped compactly.
    EXPECT_EQ(done[2].args, "--delete sub1.web --reload");
    EXPECT_EQ(done[2].input, deletion.dump());
    EXPECT_EQ(done[3].args, "--delete sub1.fail-me --reload");
    // Notices report nothing back.
    EXPECT_TRUE(reports().empty());

    const auto lines = log();
    EXPECT_THAT(lines, testing::Contains("confgen: bad unit"));
    EXPECT_THAT(lines, testing::Contains("confgen: DELETE: web"));
    // The number logged is the size of the body's text in bytes.
    EXPECT_THAT(lines, testing::Contains(testing::MatchesRegex(
                           "notice\\([0-9]+\\): registry forced update, " + std::to_string(forced.dump().size()) +
                           " byte\\(s\\)")));
    EXPECT_EQ(stop_role(), 0);
}

// `levels` nested arrays, as text: a document that deep cannot be built to be dumped.
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// `object`'s compact text with one more member "x" holding `value`.
std::string with_member(const json& object, const std::string& value) {
    std::string text = object.dump();
    // Drops the closing brace so the new member can be appended before a new one.
    text.pop_back();
    return text + R"(,"x":)" + value + "}";
}

// Nesting beyond 128 levels is refused as a body that is not JSON; before anything dumps it
// (confgen's input), so the role goes on and takes the next notice.
TEST_F(RegistryRole, DeeplyNestedNoticeIsRefusedAsNotJson) {
    start_and_wait_subscribed();
    ASSERT_TRUE(pell->wait_requests("GET", kUnitsPrefix, 1));
    const json deletion = {{"type", "DeploymentUnitChangePayload"}, {"action", "DELETED"},
                           {"subsystem", "sub1"}, {"deploymentUnit", "web"}};
    struct Case {
        const char* what;
        std::string body;
        int status;
        std::string body_has;  // empty: the answer has no body
    };
    // The outer object counts as one level: 128 arrays inside it make 129 and are refused, while
    // 127 make exactly 128 and are accepted.
    const std::vector<Case> cases = {
        {"seventy thousand levels", with_member(deletion, nested(70000)), 503,
         R"({"error":"[json.exception.parse_error.101] parse error at byte )"},
        {"one level deeper than allowed", with_member(deletion, nested(128)), 503,
         "syntax error while parsing value - nesting deeper than 128 levels\"}"},
        {"as deep as allowed", with_member(deletion, nested(127)), 200, ""},
        {"a plain deletion after them", deletion.dump(), 200, ""},
    };
    for (const auto& c : cases) {
        const Answer a = notice(c.body, "", "POST", "/pell/notice", 20s);
        EXPECT_EQ(a.status, c.status) << c.what;
        if (c.body_has.empty())
            EXPECT_EQ(a.body, "") << c.what;
        else
            EXPECT_THAT(a.body, HasSubstr(c.body_has)) << c.what;
    }
    const auto done = runs();
    ASSERT_EQ(done.size(), 2u);
    // confgen reads the accepted deep body exactly as it was sent.
    EXPECT_EQ(done[0].input, with_member(deletion, nested(127)));
    EXPECT_EQ(done[1].input, deletion.dump());
    EXPECT_THAT(log(), testing::Contains(testing::MatchesRegex(
                           "notice\\([0-9]+\\): \\[json.exception.parse_error.101\\] parse error at byte [0-9]+: "
                           "syntax error while parsing value - nesting deeper than 128 levels")));
    EXPECT_EQ(stop_role(), 0);
}

// The registry's own answers are read with the same bound: a subscription answer one level too
// deep is retried as an unreadable one, and a unit nesting 70,000 levels is never run (its
// dump for confgen's input would overflow the stack); the role stops cleanly afterwards.
TEST_F(RegistryRole, DeeplyNestedAnswersAreRefusedAsNotJson) {
    on_subscribe = [](int n) {
        FakeReply r = subscribed("u-1", 7, 60500);
        // Only the first answer gets a member 129 levels deep; substr(1) drops the answer's
        // opening brace so the answer's own members follow it.
        if (n == 0) r.body = R"({"extra":)" + nested(128) + "," + r.body.substr(1);
        return r;
    };
    on_units = [] {
        json deep = unit("deep", 5);
        const std::string text = with_member(deep, nested(70000));
        // Within a total of one unit, the unit's extra member is 70,000 levels deep.
        return FakeReply{200, R"({"total":1,"data":[)" + text + "]}"};
    };
    start_and_wait_subscribed();
    ASSERT_TRUE(pell->wait_requests("GET", kUnitsPrefix, 1, 15s));
    ASSERT_TRUE(testsupport::wait_for([&] { return !log_starting("sync: on_response: ").empty(); }))
        << testing::PrintToString(log());
    EXPECT_THAT(log_starting("on_subscribe: "),
                testing::ElementsAre(StartsWith("on_subscribe: [json.exception.parse_error.101] parse error at byte "),
                                     "on_subscribe: u-1, for 60 sec"));
    EXPECT_THAT(log_starting("sync: on_response: "),
                testing::ElementsAre(HasSubstr("nesting deeper than 128 levels")));
    EXPECT_EQ(stop_role(), 0);
    EXPECT_TRUE(runs().empty());
    // The stats file is written without members, since the deep unit's time was never taken.
    EXPECT_EQ(testsupport::read_file(dir.file("stats.json")), "{}");
}

TEST_F(RegistryRole, ChangeNoticesLeadToOneSynchronisationThreeSecondsLater) {
    start_and_wait_subscribed();
    ASSERT_TRUE(pell->wait_requests("GET", kUnitsPrefix, 1));
    const std::string update = R"({"type": "DeploymentUnitChangePayload", "action": "UPDATED"})";
    // Both notices are answered at once with 200, before any query is made.
    ASSERT_EQ(notice(update).status, 200);
    ASSERT_EQ(notice(update).status, 200);
    const auto answered = std::chrono::steady_clock::now();

    ASSERT_TRUE(pell->wait_requests("GET", kUnitsPrefix, 2, 8s));
    // The query comes about three seconds after the last notice; 2900 ms leaves slack.
    EXPECT_GE(pell->requests("GET", kUnitsPrefix).at(1).when - answered, 2900ms);
    EXPECT_EQ(stop_role(), 0);
    // The two notices led to one query after the first synchronisation, not to two.
    EXPECT_EQ(pell->requests("GET", kUnitsPrefix).size(), 2u);
}

// A hanging confgen holds one event-loop thread and a notice waiting for its turn the
// other: the watchdog must still kill it, and the waiting notice then runs.
TEST_F(RegistryRole, WatchdogKillsAHangingRunWhileAnotherNoticeWaits) {
    start_and_wait_subscribed();
    ASSERT_TRUE(pell->wait_requests("GET", kUnitsPrefix, 1));
    const json hanging = {{"custom_objects", {{"ZEB", {{"deploymentUnit", "web"}, {"subsystem", "sub1"}, {"note", "hang-me"}}}}},
                          {"node_path", "/mav"}};
    const json deletion = {{"type", "DeploymentUnitChangePayload"}, {"action", "DELETED"},
                           {"subsystem", "sub1"}, {"deploymentUnit", "web"}};

    const auto started = std::chrono::steady_clock::now();
    auto first = std::async(std::launch::async, [&] {
        return notice(hanging.dump(), "rs-force-update: true\r\n", "POST", "/pell/notice", 20s);
    });
    // The run is recorded before "hang-me" starts waiting, so the second notice is sent while
    // confgen hangs.
    ASSERT_TRUE(testsupport::wait_for([&] { return runs().size() == 1; }));
    auto second = std::async(std::launch::async, [&] {
        return notice(deletion.dump(), "", "POST", "/pell/notice", 20s);
    });

    const Answer killed = first.get();
    // The watchdog kills the run after about nine seconds; 8900 ms leaves slack.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 8900ms);
    EXPECT_EQ(killed.status, 503);
    // The killed run answers 503, with "errors" starting "confgen hangup".
    EXPECT_THAT(killed.body, StartsWith(R"({"errors":"confgen hangup)"));
    EXPECT_EQ(second.get().status, 200);
    ASSERT_EQ(runs().size(), 2u);
    EXPECT_EQ(runs()[1].args, "--delete sub1.web --reload");
    EXPECT_THAT(log(), testing::Contains("confgen: * killed by timer"));
    EXPECT_EQ(stop_role(), 0);
}

// confgen runs one at a time, in the order asked for, and never on the loop: while a hanging
// run and two deletions queued behind it wait, the listener still answers at once and the
// delayed synchronisation's timer still fires on time.
TEST_F(RegistryRole, LoopServesWhileConfgenRuns) {
    start_and_wait_subscribed();
    ASSERT_TRUE(pell->wait_requests("GET", kUnitsPrefix, 1));
    const json hanging = {{"custom_objects", {{"ZEB", {{"deploymentUnit", "web"}, {"subsystem", "sub1"}, {"note", "hang-me"}}}}},
                          {"node_path", "/mav"}};
    auto deletion = [](const std::string& code) {
        return json{{"type", "DeploymentUnitChangePayload"}, {"action", "DELETED"},
                    {"subsystem", "sub1"}, {"deploymentUnit", code}}.dump();
    };
    // Counts notices the role has taken, so each deletion is sent only after the one before it,
    // and their order is fixed.
    auto updates_taken = [&] {
        std::size_t n = 0;
        for (const auto& line : log())
            if (line.find(": registry update, ") != std::string::npos) ++n;
        return n;
    };

    const auto started = std::chrono::steady_clock::now();
    auto first = std::async(std::launch::async, [&] {
        return notice(hanging.dump(), "rs-force-update: true\r\n", "POST", "/pell/notice", 20s);
    });
    ASSERT_TRUE(testsupport::wait_for([&] { return runs().size() == 1; }));
    auto second = std::async(std::launch::async, [&] { return notice(deletion("a"), "", "POST", "/pell/notice", 20s); });
    ASSERT_TRUE(testsupport::wait_for([&] { return updates_taken() == 1; }));
    auto third = std::async(std::launch::async, [&] { return notice(deletion("b"), "", "POST", "/pell/notice", 20s); });
    ASSERT_TRUE(testsupport::wait_for([&] { return updates_taken() == 2; }));

    // The hanging run has more than six seconds to go.
    const auto asked = std::chrono::steady_clock::now();
    // Both are answered within three seconds while the hanging run and two deletions are pending.
    EXPECT_EQ(notice("", "", "GET", "/pell/notice", 3s).status, 405);
    EXPECT_EQ(notice(R"({"type": "DeploymentUnitChangePayload", "action": "UPDATED"})", "", "POST",
                     "/pell/notice", 3s)
                  .status,
              200);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
    // The synchronisation 3 seconds later, long before the hanging run is killed.
    EXPECT_TRUE(pell->wait_requests("GET", kUnitsPrefix, 2, 5s));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 8500ms);

    EXPECT_EQ(first.get().status, 503);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 8900ms);
    EXPECT_EQ(second.get().status, 200);
    EXPECT_EQ(third.get().status, 200);
    const auto done = runs();
    // Three runs in the order asked for; the UPDATED notice itself runs nothing.
    ASSERT_EQ(done.size(), 3u);
    EXPECT_EQ(done[0].args, "--update --reload");
    EXPECT_EQ(done[1].args, "--delete sub1.a --reload");
    EXPECT_EQ(done[2].args, "--delete sub1.b --reload");
    EXPECT_EQ(stop_role(), 0);
}

// Far more than a pipe holds on standard error, after reading the unit, or before reading
// a unit that is itself more than a pipe holds: either way the run ends on its own.
TEST_F(RegistryRole, RunThatWritesMoreThanThePipeHoldsEndsOnItsOwn) {
    start_and_wait_subscribed();
    ASSERT_TRUE(pell->wait_requests("GET", kUnitsPrefix, 1));
    struct Case {
        const char* what;
        std::string note;
        bool chatty;  // writes its standard error before it reads
    };
    const std::vector<Case> cases = {
        {"writes after reading", "huge-me", false},
        {"writes before reading a large unit", std::string(100000, 'n'), true},
    };
    for (const auto& c : cases) {
        // The script writes 300,000 bytes to standard error before reading while this file exists.
        // With a 100,000-byte note, the unit is larger than the pipe too, so the role must drain
        // standard error while it is still writing standard input. The file is created only for
        // the last case.
        if (c.chatty) dir.write("runs.chatty", "");
        const json verbose = {
            {"custom_objects", {{"ZEB", {{"deploymentUnit", "web"}, {"subsystem", "sub1"}, {"note", c.note}}}}},
            {"node_path", "/mav"}};
        const auto started = std::chrono::steady_clock::now();
        const Answer a = notice(verbose.dump(), "rs-force-update: true\r\n", "POST", "/pell/notice", 20s);
        // Output on standard error alone does not fail the run: 200 is expected.
        EXPECT_EQ(a.status, 200) << c.what << ": " << a.body.substr(0, 200);
        // Far less than the watchdog's nine seconds: the run was never blocked on a pipe.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 8s) << c.what;
    }
    EXPECT_THAT(log(), testing::Not(testing::Contains("confgen: * killed by timer")));
    EXPECT_EQ(stop_role(), 0);
}

TEST_F(RegistryRole, BatchGoesOnPastFailuresAndReportsEachRun) {
    on_units = [] {
        // total claims 1,000,000 units while data holds eight. "undated" lacks a time and the unit
        // whose name holds a NUL is refused, so six units run: warn, fail, big, latin, zero and
        // utf8. Only five of them report; the unit with time 0 runs without sending a report.
        return units({unit("warn", 10, "warn-me"), unit("fail", 30, "fail-me"), unit("undated", -1),
                      unit("big", 20, "big-me"), unit("latin", 25, "latin-me"), unit("zero", 0),
                      unit("utf8", 27, "utf8-me"),
                      unit(std::string("n\0ul", 4), 5)},
                     1000000);
    };
    start_and_wait_subscribed();
    ASSERT_TRUE(testsupport::wait_for([&] { return runs().size() == 6; }));
    ASSERT_TRUE(testsupport::wait_for([&] { return reports().size() == 5; }));
    EXPECT_EQ(stop_role(), 0);

    // "total" beyond the data: the missing indexes fail once, and so no run reloads.
    for (const auto& run : runs()) EXPECT_EQ(run.args, "--update");
    EXPECT_EQ(log_starting("on_sync: [json.exception.out_of_range.401]").size(), 1u);
    EXPECT_THAT(log(), testing::Contains("on_sync: [json.exception.out_of_range.403] key 'last_modify_time' not found"));
    EXPECT_THAT(log(), testing::Contains("confgen: bad unit"));
    EXPECT_THAT(log(), testing::Contains("on_sync: \"deploymentUnit\" holds a NUL byte"));

    // Each report is a request of its own, so they are told apart by unit, not by arrival.
    auto properties_of = [](const json& report) -> const json& {
        return report[0]["subsystems"][0]["deployment_units"][0]["deployment_unit_instances"][0]
                     ["dynamic_properties"];
    };
    std::map<std::string, json> sent;
    for (const auto& body : reports()) {
        json report = json::parse(body);
        std::string key = properties_of(report)[0]["key"];
        sent.emplace(key.substr(std::strlen("conf.apply.status.")), std::move(report));
    }
    ASSERT_EQ(sent.size(), 5u);
    // Only the lines before the empty line are reported; "hidden" is left out.
    EXPECT_EQ(sent["s.warn"], status_of("s.warn", "SUCCESS", "10", "w1\nw2\n"));
    EXPECT_EQ(sent["s.fail"], status_of("s.fail", "FAIL", "30", "bad unit\nsecond\n"));
    const auto& properties = sent["s.big"][0]["subsystems"][0]["deployment_units"][0]["deployment_unit_instances"][0]
                                        ["dynamic_properties"];
    EXPECT_EQ(properties[1]["value"], "20");
    // The 5000 bytes of 'x' are cut to 4095.
    EXPECT_EQ(properties[2]["value"], std::string(4095, 'x'));
    // Bytes that are not UTF-8 do not cost the report.
    EXPECT_EQ(sent["s.latin"][0]["subsystems"][0]["deployment_units"][0]["deployment_unit_instances"][0]
                     ["dynamic_properties"][0]["value"],
              "SUCCESS");
    // 4094 bytes and a two-byte character are cut before the character, not inside it.
    EXPECT_EQ(sent["s.utf8"][0]["subsystems"][0]["deployment_units"][0]["deployment_unit_instances"][0]
                     ["dynamic_properties"][2]["value"],
              std::string(4094, 'u'));

    // A failed run counts for the newest time all the same.
    EXPECT_EQ(json::parse(testsupport::read_file(dir.file("stats.json")))["sync_time"], 30);
}

TEST_F(RegistryRole, FailedQueryChangesNothing) {
    on_units = [] { return FakeReply{404, ""}; };
    start_and_wait_subscribed();
    ASSERT_TRUE(testsupport::wait_for([&] { return !log_starting("on_sync: ").empty(); }));
    // A 404 answer is logged once with its code, and nothing is run or stored.
    EXPECT_THAT(log_starting("on_sync: "), testing::ElementsAre("on_sync: code 404"));
    EXPECT_EQ(stop_role(), 0);
    EXPECT_TRUE(runs().empty());
    EXPECT_EQ(testsupport::read_file(dir.file("stats.json")), "{}");
}

// Numbers that do not fit the type they are read as are as unusable as missing ones: made to
// fit, they would be stored and sent back to the registry.
struct SubscriptionCase {
    const char* what;
    json id;
    // The expiry is nulled in those cases where only the id is the case.
    json expiry;  // null: a minute ahead
};

// Used by gtest to print a parameter, so failures name the case.
void PrintTo(const SubscriptionCase& c, std::ostream* os) { *os << c.what; }

// The case's "what" as a test name.
template <typename Case>
std::string case_name(const testing::TestParamInfo<Case>& info) {
    std::string name = info.param.what;
    for (auto& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
}

class RegistrySubscriptionNumbers : public RegistryRole, public testing::WithParamInterface<SubscriptionCase> {};

TEST_P(RegistrySubscriptionNumbers, AnswerOutOfRangeIsRetriedInFiveSeconds) {
    const SubscriptionCase c = GetParam();
    on_subscribe = [c](int n) {
        if (n > 0) return subscribed("u-1", 7, 60500);
        // A null expiry becomes a minute ahead, so only the id can be at fault.
        return subscribed_as("u-1", c.id, c.expiry.is_null() ? json(now_ms() + 60000) : c.expiry);
    };
    start_and_wait_subscribed();
    ASSERT_TRUE(pell->wait_requests("PATCH", kSubscribePrefix, 2, 10s));
    const auto attempts = pell->requests("PATCH", kSubscribePrefix);
    EXPECT_GE(attempts[1].when - attempts[0].when, 4500ms);
    ASSERT_TRUE(testsupport::wait_for([&] { return !log_starting("on_subscribe: u-1").empty(); }));
    // Exactly two lines: the refusal naming the member and its value, then the usable second
    // answer.
    EXPECT_THAT(log_starting("on_subscribe: "),
                testing::ElementsAre(testing::MatchesRegex("on_subscribe: \"(id|expiration_date_msec)\" out of range: .*"),
                                     "on_subscribe: u-1, for 60 sec"));
    // The one synchronisation follows the usable answer.
    ASSERT_TRUE(pell->wait_requests("GET", kUnitsPrefix, 1));
    EXPECT_EQ(stop_role(), 0);
    ASSERT_EQ(pell->requests("DELETE", "/").size(), 1u);
    // The DELETE uses the id 7 from the usable answer.
    EXPECT_EQ(pell->requests("DELETE", "/")[0].target, "/api/v1/subscriptions/7");
}

INSTANTIATE_TEST_SUITE_P(
    Table, RegistrySubscriptionNumbers,
    testing::Values(SubscriptionCase{"id beyond 32 bits", 99999999999LL, nullptr},
                    SubscriptionCase{"id one above", 2147483648LL, nullptr},
                    SubscriptionCase{"id one below", -2147483649LL, nullptr},
                    SubscriptionCase{"fractional id beyond", 1e10, nullptr},
                    SubscriptionCase{"expiry beyond 64 bits", 7, 1.5e300},
                    SubscriptionCase{"expiry beyond signed", 7, 18446744073709551615ULL}),
    case_name<SubscriptionCase>);

struct SyncCase {
    const char* what;
    json answer;
    std::vector<std::string> runs;  // the units run, in order
    // The newest time expected in the stats file.
    json sync_time;                 // null: left as it was (absent)
    std::size_t refused;            // lines naming a number out of range
};

void PrintTo(const SyncCase& c, std::ostream* os) { *os << c.what; }

class RegistrySyncNumbers : public RegistryRole, public testing::WithParamInterface<SyncCase> {};

TEST_P(RegistrySyncNumbers, UnitOrTotalOutOfRangeIsNotApplied) {
    const SyncCase c = GetParam();
    on_units = [c] { return FakeReply{200, c.answer.dump()}; };
    start_and_wait_subscribed();
    ASSERT_TRUE(pell->wait_requests("GET", kUnitsPrefix, 1));
    ASSERT_TRUE(testsupport::wait_for([&] {
        std::size_t n = 0;
        for (const auto& line : log())
            if (line.find("\" out of range: ") != std::string::npos) ++n;
        // The test waits until both the refusal lines and the runs reach their expected counts.
        return n == c.refused && runs().size() == c.runs.size();
    }));
    EXPECT_EQ(stop_role(), 0);

    std::vector<std::string> applied;
    // The units applied are read back from confgen's input.
    for (const auto& run : runs()) applied.push_back(json::parse(run.input)["custom_objects"]["ZEB"]["deploymentUnit"]);
    EXPECT_EQ(applied, c.runs);
    const json stats = json::parse(testsupport::read_file(dir.file("stats.json")));
    // A null expectation means the stats file must have no sync_time at all.
    if (c.sync_time.is_null())
        EXPECT_FALSE(stats.contains("sync_time")) << stats;
    else
        EXPECT_EQ(stats["sync_time"], c.sync_time);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RegistrySyncNumbers,
    testing::Values(
        SyncCase{"times beyond 64 bits",
                 {{"total", 5},
                  {"data", json::array({unit_at("huge", 1.5e300), unit_at("below", -1.5e300),
                                        unit_at("unsigned", 9223372036854775808ULL),
                                        unit_at("edge", -9.223372036854775808e18), unit("ok", 50)})}},
                 {"edge", "ok"},
                 50,
                 3},
        SyncCase{"total beyond 32 bits", {{"total", 4294967297LL}, {"data", json::array({unit("ok", 50)})}}, {},
                 nullptr, 1}),
    case_name<SyncCase>);

TEST_F(RegistryRole, RoleThatCannotStartExitsWith99) {
    struct Case {
        const char* what;
        std::string stats;
        bool with_registry;
        const char* logged;
    };
    const std::vector<Case> cases = {
        {"no section", "", false, "main: registry section is off"},
        {"stats not JSON", "{\"uuid\": ", true, "main: [json.exception.parse_error"},
        {"stats not an object", "[1]", true, "main: [json.exception.type_error"},
        {"uuid not a string", R"({"uuid": 5})", true, "main: [json.exception.type_error"},
    };
    for (const auto& c : cases) {
        // serve is false since the role exits before it sends anything. The stats file and the log
        // are unlinked after each case so every case starts from its own.
        start_role(c.stats, c.with_registry, false);
        // wait_exit reaps the child, so the next case's start_role replaces a role that has ended.
        EXPECT_EQ(wait_exit(), 99) << c.what;
        EXPECT_THAT(log(), testing::Contains(StartsWith(c.logged))) << c.what;
        ::unlink(dir.file("stats.json").c_str());
        ::unlink(dir.file("log").c_str());
    }
}

}  // namespace
