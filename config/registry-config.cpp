/*
 * Reads the registry section's four strings through JSON pointers, each inside at_key so a
 * mistyped value names its key.
 */
#include "config/registry-config.hpp"

#include <stdexcept>

#include "config/key_error.hpp"

using nlohmann::json;

namespace {

// `pointer` is "/registry/" and the key.
std::string read_string(const json& document, const char* pointer) {
    // Adding 10 skips "/registry/", leaving the key name such as "url".
    return config::at_key(pointer + 10, [&] { return document.at(json::json_pointer(pointer)).get<std::string>(); });
}

}  // namespace

RegistryConfig::RegistryConfig(const json& document) {
    if (!document.contains("registry")) throw std::runtime_error("is off");
    url = read_string(document, "/registry/url");
    if (!callback_url.parse(read_string(document, "/registry/callback_url")))
        throw std::runtime_error("invalid callback URL");
    stats = read_string(document, "/registry/stats");
    confgen = read_string(document, "/registry/confgen");
}
