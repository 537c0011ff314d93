#pragma once
// The fixture of the TLS server tests: certificates of the test's own, an event loop, and one
// exchange with a TLS server on settings the test chooses.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "network/http_server_fixture.hpp"
#include "network/server_fixture.hpp"
#include "support/certs.hpp"
#include "support/scripted_peer.hpp"
#include "support/test_support.hpp"

namespace servertest {

class Tls : public testing::Test {
protected:
    using Server = TestServer<TlsSession>;
    using Connection = Server::Connection;

    static inline const std::string kGet = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
    static inline const std::string kOk =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nCache-Control: no-store\r\n"
        "Connection: close\r\nContent-Length: 2\r\n\r\nok";

    testsupport::TempDir dir;
    testsupport::Certs certs{dir.path()};
    IoThreads loop;

    PeerTls with_cert(const testsupport::KeyPair& pair) const {
        return PeerTls{pair.cert, pair.key, certs.ca_cert, true};
    }
    PeerTls without_cert() const { return PeerTls{"", "", certs.ca_cert, true}; }

    // One exchange; the answer, or empty when the handshake or the read failed.
    std::string exchange(const nlohmann::json& settings, const PeerTls& client,
                         const std::string& request = kGet) {
        Server server(loop.io, [](Connection& c, auto&) { c.respond(http::status::ok, "ok", ""); },
                      {}, settings);
        std::string answer = raw_exchange(server.port, request, std::chrono::seconds(5), client);
        EXPECT_TRUE(wait_for(no_live_connections));
        return answer;
    }
};

}  // namespace servertest
