#pragma once
// One HTTP/1.1 server connection over a transport (TcpSession or TlsSession): reads
// exactly one request (header up to 16384 bytes, the read buffer's size, however its bytes
// arrive; body up to 1 MiB; a chunked body's trailer section is dropped), hands its fields to `on_header` and the request to `on_request`,
// writes one answer and shuts the connection down (over plain TCP the socket is closed as
// soon as the answer is written). The whole exchange has 15 seconds (for TLS from the end
// of the handshake); then `on_timeout` may answer (a 504, say).
//
// A request whose header asks for "100 Continue" (HTTP/1.1, a body to come) is offered to
// `on_expect_continue` on its header: the interim answer goes out when the owner lets the body
// come, and a request the owner answers there never has its body awaited.
//
// Answers: the first `respond` or `send_file` wins and is written in full; any later
// one is refused (returns false) and never touches the answer being written. `respond`
// may be called from any thread; the write itself runs on the connection's strand, as
// every other completion of the connection does.
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/beast/http.hpp>
#include <boost/utility/string_view.hpp>
#include <nlohmann/json.hpp>

#include "network/http_framing.hpp"
#include "network/namespaces.hpp"
#include "network/tcp_session.hpp"
#include "network/timer.hpp"
#include "network/tls_session.hpp"

namespace framework {

// The header Beast writes for an answer made here (HttpServerT::respond): the status line,
// Content-Type, Cache-Control, Connection and Content-Length, into `out`; 0 when it does not
// fit. Written by hand where the answer goes out at once, since the message would be built
// only to be serialized once.
std::size_t own_head(char* out, std::size_t space, http::status status, std::size_t length,
                     boost::string_view content_type);

// The state of an HttpServerT connection: how far its request has come, and how far its answer.
// The two go on side by side (the body is read while "100 Continue" goes out, and a time limit's
// answer may go out while the request is still read), so the state holds one stage of each, and
// every move of either is written down in next_state.
//
// The request's header is read, then its body. A header that asks for "100 Continue" is offered
// to the owner, who decides while the body is read; a body that is in first is held until the
// owner lets it come. Once the whole request has gone to the hooks, or an answer came on its
// header, nothing more of it is read.
enum class RequestStage {
    reading_header,
    reading_body,  // no "100 Continue" asked for
    deciding,      // "100 Continue" asked for: the owner decides; the body is read meanwhile
    held,          // ... and the body is in: `on_request` waits for `continue_body`
    continued,     // the owner asked for the body: it is read on
    dispatched,    // the request went to the hooks, or was answered on its header
};
// The answer side: "100 Continue" may be going out (`interim`), and an answer made meanwhile
// waits for it (`interim_then_answer`); then the answer is written, once.
enum class AnswerStage { none, interim, interim_then_answer, writing, written };
struct ServerState {
    RequestStage request = RequestStage::reading_header;
    AnswerStage answer = AnswerStage::none;
};
enum class ServerEvent {
    header,            // the request's header is in and checked, without "100 Continue"
    expects_continue,  // ... asking for "100 Continue"
    body_in,           // the whole request is in
    body_asked,        // the owner lets the body come (continue_body)
    answered_early,    // an answer came while the owner decided, or while the body came after it
    interim_pending,   // "100 Continue" did not go out whole at once: its write is under way
    answer_waits,      // an answer is to be written while "100 Continue" still is
    interim_written,   // "100 Continue" is out (or failed)
    answer_begins,     // the answer's first byte is about to go
    answer_written,    // the answer is out (or failed, or the transport could take nothing)
};
// The state after `event` in `state`; the same state for an event that has nothing to do there.
ServerState next_state(ServerState state, ServerEvent event);

template <class S>
class HttpServerT : public S {
public:
    using error_code = boost::system::error_code;
    using body_type = http::basic_dynamic_body<beast::basic_multi_buffer<std::allocator<char>>>;
    using parser_type = http::parser<true, body_type>;
    using response_type = http::message<false, body_type, http::basic_fields<std::allocator<char>>>;

    static constexpr std::chrono::seconds kTimeLimit{15};
    // How long an answer may still take once the time limit has passed.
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
    explicit HttpServerT(Args&&... args)
        : S(std::forward<Args>(args)...), timer(this->get_context()) {}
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
    // The request's body of known length is read straight into its place.
    net::mutable_buffer direct_space() override;
    void on_direct(std::size_t n) override;
    // Over plain TCP, the rest of a large body goes into a pipe when the owner wants it there.
    BodyPipe* body_pipe(std::size_t& room) override;
    void on_piped(std::size_t n) override;
    bool on_pipe_full() override;
    // Cancels the timer and shuts the transport down; while an answer is being written
    // the shutdown waits for the write's completion.
    void shutdown(error_code ec) override;

    std::shared_ptr<HttpServerT> shared_from_this() {
        return std::static_pointer_cast<HttpServerT>(S::shared_from_this());
    }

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
    // ("HTTP/1.1 100 Continue", through the transport), or, when the body came without waiting,
    // `on_request` follows at once. Nothing after an answer.
    void continue_body();
    virtual void on_timeout() {}
    // The owner relays the request's body over a socket as it is: a large body of a plain
    // connection may then stay out of memory, in a pipe that `take_body_pipe` hands on. The
    // request's body holds the bytes before the pipe's.
    virtual bool pipes_body() const { return false; }
    BodyPipe take_body_pipe() { return std::move(pipe_); }
    // The answer has been claimed and is about to be written (the client may have it before
    // `respond` returns): `own` for an answer made here, false for a relayed message.
    virtual void on_answer(http::status status, bool own) {}
    // An answer has been made (by this connection or its time limit); on the strand.
    bool is_answered() const { return answered_.load(); }

    std::optional<parser_type> parser;
    std::optional<response_type> answer;
    Timer timer;

private:
    bool claim_answer() { return !answered_.exchange(true); }
    // Claims the answer, lets `build` fill in `answer`, sets its length fields, tells
    // `on_answer` and writes it; a `build` that throws gives the claim back.
    template <class Build>
    bool answer_with(bool own, Build&& build);
    void write_answer();
    // The own answer of `respond`, in the message `answer`.
    void build_own(http::status status, std::string_view body, boost::string_view content_type);
    // The length fields and body of the stored answer as its status and the request's method
    // allow; `own` for an answer made here.
    void frame_answer(bool own);
    // `respond` on the connection's strand: claims the answer and sends it at once, its header
    // written by hand, as far as the transport takes it now.
    bool respond_now(http::status status, std::string_view body, boost::string_view content_type);
    // Before an answer's first byte: false when the transport can carry nothing more.
    bool begin_write();
    // Sends the stored answer (the transport's `send`), once "100 Continue" is out.
    void start_write();
    // The answer is out, or failed: the connection ends.
    void on_write(error_code ec);
    // `present`: `on_header` and the request line's log come first (not yet shown with an
    // expectation).
    void dispatch_request(bool present);
    // Runs a hook of the request; a hook that throws is answered 503.
    template <class Hook>
    void run_hook(Hook&& hook);
    // `on_header` for each field, and the request line's log.
    void present_header();
    // The header asks for "100 Continue": offers it to `on_expect_continue`.
    void start_expectation();
    void on_continue_written(error_code ec);
    void arm(std::chrono::seconds limit);
    void disarm();
    void on_timer();

    using serializer_type = http::serializer<false, body_type, http::basic_fields<std::allocator<char>>>;

    // Moves the state by `event` (next_state).
    void move(ServerEvent event) { state_ = next_state(state_, event); }
    // The request's bytes are still wanted: its header, or its body before it went to the hooks.
    bool reading_request() const {
        return parser && state_.request != RequestStage::held && state_.request != RequestStage::dispatched;
    }
    // "100 Continue" is being written: an answer must wait for it.
    bool interim_writing() const {
        return state_.answer == AnswerStage::interim || state_.answer == AnswerStage::interim_then_answer;
    }

    std::atomic<bool> answered_{false};  // an answer was claimed (by any thread)
    // The answer, or "100 Continue" before it, while the transport writes it; on the strand.
    std::optional<serializer_type> serializer_;
    framework::MessageReader<true> reader_;      // feeds the request's bytes to the parser
    // Facts of the request and of its answer that hold whatever the stage.
    bool head_ = false;                  // the request is HEAD: its answer carries no body
    bool bodyless_ = false;              // the stored answer goes without body (HEAD, 304)
    bool pipe_tried_ = false;            // a pipe was asked for this request's body (once only)
    BodyPipe pipe_;                      // the rest of the request's body, when piped
    // The rest is touched on the strand only.
    ServerState state_;
    // The time limit has passed: the timer's next expiry aborts a write still under way.
    bool expired_ = false;
    // The transport was shut down: at any stage (the client's end, a failed read, the time
    // limit), and an answer may still be written after it.
    bool finished_ = false;
    std::uint64_t timer_generation_ = 0; // a queued timer handler of an older start is ignored
    error_code pending_error_;           // a shutdown cause kept until the write completes
};

extern template class HttpServerT<TcpSession>;
extern template class HttpServerT<TlsSession>;

}  // namespace framework
