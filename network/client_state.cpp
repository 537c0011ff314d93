/*
 * Computes each move of one request's state. next_state first updates what is pending on the
 * stream from the event, then hands the stage to next_stage. The pending update reads the stage
 * before it moves, so connected and handshaken set new work only when they arrive in connecting
 * and handshaking.
 */
#include "network/client_state.hpp"

namespace framework {
namespace {

ClientStage next_stage(ClientStage stage, ClientEvent event) {
    using Stage = ClientStage;
    using Event = ClientEvent;
    // start is checked before the stage, so a new request restarts from any stage, done and
    // stopping included.
    if (event == Event::start) return Stage::resolving;
    switch (stage) {
        case Stage::idle:
        case Stage::done:
            return stage;  // nothing is under way: every event is late
        case Stage::resolving:
            if (event == Event::resolved) return Stage::connecting;
            break;
        case Stage::waiting:
            if (event == Event::stream_free) return Stage::connecting;
            if (event == Event::connect_timeout) return Stage::done;
            break;
        case Stage::connecting:
            if (event == Event::stream_busy) return Stage::waiting;
            if (event == Event::connected) return Stage::handshaking;
            if (event == Event::connect_timeout) return Stage::done;
            break;
        case Stage::handshaking:
            if (event == Event::handshaken) return Stage::sending;
            if (event == Event::connect_timeout) return Stage::done;
            break;
        case Stage::sending:
            if (event == Event::written) return Stage::reading;
            if (event == Event::answer_timeout || event == Event::cancel) return Stage::stopping;
            break;
        case Stage::reading:
            if (event == Event::answer_timeout || event == Event::cancel) return Stage::stopping;
            break;
        // stopping ignores every event but start and answered, which is handled below; a repeated
        // cancel leaves the stage as it is, and do_cancel reads that as "stopped already".
        case Stage::stopping:
            break;
    }
    // Before the exchange a cancel ends the request; any stage but idle ends with an answer.
    if (event == Event::cancel && (stage == Stage::resolving || stage == Stage::waiting ||
                                   stage == Stage::connecting || stage == Stage::handshaking))
        return Stage::done;
    // For example, a time-out that ends stopping delivers its answer, and a failure while
    // resolving ends the request here.
    if (event == Event::answered) return Stage::done;
    return stage;
}

}  // namespace

ClientState next_state(ClientState state, ClientEvent event) {
    // What is pending on the stream follows its operations, whatever the stage.
    switch (event) {
        case ClientEvent::connected:
            if (state.stage == ClientStage::connecting) state.pending = StreamWork::handshake;
            break;
        case ClientEvent::handshake_ended:
            // Only the work it ends is cleared, so a stray handshake_ended cannot clear a pending
            // write.
            if (state.pending == StreamWork::handshake) state.pending = StreamWork::none;
            break;
        case ClientEvent::handshaken:
            if (state.stage == ClientStage::handshaking) state.pending = StreamWork::write;
            break;
        case ClientEvent::write_ended:
            if (state.pending == StreamWork::write) state.pending = StreamWork::none;
            break;
        default:
            break;
    }
    // The stage moves last, because the pending updates above test the stage the event arrived in.
    state.stage = next_stage(state.stage, event);
    return state;
}

}  // namespace framework
