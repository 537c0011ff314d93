// The framing of requests and answers through the real program's mask-path proxy: for each
// case, what the client sent, the exact bytes its upstream received (or that nothing reached
// it) and the exact bytes the client got back (or that the connection closed at once without
// an answer).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/scripted_peer.hpp"
#include "support/test_support.hpp"

namespace {

using nlohmann::json;
using testsupport::RawClient;
using testsupport::Script;
using testsupport::ScriptedPeer;
using testsupport::TempDir;
using testsupport::TravineProcess;
using testsupport::wait_for;
using namespace std::chrono_literals;

constexpr char kChunked[] = "Transfer-Encoding: chunked\r\n";
constexpr char kOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
constexpr char kBadRequest[] =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nCache-Control: no-store\r\nConnection: close\r\n"
    "Content-Length: 0\r\n\r\n";
// kOk as the client gets it.
constexpr char kOkRelayed[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

struct Row {
    const char* name;
    // What the client sends; "{path}" stands for the row's own path prefix.
    std::string request;
    // What the row's upstream answers.
    std::string answer;
    // What the upstream receives ("{up}" stands for its host:port); none when nothing may
    // reach it.
    std::optional<std::string> forwarded;
    // What the client gets; empty when the connection must end without an answer, at once.
    std::string reply;
    // The body goes in pieces of this many bytes, each in a page of its own (0: all at once).
    std::size_t piece = 0;
};

// A body larger than a pipe's default, each byte telling its place.
std::string large_body() {
    std::string body(300000, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('0' + i % 61);
    return body;
}

// Sends `bytes` on the socket in pieces of `piece` bytes, each in a page of its own: written to
// a pipe in packet mode (a page for each write) and spliced from there, so the receiver gets
// fragments that nothing merges, as from a client that sends many small segments.
bool send_in_pages(int fd, std::string_view bytes, std::size_t piece) {
    int pipe[2];
    if (::pipe2(pipe, O_DIRECT | O_CLOEXEC) != 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    bool ok = true;
    for (std::size_t at = 0; ok && at < bytes.size();) {
        std::size_t queued = 0;  // at most a new pipe's 16 slots at a time
        for (int k = 0; k < 16 && at + queued < bytes.size() && ok; ++k) {
            const std::size_t n = std::min(piece, bytes.size() - at - queued);
            ok = ::write(pipe[1], bytes.data() + at + queued, n) == static_cast<ssize_t>(n);
            queued += n;
        }
        while (ok && queued > 0) {
            const ssize_t moved = ::splice(pipe[0], nullptr, fd, nullptr, queued, 0);
            if (moved > 0) {
                queued -= static_cast<std::size_t>(moved);
                at += static_cast<std::size_t>(moved);
            } else if (moved < 0 && (errno == EAGAIN || errno == EINTR) && std::chrono::steady_clock::now() < deadline) {
                pollfd wait{fd, POLLOUT, 0};
                ::poll(&wait, 1, 100);
            } else {
                ok = false;
            }
        }
    }
    ::close(pipe[0]);
    ::close(pipe[1]);
    return ok;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        // Trailer fields are never forwarded as header fields.
        {"trailer_field_is_dropped",
         std::string("POST {path}/x HTTP/1.1\r\nHost: front\r\n") + kChunked +
             "\r\n5\r\nhello\r\n0\r\nAuthorization: Bearer secret\r\n\r\n",
         kOk, "POST {path}/x HTTP/1.1\r\nHost: {up}\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello",
         kOkRelayed},
        // HTTP/1.0 has no Transfer-Encoding: its framing is faulty, with or without a length.
        {"http10_chunked_is_refused",
         std::string("POST {path}/x HTTP/1.0\r\n") + kChunked + "\r\n5\r\nhello\r\n0\r\nHost: evil.test\r\n\r\n",
         kOk, std::nullopt, kBadRequest},
        {"http10_chunked_with_length_is_refused",
         std::string("POST {path}/x HTTP/1.0\r\nContent-Length: 5\r\n") + kChunked + "\r\n5\r\nhello\r\n0\r\n\r\n",
         kOk, std::nullopt, ""},
        // A framing field in the trailer section changes nothing.
        {"trailer_content_length_is_dropped",
         std::string("POST {path}/x HTTP/1.1\r\nHost: front\r\n") + kChunked +
             "\r\n5\r\nhello\r\n0\r\nContent-Length: 50\r\n\r\n",
         kOk, "POST {path}/x HTTP/1.1\r\nHost: {up}\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello",
         kOkRelayed},
        {"trailer_content_length_and_host_are_dropped",
         std::string("POST {path}/x HTTP/1.1\r\nHost: front\r\n") + kChunked +
             "\r\n5\r\nhello\r\n0\r\nContent-Length: 50\r\nHost: x\r\n\r\n",
         kOk, "POST {path}/x HTTP/1.1\r\nHost: {up}\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello",
         kOkRelayed},
        {"answer_trailer_is_dropped", "GET {path}/x HTTP/1.1\r\nHost: front\r\n\r\n",
         std::string("HTTP/1.1 200 OK\r\n") + kChunked + "\r\n2\r\nok\r\n0\r\nX-Secret: 1\r\nContent-Length: 50\r\n\r\n",
         "GET {path}/x HTTP/1.1\r\nHost: {up}\r\nConnection: close\r\n\r\n", kOkRelayed},
        // Transfer codings other than chunked.
        {"request_coding_other_than_chunked_is_501",
         "POST {path}/x HTTP/1.1\r\nHost: front\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         kOk, std::nullopt,
         "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain\r\nCache-Control: no-store\r\n"
         "Connection: close\r\nContent-Length: 0\r\n\r\n"},
        {"answer_coding_other_than_chunked_is_503", "GET {path}/x HTTP/1.1\r\nHost: front\r\n\r\n",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         "GET {path}/x HTTP/1.1\r\nHost: {up}\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 503 Service Unavailable\r\nCache-Control: no-store\r\nConnection: close\r\n"
         "Content-Length: 0\r\n\r\n"},
        // A folded field line.
        {"obs_fold_is_refused",
         "POST {path}/x HTTP/1.1\r\nHost: front\r\nTransfer-Encoding: chunked\r\n  abc\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         kOk, std::nullopt, ""},
        // Answers without body.
        {"relayed_204_has_no_length", "GET {path}/x HTTP/1.1\r\nHost: front\r\n\r\n",
         "HTTP/1.1 204 No Content\r\nETag: e\r\n\r\n",
         "GET {path}/x HTTP/1.1\r\nHost: {up}\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 204 No Content\r\nETag: e\r\nConnection: close\r\n\r\n"},
        {"relayed_304_keeps_its_length", "GET {path}/x HTTP/1.1\r\nHost: front\r\n\r\n",
         "HTTP/1.1 304 Not Modified\r\nContent-Length: 42\r\n\r\n",
         "GET {path}/x HTTP/1.1\r\nHost: {up}\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 304 Not Modified\r\nContent-Length: 42\r\nConnection: close\r\n\r\n"},
        {"relayed_answer_to_head_keeps_its_length", "HEAD {path}/x HTTP/1.1\r\nHost: front\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 42\r\n\r\n",
         "HEAD {path}/x HTTP/1.1\r\nHost: {up}\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 42\r\nConnection: close\r\n\r\n"},
        {"relayed_chunked_answer_to_head_has_no_last_chunk", "HEAD {path}/x HTTP/1.1\r\nHost: front\r\n\r\n",
         std::string("HTTP/1.1 200 OK\r\n") + kChunked + "\r\n",
         "HEAD {path}/x HTTP/1.1\r\nHost: {up}\r\nConnection: close\r\n\r\n",
         std::string("HTTP/1.1 200 OK\r\n") + kChunked + "Connection: close\r\n\r\n"},
        // The connection closes after every answer, and the answer says so.
        {"relayed_answer_says_close", "GET {path}/x HTTP/1.1\r\nHost: front\r\n\r\n",
         "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok",
         "GET {path}/x HTTP/1.1\r\nHost: {up}\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"},
        {"http10_keep_alive_becomes_close", "GET {path}/x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
         "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", "GET {path}/x HTTP/1.0\r\nConnection: close\r\n\r\n",
         "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"},
        // Host.
        {"http11_without_host_is_refused", "GET {path}/x HTTP/1.1\r\nAccept: */*\r\n\r\n", kOk, std::nullopt, ""},
        {"two_hosts_are_refused", "GET {path}/x HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", kOk, std::nullopt, ""},
        {"invalid_host_is_refused", "GET {path}/x HTTP/1.1\r\nHost: a b/c\r\n\r\n", kOk, std::nullopt, ""},
        {"userinfo_in_target_is_refused", "GET http://user:secret@127.0.0.1{path}/x HTTP/1.1\r\nHost: front\r\n\r\n",
         kOk, std::nullopt, ""},
        // A bare LF anywhere in the chunk framing is refused at once.
        {"bare_lf_after_chunk_size",
         std::string("POST {path}/x HTTP/1.1\r\nHost: front\r\n") + kChunked + "\r\n5\nhello\r\n0\r\n\r\n", kOk,
         std::nullopt, ""},
        {"bare_lf_after_chunk_data",
         std::string("POST {path}/x HTTP/1.1\r\nHost: front\r\n") + kChunked + "\r\n5\r\nhello\n0\r\n\r\n", kOk,
         std::nullopt, ""},
        {"bare_lf_after_last_chunk",
         std::string("POST {path}/x HTTP/1.1\r\nHost: front\r\n") + kChunked + "\r\n5\r\nhello\r\n0\n\r\n", kOk,
         std::nullopt, ""},
        {"bare_lf_after_trailer_field",
         std::string("POST {path}/x HTTP/1.1\r\nHost: front\r\n") + kChunked + "\r\n5\r\nhello\r\n0\r\nX: y\n\r\n",
         kOk, std::nullopt, ""},
        {"bare_lf_ending_the_trailer_section",
         std::string("POST {path}/x HTTP/1.1\r\nHost: front\r\n") + kChunked + "\r\n5\r\nhello\r\n0\r\n\n", kOk,
         std::nullopt, ""},
        // A large body is relayed byte for byte, whether it comes in large segments (it then
        // stays in a pipe on its way) or in many small pieces (read on in memory once they
        // fill the pipe's slots).
        {"large_body_is_relayed_whole",
         "POST {path}/x HTTP/1.1\r\nHost: front\r\nContent-Length: 300000\r\n\r\n" + large_body(), kOk,
         "POST {path}/x HTTP/1.1\r\nContent-Length: 300000\r\nHost: {up}\r\nConnection: close\r\n\r\n" +
             large_body(),
         kOkRelayed},
        {"large_body_in_small_pieces_is_relayed_whole",
         "POST {path}/x HTTP/1.1\r\nHost: front\r\nContent-Length: 300000\r\n\r\n" + large_body(), kOk,
         "POST {path}/x HTTP/1.1\r\nContent-Length: 300000\r\nHost: {up}\r\nConnection: close\r\n\r\n" +
             large_body(),
         kOkRelayed, 100},
    };
    return table;
}

class ProxyFraming : public ::testing::Test {
protected:
    // One proxy for the whole table: row i is routed by "/r<i>/*" to an upstream of its own.
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        json doc = {{"mav_root", "MAV"},
                    {"type", "PLAIN"},
                    {"pid_file", dir_->file("travine.pid")},
                    {"log", {{"redirect", dir_->file("travine.log")}, {"level", "debug"}}}};
        port_ = testsupport::free_port();
        json proxy = {{"listen", "http://127.0.0.1:" + std::to_string(port_)}, {"locations", json::object()}};
        upstreams_ = new std::vector<std::unique_ptr<ScriptedPeer>>;
        for (std::size_t i = 0; i < rows().size(); ++i) {
            upstreams_->push_back(
                std::make_unique<ScriptedPeer>(Script().read_request(5s).write(rows()[i].answer).close()));
            proxy["locations"][path(i) + "/*"] = "@" + key(i);
            proxy["@" + key(i)] = {{upstreams_->back()->url(""), json::object()}};
        }
        doc["proxy"] = proxy;
        master_ = new TravineProcess({"-c", dir_->write("travine.json", doc.dump())});
    }
    static void TearDownTestSuite() {
        master_->signal(SIGTERM);
        master_->wait(20s);
        delete master_;
        delete upstreams_;
        delete dir_;
    }

    static std::string key(std::size_t i) {
        return (i < 10 ? "r0" : "r") + std::to_string(i);
    }
    static std::string path(std::size_t i) { return "/" + key(i); }
    static std::string log() { return testsupport::read_file(dir_->file("travine.log")); }

    static TempDir* dir_;
    static uint16_t port_;
    static std::vector<std::unique_ptr<ScriptedPeer>>* upstreams_;
    static TravineProcess* master_;
};

TempDir* ProxyFraming::dir_ = nullptr;
uint16_t ProxyFraming::port_ = 0;
std::vector<std::unique_ptr<ScriptedPeer>>* ProxyFraming::upstreams_ = nullptr;
TravineProcess* ProxyFraming::master_ = nullptr;

TEST_F(ProxyFraming, EachRowSendsReceivesAndAnswersExactly) {
    ASSERT_TRUE(wait_for([&] { return testsupport::port_open(port_); })) << log();
    for (std::size_t i = 0; i < rows().size(); ++i) {
        const Row& row = rows()[i];
        SCOPED_TRACE(row.name);
        ScriptedPeer& upstream = *(*upstreams_)[i];
        const std::string up = "127.0.0.1:" + std::to_string(upstream.port());

        RawClient client;
        ASSERT_TRUE(client.connect(port_));
        const std::string request = replace_all(row.request, "{path}", path(i));
        if (row.piece == 0) {
            ASSERT_TRUE(client.send(request));
        } else {
            const std::size_t body = request.find("\r\n\r\n") + 4;
            ASSERT_TRUE(client.send(std::string_view(request).substr(0, body)));
            ASSERT_TRUE(send_in_pages(client.native_handle(), std::string_view(request).substr(body), row.piece));
        }
        // Well within the connection's 15-second limit: an answer, or a refusal, comes at once.
        const std::string reply = client.read_until_close(8s);
        EXPECT_TRUE(client.closed() || client.failed()) << "still open after " << reply.size() << " byte(s)";
        EXPECT_EQ(reply, row.reply);
        if (row.forwarded) {
            EXPECT_TRUE(upstream.wait_done(1, 5s)) << "nothing forwarded";
            EXPECT_EQ(upstream.record(0).received,
                      replace_all(replace_all(*row.forwarded, "{path}", path(i)), "{up}", up));
        } else {
            EXPECT_EQ(upstream.accepted(), 0u) << upstream.record(0).received;
        }
        if (row.piece > 0) {
            EXPECT_NE(log().find("request body in small pieces, read on in memory"), std::string::npos) << log();
        }
    }
}

// One limit for the header, however its bytes arrive: sent at once or in 3-byte pieces, a
// header over the read buffer's 16384 bytes is refused and one within it is forwarded.
TEST_F(ProxyFraming, HeaderLimitHoldsWhateverTheSegmentation) {
    ASSERT_TRUE(wait_for([&] { return testsupport::port_open(port_); })) << log();
    struct Case {
        std::size_t lines;  // of 100 bytes each
        std::size_t piece;  // 0: at once
        bool forwarded;
    };
    const std::vector<Case> cases = {{240, 0, false}, {240, 3, false}, {150, 0, true}, {150, 3, true}};
    for (const auto& test : cases) {
        SCOPED_TRACE(std::to_string(test.lines) + " lines in pieces of " + std::to_string(test.piece));
        std::string request = "GET /none/x HTTP/1.1\r\nHost: front\r\n";
        for (std::size_t l = 0; l < test.lines; ++l) {
            char field[32];
            std::snprintf(field, sizeof field, "X-F%04zu: ", l);
            request += field + std::string(100 - 9 - 2, 'v') + "\r\n";
        }
        request += "\r\n";
        RawClient client;
        ASSERT_TRUE(client.connect(port_));
        // The proxy may end the connection before it has read all.
        if (test.piece == 0) {
            (void)client.send(request);
        } else {
            bool sent = true;
            for (std::size_t at = 0; at < request.size() && sent; at += test.piece)
                sent = client.send(std::string_view(request).substr(at, test.piece));
        }
        const std::string reply = client.read_until_close(8s);
        // No mask routes /none: a request that was read whole is answered 404.
        if (test.forwarded)
            EXPECT_EQ(reply.rfind("HTTP/1.1 404 ", 0), 0u) << reply;
        else
            EXPECT_EQ(reply, "");
        EXPECT_TRUE(client.closed() || client.failed());
    }
}

}  // namespace
