// Uploads that ask for "100 Continue" through the real program's proxies, plain and TLS, on the
// mask path and on the ZEB path: the client that waits for the interim answer gets it as soon
// as its request is routed, and one whose request is refused gets the final answer without
// ever sending its body. A client that sends its whole request at once, with or without the
// expectation, and then ends its sending half gets the upstream's answer all the same (over
// plain TCP: over TLS such an end is a truncation).
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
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
// Twice the proxy's own limit on an exchange (15 s, after which it answers 504 itself): a
// client left without its answer sees what the proxy did at that limit.
constexpr auto kAnswerWait = 30s;
constexpr char kSmallBody[] = "hello";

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

// What a client got back for one upload, and what the upstream saw of it.
struct Upload {
    std::string reply;                   // every byte read, up to the end of the stream
    RawAnswer answer;                    // the final answer, after an interim one if any came
    bool closed = false;                 // the proxy ended the stream
    bool failed = false;                 // the stream broke (a reset, a TLS error)
    std::vector<std::string> forwarded;  // the bytes of each upstream connection it came on
};

// Two gateways beside one upstream that answers 200 "ok" on every connection: one whose
// proxies route by location mask ("/up/*") and a ZEB one whose proxies ask its router, which
// sends "vex_go_node: mav.a" there; each gateway has a plain and a TLS listener.
class ProxyContinue : public ::testing::Test {
protected:
    void SetUp() override {
        auto url = [](const char* scheme, uint16_t port) { return std::string(scheme) + "://127.0.0.1:" + std::to_string(port); };
        auto base = [&](const char* type, const std::string& name) {
            return json{{"mav_root", "MAV"},
                        {"type", type},
                        {"pid_file", dir.file(name + ".pid")},
                        {"ssl", {{"server", certs.server_settings(false)}, {"client", certs.client_settings()}}},
                        {"log", {{"redirect", dir.file(name + ".log")}, {"level", "debug"}}}};
        };
        topology.set_document(FakeTopology::envelope({FakeTopology::component("mav.a")}));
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
        masks_master.emplace(std::vector<std::string>{"-c", dir.write("masks.json", masks.dump())});
        zeb_master.emplace(std::vector<std::string>{"-c", dir.write("zeb.json", zeb.dump())});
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
    }

    void TearDown() override {
        for (auto* master : {&masks_master, &zeb_master}) {
            if (!*master) continue;
            (*master)->signal(SIGTERM);
            ASSERT_TRUE((*master)->wait(20s));
            EXPECT_EQ((*master)->exit_code(), 0);
        }
    }

    // POST `target` with a five-byte body, header and body in one write and no wait for an
    // interim answer; the sending half ends there when `half_close`; then reads to the end.
    Upload upload(uint16_t port, bool tls, const std::string& target, bool expect, bool half_close) {
        Upload got;
        RawClient client;
        if (!client.connect(port, tls ? std::optional<PeerTls>(trusting) : std::nullopt)) {
            ADD_FAILURE() << "connect: " << client.error();
            return got;
        }
        const std::string line = "POST " + target + " HTTP/1.1\r\n";
        // The routing field is the ZEB path's; the masks look at the target alone.
        const std::string length = std::to_string(std::string_view(kSmallBody).size());
        if (!client.send(line + "Host: front\r\nContent-Length: " + length + "\r\n" +
                         (expect ? "Expect: 100-continue\r\n" : "") + "vex_go_node: mav.a\r\n\r\n" + kSmallBody)) {
            ADD_FAILURE() << "send: " << client.error();
            return got;
        }
        if (half_close) client.half_close();
        got.reply = client.read_until_close(kAnswerWait);
        got.closed = client.closed();
        got.failed = client.failed();
        const bool interim = expect && got.reply.rfind(kContinue, 0) == 0;
        got.answer = RawAnswer(std::string_view(got.reply).substr(interim ? sizeof kContinue - 1 : 0));
        for (std::size_t i = 0; i < upstream.accepted(); ++i) {
            std::string received = upstream.record(i).received;
            if (received.rfind(line, 0) == 0) got.forwarded.push_back(std::move(received));
        }
        return got;
    }

    std::string logs() const {
        return "\n--- masks:\n" + testsupport::read_file(dir.file("masks.log")) + "\n--- zeb:\n" +
               testsupport::read_file(dir.file("zeb.log"));
    }

    TempDir dir;
    const testsupport::Certs certs{dir.path()};
    const PeerTls trusting{"", "", certs.ca_cert, true};
    ScriptedPeer upstream{Script().read_request(20s).write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok").close()};
    FakeTopology topology;
    const uint16_t mask_port = testsupport::free_port(), mask_tls_port = testsupport::free_port(),
                   zeb_port = testsupport::free_port(), zeb_tls_port = testsupport::free_port(),
                   router_port = testsupport::free_port();
    std::optional<TravineProcess> masks_master, zeb_master;
};

TEST_F(ProxyContinue, InterimAnswerOnceRoutedAndFinalAnswerWithoutTheBodyWhenRefused) {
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
}

// What is wrong with `got`, or nothing: the upstream got the request and its body once, and the
// client its answer before a clean end.
std::string fault_of(const Upload& got) {
    std::string fault;
    if (got.forwarded.size() != 1) fault += "the upstream got it " + std::to_string(got.forwarded.size()) + " times; ";
    for (const std::string& forwarded : got.forwarded) {
        const std::size_t head_end = forwarded.find("\r\n\r\n");
        if (head_end == std::string::npos || forwarded.substr(head_end + 4) != kSmallBody)
            fault += "the upstream got [" + forwarded + "]; ";
    }
    const bool answered = got.answer.status == 200 && got.answer.body == "ok";
    if (!(answered && got.closed)) fault += "not answered 200 \"ok\" before a clean end; ";
    return fault.empty() ? fault : fault + "reply [" + got.reply + "]";
}

// Every row is a client that sends its whole upload in one write, without waiting for the
// interim answer it may ask for, and that either keeps its connection open or then ends its
// sending half, as a client with nothing more to send does. Either way the request is
// complete: the upstream gets it once and the client gets the upstream's answer, over TLS too,
// where the client's half-close is a FIN after its request's records. A half-closed client races
// the proxy's routing, so every row runs ten tries and tells how many were answered.
TEST_F(ProxyContinue, UploadInOneWriteAnsweredWhetherOrNotTheClientHalfCloses) {
    struct Row {
        std::string name;
        uint16_t port;
        bool tls;
        std::string target;
        bool expect;
        bool half_close;
    };
    std::vector<Row> rows;
    for (const bool zeb : {false, true})
        for (const bool tls : {false, true})
            for (const bool expect : {true, false})
                for (const bool half_close : {true, false}) {
                    const std::string name = std::string(zeb ? "zeb" : "mask") + (tls ? " tls" : " plain") +
                                             (expect ? ", expect" : ", no expect") +
                                             (half_close ? ", half-closed" : ", kept open");
                    const uint16_t port = zeb ? (tls ? zeb_tls_port : zeb_port) : (tls ? mask_tls_port : mask_port);
                    // The masks send "/up/*" to the upstream; the router routes by the header.
                    const std::string target = std::string(zeb ? "/zeb" : "/up") + "/halfclose/" + std::to_string(rows.size());
                    rows.push_back({name, port, tls, target, expect, half_close});
                }
    constexpr int kTries = 10;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        int answered = 0, faults = 0;
        std::string first_fault;
        for (int i = 0; i < kTries; ++i) {
            const Upload got = upload(row.port, row.tls, row.target + "/" + std::to_string(i), row.expect, row.half_close);
            answered += got.answer.status == 200;
            const std::string fault = fault_of(got);
            if (fault.empty()) continue;
            if (faults++ == 0) first_fault = "try " + std::to_string(i) + ": " + fault;
        }
        std::printf("%s: %d of %d tries answered 200\n", row.name.c_str(), answered, kTries);
        EXPECT_EQ(faults, 0) << faults << " of " << kTries << " tries went wrong; the first, " << first_fault << logs();
    }
}

}  // namespace
