// TLS server connections against real loopback clients: client certificates and the
// settings keys, peers that misbehave, and the time limits.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "network/tls_fixture.hpp"
#include "support/raw_answer.hpp"

namespace {

using namespace servertest;
using testsupport::RawAnswer;
using namespace std::chrono_literals;

TEST_F(Tls, ClientCertificatesAndSettingsKeys) {
    auto no_cafile = certs.server_settings();
    no_cafile.erase("cafile");
    auto cn_match = certs.server_settings();
    cn_match["cn"] = {"other", "client"};
    auto cn_other = certs.server_settings();
    cn_other["cn"] = {"other"};
    auto encrypted = certs.server_settings(false);
    encrypted["key"] = certs.server_key_encrypted;
    encrypted["pass"] = certs.pass;
    const auto untrusted = certs.make_untrusted("client");
    struct Case {
        const char* what;
        nlohmann::json settings;
        PeerTls client;
        bool answered;
    };
    const std::vector<Case> cases = {
        {"certificate asked and given", certs.server_settings(), with_cert(certs.client), true},
        {"certificate asked, none given", certs.server_settings(), without_cert(), false},
        {"verify false asks none", certs.server_settings(false), without_cert(), true},
        {"untrusted certificate", certs.server_settings(), with_cert(untrusted), false},
        {"no cafile: the client's CA is unknown", no_cafile, with_cert(certs.client), false},
        {"cn lists the client", cn_match, with_cert(certs.client), true},
        {"cn lists others only", cn_other, with_cert(certs.client), false},
        {"encrypted key with pass", encrypted, without_cert(), true},
    };
    for (const auto& test : cases) {
        const std::string answer = exchange(test.settings, test.client);
        if (test.answered)
            EXPECT_EQ(answer, kOk) << test.what;
        else
            EXPECT_EQ(answer, "") << test.what;
    }
}

// An empty name checks nothing (OpenSSL adds no name for it), so settings that hold one
// would accept any certificate of the CA: they are refused, as is a name OpenSSL cannot take.
TEST_F(Tls, CnNamesThatWouldCheckNothingAreRefused) {
    struct Case {
        const char* what;
        nlohmann::json cn;
    };
    const std::vector<Case> cases = {
        {"an empty name alone", nlohmann::json::array({""})},
        {"an empty name beside a real one", nlohmann::json::array({"", "client"})},
        {"a name with a zero byte", nlohmann::json::array({std::string("client\0x", 8)})},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        auto settings = certs.server_settings();
        settings["cn"] = test.cn;
        LogCapture log;
        EXPECT_EQ(exchange(settings, with_cert(certs.client)), "");
        // Logged once the refused connection is gone.
        EXPECT_TRUE(wait_for([&] { return log.has("accept: ssl/server: "); })) << log.text();
        EXPECT_NE(log.text().find("\"cn\""), std::string::npos) << log.text();
    }
}

TEST_F(Tls, PlainHttpToTheTlsPortEndsAtOnce) {
    Server server(loop.io, [](Connection& c, auto&) { c.respond(http::status::ok, "ok", ""); },
                  {}, certs.server_settings(false));
    RawClient client;
    ASSERT_TRUE(client.connect(server.port));
    ASSERT_TRUE(client.send(kGet));
    // Ended by the server for the failed handshake, not by the handshake's time limit
    // (about 15 s, see below): the client's read stops before that limit only then.
    const std::string answer = client.read_until_close(12s);
    EXPECT_EQ(answer.find("HTTP/1.1 200"), std::string::npos);
    EXPECT_TRUE(client.closed() || client.failed());
    EXPECT_TRUE(wait_for(no_live_connections));
}

TEST_F(Tls, PeerWithoutCloseNotifyIsNotAnError) {
    Server server(loop.io, [](Connection&, auto&) {}, {}, certs.server_settings(false));
    LogCapture log;
    {
        RawClient client;
        ASSERT_TRUE(client.connect(server.port, without_cert()));
        ASSERT_TRUE(client.send("GET / HTTP/1.1\r\n"));
        client.close();  // no close_notify
    }
    ASSERT_TRUE(wait_for(no_live_connections));
    EXPECT_EQ(log.text().find("worker("), std::string::npos) << log.text();
}

TEST_F(Tls, AnswerEndsWithCloseNotify) {
    Server server(loop.io, [](Connection& c, auto&) { c.respond(http::status::ok, "ok", ""); },
                  {}, certs.server_settings(false));
    RawClient client;
    ASSERT_TRUE(client.connect(server.port, without_cert()));
    ASSERT_TRUE(client.send(kGet));
    EXPECT_EQ(client.read_until_close(5s), kOk);
    EXPECT_TRUE(client.close_notify());
    client.shutdown_write();
    EXPECT_TRUE(wait_for(no_live_connections));
}

// Both directions carry many records: the client's body arrives in pieces the parser puts
// together, and the echo goes out record by record as the client reads it.
TEST_F(Tls, LargeBodiesCrossInManyRecords) {
    std::string body(300000, ' ');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    Server server(loop.io,
                  [](Connection& c, auto& parser) {
                      c.respond(http::status::ok, beast::buffers_to_string(parser.get().body().data()), "");
                  },
                  {}, certs.server_settings(false));
    const std::string request =
        "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    const RawAnswer answer(raw_exchange(server.port, request, 15s, without_cert()));
    ASSERT_EQ(answer.status, 200) << answer.head.substr(0, 200);
    EXPECT_TRUE(answer.body == body) << answer.body.size();
    EXPECT_TRUE(wait_for(no_live_connections));
}

// Real time: the limits of a TLS connection.
TEST_F(Tls, TimeoutAnswerIsWrittenInFull) {
    const std::string body(200000, 't');
    Server server(loop.io, [](Connection&, auto&) {},
                  [&](Connection& c, auto&) { c.respond(http::status::gateway_timeout, body, ""); },
                  certs.server_settings(false));
    const auto start = std::chrono::steady_clock::now();
    const RawAnswer answer(raw_exchange(server.port, kGet, 25s, without_cert()));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 14s);
    EXPECT_EQ(answer.status, 504) << answer.head;
    EXPECT_EQ(answer.body.size(), body.size());
    EXPECT_TRUE(wait_for(no_live_connections));
}

TEST_F(Tls, HandshakeThatNeverEndsIsCutAtTheLimit) {
    Server server(loop.io, [](Connection&, auto&) {}, {}, certs.server_settings(false));
    RawClient client;
    ASSERT_TRUE(client.connect(server.port));  // plain TCP: never starts the handshake
    ASSERT_TRUE(wait_for([] { return TlsSession::count_.load() == 1; }));
    const auto start = std::chrono::steady_clock::now();
    client.read_until_close(25s);
    EXPECT_TRUE(client.closed() || client.failed());
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 13s);
    EXPECT_LT(took, 20s);
    EXPECT_TRUE(wait_for(no_live_connections));
}

TEST_F(Tls, PeerThatIgnoresCloseNotifyIsClosedSoon) {
    Server server(loop.io, [](Connection& c, auto&) { c.respond(http::status::ok, "ok", ""); },
                  {}, certs.server_settings(false));
    RawClient client;
    ASSERT_TRUE(client.connect(server.port, without_cert()));
    ASSERT_TRUE(client.send(kGet));
    // Reads the answer (and the close_notify) but never answers it, never closes.
    EXPECT_EQ(client.read_until("ok", 5s).find("HTTP/1.1 200 OK"), 0u);
    EXPECT_TRUE(wait_for(no_live_connections, 8s));
}

}  // namespace
