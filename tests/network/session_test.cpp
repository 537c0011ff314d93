// Plain TCP sessions against real loopback peers: names and live counters, the read
// loop, the full-buffer end, shutdown of server and client sessions.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "network/listener.hpp"
#include "network/tcp_session.hpp"
#include "support/scripted_peer.hpp"
#include "network/server_fixture.hpp"
#include "support/test_support.hpp"

namespace {

using framework::TcpSession;
using servertest::IoThreads;
using servertest::LogCapture;
using testsupport::RawClient;
using testsupport::wait_for;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// A session whose hooks the test chooses; by default it consumes everything it reads.
class Probe : public TcpSession {
public:
    using TcpSession::TcpSession;
    // When set, replaces the default result !ec; returning false ends the session before anything
    // is read.
    std::function<bool(boost::system::error_code&)> connect_hook;
    // When set, replaces the default append-and-consume; it receives the probe itself so it can
    // consume from the session's buffer.
    std::function<bool(Probe&, boost::system::error_code&, const net::const_buffer&)> read_hook;
    // Set by on_read when it runs outside the session's strand; read by the hooks of the strand
    // test.
    std::atomic<bool> read_off_strand{false};
    std::atomic<int> reads{0};
    std::string received;  // touched only by the read loop
    // Set on every error read, as is last_error, before any hook runs.
    std::atomic<bool> ended{false};
    boost::system::error_code last_error;
    using Answer = http::response<http::basic_dynamic_body<beast::multi_buffer>>;
    std::optional<Answer> out;  // what `send` sends, kept until it is out
    // Kept next to out so the serializer lives as long as the write that uses it.
    std::optional<http::serializer<false, Answer::body_type>> out_serializer;

    bool on_connect(boost::system::error_code& ec) override {
        if (connect_hook) return connect_hook(ec);
        return !ec;
    }
    bool on_read(boost::system::error_code& ec, const net::const_buffer& data) override {
        // Checked first, so the flag is set even when a hook takes over.
        if (!strand.running_in_this_thread()) read_off_strand = true;
        ++reads;
        if (ec) {
            last_error = ec;
            ended = true;
        }
        if (read_hook) return read_hook(*this, ec, data);
        if (ec) return false;
        received.append(static_cast<const char*>(data.data()), data.size());
        // Consuming what was read keeps the buffer from filling; a hook that consumes nothing ends
        // with http::error::header_limit, as the full-buffer test shows.
        buffer.consume(data.size());
        return true;
    }
    const char* session_name() const { return name; }
    // Connects out as an outgoing request does: the stream's connect, then the transport's
    // handshake (none for plain TCP), which starts the read loop.
    void connect(const tcp::endpoint& endpoint) {
        // The completion handler is bound to the strand, so handshake, and with it the read loop,
        // runs on the session's strand.
        stream.async_connect(endpoint, net::bind_executor(strand, [self = framework::hold(this)](
                                                                      boost::system::error_code ec) {
                                 self->handshake(ec);
                             }));
    }
    // Answers with `body` through the transport's one way out.
    void send(const std::string& body) {
        // The 200 answer with version 11 is HTTP/1.1; prepare_payload sets Content-Length from the
        // body, which gives the "Content-Length: 300000" that the shutdown test expects.
        out.emplace(http::status::ok, 11);
        beast::ostream(out->body()) << body;
        out->prepare_payload();
        TcpSession::send(*out, out_serializer, false, true, [](boost::system::error_code) {});
    }
    void consume(size_t n) { buffer.consume(n); }
};

// A listener that makes a Probe of every accepted socket, keeping only weak pointers.
class ProbeServer {
public:
    // setup runs on each new probe before accept, so hooks are in place before its first read.
    explicit ProbeServer(net::io_context& io, std::function<void(Probe&)> setup = {})
        : setup_(std::move(setup)) {
        listener = std::make_shared<framework::Listener>(io, [this](framework::TcpSocket&& s) {
            auto probe = std::make_shared<Probe>(std::move(s));
            if (setup_) setup_(*probe);
            {
                // The accept callback runs on loop threads while the test thread reads probes_,
                // hence the lock.
                std::lock_guard lock(mutex_);
                // Only a weak pointer is stored, so the server never keeps a session alive and the
                // live count can drop to zero.
                probes_.push_back(probe);
            }
            probe->accept();
        });
        port = testsupport::free_port();
        listener->listen(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), 128);
    }
    ~ProbeServer() {
        listener->stop();
    }
    std::shared_ptr<Probe> probe(size_t i) {
        std::lock_guard lock(mutex_);
        // Null when no session was accepted at that index or when that session has already ended.
        return i < probes_.size() ? probes_[i].lock() : nullptr;
    }
    size_t accepted() {
        std::lock_guard lock(mutex_);
        return probes_.size();
    }

    std::shared_ptr<framework::Listener> listener;
    uint16_t port = 0;

private:
    std::function<void(Probe&)> setup_;
    std::mutex mutex_;
    std::vector<std::weak_ptr<Probe>> probes_;
};

// Passed to wait_for to wait until every session has been destroyed.
bool no_live_sessions() { return TcpSession::count_.load() == 0; }

// Accepted sessions are named "worker(n)" and outgoing ones "client(n)", n being the count at
// creation; once all have ended, numbering starts again at 1.
TEST(TcpSession, NamesCarryTheLiveCountOfTheirStreamType) {
    IoThreads loop;
    ProbeServer server(loop.io);
    {
        RawClient a, b;
        ASSERT_TRUE(a.connect(server.port));
        ASSERT_TRUE(wait_for([&] { return server.accepted() == 1; }));
        ASSERT_TRUE(b.connect(server.port));
        ASSERT_TRUE(wait_for([&] { return server.accepted() == 2; }));
        EXPECT_STREQ(server.probe(0)->session_name(), "worker(1)");
        EXPECT_STREQ(server.probe(1)->session_name(), "worker(2)");
        // Outgoing sessions share the counter of their stream type.
        auto out = std::make_shared<Probe>(loop.io);
        EXPECT_STREQ(out->session_name(), "client(3)");
        EXPECT_EQ(TcpSession::count_.load(), 3u);
    }
    // With a, b and out gone, every session ends and the count returns to zero.
    ASSERT_TRUE(wait_for(no_live_sessions));
    RawClient c;
    ASSERT_TRUE(c.connect(server.port));
    ASSERT_TRUE(wait_for([&] { return server.accepted() == 3; }));
    auto third = server.probe(2);
    ASSERT_TRUE(third);
    // The count was back at zero, so this session is numbered 1 again.
    EXPECT_STREQ(third->session_name(), "worker(1)");
    // The test's strong reference is dropped so that closing the client can destroy the session.
    third.reset();
    c.close();
    EXPECT_TRUE(wait_for(no_live_sessions));
}

TEST(TcpSession, NameIsWhatTheFormatOfTheLogLinesMakesOfBaseAndCount) {
    const std::string long_base(47, 'b');
    const std::vector<std::pair<std::string, std::size_t>> cases = {
        {"worker", 1}, {"client", 18446744073709551615ULL}, {"", 0}, {long_base, 7},
        {long_base.substr(0, 44), 123}, {long_base.substr(0, 30), 9876543210ULL}};
    for (const auto& [base, count] : cases) {
        char expected[framework::kSessionNameSize];
        std::snprintf(expected, sizeof expected, "%.*s(%zu)", static_cast<int>(base.size()), base.data(), count);
        char name[framework::kSessionNameSize];
        // Prefilled with 'x', so a byte left unwritten or a missing terminator would make the
        // comparison fail.
        std::memset(name, 'x', sizeof name);
        // Each case must match what snprintf makes of "%.*s(%zu)" in a buffer of the same size,
        // truncation included: the largest 64-bit count, an empty base with 0, and bases of 47, 44
        // and 30 characters.
        framework::format_name(name, base, count);
        EXPECT_STREQ(name, expected) << base << " " << count;
    }
}

TEST(TcpSession, ReadLoopRunsOnTheStrandAndSeesEveryByte) {
    // Six threads make it likely that handlers run on different threads unless the strand
    // serializes them.
    IoThreads loop(6);
    std::atomic<bool> off_strand{false};
    std::mutex mutex;
    std::string got;
    ProbeServer server(loop.io, [&](Probe& p) {
        p.read_hook = [&](Probe& self, boost::system::error_code& ec, const net::const_buffer& d) {
            if (self.read_off_strand) off_strand = true;
            if (ec) return false;
            std::lock_guard lock(mutex);
            got.append(static_cast<const char*>(d.data()), d.size());
            self.consume(d.size());
            return true;
        };
    });
    std::string sent;
    {
        RawClient client;
        ASSERT_TRUE(client.connect(server.port));
        for (int i = 0; i < 200; ++i) {
            // Chunk i is 1000+i bytes of one letter: 1000 'a' for i=0, 1199 'r' for i=199, 239900
            // bytes in all.
            std::string chunk(1000 + i, static_cast<char>('a' + i % 26));
            ASSERT_TRUE(client.send(chunk));
            sent += chunk;
        }
        // The half-close makes the session read its end and close, which read_until_close waits
        // for.
        client.shutdown_write();
        client.read_until_close(5s);
        EXPECT_TRUE(client.closed());
    }
    ASSERT_TRUE(wait_for(no_live_sessions));
    EXPECT_FALSE(off_strand.load());
    std::lock_guard lock(mutex);
    EXPECT_EQ(got, sent);
}

TEST(TcpSession, PeerCloseIsSilentAndResetIsLogged) {
    IoThreads loop;
    ProbeServer server(loop.io);
    LogCapture log;
    {
        RawClient client;
        ASSERT_TRUE(client.connect(server.port));
        ASSERT_TRUE(client.send("hello"));
        ASSERT_TRUE(wait_for([&] { return server.accepted() == 1; }));
        client.close();
    }
    ASSERT_TRUE(wait_for(no_live_sessions));
    {
        RawClient client;
        ASSERT_TRUE(client.connect(server.port));
        ASSERT_TRUE(wait_for([&] { return server.accepted() == 2; }));
        client.reset();
    }
    ASSERT_TRUE(wait_for(no_live_sessions));
    const std::string text = log.text();
    // The reset session is the second one, yet it is worker(1) because the first had ended.
    EXPECT_NE(text.find("worker(1): Connection reset by peer"), std::string::npos) << text;
    // The orderly close of the first session writes no "End of file" line.
    EXPECT_EQ(text.find("End of file"), std::string::npos) << text;
}

TEST(TcpSession, ConnectHookFalseEndsBeforeAnythingIsRead) {
    IoThreads loop;
    ProbeServer server(loop.io, [](Probe& p) {
        p.connect_hook = [](boost::system::error_code&) { return false; };
    });
    RawClient client;
    ASSERT_TRUE(client.connect(server.port));
    client.send("data");
    // The session reads nothing and closes, which the client sees as a close or a failure.
    EXPECT_EQ(client.read_until_close(5s), "");
    EXPECT_TRUE(client.closed() || client.failed());
    ASSERT_TRUE(wait_for(no_live_sessions));
}

TEST(TcpSession, FullBufferEndsTheConnectionWithTheHeaderLimitError) {
    IoThreads loop;
    std::atomic<int> full_errors{0};
    ProbeServer server(loop.io, [&](Probe& p) {
        // Like an HTTP parser waiting for the end of a header: consumes nothing.
        p.read_hook = [&](Probe&, boost::system::error_code& ec, const net::const_buffer&) {
            if (ec == http::error::header_limit) ++full_errors;
            return !ec;
        };
    });
    LogCapture log;
    RawClient client;
    ASSERT_TRUE(client.connect(server.port));
    client.send(std::string(20000, 'x'));
    // A bare session has no time limit: the stream ends only because the buffer is full.
    client.read_until_close(30s);
    EXPECT_TRUE(client.closed() || client.failed());
    ASSERT_TRUE(wait_for(no_live_sessions));
    // header_limit reaches the hook exactly once and is logged under the session's name.
    EXPECT_EQ(full_errors.load(), 1);
    EXPECT_NE(log.text().find("worker(1): header limit exceeded"), std::string::npos);
}

TEST(TcpSession, ServerShutdownStillDeliversTheAnswerBeingWritten) {
    IoThreads loop;
    const std::string answer(300000, 'z');  // more than one socket buffer
    ProbeServer server(loop.io, [&](Probe& p) {
        p.read_hook = [&](Probe& self, boost::system::error_code& ec, const net::const_buffer&) {
            if (ec) return false;
            // 300000 bytes is more than one socket buffer, so the write is still under way when
            // the hook returns false.
            self.send(answer);
            return false;  // shutdown while the write is under way
        };
    });
    RawClient client;
    ASSERT_TRUE(client.connect(server.port));
    ASSERT_TRUE(client.send("go"));
    // The full answer, head and body, arrives even though the session was shut down mid-write.
    EXPECT_EQ(client.read_until_close(10s), "HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n" + answer);
    EXPECT_TRUE(client.closed());
    ASSERT_TRUE(wait_for(no_live_sessions));
}

TEST(TcpSession, ClientConnectsReadsAndClosesOnShutdown) {
    IoThreads loop;
    // The peer writes "hello" and then holds for 5 s, so the close seen by the peer must come from
    // the client.
    testsupport::ScriptedPeer peer(testsupport::Script().write("hello").hold(5s));
    auto client = std::make_shared<Probe>(loop.io);
    std::atomic<bool> connected{false};
    std::atomic<bool> read_all{false};  // publishes `received` to the test thread
    client->connect_hook = [&](boost::system::error_code& ec) {
        connected = !ec;
        return !ec;
    };
    client->read_hook = [&](Probe& self, boost::system::error_code& ec, const net::const_buffer& d) {
        if (ec) return false;
        self.received.append(static_cast<const char*>(d.data()), d.size());
        self.consume(d.size());
        // "hello" may arrive in several reads, so reading goes on until 5 bytes are in.
        if (self.received.size() < 5) return true;
        read_all = true;
        return false;  // shut down: the client closes its socket
    };
    client->connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), peer.port()));
    ASSERT_TRUE(peer.wait_done(1, 5s));
    // peer_closed shows that the client's shutdown closed its socket in an orderly way.
    EXPECT_TRUE(peer.record(0).peer_closed);
    ASSERT_TRUE(wait_for([&] { return read_all.load(); }));
    // Waits until the loop has released its references, so reading received below does not race
    // the loop.
    ASSERT_TRUE(wait_for([&] { return client.use_count() == 1; }));
    EXPECT_TRUE(connected.load());
    EXPECT_EQ(client->received, "hello");
    client.reset();
    EXPECT_TRUE(wait_for(no_live_sessions));
}

TEST(TcpSession, RefusedConnectReachesTheHookAndIsLogged) {
    IoThreads loop;
    LogCapture log;
    // A free port with no listener, so the connect is refused.
    const uint16_t port = testsupport::free_port();
    std::atomic<bool> failed{false};
    {
        auto client = std::make_shared<Probe>(loop.io);
        client->connect_hook = [&](boost::system::error_code& ec) {
            failed = static_cast<bool>(ec);
            return !ec;
        };
        // The test's pointer goes out of scope right after this; the completion handler's captured
        // self keeps the session until the refusal reaches the hook.
        client->connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    }
    ASSERT_TRUE(wait_for(no_live_sessions));
    EXPECT_TRUE(failed.load());
    // The first outgoing session is numbered 1, and the refusal is logged under that name.
    EXPECT_NE(log.text().find("client(1): Connection refused"), std::string::npos);
}

}  // namespace
