#pragma once
// What the server-connection targets share: a configuration written to the scratch
// directory and loaded, and the one exchange per input with its checks.
#include <fstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "fuzz_support.hpp"

namespace fuzz {

// Loads `doc` (kept for the whole run, as a role process keeps its configuration).
inline const Config& load_config(const nlohmann::json& doc, const std::string& name) {
    const std::string path = scratch_dir() + "/" + name + ".json";
    std::ofstream(path, std::ios::trunc) << doc.dump();
    auto* config = new Config();
    if (!config->load(path)) fail("the configuration did not load", path);
    return *config;
}

// One request as a client writes it: the answer, if any, must be a whole HTTP/1.1 answer
// that closes the connection.
inline void one_exchange(uint16_t port, std::string_view request) {
    const std::string answer = exchange(port, request);
    check_answer(answer, request.substr(0, 5) == "HEAD ");
}

// The filter and a routing table of the examples.
inline nlohmann::json example_filter() {
    return nlohmann::json::parse(R"([{"components":[{"filter":{".className":"FIELD","set":{
        ".path":".nodePath",".parent":".parentCode",".slave":"reserveNode/nodePath",
        ".weight":".loadPercent",".mode":".currentMode",".type":".type",
        ".timestamp":".lastSwitchTime"}}}]}])");
}

}  // namespace fuzz
