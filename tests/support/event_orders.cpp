/*
 * Drives the HTTP server connection and the outgoing client request through scripted orders of
 * events over a Wire, with no sockets and no waiting timers, and checks the rules after each
 * order. ServerWorld and ClientWorld each build one connection on a thread-local loop and report
 * the events possible now. They apply one event at a time, settling the loop after each; finish
 * lets the world go quiet, then checks what was written and what the owner saw. every_order walks
 * all orders depth first by replaying each prefix in a fresh world, either to list what can follow
 * or to finish and check.
 */
#include "support/event_orders.hpp"

#include <algorithm>
#include <charconv>
#include <memory>
#include <string_view>

#include <boost/beast/core/buffers_to_string.hpp>

#include "network/http_client.hpp"
#include "network/http_server.hpp"
#include "support/scripted_transport.hpp"

namespace scripted {
namespace {

using framework::Syslog;

// The loop every run of this thread uses: made once, since making one costs its epoll and timer
// descriptors. A run leaves it with nothing to do (a run that does not is a fault it reports).
net::io_context& loop() {
    // One loop per thread, so worlds on different threads never share it; worlds keep a reference
    // to it, which stays valid because a thread_local outlives them.
    thread_local net::io_context io;
    return io;
}

// Runs what the loop has ready until nothing is.
void settle(net::io_context& io) {
    // The cap of 1000 rounds stops a handler that keeps re-posting work from hanging the test.
    // restart is needed because poll leaves the context stopped once it runs out of work, and a
    // stopped context runs nothing more until restarted.
    for (int i = 0; i < 1000; ++i) {
        io.restart();
        if (io.poll() == 0) return;
    }
}

// ---- Server

// What the owner saw and did, kept beyond the connection's life.
struct ServerRecord {
    // The counters let check spot hooks called more than once: more than one offer or hand-on is a
    // fault.
    int offered = 0;    // on_expect_continue calls
    int handed_on = 0;  // on_request calls
    int timeouts = 0;   // on_timeout calls
    std::string body;   // the body handed on
    // These three flags are ORed with each respond result, so a later refused respond cannot clear
    // an earlier taken answer; check adds them to count the final answers taken.
    bool answered = false;   // the owner's answer to the request was taken
    bool refused = false;    // the owner's refusal on the header was taken
    bool limit_answered = false;
    // The owner holds the connection while it has a decision or an answer to make, as a role
    // holds it while it asks elsewhere.
    std::shared_ptr<void> hold;
    // apply(owner) moves both fields out before running the action; clearing them ends the hold,
    // so the connection can end.
    std::function<void()> pending;  // that decision or answer
};

// The 404 body written on refusal; check compares the written body with it byte for byte.
constexpr std::string_view kRefusal = "no";

// Cycles through 23 characters from `first`, so a shifted or cut body differs from the expected
// one. For example, body_of(10, 'k') is "klmnopqrst".
std::string body_of(std::size_t size, char first) {
    std::string body(size, ' ');
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>(first + i % 23);
    return body;
}

// The owner under test: its hooks record into the world's ServerRecord and decide per the
// scenario. AtOnce picks the Session kind, with sends that go at once or only by operations.
template <bool AtOnce>
class ServerConnection : public framework::HttpServerT<Session<AtOnce>> {
public:
    using Base = framework::HttpServerT<Session<AtOnce>>;
    using typename Base::parser_type;
    using typename Base::response_type;

    // Keeps references to the world's scenario and record, so its hooks write straight into what
    // check reads.
    ServerConnection(std::shared_ptr<Wire> wire, const ServerScenario& scenario, ServerRecord& record)
        : Base(std::move(wire), false), scenario_(scenario), record_(record) {}

    // The time limit's timer, without its wait.
    void expire() {
        // Stands in for the timer firing: on_limit runs on the strand with a shared self, so the
        // connection stays alive until the handler has run.
        net::dispatch(this->strand, [self = std::static_pointer_cast<ServerConnection>(this->shared_from_this())] {
            self->on_limit();
        });
    }

protected:
    // Goes on with the body or refuses per the scenario, at once or later, as decide chooses.
    void on_expect_continue(parser_type&) override {
        ++record_.offered;
        decide(scenario_.refuse ? Decision::refuse : Decision::go);
    }
    void on_request(parser_type& parser) override {
        ++record_.handed_on;
        // Copies the whole body received, so check can compare it with the body the peer sent.
        record_.body = beast::buffers_to_string(parser.get().body().data());
        decide(Decision::answer);
    }
    void on_timeout() override {
        ++record_.timeouts;
        // respond reports whether the 504 was taken. Without limit_answers the hook writes
        // nothing, and check then lets the connection end with no answer.
        if (scenario_.limit_answers)
            record_.limit_answered = this->respond(http::status::gateway_timeout, "late", "") || record_.limit_answered;
    }

private:
    enum class Decision { go, refuse, answer };

    // With in_hook the action runs at once, inside the hook. Otherwise it is parked in the record
    // with a strong hold, so the connection waits, alive, for a ServerEvent::owner.
    void decide(Decision decision) {
        auto self = std::static_pointer_cast<ServerConnection>(this->shared_from_this());
        auto act = [self, decision] {
            // Back on the connection's strand, as an owner that worked elsewhere comes back.
            net::dispatch(self->strand, [self, decision] { self->act(decision); });
        };
        if (scenario_.in_hook) {
            act();
            return;
        }
        record_.hold = self;
        record_.pending = std::move(act);
    }
    // Carries out a parked or immediate decision: go lets the body come, refuse answers 404 with
    // kRefusal, and answer relays a 200 of answer_size bytes.
    void act(Decision decision) {
        switch (decision) {
            case Decision::go:
                this->continue_body();
                break;
            case Decision::refuse:
                record_.refused = this->respond(http::status::not_found, kRefusal, "") || record_.refused;
                break;
            case Decision::answer: {
                // A relayed answer, as the proxy relays an upstream's.
                response_type answer{http::status::ok, 11};
                // answer_size is 40 when sends take only part, so a partial take can cut the
                // answer; it is 2 otherwise.
                beast::ostream(answer.body()) << body_of(scenario_.answer_size, 'a');
                record_.answered = this->respond(std::move(answer)) || record_.answered;
                break;
            }
        }
    }

    const ServerScenario& scenario_;
    ServerRecord& record_;
};

// One HTTP message read off the output.
struct Written {
    unsigned status = 0;  // 0: cut before its status line was whole
    std::string body;
    bool whole = false;   // its header and all its body are there
};

// Splits what the connection wrote into messages: false with `fault` when it is not messages.
// The last one may be cut short.
bool read_messages(std::string_view out, std::vector<Written>& messages, std::string& fault) {
    // Each message must begin with "HTTP/1.1 "; the next line compares only as much as out holds.
    // So a tail such as "HTTP/1" passes as a message cut short.
    constexpr std::string_view kStart = "HTTP/1.1 ";
    while (!out.empty()) {
        Written m;
        if (out.substr(0, kStart.size()) != kStart.substr(0, std::min(out.size(), kStart.size()))) {
            fault = "not an answer: [" + std::string(out.substr(0, 80)) + "]";
            return false;
        }
        const std::size_t head_end = out.find("\r\n\r\n");
        // The status is the three digits after "HTTP/1.1 ", e.g. 100 from "HTTP/1.1 100 Continue".
        // With fewer than 12 bytes it stays 0.
        if (out.size() >= 12) std::from_chars(out.data() + 9, out.data() + 12, m.status);
        // No blank line means the header was cut. It is pushed with whole false and parsing stops,
        // so it can only be the last message.
        if (head_end == std::string_view::npos) {
            messages.push_back(m);
            return true;
        }
        std::size_t length = 0;
        // The header is searched for the exact text "Content-Length: ", whose 16 characters are
        // skipped. With no such header the length stays 0, as for an interim answer.
        const std::size_t at = out.substr(0, head_end).find("Content-Length: ");
        if (at != std::string_view::npos) std::from_chars(out.data() + at + 16, out.data() + head_end, length);
        const std::string_view rest = out.substr(head_end + 4);
        m.body = std::string(rest.substr(0, length));
        // whole holds only when all the promised bytes follow; otherwise body keeps what arrived.
        m.whole = rest.size() >= length;
        messages.push_back(m);
        // Moves past this message's body; if the body was short, out becomes empty and the loop
        // ends.
        out = rest.substr(std::min(length, rest.size()));
    }
    return true;
}

// Owns the wire, the record and a weak view of one server connection for one run.
class ServerWorld {
public:
    explicit ServerWorld(const ServerScenario& scenario)
        : scenario_(scenario), io_(loop()), wire_(std::make_shared<Wire>(io_)), body_(body_of(10, 'k')) {
        wire_->takes_at_once = scenario.takes_at_once;
        request_ = "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body_.size()) + "\r\n" +
                   (scenario.expect ? "Expect: 100-continue\r\n" : "") + "\r\n";
        if (scenario.at_once)
            start<true>();
        else
            start<false>();
        // Runs the connection's first work, so possible() already sees what accept started.
        settle(io_);
    }
    // A world whose order was cut short (a prefix, run to learn what can follow it) goes quiet
    // too, so that nothing of it is left on the loop the next run uses.
    ~ServerWorld() {
        // Quieting here means a cut-short prefix leaves nothing behind. Dropping pending and hold
        // releases the world's strong references, and settle runs whatever that releases on the
        // shared loop.
        if (!finished_) quiet();
        record_.pending = nullptr;
        record_.hold.reset();
        settle(io_);
    }

    // The events that can happen now.
    std::vector<ServerEvent> possible() const {
        // The peer sends nothing after it ended or reset. Body halves follow the header, at most
        // two (coalesced counts as both). Peer and limit events need a live connection, the limit
        // at most twice, and takes need a write under way.
        std::vector<ServerEvent> out;
        const bool gone = connection_.expired();
        if (!header_sent_ && !wire_->peer_reset && !wire_->peer_ended) out.push_back(ServerEvent::header);
        if (header_sent_ && parts_sent_ < 2 && !wire_->peer_reset && !wire_->peer_ended) out.push_back(ServerEvent::body);
        if (!wire_->peer_ended && !wire_->peer_reset && !gone) out.push_back(ServerEvent::peer_end);
        if (!wire_->peer_reset && !gone) out.push_back(ServerEvent::peer_reset);
        if (record_.pending) out.push_back(ServerEvent::owner);
        if (!gone && limits_ < 2) out.push_back(ServerEvent::limit);
        if (wire_->write) {
            out.push_back(ServerEvent::take_part);
            out.push_back(ServerEvent::take_all);
        }
        return out;
    }

    // Applies `event`, unless it cannot happen now.
    void apply(ServerEvent event) {
        const auto now = possible();
        // Skips an event that cannot happen now, as the header promises, so an order replayed past
        // its point does nothing.
        if (std::find(now.begin(), now.end(), event) == now.end()) return;
        switch (event) {
            case ServerEvent::header:
                if (header_sent_) return;
                header_sent_ = true;
                if (scenario_.coalesced) {
                    // Counting both halves as sent keeps body events from ever following a
                    // coalesced header.
                    parts_sent_ = 2;
                    wire_->send(request_ + body_);
                } else {
                    wire_->send(request_);
                }
                break;
            case ServerEvent::body:
                if (!header_sent_ || parts_sent_ >= 2) return;
                // Splits the 10-byte body as "klmno" then "pqrst".
                wire_->send(parts_sent_ == 0 ? body_.substr(0, body_.size() / 2) : body_.substr(body_.size() / 2));
                ++parts_sent_;
                break;
            case ServerEvent::peer_end:
                wire_->end();
                break;
            case ServerEvent::peer_reset:
                wire_->reset();
                break;
            case ServerEvent::owner:
                if (record_.pending) {
                    // A moved-from std::function is left valid but unspecified, so pending is
                    // nulled explicitly. hold stays local until the end of this block, keeping the
                    // connection alive while the action dispatches its own shared self.
                    auto act = std::move(record_.pending);
                    record_.pending = nullptr;
                    auto hold = std::move(record_.hold);
                    act();
                }
                break;
            case ServerEvent::limit:
                if (limits_ >= 2) return;
                ++limits_;
                // A second limit while a write is under way means the grace ran out mid-write, so
                // check no longer requires the answer to be written whole.
                if (limits_ == 2 && wire_->write) grace_cut_ = true;
                expire();
                break;
            case ServerEvent::take_part:
                wire_->take(3);
                break;
            case ServerEvent::take_all:
                wire_->take();
                break;
        }
        // Settling after each event lets the connection react before the next possible() is asked.
        settle(io_);
    }

    // The world goes quiet, then the rules are checked.
    std::string finish() {
        quiet();
        return check();
    }

private:
    // The peer takes whatever is written, the owner acts, time passes, until the connection ends.
    void quiet() {
        // finished_ is set first so the destructor does not quiet again. Writes are drained first,
        // then the owner acts, and only then does time pass, for at most 40 steps.
        finished_ = true;
        for (int step = 0; step < 40; ++step) {
            if (wire_->write) {
                apply(ServerEvent::take_all);
            } else if (record_.pending) {
                apply(ServerEvent::owner);
            } else if (!connection_.expired()) {
                // Only time is left to end it: the limit, then any grace after it.
                ++limits_;
                expire();
                settle(io_);
            } else {
                break;
            }
        }
    }

    template <bool AtOnce>
    void start() {
        // The world keeps only a weak reference, so check can require that the connection really
        // ended. expire_ hides the template type and does nothing once the connection is gone.
        auto connection = std::make_shared<ServerConnection<AtOnce>>(wire_, scenario_, record_);
        connection_ = connection;
        expire_ = [weak = std::weak_ptr<ServerConnection<AtOnce>>(connection)] {
            if (auto c = weak.lock()) c->expire();
        };
        connection->accept();
    }
    void expire() { expire_(); }

    std::string check() {
        std::string fault;
        const auto add = [&](const std::string& what) { fault += what + "; "; };
        std::vector<Written> messages;
        std::string parse_fault;
        // A parse fault is recorded but the check goes on with the messages read before it.
        if (!read_messages(wire_->outbound, messages, parse_fault)) add(parse_fault);
        int interims = 0, finals = 0;
        const Written* final_answer = nullptr;
        for (const Written& m : messages) {
            // final_answer is set before the status test, so even a cut message after a final
            // answer counts as written after it.
            if (final_answer) add("written after the final answer");
            if (m.status == 0) continue;  // cut short (a reset, a write aborted)
            if (m.status == 100) {
                ++interims;
            } else {
                ++finals;
                final_answer = &m;
            }
        }
        if (interims > 1) add("more than one interim answer");
        if (interims > 0 && !scenario_.expect) add("an interim answer nobody asked for");
        if (finals > 1) add("more than one final answer");
        if (record_.handed_on > 1) add("the request was handed on " + std::to_string(record_.handed_on) + " times");
        if (record_.offered > 1) add("the header was offered " + std::to_string(record_.offered) + " times");
        if (record_.handed_on == 1 && record_.body != body_) add("the body handed on is not the body sent");

        // All the bytes of one request: header plus the 10-byte body. Once the wire has taken that
        // many, the connection read the request whole.
        const std::size_t whole = request_.size() + body_.size();
        const bool reset = wire_->peer_reset;
        // The three flags add as 0 or 1 each, so made counts final answers taken.
        const int made = record_.answered + record_.refused + record_.limit_answered;
        if (made > 1) add("more than one final answer was taken");
        // A request that came whole, with nobody gone, is handed on or refused with an answer;
        // only the time limit may end it otherwise, when it has no answer to give.
        if (wire_->taken >= whole && !reset && record_.handed_on == 0 && made == 0 &&
            !(record_.timeouts > 0 && !scenario_.limit_answers))
            add("a whole request was neither handed on nor answered");
        // The answer made is the one written, whole, while the peer reads.
        if (made == 1 && !reset && !grace_cut_) {
            // This is checked only without a reset or a grace cut, since either can stop the
            // answer mid-write.
            if (!final_answer || !final_answer->whole) {
                add("the answer made was not written whole");
            } else if (record_.answered && (final_answer->status != 200 ||
                                            final_answer->body != body_of(scenario_.answer_size, 'a'))) {
                add("the answer written is not the owner's");
            } else if (record_.refused && (final_answer->status != 404 || final_answer->body != kRefusal)) {
                add("the refusal written is not the owner's");
            } else if (record_.limit_answered && final_answer->status != 504) {
                add("the time limit's answer is not the one written");
            }
        }
        // A final answer on the wire with no flag set was written without the owner's respond
        // taking it.
        if (made == 0 && finals > 0) add("a final answer nobody made");
        if (!connection_.expired()) add("the connection did not end");
        if (!wire_->idle()) add("an operation was left pending on the stream");
        if (!wire_->closed) add("the stream was left open");
        // stopped() is true only once the loop ran out of work, so a read, write or timer still
        // registered leaves it running.
        io_.restart();
        io_.poll();
        if (!io_.stopped()) add("work was left registered with the loop");
        if (fault.empty()) return fault;
        // The raw output is appended so a failing order can be read.
        return fault + "written [" + wire_->outbound + "]";
    }

    const ServerScenario& scenario_;
    net::io_context& io_;
    std::shared_ptr<Wire> wire_;
    ServerRecord record_;
    std::weak_ptr<void> connection_;
    std::function<void()> expire_;
    std::string request_;  // the header
    std::string body_;
    bool header_sent_ = false;
    int parts_sent_ = 0;
    // Limits applied through apply, which caps it at two; the second one marks the grace after the
    // first.
    int limits_ = 0;
    bool grace_cut_ = false;  // the grace after the limit ran out on a write under way
    bool finished_ = false;
};

// ---- Client

template <bool AtOnce>
class ClientConnection : public framework::HttpClientT<Session<AtOnce>> {
public:
    using Base = framework::HttpClientT<Session<AtOnce>>;
    // Runs on the wire's loop and uses the wire as its stream.
    explicit ClientConnection(std::shared_ptr<Wire> wire) : Base("client", wire->io, wire) {}
    // The time of the stage under way runs out, without the timer's wait.
    void expire(bool connecting) {
        // Calls the connect or answer timeout with the current request_number, as a timer for the
        // request under way would.
        net::dispatch(this->strand, [self = std::static_pointer_cast<ClientConnection>(this->shared_from_this()),
                                     connecting] {
            if (connecting)
                self->on_connect_timeout(self->request_number());
            else
                self->on_answer_timeout(self->request_number());
        });
    }
};

// Owns the wire and one outgoing POST, and records each callback to check it.
class ClientWorld {
public:
    explicit ClientWorld(const ClientScenario& scenario)
        : scenario_(scenario), io_(loop()), wire_(std::make_shared<Wire>(io_)) {
        wire_->takes_at_once = scenario.takes_at_once;
        // Content-Length 6 is the size of "answer". Without it the answer ends only when the
        // server ends.
        answer_head_ = "HTTP/1.1 200 OK\r\n" +
                       std::string(scenario.with_length ? "Content-Length: 6\r\n" : "") + "\r\n";
        answer_body_ = "answer";
        if (scenario.at_once)
            start<true>();
        else
            start<false>();
        settle(io_);
    }
    ~ClientWorld() {
        if (!finished_) quiet();
        // Drops the world's only strong reference; settle then lets the client's remaining
        // handlers run so it can be destroyed.
        client_ = nullptr;
        settle(io_);
    }

    std::vector<ClientEvent> possible() const {
        std::vector<ClientEvent> out;
        // A connect that waits can be accepted or refused.
        if (wire_->connect) {
            out.push_back(ClientEvent::connected);
            out.push_back(ClientEvent::refused);
        }
        if (wire_->write) {
            out.push_back(ClientEvent::take_part);
            out.push_back(ClientEvent::take_all);
        }
        // Server events need a connect that started and completed on a stream not yet closed.
        const bool open = wire_->connect_started && !wire_->connect && !wire_->closed;
        if (open && !head_sent_ && !wire_->peer_reset && !wire_->peer_ended) out.push_back(ClientEvent::answer_head);
        if (open && head_sent_ && !body_sent_ && !wire_->peer_reset && !wire_->peer_ended)
            out.push_back(ClientEvent::answer_body);
        if (open && !wire_->peer_ended && !wire_->peer_reset) out.push_back(ClientEvent::server_end);
        if (open && !wire_->peer_reset) out.push_back(ClientEvent::server_reset);
        if (!cancelled_) out.push_back(ClientEvent::cancel);
        // Cancel and limit come at most once each through apply.
        if (limits_ < 1) out.push_back(ClientEvent::limit);
        return out;
    }

    void apply(ClientEvent event) {
        const auto now = possible();
        if (std::find(now.begin(), now.end(), event) == now.end()) return;
        switch (event) {
            case ClientEvent::connected:
                wire_->accept_connect();
                break;
            case ClientEvent::refused:
                wire_->accept_connect(net::error::connection_refused);
                break;
            case ClientEvent::take_part:
                wire_->take(5);
                break;
            case ClientEvent::take_all:
                wire_->take();
                break;
            case ClientEvent::answer_head:
                head_sent_ = true;
                wire_->send(answer_head_);
                break;
            case ClientEvent::answer_body:
                body_sent_ = true;
                wire_->send(answer_body_);
                break;
            case ClientEvent::server_end:
                wire_->end();
                break;
            case ClientEvent::server_reset:
                wire_->reset();
                break;
            case ClientEvent::cancel:
                if (cancelled_) return;
                cancelled_ = true;
                // A cancel before the connect started, or while it waits, counts as before the
                // exchange, and check then accepts no callback.
                cancelled_before_exchange_ = !wire_->connect_started || wire_->connect.operator bool();
                client_->cancel(net::error::operation_aborted);
                break;
            case ClientEvent::limit:
                ++limits_;
                // Once a connect started and completed this passes false, the answer's timeout.
                // Otherwise it passes true, the connect's: before any connect, for example.
                expire_(wire_->connect_started && !wire_->connect ? false : true);
                break;
        }
        settle(io_);
    }

    std::string finish() {
        quiet();
        return check();
    }

private:
    // The server takes what is written, time passes, until the request has its answer.
    void quiet() {
        finished_ = true;
        for (int step = 0; step < 40; ++step) {
            // Completes a waiting connect, drains the request, then, if no callback came, lets the
            // stage's time run out once.
            if (wire_->connect) {
                apply(ClientEvent::connected);
            } else if (wire_->write) {
                apply(ClientEvent::take_all);
            } else if (calls_ == 0 && !limit_quiet_) {
                // Only time is left: the stage's time runs out.
                limit_quiet_ = true;
                // Picks the answer's timeout while a started connection is open, and the connect's
                // otherwise.
                expire_(wire_->connect_started && !wire_->closed ? false : true);
                settle(io_);
            } else {
                break;
            }
        }
    }

    template <bool AtOnce>
    void start() {
        auto client = std::make_shared<ClientConnection<AtOnce>>(wire_);
        // The callback writes into this world, which the destructor's release of the client and
        // settle serve before the world goes.
        client->callback = [this](framework::HttpxClient::response_type&& answer) {
            ++calls_;
            status_ = answer.result_int();
            body_ = beast::buffers_to_string(answer.body().data());
        };
        weak_ = client;
        expire_ = [weak = std::weak_ptr<ClientConnection<AtOnce>>(client)](bool connecting) {
            if (auto c = weak.lock()) c->expire(connecting);
        };
        client_ = client;
        // The 12-byte body "request body" matches the Content-Length: 12 that check expects.
        framework::HttpxClient::request_type request{http::verb::post, "/r", 11};
        beast::ostream(request.body()) << "request body";
        client->forward(framework::Url("http://127.0.0.1:8/r"), std::move(request));
    }

    std::string check() {
        std::string fault;
        const auto add = [&](const std::string& what) { fault += what + "; "; };
        if (calls_ > 1) add("the callback came " + std::to_string(calls_) + " times");
        // No callback is allowed only after a cancel before the exchange.
        if (calls_ == 0 && !cancelled_before_exchange_) add("the callback never came");
        if (calls_ == 1 && status_ == 200) {
            // A sized answer is whole with its body; one without length ends with the server's end.
            const bool whole = scenario_.with_length ? head_sent_ && body_sent_ : head_sent_ && wire_->peer_ended;
            const std::string expected = body_sent_ ? answer_body_ : std::string();
            if (!whole || body_ != expected) add("an answer handed on that the server did not send whole");
        } else if (calls_ == 1 && !(status_ == 503 && body_.empty())) {
            add("an answer that is neither the server's nor the made-up one");
        }
        // The request goes out once, as it was made, or the start of it.
        const std::string request =
            "POST /r HTTP/1.1\r\nHost: 127.0.0.1:8\r\nConnection: close\r\nContent-Length: 12\r\n\r\nrequest body";
        // What was written must be a prefix of the exact request: a request cut by a reset passes,
        // while an extra or changed byte fails.
        if (wire_->outbound.size() > request.size() || request.compare(0, wire_->outbound.size(), wire_->outbound) != 0)
            add("the request is not written as it was made");
        // The strong reference goes first, so the weak one shows whether anything else still holds
        // the client.
        client_ = nullptr;
        settle(io_);
        if (!weak_.expired()) add("the client did not end");
        if (!wire_->idle()) add("an operation was left pending on the stream");
        if (wire_->connect_started && !wire_->closed) add("the stream was left open");
        io_.restart();
        io_.poll();
        if (!io_.stopped()) add("work was left registered with the loop");
        if (fault.empty()) return fault;
        return fault + "written [" + wire_->outbound + "]";
    }

    const ClientScenario& scenario_;
    net::io_context& io_;
    std::shared_ptr<Wire> wire_;
    std::shared_ptr<framework::HttpxClient> client_;
    std::weak_ptr<void> weak_;
    std::function<void(bool)> expire_;
    std::string answer_head_, answer_body_;
    bool head_sent_ = false, body_sent_ = false;
    bool cancelled_ = false, cancelled_before_exchange_ = false;
    int limits_ = 0;
    bool limit_quiet_ = false;
    int calls_ = 0;
    unsigned status_ = 0;
    std::string body_;
    bool finished_ = false;
};

// Each prefix shorter than depth is run once to list its next events, and each of those is tried
// in turn. A prefix with none, or at depth, is a complete order, run again from scratch to finish,
// then visited. With depth 0, each scenario gives one order: the empty one, run to quiet. Returns
// the count of complete orders.
template <class Event, class Scenario, class Run>
std::size_t every_order(std::span<const Scenario> scenarios, std::size_t depth, Run run,
                        const std::function<void(const Scenario&, std::span<const Event>, const std::string&)>& visit) {
    std::size_t count = 0;
    for (const Scenario& scenario : scenarios) {
        std::vector<Event> order;
        // Depth first: each prefix is run anew to learn what can follow it.
        std::function<void()> walk = [&] {
            std::vector<Event> next;
            if (order.size() < depth) run(scenario, std::span<const Event>(order), &next);
            if (next.empty()) {
                visit(scenario, order, run(scenario, std::span<const Event>(order), nullptr));
                ++count;
                return;
            }
            for (const Event e : next) {
                order.push_back(e);
                walk();
                order.pop_back();
            }
        };
        walk();
    }
    return count;
}

}  // namespace

// For example, an at-once stream taking 7, with expect and coalesced, gives "plain, takes 7,
// expect, coalesced, answer 40".
std::string ServerScenario::describe() const {
    return std::string(at_once ? "plain" : "tls-like") + ", takes " +
           (takes_at_once ? std::to_string(*takes_at_once) : std::string("all")) + (expect ? ", expect" : "") +
           (coalesced ? ", coalesced" : "") + (refuse ? ", refuses" : "") + (in_hook ? ", in hook" : "") +
           (limit_answers ? ", limit answers" : "") + ", answer " + std::to_string(answer_size);
}

std::string ClientScenario::describe() const {
    return std::string(at_once ? "plain" : "tls-like") + ", takes " +
           (takes_at_once ? std::to_string(*takes_at_once) : std::string("all")) +
           (with_length ? ", sized answer" : ", answer to the end");
}

std::string run_server(const ServerScenario& scenario, std::span<const ServerEvent> events,
                       std::vector<ServerEvent>* next) {
    // The world is destroyed on return; for a prefix run, its destructor quiets it first.
    ServerWorld world(scenario);
    for (const ServerEvent e : events) world.apply(e);
    if (next) {
        *next = world.possible();
        return {};
    }
    return world.finish();
}

std::string run_client(const ClientScenario& scenario, std::span<const ClientEvent> events,
                       std::vector<ClientEvent>* next) {
    ClientWorld world(scenario);
    for (const ClientEvent e : events) world.apply(e);
    if (next) {
        *next = world.possible();
        return {};
    }
    return world.finish();
}

std::size_t every_server_order(
    std::span<const ServerScenario> scenarios, std::size_t depth,
    const std::function<void(const ServerScenario&, std::span<const ServerEvent>, const std::string&)>& visit) {
    return every_order<ServerEvent>(scenarios, depth, run_server, visit);
}

std::size_t every_client_order(
    std::span<const ClientScenario> scenarios, std::size_t depth,
    const std::function<void(const ClientScenario&, std::span<const ClientEvent>, const std::string&)>& visit) {
    return every_order<ClientEvent>(scenarios, depth, run_client, visit);
}

// Gives 96 scenarios: 4 stream kinds, 6 expect, coalesced and refuse choices, and 4 owner choices.
std::vector<ServerScenario> server_scenarios() {
    std::vector<ServerScenario> out;
    for (const bool at_once : {true, false})
        for (const std::optional<std::size_t> takes : {std::optional<std::size_t>(), std::optional<std::size_t>(7),
                                                       std::optional<std::size_t>(0)}) {
            // A stream that sends only by operations gets only the unset send size.
            if (!at_once && takes) continue;  // nothing goes at once on such a stream
            for (const bool expect : {true, false})
                for (const bool coalesced : {false, true})
                    for (const bool refuse : {false, true}) {
                        if (refuse && !expect) continue;  // only a header with an expectation is decided on
                        for (const bool in_hook : {false, true})
                            for (const bool limit_answers : {false, true}) {
                                ServerScenario s;
                                s.at_once = at_once;
                                s.takes_at_once = takes;
                                s.expect = expect;
                                s.coalesced = coalesced;
                                s.refuse = refuse;
                                s.in_hook = in_hook;
                                s.limit_answers = limit_answers;
                                // 40 bytes where sends take part, so a partial take cuts the
                                // answer; 2 otherwise.
                                s.answer_size = takes ? 40 : 2;
                                out.push_back(s);
                            }
                    }
        }
    return out;
}

// Gives 8 scenarios: 4 stream kinds, with and without an answer length.
std::vector<ClientScenario> client_scenarios() {
    std::vector<ClientScenario> out;
    for (const bool at_once : {true, false})
        for (const std::optional<std::size_t> takes : {std::optional<std::size_t>(), std::optional<std::size_t>(7),
                                                       std::optional<std::size_t>(0)}) {
            if (!at_once && takes) continue;
            // The braced values follow the field order: at_once, takes_at_once, with_length.
            for (const bool with_length : {true, false}) out.push_back({at_once, takes, with_length});
        }
    return out;
}

}  // namespace scripted
