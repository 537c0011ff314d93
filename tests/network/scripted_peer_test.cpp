// The shared network test tooling itself: scripted peers, raw clients, certificates, the
// split of a raw answer.
#include "support/certs.hpp"
#include "support/raw_answer.hpp"
#include "support/scripted_peer.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace testsupport;

// record(0) holds what the peer read from the first connection and how that connection ended, an
// orderly close or a reset.
TEST(ScriptedPeer, PlainExchangeRecordsRequestAndClosesOrderly) {
    // The peer reads the whole request, including its 3-byte body, before it answers.
    ScriptedPeer peer(Script().read_request().write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok").close());
    const std::string got = raw_exchange(peer.port(), "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc");
    EXPECT_EQ(got, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    ASSERT_TRUE(peer.wait_done(1));
    const auto rec = peer.record(0);
    EXPECT_EQ(rec.received, "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc");
    EXPECT_TRUE(rec.peer_closed);
    EXPECT_FALSE(rec.peer_reset);
}

TEST(ScriptedPeer, ResetAndHold) {
    // The factory is called with each connection's index: the first connection is reset after its
    // header, the second is held for 5 s.
    ScriptedPeer peer([](size_t i) {
        return i == 0 ? Script().read_header().reset() : Script().hold(5s);
    });
    RawClient a;
    ASSERT_TRUE(a.connect(peer.port()));
    ASSERT_TRUE(a.send("GET / HTTP/1.1\r\n\r\n"));
    a.read_until_close(5s);
    // The reset shows on the client side as a failed read, not as an orderly close.
    EXPECT_TRUE(a.failed());

    RawClient b;
    ASSERT_TRUE(b.connect(peer.port()));
    ASSERT_TRUE(b.send("x"));
    // Within 200 ms the held peer sends nothing and does not close.
    EXPECT_EQ(b.read_until_close(200ms), "");
    EXPECT_FALSE(b.closed());  // still held open
    b.shutdown_write();
    // After the client half-closes, the second script completes and its record holds the single
    // byte sent.
    ASSERT_TRUE(peer.wait_done(2));
    EXPECT_EQ(peer.record(1).received, "x");
    EXPECT_TRUE(b.read_until_close(2s).empty());
    EXPECT_TRUE(b.closed());
}

// The fourth PeerTls field turns on verification of the other side: the server here asks for no
// client certificate, and the client verifies the server against the CA.
TEST(ScriptedPeer, TlsWithAndWithoutCloseNotify) {
    TempDir dir;
    Certs certs(dir.path());
    PeerTls server{certs.server.cert, certs.server.key, certs.ca_cert, false};
    PeerTls client{"", "", certs.ca_cert, true};
    ScriptedPeer peer([](size_t i) {
        Script s;
        s.read_header().write("hello");
        // Connection 0 ends with a TLS close_notify and connection 1 without, which close_notify()
        // reports on the client side.
        return i == 0 ? s.close() : s.close_no_notify();
    }, server);
    for (int i = 0; i < 2; ++i) {
        RawClient c;
        ASSERT_TRUE(c.connect(peer.port(), client)) << c.error();
        ASSERT_TRUE(c.send("GET / HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(c.read_until_close(5s), "hello");
        EXPECT_TRUE(c.closed());
        EXPECT_EQ(c.close_notify(), i == 0);
    }
}

TEST(ScriptedPeer, TlsClientCertificateRequired) {
    TempDir dir;
    Certs certs(dir.path(), "localhost", "client.test");
    PeerTls server{certs.server.cert, certs.server.key, certs.ca_cert, true};
    // With the fourth field true, the server requires a client certificate signed by the CA.
    ScriptedPeer peer(Script().read_header().write("ok").close(), server);

    RawClient without;
    // TLS 1.3 reports a refused client certificate only on the first read.
    if (without.connect(peer.port(), PeerTls{"", "", certs.ca_cert, true})) {
        without.send("GET / HTTP/1.1\r\n\r\n");
        // The refusal then shows up as an empty read that ends the connection.
        EXPECT_EQ(without.read_until_close(5s), "");
    }
    RawClient with;
    ASSERT_TRUE(with.connect(peer.port(), PeerTls{certs.client.cert, certs.client.key, certs.ca_cert, true}))
        << with.error();
    ASSERT_TRUE(with.send("GET / HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(with.read_until_close(5s), "ok");

    // A certificate that the CA did not sign is refused by a verifying client.
    const KeyPair rogue = certs.make_untrusted("localhost");
    // The rogue peer holds for 2 s and serves a certificate that its CA did not sign; it verifies
    // nothing itself.
    ScriptedPeer rogue_peer(Script().hold(2s), PeerTls{rogue.cert, rogue.key, "", false});
    RawClient c;
    // The refusal comes during the handshake, so connect itself fails.
    EXPECT_FALSE(c.connect(rogue_peer.port(), PeerTls{"", "", certs.ca_cert, true}));
}

TEST(Certs, EncryptedKeyNeedsItsPassPhrase) {
    TempDir dir;
    Certs certs(dir.path());
    EXPECT_NE(read_file(certs.server_key_encrypted).find("ENCRYPTED"), std::string::npos);
    EXPECT_NE(read_file(certs.client_key_encrypted).find("ENCRYPTED"), std::string::npos);
    // Only the copies of the keys written with a pass phrase carry "ENCRYPTED"; the plain server
    // key does not.
    EXPECT_EQ(read_file(certs.server.key).find("ENCRYPTED"), std::string::npos);
    EXPECT_EQ(certs.server_settings(false)["verify"], false);
    EXPECT_EQ(certs.client_settings()["cafile"], certs.ca_cert);
}

TEST(StalledListener, ConnectStaysPending) {
    StalledListener stalled;
    // Non-blocking, so connect returns at once instead of waiting for the handshake.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(stalled.port());
    const int r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    pollfd p{fd, POLLOUT, 0};
    // A connect still in progress returns non-zero, and the socket does not become writable within
    // 300 ms because the listener never completes it.
    EXPECT_TRUE(r != 0 && ::poll(&p, 1, 300) == 0);
    ::close(fd);
}

// Status, head and body of what a client read; no status without a whole head.
TEST(RawAnswer, SplitsStatusHeadAndBody) {
    // Status is 0 whenever the head has no blank line ending it, its status is not a number, or it
    // is not HTTP; with no blank line the whole input stays in head.
    const struct {
        const char* raw;
        int status;
        const char* head;
        const char* body;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nA: 1\r\nB: two\r\n\r\nbody\r\n\r\nmore", 200, "HTTP/1.1 200 OK\r\nA: 1\r\nB: two", "body\r\n\r\nmore"},
        {"HTTP/1.0 404 Not Found\r\n\r\n", 404, "HTTP/1.0 404 Not Found", ""},
        {"HTTP/1.1 503 Service Unavailable\r\nA: 1\r\n", 0, "HTTP/1.1 503 Service Unavailable\r\nA: 1\r\n", ""},
        {"HTTP/1.1 abc\r\n\r\nx", 0, "HTTP/1.1 abc", "x"},
        {"SSH-2.0-OpenSSH\r\n\r\n", 0, "SSH-2.0-OpenSSH", ""},
        {"", 0, "", ""},
    };
    for (const auto& c : cases) {
        const RawAnswer a(c.raw);
        EXPECT_EQ(a.status, c.status) << c.raw;
        EXPECT_EQ(a.head, c.head) << c.raw;
        EXPECT_EQ(a.body, c.body) << c.raw;
    }
    const RawAnswer a("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX: y\r\n\r\n{\"k\":1}");
    EXPECT_TRUE(a.has("Content-Type: application/json"));
    EXPECT_TRUE(a.has("X: y"));
    // has matches whole header lines, so the prefix "X: " alone does not match.
    EXPECT_FALSE(a.has("X: "));
    EXPECT_TRUE(a.has_name("Content-Type"));
    // Header names are matched case-sensitively.
    EXPECT_FALSE(a.has_name("content-type"));
    EXPECT_EQ(a.doc(), nlohmann::json({{"k", 1}}));
    // A body that is not JSON yields a discarded value instead of an exception.
    EXPECT_TRUE(RawAnswer("HTTP/1.1 200 OK\r\n\r\nnot json").doc().is_discarded());
}

}  // namespace
