#pragma once
// The state of one outgoing request (HttpClientT) and every move it makes, in one transition
// function.
//
// A request starts (from any stage: a new request leaves the last one's handlers behind by its
// number) and looks its host up; once the addresses are known it connects (after waiting, within
// the connect time, for a TLS stream whose last connection is still busy), makes the transport's
// handshake, sends the request and reads the answer. A time-out or a cancel before the exchange
// ends the request (a time-out with the made-up 503, a cancel without callback); during the
// exchange it shuts the transport down and the read's end delivers what it has (`stopping`: an
// end of stream is then ours, not the end of the answer).
//
// Beside the stage, what is still pending on the stream: a handshake or the request's write
// outlives the stage that started it (a time-out or a cancel does not wait for it), and a TLS
// stream takes no new connection until it has ended.
#include <cstdint>

namespace framework {

enum class ClientStage : std::uint8_t { idle, resolving, waiting, connecting, handshaking, sending, reading, stopping, done };
enum class StreamWork : std::uint8_t { none, handshake, write };

struct ClientState {
    ClientStage stage = ClientStage::idle;
    StreamWork pending = StreamWork::none;

    // The request and its answer are under way on a connection.
    bool exchanging() const {
        return stage == ClientStage::sending || stage == ClientStage::reading || stage == ClientStage::stopping;
    }
};

enum class ClientEvent : std::uint8_t {
    start,             // a request begins
    resolved,          // its addresses are known
    stream_busy,       // the stream still carries the last connection
    stream_free,       // ... no longer
    connected,         // a TCP connection is made: the transport's handshake begins
    handshake_ended,   // the handshake's completion has run (the connection is ready, or failed)
    handshaken,        // the transport is ready: the request's write begins
    write_ended,       // the request's write has completed (written, failed or aborted)
    written,           // the request is written in full
    answered,          // an answer, the server's or the made-up one, is delivered
    connect_timeout,   // the connect time ran out
    answer_timeout,    // the time for the exchange ran out
    cancel,            // the owner (or a failed write) abandons the request
};

// The state after `event`; the same stage for an event that has nothing to do in it (a late
// completion, a time-out or cancel that lost the race).
ClientState next_state(ClientState state, ClientEvent event);

}  // namespace framework
