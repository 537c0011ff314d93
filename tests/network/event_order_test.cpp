// The HTTP server connection and the outgoing request through every order of their events, to a
// bounded depth, over a scripted transport (tests/support/event_orders): the header and the
// body's parts, the peer ending or resetting, the owner's decisions, the time limit, writes the
// socket takes in part or not at once, the interim answer going out. Each order ends with the
// rules of a connection checked; the first orders that break one are shown.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "common/syslog.hpp"
#include "support/event_orders.hpp"
#include "support/log_capture.hpp"

namespace {

// How long an order may be. Under ThreadSanitizer the search is shallower: it runs on one
// thread, where that sanitizer has nothing to find, and costs it several times as long.
#if defined(__SANITIZE_THREAD__)
constexpr std::size_t kDepth = 5;
#else
constexpr std::size_t kDepth = 7;
#endif

// An order as the names of its events.
template <class Event, std::size_t N>
std::string order_text(std::span<const Event> order, const char* const (&names)[N]) {
    std::string text;
    for (const Event e : order) text += std::string(names[static_cast<std::size_t>(e)]) + " ";
    return text;
}

constexpr const char* kServerNames[scripted::kServerEvents] = {"header", "body",  "peer_end",  "peer_reset",
                                                               "owner",  "limit", "take_part", "take_all"};
constexpr const char* kClientNames[scripted::kClientEvents] = {"connected",   "refused",    "take_part",    "take_all",
                                                               "answer_head", "answer_body", "server_end",
                                                               "server_reset", "cancel",     "limit"};

// The connections log their refusals and resets as they would in the program: kept out of the
// test's output, and the request lines left out.
class Quiet {
public:
    Quiet() : level_(framework::Syslog::get_log_level()) { framework::Syslog::set_log_level("error"); }
    testsupport::LogCapture capture_;
    ~Quiet() {
        for (const auto& entry : framework::log_map)
            if (entry.level == level_) {
                framework::Syslog::set_log_level(entry.name);
                break;
            }
    }

private:
    int level_;
};

TEST(EventOrders, ServerKeepsItsRulesInEveryOrder) {
    const Quiet quiet;
    const auto scenarios = scripted::server_scenarios();
    int faults = 0;
    const auto start = std::chrono::steady_clock::now();
    const std::size_t orders = scripted::every_server_order(
        scenarios, kDepth, [&](const scripted::ServerScenario& s, std::span<const scripted::ServerEvent> order,
                          const std::string& fault) {
            if (fault.empty()) return;
            if (++faults <= 5)
                ADD_FAILURE() << s.describe() << ": " << order_text(order, kServerNames) << "-> " << fault;
        });
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%zu orders of server events in %zu scenarios, %.1f s\n", orders, scenarios.size(), took);
    EXPECT_EQ(faults, 0);
}

TEST(EventOrders, OutgoingRequestKeepsItsRulesInEveryOrder) {
    const Quiet quiet;
    const auto scenarios = scripted::client_scenarios();
    int faults = 0;
    const auto start = std::chrono::steady_clock::now();
    const std::size_t orders = scripted::every_client_order(
        scenarios, kDepth, [&](const scripted::ClientScenario& s, std::span<const scripted::ClientEvent> order,
                          const std::string& fault) {
            if (fault.empty()) return;
            if (++faults <= 5)
                ADD_FAILURE() << s.describe() << ": " << order_text(order, kClientNames) << "-> " << fault;
        });
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%zu orders of outgoing-request events in %zu scenarios, %.1f s\n", orders, scenarios.size(), took);
    EXPECT_EQ(faults, 0);
}

}  // namespace
