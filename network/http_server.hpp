#pragma once
// One HTTP/1.1 server connection over a transport (TcpSession or TlsSession): reads exactly one
// request (header up to 16384 bytes, the read buffer's size, however its bytes arrive; body up
// to 1 MiB; a chunked body's trailer section is dropped), hands its fields to `on_header` and
// the request to `on_request`, writes one answer and shuts the connection down (over plain TCP
// the socket is closed as soon as the answer is written). The whole exchange has 15 seconds
// (for TLS from the end of the handshake); then `on_timeout` may answer (a 504, say).
//
// A request whose header asks for "100 Continue" (HTTP/1.1, a body to come) is offered to
// `on_expect_continue` on its header: the interim answer goes out when the owner lets the body
// come, and a request the owner answers there never has its body awaited.
//
// A whole request is handed on once, whatever the peer does with its sending half: a peer that
// has sent its request and its end of stream still gets the answer (it may still read). A peer
// that ends before its request is whole, or resets, gets nothing.
//
// Threads: everything of a connection runs on its strand, its hooks, its answers and its time
// limit. An owner that works elsewhere (an outgoing request's callback, a confgen run) comes
// back to the strand to answer: `respond` and `continue_body` are the strand's.
//
// Answers: the first `respond` or `send_file` wins and is written in full; any later one is
// refused (returns false) and never touches the answer being written.
//
// The state of the connection and its moves are network/server_state. The member templates are
// defined below: the program's two transports are instantiated once, in http_server.cpp; a test
// instantiates them over its scripted transport.
#include <sys/mman.h>

#include <array>
#include <cassert>
#include <chrono>
#include <cstdint>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>
#include <boost/utility/string_view.hpp>
#include <nlohmann/json.hpp>

#include "common/file.hpp"
#include "common/syslog.hpp"
#include "network/http_framing.hpp"
#include "network/namespaces.hpp"
#include "network/server_state.hpp"
#include "network/tcp_session.hpp"
#include "network/timer.hpp"
#include "network/tls_session.hpp"
#include "network/transport.hpp"

namespace framework {

// The header Beast writes for an answer made here (HttpServerT::respond): the status line,
// Content-Type, Cache-Control, Connection and Content-Length, into `out`; 0 when it does not
// fit. Written by hand where the answer goes out at once, since the message would be built
// only to be serialized once.
std::size_t own_head(char* out, std::size_t space, http::status status, std::size_t length,
                     boost::string_view content_type);

template <class S>
class HttpServerT : public S {
public:
    using error_code = boost::system::error_code;
    using body_type = http::basic_dynamic_body<beast::basic_multi_buffer<std::allocator<char>>>;
    using parser_type = http::parser<true, body_type>;
    using response_type = http::message<false, body_type, http::basic_fields<std::allocator<char>>>;

    static constexpr std::chrono::seconds kTimeLimit{15};
    // How long what is being written may still take once the connection is ending (the time
    // limit has passed, the peer has gone).
    static constexpr std::chrono::seconds kWriteGrace{5};
    // A header must fit the read buffer when its bytes arrive in pieces; the same limit holds
    // when they arrive at once.
    static constexpr std::uint32_t kHeaderLimit = S::kBufferSize;
    static constexpr std::uint64_t kBodyLimit = 1048576;
    static constexpr std::int64_t kFileLimit = 262144;  // send_file serves smaller files only
    // A body of known length with at least this much still to come after the header's read is
    // kept in a pipe when the owner relays it (pipes_body): below it, the pipe's own system
    // calls would cost more than the copies they save.
    static constexpr std::uint64_t kPipeMin = 65536;

    template <class... Args>
    explicit HttpServerT(Args&&... args) : S(std::forward<Args>(args)...), timer(this->get_context()) {}
    ~HttpServerT() override = default;

    // Relays a message: unchanged but for its length fields and "Connection: close". An
    // answer to HEAD, and a 304, keep their length fields and go without body; a 1xx or 204
    // goes without length fields and body.
    bool respond(response_type&& message);
    // HTTP/1.1, no keep-alive: Content-Type (or "text/plain"), Cache-Control "no-store",
    // Connection "close", Content-Length (to HEAD without the body).
    bool respond(http::status status, std::string_view body, boost::string_view content_type);
    // The compact dump ("{}" for null) as "application/json".
    bool respond(http::status status, const nlohmann::json& value);
    // 503 {"error": what()}.
    bool respond(const std::exception& error);
    // 200 with the bytes of a file below 256 KiB; otherwise 503 and false.
    bool send_file(std::string_view path, boost::string_view content_type);

    bool on_connect(error_code& ec) override;
    bool on_read(error_code& ec, const net::const_buffer& data) override;
    // The peer's end of stream leaves a whole request's answer to be written; any other end of
    // the read loop ends the connection.
    void on_read_end(error_code ec) override;
    // The request's body of known length is read straight into its place.
    net::mutable_buffer direct_space() override;
    void on_direct(std::size_t n) override;
    // Over plain TCP, the rest of a large body goes into a pipe when the owner wants it there.
    BodyPipe* body_pipe(std::size_t& room) override;
    void on_piped(std::size_t n) override;
    bool on_pipe_full() override;
    // Ends the connection: at once, or, while something is being written, once it is out
    // (within kWriteGrace).
    void shutdown(error_code ec) override;

protected:
    virtual void on_header(boost::string_view name, boost::string_view value) {}
    // The request's header is complete: a reason to refuse it drops the request as one the
    // parser refused (logged, no answer, closed).
    virtual error_code check_header(const typename parser_type::value_type& request) { return {}; }
    virtual void on_request(parser_type& parser) = 0;
    // The request's header asks for "100 Continue" before its body is sent: the owner may decide
    // on the header alone (`on_header` and the request line's log come first). It answers, and
    // the body is never awaited, or calls `continue_body`, now or later; `on_request` follows
    // once the body is in. By default the body is asked for at once.
    virtual void on_expect_continue(parser_type& parser) { continue_body(); }
    // On the strand, once after `on_expect_continue`: the client is told to send its body
    // ("HTTP/1.1 100 Continue"), or, when the body came without waiting, `on_request` follows at
    // once (also when the peer has ended its side since). Nothing after an answer.
    void continue_body();
    virtual void on_timeout() {}
    // The owner relays the request's body over a socket as it is: a large body of a plain
    // connection may then stay out of memory, in a pipe that `take_body_pipe` hands on. The
    // request's body holds the bytes before the pipe's.
    virtual bool pipes_body() const { return false; }
    BodyPipe take_body_pipe() { return std::move(pipe_); }
    // The answer is about to be written (the client may have it before `respond` returns):
    // `own` for an answer made here, false for a relayed message.
    virtual void on_answer(http::status status, bool own) {}
    // No answer can be made any more: one was, or the connection is ending.
    bool is_answered() const { return !state_.answerable(); }
    // The time limit (or the grace of a write after it) has passed; on the strand. What the
    // limit's timer runs; a test drives it directly.
    void on_limit();

    std::optional<parser_type> parser;
    std::optional<response_type> answer;
    Timer timer;

private:
    using serializer_type = http::serializer<false, body_type, http::basic_fields<std::allocator<char>>>;

    // Moves the state by `event` (next_state).
    void move(ServerEvent event) { state_ = next_state(state_, event); }
    // Fills `answer` by `build`, sets its length fields, tells `on_answer` and writes it.
    template <class Build>
    bool answer_with(bool own, Build&& build);
    // The own answer of `respond`, in the message `answer`.
    void build_own(http::status status, std::string_view body, boost::string_view content_type);
    // The length fields and body of the stored answer as its status and the request's method
    // allow; `own` for an answer made here.
    void frame_answer(bool own);
    // The stored answer goes without body (a 1xx, 204 or 304, an answer to HEAD).
    bool bodyless() const;
    // Sends the stored answer, once "100 Continue" is out.
    void start_final();
    // The final answer is out, or failed: the connection ends.
    void on_answer_sent(error_code ec);
    void on_interim_sent(error_code ec);
    // The connection ends: at once, or once what is being written is out.
    void end(error_code ec);
    // Shuts the transport down now.
    void close(error_code ec);
    // `present`: `on_header` and the request line's log come first (not yet shown with an
    // expectation).
    void dispatch_request(bool present);
    // Runs a hook of the request; a hook that throws is answered 503.
    template <class Hook>
    void run_hook(Hook&& hook);
    // `on_header` for each field, and the request line's log.
    void present_header();
    void arm(std::chrono::seconds limit);
    void disarm();

    ServerState state_;
    // The answer, or "100 Continue" before it, while the transport writes it.
    std::optional<serializer_type> serializer_;
    MessageReader<true> reader_;  // feeds the request's bytes to the parser
    BodyPipe pipe_;               // the rest of the request's body, when piped
    // Taken from the request's header, which the owner may take away with the parser: an
    // answer to HEAD carries no body.
    http::verb method_ = http::verb::unknown;
    std::uint64_t timer_generation_ = 0;  // a queued timer handler of an older start is ignored
    error_code pending_error_;            // an end's cause kept until the write completes
};

// ---- Definitions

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
    // The limit holds the connection: a connection that waits for its answer has no other
    // operation pending (it reads nothing more once its request is whole), and still owes it to
    // the peer, or its time limit's answer. disarm() lets go; it is called within a handler or an
    // owner's call that holds the connection. A start replaced or cancelled while its handler
    // was on its way is told by the generation.
    timer.start_on(limit, this->strand, hold(this), [generation = ++timer_generation_](HttpServerT& self) {
        if (generation == self.timer_generation_) self.on_limit();
    });
}

template <class S>
void HttpServerT<S>::disarm() {
    ++timer_generation_;
    timer.cancel();
}

template <class S>
void HttpServerT<S>::on_limit() {
    if (state_.teardown == Teardown::closed) return;
    if (state_.teardown == Teardown::closing) {
        // What is being written did not get out within the grace period: its write is aborted,
        // and its completion ends the connection.
        this->cancel_pending();
        return;
    }
    // The cause is logged as the connection ends, also after an answer on_timeout writes at once.
    if (!pending_error_) pending_error_ = net::error::timed_out;
    if (state_.answerable()) {
        try {
            on_timeout();
        } catch (const std::exception& e) {
            Syslog::log(Syslog::kError, "%s: %s", this->name, e.what());
        } catch (...) {
            Syslog::log(Syslog::kError, "%s: unknown error", this->name);
        }
    }
    end(net::error::timed_out);
}

template <class S>
void HttpServerT<S>::end(error_code ec) {
    if (state_.teardown == Teardown::closed) return;
    if (state_.writing_now()) {
        // The answer (maybe the one on_timeout just made), or "100 Continue", goes out first,
        // within its grace; its completion ends the connection.
        if (ec && !pending_error_) pending_error_ = ec;
        if (state_.teardown == Teardown::none) {
            move(ServerEvent::ending);
            arm(kWriteGrace);
        }
        return;
    }
    close(ec);
}

template <class S>
void HttpServerT<S>::close(error_code ec) {
    disarm();
    move(ServerEvent::ended);
    S::shutdown(ec);
}

template <class S>
void HttpServerT<S>::shutdown(error_code ec) {
    end(ec);
}

template <class S>
void HttpServerT<S>::on_read_end(error_code ec) {
    if (ec == net::error::eof || ec == ssl::error::stream_truncated) {
        // The peer sends no more. A whole request's answer is still written, and so is what is
        // being written; a request that can no longer be whole is given up, unanswered.
        move(ServerEvent::peer_ended);
        if (!state_.owes()) end({});
        return;
    }
    if (state_.teardown != Teardown::closed) move(ServerEvent::read_failed);
    end(ec);
}

template <class S>
bool HttpServerT<S>::on_read(error_code& ec, const net::const_buffer&) {
    if (ec) return false;
    auto& buffer = this->buffer;
    if (!state_.wants_request()) {
        // Bytes after the request (a pipelined one, stray bytes, a refused request's body) are
        // dropped.
        buffer.consume(buffer.size());
        return true;
    }
    bool header_now = false;  // the header completed in this read
    while (buffer.size() > 0 && !reader_.is_done(*parser)) {
        const std::size_t used = reader_.put(*parser, buffer.data(), ec);
        buffer.consume(used);
        if (!ec && state_.request == RequestStage::header && parser->is_header_done()) {
            header_now = true;
            ec = check_header(parser->get());
            const auto& request = parser->get();
            if (!ec && request.version() >= 11 && !reader_.is_done(*parser) && expects_continue(request)) {
                move(ServerEvent::expects_continue);
                run_hook([this] {
                    present_header();
                    on_expect_continue(*parser);
                });
                if (!state_.wants_request()) {
                    // Answered on its header: the body is never wanted.
                    buffer.consume(buffer.size());
                    return true;
                }
            } else if (!ec) {
                move(ServerEvent::header);
            }
        }
        if (ec || used == 0) break;
    }
    if (ec == http::error::need_more) ec = {};
    if (ec) {
        Syslog::log(Syslog::kError, "%s: %s", this->name, ec.message().c_str());
        return false;
    }
    if (!reader_.is_done(*parser)) {
        if constexpr (S::kSplices) {
            // Decided once, as the body's length becomes known. Refused (descriptors or pipe
            // memory used up), the body is read into memory.
            if (header_now && reader_.awaited() >= kPipeMin && pipes_body())
                (void)pipe_.open(static_cast<std::size_t>(reader_.awaited()));
        }
        return true;
    }
    const RequestStage was = state_.request;
    move(ServerEvent::body_in);
    buffer.consume(buffer.size());
    this->pace = ReadPace::stop;  // nothing more of it is wanted
    // A request still being decided on its header is held for continue_body.
    if (state_.request == RequestStage::dispatched) dispatch_request(was == RequestStage::body);
    return true;
}

template <class S>
net::mutable_buffer HttpServerT<S>::direct_space() {
    if (!state_.wants_request() || !reader_.awaits_body()) return {};
    return reader_.body_space(*parser, this->read_step());
}

template <class S>
void HttpServerT<S>::on_direct(std::size_t n) {
    if (state_.wants_request()) reader_.commit_body(*parser, n);
}

template <class S>
BodyPipe* HttpServerT<S>::body_pipe(std::size_t& room) {
    if (!state_.wants_request() || !pipe_.is_open()) return nullptr;
    room = static_cast<std::size_t>(reader_.awaited());
    return &pipe_;
}

template <class S>
void HttpServerT<S>::on_piped(std::size_t n) {
    if (state_.wants_request()) reader_.skip_body(n);
}

template <class S>
bool HttpServerT<S>::on_pipe_full() {
    if (!state_.wants_request()) return false;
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
    method_ = request.method();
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
void HttpServerT<S>::continue_body() {
    assert(this->strand.running_in_this_thread());
    const RequestStage was = state_.request;
    if (was != RequestStage::deciding && was != RequestStage::held) return;
    move(ServerEvent::go);
    if (state_.teardown != Teardown::none) return;  // ending: nothing new starts
    if (was == RequestStage::held) {
        // The body came without waiting for the interim answer, which is left out. The request
        // is whole: it goes on even when the peer has ended its side since.
        dispatch_request(false);
        return;
    }
    if (state_.reading != Reading::open) {
        // The peer has ended its side before its body: the request can never be whole.
        end({});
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
    move(ServerEvent::interim_begins);
    this->send(kContinue, serializer_, false, false, [this](error_code ec) { on_interim_sent(ec); });
}

template <class S>
void HttpServerT<S>::on_interim_sent(error_code ec) {
    move(ServerEvent::interim_sent);
    if (state_.writing == Writing::final) {
        // An answer waited for it.
        if (ec)
            on_answer_sent(ec);  // it cannot follow on a failed stream
        else
            start_final();
        return;
    }
    if (ec) {
        end(ec);
        return;
    }
    if (state_.teardown == Teardown::closing) {
        close(pending_error_);  // it was to end once this was out
        return;
    }
    // The peer ended its side while this went out, before its body: nothing more can come.
    if (state_.reading != Reading::open && !state_.request_whole()) end({});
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
    assert(this->strand.running_in_this_thread());
    if (!state_.answerable()) return false;
    // Nothing is claimed until the answer is made: one that throws leaves the way to another.
    build();
    frame_answer(own);
    on_answer(answer->result(), own);
    move(ServerEvent::answer);
    if (state_.writing == Writing::final) start_final();  // else once "100 Continue" is out
    return true;
}

template <class S>
bool HttpServerT<S>::bodyless() const {
    return answer_body(answer->result_int(), method_ == http::verb::head) != AnswerBody::sized;
}

template <class S>
void HttpServerT<S>::frame_answer(bool own) {
    if (!own) {
        // Every connection closes after its answer, whatever the upstream said of its own.
        const auto [first, last] = answer->equal_range(http::field::connection);
        if (first == last || std::next(first) != last || !beast::iequals(first->value(), "close"))
            answer->set(http::field::connection, "close");
    }
    const bool head = method_ == http::verb::head;
    const AnswerBody kind = answer_body(answer->result_int(), head);
    // A relayed 304 or answer to HEAD keeps the length fields the upstream gave it; an own one
    // says the length of the body it leaves out.
    if (kind == AnswerBody::described && own) answer->content_length(answer->body().size());
    frame_length(*answer, head);
    if (kind != AnswerBody::sized) answer->body().clear();
}

template <class S>
bool HttpServerT<S>::respond(response_type&& message) {
    return answer_with(false, [&] {
        if (!answer || &message != &*answer) answer.emplace(std::move(message));
    });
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
bool HttpServerT<S>::respond(http::status status, std::string_view body, boost::string_view content_type) {
    assert(this->strand.running_in_this_thread());
    if (content_type.empty()) content_type = "text/plain";
    if (!state_.answerable()) return false;
    char head[512];
    const std::size_t head_size = state_.writing == Writing::idle && has_length_field(status)
                                      ? own_head(head, sizeof head, status, body.size(), content_type)
                                      : 0;
    if (head_size == 0) return answer_with(true, [&] { build_own(status, body, content_type); });
    // Most answers are a few hundred bytes that a plain socket takes whole: they go out from
    // their parts, with the header Beast would write for them, and the message, its fields and
    // its body buffer are made only for what the transport does not take now.
    on_answer(status, true);
    move(ServerEvent::answer);
    // An answer to HEAD says the body's length and leaves the body out.
    const std::size_t body_size = method_ == http::verb::head ? 0 : body.size();
    const std::array<net::const_buffer, 2> parts{net::const_buffer(head, head_size),
                                                 net::const_buffer(body.data(), body_size)};
    this->send_parts(
        parts,
        [&]() -> const response_type& {
            build_own(status, body, content_type);
            frame_answer(true);
            return *answer;
        },
        serializer_, method_ == http::verb::head, true, [this](error_code ec) { on_answer_sent(ec); });
    return true;
}

template <class S>
bool HttpServerT<S>::respond(http::status status, const nlohmann::json& value) {
    if (!state_.answerable()) return false;
    const std::string body = value.is_null() ? std::string("{}") : value.dump();
    return respond(status, body, "application/json");
}

template <class S>
bool HttpServerT<S>::respond(const std::exception& error) {
    if (!state_.answerable()) return false;
    nlohmann::json object = nlohmann::json::object();
    object["error"] = error.what();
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
void HttpServerT<S>::start_final() {
    // Most answers fit a plain socket's buffer: written here and now, the connection closes
    // in the same step instead of one turn of the loop later. All of it is then with the
    // socket, its last segment held back to go out with the FIN of that end. What the
    // transport does not take now goes out by a write operation.
    this->send(*answer, serializer_, bodyless(), true, [this](error_code ec) { on_answer_sent(ec); });
}

template <class S>
void HttpServerT<S>::on_answer_sent(error_code ec) {
    move(ServerEvent::answer_sent);
    if (!ec) ec = pending_error_;
    disarm();
    move(ServerEvent::ended);
    this->end_after_write(ec);  // a plain socket closes at once, TLS through its closing handshake
}

extern template class HttpServerT<TcpSession>;
extern template class HttpServerT<TlsSession>;

}  // namespace framework
