// The HTTP server connection and the outgoing request through a fuzzed order of events over a
// scripted transport (tests/support/event_orders): the same events and the same rules as the
// search of every order to a bounded depth, on orders as long and odd as the fuzzer makes them.
// Input: a byte choosing the side, a byte (and for the server a second) choosing the scenario's
// settings bit by bit, then one event a byte.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "support/event_orders.hpp"

namespace {

constexpr std::size_t kMostEvents = 40;

std::optional<std::size_t> takes(unsigned bits) {
    switch (bits & 3) {
        case 1: return 7;
        case 2: return 0;
        case 3: return 1;
        default: return std::nullopt;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz::init();
    if (size < 3) return 0;
    const bool server = (data[0] & 1) == 0;
    const unsigned bits = data[1];
    std::string fault;
    std::string order;
    if (server) {
        scripted::ServerScenario s;
        s.at_once = (bits & 1) == 0;
        s.takes_at_once = s.at_once ? takes(bits >> 1) : std::nullopt;
        s.expect = (bits & 8) != 0;
        s.coalesced = (bits & 16) != 0;
        s.refuse = (bits & 32) != 0;
        s.in_hook = (bits & 64) != 0;
        s.limit_answers = (bits & 128) != 0;
        s.answer_size = 1 + data[2] % 64;
        std::vector<scripted::ServerEvent> events;
        for (std::size_t i = 3; i < size && events.size() < kMostEvents; ++i) {
            events.push_back(static_cast<scripted::ServerEvent>(data[i] % scripted::kServerEvents));
            order += std::to_string(data[i] % scripted::kServerEvents) + " ";
        }
        fault = scripted::run_server(s, events);
        if (!fault.empty()) fuzz::fail(("server, " + s.describe() + ": " + order + "-> " + fault).c_str());
    } else {
        scripted::ClientScenario s;
        s.at_once = (bits & 1) == 0;
        s.takes_at_once = s.at_once ? takes(bits >> 1) : std::nullopt;
        s.with_length = (bits & 8) != 0;
        std::vector<scripted::ClientEvent> events;
        for (std::size_t i = 2; i < size && events.size() < kMostEvents; ++i) {
            events.push_back(static_cast<scripted::ClientEvent>(data[i] % scripted::kClientEvents));
            order += std::to_string(data[i] % scripted::kClientEvents) + " ";
        }
        fault = scripted::run_client(s, events);
        if (!fault.empty()) fuzz::fail(("client, " + s.describe() + ": " + order + "-> " + fault).c_str());
    }
    return 0;
}
