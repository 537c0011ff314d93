// The router's connection reading one request: the role serves in this process on one loop,
// against a loopback topology service that answers with the examples' topology; each input is
// written by a client that then closes its writing side.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "roles/router.hpp"
#include "server_common.hpp"

namespace {

using nlohmann::json;

// Nodes in every mode, a cluster with weights and a reserve node.
json topology_answer() {
    // Three components: zone1.node1 is NORMAL with weight 50, zone1.node2 is in REPAIR with weight
    // 50, and both have zone2.node1 as reserve; zone2.node1 is NORMAL with weight 10 and an empty
    // reserve path.
    json components = json::array();
    auto add = [&](const char* path, const char* mode, const char* parent, int weight, const char* slave) {
        components.push_back({{"className", "FIELD"}, {"nodePath", path}, {"parentCode", parent},
                              {"reserveNode", {{"nodePath", slave}}}, {"loadPercent", weight},
                              {"currentMode", mode}, {"type", "ACTIVE"}, {"lastSwitchTime", nullptr}});
    };
    add("mav.zone1.node1", "NORMAL", "mav.zone1", 50, "mav.zone2.node1");
    add("mav.zone1.node2", "REPAIR", "mav.zone1", 50, "mav.zone2.node1");
    add("mav.zone2.node1", "NORMAL", "mav.zone2", 10, "");
    // The components are wrapped as {"success":true,"body":{"components":[...]}}.
    return {{"success", true}, {"body", {{"components", components}}}};
}

uint16_t router_port() {
    // The topology peer, the configuration and the router are built once per process; the first
    // call returns only when the router already answers with the topology, and so every input
    // meets a loaded snapshot.
    static const uint16_t port = [] {
        // Every request that arrives whole within 5 s gets the same JSON answer; otherwise the
        // connection closes without one.
        static fuzz::Peer* topology = new fuzz::Peer([](int fd) {
            std::string request;
            if (fuzz::read_request(fd, request, 5000) == 0) return;
            const std::string body = topology_answer().dump();
            fuzz::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body);
        });
        const uint16_t listen = fuzz::free_port();
        // Shared by the rules that need to be switched on with nothing else: empty routing and no
        // hash entries.
        const json on = {{"enabled", true}, {"routing", json::object()}, {"hash", json::array()}};
        const json doc = {
            {"type", "ZEB"},
            {"mav_root", "mav"},
            {"work_dir", fuzz::scratch_dir()},
            {"pid_file", fuzz::scratch_dir() + "/router.pid"},
            {"router",
             {{"listen", "http://127.0.0.1:" + std::to_string(listen)},
              {"topology", {{"url", topology->url("/leaf-components")}, {"filter", fuzz::example_filter()}, {"update_period_sec", 5}}},
              {"route_token_service", {{"url", "http://127.0.0.1:1/mock/routetoken"}}},
              {"rules",
               {{"VexForceNode", on},
                {"VexGoNode", on},
                {"VexOperationId", {{"enabled", true}, {"routing", {{"op", "mav.zone1"}}}, {"hash", {"A"}}}},
                {"VexRoute", {{"enabled", true}, {"actionIfRepair", "slave"}}},
                {"ZebHost", {{"enabled", true}, {"routing", {{"api", "mav.zone1"}, {"svc", "zone2"}}}, {"hash", {"A", "B"}}}},
                {"ZebNodeAlias", {{"enabled", true}, {"routing", {{"svc", "mav.zone1"}}}, {"hash", json::array()}}},
                {"VexTenant", {{"enabled", true}, {"routing", {{"t1", "mav.zone1"}}}, {"hash", json::array()}}},
                {"Compat_19.4", {{"enabled", true}, {"routing", {{"k", "mav.zone1.node1"}, {"r", "mav.zone1.node2"}}}}},
                {"NoRoute_Error404", on}}}}}};
        const Config& config = fuzz::load_config(doc, "router");
        auto* router = new routing::Router(config);
        // The router serves on a detached thread that runs for the rest of the process.
        std::thread([router] { router->serve(1); }).detach();
        // Serving starts with the first poll: wait until the snapshot is there.
        const bool ready = fuzz::wait_for([&] {
            // connectable is tested first because exchange fails the run outright when the
            // connection is refused; while the listener is not up yet, the loop just tries again.
            if (!fuzz::connectable(listen)) return false;
            const std::string raw = fuzz::exchange(listen, "GET /topology HTTP/1.1\r\nHost: r\r\n\r\n");
            // Finding a node path from the topology in the answer shows the snapshot has been
            // taken.
            return raw.find("mav.zone1.node1") != std::string::npos;
        }, 30000);
        // After 30 s without a snapshot the run stops here, before any input is tried.
        if (!ready) fuzz::fail("the router never took the topology");
        return listen;
    }();
    return port;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz::init();
    const uint16_t port = router_port();
    fuzz::one_exchange(port, std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
