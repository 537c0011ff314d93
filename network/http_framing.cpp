#include "network/http_framing.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "common/strings.hpp"

namespace framework {
namespace {

class FramingCategory : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "framing"; }
    std::string message(int value) const override {
        switch (static_cast<FramingError>(value)) {
            case FramingError::obs_fold: return "folded field line";
            case FramingError::missing_host: return "missing Host";
            case FramingError::repeated_host: return "more than one Host";
            case FramingError::bad_host: return "bad Host";
            case FramingError::userinfo: return "userinfo in target";
        }
        return "bad framing";
    }
};

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// A control character other than HTAB.
bool is_control(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7f;
}

bool is_reg_name_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) return false;
    if (std::isalnum(u)) return true;
    return std::strchr("-._~!$&'()*+,;=", c) != nullptr && c != '\0';
}

bool is_digits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The last chunk and an empty trailer section: what completes Beast's chunked body.
constexpr char kLastChunk[] = "0\r\n\r\n";

}  // namespace

const boost::system::error_category& framing_category() {
    static const FramingCategory category;
    return category;
}

boost::system::error_code make_error_code(FramingError e) {
    return {static_cast<int>(e), framing_category()};
}

AnswerBody answer_body(unsigned status, bool head) {
    if (status / 100 == 1 || status == 204) return AnswerBody::none;
    if (status == 304 || head) return AnswerBody::described;
    return AnswerBody::sized;
}

Codings transfer_codings(const http::fields& fields) {
    const auto [first, last] = fields.equal_range(http::field::transfer_encoding);
    if (first == last) return Codings::none;
    if (std::next(first) != last) return Codings::other;
    std::string_view value(first->value().data(), first->value().size());
    while (!value.empty() && is_blank(value.front())) value.remove_prefix(1);
    while (!value.empty() && is_blank(value.back())) value.remove_suffix(1);
    return iequals(value, "chunked") ? Codings::chunked : Codings::other;
}

bool expects_continue(const http::fields& fields) {
    const auto [first, last] = fields.equal_range(http::field::expect);
    for (auto it = first; it != last; ++it) {
        std::string_view list(it->value().data(), it->value().size());
        while (!list.empty()) {
            const std::size_t comma = list.find(',');
            std::string_view member = list.substr(0, comma);
            while (!member.empty() && is_blank(member.front())) member.remove_prefix(1);
            while (!member.empty() && is_blank(member.back())) member.remove_suffix(1);
            if (iequals(member, "100-continue")) return true;
            if (comma == std::string_view::npos) break;
            list.remove_prefix(comma + 1);
        }
    }
    return false;
}

bool is_valid_host(std::string_view value) {
    std::string_view host = value;
    std::string_view port;
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        if (close == std::string_view::npos || close < 2) return false;
        const std::string_view literal = host.substr(1, close - 1);
        for (const char c : literal)
            if (!(hex_value(c) >= 0 || c == ':' || c == '.' || c == 'v' || c == 'V' || is_reg_name_char(c)))
                return false;
        const std::string_view rest = host.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return false;
        return rest.empty() || is_digits(rest.substr(1));
    }
    if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
        port = host.substr(colon + 1);
        host = host.substr(0, colon);
        if (!is_digits(port)) return false;
    }
    for (std::size_t i = 0; i < host.size(); ++i) {
        const char c = host[i];
        if (c == '%') {
            if (i + 2 >= host.size() || hex_value(host[i + 1]) < 0 || hex_value(host[i + 2]) < 0) return false;
            i += 2;
            continue;
        }
        if (!is_reg_name_char(c)) return false;
    }
    return true;
}

bool has_userinfo(std::string_view target) {
    if (target.empty() || target.front() == '/' || target == "*") return false;
    std::string_view authority = target;
    if (const auto scheme_end = target.find("://"); scheme_end != std::string_view::npos)
        authority = target.substr(scheme_end + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    return authority.find('@') != std::string_view::npos;
}

// ---- ChunkedDecoder -------------------------------------------------------

void ChunkedDecoder::reset(std::uint64_t body_limit) {
    state_ = State::size;
    limit_ = body_limit;
    total_ = 0;
    size_ = 0;
    digits_ = 0;
    line_ = 0;
    trailer_ = 0;
}

std::size_t ChunkedDecoder::put(net::const_buffer data, buffer_type& body, boost::system::error_code& ec) {
    const char* const begin = static_cast<const char*>(data.data());
    const char* const end = begin + data.size();
    const char* p = begin;
    ec = {};
    const auto fail = [&](http::error e) {
        ec = e;
        return static_cast<std::size_t>(p - begin);
    };
    while (p < end && state_ != State::done) {
        if (state_ == State::data) {
            const std::size_t n = static_cast<std::size_t>(
                std::min<std::uint64_t>(size_, static_cast<std::uint64_t>(end - p)));
            const auto space = body.prepare(n);
            net::buffer_copy(space, net::const_buffer(p, n));
            body.commit(n);
            p += n;
            size_ -= n;
            if (size_ == 0) state_ = State::data_cr;
            continue;
        }
        const char c = *p;
        switch (state_) {
            case State::size:
                if (const int digit = hex_value(c); digit >= 0) {
                    // Past the body's limit already: no size can overflow on the way.
                    if (size_ > limit_) return fail(http::error::body_limit);
                    size_ = size_ * 16 + static_cast<unsigned>(digit);
                    ++digits_;
                } else if (digits_ == 0) {
                    return fail(c == '\n' ? http::error::bad_line_ending : http::error::bad_chunk);
                } else if (c == '\r') {
                    state_ = State::size_lf;
                } else if (c == ';' || is_blank(c)) {
                    state_ = State::extension;
                } else {
                    return fail(c == '\n' ? http::error::bad_line_ending : http::error::bad_chunk);
                }
                break;
            case State::extension:
                if (c == '\r')
                    state_ = State::size_lf;
                else if (c == '\n')
                    return fail(http::error::bad_line_ending);
                else if (is_control(c))
                    return fail(http::error::bad_chunk_extension);
                break;
            case State::size_lf:
                if (c != '\n') return fail(http::error::bad_line_ending);
                if (size_ > limit_ - total_) return fail(http::error::body_limit);
                total_ += size_;
                digits_ = 0;
                line_ = 0;
                state_ = size_ == 0 ? State::trailer : State::data;
                break;
            case State::data_cr:
                if (c != '\r') return fail(c == '\n' ? http::error::bad_line_ending : http::error::bad_chunk);
                state_ = State::data_lf;
                break;
            case State::data_lf:
                if (c != '\n') return fail(http::error::bad_line_ending);
                state_ = State::size;
                break;
            case State::trailer:
                if (c == '\r') {
                    state_ = State::end_lf;
                } else if (c == '\n') {
                    return fail(http::error::bad_line_ending);
                } else if (is_control(c)) {
                    return fail(http::error::bad_field);
                } else {
                    state_ = State::trailer_line;
                }
                break;
            case State::trailer_line:
                if (c == '\r')
                    state_ = State::trailer_lf;
                else if (c == '\n')
                    return fail(http::error::bad_line_ending);
                else if (is_control(c))
                    return fail(http::error::bad_field);
                break;
            case State::trailer_lf:
                if (c != '\n') return fail(http::error::bad_line_ending);
                state_ = State::trailer;
                break;
            case State::end_lf:
                if (c != '\n') return fail(http::error::bad_line_ending);
                state_ = State::done;
                break;
            case State::data:
            case State::done:
                break;
        }
        ++p;
        if (state_ == State::size || state_ == State::extension) {
            if (++line_ > kLineLimit) return fail(http::error::bad_chunk_extension);
        } else if (state_ >= State::trailer && state_ <= State::end_lf) {
            if (++trailer_ > kTrailerLimit) return fail(http::error::header_limit);
        }
    }
    if (state_ != State::done) ec = http::error::need_more;
    return static_cast<std::size_t>(p - begin);
}

// ---- MessageReader --------------------------------------------------------

template <bool isRequest>
void MessageReader<isRequest>::start(parser_type& parser, std::uint32_t header_limit, std::uint64_t body_limit) {
    // Eager parsing would take a chunked body's framing on past the header in the same call.
    parser.eager(false);
    parser.header_limit(header_limit);
    parser.body_limit(body_limit);
    stage_ = Stage::header;
    header_limit_ = header_limit;
    body_limit_ = body_limit;
    remaining_ = 0;
    offered_ = 0;
    header_bytes_ = 0;
    after_lf_ = false;
}

template <bool isRequest>
std::size_t MessageReader<isRequest>::put(parser_type& parser, net::const_buffer data, boost::system::error_code& ec) {
    if (stage_ == Stage::sized) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), remaining_));
        auto& body = parser.get().body();
        body.commit(net::buffer_copy(body.prepare(n), net::const_buffer(data.data(), n)));
        offered_ = 0;
        remaining_ -= n;
        if (remaining_ > 0) ec = http::error::need_more;
        return n;
    }
    if (stage_ == Stage::body) return parser.put(data, ec);
    if (stage_ == Stage::chunked) {
        const std::size_t n = chunked_.put(data, parser.get().body(), ec);
        if (!ec && chunked_.is_done()) parser.put(net::const_buffer(kLastChunk, sizeof kLastChunk - 1), ec);
        return n;
    }

    const std::size_t n = parser.put(data, ec);
    if (n > 0) {
        const char* const p = static_cast<const char*>(data.data());
        if constexpr (isRequest) {
            // Beast unfolds a field line that begins with a blank into the one before; a
            // request with one is refused instead. Beast takes a field line only together
            // with the next line's first byte, so a fold never spans two calls but after the
            // start line.
            if (after_lf_ && is_blank(p[0])) {
                ec = FramingError::obs_fold;
                return n;
            }
            const char* at = p;
            const char* const stop = p + n - 1;  // a LF here has its next byte in the data
            while (at < stop) {
                const auto* lf = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(stop - at)));
                if (lf == nullptr) break;
                if (is_blank(lf[1])) {
                    ec = FramingError::obs_fold;
                    return n;
                }
                at = lf + 1;
            }
            after_lf_ = p[n - 1] == '\n';
        }
        header_bytes_ += n;
    }
    if (!parser.is_header_done()) {
        // A header taken in pieces counts as a whole: the same limit as one that arrives at once.
        if (ec == http::error::need_more && header_bytes_ + (data.size() - n) >= header_limit_)
            ec = http::error::header_limit;
        return n;
    }
    if (ec) return n;
    if (header_bytes_ > header_limit_) {
        ec = http::error::header_limit;
        return n;
    }
    if (parser.is_done()) return n;
    if constexpr (!isRequest) {
        // A body in codings that are not decoded here would be relayed as what it is not.
        if (transfer_codings(parser.get()) == Codings::other) {
            ec = http::error::bad_transfer_encoding;
            return n;
        }
    }
    if (parser.chunked()) {
        stage_ = Stage::chunked;
        chunked_.reset(body_limit_);
    } else if (const auto length = parser.content_length_remaining(); length && *length > 0) {
        // Within the body limit: the parser has checked the length against it.
        stage_ = Stage::sized;
        remaining_ = *length;
    } else {
        stage_ = Stage::body;  // an answer delimited by the end of the connection
        parser.eager(true);
    }
    return n;
}

template <bool isRequest>
net::mutable_buffer MessageReader<isRequest>::body_space(parser_type& parser, std::size_t step) {
    offered_ = 0;
    if (stage_ != Stage::sized || remaining_ == 0) return {};
    auto& body = parser.get().body();
    const std::uint64_t size = std::min<std::uint64_t>(remaining_, std::max(step, body.size()));
    // The first piece only: a read fills one buffer.
    const net::mutable_buffer space = *net::buffer_sequence_begin(body.prepare(static_cast<std::size_t>(size)));
    offered_ = space.size();
    return space;
}

template <bool isRequest>
void MessageReader<isRequest>::commit_body(parser_type& parser, std::size_t n) {
    // A space offered for another message (the parser was made anew since) takes nothing.
    n = std::min(n, offered_);
    offered_ = 0;
    if (stage_ != Stage::sized || n == 0) return;
    parser.get().body().commit(n);
    remaining_ -= n;
}

template class MessageReader<true>;
template class MessageReader<false>;

}  // namespace framework
