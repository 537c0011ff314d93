// Uploads that ask for "100 Continue" through the real program's proxies, plain and TLS, on the
// mask path and on the ZEB path: the client that waits for the interim answer gets it as soon
// as its request is routed, and one whose request is refused gets the final answer without
// ever sending its body.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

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

constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
// Far below any client's own wait before it sends the body anyway (curl's is 1 s, with a
// margin for a sanitized program on a busy machine): an interim answer that is not sent makes
// this wait run out.
constexpr auto kInterimWait = 3s;

// Each byte tells its place: a body cut or shifted on the way does not compare equal.
std::string upload_body() {
    std::string body(1000000, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
    return body;
}

// The connection of `peer` that received `request_line`, if any.
std::optional<testsupport::ConnectionRecord> received(const ScriptedPeer& peer, const std::string& request_line) {
    for (std::size_t i = 0; i < peer.accepted(); ++i) {
        const auto record = peer.record(i);
        if (record.received.rfind(request_line, 0) == 0) return record;
    }
    return std::nullopt;
}

TEST(ProxyContinue, InterimAnswerOnceRoutedAndFinalAnswerWithoutTheBodyWhenRefused) {
    TempDir dir;
    const testsupport::Certs certs(dir.path());
    const PeerTls trusting{"", "", certs.ca_cert, true};
    ScriptedPeer upstream(Script().read_request(20s).write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok").close());
    FakeTopology topology;
    topology.set_document(FakeTopology::envelope({FakeTopology::component("mav.a")}));

    const uint16_t mask_port = testsupport::free_port(), mask_tls_port = testsupport::free_port(),
                   zeb_port = testsupport::free_port(), zeb_tls_port = testsupport::free_port(),
                   router_port = testsupport::free_port();
    auto url = [](const char* scheme, uint16_t port) { return std::string(scheme) + "://127.0.0.1:" + std::to_string(port); };
    auto base = [&](const char* type, const std::string& name) {
        return json{{"mav_root", "MAV"},
                    {"type", type},
                    {"pid_file", dir.file(name + ".pid")},
                    {"ssl", {{"server", certs.server_settings(false)}, {"client", certs.client_settings()}}},
                    {"log", {{"redirect", dir.file(name + ".log")}, {"level", "debug"}}}};
    };
    // The gateway type is the program's: the mask path in one, the ZEB path in another.
    json masks = base("PLAIN", "masks");
    for (const auto& [key, listen] : {std::pair{"proxy", url("http", mask_port)}, {"proxy tls", url("https", mask_tls_port)}})
        masks[key] = {{"listen", listen}, {"locations", {{"/up/*", "@up"}}}, {"@up", {{upstream.url(""), json::object()}}}};
    json zeb = base("ZEB", "zeb");
    zeb["router"] = {
        {"listen", url("http", router_port)},
        {"topology", {{"url", topology.url()}, {"filter", json::parse(FakeTopology::kFilter)}, {"update_period_sec", 1}}},
        {"route_token_service", {{"url", "http://127.0.0.1:1/token"}}},
        {"rules", {{"VexGoNode", {{"enabled", true}}}}}};
    for (const auto& [key, listen] : {std::pair{"proxy", url("http", zeb_port)}, {"proxy tls", url("https", zeb_tls_port)}})
        zeb[key] = {{"listen", listen}, {"@mav_a", {{upstream.url(""), json::object()}}}};
    TravineProcess masks_master({"-c", dir.write("masks.json", masks.dump())});
    TravineProcess zeb_master({"-c", dir.write("zeb.json", zeb.dump())});
    auto logs = [&] {
        return "\n--- masks:\n" + testsupport::read_file(dir.file("masks.log")) + "\n--- zeb:\n" +
               testsupport::read_file(dir.file("zeb.log"));
    };
    ASSERT_TRUE(wait_for([&] {
        for (const uint16_t port : {mask_port, mask_tls_port, zeb_port, zeb_tls_port, router_port})
            if (!testsupport::port_open(port)) return false;
        return true;
    }, 60s)) << logs();
    // The router routes once it has the topology.
    ASSERT_TRUE(wait_for([&] {
        const std::string raw = testsupport::raw_exchange(
            zeb_port, "GET /ready HTTP/1.1\r\nHost: front\r\nvex_go_node: mav.a\r\n\r\n", 5s);
        return RawAnswer(raw).status == 200;
    }, 30s, 100ms)) << logs();

    struct Row {
        const char* name;
        uint16_t port;
        bool tls;
        std::string target;
        std::string fields;  // further header lines
        int version;         // 11, or 10: the expectation is not for an HTTP/1.0 client
        int status;          // of the final answer; 200 once the body reached the upstream
    };
    const std::string to_a = "vex_go_node: mav.a\r\n";
    const std::vector<Row> rows = {
        {"plain mask", mask_port, false, "/up/plain", "", 11, 200},
        {"tls mask", mask_tls_port, true, "/up/tls", "", 11, 200},
        {"plain zeb", zeb_port, false, "/zeb/plain", to_a, 11, 200},
        {"tls zeb", zeb_tls_port, true, "/zeb/tls", to_a, 11, 200},
        {"plain mask, no route", mask_port, false, "/nowhere", "", 11, 404},
        {"tls zeb, router refuses", zeb_tls_port, true, "/zeb/refused", "vex_go_node: mav.q\r\n", 11, 404},
        {"plain mask, HTTP/1.0", mask_port, false, "/up/http10", "", 10, 200},
    };
    const std::string body = upload_body();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string version = row.version == 10 ? "HTTP/1.0" : "HTTP/1.1";
        RawClient client;
        ASSERT_TRUE(client.connect(row.port, row.tls ? std::optional<PeerTls>(trusting) : std::nullopt)) << client.error();
        ASSERT_TRUE(client.send("POST " + row.target + " " + version + "\r\nHost: front\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nExpect: 100-continue\r\n" + row.fields + "\r\n"));
        std::string reply;
        if (row.version == 10) {
            // An HTTP/1.0 client sends the body without waiting, and never gets a 100.
            ASSERT_TRUE(client.send(body, 20s));
            reply = client.read_until_close(20s);
            EXPECT_EQ(reply.find("100 Continue"), std::string::npos) << reply;
        } else {
            const std::string first = client.read_until("\r\n\r\n", kInterimWait);
            if (row.status == 200) {
                ASSERT_EQ(first, kContinue) << logs();
                ASSERT_TRUE(client.send(body, 20s));
                reply = client.read_until_close(20s);
            } else {
                // Refused: the final answer comes without the body, which is never sent.
                ASSERT_EQ(RawAnswer(first).status, row.status) << first << logs();
                reply = first + client.read_until_close(5s);
            }
        }
        const RawAnswer answer(reply);
        EXPECT_EQ(answer.status, row.status) << reply << logs();
        EXPECT_TRUE(client.closed()) << reply;
        const auto forwarded = received(upstream, "POST " + row.target + " " + version + "\r\n");
        if (row.status != 200) {
            EXPECT_FALSE(forwarded.has_value());
            continue;
        }
        EXPECT_EQ(answer.body, "ok") << reply;
        ASSERT_TRUE(forwarded.has_value()) << logs();
        // The proxy met the expectation itself: the upstream gets the whole body and no
        // expectation of its own to answer.
        const std::size_t head_end = forwarded->received.find("\r\n\r\n");
        ASSERT_NE(head_end, std::string::npos);
        EXPECT_EQ(forwarded->received.substr(head_end + 4), body);
        EXPECT_EQ(forwarded->received.substr(0, head_end).find("Expect"), std::string::npos)
            << forwarded->received.substr(0, head_end);
    }

    masks_master.signal(SIGTERM);
    zeb_master.signal(SIGTERM);
    ASSERT_TRUE(masks_master.wait(20s));
    ASSERT_TRUE(zeb_master.wait(20s));
    EXPECT_EQ(masks_master.exit_code(), 0);
    EXPECT_EQ(zeb_master.exit_code(), 0);
}

}  // namespace
