// The target through the real program: with only "/app/*" routed, a target whose dot-segments
// (plain or percent-encoded) lead out of /app never reaches the /app server, a climb above the
// root is refused, and an absolute-form target is routed, and forwarded, by its path.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <string>

#include "support/raw_answer.hpp"
#include "support/scripted_peer.hpp"
#include "support/test_support.hpp"

namespace {

using nlohmann::json;
using testsupport::Script;
using testsupport::ScriptedPeer;
using testsupport::TempDir;
using testsupport::TravineProcess;
using testsupport::wait_for;
using namespace std::chrono_literals;

// The status of the answer to `target`, 0 when there is none.
int status_of(uint16_t port, const std::string& target) {
    return testsupport::RawAnswer(
               testsupport::raw_exchange(port, "GET " + target + " HTTP/1.1\r\nHost: front\r\n\r\n"))
        .status;
}

TEST(ProxyTarget, DotSegmentsCannotLeaveTheMaskAndAbsoluteFormIsRoutedByPath) {
    TempDir dir;
    const uint16_t proxy_port = testsupport::free_port();
    ScriptedPeer app(Script().read_request().write("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\napp").close());
    json doc = {{"mav_root", "MAV"},
                {"type", "PLAIN"},
                {"pid_file", dir.file("travine.pid")},
                {"log", {{"redirect", dir.file("travine.log")}, {"level", "debug"}}}};
    doc["proxy"] = {{"listen", "http://127.0.0.1:" + std::to_string(proxy_port)},
                    {"locations", {{"/app/*", "@app"}}},
                    {"@app", {{app.url(), json::object()}}}};
    TravineProcess master({"-c", dir.write("travine.json", doc.dump())});
    const auto log = [&] { return testsupport::read_file(dir.file("travine.log")); };
    ASSERT_TRUE(wait_for([&] { return testsupport::port_open(proxy_port); })) << log();

    const struct {
        const char* target;
        int status;
    } refused[] = {
        {"/app/../admin/x", 404},
        {"/app/%2e%2e/admin/x", 404},
        {"/app/%2E%2E/admin/x", 404},
        {"/app/..%2fadmin/x", 404},
        {"/app/x/../../admin/x?y=1", 404},
        {"http://front/admin/x", 404},
        {"http://front/app/../admin/x", 404},
        {"/../x", 400},
        {"/app/../../x", 400},
        {"*", 400},
    };
    for (const auto& c : refused) EXPECT_EQ(status_of(proxy_port, c.target), c.status) << c.target;
    EXPECT_EQ(app.accepted(), 0u) << "a target outside /app reached the /app server";

    // What is forwarded is the normalized path with the query as it came, in origin form.
    const struct {
        const char* target;
        const char* request_line;
    } forwarded[] = {
        {"http://front/app/y?z=1", "GET /app/y?z=1 HTTP/1.1\r\n"},
        {"/app/./a/../b?q=/../", "GET /app/b?q=/../ HTTP/1.1\r\n"},
        {"/app/a/%2e%2e%2fb", "GET /app/b HTTP/1.1\r\n"},
    };
    for (const auto& c : forwarded) EXPECT_EQ(status_of(proxy_port, c.target), 200) << c.target;
    ASSERT_TRUE(app.wait_done(std::size(forwarded))) << log();
    EXPECT_EQ(app.accepted(), std::size(forwarded));
    for (std::size_t i = 0; i < std::size(forwarded); ++i) {
        const std::string received = app.record(i).received;
        EXPECT_EQ(received.rfind(forwarded[i].request_line, 0), 0u) << forwarded[i].target << "\n" << received;
    }
    EXPECT_NE(log().find("invalid request target, request refused"), std::string::npos) << log();

    master.signal(SIGTERM);
    ASSERT_TRUE(master.wait(20s));
    EXPECT_EQ(master.exit_code(), 0);
}

}  // namespace
