// Deeply nested JSON from the network against the real program: the registry role's notice
// listener needs no credentials, so a body of brackets must not be able to take the role down.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "support/fake_registry.hpp"
#include "support/raw_answer.hpp"
#include "support/scripted_peer.hpp"
#include "support/test_support.hpp"

namespace {

using nlohmann::json;
using testsupport::FakeReply;
using testsupport::RecordedRequest;
using testsupport::TravineProcess;
using testsupport::wait_for;
using namespace std::chrono_literals;

constexpr const char* kSubscribePrefix = "/api/v1/topologies?graph_processing_mode=COMPOSITE&include=";

// The status (0 when no answer came) and the body of a POST to the callback address.
std::pair<int, std::string> post(uint16_t port, const std::string& body) {
    const std::string raw = testsupport::raw_exchange(
        port, "POST /notice HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
        20s);  // a deletion waits for confgen, forked from a sanitized role
    testsupport::RawAnswer answer(raw);
    return {answer.status, std::move(answer.body)};
}

TEST(DeepJson, NoticeNestingSeventyThousandLevelsIsRefusedAndTheRoleGoesOn) {
    testsupport::TempDir dir;
    testsupport::FakeRegistry pell(testsupport::quiet_registry);
    const uint16_t callback = testsupport::free_port();
    const std::string confgen = dir.write("confgen", "#!/bin/sh\nread -r line\nexit 0\n");
    ::chmod(confgen.c_str(), 0755);
    const std::string log = dir.file("travine.log");
    const json doc = {{"type", "ZEB"},
                      {"mav_root", "/mav"},
                      {"pid_file", dir.file("travine.pid")},
                      {"log", {{"redirect", log}, {"level", "info"}}},
                      {"registry",
                       {{"url", pell.url()},
                        {"callback_url", "http://127.0.0.1:" + std::to_string(callback) + "/notice"},
                        {"stats", dir.file("stats.json")},
                        {"confgen", confgen}}}};
    TravineProcess master({"-c", dir.write("travine.json", doc.dump())});
    pell.start();  // only now a thread of its own: the master was forked without one
    ASSERT_TRUE(pell.wait_requests("PATCH", kSubscribePrefix, 1, 30s)) << testsupport::read_file(log);

    // A deletion, whose body confgen would get as its input, with 70,000 nested arrays in it:
    // 140 KB, well under the body limit.
    const std::string deletion =
        R"({"type": "DeploymentUnitChangePayload", "action": "DELETED", "subsystem": "s", "deploymentUnit": "web")";
    const std::size_t levels = 70000;
    const auto [status, body] = post(callback, deletion + R"(, "x": )" + std::string(levels, '[') +
                                                   std::string(levels, ']') + "}");
    // Refused as a body that is not JSON is: the server's error answer with the parser's words.
    EXPECT_EQ(status, 503) << testsupport::read_file(log);
    EXPECT_EQ(body.rfind(R"({"error":"[json.exception.parse_error.101] parse error at byte )", 0), 0u) << body;
    EXPECT_NE(body.find("nesting deeper than 128 levels"), std::string::npos) << body;

    // The same role, never restarted, still takes a good notice.
    EXPECT_EQ(post(callback, deletion + "}").first, 200) << testsupport::read_file(log);
    const std::string logged = testsupport::read_file(log);
    EXPECT_EQ(logged.find("crashed"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("* process("), std::string::npos) << logged;  // no role ended
    EXPECT_NE(logged.find("nesting deeper than 128 levels"), std::string::npos) << logged;
    EXPECT_EQ(pell.requests("PATCH", kSubscribePrefix).size(), 1u);  // one role, one subscription

    master.signal(SIGTERM);
    ASSERT_TRUE(master.wait());
    EXPECT_EQ(master.exit_code(), 0);
}

}  // namespace
