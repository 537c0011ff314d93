/*
 * Works out a server connection's next state from one event on a copy of the current one, touching
 * only the parts that event concerns. An event that does not fit the current stage changes
 * nothing, so a repeated or late event is harmless.
 */
#include "network/server_state.hpp"

namespace framework {

ServerState next_state(ServerState state, ServerEvent event) {
    using R = RequestStage;
    using W = Writing;
    // References into the local copy, so that the returned `state` carries the changes.
    auto& request = state.request;
    auto& writing = state.writing;
    switch (event) {
        case ServerEvent::header:
            if (request == R::header) request = R::body;
            break;
        case ServerEvent::expects_continue:
            if (request == R::header) request = R::deciding;
            break;
        case ServerEvent::body_in:
            // Without a pending decision the whole request goes out at once; while the owner still
            // decides it is held for "go".
            if (request == R::body || request == R::continued)
                request = R::dispatched;
            else if (request == R::deciding)
                request = R::held;
            break;
        case ServerEvent::go:
            if (request == R::deciding)
                request = R::continued;
            else if (request == R::held)
                request = R::dispatched;
            break;
        case ServerEvent::interim_begins:
            if (writing == W::idle && state.teardown == Teardown::none) writing = W::interim;
            break;
        case ServerEvent::interim_sent:
            if (writing == W::interim)
                writing = W::idle;
            else if (writing == W::interim_then_final)
                writing = W::final;
            break;
        case ServerEvent::answer:
            if (!state.answerable()) break;
            // An answer made while "100 Continue" is still going out waits for it: interim becomes
            // interim_then_final, and interim_sent then turns that into final.
            writing = writing == W::interim ? W::interim_then_final : W::final;
            // An answer before dispatch, say during body, marks the request refused.
            if (request != R::dispatched) request = R::refused;
            break;
        case ServerEvent::answer_sent:
            if (writing == W::final) writing = W::written;
            break;
        case ServerEvent::peer_ended:
            if (state.reading == Reading::open) state.reading = Reading::half_closed;
            break;
        case ServerEvent::read_failed:
            state.reading = Reading::done;
            break;
        case ServerEvent::ending:
            if (state.teardown == Teardown::none) state.teardown = Teardown::closing;
            break;
        case ServerEvent::ended:
            // Ending the transport also ends reading, whatever its stage.
            state.teardown = Teardown::closed;
            state.reading = Reading::done;
            break;
    }
    return state;
}

}  // namespace framework
