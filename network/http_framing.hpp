#pragma once
// How the bytes of one HTTP/1.1 message reach Beast's parser, the same way for a server's
// requests and a client's answers.
//
// Beast takes the header and a body of known length. A chunked body's framing never reaches
// it: ChunkedDecoder reads that framing strictly (a bare LF anywhere in it is refused at once)
// and keeps the chunk data only, so fields of a trailer section are dropped and never become
// header fields; Beast is then told of an empty last chunk, which completes the message.
// MessageReader also holds the header to one limit whatever the segmentation of its bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include <boost/beast/core/multi_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/system/error_code.hpp>

#include "network/namespaces.hpp"

namespace framework {

// Refusals of a request header that Beast lets through; their messages are logged as the
// parser's are.
enum class FramingError {
    obs_fold = 1,   // a field line begins with a blank
    missing_host,   // an HTTP/1.1 request without Host
    repeated_host,  // more than one Host field
    bad_host,       // a Host value that is no host[:port]
    userinfo,       // user:password@ in the target's authority
};
const boost::system::error_category& framing_category();
boost::system::error_code make_error_code(FramingError e);

// What a message's Transfer-Encoding asks for.
enum class Codings {
    none,     // no Transfer-Encoding field
    chunked,  // exactly one field whose value is "chunked"
    other,    // anything else: another coding, a list, repeated fields
};
Codings transfer_codings(const http::fields& fields);

// True when a request's Expect fields name the expectation "100-continue" (any letter case,
// as a member of a comma-separated list too): the client waits for "100 Continue" before it
// sends the body.
bool expects_continue(const http::fields& fields);

// True for a Host value of the form host[:port] (a reg-name, an IPv4 address or a bracketed
// IP literal; empty is allowed).
bool is_valid_host(std::string_view value);
// True when the target has an authority holding userinfo ("http://user:secret@host/x").
bool has_userinfo(std::string_view target);

// ---- Length fields of a message whose body is whole in memory, the same rules for the answers a
// server writes and the requests and answers a client hands on (RFC 9110 8.6, RFC 9112 6).

// What an answer's status, and the method of the request it answers, allow of its body.
enum class AnswerBody {
    none,       // a 1xx or 204: no body and no length fields
    described,  // a 304, or an answer to HEAD: no body; its length fields describe the body a
                // GET would have had
    sized,      // any other: the body, with one Content-Length of its size
};
AnswerBody answer_body(unsigned status, bool head);

// An answer of this status carries a Content-Length.
inline bool has_length_field(http::status status) {
    const unsigned code = static_cast<unsigned>(status);
    return code >= 200 && code <= 999 && code != 204 && code != 304;
}

// Sets a field unless it holds that one value already (a field set anew is a new allocation).
template <class Message>
void set_field(Message& message, http::field name, std::string_view value) {
    const auto [first, last] = message.equal_range(name);
    if (first != last && std::next(first) == last &&
        std::string_view(first->value().data(), first->value().size()) == value)
        return;
    message.set(name, beast::string_view(value.data(), value.size()));
}

// One Content-Length of `size` and no transfer coding: the body is whole, so whatever coding it
// came in is gone, and no trailer section follows.
template <class Message>
void set_content_length(Message& message, std::uint64_t size) {
    if (message.find(http::field::transfer_encoding) != message.end()) {
        message.erase(http::field::transfer_encoding);
        message.erase(http::field::trailer);
    }
    set_field(message, http::field::content_length, std::to_string(size));
}

// The length fields of an answer whose body is in memory, as answer_body says.
template <class Message>
void frame_length(Message& message, bool head) {
    switch (answer_body(message.result_int(), head)) {
        case AnswerBody::none:
            message.erase(http::field::content_length);
            message.erase(http::field::transfer_encoding);
            break;
        case AnswerBody::described:
            break;  // they describe the resource that was not sent: kept
        case AnswerBody::sized:
            set_content_length(message, message.body().size());
            break;
    }
}

// The length fields of a request whose body is `size` bytes: a request without body carries no
// Content-Length left over from where it came from, but for the methods that always announce one.
template <class Message>
void frame_request_length(Message& message, std::uint64_t size) {
    const auto verb = message.method();
    if (size > 0 || verb == http::verb::post || verb == http::verb::put || verb == http::verb::options) {
        set_content_length(message, size);
    } else {
        if (message.find(http::field::transfer_encoding) != message.end()) {
            message.erase(http::field::transfer_encoding);
            message.erase(http::field::trailer);
        }
        message.erase(http::field::content_length);
    }
}

// Strict reader of a chunked body's framing: chunk-size lines (extensions allowed, within
// kLineLimit), CRLF after each chunk's data, the last chunk, a trailer section (within
// kTrailerLimit, dropped) and the final CRLF. Every line ends in CRLF.
class ChunkedDecoder {
public:
    using buffer_type = beast::basic_multi_buffer<std::allocator<char>>;

    static constexpr std::size_t kLineLimit = 4096;
    static constexpr std::size_t kTrailerLimit = 16384;

    explicit ChunkedDecoder(std::uint64_t body_limit = 0) { reset(body_limit); }
    void reset(std::uint64_t body_limit);

    // Takes bytes from the front of `data`, appending chunk data to `body`; returns how many.
    // `ec` is http::error::need_more when all were taken and the body goes on; Beast's errors
    // (bad_line_ending, bad_chunk, bad_chunk_extension, body_limit, header_limit for a long
    // trailer section, bad_field) for a fault. Bytes after the body are left untaken.
    std::size_t put(net::const_buffer data, buffer_type& body, boost::system::error_code& ec);
    bool is_done() const { return state_ == State::done; }

private:
    enum class State { size, extension, size_lf, data, data_cr, data_lf, trailer, trailer_line, trailer_lf, end_lf, done };

    State state_ = State::size;
    std::uint64_t limit_ = 0;  // the body's limit
    std::uint64_t total_ = 0;  // chunk data so far
    std::uint64_t size_ = 0;   // of the chunk being read, then what is left of its data
    std::size_t digits_ = 0;   // of the size being read
    std::size_t line_ = 0;     // bytes of the framing line being read
    std::size_t trailer_ = 0;  // bytes of the trailer section
};

// Feeds one message's bytes to its parser: `start` sets the parser up (no eager parsing until
// the header is complete), `put` then takes the place of the parser's own. A body of known
// length (Content-Length) never passes the parser: its bytes go into the message's body here,
// or are received there directly (body_space, commit_body), and `is_done` says when the
// message is complete (the parser's own is_done stays false for such a body).
template <bool isRequest>
class MessageReader {
public:
    using body_type = http::basic_dynamic_body<beast::basic_multi_buffer<std::allocator<char>>>;
    using parser_type = http::parser<isRequest, body_type>;

    // A new message for a newly made parser: a header of at most `header_limit` bytes however
    // its bytes arrive, a body of at most `body_limit` bytes.
    void start(parser_type& parser, std::uint32_t header_limit, std::uint64_t body_limit);
    // As the parser's put: consumes from the front of `data` and returns how many; `ec` is
    // need_more, or the refusal (a request's folded field line; an answer whose transfer
    // codings are not exactly chunked, bad_transfer_encoding).
    std::size_t put(parser_type& parser, net::const_buffer data, boost::system::error_code& ec);
    // The whole message is in (header and body).
    bool is_done(const parser_type& parser) const {
        return stage_ == Stage::sized ? remaining_ == 0 : parser.is_done();
    }
    // Bytes of a body of known length are still to come.
    bool awaits_body() const { return stage_ == Stage::sized && remaining_ > 0; }
    // Room in the message's body for the next bytes of a body of known length (empty when none
    // are to come): at most what is left, and no more than `step` or the bytes the body holds
    // already (the larger), so that the memory taken follows the bytes received.
    net::mutable_buffer body_space(parser_type& parser, std::size_t step);
    // `n` bytes were received into the last body_space.
    void commit_body(parser_type& parser, std::size_t n);
    // The bytes of a body of known length still to come (0 for any other body).
    std::uint64_t awaited() const { return stage_ == Stage::sized ? remaining_ : 0; }
    // `n` of them were received somewhere else than the message's body (a pipe).
    void skip_body(std::size_t n) {
        if (stage_ == Stage::sized) remaining_ -= std::min<std::uint64_t>(n, remaining_);
    }

private:
    enum class Stage { header, body, sized, chunked };

    Stage stage_ = Stage::header;
    std::uint32_t header_limit_ = 0;
    std::uint64_t body_limit_ = 0;
    std::uint64_t remaining_ = 0;   // of a body of known length
    std::size_t offered_ = 0;       // bytes of the last body_space
    std::size_t header_bytes_ = 0;  // of the header, consumed so far
    bool after_lf_ = false;         // the last byte consumed of the header was a LF
    ChunkedDecoder chunked_;
};

extern template class MessageReader<true>;
extern template class MessageReader<false>;

}  // namespace framework

template <>
struct boost::system::is_error_code_enum<framework::FramingError> : std::true_type {};
