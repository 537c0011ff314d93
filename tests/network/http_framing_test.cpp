// The strict reader of a chunked body's framing, byte by byte and at once, a body of known
// length taken through the reader or straight into its place, and the checks of a request's
// Host and target.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <boost/beast/core/buffers_to_string.hpp>

#include "network/http_framing.hpp"

namespace {

using framework::ChunkedDecoder;

struct Outcome {
    std::string body;
    std::string error;   // empty when the body is complete
    std::size_t rest = 0;  // bytes left after the body
};

// Feeds `framing` at once (piece 0) or in pieces of `piece` bytes.
Outcome decode(const std::string& framing, std::size_t piece, std::uint64_t limit = 1048576) {
    ChunkedDecoder decoder(limit);
    ChunkedDecoder::buffer_type body;
    Outcome out;
    std::size_t at = 0;
    boost::system::error_code ec;
    while (at < framing.size() && !decoder.is_done()) {
        const std::size_t size = piece == 0 ? framing.size() - at : std::min(piece, framing.size() - at);
        const std::size_t used = decoder.put(net::const_buffer(framing.data() + at, size), body, ec);
        at += used;
        if (ec && ec != http::error::need_more) break;
    }
    out.body = beast::buffers_to_string(body.data());
    if (!decoder.is_done()) out.error = ec ? ec.message() : "incomplete";
    out.rest = framing.size() - at;
    return out;
}

TEST(ChunkedDecoder, TakesTheDataAndDropsTheTrailerWhateverThePieces) {
    struct Case {
        std::string framing;
        std::string body;
        std::size_t rest;
    };
    const std::vector<Case> cases = {
        {"5\r\nhello\r\n0\r\n\r\n", "hello", 0},
        {"5;a=b\r\nhello\r\n6 ; x\r\n world\r\n000\r\n\r\n", "hello world", 0},
        {"A\r\n0123456789\r\n0\r\nContent-Length: 50\r\nHost: x\r\n\r\n", "0123456789", 0},
        {"0\r\n\r\nGET / HTTP/1.1\r\n", "", 16},
    };
    for (const auto& test : cases) {
        for (const std::size_t piece : {0u, 1u, 3u}) {
            SCOPED_TRACE(test.framing + " in pieces of " + std::to_string(piece));
            const Outcome out = decode(test.framing, piece);
            EXPECT_EQ(out.error, "");
            EXPECT_EQ(out.body, test.body);
            EXPECT_EQ(out.rest, test.rest);
        }
    }
}

TEST(ChunkedDecoder, RefusesABareLfAnywhereAtOnce) {
    const std::vector<std::string> cases = {
        "5\nhello\r\n0\r\n\r\n",         // after the size
        "5;x\nhello\r\n0\r\n\r\n",       // after an extension
        "5\r\nhello\n0\r\n\r\n",         // after the data
        "5\r\nhello\r\n0\n\r\n",         // after the last chunk
        "5\r\nhello\r\n0\r\nX: y\n\r\n", // after a trailer field
        "5\r\nhello\r\n0\r\n\n",         // ending the trailer section
        "5\r\nhello\r\n0\r\n\r\r",       // a CR without its LF
    };
    for (const auto& framing : cases) {
        for (const std::size_t piece : {0u, 1u}) {
            SCOPED_TRACE(framing + " in pieces of " + std::to_string(piece));
            EXPECT_EQ(decode(framing, piece).error, "bad line ending");
        }
    }
}

TEST(ChunkedDecoder, RefusesBadSizesAndLimits) {
    struct Case {
        std::string framing;
        std::uint64_t limit;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"x\r\n", 100, "bad chunk"},
        {"\r\n", 100, "bad chunk"},
        {"5\r\nhelloX", 100, "bad chunk"},
        {"5\x01\r\n", 100, "bad chunk"},
        {"5;\x01\r\n", 100, "bad chunk extension"},
        {"65\r\n", 100, "body limit exceeded"},
        {"ffffffffffffffffffff\r\n", 100, "body limit exceeded"},
        {"32\r\n" + std::string(50, 'a') + "\r\n33\r\n", 100, "body limit exceeded"},
        {"1;" + std::string(5000, 'e') + "\r\n", 100, "bad chunk extension"},
        {"0\r\nX: " + std::string(20000, 'v') + "\r\n\r\n", 100, "header limit exceeded"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.framing.substr(0, 40));
        EXPECT_EQ(decode(test.framing, 0, test.limit).error, test.error);
    }
}

// A body of known length, its bytes taken in turn by `put` (from the read buffer) and received
// into body_space: the body is exact, the message is complete with its last byte and the
// bytes after it stay untaken, and the room offered never runs ahead of what was received.
TEST(MessageReader, SizedBodyThroughPutAndStraightIntoItsPlace) {
    using Reader = framework::MessageReader<true>;
    std::string body(200000, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    const std::string head = "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 200000\r\n\r\n";
    constexpr std::size_t kStep = 16384;
    for (const std::size_t piece : {std::size_t{1000}, std::size_t{70000}}) {
        SCOPED_TRACE(piece);
        Reader::parser_type parser;
        Reader reader;
        reader.start(parser, 16384, 1048576);
        const std::string first = head + body.substr(0, 100);
        boost::system::error_code ec;
        std::size_t at = 0;
        while (at < first.size() && !reader.is_done(parser)) {
            at += reader.put(parser, net::const_buffer(first.data() + at, first.size() - at), ec);
            ASSERT_TRUE(!ec || ec == http::error::need_more) << ec.message();
        }
        ASSERT_TRUE(parser.is_header_done());
        std::size_t received = 100;
        bool through_put = false;
        while (!reader.is_done(parser)) {
            const std::size_t n = std::min(piece, body.size() - received);
            if (through_put) {
                // The last piece is followed by bytes of no message: they stay untaken.
                const bool last = received + n == body.size();
                const std::string data = body.substr(received, n) + (last ? "GET" : "");
                ASSERT_EQ(reader.put(parser, net::const_buffer(data.data(), data.size()), ec), n);
            } else {
                const net::mutable_buffer room = reader.body_space(parser, kStep);
                ASSERT_GT(room.size(), 0u);
                EXPECT_LE(room.size(), std::max(kStep, parser.get().body().size()));
                const std::size_t taken = std::min(n, room.size());
                std::memcpy(room.data(), body.data() + received, taken);
                reader.commit_body(parser, taken);
                received += taken;
                through_put = !through_put;
                continue;
            }
            received += n;
            through_put = !through_put;
        }
        EXPECT_EQ(received, body.size());
        EXPECT_EQ(reader.body_space(parser, kStep).size(), 0u);  // nothing more to come
        EXPECT_EQ(beast::buffers_to_string(parser.get().body().data()), body);
        // A space offered to the message before a new one was started takes nothing.
        Reader::parser_type next;
        reader.start(next, 16384, 1048576);
        reader.commit_body(next, 10);
        EXPECT_EQ(next.get().body().size(), 0u);
    }
}

TEST(HttpFraming, HostValuesAndUserinfo) {
    for (const char* good : {"", "h", "front:8080", "127.0.0.1", "[::1]:80", "a-b.c_d~e", "x%41"})
        EXPECT_TRUE(framework::is_valid_host(good)) << good;
    for (const char* bad : {"a b/c", "a/b", "h:8x", "[::1", "x%4", "u@h", "h\t"})
        EXPECT_FALSE(framework::is_valid_host(bad)) << bad;
    EXPECT_TRUE(framework::has_userinfo("http://user:secret@host/x"));
    EXPECT_TRUE(framework::has_userinfo("https://u@host"));
    EXPECT_FALSE(framework::has_userinfo("http://host/x@y"));
    EXPECT_FALSE(framework::has_userinfo("/a@b"));
    EXPECT_FALSE(framework::has_userinfo("*"));
}

}  // namespace
