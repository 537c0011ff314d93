// The HTTP server connection over plain TCP against real loopback clients: the exact
// bytes of its own answers, files, limits, exceptions, and one answer per connection.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "network/http_server_fixture.hpp"
#include "network/server_fixture.hpp"
#include "support/raw_answer.hpp"
#include "support/scripted_peer.hpp"
#include "support/test_support.hpp"

namespace {

using namespace servertest;
using namespace std::chrono_literals;
using Server = TestServer<TcpSession>;
using Connection = Server::Connection;

const std::string kGet = "GET /status?x=1 HTTP/1.1\r\nHost: h\r\n\r\n";

TEST(HttpServer, OwnAnswersHaveExactBytes) {
    struct Case {
        std::string request;
        std::function<void(Connection&)> answer;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {kGet, [](Connection& c) { c.respond(http::status::not_found, "", ""); },
         "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nCache-Control: no-store\r\n"
         "Connection: close\r\nContent-Length: 0\r\n\r\n"},
        {kGet, [](Connection& c) { c.respond(http::status::ok, nlohmann::json()); },
         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nCache-Control: no-store\r\n"
         "Connection: close\r\nContent-Length: 2\r\n\r\n{}"},
        {"GET / HTTP/1.0\r\n\r\n",
         [](Connection& c) { c.respond(http::status::ok, nlohmann::json{{"b", 1}, {"a", "x"}}); },
         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nCache-Control: no-store\r\n"
         "Connection: close\r\nContent-Length: 15\r\n\r\n{\"a\":\"x\",\"b\":1}"},
        {kGet, [](Connection&) { throw std::runtime_error("boom"); },
         "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
         "Cache-Control: no-store\r\nConnection: close\r\nContent-Length: 16\r\n\r\n"
         "{\"error\":\"boom\"}"},
        {kGet, [](Connection&) { throw 7; },
         "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\n"
         "Cache-Control: no-store\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
        {kGet,
         [](Connection& c) {
             http::response<http::dynamic_body> relayed{http::status::accepted, 11};
             relayed.set("X-Up", "1");
             beast::ostream(relayed.body()) << "relayed";
             c.respond(std::move(relayed));
         },
         "HTTP/1.1 202 Accepted\r\nX-Up: 1\r\nConnection: close\r\nContent-Length: 7\r\n\r\nrelayed"},
        // An answer to HEAD says the length of the body it leaves out.
        {"HEAD / HTTP/1.1\r\nHost: h\r\n\r\n", [](Connection& c) { c.respond(http::status::ok, "hello", ""); },
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nCache-Control: no-store\r\n"
         "Connection: close\r\nContent-Length: 5\r\n\r\n"},
        // A relayed 204 carries no length field; the upstream's Connection field is replaced.
        {kGet,
         [](Connection& c) {
             http::response<http::dynamic_body> relayed{http::status::no_content, 11};
             relayed.set(http::field::connection, "keep-alive");
             c.respond(std::move(relayed));
         },
         "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"},
    };
    IoThreads loop;
    for (const auto& test : cases) {
        Server server(loop.io, [&](Connection& c, auto&) { test.answer(c); });
        EXPECT_EQ(raw_exchange(server.port, test.request), test.expected);
        ASSERT_TRUE(wait_for(no_live_connections));
    }
}

TEST(HttpServer, LogsTheRequestLineAndPassesFieldsInOrder) {
    IoThreads loop;
    std::vector<std::pair<std::string, std::string>> fields;
    Server server(loop.io, [&](Connection& c, auto&) {
        fields = c.fields;
        c.respond(http::status::ok, "", "");
    });
    LogCapture log("info");
    raw_exchange(server.port, "GET /status?x=1 HTTP/1.1\r\nB: 1\r\nA: 2\r\nC: 3\r\n\r\n");
    ASSERT_TRUE(wait_for(no_live_connections));
    EXPECT_TRUE(log.has("worker(1): GET /status?x=1 HTTP/1.1")) << log.text();
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"B", "1"}, {"A", "2"}, {"C", "3"}};
    EXPECT_EQ(fields, expected);
}

TEST(HttpServer, SendFileServesOnlySmallNonEmptyFiles) {
    testsupport::TempDir dir;
    const std::string small(262143, 's');
    dir.write("small", small);
    dir.write("large", std::string(262144, 'l'));
    dir.write("empty", "");
    const std::string k503 =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nCache-Control: "
        "no-store\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    struct Case {
        std::string file;
        std::string expected;
        bool result;
    };
    const std::vector<Case> cases = {
        {"small",
         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nCache-Control: no-store\r\n"
         "Connection: close\r\nContent-Length: 262143\r\n\r\n" + small,
         true},
        {"large", k503, false},
        {"empty", k503, false},
        {"missing", k503, false},
    };
    IoThreads loop;
    for (const auto& test : cases) {
        std::atomic<int> result{-1};
        Server server(loop.io, [&](Connection& c, auto&) {
            result = c.send_file(dir.file(test.file), "application/json");
        });
        EXPECT_EQ(raw_exchange(server.port, kGet), test.expected) << test.file;
        // The answer may reach the client before send_file has returned.
        EXPECT_TRUE(wait_for([&] { return result.load() != -1; })) << test.file;
        EXPECT_EQ(result.load(), test.result ? 1 : 0) << test.file;
        ASSERT_TRUE(wait_for(no_live_connections));
    }
}

TEST(HttpServer, RequestsOverTheLimitsEndWithoutAnswer) {
    struct Case {
        std::string request;
        std::string log;
    };
    const std::vector<Case> cases = {
        // A header longer than the read buffer (but within the parser's limit).
        {"GET / HTTP/1.1\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n",
         "worker(1): header limit exceeded"},
        {"POST / HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n" + std::string(100000, 'b'),
         "worker(1): body limit exceeded"},
        {"BAD\x01 / HTTP/1.1\r\n\r\n", "worker(1): bad method"},
        // A header over the read buffer's size is refused also when it comes in pieces the
        // parser takes line by line.
        {"GET / HTTP/1.1\r\n" + [] {
             std::string lines;
             for (int i = 0; i < 200; ++i) lines += "X-Line: " + std::string(90, 'l') + "\r\n";
             return lines;
         }() + "\r\n",
         "worker(1): header limit exceeded"},
        {"GET / HTTP/1.1\r\nHost: h\r\nX-A: b\r\n  c\r\n\r\n", "worker(1): folded field line"},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\n",
         "worker(1): bad line ending"},
    };
    IoThreads loop;
    std::atomic<int> requests{0};
    Server server(loop.io, [&](Connection& c, auto&) {
        ++requests;
        c.respond(http::status::ok, "", "");
    });
    for (const auto& test : cases) {
        LogCapture log;
        RawClient client;
        ASSERT_TRUE(client.connect(server.port));
        (void)client.send(test.request);  // the server may end it before it has read all
        // Ended by the server for the bad request, not by a connection's 15-second limit:
        // the read stops before that limit only then.
        EXPECT_EQ(client.read_until_close(12s), "");
        EXPECT_TRUE(client.closed() || client.failed());
        ASSERT_TRUE(wait_for(no_live_connections));
        EXPECT_TRUE(log.has(test.log)) << log.text();
    }
    EXPECT_EQ(requests.load(), 0);
}

TEST(HttpServer, BodyUpToTheLimitStreamsThroughTheBuffer) {
    IoThreads loop;
    const std::string body(1048576, 'q');
    std::atomic<bool> same{false};
    Server server(loop.io, [&](Connection& c, auto& p) {
        same = beast::buffers_to_string(p.get().body().data()) == body;
        c.respond(http::status::ok, "", "");
    });
    const std::string answer = raw_exchange(
        server.port, "POST / HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n" + body, 10s);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK", 0), 0u);
    EXPECT_TRUE(same.load());
    EXPECT_TRUE(wait_for(no_live_connections));
}

// A role that reads bodies with the server's own decision: the client that waits for
// "100 Continue" gets it before its body is awaited; one that may not wait for it (HTTP/1.0, no
// body to come) gets none.
TEST(HttpServer, ExpectationOfContinueIsAnsweredBeforeTheBodyIsAwaited) {
    IoThreads loop;
    Server server(loop.io, [&](Connection& c, auto& p) {
        c.respond(http::status::ok, beast::buffers_to_string(p.get().body().data()), "");
    });
    const std::string sized = "Content-Length: 5\r\n\r\n";
    struct Case {
        std::string header;
        std::string body;
        bool interim;
    };
    const std::vector<Case> cases = {
        {"POST / HTTP/1.1\r\nExpect: 100-continue\r\n" + sized, "hello", true},
        {"POST / HTTP/1.1\r\nExpect: 100-Continue\r\n" + sized, "hello", true},
        {"POST / HTTP/1.1\r\nExpect: x-other, 100-continue\r\n" + sized, "hello", true},
        {"POST / HTTP/1.1\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n", "5\r\nhello\r\n0\r\n\r\n", true},
        {"POST / HTTP/1.0\r\nExpect: 100-continue\r\n" + sized, "hello", false},
        {"POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 0\r\n\r\n", "", false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.header);
        RawClient client;
        ASSERT_TRUE(client.connect(server.port));
        ASSERT_TRUE(client.send(test.header));
        std::string reply;
        if (test.interim) {
            EXPECT_EQ(client.read_until("\r\n\r\n", 3s), "HTTP/1.1 100 Continue\r\n\r\n");
            ASSERT_TRUE(client.send(test.body));
            reply = client.read_until_close(5s);
        } else {
            ASSERT_TRUE(client.send(test.body));
            reply = client.read_until_close(5s);
            EXPECT_EQ(reply.find("100 Continue"), std::string::npos) << reply;
        }
        const testsupport::RawAnswer answer(reply);
        EXPECT_EQ(answer.status, 200) << reply;
        EXPECT_EQ(answer.body, test.body.empty() ? "" : "hello");
        ASSERT_TRUE(wait_for(no_live_connections));
    }
}

TEST(HttpServer, AnswerLargerThanTheSocketBuffersIsWrittenInFull) {
    // Far more than any loopback socket buffer takes at once: the first write is partial
    // and the rest waits for the client to read.
    const std::string body(16 << 20, 'z');
    IoThreads loop;
    Server server(loop.io, [&](Connection& c, auto&) { c.respond(http::status::ok, body, ""); });
    const std::string answer = raw_exchange(server.port, kGet, 20s);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nCache-Control: no-store\r\n"
                             "Connection: close\r\nContent-Length: 16777216\r\n\r\n";
    ASSERT_EQ(answer.size(), head.size() + body.size());
    EXPECT_EQ(answer.compare(0, head.size(), head), 0);
    EXPECT_EQ(answer.compare(head.size(), body.size(), body), 0);
    EXPECT_TRUE(wait_for(no_live_connections));
}

TEST(HttpServer, AnswersOnceHoweverManyTryAndDispatchesOnce) {
    IoThreads loop(6);
    std::atomic<int> requests{0}, accepted{0}, refused{0};
    Server server(loop.io, [&](Connection& c, auto&) {
        ++requests;
        auto self = framework::hold(&c);
        // Answers from other threads race the hook's own to the strand, where answers are made.
        std::vector<std::thread> racers;
        for (int i = 0; i < 4; ++i)
            racers.emplace_back([self, i, &accepted, &refused] {
                self->on_strand([self, i, &accepted, &refused] {
                    const bool ok = self->respond(http::status::ok, std::string(50000, 'a' + i), "");
                    (ok ? accepted : refused)++;
                });
            });
        const bool ok = c.respond(http::status::ok, std::string(50000, 'z'), "");
        (ok ? accepted : refused)++;
        for (auto& t : racers) t.join();
    });
    for (int round = 0; round < 20; ++round) {
        // A second, pipelined request must not reach the hooks again.
        const std::string answer =
            raw_exchange(server.port, kGet + "GET /again HTTP/1.1\r\n\r\n" + kGet, 5s);
        const std::string body = testsupport::RawAnswer(answer).body;
        ASSERT_EQ(body.size(), 50000u) << round;
        EXPECT_EQ(body, std::string(50000, body[0]));
        EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos);
        ASSERT_TRUE(wait_for(no_live_connections));
    }
    EXPECT_EQ(requests.load(), 20);
    EXPECT_EQ(accepted.load(), 20);
    EXPECT_EQ(refused.load(), 80);
}

// A short answer waits in the socket for the FIN that ends the connection. Bytes the client
// sent on after its request, left unread, turn the end into a reset, which drops whatever
// the socket still holds: the answer must be out before.
TEST(HttpServer, AnswerIsOutBeforeUnreadBytesResetTheConnection) {
    IoThreads loop;
    Server server(loop.io, [&](Connection& c, auto&) { c.respond(http::status::ok, "short", ""); });
    const std::string unread(60000, 'x');  // more than the server reads; less than the socket holds
    for (int round = 0; round < 20; ++round) {
        const std::string answer = raw_exchange(server.port, kGet + unread, 5s);
        EXPECT_EQ(testsupport::RawAnswer(answer).body, "short") << round << ": " << answer;
        ASSERT_TRUE(wait_for(no_live_connections));
    }
}

TEST(HttpServer, ClientThatClosesEarlyGetsNothingAndNothingIsLogged) {
    IoThreads loop;
    Server server(loop.io, [&](Connection& c, auto&) { c.respond(http::status::ok, "", ""); });
    LogCapture log;
    {
        RawClient client;
        ASSERT_TRUE(client.connect(server.port));
        client.send("GET / HTTP/1.1\r\nHo");
        client.close();
    }
    ASSERT_TRUE(wait_for(no_live_connections));
    EXPECT_EQ(log.text().find("worker"), std::string::npos) << log.text();
}

// Once its request is whole a plain connection reads nothing more: its socket never joins the
// loop's epoll for a read that could only see stray bytes or the client's end, whether its answer
// is due at once or awaited. A client that resets while its answer is awaited is seen when the
// answer goes out; one that stays gets it whole, and one that ended its sending half too.
TEST(HttpServer, ReadsNothingOnceTheRequestIsWhole) {
    IoThreads loop(1);  // as each loop of the program: the order of its turns is the point
    std::promise<bool> watched_when_due;
    std::mutex mutex;
    std::vector<std::shared_ptr<Connection>> awaited;
    Server server(loop.io, [&](Connection& c, auto& p) {
        auto self = framework::hold(&c);
        if (p.get().target() == "/due") {
            // Posted to the loop, then run on the strand, as an outgoing request's answer comes.
            net::post(loop.io, [self, &watched_when_due] {
                self->on_strand([self, &watched_when_due] {
                    watched_when_due.set_value(testsupport::watched_by_epoll(self->socket_handle()));
                    self->respond(http::status::ok, "due", "");
                });
            });
            return;
        }
        const std::lock_guard lock(mutex);
        awaited.push_back(std::move(self));
    });
    const auto count = [&] {
        const std::lock_guard lock(mutex);
        return awaited.size();
    };
    // Answers the i-th awaited connection on its strand.
    const auto answer = [&](std::size_t i) {
        std::promise<bool> answered;
        std::shared_ptr<Connection> c;
        {
            const std::lock_guard lock(mutex);
            c = awaited[i];
        }
        EXPECT_FALSE(testsupport::watched_by_epoll(c->socket_handle()));
        c->on_strand([&] { answered.set_value(c->respond(http::status::ok, "awaited", "")); });
        auto accepted = answered.get_future();
        return accepted.wait_for(5s) == std::future_status::ready && accepted.get();
    };

    EXPECT_EQ(testsupport::RawAnswer(raw_exchange(server.port, "GET /due HTTP/1.1\r\n\r\n", 5s)).body, "due");
    auto due = watched_when_due.get_future();
    ASSERT_EQ(due.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(due.get());

    // A client that resets while its answer is awaited: the answer's write finds it gone.
    LogCapture log;
    {
        RawClient client;
        ASSERT_TRUE(client.connect(server.port));
        client.send("GET /late HTTP/1.1\r\n\r\n");
        ASSERT_TRUE(wait_for([&] { return count() > 0; }));
        client.reset();
    }
    ASSERT_TRUE(answer(0));
    EXPECT_TRUE(wait_for([&] { return log.has("Connection reset by peer") || log.has("Broken pipe"); }))
        << log.text();

    // One that stays gets the answer whole when it comes, and so does one that has ended its
    // sending half.
    for (const bool half_closed : {false, true}) {
        RawClient client;
        ASSERT_TRUE(client.connect(server.port));
        client.send("GET /late HTTP/1.1\r\n\r\n");
        if (half_closed) client.shutdown_write();
        const std::size_t i = half_closed ? 2 : 1;
        ASSERT_TRUE(wait_for([&] { return count() > i; }));
        ASSERT_TRUE(answer(i));
        EXPECT_EQ(testsupport::RawAnswer(client.read_until_close(5s)).body, "awaited") << half_closed;
    }
    {
        const std::lock_guard lock(mutex);
        awaited.clear();
    }
    EXPECT_TRUE(wait_for(no_live_connections));
}

// Real time: the 15-second limit, answered from on_timeout.
TEST(HttpServerTimeout, OnTimeoutAnswerIsDeliveredOverTcp) {
    IoThreads loop;
    Server server(loop.io, [](Connection&, auto&) {},
                  [](Connection& c, auto&) { c.respond(http::status::gateway_timeout, "late", ""); });
    LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    const std::string answer = raw_exchange(server.port, kGet, 25s);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(answer,
              "HTTP/1.1 504 Gateway Timeout\r\nContent-Type: text/plain\r\nCache-Control: "
              "no-store\r\nConnection: close\r\nContent-Length: 4\r\n\r\nlate");
    EXPECT_GE(took, 14s);
    EXPECT_LT(took, 20s);
    ASSERT_TRUE(wait_for(no_live_connections));
    EXPECT_TRUE(log.has("worker(1): Connection timed out")) << log.text();
}

TEST(HttpServerTimeout, NoAnswerEndsTheConnectionAtTheLimit) {
    IoThreads loop;
    Server server(loop.io, [](Connection&, auto&) {});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(raw_exchange(server.port, "GET / HTTP/1.1\r\n", 25s), "");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 14s);
    EXPECT_TRUE(wait_for(no_live_connections));
}

}  // namespace

// The header written by hand for an own answer is the one Beast's serializer writes for the
// same message, byte for byte: every status that carries a length field (the router relays
// any status of its rules), the content types the roles use, answers with and without body,
// and the answer to HEAD, whose Content-Length says the length of the body it leaves out.
TEST(HttpServer, OwnHeadIsBeastsHeaderForEveryStatusAndFieldSet) {
    const std::string_view types[] = {"text/plain", "application/json", "text/html; charset=utf-8"};
    const std::size_t lengths[] = {0, 2, 15, 65536, 1048576};
    int compared = 0;
    for (unsigned code = 100; code <= 999; ++code) {
        if (code < 200 || code == 204 || code == 304) continue;  // these go without length fields
        const auto status = static_cast<http::status>(code);
        for (const std::string_view type : types) {
            for (const std::size_t length : lengths) {
                // The message HttpServerT builds for the same answer (build_own, frame_answer):
                // to HEAD its Content-Length is set from the body it leaves out, otherwise by
                // prepare_payload; both give the same field.
                http::response<http::empty_body> message;
                message.version(11);
                message.result(status);
                message.set(http::field::content_type, boost::string_view(type.data(), type.size()));
                message.set(http::field::cache_control, "no-store");
                message.set(http::field::connection, "close");
                message.content_length(length);
                http::response_serializer<http::empty_body> sr(message);
                std::string expected;
                boost::system::error_code ec;
                while (!sr.is_header_done()) {
                    sr.next(ec, [&](boost::system::error_code&, const auto& buffers) {
                        expected += boost::beast::buffers_to_string(buffers);
                        sr.consume(boost::beast::buffer_bytes(buffers));
                    });
                    ASSERT_FALSE(ec);
                }
                char head[512];
                const std::size_t size = framework::own_head(head, sizeof head, status, length,
                                                             boost::string_view(type.data(), type.size()));
                ASSERT_EQ(std::string(head, size), expected) << code << " " << type << " " << length;
                ++compared;
            }
        }
    }
    EXPECT_GT(compared, 0);
}

TEST(HttpServer, OwnHeadThatDoesNotFitIsNotWritten) {
    char head[40];
    EXPECT_EQ(framework::own_head(head, sizeof head, http::status::ok, 5, "text/plain"), 0u);
}
