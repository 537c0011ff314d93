// The configuration loader over an operator's file. The log target of a fuzzed document is
// kept in this process (a file in the scratch directory): the loader applies it at once.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <fstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/syslog.hpp"
#include "config/config.hpp"
#include "fuzz_support.hpp"

namespace {

using nlohmann::json;

// A redirect of the log would write wherever the input says, or send datagrams to any address.
void pin_log(json& doc) {
    if (!doc.is_object()) return;
    auto log = doc.find("log");
    if (log == doc.end() || !log->is_object()) return;
    auto redirect = log->find("redirect");
    if (redirect != log->end() && redirect->is_string()) *redirect = fuzz::scratch_dir() + "/config-log";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz::init();
    std::string text(reinterpret_cast<const char*>(data), size);
    json doc = json::parse(text, nullptr, false);
    if (!doc.is_discarded()) {
        pin_log(doc);
        text = doc.dump(-1, ' ', false, json::error_handler_t::replace);
    }
    static const std::string path = fuzz::scratch_dir() + "/travine.json";
    std::ofstream(path, std::ios::trunc) << text;

    Config config;
    try {
        if (config.load(path)) {
            (void)config.get_gw_type();
            (void)config.get_server_ssl();
            for (const auto& [name, proxy] : config.get_proxies()) (void)config.get_proxy(name);
            (void)config.get_router();
            (void)config.get_registry();
            (void)config.get_topology_merger();
        }
    } catch (const std::exception&) {
        // Refused with the loader's own error: the configuration in force stays.
    }
    framework::Syslog::redirect_to_system_log();
    framework::Syslog::set_log_level("all");
    return 0;
}
