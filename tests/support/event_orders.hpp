#pragma once
// The HTTP server connection (and the outgoing request, where it applies) driven through orders
// of events over a scripted transport: no sockets, no timers that wait. After every order the
// rules a connection keeps are checked, whatever came first:
// - a request that came whole is handed on once, or refused with one final answer;
// - at most one interim answer, before any final one; nothing written after the final answer;
// - the body handed on is the body received; the answer owed is written while the peer reads;
// - the connection always ends, with nothing left pending, registered or open.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace scripted {

// What can happen to a server connection, in any order.
enum class ServerEvent : std::uint8_t {
    header,      // the peer sends the request's header (with the whole body, when coalesced)
    body,        // the peer sends the next half of the body
    peer_end,    // the peer ends its sending half
    peer_reset,  // the peer resets the connection
    owner,       // the owner makes the decision it has pending (lets the body come or refuses;
                 // answers a request handed on)
    limit,       // the connection's time limit passes (a second time: the grace after it)
    take_part,   // the write under way takes part of its bytes
    take_all,    // the write under way takes the rest of its bytes
};
inline constexpr std::size_t kServerEvents = 8;

struct ServerScenario {
    bool at_once = true;                       // sends without waiting (plain), or only by operations (TLS)
    std::optional<std::size_t> takes_at_once;  // what a send without waiting takes (all when unset)
    bool expect = false;                       // the header asks for "100 Continue"
    bool coalesced = false;                    // the header and the whole body in one delivery
    bool refuse = false;                       // the owner refuses on the header (else lets the body come)
    bool in_hook = false;                      // the owner decides and answers inside its hooks
    bool limit_answers = false;                // on_timeout answers 504
    std::size_t answer_size = 2;               // of the owner's answer's body

    std::string describe() const;
};

// Runs `events` in order (an event that cannot happen at its point is skipped), then lets the
// world go quiet: the peer takes whatever is written, the owner acts, the time limit passes.
// Returns what went wrong, empty when nothing did. `next`, when given, receives the events that
// can happen right after `events` (before the world goes quiet), for a search of every order.
std::string run_server(const ServerScenario& scenario, std::span<const ServerEvent> events,
                       std::vector<ServerEvent>* next = nullptr);

// Every order of events up to `depth` long, for every scenario of `scenarios`: `visit` sees each
// complete order and what went wrong in it; returns the count of orders run.
std::size_t every_server_order(std::span<const ServerScenario> scenarios, std::size_t depth,
                               const std::function<void(const ServerScenario&, std::span<const ServerEvent>,
                                                        const std::string&)>& visit);

// The scenarios the search covers: both kinds of stream, sends that take all, part or nothing,
// with and without "100 Continue", coalesced or not, the owner's choices.
std::vector<ServerScenario> server_scenarios();

// What can happen to an outgoing request, in any order.
enum class ClientEvent : std::uint8_t {
    connected,    // the connection is made
    refused,      // the connect fails
    take_part,    // the request's write takes part of its bytes
    take_all,     // ... the rest of them
    answer_head,  // the server sends its answer's header
    answer_body,  // ... and its body
    server_end,   // the server ends its sending half
    server_reset, // the server resets the connection
    cancel,       // the owner cancels the request
    limit,        // the time for the current stage runs out
};
inline constexpr std::size_t kClientEvents = 10;

struct ClientScenario {
    bool at_once = true;                       // as for the server
    std::optional<std::size_t> takes_at_once;  // what a send without waiting takes
    bool with_length = true;                   // the answer says its length (else it ends with the connection)
    std::string describe() const;
};

// As run_server, for one outgoing request: the callback comes exactly once (never after a cancel
// before the exchange), the server gets the request whole at most once, the answer handed on is
// the one the server sent whole (or the made-up 503), and the connection ends.
std::string run_client(const ClientScenario& scenario, std::span<const ClientEvent> events,
                       std::vector<ClientEvent>* next = nullptr);
std::size_t every_client_order(std::span<const ClientScenario> scenarios, std::size_t depth,
                               const std::function<void(const ClientScenario&, std::span<const ClientEvent>,
                                                        const std::string&)>& visit);
std::vector<ClientScenario> client_scenarios();

}  // namespace scripted
