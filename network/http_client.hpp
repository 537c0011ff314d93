#pragma once
// One outgoing HTTP/1.1 request and its answer, over a plain or a TLS transport: the
// HttpxClient interface (network/httpx_client.hpp), what it promises included.
//
// Every handler of a client runs on the transport's strand, so `callback` runs there
// too; an owner that shares state with other connections locks it itself. The client
// is kept alive by its pending handlers even when the owner has let go.
//
// The request's state and its moves are network/client_state; whatever it sends leaves by the
// session's one way out. The member templates are defined below: the program's two transports
// are instantiated once, in http_client.cpp; a test instantiates them over its scripted
// transport.
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>
#include <boost/utility/string_view.hpp>
#include <nlohmann/json.hpp>

#include "common/syslog.hpp"
#include "network/http_framing.hpp"
#include "network/httpx_client.hpp"
#include "network/namespaces.hpp"
#include "network/socket_option.hpp"
#include "network/body_pipe.hpp"
#include "network/client_state.hpp"
#include "network/tcp_session.hpp"
#include "network/timer.hpp"
#include "network/tls_session.hpp"
#include "network/url.hpp"

namespace framework {

// True when the serialized request (start line, fields, body) surely fits one TCP segment of
// the smallest size every peer accepts (536 bytes).
bool fits_one_segment(const HttpxClient::request_type& req);
// The request over transport S: TcpSession or TlsSession (client side).
template <class S>
class HttpClientT : public HttpxClient, public S {
public:
    using error_code = boost::system::error_code;
    using endpoint_type = net::ip::tcp::endpoint;

    static constexpr std::chrono::seconds kConnectTime{10};
    static constexpr std::chrono::seconds kAnswerTime{10};
    // An answer's header must fit the read buffer, however its bytes arrive.
    static constexpr std::uint32_t kHeaderLimit = S::kBufferSize;
    static constexpr std::uint64_t kBodyLimit = 1048576;
    // The unsent bytes a socket takes of a body drained from its pipe: it asks for more as it
    // sends (its writability waits for them to fall below this).
    static constexpr int kPipedUnsent = 65536;

    // `transport_args` are the transport's own: none for plain TCP, the client TLS settings
    // for TLS.
    template <class... TransportArgs>
    HttpClientT(const char* name, net::io_context& io, TransportArgs&&... transport_args)
        : S(io, std::forward<TransportArgs>(transport_args)...), timer(io) {
        set_name(name);
    }
    ~HttpClientT() override = default;

    using HttpxClient::send;
    bool send(http::verb verb, const Url& url, std::string_view body, fields_type&& fields,
              int version) override;
    using HttpxClient::forward;
    bool forward(const Url& url, request_type&& req, BodyPipe&& tail) override;
    void cancel(error_code ec) override;

protected:
    bool on_connect(error_code& ec) override;
    bool on_read(error_code& ec, const net::const_buffer& data) override;
    // The answer's body of known length is read straight into its place.
    net::mutable_buffer direct_space() override;
    void on_direct(std::size_t n) override;
    void on_closed() override { resume_connect(); }

    // The times run out; on the strand. What the timer's handlers run; a test drives them directly.
    void on_connect_timeout(std::uint64_t gen);
    void on_answer_timeout(std::uint64_t gen);
    // The number of the request under way, which the time-outs are given.
    std::uint64_t request_number() const { return gen; }

private:
    using Event = ClientEvent;
    using Stage = ClientStage;
    using serializer_type = http::serializer<true, typename request_type::body_type, typename request_type::fields_type>;

    // One request: its message, what sends it and the rest of its body in a pipe. Held by the
    // client while it is under way and by a write still pending on it, so that a new request
    // never touches what an old write is still sending.
    struct Exchange {
        Exchange(request_type&& message, BodyPipe&& rest, bool inline_steps)
            : request(std::move(message)), tail(std::move(rest)), at_once(inline_steps) {}
        request_type request;
        std::optional<serializer_type> serializer;
        BodyPipe tail;
        // forward's request: its steps run inline where they can.
        const bool at_once;
    };

    void set_name(const char* name);
    bool check_url(const Url& url);
    // What `send` and `forward` share; `now` and `tail` are forward's.
    bool submit(const Url& url, request_type&& req, bool now, BodyPipe&& tail);
    // Where to connect and what to send, handed to the strand by `submit`.
    void start(std::uint64_t number, std::string host, std::string port, std::vector<endpoint_type> endpoints,
               std::shared_ptr<Exchange> exchange);
    // The request (its message and the pipe's bytes after it) has been written, or its write
    // failed: the answer is awaited.
    void on_sent(std::uint64_t gen, error_code ec);
    // Moves the state on `event`: false when the stage did not change.
    bool move(Event event) {
        const Stage was = state.stage;
        state = next_state(state, event);
        return state.stage != was;
    }
    bool is_head() const { return exchange && exchange->request.method() == http::verb::head; }
    void on_resolve(std::uint64_t gen, const error_code& ec, const net::ip::tcp::resolver::results_type& results);
    // A TLS stream carries one connection at a time: the next one waits until the last one's
    // handshake, write and closing handshake have ended.
    bool stream_busy() const;
    void resume_connect();
    void connect_next(std::uint64_t gen);
    void on_connect_attempt(std::uint64_t gen, error_code ec);
    void do_cancel(error_code ec, std::uint64_t upto);
    void stop_transport(error_code ec);
    void new_parser();
    void on_failure();
    void on_response_impl(response_type&& answer);
    // Starts the timer for `time`; when it runs out, `Expire(gen)` on the strand. The handler
    // holds the request's number only, which the timer stores without an allocation.
    template <void (HttpClientT::*Expire)(std::uint64_t)>
    void start_timer(std::chrono::seconds time);

    // Made for the first host name to look up: a request to an address needs none.
    std::optional<net::ip::tcp::resolver> resolver;
    std::optional<http::response_parser<http::dynamic_body>> parser;
    MessageReader<false> reader;  // feeds the answer's bytes to `parser`
    std::shared_ptr<Exchange> exchange;
    Timer timer;

    // Numbers the requests as `send` and `forward` make them, on the caller's thread.
    std::atomic<std::uint64_t> requests{0};

    // Strand-only state of the request under way.
    ClientState state;
    // The number of the request under way, or of the last one cancelled before it started:
    // a handler of an older request, and the start of a request up to this one, do nothing.
    std::uint64_t gen = 0;
    std::vector<endpoint_type> endpoints;  // tried in order within the connect time
    std::size_t next_endpoint = 0;
};

// ---- Definitions

template <class S>
void HttpClientT<S>::set_name(const char* name) {
    if (!name) return;
    const std::size_t size = ::strnlen(name, sizeof(this->name) - 1);
    std::memcpy(this->name, name, size);
    this->name[size] = '\0';
}

template <class S>
bool HttpClientT<S>::check_url(const Url& url) {
    if ((url.proto & (Url::kHttp | Url::kHttps)) != 0 && url.is_valid()) return true;
    Syslog::log(Syslog::kError, "%s: invalid URL: %s", this->name, url.text.c_str());
    return false;
}

template <class S>
bool HttpClientT<S>::send(http::verb verb, const Url& url, std::string_view body, fields_type&& fields,
                          int version) {
    if (!check_url(url)) return false;
    request_type req;
    req.method(verb);
    // An empty path is the root: a request line needs a target.
    req.target(Url::encode(url.path.empty() ? std::string_view("/") : std::string_view(url.path)));
    req.version(version);

    const bool trace = Syslog::get_log_level() >= Syslog::kDebug3;
    const std::string& host = url.host.empty() ? url.address : url.host;
    if (body.empty()) {
        if (trace)
            Syslog::log(Syslog::kDebug3, "%s: %s %s:%s%s HTTP/%.1f", this->name,
                        std::string(http::to_string(verb)).c_str(), host.c_str(), url.port.c_str(),
                        url.path.c_str(), version / 10.0);
    } else {
        if (trace)
            Syslog::log(Syslog::kDebug3, "%s: %s %s:%s%s HTTP/%.1f, %zu byte(s)", this->name,
                        std::string(http::to_string(verb)).c_str(), host.c_str(), url.port.c_str(),
                        url.path.c_str(), version / 10.0, body.size());
        if (Syslog::get_log_level() >= Syslog::kDebug5)
            Syslog::log(Syslog::kDebug5, "%s: >>> %s", this->name, std::string(body).c_str());
        auto space = req.body().prepare(body.size());
        net::buffer_copy(space, net::buffer(body.data(), body.size()));
        req.body().commit(body.size());
    }
    for (const auto& [name, value] : fields) {
        req.set(beast::string_view(name.data(), name.size()), beast::string_view(value.data(), value.size()));
        if (trace)
            Syslog::log(Syslog::kDebug3, "%s: %.*s: '%.*s'", this->name, static_cast<int>(name.size()), name.data(),
                        static_cast<int>(value.size()), value.data());
    }
    return submit(url, std::move(req), false, BodyPipe());
}

template <class S>
bool HttpClientT<S>::forward(const Url& url, request_type&& req, BodyPipe&& tail) {
    return submit(url, std::move(req), true, std::move(tail));
}

template <class S>
bool HttpClientT<S>::submit(const Url& url, request_type&& req, bool now, BodyPipe&& tail) {
    if (!check_url(url)) return false;
    if constexpr (!S::kSplices) {
        // A TLS record is sealed in the process: the pipe's bytes join the body.
        if (tail.is_open() && !tail.move_to(req.body())) {
            Syslog::log(Syslog::kError, "%s: the request's body was lost from its pipe", this->name);
            return false;
        }
    }
    if (tail.size() == 0) tail.close();
    if (req.version() > 10) {
        const std::string& host = url.host.empty() ? url.address : url.host;
        set_field(req, http::field::host, host + ":" + url.port);
        set_field(req, http::field::connection, "close");
    } else if (req.find(http::field::connection) != req.end()) {
        // HTTP/1.0 closes unless asked otherwise: a client's keep-alive must not hold the answer.
        set_field(req, http::field::connection, "close");
    }
    // Transfer codings of the incoming request are not kept: its body is whole here, or in the pipe.
    frame_request_length(req, req.body().size() + tail.size());
    auto stored = std::make_shared<Exchange>(std::move(req), std::move(tail), now);

    std::string host;
    std::vector<endpoint_type> eps;
    if (url.is_address_literal())
        eps = url.endpoints();
    else
        host = url.host;
    const std::uint64_t number = ++requests;
    auto go = [self = hold(this), number, host = std::move(host), port = url.port, eps = std::move(eps),
               stored = std::move(stored)]() mutable {
        self->start(number, std::move(host), std::move(port), std::move(eps), std::move(stored));
    };
    // A later request is posted, never run inline: a caller inside `callback` is still in
    // the middle of the previous exchange, whose transport is shut down when that handler
    // returns. A first one has nothing to wait for.
    if (now && number == 1)
        net::dispatch(this->strand, std::move(go));
    else
        net::post(this->strand, std::move(go));
    return true;
}

template <class S>
void HttpClientT<S>::start(std::uint64_t number, std::string host, std::string port, std::vector<endpoint_type> eps,
                           std::shared_ptr<Exchange> stored) {
    if (number <= gen) return;  // cancelled before it started: never reaches the callback
    const std::uint64_t g = gen = number;
    // A pipe of the last request that a write may still be draining goes no further.
    if (exchange) exchange->tail.close();
    move(Event::start);
    exchange = std::move(stored);
    parser.reset();
    endpoints = std::move(eps);
    next_endpoint = 0;
    if (host.empty()) {
        on_resolve(g, {}, {});
        return;
    }
    if (!resolver) resolver.emplace(this->get_context());
    resolver->async_resolve(host, port,
                            net::bind_executor(this->strand, [self = hold(this), g](
                                                                 const error_code& ec,
                                                                 const net::ip::tcp::resolver::results_type& results) {
                                self->on_resolve(g, ec, results);
                            }));
}

template <class S>
template <void (HttpClientT<S>::*Expire)(std::uint64_t)>
void HttpClientT<S>::start_timer(std::chrono::seconds time) {
    timer.start_on(time, this->strand, this->weak_from_this(),
                   [g = gen](auto& session) { (static_cast<HttpClientT&>(session).*Expire)(g); });
}

template <class S>
void HttpClientT<S>::on_resolve(std::uint64_t g, const error_code& ec,
                                const net::ip::tcp::resolver::results_type& results) {
    // A cancel that came after the look-up had already completed stops here too.
    if (g != gen || state.stage != Stage::resolving) return;
    if (ec == net::error::operation_aborted) return;
    if (ec) {
        Syslog::log(Syslog::kError, "%s: %s", this->name, ec.message().c_str());
        on_failure();
        return;
    }
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    if (endpoints.empty()) {
        on_failure();
        return;
    }
    move(Event::resolved);
    start_timer<&HttpClientT::on_connect_timeout>(kConnectTime);
    if (stream_busy()) {
        move(Event::stream_busy);  // the last connection is still closing: within the connect time
        return;
    }
    connect_next(g);
}

template <class S>
bool HttpClientT<S>::stream_busy() const {
    // A plain socket is closed and opened again at once; a TLS stream keeps the state of
    // its connection until every operation on it has completed.
    if constexpr (S::kRenewsAtOnce)
        return false;
    else
        return state.pending != StreamWork::none || this->is_closing();
}

template <class S>
void HttpClientT<S>::resume_connect() {
    if (state.stage != Stage::waiting || stream_busy()) return;
    // Not from inside the transport's own closing steps. A second resume posted before this
    // one runs finds the stage moved on.
    net::post(this->strand, [self = hold(this), g = gen] {
        if (g == self->gen && self->move(Event::stream_free)) self->connect_next(g);
    });
}

template <class S>
void HttpClientT<S>::connect_next(std::uint64_t g) {
    const bool first_attempt = next_endpoint == 0;
    const endpoint_type& ep = endpoints[next_endpoint++];
    if (Syslog::get_log_level() >= Syslog::kDebug)
        Syslog::log(Syslog::kDebug, "%s: connecting to %s/%s:%u", this->name, S::kTransportName,
                    ep.address().to_string().c_str(), static_cast<unsigned>(ep.port()));
    // A failed attempt's connection, or the last request's, makes way (nothing is pending on a
    // TLS stream here: stream_busy).
    this->renew(first_attempt);
    // The TCP connection is made here, so that a name with several addresses can try them in
    // turn; the transport takes over once one answers (or the last one fails).
    this->stream.async_connect(ep,
                               net::bind_executor(this->strand, [self = hold(this), g](error_code ec) {
                                   self->on_connect_attempt(g, ec);
                               }),
                               exchange->at_once);
}

template <class S>
void HttpClientT<S>::on_connect_attempt(std::uint64_t g, error_code ec) {
    if (g != gen || state.stage != Stage::connecting) return;  // timed out or cancelled meanwhile
    if (ec == net::error::operation_aborted) return;
    if (ec && next_endpoint < endpoints.size()) {
        if (Syslog::get_log_level() >= Syslog::kDebug) Syslog::log(Syslog::kDebug, "%s: %s", this->name, ec.message().c_str());
        connect_next(g);
        return;
    }
    // on_connect reports the handshake's end, even at once for a failed connect.
    move(Event::connected);
    this->handshake(ec);
}

template <class S>
bool HttpClientT<S>::on_connect(error_code& ec) {
    move(Event::handshake_ended);
    // Cancelled or timed out while the connection was completing: stop silently.
    if (state.stage != Stage::handshaking) {
        resume_connect();
        return false;
    }
    if (ec) {
        if (ec != net::error::operation_aborted) on_failure();
        return false;
    }
    Exchange& out = *exchange;
    // Nagle's algorithm holds back only a segment sent while an earlier one is unacknowledged:
    // a request within the smallest segment size leaves at once without switching it off (a TLS
    // transport switched it off at its handshake: its records go out in several writes).
    if (out.tail.is_open() || !fits_one_segment(out.request)) this->set_no_delay();
    if constexpr (S::kSplices) {
        if (out.tail.is_open()) {
            // Without a mark the socket takes the whole pipe at once, and what the window does
            // not let out yet is sent as the upstream acknowledges, on the CPU that takes the
            // acknowledgement. On one host that is the upstream's own, in its reads: our sending
            // slowed it down (1 MB bodies: upstream 91% busy, p99 38-45 ms; with the mark 56% and
            // 19-27 ms, the sending on our loops). Refused, the kernel's own pace.
            error_code ignored;
            this->stream.set_option(IntegerOption<IPPROTO_TCP, TCP_NOTSENT_LOWAT>(kPipedUnsent), ignored);
        }
    }
    new_parser();
    move(Event::handshaken);
    start_timer<&HttpClientT::on_answer_timeout>(kAnswerTime);
    // A request the transport takes whole now needs no write operation nor its turn of the
    // loop; what it did not take is written from where it is kept (a body is never copied). The
    // write's handler holds the exchange: a later request never touches what it sends. A failed
    // write is taken up on the loop's next turn, not inside the connection's own start.
    S::send(out.request, out.serializer, false, false,
               [self = hold(this), held = exchange, g = gen](error_code wec) {
                   if (wec)
                       net::post(self->strand, [self, g, wec] { self->on_sent(g, wec); });
                   else
                       self->on_sent(g, wec);
               },
               out.tail.is_open() ? &out.tail : nullptr);
    return true;
}

template <class S>
void HttpClientT<S>::on_sent(std::uint64_t g, error_code ec) {
    move(Event::write_ended);
    if (g == gen) {
        exchange->tail.close();
        if (!ec)
            move(Event::written);
        else if (ec != net::error::operation_aborted)
            do_cancel(ec, g);
    }
    resume_connect();
}

template <class S>
void HttpClientT<S>::new_parser() {
    parser.emplace();
    reader.start(*parser, kHeaderLimit, kBodyLimit);
    parser->skip(is_head());  // the answer to HEAD has no body, whatever its length fields say
}

template <class S>
net::mutable_buffer HttpClientT<S>::direct_space() {
    if (!state.exchanging() || !parser) return {};
    if (!reader.awaits_body()) return {};
    return reader.body_space(*parser, this->read_step());
}

template <class S>
void HttpClientT<S>::on_direct(std::size_t n) {
    if (!parser || reader.is_done(*parser)) return;
    reader.commit_body(*parser, n);
    // A server that has answered closes the connection right after: its end is most likely
    // in already.
    if (reader.is_done(*parser)) this->pace = ReadPace::now;
}

template <class S>
bool HttpClientT<S>::on_read(error_code& ec, const net::const_buffer& data) {
    if (!state.exchanging() || !parser) return false;
    if (!ec) {
        const bool was_done = reader.is_done(*parser);
        net::const_buffer rest = data;
        std::size_t used = 0;
        while (rest.size() > 0) {
            if (reader.is_done(*parser)) {
                used += rest.size();  // after the answer: read on until the end, keep nothing
                break;
            }
            error_code pe;
            const std::size_t n = reader.put(*parser, rest, pe);
            used += n;
            rest += n;
            if (pe == http::error::need_more) break;
            if (pe) {
                this->buffer.consume(used);
                ec = pe;
                on_failure();
                return false;
            }
            // An interim answer (100 Continue, 103 Early Hints) is not the answer.
            if (reader.is_done(*parser) && parser->get().result_int() / 100 == 1) {
                new_parser();
                continue;
            }
            if (n == 0) break;
        }
        this->buffer.consume(used);
        // A server that has answered closes the connection right after: its end is most
        // likely in already.
        if (!was_done && reader.is_done(*parser)) this->pace = ReadPace::now;
        return true;
    }
    // The read ended. Only a real end of stream ends an answer delimited by the close:
    // a time-out, a cancel or a reset leaves it incomplete.
    // (An end of stream that follows our own shutdown is the server answering that, not
    // the end of its answer.)
    if (!reader.is_done(*parser) && parser->got_some() && ec == net::error::eof && state.stage != Stage::stopping) {
        error_code ignored;
        parser->put_eof(ignored);
    }
    if (reader.is_done(*parser))
        on_response_impl(parser->release());
    else
        on_failure();
    return false;
}

template <class S>
void HttpClientT<S>::on_connect_timeout(std::uint64_t g) {
    if (g != gen || !move(Event::connect_timeout)) return;
    Syslog::log(Syslog::kWarning, "%s: closed by timeout on connection", this->name);
    stop_transport(error_code(ETIMEDOUT, boost::system::system_category()));
    on_failure();
}

template <class S>
void HttpClientT<S>::on_answer_timeout(std::uint64_t g) {
    if (g != gen || !move(Event::answer_timeout)) return;
    Syslog::log(Syslog::kWarning, "%s: closed by timeout", this->name);
    // The read then ends and delivers what it has.
    stop_transport(error_code(ETIMEDOUT, boost::system::system_category()));
}

template <class S>
void HttpClientT<S>::cancel(error_code ec) {
    // Taken here, so that a request made just before (its start still queued on the
    // strand, as when `send` and `cancel` are both called from `callback`) is the one
    // cancelled.
    const std::uint64_t upto = requests.load();
    net::dispatch(this->strand, [self = hold(this), ec, upto] { self->do_cancel(ec, upto); });
}

template <class S>
void HttpClientT<S>::do_cancel(error_code ec, std::uint64_t upto) {
    if (upto > gen) {
        // The request under way, if any, is an older one that has already answered; the
        // requests up to `upto` never start.
        gen = upto;
        return;
    }
    const Stage from = state.stage;
    if (!move(Event::cancel)) {
        // Stopped already (a time-out, an earlier cancel): the new cause is logged as the
        // transport's shutdown logs it, and nothing else changes.
        if (state.stage == Stage::stopping) stop_transport(ec);
        return;
    }
    if (from == Stage::resolving) {
        // Never reaches the callback; no connection was made.
        timer.cancel();
        if (resolver) resolver->cancel();
        return;
    }
    // Before the exchange it never reaches the callback; during it the read ends and delivers.
    stop_transport(ec);
}

template <class S>
void HttpClientT<S>::stop_transport(error_code ec) {
    timer.cancel();
    if (resolver) resolver->cancel();
    // A pipe a write is still draining goes no further.
    if (exchange) exchange->tail.close();
    this->shutdown(ec);
}

template <class S>
void HttpClientT<S>::on_failure() {
    on_response_impl(made_up_failure());
}

template <class S>
void HttpClientT<S>::on_response_impl(response_type&& answer) {
    move(Event::answered);
    try {
        timer.cancel();
        const unsigned status = answer.result_int();
        const std::size_t size = answer.body().size();
        Syslog::log(status == 200 ? Syslog::kDebug : Syslog::kWarning, "%s: status %d, %zu byte(s)", this->name,
                    static_cast<int>(status), size);
        if (Syslog::get_log_level() >= Syslog::kDebug5 && size > 0)
            Syslog::log(Syslog::kDebug5, "%s: <<< %s", this->name, beast::buffers_to_string(answer.body().data()).c_str());
        if (!callback) return;
        // Handed on, the answer may be relayed: its length fields say what its body is.
        frame_length(answer, is_head());
        callback(std::move(answer));
    } catch (const std::exception& e) {
        Syslog::log(Syslog::kError, "%s: on_response: %s", this->name, e.what());
    } catch (...) {
        Syslog::log(Syslog::kError, "%s: on_response: unknown error", this->name);
    }
}

extern template class HttpClientT<TcpSession>;
extern template class HttpClientT<TlsSession>;

}  // namespace framework
