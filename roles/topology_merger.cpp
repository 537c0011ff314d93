/*
 * Runs the topology merger role. serve reads the merger section, builds a cache manager and hands
 * it to a new arbiter. It then builds the clients pool that feeds that arbiter on the process's
 * loop, queues the first polls, opens the listeners and runs the loops. Each accepted connection
 * gets a Worker that answers from the role's pool and arbiter. on_stop closes the listeners and
 * stops the pool, and the destructor tears down the pool before the arbiter it points into.
 */
#include "roles/topology_merger.hpp"

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "common/strings.hpp"
#include "common/syslog.hpp"
#include "config/config.hpp"
#include "config/topology_merger-config.hpp"
#include "network/url.hpp"
#include "topology/topology_cache_manager_basic.hpp"

using framework::Syslog;
using nlohmann::json;

namespace {

constexpr uint32_t kMax16 = 0xFFFF;

}  // namespace

namespace topology_merging {

using framework::iequals;

TopologyMerger::TopologyMerger(const Config& config)
    : RoleServer("topology", config) {}

// The pool holds a raw pointer to the arbiter but is declared before it, so by default it would be
// destroyed after it; resetting it here first keeps that pointer from outliving its target.
TopologyMerger::~TopologyMerger() {
    pool.reset();
    arbiter.reset();
}

int TopologyMerger::main() { return serve(0); }

// The product is taken in 64 bits, so a period near the 32-bit limit cannot overflow before the
// clamp: a period of 20 gives 60, while one of 30000 gives 90000 and is cut to 65535.
uint16_t TopologyMerger::max_age(uint32_t period) {
    // Saturated, not cut: a long period must not wrap to a freshness limit of a few seconds,
    // which would make every other client stale.
    return static_cast<uint16_t>(std::min<uint64_t>(uint64_t{3} * period, kMax16));
}

int TopologyMerger::serve(int threads) {
    // A reload may have removed the section, or it may have failed: the child then fails
    // and is started again until a reload brings it back.
    section = get_config().get_topology_merger();
    // Thrown before anything is built, so a failed start leaves pool and arbiter null.
    if (!section)
        throw std::runtime_error("topology_merger: no topology_merger section in the configuration");
    const auto root = get_config().get_mav_root();
    Syslog::log(Syslog::kInfo, "MAV path: %.*s", static_cast<int>(root.size()), root.data());

    Syslog::log(Syslog::kInfo, "Create CacheManager...");
    auto cache = std::make_unique<TopologyCacheManagerBasic>(
        section->filter, root, section->topology_cache_current, section->topology_cache_previous,
        section->topology_initial);
    Syslog::log(Syslog::kInfo, "Create CacheManager... Done");

    Syslog::log(Syslog::kInfo, "Create TopologyArbiter...");
    arbiter = std::make_unique<TopologyArbiterBasic>(root, max_age(section->update_period_in_sec),
                                                     std::move(cache));
    Syslog::log(Syslog::kInfo, "Create TopologyArbiter... Done");

    Syslog::log(Syslog::kInfo, "Create TopologyClientsPool...");
    // The pool gets the arbiter as a raw pointer, which is why the arbiter must outlive it.
    pool = std::make_unique<TopologyClientsPool>(get_config(), section->filter, io, arbiter.get());
    Syslog::log(Syslog::kInfo, "Create TopologyClientsPool... Done");

    // The requests go out once the event loop runs.
    Syslog::log(Syslog::kInfo, "Start topology update");
    pool->update();

    Syslog::log(Syslog::kInfo, "Create Topology listener...");
    Syslog::log(Syslog::kInfo, "Create Topology listener... Done");

    Syslog::log(Syslog::kInfo, "Start topology listener");
    // Listeners open only after the pool and arbiter exist, so no request reaches a Worker before
    // both are set.
    open(section->listen.endpoint(), threads);

    Syslog::log(Syslog::kInfo, "Run ASIO");
    return serve_loops();
}

void TopologyMerger::on_accept(framework::TcpSocket&& socket) {
    std::make_shared<Worker>(std::move(socket), *this)->accept();
}

void TopologyMerger::on_stop() {
    close();
    // The pool is null when serve failed early or never ran.
    if (pool) pool->stop();
}

Worker::Worker(framework::TcpSocket&& socket, const TopologyMerger& merger)
    : RoleWorker(std::move(socket), merger, "merger") {}

// The target is compared whole, query string included, so "/status?x" gets 400; "/status" ignores
// case while "/" must match exactly; verbs other than GET and POST get 405.
void Worker::on_request(parser_type& p) {
    const auto& request = p.get();
    const auto target = request.target();
    switch (request.method()) {
        case http::verb::get:
            if (iequals(target, "/status") || target == "/")
                get_status();
            else if (iequals(target, "/topology"))
                get_topology_status();
            else
                respond(http::status::bad_request, {}, {});
            return;
        case http::verb::post:
            if (iequals(target, "/leaf-components"))
                get_topology();
            else
                respond(http::status::bad_request, {}, {});
            return;
        default:
            respond(http::status::method_not_allowed, {}, {});
            return;
    }
}

bool Worker::get_status() {
    // Every live connection of the process, the clients' request objects included, but the
    // one asking.
    json mergering = json::object();
    mergering["total"] = role.total.load();
    mergering["active"] = roles::live_connections();
    json status = role.get_status(role.pool.get());
    status["topology_mergering"] = std::move(mergering);
    return respond(http::status::ok, status);
}

bool Worker::get_topology_status() {
    return respond(http::status::ok,
                   role.get_topology_status(role.arbiter ? role.arbiter->to_json() : json(nullptr)));
}

bool Worker::get_topology() {
    const json envelope = role.arbiter ? role.arbiter->to_json() : json(nullptr);
    // The check keeps the indented dump of the whole envelope from being built when the line would
    // not be logged.
    if (Syslog::get_log_level() >= Syslog::kDebug3)
        Syslog::log(Syslog::kDebug3, "%s: ON_REQUEST it is POST - get_topology:%s", this->name,
                    envelope.dump(4).c_str());
    return respond(http::status::ok, envelope);
}

}  // namespace topology_merging
