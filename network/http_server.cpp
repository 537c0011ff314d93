#include "network/http_server.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

#include "common/file.hpp"
#include "common/syslog.hpp"
#include "network/nonblocking_socket.hpp"

namespace framework {
namespace {

// The length fields already say what prepare_payload would set (a relayed answer whose
// fields the client made so): one Content-Length of the body's size and no Transfer-Encoding,
// on a status that has a body. Setting them again would only allocate a new field.
template <class Message>
bool length_fields_match(const Message& message) {
    const unsigned status = message.result_int();
    if (status / 100 == 1 || status == 204 || status == 304) return false;
    if (message.find(http::field::transfer_encoding) != message.end()) return false;
    const auto [first, last] = message.equal_range(http::field::content_length);
    if (first == last || std::next(first) != last) return false;
    const auto value = first->value();
    const std::string size = std::to_string(message.body().size());
    return std::string_view(value.data(), value.size()) == size;
}

// An answer of this status carries a Content-Length (prepare_payload leaves it out for the
// others).
bool has_length_field(http::status status) {
    const unsigned code = static_cast<unsigned>(status);
    return code >= 200 && code <= 999 && code != 204 && code != 304;
}

}  // namespace

ServerState next_state(ServerState state, ServerEvent event) {
    using R = RequestStage;
    using A = AnswerStage;
    auto& request = state.request;
    auto& answer = state.answer;
    switch (event) {
        case ServerEvent::header:
            if (request == R::reading_header) request = R::reading_body;
            break;
        case ServerEvent::expects_continue:
            if (request == R::reading_header) request = R::deciding;
            break;
        case ServerEvent::body_in:
            if (request == R::reading_body || request == R::continued) request = R::dispatched;
            else if (request == R::deciding) request = R::held;
            break;
        case ServerEvent::body_asked:
            if (request == R::deciding) request = R::continued;
            else if (request == R::held) request = R::dispatched;
            break;
        case ServerEvent::answered_early:
            if (request == R::deciding || request == R::continued) request = R::dispatched;
            break;
        case ServerEvent::interim_pending:
            if (answer == A::none) answer = A::interim;
            break;
        case ServerEvent::answer_waits:
            if (answer == A::interim) answer = A::interim_then_answer;
            break;
        case ServerEvent::interim_written:
            // An answer that waited begins next (answer_begins, or answer_written when it fails).
            if (answer == A::interim || answer == A::interim_then_answer) answer = A::none;
            break;
        case ServerEvent::answer_begins:
            if (answer == A::none) answer = A::writing;
            break;
        case ServerEvent::answer_written:
            answer = A::written;
            break;
    }
    return state;
}

std::size_t own_head(char* out, std::size_t space, http::status status, std::size_t length,
                     boost::string_view content_type) {
    char* at = out;
    char* const end = out + space;
    const auto put = [&](std::string_view text) {
        if (static_cast<std::size_t>(end - at) < text.size()) return false;
        std::memcpy(at, text.data(), text.size());
        at += text.size();
        return true;
    };
    const unsigned code = static_cast<unsigned>(status);
    const char digits[3] = {static_cast<char>('0' + code / 100), static_cast<char>('0' + code / 10 % 10),
                            static_cast<char>('0' + code % 10)};
    const auto reason = http::obsolete_reason(status);
    char size[24];
    const auto [size_end, size_error] = std::to_chars(size, size + sizeof size, length);
    const bool fits = put("HTTP/1.1 ") && put({digits, 3}) && put(" ") && put({reason.data(), reason.size()}) &&
                      put("\r\nContent-Type: ") && put({content_type.data(), content_type.size()}) &&
                      put("\r\nCache-Control: no-store\r\nConnection: close\r\nContent-Length: ") &&
                      put({size, static_cast<std::size_t>(size_end - size)}) && put("\r\n\r\n");
    return fits && size_error == std::errc() ? static_cast<std::size_t>(at - out) : 0;
}

template <class S>
bool HttpServerT<S>::on_connect(error_code& ec) {
    if (ec) return false;
    parser.emplace();
    reader_.start(*parser, kHeaderLimit, kBodyLimit);
    arm(kTimeLimit);
    return true;
}

template <class S>
void HttpServerT<S>::arm(std::chrono::seconds limit) {
    const std::uint64_t generation = ++timer_generation_;
    // The timer holds the connection weakly and its handler only the generation, which it
    // stores without an allocation.
    timer.start(limit, this->weak_from_this(), [generation](std::shared_ptr<typename S::base_type> held) {
        auto self = std::static_pointer_cast<HttpServerT>(std::move(held));
        // The timer has no strand: hop onto ours, and drop a start that was replaced
        // or cancelled while this handler was on its way.
        auto& strand = self->strand;
        net::dispatch(strand, [self = std::move(self), generation] {
            if (generation == self->timer_generation_) self->on_timer();
        });
    });
}

template <class S>
void HttpServerT<S>::disarm() {
    ++timer_generation_;
    timer.cancel();
}

template <class S>
void HttpServerT<S>::on_timer() {
    if (finished_ && state_.answer == AnswerStage::written) return;
    if (expired_) {
        // The answer did not get out within the grace period: abort its write.
        error_code ignored;
        beast::get_lowest_layer(this->stream).cancel(ignored);
        return;
    }
    expired_ = true;
    if (!answered_.load()) {
        try {
            on_timeout();
        } catch (const std::exception& e) {
            Syslog::log(Syslog::kError, "%s: %s", this->name, e.what());
        } catch (...) {
            Syslog::log(Syslog::kError, "%s: unknown error", this->name);
        }
    }
    shutdown(net::error::timed_out);
}

template <class S>
void HttpServerT<S>::shutdown(error_code ec) {
    if (answered_.load() && state_.answer != AnswerStage::written) {
        // The answer (maybe the one on_timeout just started) is written in full first;
        // its completion shuts the connection down.
        if (ec && !pending_error_) pending_error_ = ec;
        if (expired_) arm(kWriteGrace);
        return;
    }
    disarm();
    finished_ = true;
    S::shutdown(ec);
}

template <class S>
bool HttpServerT<S>::on_read(error_code& ec, const net::const_buffer&) {
    if (ec) return false;
    auto& buffer = this->buffer;
    // Answered on its header: the body is never wanted.
    if (answered_.load()) move(ServerEvent::answered_early);
    if (!reading_request()) {
        // Bytes after the complete request (a pipelined one, stray bytes) are dropped.
        buffer.consume(buffer.size());
        return true;
    }
    while (buffer.size() > 0 && !reader_.is_done(*parser)) {
        const std::size_t used = reader_.put(*parser, buffer.data(), ec);
        buffer.consume(used);
        if (!ec && state_.request == RequestStage::reading_header && parser->is_header_done()) {
            ec = check_header(parser->get());
            const auto& request = parser->get();
            if (!ec && request.version() >= 11 && !reader_.is_done(*parser) && expects_continue(request)) {
                start_expectation();
                if (answered_.load()) {
                    move(ServerEvent::answered_early);
                    buffer.consume(buffer.size());
                    return true;
                }
            } else {
                move(ServerEvent::header);
            }
        }
        if (ec || used == 0) break;
    }
    if (ec == http::error::need_more) {
        ec = {};
        return true;
    }
    if (ec) {
        Syslog::log(Syslog::kError, "%s: %s", this->name, ec.message().c_str());
        return false;
    }
    if (!reader_.is_done(*parser)) {
        if constexpr (S::kSplices) {
            if (!pipe_tried_ && reader_.awaited() >= kPipeMin && pipes_body()) {
                pipe_tried_ = true;
                // Refused (descriptors or pipe memory used up), the body is read into memory.
                (void)pipe_.open(static_cast<std::size_t>(reader_.awaited()));
            }
        }
        return true;
    }
    const RequestStage was = state_.request;
    move(ServerEvent::body_in);
    buffer.consume(buffer.size());
    this->read_later = true;  // nothing is read now but stray bytes, or the client's end
    // A request still being decided on its header is held for continue_body.
    if (state_.request == RequestStage::dispatched) dispatch_request(was == RequestStage::reading_body);
    return true;
}

template <class S>
net::mutable_buffer HttpServerT<S>::direct_space() {
    if (!reading_request()) return {};
    if (!reader_.awaits_body()) return {};
    return reader_.body_space(*parser, this->read_step());
}

template <class S>
void HttpServerT<S>::on_direct(std::size_t n) {
    if (reading_request()) reader_.commit_body(*parser, n);
}

template <class S>
BodyPipe* HttpServerT<S>::body_pipe(std::size_t& room) {
    if (!reading_request() || !pipe_.is_open()) return nullptr;
    room = static_cast<std::size_t>(reader_.awaited());
    return &pipe_;
}

template <class S>
void HttpServerT<S>::on_piped(std::size_t n) {
    if (reading_request()) reader_.skip_body(n);
}

template <class S>
bool HttpServerT<S>::on_pipe_full() {
    if (!reading_request()) return false;
    if (!pipe_.move_to(parser->get().body())) {
        Syslog::log(Syslog::kError, "%s: the request's body was lost from its pipe", this->name);
        return false;
    }
    Syslog::log(Syslog::kDebug, "%s: request body in small pieces, read on in memory", this->name);
    return true;
}

template <class S>
void HttpServerT<S>::present_header() {
    auto& request = parser->get();
    head_ = request.method() == http::verb::head;
    for (const auto& field : request) on_header(field.name_string(), field.value());
    if (Syslog::get_log_level() >= Syslog::kInfo) {
        const auto method = request.method_string();
        const auto target = request.target();
        Syslog::log(Syslog::kInfo, "%s: %.*s %.*s HTTP/%.1f", this->name, static_cast<int>(method.size()),
                    method.data(), static_cast<int>(target.size()), target.data(), request.version() / 10.0);
    }
}

template <class S>
void HttpServerT<S>::dispatch_request(bool present) {
    run_hook([this, present] {
        auto& request = parser->get();
        if (present) present_header();
        if (Syslog::get_log_level() >= Syslog::kDebug5 && request.body().size() > 0) {
            const std::string body = beast::buffers_to_string(request.body().data());
            Syslog::log(Syslog::kDebug5, "%s: <<< %s", this->name, body.c_str());
        }
        on_request(*parser);
    });
}

template <class S>
void HttpServerT<S>::start_expectation() {
    move(ServerEvent::expects_continue);
    run_hook([this] {
        present_header();
        on_expect_continue(*parser);
    });
}

template <class S>
void HttpServerT<S>::continue_body() {
    const RequestStage was = state_.request;
    if (was != RequestStage::deciding && was != RequestStage::held) return;
    move(ServerEvent::body_asked);
    if (answered_.load() || finished_ || this->closing) return;
    if (was == RequestStage::held) {
        // The body came without waiting for the interim answer, which is left out.
        dispatch_request(false);
        return;
    }
    // "HTTP/1.1 100 Continue", and nothing else: the same for every connection, never changed.
    static const response_type kContinue = [] {
        response_type message;
        message.version(11);
        message.result(http::status::continue_);
        return message;
    }();
    // An answer made before it is out (all of it over TLS, whose records go out by its
    // operations) waits for it.
    move(ServerEvent::interim_pending);
    this->send(kContinue, serializer_, false, false, [this](error_code ec) { on_continue_written(ec); });
}

template <class S>
void HttpServerT<S>::on_continue_written(error_code ec) {
    const bool answer_waits = state_.answer == AnswerStage::interim_then_answer;
    move(ServerEvent::interim_written);
    if (answer_waits) {
        if (ec)
            on_write(ec);  // the answer cannot follow on a failed stream
        else
            start_write();
        return;
    }
    if (ec && !answered_.load()) shutdown(ec);
}

template <class S>
template <class Hook>
void HttpServerT<S>::run_hook(Hook&& hook) {
    try {
        hook();
    } catch (const std::exception& e) {
        Syslog::log(Syslog::kError, "%s: %s", this->name, e.what());
        try {
            respond(e);
        } catch (...) {
            respond(http::status::service_unavailable, {}, {});
        }
    } catch (...) {
        Syslog::log(Syslog::kError, "%s: unknown error", this->name);
        respond(http::status::service_unavailable, {}, {});
    }
}

template <class S>
template <class Build>
bool HttpServerT<S>::answer_with(bool own, Build&& build) {
    if (!claim_answer()) return false;
    try {
        build();
        frame_answer(own);
        on_answer(answer->result(), own);
    } catch (...) {
        answered_ = false;  // nothing was written: a later answer may still go out
        throw;
    }
    write_answer();
    return true;
}

template <class S>
void HttpServerT<S>::frame_answer(bool own) {
    if (!own) {
        // Every connection closes after its answer, whatever the upstream said of its own.
        const auto [first, last] = answer->equal_range(http::field::connection);
        if (first == last || std::next(first) != last || !beast::iequals(first->value(), "close"))
            answer->set(http::field::connection, "close");
    }
    const unsigned status = answer->result_int();
    if (status / 100 == 1 || status == 204) {
        answer->erase(http::field::content_length);
        answer->erase(http::field::transfer_encoding);
        answer->body().clear();
        bodyless_ = true;
    } else if (status == 304 || head_) {
        // The length fields describe the body a GET would have had: a relayed answer keeps
        // them, an own one says the length of the body it leaves out.
        if (own) answer->content_length(answer->body().size());
        answer->body().clear();
        bodyless_ = true;
    } else if (!length_fields_match(*answer)) {
        answer->prepare_payload();
    }
}

template <class S>
bool HttpServerT<S>::respond(response_type&& message) {
    return answer_with(false, [&] {
        if (!answer || &message != &*answer) answer.emplace(std::move(message));
    });
}

template <class S>
bool HttpServerT<S>::respond(http::status status, std::string_view body,
                             boost::string_view content_type) {
    if (content_type.empty()) content_type = "text/plain";
    if (this->strand.running_in_this_thread() && !interim_writing() && has_length_field(status))
        return respond_now(status, body, content_type);
    return answer_with(true, [&] { build_own(status, body, content_type); });
}

template <class S>
void HttpServerT<S>::build_own(http::status status, std::string_view body, boost::string_view content_type) {
    answer.emplace();
    answer->version(11);
    answer->result(status);
    answer->set(http::field::content_type, content_type);
    if (!body.empty()) {
        auto space = answer->body().prepare(body.size());
        net::buffer_copy(space, net::buffer(body.data(), body.size()));
        answer->body().commit(body.size());
    }
    answer->set(http::field::cache_control, "no-store");
    answer->set(http::field::connection, "close");
}

template <class S>
bool HttpServerT<S>::respond_now(http::status status, std::string_view body, boost::string_view content_type) {
    if (!claim_answer()) return false;
    try {
        on_answer(status, true);
    } catch (...) {
        answered_ = false;  // nothing was written: a later answer may still go out
        throw;
    }
    if (!begin_write()) return true;
    // The answer goes out from its parts, with the header Beast would write for it: most
    // answers are a few hundred bytes that a plain socket takes whole, and the message, its
    // fields and its body buffer would be made only to be read once.
    std::size_t sent = 0;
    char head[512];
    if (const std::size_t size = own_head(head, sizeof head, status, body.size(), content_type)) {
        // An answer to HEAD says the body's length and leaves the body out.
        const std::size_t body_size = head_ ? 0 : body.size();
        const std::array<net::const_buffer, 2> parts{net::const_buffer(head, size),
                                                     net::const_buffer(body.data(), body_size)};
        error_code ec;
        const bool took = this->try_send(parts, sent, ec, true);
        if (ec) {
            on_write(ec);
            return true;
        }
        if (took && sent == size + body_size) {
            on_write({});
            return true;
        }
    }
    // What the transport did not take goes out through the message, as any answer's rest does.
    build_own(status, body, content_type);
    frame_answer(true);
    this->send_rest(*answer, serializer_, sent, bodyless_, [this](error_code ec) { on_write(ec); });
    return true;
}

template <class S>
bool HttpServerT<S>::respond(http::status status, const nlohmann::json& value) {
    if (answered_.load()) return false;
    const std::string body = value.is_null() ? std::string("{}") : value.dump();
    return respond(status, body, "application/json");
}

template <class S>
bool HttpServerT<S>::respond(const std::exception& error) {
    nlohmann::json object = nlohmann::json::object();
    object["error"] = error.what();
    if (answered_.load()) return false;
    // An error text that is not UTF-8 must not stop the error answer itself.
    const std::string body = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return respond(http::status::service_unavailable, body, "application/json");
}

template <class S>
bool HttpServerT<S>::send_file(std::string_view path, boost::string_view content_type) {
    File file;
    if (file.open(path, O_RDONLY | O_CLOEXEC, 0644)) {
        const std::int64_t size = file.get_size();
        if (size > 0 && size < kFileLimit) {
            if (const auto bytes = file.mmap(PROT_READ, MAP_PRIVATE)) {
                Syslog::log(Syslog::kDebug, "%s: sending file: %.*s, %zu byte(s)", this->name,
                            static_cast<int>(path.size()), path.data(), bytes->size());
                return respond(http::status::ok, *bytes, content_type);
            }
        }
    }
    respond(http::status::service_unavailable, {}, {});
    return false;
}

template <class S>
void HttpServerT<S>::write_answer() {
    net::dispatch(this->strand, [self = shared_from_this()] { self->start_write(); });
}

template <class S>
bool HttpServerT<S>::begin_write() {
    if (this->closing) {
        // The transport can carry nothing more (a TLS connection already closing).
        move(ServerEvent::answer_written);
        return false;
    }
    if (finished_) {
        // The read side ended before the answer came (a client that half-closed):
        // the answer still goes out, within a bound of its own.
        expired_ = true;
        arm(kWriteGrace);
    }
    move(ServerEvent::answer_begins);
    return true;
}

template <class S>
void HttpServerT<S>::start_write() {
    if (interim_writing()) {
        move(ServerEvent::answer_waits);  // goes out once "100 Continue" is written
        return;
    }
    if (!begin_write()) return;
    // Most answers fit a plain socket's buffer: written here and now, the connection closes
    // in the same step instead of one turn of the loop later. All of it is then with the
    // socket, its last segment held back to go out with the FIN of that end. What the
    // transport does not take now goes out by a write operation.
    this->send(*answer, serializer_, bodyless_, true, [this](error_code ec) { on_write(ec); });
}

template <class S>
void HttpServerT<S>::on_write(error_code ec) {
    move(ServerEvent::answer_written);
    if (!ec) ec = pending_error_;
    disarm();
    finished_ = true;
    this->end_after_write(ec);  // a plain socket closes at once, TLS through its closing handshake
}

template class HttpServerT<TcpSession>;
template class HttpServerT<TlsSession>;

}  // namespace framework
