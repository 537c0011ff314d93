// The PELL registry's answers to the registry role: the first byte picks the question (even:
// the subscription, odd: the deployment-unit query), the rest is the answer's body. The role
// runs in this process, not started: its own requests go to a closed loopback port and fail
// at once, and confgen is a program that does nothing.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/ostream.hpp>
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "config/registry-config.hpp"
#include "fuzz_support.hpp"
#include "roles/registry.hpp"

namespace {

using nlohmann::json;

registry::Registry& role() {
    static registry::Registry* made = [] {
        const std::string dir = fuzz::scratch_dir();
        const json doc = {{"type", "ZEB"},
                          {"mav_root", "/mav"},
                          {"work_dir", dir},
                          {"pid_file", dir + "/registry.pid"},
                          {"registry",
                           {{"url", "http://127.0.0.1:1"},
                            {"callback_url", "http://127.0.0.1:" + std::to_string(fuzz::free_port()) + "/pell/notice"},
                            {"stats", dir + "/registry-stats.json"},
                            {"confgen", "/bin/true"}}}};
        const std::string path = dir + "/registry-config.json";
        std::ofstream(path) << doc.dump();
        static Config config;
        if (!config.load(path)) fuzz::fail("the registry configuration did not load", path);
        return new registry::Registry(config);
    }();
    return *made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz::init();
    if (size == 0) return 0;
    registry::Registry& registry = role();
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

    registry::Registry::response_type answer;
    answer.version(11);
    answer.result(200);
    boost::beast::ostream(answer.body()) << body;
    try {
        if (data[0] % 2 == 0)
            registry.on_subscribe(std::move(answer));
        else
            registry.on_sync(std::move(answer));
    } catch (const std::exception&) {
        // The client's callback reports it; the role goes on.
    }
    // The requests the answer caused fail at the closed port; their failures come back here.
    auto& io = registry.get_io();
    io.restart();
    io.run_for(std::chrono::seconds(10));
    if (!io.stopped()) fuzz::fail("the registry's requests did not end in time", body);
    return 0;
}
