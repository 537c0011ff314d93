// A topology service's answer, as the router and the merger read it, then the merger's arbiter:
// up to two answers separated by NUL, one per topology client. The merged list is written to
// the cache files, and an arbiter that starts from those files must hold the same topology.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json_filter.hpp"
#include "fuzz_support.hpp"
#include "topology/topology-parser.hpp"
#include "topology/topology_arbiter_basic.hpp"
#include "topology/topology_cache_manager_basic.hpp"

namespace {

using nlohmann::json;

// The filter of the examples: the merged envelope and the services' answers share it.
constexpr const char* kFilter = R"([{"components":[{"filter":{".className":"FIELD","set":{
    ".path":".nodePath",".parent":".parentCode",".slave":"reserveNode/nodePath",
    ".weight":".loadPercent",".mode":".currentMode",".type":".type",
    ".timestamp":".lastSwitchTime"}}}]}])";

const json_tools::filter::Node& filter() {
    static json_tools::filter::Node* root = [] {
        auto* node = new json_tools::filter::Node();
        node->add_next(json::parse(kFilter), "");
        return node;
    }();
    return *root;
}

std::list<Contour> parse(std::string_view text) {
    TopologyParser parser(filter(), "mav");
    if (!parser.parse(text)) return {};
    (void)parser.get()->get_json();  // the snapshot the router would serve
    TopologyParser again(filter(), "mav");
    if (!again.parse(text)) fuzz::fail("the same answer parses once only", text);
    return std::move(again.contours);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz::init();
    const auto parts = fuzz::split(std::string_view(reinterpret_cast<const char*>(data), size), '\0', 2);
    static const std::string current = fuzz::scratch_dir() + "/topology-current.json";
    static const std::string previous = fuzz::scratch_dir() + "/topology-previous.json";
    ::unlink(current.c_str());
    ::unlink(previous.c_str());

    json merged;
    {
        auto cache = std::make_unique<TopologyCacheManagerBasic>(filter(), "mav", current, previous, "");
        TopologyArbiterBasic arbiter("mav", 10, std::move(cache));
        arbiter.add_client("http://127.0.0.1:1/a");
        arbiter.add_client("http://127.0.0.1:1/b");
        arbiter.apply_update("http://127.0.0.1:1/a", parse(parts[0]));
        arbiter.apply_update("http://127.0.0.1:1/b", parse(parts[1]));
        merged = arbiter.to_json();
        (void)arbiter.get()->get_json();
    }
    if (::access(current.c_str(), R_OK) != 0) return 0;  // nothing merged, nothing written

    auto reader = std::make_unique<TopologyCacheManagerBasic>(filter(), "mav", current, previous, "");
    TopologyArbiterBasic reloaded("mav", 10, std::move(reader));
    const json again = reloaded.to_json();
    if (again.value("body", json()) != merged.value("body", json()))
        fuzz::fail("the merge reloaded from its cache file differs",
                   merged.dump(-1, ' ', false, json::error_handler_t::replace) + " / " +
                       again.dump(-1, ' ', false, json::error_handler_t::replace));
    return 0;
}
