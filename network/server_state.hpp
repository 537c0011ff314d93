#pragma once
// The state of an HTTP server connection (HttpServerT) and every move it makes, in one
// transition function. Four parts go on side by side, each through its own stages:
//
// - the request: its header is read, then its body. A header that asks for "100 Continue" is
//   offered to the owner, who decides while the body is read; a body that is in first is held
//   until the owner lets it come. The whole request goes to the owner once, or it is refused
//   (answered before it was whole) and the rest of it is not wanted;
// - reading: open, half-closed by the peer (it sends no more and may still read: the answer a
//   whole request is owed still goes out), done (a read failed, or the transport ended);
// - writing: "100 Continue" may go out first (`interim`), and a final answer made meanwhile waits
//   for it (`interim_then_final`); then the final answer is written, once;
// - teardown: the connection is ending (`closing`: what is being written finishes within a
//   grace period, nothing new starts), and then ended (`closed`: the transport is shut down,
//   nothing more goes out).
#include <cstdint>

namespace framework {

enum class RequestStage : std::uint8_t {
    header,      // its header is being read
    body,        // its body is being read; no "100 Continue" asked for
    deciding,    // "100 Continue" asked for: the owner decides; a body sent meanwhile is read
    held,        // ... and the body is in: the request waits for the owner's go
    continued,   // the owner let the body come: it is read on
    dispatched,  // the whole request went to the owner
    refused,     // answered before it went to the owner: the rest of it is not wanted
};
enum class Reading : std::uint8_t { open, half_closed, done };
enum class Writing : std::uint8_t { idle, interim, interim_then_final, final, written };
enum class Teardown : std::uint8_t { none, closing, closed };

struct ServerState {
    RequestStage request = RequestStage::header;
    Reading reading = Reading::open;
    Writing writing = Writing::idle;
    Teardown teardown = Teardown::none;

    // The whole request is in (with the owner, or held for its go).
    bool request_whole() const { return request == RequestStage::held || request == RequestStage::dispatched; }
    // The request's bytes are still wanted: its header, or its body before it is whole.
    bool wants_request() const {
        return request == RequestStage::header || request == RequestStage::body ||
               request == RequestStage::deciding || request == RequestStage::continued;
    }
    // Something is being written: "100 Continue" or the final answer.
    bool writing_now() const {
        return writing == Writing::interim || writing == Writing::interim_then_final || writing == Writing::final;
    }
    // A final answer may still be made: none was, and the connection is not ending.
    bool answerable() const {
        return (writing == Writing::idle || writing == Writing::interim) && teardown == Teardown::none;
    }
    // The connection must stay for what it owes the peer: a write under way, or the answer a
    // whole request awaits.
    bool owes() const { return writing_now() || (request_whole() && answerable()); }
};

enum class ServerEvent : std::uint8_t {
    header,            // the request's header is in and checked, without "100 Continue"
    expects_continue,  // ... asking for "100 Continue"
    body_in,           // the whole request is in
    go,                // the owner lets the body come
    interim_begins,    // "100 Continue" starts out
    interim_sent,      // ... and is out (or failed)
    answer,            // a final answer is made (by the owner, or for the time limit)
    answer_sent,       // the final answer is out (or failed)
    peer_ended,        // the peer's end of stream
    read_failed,       // a read failed: the peer is gone
    ending,            // the connection is to end: what is under way finishes, nothing new starts
    ended,             // the transport is shut down
};

// The state after `event` in `state`; the same state for an event that has nothing to do there
// (an answer once one was made, a second "go").
ServerState next_state(ServerState state, ServerEvent event);

}  // namespace framework
