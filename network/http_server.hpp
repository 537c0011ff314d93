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
    void start_write();
    // Writes the stored answer but its first `sent` bytes, which have gone out already.
    void write_rest(std::size_t sent);
    // The rest of the serializer's answer, once the socket took less than all of it.
    void write_paced();
    void write_async();
    void on_write(error_code ec);
    void dispatch_request();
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

    std::atomic<bool> answered_{false};  // an answer was claimed (by any thread)
    std::optional<serializer_type> serializer_;  // the answer being written, on the strand
    framework::MessageReader<true> reader_;      // feeds the request's bytes to the parser
    bool header_checked_ = false;        // check_header has seen the request's header
    bool head_ = false;                  // the request is HEAD: its answer carries no body
    bool bodyless_ = false;              // the stored answer goes without body (HEAD, 304)
    bool pipe_tried_ = false;            // a pipe was asked for this request's body
    BodyPipe pipe_;                      // the rest of the request's body, when piped
    // The rest is touched on the strand only.
    bool dispatched_ = false;            // the request went to the hooks
    bool written_ = false;               // the claimed answer's write has completed
    // The request's "100 Continue": none asked for; the owner decides on the header (the body
    // is read meanwhile, but `on_request` waits); the body was asked for.
    enum class Expectation { none, deciding, continued };
    Expectation expectation_ = Expectation::none;
    bool interim_writing_ = false;       // "100 Continue" is being written: an answer waits for it
    bool answer_waiting_ = false;        // an answer came while it was
    bool expired_ = false;               // the time limit has passed
    bool finished_ = false;              // the transport was shut down
    std::uint64_t timer_generation_ = 0; // a queued timer handler of an older start is ignored
    error_code pending_error_;           // a shutdown cause kept until the write completes
};

extern template class HttpServerT<TcpSession>;
extern template class HttpServerT<TlsSession>;

}  // namespace framework
