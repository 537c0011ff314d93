// The outgoing request's state: every stage against every event, and what is pending on the
// stream through time-outs and cancels.
#include <gtest/gtest.h>

#include <initializer_list>
#include <iterator>

#include "network/client_state.hpp"

namespace {

using framework::ClientEvent;
using framework::ClientStage;

// Every stage against every event: the legal moves, and for each stage what a time-out, a
// cancel and a late completion (one whose operation belongs to an earlier stage, or that
// lost the race to a time-out or cancel) do there.
TEST(HttpClientStages, EveryEventInEveryStageMovesAsWrittenDown) {
    using S = ClientStage;
    using E = ClientEvent;
    constexpr S I = S::idle, R = S::resolving, W = S::waiting, C = S::connecting, H = S::handshaking,
                Se = S::sending, Rd = S::reading, St = S::stopping, D = S::done;
    const S stages[] = {I, R, W, C, H, Se, Rd, St, D};
    const E events[] = {E::start,   E::resolved, E::stream_busy,     E::stream_free,    E::connected, E::handshaken,
                        E::written, E::answered, E::connect_timeout, E::answer_timeout, E::cancel};
    // One row a stage, one column an event, in the order of `events`.
    const S expected[9][11] = {
        //          start resolved busy free connected handshaken written answered c_timeout a_timeout cancel
        /* idle  */ {R, I, I, I, I, I, I, I, I, I, I},
        /* resol */ {R, C, R, R, R, R, R, D, R, R, D},
        /* wait  */ {R, W, W, C, W, W, W, D, D, W, D},
        /* conn  */ {R, C, W, C, H, C, C, D, D, C, D},
        /* hands */ {R, H, H, H, H, Se, H, D, D, H, D},
        /* send  */ {R, Se, Se, Se, Se, Se, Rd, D, Se, St, St},
        /* read  */ {R, Rd, Rd, Rd, Rd, Rd, Rd, D, Rd, St, St},
        /* stop  */ {R, St, St, St, St, St, St, D, St, St, St},
        /* done  */ {R, D, D, D, D, D, D, D, D, D, D},
    };
    for (std::size_t s = 0; s < std::size(stages); ++s)
        for (std::size_t e = 0; e < std::size(events); ++e)
            EXPECT_EQ(framework::next_state({stages[s]}, events[e]).stage, expected[s][e]) << "stage " << s << ", event " << e;
}

}  // namespace

namespace {

// What is pending on the stream follows its operations, whatever the stage: a handshake or a
// write that a time-out or a cancel overtook still holds a TLS stream until it has ended.
TEST(HttpClientStages, OperationsOnTheStreamAreFollowedThroughTimeOutsAndCancels) {
    using framework::ClientState;
    using framework::StreamWork;
    using E = ClientEvent;
    const auto run = [](std::initializer_list<E> events) {
        ClientState state;
        for (const E e : events) state = framework::next_state(state, e);
        return state;
    };
    EXPECT_EQ(run({E::start, E::resolved, E::connected}).pending, StreamWork::handshake);
    // A connect time-out ends the request; its handshake is pending still, until it completes.
    const ClientState timed_out = run({E::start, E::resolved, E::connected, E::connect_timeout});
    EXPECT_EQ(timed_out.stage, ClientStage::done);
    EXPECT_EQ(timed_out.pending, StreamWork::handshake);
    EXPECT_EQ(framework::next_state(timed_out, E::handshake_ended).pending, StreamWork::none);
    EXPECT_EQ(run({E::start, E::resolved, E::connected, E::handshake_ended, E::handshaken}).pending, StreamWork::write);
    const ClientState cancelled =
        run({E::start, E::resolved, E::connected, E::handshake_ended, E::handshaken, E::cancel});
    EXPECT_EQ(cancelled.stage, ClientStage::stopping);
    EXPECT_EQ(cancelled.pending, StreamWork::write);
    EXPECT_EQ(framework::next_state(cancelled, E::write_ended).pending, StreamWork::none);
    // A late completion of an older operation frees nothing it did not hold.
    EXPECT_EQ(run({E::start, E::resolved, E::connected, E::write_ended}).pending, StreamWork::handshake);
}

}  // namespace
